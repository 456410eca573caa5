#!/usr/bin/env bash
# A build that finds neither zlib nor brotli (told not to look for them)
# still builds and serves: the compression option then codes nothing, the
# answers that could have been coded still say Vary, and precompressed
# siblings, which need no library, are still sent.
#   check_without_codings.sh SOURCE_DIR
set -euo pipefail
export LC_ALL=C
source_dir="$1"

work="$(mktemp -d /tmp/tornel-nocodings-XXXXXX)"
. "$source_dir/tests/install/serve.sh"
trap 'stop_all; rm -rf "$work"' EXIT

build="$work/build"
cmake -S "$source_dir" -B "$build" -DTORNEL_ZLIB=OFF -DTORNEL_BROTLI=OFF -DTORNEL_TESTS=OFF -DTORNEL_EXAMPLES=OFF \
  >"$work/configure.log" 2>&1 || { tail -30 "$work/configure.log"; exit 1; }
cmake --build "$build" -j "${TORNEL_TEST_JOBS:-4}" --target tornel_cmd >"$work/build.log" 2>&1 ||
  { tail -30 "$work/build.log"; exit 1; }
check "no warning" "" "$(grep -i 'warning' "$work/build.log" || true)"
check "the library calls no encoder" 0 "$(nm "$build/libtornel.a" 2>/dev/null | grep -cE ' U (deflate|BrotliEncoder)' || true)"

site="$work/site"
mkdir -p "$site"
python3 -c 'import sys; sys.stdout.write("[" + ",".join("{\"id\":%d}" % i for i in range(2000)) + "]")' >"$site/data.txt"
cp "$site/data.txt" "$site/other.txt"
gzip -k -9 "$site/data.txt"
port="$(free_port)"
"$build/tornel" -p "$port" -d "$site" -z 1 -k 0 >/dev/null 2>"$work/stderr" &
pids+=("$!")
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done

head="$(curl -s -D - -o "$work/other" -H 'Accept-Encoding: gzip, deflate, br' "http://127.0.0.1:$port/other.txt" | tr -d '\r')"
check "not coded" "" "$(printf '%s\n' "$head" | grep -i '^Content-Encoding' || true)"
check "still says it varies" "Vary: Accept-Encoding" "$(printf '%s\n' "$head" | grep -i '^Vary')"
check "the file's own bytes" yes "$(cmp -s "$work/other" "$site/other.txt" && echo yes)"
head="$(curl -s -D - -o "$work/data" -H 'Accept-Encoding: gzip, br' "http://127.0.0.1:$port/data.txt" | tr -d '\r')"
check "the gzip sibling" "Content-Encoding: gzip" "$(printf '%s\n' "$head" | grep -i '^Content-Encoding')"
check "the sibling's bytes" yes "$(cmp -s "$work/data" "$site/data.txt.gz" && echo yes)"
finish
