#!/usr/bin/env bash
# Makes the policy reference folders of a server's share folder, each holding
# PermissionsReferenceFile.txt, with the access lists that say who may make policies of
# each action class: the administrators' group and the groups named for a class may
# write its reference file; nobody else may read or write either.
#   admin/deploy/install-policy-references.sh --share DIR --admins GROUP
#       [--copy GROUPS] [--move GROUPS] [--delete GROUPS] [--none GROUPS] [--service USER]
# DIR is the PlimServer folder of the Add-ins share; GROUPS is a comma-separated list.
# --service gives the compression service's account read access (it runs the policies).
# Run as root. Existing folders are given the lists again; their reference files keep
# their content.
set -euo pipefail

share="" admins="" service=""
declare -A extra=([Copy]="" [Move]="" [Delete]="" [None]="")
while [ $# -gt 0 ]; do
  case "$1" in
    --share) share="$2"; shift 2 ;;
    --admins) admins="$2"; shift 2 ;;
    --copy) extra[Copy]="$2"; shift 2 ;;
    --move) extra[Move]="$2"; shift 2 ;;
    --delete) extra[Delete]="$2"; shift 2 ;;
    --none) extra[None]="$2"; shift 2 ;;
    --service) service="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [ -z "$share" ] || [ -z "$admins" ]; then
  echo "usage: $0 --share DIR --admins GROUP [--copy|--move|--delete|--none GROUPS] [--service USER]" >&2
  exit 2
fi
[ -d "$share" ] || { echo "no share folder: $share" >&2; exit 1; }
getent group "$admins" >/dev/null || { echo "no group: $admins" >&2; exit 1; }

for class in Copy Move Delete None; do
  dir="$share/BxPolicy${class}PermsRefDir"
  file="$dir/PermissionsReferenceFile.txt"
  install -d -m 0770 -o root -g "$admins" "$dir"
  [ -e "$file" ] || printf 'Whoever may write this file may make policies of this class.\r\n' >"$file"
  chown root:"$admins" "$file"
  chmod 0660 "$file"
  dirAcl="u::rwx,g::rwx,o::---"
  fileAcl="u::rw-,g::rw-,o::---"
  IFS=',' read -r -a groups <<<"${extra[$class]}"
  for g in "${groups[@]}"; do
    [ -n "$g" ] || continue
    getent group "$g" >/dev/null || { echo "no group: $g" >&2; exit 1; }
    dirAcl+=",g:$g:rwx"
    fileAcl+=",g:$g:rw-"
  done
  if [ -n "$service" ]; then
    dirAcl+=",u:$service:r-x"
    fileAcl+=",u:$service:r--"
  fi
  setfacl --set "$dirAcl,m::rwx" "$dir"
  setfacl --set "$fileAcl,m::rw-" "$file"
done
