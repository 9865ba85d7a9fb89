#!/bin/bash
# squid.sh [--user U --password P] [--host NAME=ADDR]...: the real squid as a
# forwarding proxy on a free
# port of 127.0.0.1, caching nothing, passing requests to 127.0.0.1 (and CONNECT
# to any port of it, for https) and, with --user, only with basic authentication
# as U with password P. Runs as the calling user, from a temporary folder of its
# own removed on exit; prints "listening on 127.0.0.1:PORT" once it accepts
# connections; stops on SIGTERM or SIGINT. The access log is the folder's
# access.log while it runs. --host: squid resolves NAME to ADDR itself, from a
# hosts file of its own, so that a client may ask it for a name this machine's
# resolver does not know (a client never sends loopback addresses to a proxy).
set -u
usage() {
  echo "usage: squid.sh [--user U --password P] [--host NAME=ADDR]..." >&2
  exit 2
}
user= password= hosts=()
while [ $# -gt 0 ]; do
  case $1 in
    --user) [ $# -ge 2 ] || usage; user=$2; shift 2 ;;
    --password) [ $# -ge 2 ] || usage; password=$2; shift 2 ;;
    --host) [ $# -ge 2 ] && [[ $2 == ?*=?* ]] || usage; hosts+=("$2"); shift 2 ;;
    *) usage ;;
  esac
done
if [ -n "$user" ] && [ -z "$password" ] || [ -z "$user" ] && [ -n "$password" ]; then usage; fi
lw_peer_name=squid
squid=$(command -v squid || echo /usr/sbin/squid)
helpers=/usr/lib/squid
. "$(dirname "$(realpath "$0")")/peer-common.sh"

access="http_access allow lw_clients"
if [ -n "$user" ]; then
  # basic_ncsa_auth reads an htpasswd file: apr1 hashes from openssl, else MD5
  # crypt hashes from Python.
  if command -v openssl >/dev/null; then
    hash=$(openssl passwd -apr1 -- "$password")
  else
    hash=$(LW_PASSWORD=$password python3 -W ignore -c \
      'import crypt, os; print(crypt.crypt(os.environ["LW_PASSWORD"], crypt.mksalt(crypt.METHOD_MD5)))')
  fi
  printf '%s:%s\n' "$user" "$hash" >"$lw_peer_tmp/passwd"
  access="auth_param basic program $helpers/basic_ncsa_auth $lw_peer_tmp/passwd
auth_param basic children 2
auth_param basic realm lwpeer
acl authenticated proxy_auth REQUIRED
http_access allow lw_clients authenticated"
fi

effective=
if [ "$(id -u)" = 0 ]; then
  # Squid will not keep root's identity ("Don't run Squid as root"): run by root
  # it takes the cache_effective_user's, which must then own the folder it
  # writes its logs and pid file in.
  as=proxy
  getent passwd proxy >/dev/null || as=nobody
  effective="cache_effective_user $as
cache_effective_group $(id -gn "$as")"
  chown -R "$as:$(id -gn "$as")" "$lw_peer_tmp"
fi

# Squid names its shared memory (/dev/shm/<service>-*) after the service: one of
# its own keeps instances that run at once apart, and what a squid that ended
# abnormally left there is removed with the folder.
service=lwpeer$$
lw_peer_after_stop() {
  rm -f /dev/shm/"$service"-*
}

start_squid() { # <port>
  local t=$lw_peer_tmp entry names=
  if [ ${#hosts[@]} -gt 0 ]; then
    : >"$t/hosts"
    for entry in "${hosts[@]}"; do
      printf '%s %s\n' "${entry#*=}" "${entry%%=*}" >>"$t/hosts"
    done
    names="hosts_file $t/hosts"
  fi
  cat >"$t/squid.conf" <<CONF
http_port 127.0.0.1:$1
$effective
visible_hostname lwpeer
$names
pid_filename $t/squid.pid
cache_log $t/cache.log
access_log stdio:$t/access.log
cache_store_log none
logfile_rotate 0
coredump_dir $t
netdb_filename none
pinger_enable off
# A forwarding proxy only: nothing kept, in memory or on disk (no cache_dir).
cache deny all
cache_mem 0 MB
shutdown_lifetime 0 seconds
# Only this machine talks to it; unlike Debian's configuration, destinations on
# 127.0.0.1 are let through, and CONNECT to any of their ports.
acl lw_clients src 127.0.0.1/32 ::1
acl lw_loopback dst 127.0.0.0/8 ::1
http_access deny !lw_loopback
$access
http_access deny all
CONF
  lw_peer_run "$1" "$squid" -N -n "$service" -f "$t/squid.conf"
}

lw_peer_serve start_squid
