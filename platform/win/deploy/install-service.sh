#!/usr/bin/env bash
# Installs a service program as a systemd unit running under its own unprivileged
# account, from the template beside this script.
#   install-service.sh --name NAME --program PATH [--account USER] [--description TEXT]
#                      [--machine-root DIR] [--unit-dir DIR]
# NAME is the service's name (letters, digits, '_', '-', '.'); the unit is
# <unit-dir>/<NAME>.service (default /etc/systemd/system). The account (default
# plim-<name in lower case>) is made as a system user when missing. In the machine root
# the service gets its status folder services/<name in lower case> (its own, 0755) and
# the event log file logs/EventLog.log (its own, 0640) when there is none yet, and its
# registry folder users/<uid> (its own, 0700, in root's users/, 0755).
# systemctl is told only when the unit goes to /etc/systemd/system on a machine where
# systemd runs. Needs root. Exits non-zero, having written nothing, on a bad argument.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
name="" program="" account="" description=""
machine_root="${MACHINE_ROOT:-/var/lib/plim/machine}"
unit_dir="/etc/systemd/system"

die() { echo "install-service.sh: $*" >&2; exit 2; }

while [ $# -gt 0 ]; do
  case "$1" in
    --name) name="${2-}"; shift 2 ;;
    --program) program="${2-}"; shift 2 ;;
    --account) account="${2-}"; shift 2 ;;
    --description) description="${2-}"; shift 2 ;;
    --machine-root) machine_root="${2-}"; shift 2 ;;
    --unit-dir) unit_dir="${2-}"; shift 2 ;;
    *) die "unknown argument '$1'" ;;
  esac
done

# Every value goes into the unit file as it is: none may hold what systemd or sed would
# read as syntax (line breaks, '%', '\', '|', '&', quotes, '$', ';').
[[ "$name" =~ ^[A-Za-z0-9_.-]{1,200}$ ]] || die "bad or missing --name"
lower="$(printf '%s' "$name" | tr 'A-Z' 'a-z')"
[ -n "$account" ] || account="plim-$lower"
[[ "$account" =~ ^[a-z_][a-z0-9_-]{0,31}$ ]] || die "bad --account '$account'"
[[ "$program" =~ ^/[A-Za-z0-9_./+-]+$ ]] || die "--program must be an absolute path of plain characters"
[ -x "$program" ] || die "$program is not an executable program"
[[ "$machine_root" =~ ^/[A-Za-z0-9_./+-]+$ ]] || die "bad --machine-root"
[ -n "$description" ] || description="$name"
[[ "$description" =~ ^[A-Za-z0-9_.,:()\ +-]{1,200}$ ]] || die "bad --description"
[ "$(id -u)" -eq 0 ] || die "needs root"

id -u "$account" >/dev/null 2>&1 ||
  useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin "$account"
group="$(id -gn "$account")"

install -d -m 0755 "$machine_root" "$machine_root/services" "$machine_root/logs" \
  "$machine_root/users"
install -d -m 0755 -o "$account" -g "$group" "$machine_root/services/$lower"
# The account's registry folder (HKEY_CURRENT_USER) is root's to make: one left by
# another account is not taken over.
hive="$machine_root/users/$(id -u "$account")"
if [ -e "$hive" ] || [ -L "$hive" ]; then
  if [ -L "$hive" ] || [ ! -d "$hive" ] || [ "$(stat -c %u "$hive")" != "$(id -u "$account")" ]; then
    echo "install-service.sh: $hive is not $account's own: remove it, then install again" >&2
    exit 1
  fi
else
  install -d -m 0700 -o "$account" -g "$group" "$hive"
fi
if [ ! -e "$machine_root/logs/EventLog.log" ]; then
  install -m 0640 -o "$account" -g "$group" /dev/null "$machine_root/logs/EventLog.log"
fi

install -d -m 0755 "$unit_dir"
unit="$unit_dir/$name.service"
sed -e "s|@DESCRIPTION@|$description|g" -e "s|@ACCOUNT@|$account|g" \
  -e "s|@MACHINE_ROOT@|$machine_root|g" -e "s|@PROGRAM@|$program|g" \
  "$here/plim-service.service.in" > "$unit.tmp"
chmod 0644 "$unit.tmp"
mv -f "$unit.tmp" "$unit"

if [ "$unit_dir" = /etc/systemd/system ] && [ -d /run/systemd/system ]; then
  systemctl daemon-reload
fi
echo "installed $unit (account $account)"
