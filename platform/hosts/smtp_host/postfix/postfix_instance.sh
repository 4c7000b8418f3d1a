#!/usr/bin/env bash
# A private Postfix on loopback for the SMTP host's tests and benchmark.
#   postfix_instance.sh start DIR SMTP_PORT MILTER_PORT DOMAIN...
#   postfix_instance.sh stop DIR
#   postfix_instance.sh plain DIR PORT
# start lays out DIR/etc (main.cf, master.cf), DIR/queue, DIR/data and DIR/mail, starts
# Postfix with smtpd on 127.0.0.1:SMTP_PORT calling the milter at 127.0.0.1:MILTER_PORT,
# and waits (at most 30 s) until smtpd answers. Mail for the DOMAINs lands in the maildir
# DIR/mail/inbox; the log is DIR/maillog. stop stops that Postfix (at most 30 s). plain
# adds a second smtpd on 127.0.0.1:PORT that calls no milter (benchmarks' Postfix alone)
# and waits until it answers. A second listener rather than a changed setting: after a
# reload, smtpd processes of the old setting go on accepting sessions until they next
# look at the master, so a switch would leak milter calls into one side or the other.
# The instance lives in DIR alone: the system's /etc/postfix is neither read nor changed.
# "postfix -c DIR" run by root needs no alternate_config_directories in the default
# main.cf; only the set-gid programs (sendmail, postqueue, postdrop) would, and the tests
# send by SMTP instead. The milter's failures answer "tempfail": a message the host
# could not finish is retried by the client rather than queued half-written.
# Needs root; runs no shell on outside input.
set -euo pipefail

# Waits (at most 30 s) until something accepts on 127.0.0.1:PORT.
answers() {
  local i
  for i in $(seq 1 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

start() {
  local dir=$1 smtp_port=$2 milter_port=$3
  shift 3
  local domains="$*"
  mkdir -p "$dir/etc" "$dir/queue" "$dir/data" "$dir/mail"
  chmod 0755 "$dir"
  chown postfix "$dir/data"
  chown 65534:65534 "$dir/mail"
  # Every service unchrooted; smtpd on the test port.
  awk -v port="$smtp_port" '
    /^[a-z]/ && NF >= 8 { if ($1 == "smtp" && $2 == "inet") $1 = port; $5 = "n"; print; next }
    { print }' /etc/postfix/master.cf >"$dir/etc/master.cf"
  cat >"$dir/etc/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $dir/queue
data_directory = $dir/data
mail_owner = postfix
myhostname = smtp-test.localdomain
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
maillog_file = $dir/maillog
maillog_file_prefixes = $dir
syslog_name = postfix-test
alias_maps =
alias_database =
local_recipient_maps =
relayhost =
biff = no
smtpd_recipient_restrictions = permit_mynetworks, reject
virtual_mailbox_domains = $domains
virtual_mailbox_base = $dir/mail
virtual_mailbox_maps = static:inbox/
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
virtual_mailbox_limit = 0
message_size_limit = 104857600
smtpd_milters = inet:127.0.0.1:$milter_port
milter_default_action = tempfail
EOF
  # start checks the instance and makes its queue directories itself; set-permissions
  # and check would add seconds and change nothing for a fresh folder.
  postfix -c "$dir/etc" start >/dev/null
  answers "$smtp_port" && return 0
  echo "postfix_instance: smtpd does not answer on 127.0.0.1:$smtp_port" >&2
  return 1
}

stop() {
  local dir=$1
  if [ -f "$dir/etc/main.cf" ]; then
    timeout 30 postfix -c "$dir/etc" stop >/dev/null 2>&1 || true
    # postfix stop returns before the master has gone; wait for its pid file to go.
    local i
    for i in $(seq 1 300); do
      [ -f "$dir/queue/pid/master.pid" ] || break
      local pid
      pid=$(tr -d ' \n' <"$dir/queue/pid/master.pid" 2>/dev/null || true)
      [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
}

plain() {
  local dir=$1 port=$2
  [[ "$port" =~ ^[0-9]+$ ]] || { echo "postfix_instance: port '$port'" >&2; return 2; }
  printf '%s inet n - n - - smtpd\n  -o smtpd_milters=\n' "$port" >>"$dir/etc/master.cf"
  postfix -c "$dir/etc" reload >/dev/null 2>&1
  answers "$port" || { echo "postfix_instance: smtpd does not answer on 127.0.0.1:$port" >&2; return 1; }
}

case "${1:-}" in
start)
  [ $# -ge 5 ] || { echo "usage: $0 start DIR SMTP_PORT MILTER_PORT DOMAIN..." >&2; exit 2; }
  shift
  start "$@"
  ;;
stop)
  [ $# -eq 2 ] || { echo "usage: $0 stop DIR" >&2; exit 2; }
  stop "$2"
  ;;
plain)
  [ $# -eq 3 ] || { echo "usage: $0 plain DIR PORT" >&2; exit 2; }
  plain "$2" "$3"
  ;;
*)
  echo "usage: $0 start DIR SMTP_PORT MILTER_PORT DOMAIN... | stop DIR | plain DIR PORT" >&2
  exit 2
  ;;
esac
