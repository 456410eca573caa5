# Pieces shared by the benchmark scripts; sourced, not run. The caller sets
# SCRIPT_NAME (for its messages) and INSTALL (0: never call apt-get).

say() { printf '== %s\n' "$*" >&2; }

# install_missing PACKAGE...: installs the packages from Debian's archive;
# their own services are kept from starting (the peers run only as the
# scripts start them, never on port 80).
install_missing() {
  (($#)) || return 0
  if ((INSTALL == 0)); then
    echo "$SCRIPT_NAME: missing: $*" >&2
    exit 1
  fi
  say "installing $*"
  local sudo="" policy_added=0
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 755 /usr/sbin/policy-rc.d
    policy_added=1
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@"
  if ((policy_added)); then $sudo rm -f /usr/sbin/policy-rc.d; fi
}

# A port on which nothing answers, from a range the kernel does not hand out
# for outgoing connections.
NEXT_PORT=$((20000 + RANDOM % 10000))  # below the kernel's 32768 and up
free_port() {  # sets FREE_PORT
  local tries=0
  while ((tries < 200)); do
    NEXT_PORT=$((NEXT_PORT + 1))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$NEXT_PORT") 2>/dev/null; then
      FREE_PORT=$NEXT_PORT
      return 0
    fi
    tries=$((tries + 1))
  done
  echo "$SCRIPT_NAME: no free port" >&2
  return 1
}

wait_port() {  # port: waits up to 10 s for it to accept
  local i
  for i in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# stop_server: stops the server SERVER_PID names (TERM, then KILL after
# 5 s) and waits for it; SERVER_PID is then empty.
stop_server() {
  [ -n "${SERVER_PID:-}" ] || return 0
  kill "$SERVER_PID" 2>/dev/null || true
  local i
  for i in $(seq 1 50); do
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
}

# nginx_proxy_conf DIR PORT UPSTREAM WWW [HTTP_LINES]: writes DIR/nginx.conf
# for one nginx process in the foreground serving WWW on 127.0.0.1:PORT,
# whose /body.cgi reads the whole body and passes it to a second server on
# UPSTREAM that answers "read" (nginx runs no scripts); HTTP_LINES go into
# its http block.
nginx_proxy_conf() {
  local dir=$1 port=$2 upstream=$3 www=$4 extra=${5:-}
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
worker_rlimit_nofile 16384;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
$extra
  server {
    listen 127.0.0.1:$port;
    root $www;
    # The whole body is read before it is passed on.
    location = /body.cgi { proxy_pass http://127.0.0.1:$upstream; }
  }
  server {
    listen 127.0.0.1:$upstream;
    location / { return 200 "read\n"; }
  }
}
EOF
}
