#!/usr/bin/env bash
# What the C++ face costs a request: user-space instructions per /hello
# under callgrind, examples/compare.cc (tornel/tornel.hpp) against
# examples/handlers.cc (the C calls), on a kept connection and with a new
# connection per request. Between them bench/hello_value.c, the same server
# as compare's on the C calls (a server value run by tornel_server_run, as
# the face's is, where handlers.cc runs the default server's tornel_poll):
# compare against it is the face's own cost.
#
#   bench/cpp_face.sh [BUILD_DIR]     (default build/; its examples/ are used)
#   CG_REQUESTS=N                     requests per figure (default 2000; on
#                                     the kept connection CG_KEPT_REQUESTS,
#                                     800, so that one connection takes all:
#                                     the server ends one after 1,000)
#
# As bench/run.sh does: two runs of each program, with 20 warm-up requests
# and with N more; the difference divided by N leaves out start-up and the
# end. Each program runs in a temporary folder on a free loopback port and
# is stopped by its own process id (SIGINT, after which callgrind writes its
# file). Run it under the benchmarks' lock:
#   flock /tmp/tornel-bench.lock bash bench/cpp_face.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
N=${CG_REQUESTS:-2000}
N_KEPT=${CG_KEPT_REQUESTS:-800}
WORK=$(mktemp -d /tmp/tornel-cpp-face-XXXXXX)
trap 'rm -rf "$WORK"' EXIT

for p in compare handlers; do
  [ -x "$BUILD/examples/$p" ] || { echo "cpp_face: no $BUILD/examples/$p (build the examples first)" >&2; exit 1; }
done
mkdir -p "$WORK/files" "$WORK/bin"
cp "$BUILD/examples/compare" "$BUILD/examples/handlers" "$WORK/bin/"
# Against the shared library, as the examples are linked in that build.
gcc -O2 -I"$ROOT" "$ROOT/bench/hello_value.c" -L"$BUILD" -ltornel -Wl,-rpath,"$BUILD" -pthread -o "$WORK/bin/hello_value"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# The requests: count of them, on one kept connection or each on its own.
cat >"$WORK/client.py" <<'EOF'
import socket, sys
port, count, kept = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "kept"
want = b"Hello, world!\n"
request = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (b"" if kept else b"Connection: close\r\n") + b"\r\n"
s = None
for _ in range(count):
    if s is None:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(request)
    got = b""
    while not got.endswith(want):
        more = s.recv(65536)
        if not more:
            raise SystemExit("client: the connection ended before the answer")
        got += more
    if not kept or b"Connection: close" in got:
        s.close()
        s = None
EOF

# Instructions of one run of program with count requests.
run_one() {  # program mode count
  local prog=$1 mode=$2 count=$3 port out
  port=$(free_port)
  out="$WORK/cg.$prog.$mode.$count"
  (cd "$WORK" && exec valgrind --tool=callgrind --callgrind-out-file="$out" "$WORK/bin/$prog" "$port" "$WORK/files") \
    >/dev/null 2>"$WORK/valgrind.err" &
  local pid=$!
  for _ in $(seq 1 200); do  # up to 20 s under valgrind
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),timeout=1).close()" 2>/dev/null && break
    sleep 0.1
  done
  if ! python3 "$WORK/client.py" "$port" "$count" "$mode"; then
    kill -INT "$pid"
    wait "$pid" || true
    echo "cpp_face: $prog ($mode): the requests did not all complete" >&2
    exit 1
  fi
  kill -INT "$pid"
  wait "$pid" || true
  awk '/^summary:/{print $2}' "$out"
}

echo "| /hello, user-space instructions per request | handlers (C, tornel_poll) | hello_value (C, server value) | compare (C++ face) | compare/handlers | compare/hello_value |"
echo "|---|---|---|---|---|---|"
for mode in kept new; do
  declare -A per
  n=$([ "$mode" = kept ] && echo "$N_KEPT" || echo "$N")
  for prog in handlers hello_value compare; do
    base=$(run_one "$prog" "$mode" 20)
    full=$(run_one "$prog" "$mode" $((20 + n)))
    per[$prog]=$(((full - base) / n))
  done
  label=$([ "$mode" = kept ] && echo "one kept connection" || echo "a new connection per request")
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.3f", a / b}'; }
  echo "| $label | ${per[handlers]} | ${per[hello_value]} | ${per[compare]} | $(ratio "${per[compare]}" "${per[handlers]}") |" \
    "$(ratio "${per[compare]}" "${per[hello_value]}") |"
done
