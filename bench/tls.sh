#!/usr/bin/env bash
# The TLS rows: tornel beside nginx, h2o and lighttpd over HTTPS, each with
# the same RSA-2048 certificate, on loopback, each server pinned to one
# core and its clients to others:
#   full handshakes a second (openssl s_time -new, TLS_CLIENTS processes)
#   resumed handshakes a second (openssl s_time -reuse, a 1 KiB GET each)
#   kept 1 KiB at 50 clients (wrk, kept connections)
#   10 MiB at 4 clients (wrk, kept connections)
# each with the server's CPU per handshake or request (/proc ticks over the
# run); then tornel's handshakes with the groups set to X25519:P-256 (-q),
# beside the system's list, which puts P-384 first (a resumed TLS 1.3
# handshake makes a new key exchange too, so the groups weigh on both).
#
#   bench/tls.sh [--quick] [--no-install] [TORNEL]
#
# TORNEL: the tornel command to measure (by default build-release/tornel,
# built here when missing). --quick: one run of 2 s per point, else three
# interleaved runs of 5 s, medians. testssl.sh (Debian's) then looks at
# tornel's TLS and its "NOT ok" rows are printed (the self-signed chain is
# one of them). BENCH_SERVER_CPU, BENCH_CLIENT_CPUS (as taskset takes
# them) choose other cores than 1 and 0,2,3. Run it under the shared bench
# lock, as bench/run.sh.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=3
DURATION=5
INSTALL=1
TORNEL=""
for arg in "$@"; do
  case "$arg" in
    --quick) RUNS=1; DURATION=2 ;;
    --no-install) INSTALL=0 ;;
    -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "bench/tls.sh: unknown argument '$arg'" >&2; exit 2 ;;
    *) TORNEL=$arg ;;
  esac
done

SCRIPT_NAME=bench/tls.sh
# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"

need_install=()
command -v nginx >/dev/null || need_install+=(nginx-light)
command -v lighttpd >/dev/null || need_install+=(lighttpd)
[ -e /usr/lib/lighttpd/mod_openssl.so ] || need_install+=(lighttpd-mod-openssl)
command -v h2o >/dev/null || need_install+=(h2o)
command -v wrk >/dev/null || need_install+=(wrk)
command -v openssl >/dev/null || need_install+=(openssl)
command -v testssl >/dev/null || need_install+=(testssl.sh)
install_missing "${need_install[@]}"

if [ -z "$TORNEL" ]; then
  TORNEL="$ROOT/build-release/tornel"
  if [ ! -x "$TORNEL" ]; then
    cmake -S "$ROOT" -B "$ROOT/build-release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORNEL_TESTS=OFF >/dev/null
    cmake --build "$ROOT/build-release" -j2 --target tornel_cmd >/dev/null
  fi
fi

SERVER_CPU=${BENCH_SERVER_CPU:-1}
CLIENT_CPUS=${BENCH_CLIENT_CPUS:-0,2,3}
TLS_CLIENTS=6
HZ=$(getconf CLK_TCK)

WORK=$(mktemp -d /tmp/tornel-tls-bench.XXXXXX)
chmod 755 "$WORK"
declare -A PID=() PORT=()
cleanup() {
  local name
  for name in "${!PID[@]}"; do kill "${PID[$name]}" 2>/dev/null || true; done
  for name in "${!PID[@]}"; do wait "${PID[$name]}" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

WWW="$WORK/www"
mkdir -p "$WWW"
head -c 1024 /dev/urandom >"$WWW/small.bin"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$WWW/big.bin"
chmod -R a+rX "$WORK"
CERT="$WORK/cert.pem"
KEY="$WORK/key.pem"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$KEY" -out "$CERT" -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 2>/dev/null
cat "$CERT" "$KEY" >"$WORK/server.pem"
chmod a+r "$WORK"/*.pem

# write_config NAME PORT FOLDER: each peer as it serves HTTPS by default,
# with the certificate above and session tickets on.
write_config() {
  local name=$1 port=$2 dir=$3
  case "$name" in
    nginx)
      mkdir -p "$dir/tmp"
      cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  sendfile on;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $CERT;
    ssl_certificate_key $KEY;
    ssl_session_tickets on;
    root $WWW;
  }
}
EOF
      ;;
    lighttpd)
      cat >"$dir/lighttpd.conf" <<EOF
server.document-root = "$WWW"
server.port = $port
server.bind = "127.0.0.1"
server.errorlog = "$dir/error.log"
server.modules = ( "mod_openssl" )
ssl.engine = "enable"
ssl.pemfile = "$CERT"
ssl.privkey = "$KEY"
server.max-fds = 16384
server.max-connections = 8192
mimetype.assign = ( "" => "application/octet-stream" )
EOF
      ;;
    h2o)
      cat >"$dir/h2o.conf" <<EOF
num-threads: 1
max-connections: 8192
error-log: $dir/error.log
user: $(id -un)
listen:
  host: 127.0.0.1
  port: $port
  ssl:
    certificate-file: $CERT
    key-file: $KEY
hosts:
  default:
    paths:
      /:
        file.dir: $WWW
EOF
      ;;
  esac
}

# start_server NAME: tornel, tornel-x25519 (its groups set), nginx,
# lighttpd or h2o, on the server core; PID[NAME], PORT[NAME].
start_server() {
  local name=$1 dir="$WORK/$1"
  mkdir -p "$dir"
  free_port
  local port=$FREE_PORT
  write_config "$name" "$port" "$dir"
  local -a cmd
  case "$name" in
    tornel) cmd=("$TORNEL" -d "$WWW" -p "$port" -a 127.0.0.1 -s "$WORK/server.pem") ;;
    tornel-x25519) cmd=("$TORNEL" -d "$WWW" -p "$port" -a 127.0.0.1 -s "$WORK/server.pem" -q X25519:P-256) ;;
    nginx) cmd=(nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf") ;;
    lighttpd) cmd=(lighttpd -D -f "$dir/lighttpd.conf") ;;
    h2o) cmd=(h2o -c "$dir/h2o.conf") ;;
  esac
  (cd "$dir" && exec taskset -c "$SERVER_CPU" "${cmd[@]}") >"$dir/out.log" 2>&1 &
  PID[$name]=$!
  PORT[$name]=$port
  if ! wait_port "$port"; then
    echo "bench/tls.sh: $name did not start; its log:" >&2
    cat "$dir/out.log" "$dir/error.log" 2>/dev/null >&2 || true
    exit 1
  fi
}

stop_named() {
  local name=$1 i
  kill "${PID[$name]}" 2>/dev/null || true
  for i in $(seq 1 100); do
    kill -0 "${PID[$name]}" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "${PID[$name]}" 2>/dev/null || true
  wait "${PID[$name]}" 2>/dev/null || true
  unset "PID[$name]"
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

RESULTS="$WORK/results"
: >"$RESULTS"
record() { echo "$1 $2 $3" >>"$RESULTS"; }
median() {
  awk -v m="$1" -v s="$2" '$1 == m && $2 == s {print $3}' "$RESULTS" | sort -g |
    awk '{v[NR] = $1} END{if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2];
         else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN{if (a == "-" || b == "-" || b + 0 == 0) print "-"; else printf "%.2f", a / b}'
}

# handshakes NAME MODE TAG: TLS_CLIENTS s_time processes at once, -new (full
# handshakes) or -reuse (resumed, each fetching the 1 KiB file); records
# handshakes a second and the server's CPU µs per handshake.
handshakes() {
  local name=$1 mode=$2 tag=$3 pid=${PID[$1]} before after i
  local -a www=()
  [ "$mode" = -reuse ] && www=(-www /small.bin)
  local -a clients=()
  before=$(cpu_ticks "$pid")
  for i in $(seq 1 "$TLS_CLIENTS"); do
    taskset -c "$CLIENT_CPUS" timeout $((DURATION + 30)) openssl s_time -connect "127.0.0.1:${PORT[$name]}" "$mode" \
      -time "$DURATION" "${www[@]}" >"$WORK/s_time.$i" 2>&1 &
    clients+=($!)
  done
  for i in "${clients[@]}"; do wait "$i" || true; done
  after=$(cpu_ticks "$pid")
  local n
  n=$(cat "$WORK"/s_time.* | awk '/connections in .* real seconds/ {n += $1} END {print n + 0}')
  if ((n == 0)); then
    say "$name $mode: no handshakes"
    return 0
  fi
  record "$tag.rate" "$name" "$(awk -v n="$n" -v d="$DURATION" 'BEGIN{printf "%.0f", n / d}')"
  record "$tag.cpu" "$name" "$(awk -v t=$((after - before)) -v hz="$HZ" -v n="$n" 'BEGIN{printf "%.0f", t / hz * 1e6 / n}')"
}

cat >"$WORK/report.lua" <<'EOF'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("BENCH %d %d %d\n", summary.requests, summary.duration,
    e.connect + e.read + e.write + e.status + e.timeout))
end
EOF

# requests NAME PATH CLIENTS TAG: wrk over kept connections; requests a
# second and the server's CPU µs per request.
requests() {
  local name=$1 path=$2 count=$3 tag=$4 pid=${PID[$1]} before after out
  before=$(cpu_ticks "$pid")
  out=$(taskset -c "$CLIENT_CPUS" wrk -t2 -c"$count" -d"${DURATION}s" -s "$WORK/report.lua" \
    "https://127.0.0.1:${PORT[$name]}$path" 2>&1)
  after=$(cpu_ticks "$pid")
  local line reqs usec errors
  line=$(grep '^BENCH ' <<<"$out") || { echo "$out" >&2; exit 1; }
  read -r _ reqs usec errors <<<"$line"
  if ((errors * 10 > reqs || reqs == 0)); then
    say "$name $path c=$count: no figure ($errors errors in $reqs requests)"
    return 0
  fi
  record "$tag.rps" "$name" "$(awk -v r="$reqs" -v u="$usec" 'BEGIN{printf "%.0f", r / (u / 1e6)}')"
  record "$tag.cpu" "$name" "$(awk -v t=$((after - before)) -v hz="$HZ" -v r="$reqs" 'BEGIN{printf "%.1f", t / hz * 1e6 / r}')"
}

SERVERS=(tornel nginx h2o lighttpd)
PEERS=(nginx h2o lighttpd)
# A tornel from before its groups could be set (to compare with) has no
# such row.
GROUPS_ROW=(tornel-x25519)
"$TORNEL" --help | grep -q ssl_groups || GROUPS_ROW=()
for run in $(seq 1 "$RUNS"); do
  for s in "${SERVERS[@]}" "${GROUPS_ROW[@]}"; do
    say "run $run/$RUNS: $s"
    start_server "$s"
    handshakes "$s" -new full
    handshakes "$s" -reuse resumed
    if [ "$s" != tornel-x25519 ]; then
      requests "$s" /small.bin 50 kept
      requests "$s" /big.bin 4 big
    fi
    stop_named "$s"
  done
done

row() {
  local label=$1 metric=$2 t p v
  t=$(median "$metric" tornel)
  printf '| %s | %s |' "$label" "$t"
  for p in "${PEERS[@]}"; do
    v=$(median "$metric" "$p")
    printf ' %s | %s |' "$v" "$(ratio "$t" "$v")"
  done
  printf '\n'
}
echo
echo "TLS: medians of $RUNS run(s) of ${DURATION} s, RSA-2048, servers on CPU $SERVER_CPU, clients on CPUs $CLIENT_CPUS,"
echo "$(nproc) CPUs, $(uname -r), $(openssl version)"
echo
printf '| figure | tornel |'
for p in "${PEERS[@]}"; do printf ' %s | tornel/%s |' "$p" "$p"; done
printf '\n|---|---|'
for p in "${PEERS[@]}"; do printf -- '---|---|'; done
printf '\n'
row "full handshakes/s ($TLS_CLIENTS s_time -new)" full.rate
row "full handshake: server CPU µs" full.cpu
row "resumed handshakes/s ($TLS_CLIENTS s_time -reuse, 1 KiB each)" resumed.rate
row "resumed handshake: server CPU µs" resumed.cpu
row "1 KiB, 50 clients, kept: requests/s" kept.rps
row "1 KiB, 50 clients, kept: server CPU µs/request" kept.cpu
row "10 MiB, 4 clients, kept: requests/s" big.rps
row "10 MiB, 4 clients, kept: server CPU µs/request" big.cpu
echo
echo "tornel's groups: the system's list (P-384 first) against -q X25519:P-256"
echo
echo "| figure | system list | X25519:P-256 | ratio |"
echo "|---|---|---|---|"
for m in "full.rate full handshakes/s" "full.cpu full handshake: server CPU µs" \
  "resumed.rate resumed handshakes/s" "resumed.cpu resumed handshake: server CPU µs"; do
  a=$(median "${m%% *}" tornel)
  b=$(median "${m%% *}" tornel-x25519)
  echo "| ${m#* } | $a | $b | $(ratio "$b" "$a") |"
done

# testssl.sh on tornel: its "NOT ok" rows (a self-signed certificate's are
# expected: its chain and the trust in it).
say "testssl.sh on tornel"
start_server tornel
testssl --quiet --color 0 --warnings off --connect-timeout 10 --openssl-timeout 10 \
  "127.0.0.1:${PORT[tornel]}" >"$WORK/testssl.txt" 2>&1 || true
stop_named tornel
echo
echo "testssl.sh $(testssl --version 2>/dev/null | awk '/testssl.sh/ {print $2; exit}'): rows with \"NOT ok\" (of $(wc -l <"$WORK/testssl.txt") lines):"
echo
grep -F "NOT ok" "$WORK/testssl.txt" | sed 's/^ */    /' || echo "    none"
