# shellcheck shell=bash disable=SC2153  # PORT, WORK and the rest are bench/run.sh's
# The compression rows of bench/run.sh, sourced by it: a 100 KiB JSON file
# asked with "Accept-Encoding: gzip, br" by 50 clients on kept connections,
# from tornel with compression on and from nginx, in two ways:
#   precompressed  tornel sends the file's sibling (data.json.br, or .gz),
#                  nginx with gzip_static on its .gz;
#   on the fly     no sibling: tornel codes the file as it sends it (brotli,
#                  quality 1), nginx with gzip on (its default level, 1).
# Each figure is requests/s, server CPU per request and the bytes per
# answer (head included), so that a smaller answer bought with more CPU
# shows as such.

COMP_SERVERS=(tornel-static nginx-static tornel-fly nginx-fly)

compression_setup() {
  WWW_Z="$WORK/www-z"
  mkdir -p "$WWW_Z/static" "$WWW_Z/fly"
  python3 -c '
import json, random, sys
random.seed(1)
items, size = [], 0
while size < 100 * 1024:
    item = {"id": len(items), "name": "item %d" % random.randrange(100000), "qty": random.randrange(1000),
            "tags": random.sample(["red", "green", "blue", "new", "sale", "bulk"], 2)}
    items.append(item)
    size += len(json.dumps(item)) + 2
sys.stdout.write(json.dumps(items))' >"$WWW_Z/fly/data.json"
  cp -p "$WWW_Z/fly/data.json" "$WWW_Z/static/data.json"
  gzip -k -6 "$WWW_Z/static/data.json"
  # Brotli's sibling where Debian's Python has its module; without it tornel
  # sends the .gz one, as nginx does.
  /usr/bin/python3 -c 'import brotli, sys; open(sys.argv[2], "wb").write(brotli.compress(open(sys.argv[1], "rb").read()))' \
    "$WWW_Z/static/data.json" "$WWW_Z/static/data.json.br" 2>/dev/null || say "no brotli sibling (python3-brotli)"
  printf 'application/json json\n' >"$WORK/mime-z.types"
  chmod -R a+rX "$WWW_Z"
}

# The nginx configuration of NAME (nginx-static, nginx-fly) on PORT in DIR.
compression_nginx_config() {
  local name=$1 port=$2 dir=$3 coding="gzip_static on;"
  [ "$name" = nginx-fly ] && coding="gzip on; gzip_types application/json; gzip_min_length 1024;"
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  types { application/json json; }
  default_type application/octet-stream;
  $coding
  gzip_vary on;
  server {
    listen 127.0.0.1:$port;
    root $WWW_Z/${name#nginx-};
  }
}
CONF
}

# Every server answers coded bytes that decode to the file.
compression_check() {
  local s coding
  for s in "${COMP_SERVERS[@]}"; do
    curl -fsS --compressed -H 'Accept-Encoding: gzip, br' -D "$WORK/z.head" -o "$WORK/z.got" \
      "http://127.0.0.1:${PORT[$s]}/data.json"
    coding=$(tr -d '\r' <"$WORK/z.head" | sed -n 's/^[Cc]ontent-[Ee]ncoding: //p')
    if [ -z "$coding" ] || ! cmp -s "$WORK/z.got" "$WWW_Z/fly/data.json"; then
      echo "bench/run.sh: $s did not answer data.json coded (Content-Encoding: '$coding')" >&2
      exit 1
    fi
    say "$s answers data.json in $coding"
  done
}

compression_run() {
  local s
  for s in "${COMP_SERVERS[@]}"; do
    ACCEPT_ENCODING="gzip, br" load "$s" /data.json 50 "z.${s#*-}" kept
  done
}

compression_table() {
  echo
  echo "compression: a 100 KiB JSON file, 50 clients on kept connections, Accept-Encoding: gzip, br;"
  echo "medians of $RUNS run(s) of ${DURATION} s, wrk on CPU $CLIENT_CPU, servers on CPU $SERVER_CPU"
  echo "(tornel -z 1; nginx gzip_static on / gzip on)"
  echo
  echo '| figure | tornel | nginx | tornel/nginx |'
  echo '|---|---|---|---|'
  local way label metric t n
  for way in static fly; do
    if [ "$way" = static ]; then label="precompressed sibling"; else label="coded on the fly"; fi
    for metric in rps cpu bytes; do
      t=$(median "z.$way.$metric" "tornel-$way")
      n=$(median "z.$way.$metric" "nginx-$way")
      case $metric in
        rps) printf '| %s: requests/s |' "$label" ;;
        cpu) printf '| %s: server CPU µs/request |' "$label" ;;
        bytes) printf '| %s: bytes/answer |' "$label" ;;
      esac
      printf ' %s | %s | %s |\n' "$t" "$n" "$(ratio "$t" "$n")"
    done
  done
}
