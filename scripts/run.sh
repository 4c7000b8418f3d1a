#!/usr/bin/env bash
# Sets up and builds the suite, then runs its main job: the SMTP gateway on loopback.
# A private Postfix is started with the SMTP host as its milter and the PlimGateway sink
# bound to virtual server 1 with a small sample configuration; sample messages go
# inbound and outbound, and each attachment's name and size before and after is shown.
# Postfix needs root.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build"
demo="$top/build/gateway/config/gateway_demo"
if [ ! -x "$demo" ]; then
  echo "The gateway demo was not built (the Postfix test fixture of platform/hosts is missing)."
  exit 1
fi
G_SLICE=always-malloc "$demo"
