#!/usr/bin/env bash
# Sets up and builds the suite, then runs its main job.
#   scripts/run.sh            the main job: one batch compression over a demo organisation
#   scripts/run.sh gateway    the SMTP gateway on loopback
#   scripts/run.sh admin      the administration console on the main job's organisation
#   scripts/run.sh client     alice's and bob's mail clients with the extension, on the display
#   scripts/run.sh webmail    web mail in a browser on the main job's organisation
# The main job makes a private machine root, builds a demo organisation in it (a directory
# on a private slapd, a store with mailboxes and public folders, messages with attachments
# of several kinds), starts the compression service PlimServer through our service manager,
# asks it for one batch compression over ICompServer and prints the run log, each
# attachment compressed or skipped with the reason, and one compressed attachment opened
# back to its original bytes; then stops everything it started and removes the root.
# The gateway demo starts a private Postfix with the SMTP host as its milter and the
# PlimGateway sink bound to virtual server 1 with a small sample configuration; sample
# messages go inbound and outbound, and each attachment's name and size before and after
# is shown. The console job builds the main job's organisation, starts its compression
# service and opens PlimAdmin on the desktop's display (without one it says so and ends
# non-zero); closing the console stops everything. The client demo lays out a client
# machine (scripts/client-demo.sh: a store server with alice and bob, their profiles, the
# central client settings file, the extension installed by
# clientext/deploy/install-extension.sh) and opens both clients' windows on the display
# until they are closed; without a display it says so first. The web-mail job builds the
# main job's organisation with a password per user (printed), starts the web-mail service
# and the web-mail host on a free port of 127.0.0.1 and prints the address to open;
# Ctrl-C stops everything. All need root (the service manager, Postfix, the
# installation). Ends non-zero on any failure.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
job="${1:-batch}"
case "$job" in
  batch | gateway | admin | client | webmail) ;;
  *)
    echo "usage: scripts/run.sh [gateway|admin|client|webmail]" >&2
    exit 2
    ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/run.sh needs root (it starts services and servers of its own)." >&2
  exit 1
fi
if [ "$job" = client ]; then
  "$top/scripts/client-demo.sh" display
fi
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build"
if [ "$job" = client ]; then
  exec "$top/scripts/client-demo.sh" --build "$top/build" windows
fi
if [ "$job" = gateway ]; then
  demo="$top/build/gateway/config/gateway_demo"
  if [ ! -x "$demo" ]; then
    echo "The gateway demo was not built (the Postfix test fixture of platform/hosts is missing)."
    exit 1
  fi
  G_SLICE=always-malloc exec "$demo"
fi
if [ "$job" = admin ]; then
  exec "$top/build/server/demo/admin_demo"
fi
if [ "$job" = webmail ]; then
  exec "$top/build/server/demo/webmail_demo"
fi
exec "$top/build/server/demo/batch_demo"
