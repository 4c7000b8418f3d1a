#!/usr/bin/env bash
# Sets up and builds the suite, then runs its main job.
# The product has no main job yet: this builds everything and says what it will run.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build"
cat <<'TXT'
Built the platform layer and the common library.
The main job, once its pieces have landed, starts the SMTP gateway on loopback
(Postfix with the gateway sink), sends sample mail inbound and outbound and shows
each attachment before and after; later the store server's batch run replaces it.
Nothing of it runs yet.
TXT
