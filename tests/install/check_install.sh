#!/usr/bin/env bash
# Installs the libraries (shared and static) into a temporary prefix, builds
# every example against them with find_package and with pkg-config (and once
# through FetchContent from this source tree), runs each and fetches its page.
#   check_install.sh BUILD_DIR SOURCE_DIR [EXTRA_FLAGS]
set -euo pipefail
build_dir="$1"
source_dir="$2"
flags="${3:-}"

work="$(mktemp -d /tmp/tornel-install-XXXXXX)"
. "$source_dir/tests/install/serve.sh"
trap 'stop_all; rm -rf "$work"' EXIT

prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
check "header installed" "yes" "$([ -f "$prefix/include/tornel/tornel.h" ] && echo yes)"
check "command installed" "yes" "$([ -x "$prefix/bin/tornel" ] && echo yes)"
check "only the public headers are installed (C, and the C++ face)" "tornel.h tornel.hpp" \
  "$(ls "$prefix/include/tornel" | tr '\n' ' ' | sed 's/ $//')"
check "manual page installed" "yes" "$([ -f "$prefix/share/man/man1/tornel.1.gz" ] && echo yes)"
check "the library's manual page installed" "yes" "$([ -f "$prefix/share/man/man3/tornel.3.gz" ] && echo yes)"
libdir="$(dirname "$(find "$prefix" -name libtornel.a)")"
check "shared library installed beside the archive, named by its major version" "libtornel.so.0" \
  "$(readelf -d "$libdir/libtornel.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"

# find_package
cmake -S "$source_dir/examples" -B "$work/ex" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/ex" -j2 >/dev/null

# pkg-config
export PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name tornel.pc)")"
read -r -a pc <<<"$(pkg-config --cflags --libs tornel)"
read -r -a extra <<<"$flags"
mkdir -p "$work/pc" "$work/run"
# tornel links the shared library, found at run time through the rpath;
# tornel-static the archive.
pc+=("-Wl,-rpath,$libdir")
read -r -a pc_static <<<"$(pkg-config --cflags --libs tornel-static)"
g++ -std=c++17 "${extra[@]}" "$source_dir/examples/hello.cc" "${pc[@]}" -o "$work/pc/hello"
# The C++ face against the installed headers, with the shared library and
# with the archive (whose inside names it must not meet).
g++ -std=c++17 -Wall -Wextra -Wpedantic "${extra[@]}" "$source_dir/examples/hello_cpp.cc" "${pc[@]}" -o "$work/pc/hello_cpp"
g++ -std=c++17 -Wall -Wextra -Wpedantic "${extra[@]}" "$source_dir/examples/hello_cpp.cc" "${pc_static[@]}" \
  -o "$work/pc/hello_cpp_static"
gcc -std=c99 -Wall -Wextra -pedantic "${extra[@]}" "$source_dir/examples/hello_c.c" "${pc[@]}" -o "$work/pc/hello_c"
gcc -std=c99 -Wall -Wextra -pedantic "${extra[@]}" "$source_dir/tests/install/listen_c.c" "${pc[@]}" -o "$work/pc/listen_c"
gcc -std=c99 -Wall -Wextra -pedantic "${extra[@]}" "$source_dir/tests/link/own_names.c" "${pc_static[@]}" -o "$work/pc/own_names"
g++ -std=c++17 "${extra[@]}" "$source_dir/examples/stream.cc" "${pc[@]}" -o "$work/pc/stream"
gcc -std=c99 -Wall -Wextra -pedantic "${extra[@]}" "$source_dir/examples/hello_c.c" "${pc_static[@]}" -o "$work/pc/hello_c_static"
check "pkg-config tornel: the shared library" "libtornel.so.0" "$(needs "$work/pc/hello_c")"
check "pkg-config tornel-static: the archive" "" "$(needs "$work/pc/hello_c_static")"
check "the C++ face on the archive links no shared library" "" "$(needs "$work/pc/hello_cpp_static")"
check "find_package: tornel::tornel is the shared library" "libtornel.so.0" "$(needs "$work/ex/hello_c")"

# FetchContent (add_subdirectory) from this source tree into a parent project.
mkdir -p "$work/parent"
cat >"$work/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.21)
project(parent LANGUAGES C CXX)
include(FetchContent)
FetchContent_Declare(tornel SOURCE_DIR "$source_dir")
FetchContent_MakeAvailable(tornel)
add_executable(hello_parent "$source_dir/examples/hello.cc")
target_link_libraries(hello_parent PRIVATE tornel::tornel)
CMAKE
cmake -S "$work/parent" -B "$work/parent/b" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/parent/b" -j2 --target hello_parent >/dev/null
check "a parent project builds no tests of ours" "no" \
  "$([ -e "$work/parent/b/_deps/tornel-build/tests" ] && echo yes || echo no)"
check "nor our programs: it gets the library alone" "" \
  "$(cmake --build "$work/parent/b" --target help | grep -owE 'tornel_cmd|kalmtr|tornel_shared')"
check "a parent project links the archive" "" "$(needs "$work/parent/b/hello_parent")"

for prog in "$work/ex/hello" "$work/pc/hello" "$work/parent/b/hello_parent" "$work/ex/hello_cpp" "$work/pc/hello_cpp" \
  "$work/pc/hello_cpp_static"; do
  start "$prog" || continue
  check "$prog /hello" "Hello, you!" "$(curl -s "http://127.0.0.1:$port/hello?name=you")"
done
for prog in "$work/ex/hello_c" "$work/pc/hello_c" "$work/pc/hello_c_static"; do
  start "$prog" || continue
  check "$prog /hello" "Hello from C, world!" "$(curl -s "http://127.0.0.1:$port/hello")"
done

if start "$work/pc/listen_c"; then
  check "listen_c: a taken port is an error returned" "second: -1 EADDRINUSE" "$(cat "$work/run/stderr")"
  check "listen_c: and it goes on" "still serving" "$(curl -s "http://127.0.0.1:$port/")"
fi

# A C program with globals named as the library's insides links and keeps them.
check "own_names: links through pkg-config and keeps its globals" "own names kept" \
  "$(cd "$work/run" && "$work/pc/own_names" 2>&1)"

# The expected answer of /stream?n=N: byte i is 'a' + i % 26.
letters() { python3 -c 'import sys; n=int(sys.argv[1]); a=b"abcdefghijklmnopqrstuvwxyz"*(n//26+1); sys.stdout.buffer.write(a[:n])' "$1"; }
for prog in "$work/ex/stream" "$work/pc/stream"; do
  start "$prog" || continue
  n=3000000
  check "$prog: /stream?n=$n" "$(letters $n | md5sum)" "$(curl -s "http://127.0.0.1:$port/stream?n=$n" | md5sum)"
  check "$prog: over IPv6" "abcdefghijklmnopqrstuvwxyzab" "$(curl -sg "http://[::1]:$port/stream?n=28")"
  check "$prog: HEAD" "Content-Length: $n" \
    "$(curl -sI "http://127.0.0.1:$port/stream?n=$n" | tr -d '\r' | grep Content-Length)"
done

if start "$work/ex/form"; then
  check "form: query" "5" "$(curl -s "http://127.0.0.1:$port/add?a=2&b=3")"
  check "form: POST" "42" "$(curl -s --data 'a=40&b=2' "http://127.0.0.1:$port/add")"
  check "form: missing value" "400" "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/add?a=1")"
fi

cp "$source_dir/examples/page.html" "$work/run/"
if start "$work/ex/template_page"; then
  curl -s "http://127.0.0.1:$port/page?name=Ann" >/dev/null
  page="$(curl -s "http://127.0.0.1:$port/page?name=Ann")"
  check "template: name and count" "<body><h1>Hello, Ann!</h1><p>This page has been shown 2 times.</p></body></html>" \
    "$(grep -o '<body>.*' <<<"$page")"
  check "template: markup is not passed through" "yes" \
    "$(curl -s "http://127.0.0.1:$port/page?name=%3Cb%3E" | grep -q 'Hello, stranger!' && echo yes)"
fi

mkdir -p "$work/site/private"
echo "public file" >"$work/site/index.html"
hash="$(printf '%s' 'ann:example:s3cret' | md5sum | cut -d' ' -f1)"
echo "ann:example:$hash" >"$work/passwords"
if start "$work/ex/protect" "$work/site" "$work/passwords"; then
  url="http://127.0.0.1:$port/private/secret"
  check "protect: no credentials" "401" "$(curl -s -o /dev/null -w '%{http_code}' "$url")"
  check "protect: wrong password" "401" "$(curl -s -o /dev/null -w '%{http_code}' --digest -u ann:wrong "$url")"
  check "protect: right password" "the secret" "$(curl -s --digest -u ann:s3cret "$url")"
fi

finish
