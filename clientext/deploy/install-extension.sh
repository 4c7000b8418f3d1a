#!/usr/bin/env bash
# clientext/deploy/install-extension.sh - puts the mail-client extension on a client machine, or takes it off
#
#   install-extension.sh [--remove] [--build DIR] [--prefix DIR] --machine-root DIR
# Installing copies PlimClientExt.so and the batch compressor it starts, VoskCompress,
# into <prefix>/lib/plim/PlimClientExt (root's, read-only to everyone else: the mail
# client loads a library only when no one else may write it), registers the library as
# the client's extension "Plim Compression" under HKLM
# Software\Microsoft\Exchange\Client\Extensions, "4.0;<library>;1;11111111111111;1111111"
# (entry point 1, every context and every interface, the name and entry point the
# extension's registration check looks for), and raises the machine's install sequence
# number (HKLM SOFTWARE\Qarv Systems\Plim Compression) so that clients see a new
# installation. Run it again to install a newer build over the old one.
# Removing deletes the extension's entries from the list (its own and the
# "(post encryption)" one its registration check adds beside an encryption extension),
# the Extensions key when nothing else is left in it, and the library's folder (unless
# it holds files of someone else's). The install sequence number stays, so that a later
# installation is new to the clients too.
# The registry is written with the built regedit (<build>/platform/win/regedit).
# Defaults: --build build, --prefix /usr/local. Needs root for a deployment (HKLM and
# the prefix are root's). Ends non-zero, with a line saying why, when a step fails.
set -euo pipefail
remove=0
build=build
prefix=/usr/local
root=
while [ $# -gt 0 ]; do
  case "$1" in
    --remove) remove=1 ;;
    --build) build=${2:?}; shift ;;
    --prefix) prefix=${2:?}; shift ;;
    --machine-root) root=${2:?}; shift ;;
    *) echo "usage: install-extension.sh [--remove] [--build DIR] [--prefix DIR] --machine-root DIR" >&2
       exit 2 ;;
  esac
  shift
done
[ -n "$root" ] || { echo "install-extension.sh: --machine-root is needed" >&2; exit 2; }
regedit="$build/platform/win/regedit"
[ -x "$regedit" ] || { echo "install-extension.sh: $regedit is not built" >&2; exit 1; }
reg() { "$regedit" --root "$root" "$@"; }
folder="$prefix/lib/plim/PlimClientExt"
extensions='HKLM\Software\Microsoft\Exchange\Client\Extensions'
product='HKLM\SOFTWARE\Qarv Systems\Plim Compression'

if [ "$remove" = 1 ]; then
  reg delete "$extensions" "Plim Compression" "Plim Compression (post encryption)"
  reg delete --if-empty "$extensions"
  rm -f "$folder/PlimClientExt.so" "$folder/VoskCompress"
  # Files someone else put there (a language catalogue, a help file) are left alone.
  if [ -d "$folder" ] && ! rmdir "$folder" 2>/dev/null; then
    echo "install-extension.sh: $folder holds other files and stays" >&2
  fi
  exit 0
fi

for file in "$build/clientext/PlimClientExt.so" "$build/clientext/VoskCompress"; do
  [ -f "$file" ] || { echo "install-extension.sh: $file is not built" >&2; exit 1; }
done
install -d -m 0755 "$prefix/lib/plim" "$folder" "$root"
# Into place under a temporary name first, so that a client starting meanwhile loads the
# old library or the new one, never half of one.
install -m 0644 "$build/clientext/PlimClientExt.so" "$folder/.PlimClientExt.so.new"
mv -f "$folder/.PlimClientExt.so.new" "$folder/PlimClientExt.so"
install -m 0755 "$build/clientext/VoskCompress" "$folder/.VoskCompress.new"
mv -f "$folder/.VoskCompress.new" "$folder/VoskCompress"
reg set "$extensions" "Plim Compression" "4.0;$folder/PlimClientExt.so;1;11111111111111;1111111"
sequence=$(reg get "$product" "Install Sequence Number" 2>/dev/null || echo -1)
reg set "$product" "Install Sequence Number" REG_DWORD $(((sequence + 1) % 4294967296))
