#!/usr/bin/env bash
# Fails when the system's own code reaches Linux directly: its folders include no
# POSIX or third-party headers and call no raw system functions; the platform layer
# offers the Windows-shaped call instead.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
folders=()
for d in common clientext policy server gateway webmail zipobject admin configurer; do
  [ -d "$d" ] && folders+=("$d")
done
[ ${#folders[@]} -eq 0 ] && exit 0
headers='#\s*include\s*<(unistd\.h|fcntl\.h|pthread\.h|dlfcn\.h|dirent\.h|sys/[^>]*|sqlite3\.h|zip\.h|gmime/[^>]*|ldap\.h|libmilter/[^>]*|curl/[^>]*|Q[A-Za-z]+)>'
calls='(^|[^A-Za-z0-9_:.>])(open|fork|system|popen|execv|execvp|execl|unlink|mkstemp|mkdtemp|dlopen)\s*\('
bad=$(grep -rnE --include='*.h' --include='*.cpp' "$headers|$calls" "${folders[@]}" || true)
if [ -n "$bad" ]; then
  echo "system code calls Linux directly (use the platform layer):"
  echo "$bad"
  exit 1
fi
echo "check-system-code: clean"
