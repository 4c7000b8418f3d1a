#!/usr/bin/env bash
# scripts/client-demo.sh - the demo client machine: alice's and bob's mail clients with the extension
#
#   scripts/client-demo.sh [--build DIR] machine FOLDER      lay the demo machine out in FOLDER
#   scripts/client-demo.sh [--build DIR] windows             both clients' windows on the display
#   scripts/client-demo.sh [--build DIR] send FILE FOLDER    alice sends FILE to bob, no display
#   scripts/client-demo.sh display                           is there a display for `windows`?
# The demo machine (in FOLDER, a new or empty folder; the other two make a private one
# and remove it at the end): the Exchange server SRV1 (machine root FOLDER/SRV1, named
# so in FOLDER/network.map) with the mailboxes and profiles of alice and bob, the
# organisation's central client settings file on its share
# (\\SRV1\Add-ins\Tessaly\CompDB.qarv: ZIP archives for files from 1 KB, never .mp3,
# self-extracting programs allowed, Tools > Batch Compression shown), the extension
# installed with clientext/deploy/install-extension.sh (prefix FOLDER/prefix), and
# files to send in FOLDER/files.
# `windows` runs the mail client with a main window for bob and one for alice, the file
# dialogs starting in the files folder, until both are closed; without a display it
# says so and ends non-zero. `send` runs the client's script of steps: alice sends FILE
# to bob, bob reads it and saves its attachment into FOLDER under the name his client
# gives it (the original file's, when the extension gives the file back).
# DIR is the build folder (default: build). Ends non-zero when any step fails.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$top/build"
if [ "${1:-}" = --build ]; then
  build="$(cd "${2:?}" && pwd)"
  shift 2
fi
usage() {
  echo "usage: scripts/client-demo.sh [--build DIR] machine FOLDER | windows | send FILE FOLDER" >&2
  exit 2
}
job="${1:-}"
case "$job" in
  machine) [ $# -eq 2 ] || usage ;;
  windows | display) [ $# -eq 1 ] || usage ;;
  send) [ $# -eq 3 ] || usage ;;
  *) usage ;;
esac
# Windows need a display a person sees (offscreen and minimal draw for nobody, and the
# client would wait for ever for its windows to be closed).
if [ "$job" = windows ] || [ "$job" = display ]; then
  platform="${QT_QPA_PLATFORM:-}"
  if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || [ "$platform" = offscreen ] ||
    [ "$platform" = minimal ]; then
    keep=DISPLAY,XAUTHORITY,WAYLAND_DISPLAY,XDG_RUNTIME_DIR
    echo "client-demo: no display to open the clients' windows on (DISPLAY or" \
      "WAYLAND_DISPLAY is not set; under sudo, keep them: sudo --preserve-env=$keep)." >&2
    exit 1
  fi
  [ "$job" = windows ] || exit 0
fi
for program in platform/mapi/mapistore platform/win/regedit platform/hosts/mail_client/mail_client; do
  [ -x "$build/$program" ] || { echo "client-demo: $build/$program is not built" >&2; exit 1; }
done

# Lays the demo machine out in $1.
make_machine() {
  local demo="$1" root="$1/SRV1"
  mkdir -p "$root" "$demo/files"
  chmod 0755 "$demo"
  echo "SRV1=$root" >"$demo/network.map"
  "$build/platform/mapi/mapistore" --root "$root" build /dev/stdin <<'STORES'
organisation Org Site domain=example.test
server SRV1
user alice "Alice Archer"
user bob "Bob Baker"
profile alice alice
profile bob bob
STORES
  # The central client settings file, as the configurer writes it.
  install -d -m 0755 "$root/shares" "$root/shares/Add-ins" "$root/shares/Add-ins/Tessaly"
  printf '%s\r\n' "[Settings]" "CompressOption=0" "MinSizeToCompress=1" "BannedExtensions=mp3" \
    "AllowUseExe=1" "BatchCompression=1" "SequenceNumber=1" \
    >"$root/shares/Add-ins/Tessaly/CompDB.qarv"
  chmod 0644 "$root/shares/Add-ins/Tessaly/CompDB.qarv"
  "$top/clientext/deploy/install-extension.sh" --build "$build" --prefix "$demo/prefix" \
    --machine-root "$root"
  # Something to send: a report that compresses well, figures, a photograph that does not.
  local i
  for i in $(seq 1 1500); do
    echo "Quarterly report, line $i: the north region's figures rose by $((i % 17))%."
  done >"$demo/files/report.doc"
  for i in $(seq 1 400); do
    printf '%s\t%s\t%s\n' "Region $((i % 9))" "$((i * 37 % 1000))" "$((i * 91 % 500))"
  done >"$demo/files/figures.xls"
  head -c 60000 /dev/urandom >"$demo/files/photo.jpg"
}

if [ "$job" = machine ]; then
  make_machine "$2"
  exit 0
fi

demo="$(mktemp -d "${TMPDIR:-/tmp}/plim-client-demo.XXXXXX")"
trap 'rm -rf "$demo"' EXIT
trap 'exit 130' INT TERM HUP
make_machine "$demo"
client=("$build/platform/hosts/mail_client/mail_client" --root "$demo/SRV1")

if [ "$job" = windows ]; then
  echo "alice's and bob's clients on SRV1; the files to insert are in $demo/files."
  echo "Close both main windows to end the demo (the machine is removed then)."
  "${client[@]}" --folder "$demo/files" --windows bob alice
  exit 0
fi

file="$2"
folder="$3"
[ -f "$file" ] || { echo "client-demo: $file: no such file" >&2; exit 1; }
[ -d "$folder" ] || { echo "client-demo: $folder: no such folder" >&2; exit 1; }
quote() { local text="${1//\\/\\\\}"; printf '"%s"' "${text//\"/\\\"}"; }
{
  echo "logon bob"
  echo "logon alice"
  echo "compose $(quote "$(basename -- "$file")")"
  echo "to bob"
  echo "body \"The file is attached.\""
  echo "insert $(quote "$file")"
  echo "send"
  echo "use bob"
  echo "inbox"
  echo "read 1"
  echo "save 1 $(quote "$folder")"
  echo "close"
} | "${client[@]}" -
