#!/usr/bin/env bash
# What streams that wait cost other clients: the server's CPU per request
# for /hello (50,000 requests one after the other, 500 on each kept
# connection) with no waiting stream, then with 4,000 and 8,000 clients each
# holding a stream whose fill has nothing (bench/waiting_server.cc, whose
# loop polls with a 200 ms timeout). The CPU is the time the server ran over
# the requests (/proc/PID/schedstat), on each wait back-end (epoll, and
# poll() through TORNEL_WAIT=poll). Printed: microseconds of server CPU per
# request, the median of three rounds, and its ratio to the run without
# waiting streams.
#
#   bench/waiting_streams.sh                 both back-ends
#   bench/waiting_streams.sh --no-install    never call apt-get
#
# The server is started afresh for each count on a free loopback port. Not
# part of the test command.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
INSTALL=1
while (($#)); do
  case "$1" in
    --no-install) INSTALL=0 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/waiting_streams.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done
SCRIPT_NAME=bench/waiting_streams.sh
# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"

need_install=()
command -v python3 >/dev/null || need_install+=(python3)
command -v cmake >/dev/null || need_install+=(cmake g++)
install_missing "${need_install[@]}"

say "building $ROOT/build-release"
cmake -S "$ROOT" -B "$ROOT/build-release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORNEL_TESTS=OFF >/dev/null
cmake --build "$ROOT/build-release" -j2 --target tornel >/dev/null
SERVER="$ROOT/build-release/waiting_server"
g++ -std=c++20 -O2 -g -Wall -Wextra -I"$ROOT" -o "$SERVER" "$ROOT/bench/waiting_server.cc" \
  "$ROOT/build-release/libtornel.a" -ldl -lpthread

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (($(ulimit -n) < 16500)); then
  echo "bench/waiting_streams.sh: descriptor limit $(ulimit -n) is too low for 8,000 clients" >&2
  exit 1
fi

WORK=$(mktemp -d /tmp/tornel-waiting.XXXXXX)
SERVER_PID=""
cleanup() {
  stop_server
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cat >"$WORK/clients.py" <<'EOF'
import socket, sys, time
waiting, port, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
REQUESTS = 50000

def cpu():
    # Nanoseconds the process has run, user and system together.
    with open("/proc/%s/schedstat" % pid) as f:
        return int(f.read().split()[0])

held = []
for i in range(waiting):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /waiting HTTP/1.1\r\nHost: x\r\n\r\n")
    held.append(s)
for s in held:  # every stream has begun: its head has come
    s.settimeout(10)
    got = b""
    while b"\r\n\r\n" not in got:
        piece = s.recv(4096)
        if not piece:
            sys.exit("a waiting client was closed")
        got += piece
time.sleep(1)

request = b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
reply_end = b"hello\n"
rounds = []
PER_CONNECTION = 500  # a connection carries at most 1,000 responses
for r in range(3):
    before = cpu()
    for k in range(REQUESTS // PER_CONNECTION):
        c = socket.create_connection(("127.0.0.1", port))
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(PER_CONNECTION):
            c.sendall(request)
            got = b""
            while not got.endswith(reply_end):
                piece = c.recv(4096)
                if not piece:
                    sys.exit("the server closed the measured connection")
                got += piece
        c.close()
    used = cpu() - before
    rounds.append(used / 1000.0 / REQUESTS)
rounds.sort()
print("%.1f %s" % (rounds[1], " ".join("%.1f" % x for x in rounds)))
EOF

RESULTS="$WORK/results"
: >"$RESULTS"
for wait in epoll poll; do
  for waiting in 0 4000 8000; do
    free_port
    PORT=$FREE_PORT
    if [ "$wait" = poll ]; then
      TORNEL_WAIT=poll "$SERVER" "$PORT" >"$WORK/out.log" 2>&1 &
    else
      "$SERVER" "$PORT" >"$WORK/out.log" 2>&1 &
    fi
    SERVER_PID=$!
    if ! wait_port "$PORT"; then
      echo "bench/waiting_streams.sh: the server did not start; its log:" >&2
      cat "$WORK/out.log" >&2
      exit 1
    fi
    row=$(timeout 300 python3 "$WORK/clients.py" "$waiting" "$PORT" "$SERVER_PID")
    stop_server
    echo "$wait $waiting $row" >>"$RESULTS"
    say "$wait, $waiting waiting: $row"
  done
done

echo
echo "Server CPU per /hello request beside waiting streams, loopback, $(nproc) CPUs, $(uname -r); microseconds, median of 3 rounds of 50,000."
echo
echo '| wait | waiting streams | CPU per request, us | rounds | against none |'
echo '|---|---|---|---|---|'
while read -r wait waiting median r1 r2 r3; do
  base=$(awk -v w="$wait" '$1 == w && $2 == 0 { print $3 }' "$RESULTS")
  printf '| %s | %s | %s | %s %s %s | %s |\n' "$wait" "$waiting" "$median" "$r1" "$r2" "$r3" \
    "$(awk -v a="$median" -v b="$base" 'BEGIN { printf "%.2f x", a / b }')"
done <"$RESULTS"
