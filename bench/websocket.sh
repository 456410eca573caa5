#!/usr/bin/env bash
# WebSocket echo: the ws_echo example (built against an installed copy of
# the library, -O2 -g) beside an echo server on Node's ws package
# (bench/ws_node_echo.mjs, the version tests/browser locks), in the same run.
#
#   bench/websocket.sh          three interleaved runs of 5 s, medians
#   bench/websocket.sh --quick  one run of 2 s
#   bench/websocket.sh --no-install   never call apt-get or npm
#
# For each server: echo round trips per second with 50 clients, each
# sending a 64-byte binary message and waiting for its echo before the
# next (bench/ws_load.cc, one process, one thread), the server's CPU
# (user + system) per message, and the resident memory per idle open
# socket (2,000 sockets held open, the resident set before and after).
# The client is pinned to one core and the server to another; every
# server starts in its own folder on a free loopback port and is stopped
# by its own process id. Every loop and run is bounded.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=3
DURATION=5
INSTALL=1
CLIENTS=50
SIZE=64
IDLE=2000
for arg in "$@"; do
  case "$arg" in
    --quick) RUNS=1; DURATION=2 ;;
    --no-install) INSTALL=0 ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/websocket.sh: unknown argument '$arg'" >&2; exit 2 ;;
  esac
done

SCRIPT_NAME=bench/websocket.sh
# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"

need_install=()
command -v cmake >/dev/null || need_install+=(cmake g++)
command -v node >/dev/null || need_install+=(nodejs npm)
command -v taskset >/dev/null || need_install+=(util-linux)
install_missing "${need_install[@]}"
if [ ! -d "$ROOT/tests/browser/node_modules/ws" ]; then
  ((INSTALL)) || { echo "$SCRIPT_NAME: tests/browser/node_modules/ws is missing" >&2; exit 1; }
  (cd "$ROOT/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
fi

BUILD="$ROOT/build-release"
say "building $BUILD and the example against an installed copy"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORNEL_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2 >/dev/null
cmake --install "$BUILD" --prefix "$BUILD/prefix" >/dev/null
cmake -S "$ROOT/examples" -B "$BUILD/examples" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$BUILD/prefix" >/dev/null
cmake --build "$BUILD/examples" -j2 --target ws_echo >/dev/null
g++ -O2 -std=c++17 -o "$BUILD/ws_load" "$ROOT/bench/ws_load.cc"

# 2,000 sockets and their clients need more descriptors than the usual 1,024.
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"
CORES=$(nproc)
CLIENT_CPU=0
SERVER_CPU=$((CORES > 1 ? 1 : 0))
WORK=$(mktemp -d)
SERVER_PID=""
IDLE_PID=""
cleanup() {
  stop_server
  [ -n "$IDLE_PID" ] && kill "$IDLE_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
TICK=$(getconf CLK_TCK)

start() {  # name: starts that server on a free port (PORT, SERVER_PID)
  mkdir -p "$WORK/$1"
  local try
  # A port another program's connections still hold (TIME-WAIT) cannot be
  # bound: the next one is tried.
  for try in 1 2 3 4 5; do
    free_port
    PORT=$FREE_PORT
    case "$1" in
      tornel) (cd "$WORK/$1" && exec taskset -c "$SERVER_CPU" "$BUILD/examples/ws_echo" "$PORT" >/dev/null 2>&1) & ;;
      node) (cd "$WORK/$1" && exec taskset -c "$SERVER_CPU" node "$ROOT/bench/ws_node_echo.mjs" "$PORT" 2>/dev/null) & ;;
    esac
    SERVER_PID=$!
    if wait_port "$PORT" && kill -0 "$SERVER_PID" 2>/dev/null; then return 0; fi
    stop_server
  done
  echo "$SCRIPT_NAME: $1 did not start" >&2
  exit 1
}

declare -A RATE CPU
for run in $(seq 1 "$RUNS"); do
  for name in tornel node; do
    start "$name"
    # A short warm-up (the JIT of the peer, the allocators of both).
    timeout 30 taskset -c "$CLIENT_CPU" "$BUILD/ws_load" "$PORT" "$CLIENTS" "$SIZE" 1 >/dev/null
    before=$(cpu_ticks "$SERVER_PID")
    out=$(timeout $((DURATION + 30)) taskset -c "$CLIENT_CPU" "$BUILD/ws_load" "$PORT" "$CLIENTS" "$SIZE" "$DURATION")
    after=$(cpu_ticks "$SERVER_PID")
    trips=${out% *}
    rate=${out#* }
    cpu_us=$(awk -v t=$((after - before)) -v hz="$TICK" -v n="$trips" 'BEGIN { printf "%.2f", t / hz * 1e6 / n }')
    RATE[$name]+="$rate "
    CPU[$name]+="$cpu_us "
    say "run $run, $name: $rate round trips/s, $cpu_us µs of server CPU per message"
    stop_server
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

declare -A IDLE_KIB
for name in tornel node; do
  start "$name"
  sleep 1
  before=$(rss_kib "$SERVER_PID")
  mkfifo "$WORK/hold.$name"
  taskset -c "$CLIENT_CPU" "$BUILD/ws_load" "$PORT" idle "$IDLE" <"$WORK/hold.$name" >"$WORK/idle.$name" &
  IDLE_PID=$!
  exec 9>"$WORK/hold.$name"
  for _ in $(seq 1 300); do
    grep -q open "$WORK/idle.$name" 2>/dev/null && break
    kill -0 "$IDLE_PID" 2>/dev/null || break
    sleep 0.1
  done
  sleep 1
  after=$(rss_kib "$SERVER_PID")
  IDLE_KIB[$name]=$(awk -v a="$after" -v b="$before" -v n="$IDLE" 'BEGIN { printf "%.2f", (a - b) / n }')
  exec 9>&-
  wait "$IDLE_PID" 2>/dev/null || true
  IDLE_PID=""
  stop_server
done

t_rate=$(median <<<"${RATE[tornel]}")
n_rate=$(median <<<"${RATE[node]}")
t_cpu=$(median <<<"${CPU[tornel]}")
n_cpu=$(median <<<"${CPU[node]}")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
echo
echo "| figure | tornel | Node ws | tornel/Node ws |"
echo "|---|---|---|---|"
echo "| $CLIENTS clients, $SIZE-byte messages: echo round trips/s | $t_rate | $n_rate | $(ratio "$t_rate" "$n_rate") |"
echo "| server CPU µs per message | $t_cpu | $n_cpu | $(ratio "$t_cpu" "$n_cpu") |"
echo "| RSS per idle open socket at $IDLE: KiB | ${IDLE_KIB[tornel]} | ${IDLE_KIB[node]} | $(ratio "${IDLE_KIB[tornel]}" "${IDLE_KIB[node]}") |"
echo "(medians of $RUNS runs of ${DURATION} s; $CORES cores; $(node --version))"
