#!/usr/bin/env bash
# Slow clients against tornel and nginx on loopback, with slowhttptest in its
# three modes: slow headers (slowloris, -H), slow read (-X) and slow body
# (-B), each with 1,000 connections for a bounded time.
#
#   bench/slow_attacks.sh                 1,000 connections, 30 s per run
#   bench/slow_attacks.sh --length 20     seconds per run
#   bench/slow_attacks.sh --no-install    never call apt-get
#
# Each server is started afresh for each mode, in its own temporary folder on
# a free loopback port, and stopped by its own process id. The folder served
# holds a 256 KiB file (asked for by slow headers and slow read) and a
# script that reads its whole body (asked for by slow body; nginx, which
# runs no scripts, reads the body for a proxied location, as it must before
# passing it on). Printed per server and mode: slowhttptest's count of
# connections closed, pending and connected at the end, the seconds in which
# its probe found the service unavailable, and the server's largest
# descriptor count and resident memory seen. Not part of the test command.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
CONNECTIONS=1000
LENGTH=30
RATE=200  # new connections per second: all 1,000 open within 5 s
INSTALL=1
while (($#)); do
  case "$1" in
    --length) LENGTH=$2; shift ;;
    --no-install) INSTALL=0 ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/slow_attacks.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done

SCRIPT_NAME=bench/slow_attacks.sh
# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"

# ---- tools -----------------------------------------------------------------
need_install=()
command -v slowhttptest >/dev/null || need_install+=(slowhttptest)
command -v nginx >/dev/null || need_install+=(nginx-light)
command -v cmake >/dev/null || need_install+=(cmake g++)
install_missing "${need_install[@]}"

# ---- the server ------------------------------------------------------------
if [ -x "$ROOT/build-release/tornel" ]; then
  TORNEL="$ROOT/build-release/tornel"
elif [ -x "$ROOT/build/tornel" ]; then
  TORNEL="$ROOT/build/tornel"
else
  say "building $ROOT/build-release"
  cmake -S "$ROOT" -B "$ROOT/build-release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORNEL_TESTS=OFF >/dev/null
  cmake --build "$ROOT/build-release" -j2 >/dev/null
  TORNEL="$ROOT/build-release/tornel"
fi

# 1,000 connections need as many descriptors in slowhttptest and in each
# server (which inherit the limit).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (($(ulimit -n) < 2 * CONNECTIONS + 200)); then
  echo "bench/slow_attacks.sh: descriptor limit $(ulimit -n) is too low for $CONNECTIONS connections" >&2
  exit 1
fi

# ---- work folder -------------------------------------------------------------
WORK=$(mktemp -d /tmp/tornel-slow.XXXXXX)
chmod 755 "$WORK"
SERVER_PID=""
cleanup() {
  stop_server
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

WWW="$WORK/www"
mkdir -p "$WWW"
head -c $((256 * 1024)) /dev/urandom >"$WWW/file.bin"
cat >"$WWW/body.cgi" <<'EOF'
#!/bin/sh
cat >/dev/null
printf 'Content-Type: text/plain\r\n\r\nread\n'
EOF
chmod -R a+rX "$WORK"
chmod 755 "$WWW/body.cgi"

# start_server NAME: sets SERVER_PID and PORT.
start_server() {
  local name=$1 dir="$WORK/$1"
  rm -rf "$dir"
  mkdir -p "$dir/tmp"
  free_port
  PORT=$FREE_PORT
  case "$name" in
    tornel)
      (cd "$dir" && exec "$TORNEL" -d "$WWW" -p "$PORT" -a 127.0.0.1) >"$dir/out.log" 2>&1 &
      ;;
    nginx)
      free_port
      local upstream=$FREE_PORT
      nginx_proxy_conf "$dir" "$PORT" "$upstream" "$WWW"
      (cd "$dir" && exec nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf") >"$dir/out.log" 2>&1 &
      ;;
  esac
  SERVER_PID=$!
  if ! wait_port "$PORT"; then
    echo "bench/slow_attacks.sh: $name did not start; its log:" >&2
    cat "$dir/out.log" "$dir/error.log" 2>/dev/null >&2 || true
    exit 1
  fi
}

# attack NAME MODE: one slowhttptest run against a fresh server; appends a
# row to the results.
RESULTS="$WORK/results"
: >"$RESULTS"
attack() {
  local name=$1 mode=$2
  local -a args
  case "$mode" in
    slowloris) args=(-H -u "http://127.0.0.1:PORT/file.bin") ;;
    slow-read) args=(-X -u "http://127.0.0.1:PORT/file.bin" -k 1 -n 1 -w 1 -y 512 -z 32) ;;
    slow-body) args=(-B -u "http://127.0.0.1:PORT/body.cgi" -s 8192) ;;
  esac
  start_server "$name"
  args=("${args[@]/PORT/$PORT}")
  local out="$WORK/$name-$mode"
  # slowhttptest ends by itself after LENGTH seconds; it is also bounded here.
  timeout $((LENGTH + 60)) slowhttptest "${args[@]}" -c "$CONNECTIONS" -r "$RATE" -i 5 -l "$LENGTH" -p 3 \
    -g -o "$out" >"$out.log" 2>&1 &
  local tester=$!
  local fds=0 rss=0 n r i
  for ((i = 0; i < (LENGTH + 60) * 2; i++)); do  # twice a second, bounded
    kill -0 "$tester" 2>/dev/null || break
    n=$(find "/proc/$SERVER_PID/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    r=$(awk '/VmRSS/{print $2}' "/proc/$SERVER_PID/status" 2>/dev/null || echo 0)
    ((n > fds)) && fds=$n
    ((${r:-0} > rss)) && rss=${r:-0}
    sleep 0.5
  done
  wait "$tester" || true
  local alive=no
  if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then alive=yes; fi
  stop_server
  if [ ! -s "$out.csv" ]; then
    echo "bench/slow_attacks.sh: slowhttptest wrote no statistics; its output:" >&2
    cat "$out.log" >&2
    exit 1
  fi
  # The statistics: one line a second, "seconds,closed,pending,connected,
  # service available" (the last 1 while the probe is answered in time).
  awk -F, -v name="$name" -v mode="$mode" -v fds="$fds" -v rss="$rss" -v alive="$alive" '
    NR > 1 && NF >= 5 { last = $0; if ($5 + 0 == 0) down++; secs++; if ($4 + 0 > peak) peak = $4 + 0 }
    END {
      split(last, f, ",")
      printf "%s %s %d %d %d %d %d/%d %s %d %d\n", name, mode, f[2], f[3], f[4], peak, down, secs, alive, fds, rss
    }' "$out.csv" >>"$RESULTS"
  say "$name $mode: $(tail -n 1 "$RESULTS")"
}

say "slowhttptest $(slowhttptest -h 2>&1 | sed -n 's/.*version \([0-9.]*\).*/\1/p' | head -n 1)," \
  "$CONNECTIONS connections at $RATE/s, ${LENGTH} s a run; tornel $TORNEL"
for mode in slowloris slow-read slow-body; do
  for name in tornel nginx; do attack "$name" "$mode"; done
done

echo
echo "Slow clients: slowhttptest, $CONNECTIONS connections opened at $RATE/s, ${LENGTH} s a run, on"
echo "loopback, $(nproc) CPUs, $(uname -r). At the end of the run: connections closed, pending and"
echo "connected; the most connected at once; seconds in which the probe was not answered within 3 s;"
echo "whether a new connection was accepted after the run; the server's peak descriptors and RSS."
echo
echo '| mode | server | closed | pending | connected | most connected | seconds unavailable | accepts after | peak descriptors | peak RSS KiB |'
echo '|---|---|---|---|---|---|---|---|---|---|'
while read -r name mode closed pending connected peak down alive fds rss; do
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' \
    "$mode" "$name" "$closed" "$pending" "$connected" "$peak" "$down" "$alive" "$fds" "$rss"
done <"$RESULTS"
