#!/usr/bin/env bash
# How long /hello waits on examples/two_servers.cc while its handler pools
# are busy: ten /slow requests on each server (a second each in a handler
# on the pool, whose four threads they hold for three seconds), then, while
# they wait, 200 /hello requests at once on each server, each on a
# connection and a client thread of its own (bench/hello_latency.cc; the
# connections, TLS handshakes included, are made first and the requests
# then sent at one moment). Printed per server and round: how many answers
# were right; the worst and the median time from that moment to the end of
# an answer ("open"), and the same with the client's own connection and
# handshake added ("new"); and whether the slow requests were still waiting
# when the last /hello was answered. The target: every /hello within
# 100 ms.
#
#   bench/two_servers.sh                 three rounds
#   bench/two_servers.sh --rounds N      N rounds
#   bench/two_servers.sh --no-install    never call apt-get
#
# The end-to-end test (TwoServersExample.HelloIsAnsweredWhileTenSlowRequestsWait)
# checks that every /hello is answered while the slow ones wait; the
# figure in milliseconds is this script's. Not part of the test command.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
INSTALL=1
ROUNDS=3
while (($#)); do
  case "$1" in
    --no-install) INSTALL=0 ;;
    --rounds) ROUNDS=${2:?--rounds takes a number}; shift ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/two_servers.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done
SCRIPT_NAME=bench/two_servers.sh
# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"

need_install=()
command -v cmake >/dev/null || need_install+=(cmake g++)
command -v curl >/dev/null || need_install+=(curl)
command -v openssl >/dev/null || need_install+=(openssl)
[ -e /usr/include/openssl/ssl.h ] || need_install+=(libssl-dev)
install_missing "${need_install[@]}"

say "building $ROOT/build-release"
cmake -S "$ROOT" -B "$ROOT/build-release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORNEL_TESTS=OFF >/dev/null
cmake --build "$ROOT/build-release" -j2 --target tornel >/dev/null
PROGRAM="$ROOT/build-release/two_servers_bench"
g++ -std=c++20 -O2 -g -Wall -Wextra -I"$ROOT" -o "$PROGRAM" "$ROOT/examples/two_servers.cc" \
  "$ROOT/build-release/libtornel.a" -ldl -lpthread
CLIENT="$ROOT/build-release/hello_latency"
g++ -std=c++20 -O2 -g -Wall -Wextra -o "$CLIENT" "$ROOT/bench/hello_latency.cc" -lssl -lcrypto -lpthread

WORK=$(mktemp -d /tmp/tornel-two-servers.XXXXXX)
SERVER_PID=""
SLOW_PIDS=()
cleanup() {
  local pid
  for pid in "${SLOW_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  stop_server
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$WORK/key.pem" \
  -out "$WORK/cert.pem" -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2>/dev/null
cat "$WORK/cert.pem" "$WORK/key.pem" >"$WORK/server.pem"

# curl_config FILE URL COUNT: COUNT transfers of URL (each its own query, so
# that none is taken for another), the answers into files beside FILE.
curl_config() {
  local file=$1 url=$2 count=$3 i
  : >"$file"
  for ((i = 0; i < count; i++)); do
    printf 'url = "%s?%d"\noutput = "%s.%d"\n' "$url" "$i" "$file" "$i" >>"$file"
  done
}

# slow CONFIG: every transfer of CONFIG at once (curl --parallel).
slow() {
  curl -sS --no-progress-meter --max-time 60 --cacert "$WORK/cert.pem" --parallel --parallel-immediate \
    --parallel-max 300 -w '%{http_code} %{size_download}\n' -K "$1"
}

free_port
HTTP_PORT=$FREE_PORT
free_port
HTTPS_PORT=$FREE_PORT
"$PROGRAM" "$HTTP_PORT" "$HTTPS_PORT" "$WORK/server.pem" 2>"$WORK/server.err" &
SERVER_PID=$!
wait_port "$HTTP_PORT" && wait_port "$HTTPS_PORT" || { cat "$WORK/server.err" >&2; exit 1; }

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
printf '%-6s %-6s %-8s %10s %10s %10s %10s  %s\n' round server right "open worst" median "new worst" median \
  "slow still waiting"
for ((round = 1; round <= ROUNDS; round++)); do
  for scheme in http https; do
    port=$HTTP_PORT
    ca=()
    if [ "$scheme" = https ]; then
      port=$HTTPS_PORT
      ca=("$WORK/cert.pem")
    fi
    curl_config "$WORK/slow.conf" "$scheme://127.0.0.1:$port/slow" 10
    slow "$WORK/slow.conf" >"$WORK/slow.out" &
    SLOW_PIDS=($!)
    sleep 0.3  # the slow requests reach the pool
    read -r right open_worst open_median new_worst new_median < <("$CLIENT" "$port" 200 "${ca[@]}" || true)
    waiting=no
    kill -0 "${SLOW_PIDS[0]}" 2>/dev/null && waiting=yes
    wait "${SLOW_PIDS[0]}" || true
    SLOW_PIDS=()
    slow_right=$(grep -c '^200 5$' "$WORK/slow.out" || true)
    [ "$slow_right" = 10 ] || waiting="$waiting (only $slow_right of 10 /slow answered)"
    printf '%-6s %-6s %-8s %10s %10s %10s %10s  %s\n' "$round" "$scheme" "$right" "$open_worst" "$open_median" \
      "$new_worst" "$new_median" "$waiting"
  done
done
