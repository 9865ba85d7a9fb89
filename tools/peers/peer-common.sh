# What the peer scripts share (sourced): a temporary folder of their own, a free
# port of 127.0.0.1, the peer run in the foreground and stopped with the script,
# and "listening on 127.0.0.1:PORT" once the port accepts connections.
#
# A watcher ends the peer when the script is killed outright: it reads a pipe
# that only the script holds, which closes however the script ends; an orderly
# stop tells it first that there is nothing left to do. (The peer's own
# parent-death signal would not do: squid drops root's identity, and the kernel
# clears that signal when it does.)

# Neither peer's configuration can name a path with blanks in it: such a TMPDIR
# gives way to /tmp.
lw_peer_base=${TMPDIR:-/tmp}
case $lw_peer_base in *[[:space:]]*) lw_peer_base=/tmp ;; esac
lw_peer_tmp=$(mktemp -d "$lw_peer_base/lwpeer-$lw_peer_name.XXXXXX") || exit 1
lw_peer_pid=
lw_peer_watch=

lw_peer_unwatch() {
  if [ -n "$lw_peer_watch" ]; then
    echo done >&"$lw_peer_watch"
    exec {lw_peer_watch}>&-
    lw_peer_watch=
  fi
}

# Ends the peer (also one that did not start listening) and its watcher.
lw_peer_end() {
  if [ -n "$lw_peer_pid" ]; then
    kill -TERM "$lw_peer_pid" 2>/dev/null
    wait "$lw_peer_pid" 2>/dev/null
    lw_peer_pid=
  fi
  lw_peer_unwatch
}

lw_peer_stop() {
  lw_peer_end
  if declare -F lw_peer_after_stop >/dev/null; then lw_peer_after_stop; fi
  rm -rf "$lw_peer_tmp"
}
trap 'lw_peer_stop; exit 0' TERM INT HUP
trap 'lw_peer_stop' EXIT

# A port that was free a moment ago; the caller tries again when the peer could
# not bind it after all.
lw_peer_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Runs "$@" (the peer, in the foreground) in the background of this script and
# waits until 127.0.0.1:$1 accepts connections. Returns 1 when the peer ended
# first.
lw_peer_run() { # <port> <command...>
  local port=$1
  shift
  "$@" &
  lw_peer_pid=$!
  # Made after the peer started, so that the peer does not hold the pipe open.
  exec {lw_peer_watch}> >(
    read -r word
    [ "$word" = done ] || kill -TERM "$lw_peer_pid" 2>/dev/null
  )
  local deadline=$((SECONDS + 60))
  while ((SECONDS < deadline)); do
    if ! kill -0 "$lw_peer_pid" 2>/dev/null; then
      lw_peer_end
      return 1
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "listening on 127.0.0.1:$port"
      return 0
    fi
    sleep 0.05
  done
  echo "$lw_peer_name did not listen on 127.0.0.1:$port within 60 s" >&2
  return 1
}

# Tries a few free ports with <make-config-and-run port>; then stays until the
# peer ends or a signal stops the script.
lw_peer_serve() { # <function taking the port>
  local tries
  for tries in 1 2 3 4 5; do
    local port
    port=$(lw_peer_free_port) || exit 1
    if "$1" "$port"; then
      wait "$lw_peer_pid"
      local rc=$?
      lw_peer_pid=
      exit "$rc"
    fi
    lw_peer_end # before the next port is tried
  done
  echo "$lw_peer_name did not start; its log:" >&2
  cat "$lw_peer_tmp"/*.log >&2 2>/dev/null
  exit 1
}
