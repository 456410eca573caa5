#!/usr/bin/env bash
# What clients that hold on cost tornel and nginx in resident memory, and
# what each gives back once they have gone, on loopback:
#   bodies     40 clients send the head of a 16 MB POST and all of its body
#              but the last byte, then wait (tornel: to a script; nginx: to a
#              proxied location, whose body it must read whole first);
#   pipeliners 1,000 clients each send 64 KiB of pipelined GETs of a small
#              file and never read an answer.
# Printed per server and case: the resident set before, while the clients
# hold on (once it has stopped growing) and 5 s after they have gone; the
# growth per client.
#
#   bench/memory_attacks.sh                 both cases, both servers
#   bench/memory_attacks.sh --no-install    never call apt-get
#
# Each server is started afresh for each case in its own temporary folder on
# a free loopback port. Not part of the test command.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
INSTALL=1
while (($#)); do
  case "$1" in
    --no-install) INSTALL=0 ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/memory_attacks.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done
SCRIPT_NAME=bench/memory_attacks.sh
# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"

need_install=()
command -v nginx >/dev/null || need_install+=(nginx-light)
command -v python3 >/dev/null || need_install+=(python3)
command -v cmake >/dev/null || need_install+=(cmake g++)
install_missing "${need_install[@]}"

# The release build of the sources as they are (a build already there is
# brought up to date).
say "building $ROOT/build-release"
cmake -S "$ROOT" -B "$ROOT/build-release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORNEL_TESTS=OFF >/dev/null
cmake --build "$ROOT/build-release" -j2 >/dev/null
TORNEL="$ROOT/build-release/tornel"

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (($(ulimit -n) < 2300)); then
  echo "bench/memory_attacks.sh: descriptor limit $(ulimit -n) is too low for 1,000 clients" >&2
  exit 1
fi

WORK=$(mktemp -d /tmp/tornel-memory.XXXXXX)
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
echo hello >"$WWW/a.txt"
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
      (cd "$dir" && exec "$TORNEL" -d "$WWW" -p "$PORT" -a 127.0.0.1 -k 1 -K 60 -T "$dir/tmp") >"$dir/out.log" 2>&1 &
      ;;
    nginx)
      free_port
      local upstream=$FREE_PORT
      nginx_proxy_conf "$dir" "$PORT" "$upstream" "$WWW" "  client_max_body_size 32m; keepalive_timeout 60s; keepalive_requests 100000;"
      (cd "$dir" && exec nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf") >"$dir/out.log" 2>&1 &
      ;;
  esac
  SERVER_PID=$!
  if ! wait_port "$PORT"; then
    echo "bench/memory_attacks.sh: $name did not start; its log:" >&2
    cat "$dir/out.log" "$dir/error.log" 2>/dev/null >&2 || true
    exit 1
  fi
}

# The clients: connect, send, hold on until the server's resident set has
# stopped growing, print it, let go, print it again 5 s later.
cat >"$WORK/clients.py" <<'EOF'
import socket, sys, time
case, port, pid = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def rss():
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

def settled(limit=20.0):
    last, stable, end = rss(), 0, time.time() + limit
    while time.time() < end and stable < 4:
        time.sleep(0.5)
        now = rss()
        stable = stable + 1 if abs(now - last) < 64 else 0
        last = now
    return last

time.sleep(0.5)
before = rss()
socks = []
if case == "bodies":
    length = 16 * 1000 * 1000
    body = b"b" * (1 << 20)
    for i in range(40):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"POST /body.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % length)
        left = length - 1
        while left > 0:
            n = min(left, len(body))
            s.sendall(body[:n])
            left -= n
        socks.append(s)
    clients = 40
else:
    requests = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n" * 2000  # 64 KiB
    for i in range(1000):
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        try:
            s.send(requests)
        except BlockingIOError:
            pass
        socks.append(s)
    clients = 1000
during = settled()
for s in socks:
    s.close()
time.sleep(5)
after = rss()
print(before, during, after, (during - before) * 1024 // clients)
EOF

RESULTS="$WORK/results"
: >"$RESULTS"
for case in bodies pipeliners; do
  for name in tornel nginx; do
    start_server "$name"
    row=$(timeout 180 python3 "$WORK/clients.py" "$case" "$PORT" "$SERVER_PID")
    stop_server
    echo "$case $name $row" >>"$RESULTS"
    say "$case $name: $row"
  done
done

echo
echo "Memory of clients that hold on, on loopback, $(nproc) CPUs, $(uname -r); resident set in KiB."
echo
echo '| case | server | before | while the clients hold on | 5 s after they left | growth per client, bytes |'
echo '|---|---|---|---|---|---|'
while read -r case name before during after per; do
  printf '| %s | %s | %s | %s | %s | %s |\n' "$case" "$name" "$before" "$during" "$after" "$per"
done <"$RESULTS"
