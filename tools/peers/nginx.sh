#!/bin/bash
# nginx.sh ROOTDIR: the real nginx serving ROOTDIR's files (so LWScript.zip) on a
# free port of 127.0.0.1, with its own Range, If-Range and ETag handling and
# sendfile, as the calling user, from a temporary folder of its own removed on
# exit. Prints "listening on 127.0.0.1:PORT" once it accepts connections; stops on
# SIGTERM or SIGINT. The access log is the folder's access.log while it runs.
set -u
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: nginx.sh ROOTDIR" >&2
  exit 2
fi
lw_peer_name=nginx
root=$(realpath "$1")
nginx=$(command -v nginx || echo /usr/sbin/nginx)
. "$(dirname "$(realpath "$0")")/peer-common.sh"

start_nginx() { # <port>
  local t=$lw_peer_tmp user=
  # Run by root, nginx's workers take the "user" directive's identity (nobody
  # by default): keep the caller's, so they read what the caller can.
  if [ "$(id -u)" = 0 ]; then user="user $(id -un) $(id -gn);"; fi
  cat >"$t/nginx.conf" <<CONF
$user
daemon off;
worker_processes 1;
pid $t/nginx.pid;
error_log $t/error.log warn;
events { worker_connections 256; }
http {
  access_log $t/access.log;
  client_body_temp_path $t/client_body;
  proxy_temp_path $t/proxy;
  fastcgi_temp_path $t/fastcgi;
  uwsgi_temp_path $t/uwsgi;
  scgi_temp_path $t/scgi;
  types { application/zip zip; }
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$1;
    root $root;
    location / { }
  }
}
CONF
  # -e: the log nginx opens before it reads the configuration.
  lw_peer_run "$1" "$nginx" -p "$t" -c "$t/nginx.conf" -e "$t/error.log"
}

lw_peer_serve start_nginx
