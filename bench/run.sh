#!/usr/bin/env bash
# Measures tornel side by side with nginx, lighttpd and h2o on loopback.
#
#   bench/run.sh            three interleaved runs of 5 s per point, medians
#                           (1 KiB rows with a new connection per request and
#                           with kept connections)
#   bench/run.sh --quick    one run of 2 s per point, fewer callgrind requests
#   bench/run.sh --no-install   never call apt-get (fails if a tool is missing)
#   bench/run.sh --rss-only     only the resident memory of 4,000 idle
#                           connections (a few seconds per server)
#   bench/run.sh --embedding    only the embedding rows: /hello from
#                           examples/handlers.cc beside the same program on
#                           libmicrohttpd (bench/embed_mhd.c), 50 clients,
#                           kept and closing, and its POST /echo of 1 MiB
#                           beside cpp-httplib's (bench/embed_httplib.cc),
#                           4 clients kept (with --quick: one short run)
#   bench/run.sh --multi-core   only the multi-core rows (with --quick: one
#                           short run)
#   bench/run.sh --compression  only the compression rows: a 100 KiB JSON
#                           file, precompressed and coded on the fly, beside
#                           nginx (bench/compression.sh)
#   bench/run.sh --new-connections  only the 1 KiB rows with a new connection
#                           per request at 50 clients, alone and beside 2,000
#                           idle connections, tornel with and without
#                           deferred accept (-A) beside the peers
#   bench/run.sh --tls      only the TLS rows (bench/tls.sh, on this build;
#                           with --quick: one short run), which a full run
#                           ends with too
#
# tornel runs as the command runs by default, and in the new-connection
# rows at 50 clients also as "tornel -A DEFER_SECONDS" (its row's label
# says so): the kernel then hands it a connection once the request has
# come, as h2o does by default.
#
# The multi-core rows, which every run but --rss-only and --embedding ends
# with: kept 1 KiB and 1 KiB on a new connection per request, 200 clients,
# each server on the same four cores (tornel -w 4, nginx worker_processes 4,
# h2o num-threads: 4, lighttpd server.max-worker = 4) and wrk on every other
# core with a thread per core; beside them tornel -w 1 on each of the four
# in turn, whose mean is the figure that four workers multiply (one core of
# a virtual machine can serve a fifth more or less than another). Each
# server's CPU is that of all its processes and threads. They need at least
# six CPUs; BENCH_SERVER_CPUS and BENCH_WRK_CPUS (as taskset takes them)
# choose other cores than 2-5 and the rest.
#
# Beside the peers, a floor: bench/floor.c, one thread on epoll that answers
# every request with the same 1 KiB from memory in one send; its column says
# how far each server is from the least this machine can do. It serves no
# files, so the rows of the 10 MiB file, the listing and /products have no
# figure for it.
#
# It builds an optimised build (RelWithDebInfo: -O2 -g, the symbols serve
# callgrind) in build-release/, installs the peers and wrk from
# Debian's packages when they are missing, starts every server in its own
# temporary folder on a free loopback port (access logs off; one process,
# one thread, but in the multi-core rows) and stops each by its own process
# id. The client is pinned to one core and the servers to another (in the
# multi-core rows: the servers to four, the client to the rest). Every loop
# and every run is bounded.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=3
DURATION=5
CG_REQUESTS=2000
CG_KEPT_REQUESTS=800
CG_IDLE_REQUESTS=300
IDLE_SECONDS=10
INSTALL=1
RSS_ONLY=0
EMBED_ONLY=0
MULTI_ONLY=0
COMP_ONLY=0
NEW_ONLY=0
# tornel -A: a connection that sends nothing waits in the kernel a second,
# as h2o's do here (it takes a silent one after 1.2 s), and then comes.
DEFER_SECONDS=1
TLS_ONLY=0
for arg in "$@"; do
  case "$arg" in
    --quick) RUNS=1; DURATION=2; CG_REQUESTS=300; CG_KEPT_REQUESTS=300 ;;
    --no-install) INSTALL=0 ;;
    --rss-only) RSS_ONLY=1 ;;
    --embedding) EMBED_ONLY=1 ;;
    --multi-core) MULTI_ONLY=1 ;;
    --compression) COMP_ONLY=1 ;;
    --new-connections) NEW_ONLY=1 ;;
    --tls) TLS_ONLY=1 ;;
    -h|--help) sed -n '2,51p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/run.sh: unknown argument '$arg'" >&2; exit 2 ;;
  esac
done

SCRIPT_NAME=bench/run.sh
# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"
# shellcheck source=bench/compression.sh
. "$ROOT/bench/compression.sh"

# ---- tools and peers -------------------------------------------------------
need_install=()
command -v cmake >/dev/null || need_install+=(cmake g++)
if ((!EMBED_ONLY)); then
  command -v nginx >/dev/null || need_install+=(nginx-light)
  command -v lighttpd >/dev/null || need_install+=(lighttpd)
  command -v h2o >/dev/null || need_install+=(h2o)
  command -v valgrind >/dev/null || need_install+=(valgrind)
  command -v strace >/dev/null || need_install+=(strace)
  command -v python3 >/dev/null || need_install+=(python3)
  command -v ab >/dev/null || need_install+=(apache2-utils)
fi
command -v wrk >/dev/null || need_install+=(wrk)
command -v curl >/dev/null || need_install+=(curl)
command -v taskset >/dev/null || need_install+=(util-linux)
# The embedding rows' peer, a library: its header says it is there.
[ -e /usr/include/microhttpd.h ] || need_install+=(libmicrohttpd-dev)
# The 1 MiB echo's peer: cpp-httplib, a library too.
[ -e /usr/include/httplib.h ] || need_install+=(libcpp-httplib-dev)
install_missing "${need_install[@]}"

# ---- release build ---------------------------------------------------------
BUILD="$ROOT/build-release"
say "building $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORNEL_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2 >/dev/null
TORNEL="$BUILD/tornel"
KALMTR="$BUILD/kalmtr"

# The embedding rows' programs: the handlers example built as a user builds
# it, against an installed copy of the library (examples/CMakeLists.txt),
# and its libmicrohttpd twin, both -O2 -g as the rest.
say "building the embedding programs"
cmake --install "$BUILD" --prefix "$BUILD/prefix" >/dev/null
cmake -S "$ROOT/examples" -B "$BUILD/examples" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$BUILD/prefix" >/dev/null
cmake --build "$BUILD/examples" -j2 --target handlers >/dev/null
HANDLERS="$BUILD/examples/handlers"
EMBED_MHD="$BUILD/embed_mhd"
gcc -O2 -g -Wall -Wextra -o "$EMBED_MHD" "$ROOT/bench/embed_mhd.c" -lmicrohttpd
FLOOR="$BUILD/floor"
gcc -O2 -g -Wall -Wextra -o "$FLOOR" "$ROOT/bench/floor.c"
MHD_VERSION=$(dpkg-query -W -f='${Version}' libmicrohttpd12 2>/dev/null || echo "?")
EMBED_HTTPLIB="$BUILD/embed_httplib"
# shellcheck disable=SC2046 # pkg-config's words are the compiler's
g++ -std=c++20 -O2 -g -Wall -Wextra -o "$EMBED_HTTPLIB" "$ROOT/bench/embed_httplib.cc" \
  $(pkg-config --cflags --libs cpp-httplib)
HTTPLIB_VERSION=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev 2>/dev/null || echo "?")

# ---- cores -----------------------------------------------------------------
if [ "$(nproc)" -ge 2 ]; then
  CLIENT_CPU=0
  SERVER_CPU=1
else
  CLIENT_CPU=0
  SERVER_CPU=0
fi
HZ=$(getconf CLK_TCK)
# Thousands of idle connections need as many descriptors in the holder and
# in each server (which inherit the limit).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
IDLE_CONNECTIONS=2000
RSS_CONNECTIONS=4000
if ((!EMBED_ONLY && !COMP_ONLY && $(ulimit -n) < RSS_CONNECTIONS + 500)); then
  echo "bench/run.sh: descriptor limit $(ulimit -n) is too low for $RSS_CONNECTIONS idle connections" >&2
  exit 1
fi

# ---- work folder and the files served --------------------------------------
WORK=$(mktemp -d /tmp/tornel-bench.XXXXXX)
chmod 755 "$WORK"
declare -A PID=() PORT=()
cleanup() {
  local name
  if [ -n "${HOLDER:-}" ]; then kill "$HOLDER" 2>/dev/null || true; fi
  for name in "${!PID[@]}"; do
    kill "${PID[$name]}" 2>/dev/null || true
  done
  for name in "${!PID[@]}"; do
    wait "${PID[$name]}" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

WWW="$WORK/www"
mkdir -p "$WWW/dir"
head -c 1024 /dev/urandom >"$WWW/small.bin"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$WWW/big.bin"
for i in $(seq -w 0 999); do printf '%s\n' "$i" >"$WWW/dir/entry$i.txt"; done
cp -r "$ROOT/app/site" "$WORK/kalmtr-site"
chmod -R a+rX "$WORK"

# write_configs NAME PORT FOLDER [WORKERS]: with more than one worker, nginx
# runs its master process (without it, it runs one process whatever
# worker_processes says) and lighttpd is told its number of workers.
write_configs() {
  local name=$1 port=$2 dir=$3 workers=${4:-1}
  local master=off
  ((workers == 1)) || master=on
  case "$name" in
    nginx-static|nginx-fly) compression_nginx_config "$name" "$port" "$dir" ;;
    nginx)
      mkdir -p "$dir/tmp"
      cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process $master;
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
worker_rlimit_nofile 16384;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  types { text/html html; text/plain txt; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $WWW;
    autoindex on;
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
server.modules = ( "mod_dirlisting" )
dir-listing.activate = "enable"
server.max-fds = 16384
server.max-connections = 8192
index-file.names = ( "index.html" )
mimetype.assign = ( ".html" => "text/html", ".txt" => "text/plain", "" => "application/octet-stream" )
EOF
      if ((workers > 1)); then echo "server.max-worker = $workers" >>"$dir/lighttpd.conf"; fi
      ;;
    h2o)
      {
        echo "num-threads: $workers"
        echo "max-connections: 8192"
        echo "error-log: $dir/error.log"
        # Started as root, h2o would switch to another user; it stays the
        # one that runs the script, and callgrind can write its profile.
        echo "user: $(id -un)"
        cat <<EOF
listen:
  host: 127.0.0.1
  port: $port
hosts:
  default:
    paths:
      /:
        file.dir: $WWW
        file.dirlisting: ON
EOF
      } >"$dir/h2o.conf"
      ;;
  esac
}

# start NAME [wrapper...]: starts a server pinned to the server core (or to
# the cores SERVER_CPUS names); its process id goes to PID[NAME] (the
# server's own, not a shell's). NAME-wN is server NAME with N workers
# (threads or processes, as each server has them), and so is NAME-wN-ANY.
start_server() {
  local name=$1
  shift
  local dir="$WORK/$name" server=$name workers=1 cpus=${SERVER_CPUS:-$SERVER_CPU}
  if [[ $name == *-w[0-9]* ]]; then
    server=${name%%-w*}
    workers=${name##*-w}
    workers=${workers%%-*}  # tornel-w1-c2: one worker (on core 2)
  fi
  mkdir -p "$dir"
  free_port
  local port=$FREE_PORT
  write_configs "$server" "$port" "$dir" "$workers"
  local -a cmd
  case "$name" in
    tornel) cmd=("$TORNEL" -d "$WWW" -p "$port" -a 127.0.0.1) ;;
    tornel-w*) cmd=("$TORNEL" -d "$WWW" -p "$port" -a 127.0.0.1 -w "$workers") ;;
    tornel-defer) cmd=("$TORNEL" -d "$WWW" -p "$port" -a 127.0.0.1 -A "$DEFER_SECONDS") ;;
    nginx|nginx-w*|nginx-static|nginx-fly) cmd=(nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf") ;;
    tornel-static|tornel-fly)
      cmd=("$TORNEL" -d "$WWW_Z/${name#tornel-}" -p "$port" -a 127.0.0.1 -z 1 -m "$WORK/mime-z.types") ;;
    lighttpd) cmd=(lighttpd -D -f "$dir/lighttpd.conf") ;;
    # With workers, lighttpd's parent ends them with a signal to its whole
    # process group: a session of its own keeps this script out of it.
    lighttpd-w*) cmd=(setsid lighttpd -D -f "$dir/lighttpd.conf") ;;
    h2o|h2o-w*) cmd=(h2o -c "$dir/h2o.conf") ;;
    kalmtr) cmd=("$KALMTR" "$port") ;;
    handlers) cmd=("$HANDLERS" "$port" "$dir") ;;
    mhd) cmd=("$EMBED_MHD" "$port") ;;
    httplib) cmd=("$EMBED_HTTPLIB" "$port") ;;
    floor) cmd=("$FLOOR" "$port") ;;
  esac
  if [ "$name" = kalmtr ]; then
    (cd "$WORK/kalmtr-site" && BROWSER=true exec taskset -c "$cpus" "$@" "${cmd[@]}") \
      >"$dir/out.log" 2>&1 &
  else
    (cd "$dir" && exec taskset -c "$cpus" "$@" "${cmd[@]}") >"$dir/out.log" 2>&1 &
  fi
  PID[$name]=$!
  PORT[$name]=$port
  if ! wait_port "$port"; then
    kill -9 "${PID[$name]}" 2>/dev/null || true
    wait "${PID[$name]}" 2>/dev/null || true
    # A port found free can be taken by another program meanwhile: one more
    # try on another port before giving up.
    if [ "${START_RETRY:-0}" = 0 ]; then
      START_RETRY=1 start_server "$name" "$@"
      return
    fi
    echo "bench/run.sh: $name did not start; its log:" >&2
    cat "$dir/out.log" "$dir/error.log" 2>/dev/null >&2 || true
    exit 1
  fi
}

stop_server() {
  local name=$1
  kill "${PID[$name]}" 2>/dev/null || true
  local i
  for i in $(seq 1 100); do  # up to 10 s; callgrind writes its file at exit
    kill -0 "${PID[$name]}" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "${PID[$name]}" 2>/dev/null || true
  wait "${PID[$name]}" 2>/dev/null || true
  unset "PID[$name]"
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# tree_ticks PID: the CPU of a process and of every process below it (nginx's
# and lighttpd's workers are children of the process started); one gone
# meanwhile counts nothing.
tree_ticks() {
  local t child
  t=$(cpu_ticks "$1" 2>/dev/null) || t=0
  for child in $(ps --ppid "$1" -o pid= 2>/dev/null); do t=$((t + $(tree_ticks "$child"))); done
  echo "$t"
}
# cpu_stat CPU...: the busy and the idle ticks of those CPUs since the start
# (/proc/stat: user, nice, system, idle, iowait, irq, softirq, steal).
cpu_stat() {
  awk -v want=" $* " '$1 ~ /^cpu[0-9]+$/ && index(want, " " substr($1, 4) " ") {
      idle += $5 + $6; for (i = 2; i <= 9; i++) all += $i } END { print all - idle, idle }' /proc/stat
}

# ---- measuring -------------------------------------------------------------
RESULTS="$WORK/results"
: >"$RESULTS"
record() { echo "$1 $2 $3" >>"$RESULTS"; }  # metric server value
median() {  # metric server
  awk -v m="$1" -v s="$2" '$1 == m && $2 == s {print $3}' "$RESULTS" | sort -g |
    awk '{v[NR] = $1} END{if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2];
         else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
total() {  # metric server: the sum over the runs
  awk -v m="$1" -v s="$2" '$1 == m && $2 == s {t += $3; n++} END{if (n == 0) print "-"; else print t}' "$RESULTS"
}
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN{if (a == "-" || b == "-" || b + 0 == 0) print "-";
       else printf "%.2f", a / b}'
}
row() {  # label metric [tornel-side server]
  local label=$1 metric=$2 mine=${3:-tornel}
  local t
  t=$(median "$metric" "$mine")
  printf '| %s | %s |' "$label" "$t"
  local p v
  for p in "${PEERS[@]}"; do
    v=$(median "$metric" "$p")
    printf ' %s | %s |' "$v" "$(ratio "$t" "$v")"
  done
  printf '\n'
}

table_head() {
  echo
  if ((RSS_ONLY)); then
    echo "tornel against its peers: one measurement, holder on CPU $CLIENT_CPU,"
  else
    echo "tornel against its peers: medians of $RUNS run(s) of ${DURATION} s, wrk on CPU $CLIENT_CPU,"
  fi
  echo "servers on CPU $SERVER_CPU, $(nproc) CPUs, $(uname -r)"
  echo
  printf '| figure | tornel |'
  for p in "${PEERS[@]}"; do printf ' %s | tornel/%s |' "$p" "$p"; done
  printf '\n|---|---|'
  for p in "${PEERS[@]}"; do printf -- '---|---|'; done
  printf '\n'
}

cat >"$WORK/report.lua" <<'EOF'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("BENCH %d %d %d %d connect=%d,read=%d,write=%d,status=%d,timeout=%d\n",
    summary.requests, summary.bytes, summary.duration,
    e.connect + e.read + e.write + e.status + e.timeout,
    e.connect, e.read, e.write, e.status, e.timeout))
end
EOF

# The 1 MiB echo's requests: POST of 1 MiB, the report as above.
{
  echo 'wrk.method = "POST"'
  echo 'wrk.body = string.rep("0123456789abcdef", 65536)'
  echo 'wrk.headers["Content-Type"] = "application/octet-stream"'
  cat "$WORK/report.lua"
} >"$WORK/echo.lua"

# load NAME PATH CLIENTS TAG [kept]: one wrk run; records requests/s and
# server CPU per request (µs), or MiB/s and CPU per GiB (s) when TAG is
# "big". Each request comes on a new connection ("Connection: close"),
# unless the fifth word is "kept": then wrk keeps its connections. wrk runs
# one thread on the client core, or WRK_THREADS on the cores WRK_CPUS names;
# the server's CPU is its process's, or with TREE=1 that of every process
# below it too. With SERVER_CPU_LIST and WRK_CPU_LIST (CPU numbers) it also
# records how many of those cores were idle, and how many of the server's
# went to other work than the server (other programs, interrupts).
load() {
  local name=$1 path=$2 clients=$3 tag=$4 kept=${5:-}
  local pid=${PID[$name]} url="http://127.0.0.1:${PORT[$name]}$path"
  local before after out client_cpu ticks=cpu_ticks
  local -a close=(-H 'Connection: close')
  [ "$kept" = kept ] && close=()
  [ -n "${ACCEPT_ENCODING:-}" ] && close+=(-H "Accept-Encoding: $ACCEPT_ENCODING")
  [ "${TREE:-0}" = 1 ] && ticks=tree_ticks
  local cpus_before="" wrk_cpus_before=""
  if [ -n "${SERVER_CPU_LIST:-}" ]; then
    cpus_before=$(cpu_stat $SERVER_CPU_LIST)
    wrk_cpus_before=$(cpu_stat $WRK_CPU_LIST)
  fi
  before=$($ticks "$pid")
  out=$( { TIMEFORMAT='CLIENTCPU %U %S'; time taskset -c "${WRK_CPUS:-$CLIENT_CPU}" \
        wrk -t"${WRK_THREADS:-1}" -c"$clients" \
        -d"${DURATION}s" "${close[@]}" -s "$WORK/${WRK_SCRIPT:-report.lua}" "$url"; } 2>&1 )
  after=$($ticks "$pid")
  if [ -n "$cpus_before" ]; then
    local busy idle busy0 idle0 n
    read -r busy0 idle0 <<<"$cpus_before"
    read -r busy idle <<<"$(cpu_stat $SERVER_CPU_LIST)"
    n=$(wc -w <<<"$SERVER_CPU_LIST")
    # In cores: ticks over the span, the span being the ticks of one CPU.
    record "$tag.cpusidle" "$name" "$(awk -v b=$((busy - busy0)) -v i=$((idle - idle0)) -v n="$n" \
      'BEGIN{printf "%.2f", (b + i > 0 ? i * n / (b + i) : 0)}')"
    record "$tag.otherwork" "$name" "$(awk -v b=$((busy - busy0)) -v i=$((idle - idle0)) -v n="$n" \
      -v own=$((after - before)) 'BEGIN{o = b - own; if (o < 0) o = 0; printf "%.2f", (b + i > 0 ? o * n / (b + i) : 0)}')"
    read -r busy0 idle0 <<<"$wrk_cpus_before"
    read -r busy idle <<<"$(cpu_stat $WRK_CPU_LIST)"
    n=$(wc -w <<<"$WRK_CPU_LIST")
    record "$tag.wrkidle" "$name" "$(awk -v b=$((busy - busy0)) -v i=$((idle - idle0)) -v n="$n" \
      'BEGIN{printf "%.2f", (b + i > 0 ? i * n / (b + i) : 0)}')"
  fi
  local line
  line=$(grep '^BENCH ' <<<"$out") || { echo "$out" >&2; exit 1; }
  client_cpu=$(grep '^CLIENTCPU ' <<<"$out" | awk '{print $2 + $3}')
  read -r _ requests bytes usec errors kinds <<<"$line"
  if ((errors > 0)); then say "$name $path c=$clients: $errors errors ($kinds)"; fi
  # wrk's socket errors, kept for the rows that show them: read apart (a
  # reply cut short or a reset), then connect, write and timeout together.
  local -A kind=()
  local k
  for k in ${kinds//,/ }; do kind[${k%=*}]=${k#*=}; done
  record "$tag.readerr" "$name" "${kind[read]:-0}"
  record "$tag.sockerr" "$name" $((${kind[connect]:-0} + ${kind[write]:-0} + ${kind[timeout]:-0}))
  if ((requests == 0)); then echo "bench/run.sh: $name $path: no requests" >&2; exit 1; fi
  # Error statuses are not the figure asked for: a server that refuses most
  # of the requests gets no figure rather than a flattering one.
  local refused
  refused=$(sed -n 's/.*status=\([0-9]*\).*/\1/p' <<<"$kinds")
  if ((refused * 10 > requests)); then
    say "$name $path c=$clients: no figure ($refused of $requests answered with an error status)"
    return 0
  fi
  local server_s
  server_s=$(awk -v t=$((after - before)) -v hz="$HZ" 'BEGIN{print t / hz}')
  if [ "$tag" = big ]; then
    record "$tag.mibs" "$name" "$(awk -v b="$bytes" -v u="$usec" 'BEGIN{printf "%.0f", b / 1048576 / (u / 1e6)}')"
    record "$tag.cpugib" "$name" "$(awk -v s="$server_s" -v c="$client_cpu" -v b="$bytes" \
      'BEGIN{printf "%.3f", (s + c) / (b / 1073741824)}')"
  else
    record "$tag.rps" "$name" "$(awk -v r="$requests" -v u="$usec" 'BEGIN{printf "%.0f", r / (u / 1e6)}')"
    record "$tag.cpu" "$name" "$(awk -v s="$server_s" -v r="$requests" 'BEGIN{printf "%.1f", s * 1e6 / r}')"
    record "$tag.bytes" "$name" "$(awk -v b="$bytes" -v r="$requests" 'BEGIN{printf "%.0f", b / r}')"
  fi
  # How many cores each side kept busy over the run: a side near all of its
  # own is what bounds the figure.
  record "$tag.servercores" "$name" "$(awk -v s="$server_s" -v u="$usec" 'BEGIN{printf "%.2f", s / (u / 1e6)}')"
  record "$tag.wrkcores" "$name" "$(awk -v c="$client_cpu" -v u="$usec" 'BEGIN{printf "%.2f", c / (u / 1e6)}')"
}

# load_ab NAME PATH CLIENTS TAG: as load, with ab, for the rows whose replies
# may end with the close (the calculator's pages and the listings carry no
# length). wrk takes such a reply's end for a read error and opens another
# connection that it closes without asking anything: one extra connection
# per request, whose cost would count against the server. ab reads the reply
# to its end and opens the next connection only for the next request (it
# asks in HTTP/1.0, so every server answers one request per connection).
load_ab() {
  local name=$1 path=$2 clients=$3 tag=$4
  local pid=${PID[$name]} url="http://127.0.0.1:${PORT[$name]}$path"
  local before after out
  before=$(cpu_ticks "$pid")
  out=$(taskset -c "$CLIENT_CPU" ab -q -c "$clients" -t "$DURATION" -n 1000000 "$url" 2>&1) || {
    echo "$out" >&2
    exit 1
  }
  after=$(cpu_ticks "$pid")
  local requests seconds failed non2xx
  requests=$(awk '/^Complete requests:/{print $3}' <<<"$out")
  seconds=$(awk '/^Time taken for tests:/{print $5}' <<<"$out")
  failed=$(awk '/^Failed requests:/{print $3}' <<<"$out")
  non2xx=$(awk '/^Non-2xx responses:/{print $3}' <<<"$out")
  if ((${failed:-0} > 0)); then say "$name $path c=$clients: $failed failed requests"; fi
  if ((${requests:-0} == 0)); then echo "bench/run.sh: $name $path: no requests" >&2; exit 1; fi
  if ((${non2xx:-0} * 10 > requests)); then
    say "$name $path c=$clients: no figure ($non2xx of $requests answered with an error status)"
    return 0
  fi
  local server_s
  server_s=$(awk -v t=$((after - before)) -v hz="$HZ" 'BEGIN{print t / hz}')
  record "$tag.rps" "$name" "$(awk -v r="$requests" -v s="$seconds" 'BEGIN{printf "%.0f", r / s}')"
  record "$tag.cpu" "$name" "$(awk -v s="$server_s" -v r="$requests" 'BEGIN{printf "%.1f", s * 1e6 / r}')"
}

# hold_idle PORT COUNT: opens COUNT connections that send nothing and keeps
# them until stop_idle; the holder runs on the client's core.
cat >"$WORK/hold.py" <<'EOF'
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
held = []
deadline = time.time() + 60
while len(held) < count and time.time() < deadline:
    try:
        held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
    except OSError:
        time.sleep(0.01)
print(len(held), flush=True)
time.sleep(600)
EOF
HOLDER=""
hold_idle() {
  : >"$WORK/held"
  taskset -c "$CLIENT_CPU" python3 "$WORK/hold.py" "$1" "$2" >"$WORK/held" &
  HOLDER=$!
  local i
  for i in $(seq 1 600); do  # up to 60 s
    [ -s "$WORK/held" ] && break
    sleep 0.1
  done
  local n
  n=$(cat "$WORK/held")
  if [ "$n" != "$2" ]; then
    echo "bench/run.sh: only ${n:-0} of $2 idle connections opened" >&2
    exit 1
  fi
  sleep 0.5  # the server has taken them all
}
stop_idle() {
  kill "$HOLDER" 2>/dev/null || true
  wait "$HOLDER" 2>/dev/null || true
  HOLDER=""
}
# sockets_of PID: the sockets among its open descriptors (its listeners and
# the connections it has accepted).
sockets_of() {
  find "/proc/$1/fd" -mindepth 1 -maxdepth 1 -lname 'socket:*' 2>/dev/null | wc -l
}
# wait_sockets PID COUNT SECONDS: waits until the process holds at least
# COUNT sockets, looking every 0.2 s; prints the last count, false when
# the time ran out first.
wait_sockets() {
  local i n
  for ((i = 0; i < $3 * 5; i++)); do
    n=$(sockets_of "$1")
    if ((n >= $2)); then echo "$n"; return 0; fi
    sleep 0.2
  done
  echo "$n"
  return 1
}

# ---- the embedding rows ------------------------------------------------------
# The same small program written on tornel (examples/handlers.cc: /hello
# through tornel_respond, keep_alive on) and on libmicrohttpd (one internal
# thread waiting with epoll), both pinned to the server core, measured in
# the same runs with 50 clients on kept connections and with a connection
# per request.
EMBED=(handlers mhd)
embedding_check() {  # the same body and Content-Type from both
  local s want="Hello, world!" got type
  for s in "${EMBED[@]}"; do
    got=$(curl -fsS "http://127.0.0.1:${PORT[$s]}/hello")
    type=$(curl -fsS -o /dev/null -w '%{content_type}' "http://127.0.0.1:${PORT[$s]}/hello")
    if [ "$got" != "$want" ] || [ "$type" != text/plain ]; then
      echo "bench/run.sh: $s: /hello gave '$got' as '$type'" >&2
      exit 1
    fi
  done
  say "/hello is the same body and Content-Type on both embedding programs"
}
embedding_run() {
  local s
  for s in "${EMBED[@]}"; do load "$s" /hello 50 embed_kept kept; done
  for s in "${EMBED[@]}"; do load "$s" /hello 50 embed_close; done
  for s in "${ECHO[@]}"; do WRK_SCRIPT=echo.lua load "$s" /echo 4 echo kept; done
}
# The 1 MiB echo: POST /echo of examples/handlers.cc (a body gathered in
# memory, answered with tornel_respond) beside the same on cpp-httplib, 4
# clients on kept connections.
ECHO=(handlers httplib)
echo_check() {  # the body back, byte for byte, from both
  local s
  head -c 1048576 /dev/urandom >"$WORK/echo.bin"
  for s in "${ECHO[@]}"; do
    curl -fsS -H 'Content-Type: application/octet-stream' --data-binary "@$WORK/echo.bin" \
      -o "$WORK/echo.got" "http://127.0.0.1:${PORT[$s]}/echo"
    if ! cmp -s "$WORK/echo.bin" "$WORK/echo.got"; then
      echo "bench/run.sh: $s: /echo gave other bytes back" >&2
      exit 1
    fi
  done
  say "/echo gives 1 MiB back byte for byte on tornel and cpp-httplib"
}
embedding_table() {
  echo
  echo "embedding: /hello from examples/handlers.cc against libmicrohttpd $MHD_VERSION"
  echo "(one internal epoll thread): medians of $RUNS run(s) of ${DURATION} s, 50 clients,"
  echo "wrk on CPU $CLIENT_CPU, servers on CPU $SERVER_CPU, $(nproc) CPUs, $(uname -r)"
  echo
  echo '| figure | tornel | libmicrohttpd | tornel/libmicrohttpd |'
  echo '|---|---|---|---|'
  local tag label t m
  for tag in embed_kept embed_close; do
    if [ "$tag" = embed_kept ]; then label="kept connections"; else label="a connection per request"; fi
    t=$(median "$tag.rps" handlers) m=$(median "$tag.rps" mhd)
    echo "| $label: requests/s | $t | $m | $(ratio "$t" "$m") |"
    t=$(median "$tag.cpu" handlers) m=$(median "$tag.cpu" mhd)
    echo "| $label: server CPU µs/request | $t | $m | $(ratio "$t" "$m") |"
    echo "| $label: wrk read errors, all runs | $(total "$tag.readerr" handlers) | $(total "$tag.readerr" mhd) | - |"
    echo "| $label: wrk connect/write/timeout errors, all runs | $(total "$tag.sockerr" handlers) | $(total "$tag.sockerr" mhd) | - |"
  done
  echo
  echo "embedding: POST /echo of 1 MiB from examples/handlers.cc against cpp-httplib $HTTPLIB_VERSION"
  echo "(set_tcp_nodelay, 1,000 requests per connection): medians of $RUNS run(s) of ${DURATION} s,"
  echo "4 clients on kept connections, same CPUs"
  echo
  echo '| figure | tornel | cpp-httplib | tornel/cpp-httplib |'
  echo '|---|---|---|---|'
  t=$(median echo.rps handlers) m=$(median echo.rps httplib)
  echo "| 1 MiB echo: requests/s | $t | $m | $(ratio "$t" "$m") |"
  t=$(median echo.cpu handlers) m=$(median echo.cpu httplib)
  echo "| 1 MiB echo: server CPU µs/request | $t | $m | $(ratio "$t" "$m") |"
  echo "| 1 MiB echo: wrk read errors, all runs | $(total echo.readerr handlers) | $(total echo.readerr httplib) | - |"
}

# ---- the multi-core rows -------------------------------------------------------
# Kept 1 KiB and 1 KiB on a new connection per request at MC_CLIENTS
# clients, every server on the same MC_WORKERS cores (the kernel spreads each
# one's threads or processes over them), wrk with a thread on each other
# core; and tornel with one worker on each of those cores alone in turn,
# whose mean is the figure that MC_WORKERS workers multiply: the cores of a
# virtual machine are not alike (here one served a kept 1 KiB at 8.3 µs of
# CPU a request, another at 12.9, in the same minute), and the first alone
# would make the ratio a matter of which core it is. A server's CPU is that
# of all its threads and processes. The servers' cores are by default the
# ones after the single-core rows' two, which other runs of this script on
# the same machine keep busy; wrk takes those two among its own.
# BENCH_SERVER_CPUS (MC_WORKERS cores) and BENCH_WRK_CPUS, lists as taskset
# takes them (6-9, 0-5,10-14), choose others: say, to keep clear of cores
# that something else keeps busy (the rows show how much of the servers'
# cores went to other work).
MC_WORKERS=4
MC_CLIENTS=200
MC_SERVERS=("tornel-w$MC_WORKERS" "nginx-w$MC_WORKERS" "h2o-w$MC_WORKERS" "lighttpd-w$MC_WORKERS")
cpu_numbers() {  # a list as taskset takes it (0,2-4): its numbers, a space apart
  local part
  local -a numbers=() range
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then
      mapfile -t range < <(seq "${part%-*}" "${part#*-}")
      numbers+=("${range[@]}")
    else
      numbers+=("$part")
    fi
  done
  echo "${numbers[*]}"
}
MC_OK=0
if (($(nproc) >= MC_WORKERS + 2)); then
  MC_OK=1
  MC_SERVER_CPUS=${BENCH_SERVER_CPUS:-2-$((1 + MC_WORKERS))}
  MC_SERVER_CPU_LIST=$(cpu_numbers "$MC_SERVER_CPUS")
  if (($(wc -w <<<"$MC_SERVER_CPU_LIST") != MC_WORKERS)); then
    echo "bench/run.sh: BENCH_SERVER_CPUS names $MC_SERVER_CPUS, not $MC_WORKERS CPUs" >&2
    exit 2
  fi
  if [ -n "${BENCH_WRK_CPUS:-}" ]; then
    MC_WRK_CPUS=$BENCH_WRK_CPUS
    MC_WRK_CPU_LIST=$(cpu_numbers "$MC_WRK_CPUS")
  else
    MC_WRK_CPUS=""
    MC_WRK_CPU_LIST=""
    for ((cpu = 0; cpu < $(nproc); cpu++)); do
      if [[ " $MC_SERVER_CPU_LIST " != *" $cpu "* ]]; then
        MC_WRK_CPUS+="${MC_WRK_CPUS:+,}$cpu"
        MC_WRK_CPU_LIST+="${MC_WRK_CPU_LIST:+ }$cpu"
      fi
    done
  fi
  MC_WRK_THREADS=$(wc -w <<<"$MC_WRK_CPU_LIST")
  # tornel -w 1 on each server core: tornel-w1-cN on core N.
  MC_SINGLE=()
  for cpu in $MC_SERVER_CPU_LIST; do MC_SINGLE+=("tornel-w1-c$cpu"); done
fi
task_ticks() {  # pid: "thread ticks", a line per thread
  local t
  for t in /proc/"$1"/task/*; do
    awk -v t="${t##*/}" '{print t, $14 + $15}' "$t/stat" 2>/dev/null || true
  done
}
# mc_load NAME kept|close: one run of one row; for tornel with several
# workers it also records the busiest thread's share of its CPU (100 / N
# when the loops share the work evenly).
mc_load() {
  local name=$1 tag=mc_$2 kept=""
  [ "$2" = kept ] && kept=kept
  local threads=0
  if [ "$name" = "tornel-w$MC_WORKERS" ]; then
    threads=1
    task_ticks "${PID[$name]}" >"$WORK/threads.before"
  fi
  local cpu_list=$MC_SERVER_CPU_LIST
  [[ $name == tornel-w1-c* ]] && cpu_list=${name##*-c}
  TREE=1 WRK_THREADS=$MC_WRK_THREADS WRK_CPUS=$MC_WRK_CPUS \
    SERVER_CPU_LIST=$cpu_list WRK_CPU_LIST=$MC_WRK_CPU_LIST \
    load "$name" /small.bin "$MC_CLIENTS" "$tag" $kept
  if ((threads)); then
    record "$tag.busiest" "$name" "$(task_ticks "${PID[$name]}" | awk '
      NR == FNR { was[$1] = $2; next }
      { d = $2 - was[$1]; sum += d; if (d > most) most = d }
      END { if (sum > 0) printf "%.1f", 100 * most / sum; else print "-" }' "$WORK/threads.before" -)"
  fi
}
multicore_start() {
  local s
  MC_LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
  say "starting ${MC_SERVERS[*]} ${MC_SINGLE[*]}"
  for s in "${MC_SERVERS[@]}" "${MC_SINGLE[@]}"; do
    if [[ $s == tornel-w1-c* ]]; then
      SERVER_CPUS=${s##*-c} start_server "$s"
    else
      SERVER_CPUS=$MC_SERVER_CPUS start_server "$s"
    fi
    curl -fsS -o "$WORK/got" "http://127.0.0.1:${PORT[$s]}/small.bin"
    if ! cmp -s "$WORK/got" "$WWW/small.bin"; then
      echo "bench/run.sh: $s returned a different small.bin" >&2
      exit 1
    fi
  done
}
# mc_single_mean TAG: this run's figures of tornel -w 1 on each core, their
# mean (their sum for wrk's errors) recorded as tornel-w1's.
mc_single_mean() {
  local metric format
  for metric in rps cpu servercores cpusidle otherwork wrkcores wrkidle readerr sockerr; do
    case "$metric" in
      rps) format=%.0f ;;
      cpu) format=%.1f ;;
      readerr|sockerr) format=sum ;;
      *) format=%.2f ;;
    esac
    record "$1.$metric" tornel-w1 "$(awk -v m="$1.$metric" -v f="$format" '
      $1 == m && $2 ~ /^tornel-w1-c/ { last[$2] = $3 }
      END { n = 0; for (k in last) { t += last[k]; n++ }
            if (n == 0) print "-"; else if (f == "sum") print t; else printf f, t / n }' "$RESULTS")"
  done
}
multicore_run() {
  local s
  for s in "${MC_SERVERS[@]}" "${MC_SINGLE[@]}"; do mc_load "$s" kept; done
  mc_single_mean mc_kept
  for s in "${MC_SERVERS[@]}" "${MC_SINGLE[@]}"; do mc_load "$s" close; done
  mc_single_mean mc_close
}
multicore_stop() {
  local s
  for s in "${MC_SERVERS[@]}" "${MC_SINGLE[@]}"; do stop_server "$s"; done
  MC_LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
}
multicore_rows() {  # starts the servers, makes the runs, stops them
  if ((!MC_OK)); then
    say "multi-core rows: skipped ($(nproc) CPUs; they need $((MC_WORKERS + 2)))"
    return 0
  fi
  multicore_start
  local run
  for run in $(seq 1 "$RUNS"); do
    say "multi-core run $run of $RUNS"
    multicore_run
  done
  multicore_stop
}
multicore_table() {
  echo
  if ((!MC_OK)); then
    echo "multi-core rows: none, $(nproc) CPUs (they need $((MC_WORKERS + 2)): $MC_WORKERS for the servers, the rest for wrk)"
    return 0
  fi
  local -a PEERS=("nginx-w$MC_WORKERS" "h2o-w$MC_WORKERS" "lighttpd-w$MC_WORKERS" tornel-w1)
  local mine=tornel-w$MC_WORKERS
  echo "multi-core: 1 KiB at $MC_CLIENTS clients, medians of $RUNS run(s) of ${DURATION} s;"
  echo "servers on CPUs $MC_SERVER_CPUS (tornel -w $MC_WORKERS, nginx worker_processes $MC_WORKERS,"
  echo "h2o num-threads: $MC_WORKERS, lighttpd server.max-worker = $MC_WORKERS), tornel -w 1 on each"
  echo "of them in turn (its column: their mean);"
  echo "wrk -t$MC_WRK_THREADS on CPUs $MC_WRK_CPUS; $(nproc) CPUs, $(uname -r);"
  echo "load average (1, 5, 15 min) before the rows $MC_LOAD_BEFORE, after them (theirs too) $MC_LOAD_AFTER"
  echo
  echo "| figure | tornel -w $MC_WORKERS | nginx | tornel/nginx | h2o | tornel/h2o | lighttpd | tornel/lighttpd | tornel -w 1 | -w $MC_WORKERS / -w 1 |"
  echo '|---|---|---|---|---|---|---|---|---|---|'
  local tag label p
  for tag in mc_kept mc_close; do
    if [ "$tag" = mc_kept ]; then label="kept connections"; else label="a connection per request"; fi
    row "$label: requests/s" "$tag.rps" "$mine"
    printf '| %s: tornel -w 1 requests/s on CPU %s | - |' "$label" "${MC_SERVER_CPU_LIST// /, }"
    for p in "${PEERS[@]}"; do
      if [ "$p" = tornel-w1 ]; then
        local each=() s
        for s in "${MC_SINGLE[@]}"; do each+=("$(median "$tag.rps" "$s")"); done
        printf ' %s | - |' "$(IFS=/; echo "${each[*]}" | sed 's|/| / |g')"
      else
        printf ' - | - |'
      fi
    done
    printf '\n'
    row "$label: server CPU µs/request" "$tag.cpu" "$mine"
    row "$label: server cores busy" "$tag.servercores" "$mine"
    row "$label: server's cores idle" "$tag.cpusidle" "$mine"
    row "$label: server's cores on other work (other programs, interrupts)" "$tag.otherwork" "$mine"
    row "$label: wrk cores busy (of $MC_WRK_THREADS)" "$tag.wrkcores" "$mine"
    row "$label: wrk's cores idle" "$tag.wrkidle" "$mine"
    printf '| %s: wrk read errors, all runs | %s |' "$label" "$(total "$tag.readerr" "$mine")"
    for p in "${PEERS[@]}"; do printf ' %s | - |' "$(total "$tag.readerr" "$p")"; done
    printf '\n| %s: wrk connect/write/timeout errors, all runs | %s |' "$label" "$(total "$tag.sockerr" "$mine")"
    for p in "${PEERS[@]}"; do printf ' %s | - |' "$(total "$tag.sockerr" "$p")"; done
    printf '\n| %s: busiest loop thread, %% of tornel -w %s CPU | %s |' "$label" "$MC_WORKERS" "$(median "$tag.busiest" "$mine")"
    for p in "${PEERS[@]}"; do printf ' - | - |'; done
    printf '\n'
  done
}

# The TLS rows: a script of their own, on the build above.
tls_rows() {
  local -a args=()
  ((RUNS == 1)) && args+=(--quick)
  ((INSTALL)) || args+=(--no-install)
  bash "$ROOT/bench/tls.sh" "${args[@]}" "$TORNEL"
}
if ((COMP_ONLY)); then
  compression_setup
  for s in "${COMP_SERVERS[@]}"; do start_server "$s"; done
  compression_check
  for run in $(seq 1 "$RUNS"); do
    say "run $run of $RUNS"
    compression_run
  done
  for s in "${COMP_SERVERS[@]}"; do stop_server "$s"; done
  compression_table
  exit 0
fi

if ((TLS_ONLY)); then
  tls_rows
  exit 0
fi

if ((MULTI_ONLY)); then
  multicore_rows
  multicore_table
  exit 0
fi

if ((EMBED_ONLY)); then
  say "starting ${EMBED[*]} httplib"
  for s in "${EMBED[@]}" httplib; do start_server "$s"; done
  embedding_check
  echo_check
  for run in $(seq 1 "$RUNS"); do
    say "run $run of $RUNS"
    embedding_run
  done
  for s in "${EMBED[@]}" httplib; do stop_server "$s"; done
  embedding_table
  exit 0
fi

PEERS=(nginx lighttpd h2o floor)
SERVERS=(tornel "${PEERS[@]}")
# The servers of files: every server but the floor.
FILE_SERVERS=(tornel nginx lighttpd h2o)
# The rows of a new connection per request at 50 clients have tornel with
# deferred accept too, as one would run it for that load.
NEW_SERVERS=(tornel tornel-defer "${PEERS[@]}")

# idle_rows: the 50-client row again beside idle connections held open
# (every server keeps an idle connection 10 s or more, longer than a run).
idle_rows() {
  local s
  for s in "${NEW_SERVERS[@]}"; do
    hold_idle "${PORT[$s]}" "$IDLE_CONNECTIONS"
    load "$s" /small.bin 50 idle50
    stop_idle
  done
}
new_connection_table() {  # the rows' lines of the table
  local label="tornel -A $DEFER_SECONDS (deferred accept)"
  row "1 KiB, 50 clients: requests/s" small50.rps
  row "1 KiB, 50 clients: server CPU µs/request" small50.cpu
  row "1 KiB, 50 clients, $label: requests/s" small50.rps tornel-defer
  row "1 KiB, 50 clients, $label: server CPU µs/request" small50.cpu tornel-defer
  row "1 KiB, 50 clients, $IDLE_CONNECTIONS idle connections open: requests/s" idle50.rps
  row "1 KiB, 50 clients, $IDLE_CONNECTIONS idle connections open: server CPU µs/request" idle50.cpu
  row "1 KiB, 50 clients, $IDLE_CONNECTIONS idle connections open, $label: requests/s" idle50.rps tornel-defer
  row "1 KiB, 50 clients, $IDLE_CONNECTIONS idle connections open, $label: server CPU µs/request" idle50.cpu tornel-defer
}

if ((NEW_ONLY)); then
  say "starting ${NEW_SERVERS[*]}"
  for s in "${NEW_SERVERS[@]}"; do
    start_server "$s"
    curl -fsS -o "$WORK/got" "http://127.0.0.1:${PORT[$s]}/small.bin"
    # The floor answers 1 KiB of its own.
    if [ "$s" = floor ]; then
      [ "$(wc -c <"$WORK/got")" = 1024 ] || { echo "bench/run.sh: the floor gave other than 1 KiB" >&2; exit 1; }
    elif ! cmp -s "$WORK/got" "$WWW/small.bin"; then
      echo "bench/run.sh: $s returned a different small.bin" >&2
      exit 1
    fi
  done
  for run in $(seq 1 "$RUNS"); do
    say "run $run of $RUNS"
    for s in "${NEW_SERVERS[@]}"; do load "$s" /small.bin 50 small50; done
    idle_rows
  done
  for s in "${NEW_SERVERS[@]}"; do stop_server "$s"; done
  table_head
  new_connection_table
  exit 0
fi

say "starting tornel, tornel-defer, ${PEERS[*]}, kalmtr and ${EMBED[*]}"
for s in "${SERVERS[@]}" tornel-defer kalmtr "${EMBED[@]}" httplib; do start_server "$s"; done
embedding_check
echo_check

# ---- every server returns the same bytes -----------------------------------
curl -fsS -o "$WWW/products.html" "http://127.0.0.1:${PORT[kalmtr]}/products"
for s in "${FILE_SERVERS[@]}"; do
  for f in small.bin big.bin products.html; do
    curl -fsS -o "$WORK/got" "http://127.0.0.1:${PORT[$s]}/$f"
    if ! cmp -s "$WORK/got" "$WWW/$f"; then
      echo "bench/run.sh: $s returned a different $f" >&2
      exit 1
    fi
  done
  code=$(curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:${PORT[$s]}/dir/")
  [ "$code" = 200 ] || { echo "bench/run.sh: $s: listing gave $code" >&2; exit 1; }
done
say "files are byte-identical on every server"
curl -fsS -o "$WORK/got" "http://127.0.0.1:${PORT[tornel-defer]}/small.bin"
cmp -s "$WORK/got" "$WWW/small.bin" || { echo "bench/run.sh: tornel-defer returned a different small.bin" >&2; exit 1; }
floor_bytes=$(curl -fsS "http://127.0.0.1:${PORT[floor]}/small.bin" | wc -c)
[ "$floor_bytes" = 1024 ] || { echo "bench/run.sh: the floor gave $floor_bytes bytes" >&2; exit 1; }

# ---- resident memory per idle connection -------------------------------------
# Measured first, while each server has served only the few requests above:
# memory that earlier load left free inside a server would take in idle
# connections without growing it. The growth of the server's resident set
# while RSS_CONNECTIONS connections that send nothing are held, divided by
# their number.
rss_kib() { awk '/^VmRSS:/{print $2}' "/proc/$1/status"; }
say "resident memory of $RSS_CONNECTIONS idle connections"
for s in "${SERVERS[@]}"; do
  before=$(rss_kib "${PID[$s]}")
  sockets_before=$(sockets_of "${PID[$s]}")
  hold_idle "${PORT[$s]}" "$RSS_CONNECTIONS"
  # An answer to a connection made after them: a listener that hands them
  # out in order has taken every one.
  curl -fsS -o /dev/null --max-time 30 "http://127.0.0.1:${PORT[$s]}/small.bin"
  # A server that defers the accept (h2o) is handed a silent connection
  # only after some seconds: the figure waits until it holds them all.
  if ! held=$(wait_sockets "${PID[$s]}" $((sockets_before + RSS_CONNECTIONS)) 40); then
    say "$s: holds $((held - sockets_before)) of the $RSS_CONNECTIONS idle connections after 40 s: no figure"
    stop_idle
    continue
  fi
  after=$(rss_kib "${PID[$s]}")
  stop_idle
  record rss_idle "$s" "$(awk -v a="$after" -v b="$before" -v n="$RSS_CONNECTIONS" \
    'BEGIN{printf "%.2f", (a - b) / n}')"
done
if ((RSS_ONLY)); then
  table_head
  row "RSS per idle connection at 4,000: KiB" rss_idle
  exit 0
fi

# ---- throughput, interleaved -----------------------------------------------
for run in $(seq 1 "$RUNS"); do
  say "run $run of $RUNS"
  for clients in 1 10 50; do
    servers=("${SERVERS[@]}")
    ((clients != 50)) || servers=("${NEW_SERVERS[@]}")
    for s in "${servers[@]}"; do load "$s" /small.bin "$clients" "small$clients"; done
  done
  for clients in 1 10 50; do
    for s in "${SERVERS[@]}"; do load "$s" /small.bin "$clients" "kept$clients" kept; done
  done
  # A high-water mark: only the first run's is the 50-client figure, later
  # runs would also carry the peaks of the 10 MiB and listing runs.
  if [ "$run" = 1 ]; then
    for s in "${SERVERS[@]}"; do record hwm "$s" "$(awk '/VmHWM/{print $2}' "/proc/${PID[$s]}/status")"; done
  fi
  idle_rows
  for s in "${FILE_SERVERS[@]}"; do load "$s" /big.bin 4 big; done
  # One client: lighttpd answers 503 to a listing asked while another is
  # being made.
  for s in "${FILE_SERVERS[@]}"; do load_ab "$s" /dir/ 1 listing; done
  load_ab kalmtr /products 10 products
  load_ab nginx /products.html 10 products
  embedding_run
done

# ---- idle CPU ----------------------------------------------------------------
say "idle CPU over ${IDLE_SECONDS} s"
declare -A idle_before=()
for s in "${SERVERS[@]}"; do idle_before[$s]=$(cpu_ticks "${PID[$s]}"); done
sleep "$IDLE_SECONDS"
for s in "${SERVERS[@]}"; do
  record idle "$s" "$(awk -v t=$(($(cpu_ticks "${PID[$s]}") - ${idle_before[$s]})) -v hz="$HZ" \
    'BEGIN{printf "%.2f", t / hz}')"
done

# ---- system calls per kept request ---------------------------------------------
# strace -c -f attached to each server (every thread) while one client sends
# SYSCALL_REQUESTS requests for the 1 KiB file one after the other on one
# kept connection, each read whole before the next goes, after a few on it
# to warm up: the calls counted over that window, divided by the requests.
cat >"$WORK/kept_requests.py" <<'EOF'
import os, socket, sys, time
port, warm, count, ready, go = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
request = b"GET /small.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
s = None
def read_more():
    got = s.recv(65536)
    if not got:
        raise SystemExit("kept_requests: the server closed the connection")
    return got
def one():
    # A server that ends a kept connection after so many responses says so
    # in the last: the next request goes on a new connection.
    global s
    if s is None:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(request)
    got = b""
    while b"\r\n\r\n" not in got:
        got += read_more()
    head, _, body = got.partition(b"\r\n\r\n")
    lines = [l.lower() for l in head.split(b"\r\n")]
    length = int([l for l in lines if l.startswith(b"content-length:")][0].split(b":")[1])
    while len(body) < length:
        body += read_more()
    if b"connection: close" in lines:
        s.close()
        s = None
for _ in range(warm):
    one()
open(ready, "w").close()
deadline = time.time() + 30
while not os.path.exists(go) and time.time() < deadline:
    time.sleep(0.05)
for _ in range(count):
    one()
EOF
SYSCALL_REQUESTS=2000
say "system calls: $SYSCALL_REQUESTS kept requests per server under strace"
for s in "${SERVERS[@]}"; do
  out="$WORK/strace.$s"
  rm -f "$WORK/kept.ready" "$WORK/kept.go"
  taskset -c "$CLIENT_CPU" python3 "$WORK/kept_requests.py" "${PORT[$s]}" 20 "$SYSCALL_REQUESTS" \
    "$WORK/kept.ready" "$WORK/kept.go" &
  client=$!
  for i in $(seq 1 100); do [ -e "$WORK/kept.ready" ] && break; sleep 0.1; done  # up to 10 s
  strace -f -c -q -o "$out" -p "${PID[$s]}" &
  tracer=$!
  sleep 1  # attached to every thread
  touch "$WORK/kept.go"
  # Bounded: the client's socket gives up after 10 s without a byte.
  wait "$client" || say "$s: the kept requests did not all complete"
  kill -INT "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  # The total line: "100.00 SECONDS USECS CALLS [ERRORS] total".
  calls=$(awk '$NF == "total" {print $4 + 0}' "$out")
  record syscalls "$s" "$(awk -v c="${calls:-0}" -v n="$SYSCALL_REQUESTS" 'BEGIN{printf "%.2f", c / n}')"
done

for s in "${SERVERS[@]}" tornel-defer kalmtr "${EMBED[@]}" httplib; do stop_server "$s"; done

# ---- instructions per request under callgrind --------------------------------
# Two runs of each server, with a few warm-up requests and with CG_REQUESTS
# more; the difference divided by CG_REQUESTS leaves out start-up, shut-down
# and the work that only a server's first requests do.
# The request goes out in one write, as wrk and browsers send it (bash's
# printf would write it a line at a time, a pass of the server for each).
SMALL_REQUEST="$WORK/small-request"
printf 'GET /small.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >"$SMALL_REQUEST"
small_requests() {  # port count: one connection per request, each read to the end
  local i
  for ((i = 0; i < $2; i++)); do
    exec 3<>"/dev/tcp/127.0.0.1/$1"
    cat "$SMALL_REQUEST" >&3
    cat <&3 >/dev/null
    exec 3<&-
  done
}
callgrind_total() {  # name count; KEPT=1: the requests one after another on a kept connection
  local name=$1 count=$2 out="$CG_DIR/$1.$2${IDLE_HOLD:+.idle}${KEPT:+.kept}"
  start_server "$name" valgrind --tool=callgrind --trace-children=no --callgrind-out-file="$out.%p"
  if [ -n "${IDLE_HOLD:-}" ]; then hold_idle "${PORT[$name]}" "$IDLE_CONNECTIONS"; fi
  if [ -n "${KEPT:-}" ]; then
    # Without the strace run's handshake: the go file is there from the start.
    touch "$WORK/kept.go"
    taskset -c "$CLIENT_CPU" python3 "$WORK/kept_requests.py" "${PORT[$name]}" "$count" 0 \
      "$WORK/kept.ready" "$WORK/kept.go" || say "$name: the kept requests did not all complete"
  else
    small_requests "${PORT[$name]}" "$count"
  fi
  if [ -n "${IDLE_HOLD:-}" ]; then stop_idle; fi
  stop_server "$name"
  # Every process the server ran (h2o and nginx may start helpers) counts.
  cat "$out".* | awk '/^summary:/{s += $2} END{print s + 0}'
}
say "callgrind: $CG_REQUESTS small-file requests per server"
CG_DIR="$WORK/callgrind"
mkdir -p "$CG_DIR"
for s in "${SERVERS[@]}"; do
  base=$(callgrind_total "$s" 20)
  full=$(callgrind_total "$s" $((20 + CG_REQUESTS)))
  record instr "$s" $(((full - base) / CG_REQUESTS))
done
# The same on one kept connection. Fewer requests, so that all of them stay
# on that one connection: tornel ends one after 1,000 responses, and a new
# connection would count in the figure (a server that ends it sooner still
# has the client open another).
say "callgrind: $CG_KEPT_REQUESTS small-file requests per server on a kept connection"
for s in "${SERVERS[@]}"; do
  base=$(KEPT=1 callgrind_total "$s" 20)
  full=$(KEPT=1 callgrind_total "$s" $((20 + CG_KEPT_REQUESTS)))
  record instr_kept "$s" $(((full - base) / CG_KEPT_REQUESTS))
done
# The same with idle connections held open from the start. Fewer requests:
# the run stays well within every server's idle time.
say "callgrind: $CG_IDLE_REQUESTS small-file requests per server beside $IDLE_CONNECTIONS idle connections"
for s in "${SERVERS[@]}"; do
  base=$(IDLE_HOLD=1 callgrind_total "$s" 20)
  full=$(IDLE_HOLD=1 callgrind_total "$s" $((20 + CG_IDLE_REQUESTS)))
  record instr_idle "$s" $(((full - base) / CG_IDLE_REQUESTS))
done

# ---- the multi-core rows, interleaved as the others ---------------------------
# Last, after every single-core row, so that those are measured as before.
multicore_rows

# ---- the table -----------------------------------------------------------------
table_head
for c in 1 10; do
  row "1 KiB, $c clients: requests/s" "small$c.rps"
  row "1 KiB, $c clients: server CPU µs/request" "small$c.cpu"
done
new_connection_table
for c in 1 10 50; do
  row "1 KiB, $c clients, kept connections: requests/s" "kept$c.rps"
  row "1 KiB, $c clients, kept connections: server CPU µs/request" "kept$c.cpu"
done
row "10 MiB, 4 clients: MiB/s" big.mibs
row "10 MiB, 4 clients: server+client CPU s/GiB" big.cpugib
row "/products (kalmtr; nginx: same bytes as a file): requests/s" products.rps kalmtr
row "/products: server CPU µs/request" products.cpu kalmtr
row "1,000-entry listing, 1 client: requests/s" listing.rps
row "1,000-entry listing: server CPU µs/request" listing.cpu
row "callgrind: user-space instructions/request" instr
row "callgrind, one kept connection: user-space instructions/request" instr_kept
row "callgrind, $IDLE_CONNECTIONS idle connections open: user-space instructions/request" instr_idle
row "system calls per kept 1 KiB request (strace -c -f, $SYSCALL_REQUESTS requests)" syscalls
row "idle: CPU seconds in ${IDLE_SECONDS} s" idle
row "peak memory after 50 clients: VmHWM KiB" hwm
row "RSS per idle connection at 4,000: KiB" rss_idle
embedding_table
multicore_table
tls_rows
