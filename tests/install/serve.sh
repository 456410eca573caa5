# The install tests' shared steps, sourced: checks counted as expect.sh does
# and a program started on a free loopback port. Needs $work, which the
# script removes on exit, and pids killed then.
#   start PROGRAM ARGS...  runs it in $work/run with the port as first
#                          argument and waits until it answers; sets $port.
. "$(dirname "${BASH_SOURCE[0]}")/../link/expect.sh"
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

start() {
  local prog="$1"; shift
  port="$(free_port)"
  mkdir -p "$work/run"
  (cd "$work/run" && exec "$prog" "$port" "$@") >/dev/null 2>"$work/run/stderr" &
  pids+=("$!")
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/"; then return 0; fi
    sleep 0.05
  done
  failed=$((failed + 1))
  echo "FAILED: $prog did not start: $(cat "$work/run/stderr")"
  return 1
}

# needs PROGRAM: the tornel library the program names, if any.
needs() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(libtornel[^]]*\)\]/\1/p'; }
