#!/usr/bin/env bash
# The Debian packages: made with CPack from this build, read with dpkg-deb
# and unpacked into a scratch folder, never installed. Checks their names,
# dependencies and files (each file of `cmake --install` in exactly one of
# them), then uses the unpacked tree as an installed system would: a C
# program built with pkg-config against it and run, the command serving a
# file, the manual page read by man.
#   check_packages.sh BUILD_DIR SOURCE_DIR [EXTRA_FLAGS]
set -euo pipefail
export LC_ALL=C
build_dir="$1"
source_dir="$2"
flags="${3:-}"
read -r -a extra <<<"$flags"

work="$(mktemp -d /tmp/tornel-packages-XXXXXX)"
. "$source_dir/tests/install/serve.sh"
trap 'stop_all; rm -rf "$work"' EXIT

version="$(sed -n 's/^CPACK_PACKAGE_VERSION:.*=//p; s/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt" | head -1)"
arch="$(dpkg --print-architecture)"
(cd "$work" && cpack --config "$build_dir/CPackConfig.cmake" -B "$work/debs") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
check "three packages" "libtornel-dev_${version}_$arch.deb libtornel0_${version}_$arch.deb tornel_${version}_$arch.deb" \
  "$(cd "$work/debs" && echo *.deb)"

field() { dpkg-deb -f "$work/debs/$1_${version}_$arch.deb" "$2"; }
for pkg in libtornel0 libtornel-dev tornel; do
  check "$pkg: its name and version" "$pkg $version" "$(field "$pkg" Package) $(field "$pkg" Version)"
done
# Read from the binaries by dpkg-shlibdeps: the C and C++ run-times (and a
# sanitizer build's own), and the coding libraries the build found (their
# names as the build's cache tells them).
runtimes="libc6 libgcc-s1 libstdc++6"
grep -q '^TORNEL_BROTLI_LIBRARY:FILEPATH=/' "$build_dir/CMakeCache.txt" &&
  grep -q '^TORNEL_BROTLI:BOOL=ON' "$build_dir/CMakeCache.txt" && runtimes="libbrotli1 $runtimes"
grep -q '^TORNEL_ZLIB_LIBRARY:FILEPATH=/' "$build_dir/CMakeCache.txt" &&
  grep -q '^TORNEL_ZLIB:BOOL=ON' "$build_dir/CMakeCache.txt" && runtimes="$runtimes zlib1g"
check "libtornel0 needs the run-times and the coding libraries" "$runtimes" \
  "$(field libtornel0 Depends | tr ',' '\n' | awk '$1 !~ /^lib(asan|ubsan)/ { print $1 }' | sort | xargs)"
check "libtornel0 tells the packages built on it its name" "libtornel 0 libtornel0 (= $version)" \
  "$(dpkg-deb --ctrl-tarfile "$work/debs/libtornel0_${version}_$arch.deb" | tar -xOf - ./shlibs)"
check "libtornel-dev needs the same libtornel0" "libtornel0 (= $version)" "$(field libtornel-dev Depends)"
check "tornel holds the archive's code: no libtornel0" "" \
  "$(field tornel Depends | grep -o libtornel || true)"

# Each package's files, and the whole against what `cmake --install` gives.
files() { (cd "$1" && find . ! -type d | sed 's|^\./||' | sort); }
for pkg in libtornel0 libtornel-dev tornel; do
  mkdir -p "$work/one/$pkg" "$work/root"
  dpkg-deb -x "$work/debs/${pkg}_${version}_$arch.deb" "$work/one/$pkg"
  dpkg-deb -x "$work/debs/${pkg}_${version}_$arch.deb" "$work/root"
  files "$work/one/$pkg" >"$work/$pkg.files"
done
check "libtornel0: the shared library alone" \
  "usr/lib/libtornel.so.0 usr/lib/libtornel.so.$version" "$(sed 's|/[^/]*-linux-gnu/|/|' "$work/libtornel0.files" | xargs)"
check "tornel: the command and its manual page" "usr/bin/tornel usr/share/man/man1/tornel.1.gz" "$(xargs <"$work/tornel.files")"
check "libtornel-dev: the headers, the archive, the link, the pkg-config and CMake files, tornel(3)" "" \
  "$(grep -vE '^usr/include/tornel/tornel\.h(pp)?$|^usr/lib/(.*/)?(libtornel\.a|libtornel\.so|pkgconfig/tornel(-static)?\.pc|cmake/tornel/tornel[A-Za-z-]*\.cmake)$|^usr/share/man/man3/tornel\.3\.gz$' \
      "$work/libtornel-dev.files" || true)"
check "libtornel-dev holds tornel(3)" yes \
  "$(grep -qx 'usr/share/man/man3/tornel.3.gz' "$work/libtornel-dev.files" && echo yes)"
check "no file in two packages" "" "$(cat "$work"/*.files | sort | uniq -d)"
cmake --install "$build_dir" --prefix "$work/installed/usr" >/dev/null
check "the packages hold every file cmake --install installs" "" \
  "$(diff <(files "$work/installed") <(cat "$work"/*.files | sort) || true)"

# The unpacked tree as a system: found through its own pkg-config files.
root="$work/root"
libdir="$(dirname "$(find "$root" -name libtornel.so.0)")"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
read -r -a pc <<<"$(pkg-config --cflags --libs tornel)"
mkdir -p "$work/bin"
gcc -std=c99 -Wall -Wextra -pedantic -Werror "${extra[@]}" "$source_dir/examples/hello_c.c" "${pc[@]}" \
  -Wl,-rpath,"$libdir" -o "$work/bin/hello_c"
gcc -std=c99 -Wall -Wextra -pedantic -Werror "${extra[@]}" "$source_dir/tests/install/version_c.c" "${pc[@]}" \
  -Wl,-rpath,"$libdir" -o "$work/bin/version_c"
check "hello_c runs with the unpacked libtornel.so.0" "$libdir/libtornel.so.0" \
  "$(ldd "$work/bin/hello_c" | awk '$1 == "libtornel.so.0" { print $3 }')"
check "the library's version is the packages'" "header $version library $version" "$("$work/bin/version_c")"
if start "$work/bin/hello_c"; then
  check "hello_c /hello" "Hello from C, world!" "$(curl -s "http://127.0.0.1:$port/hello")"
fi

# The command from the package serves a folder.
mkdir -p "$work/site"
echo "from the package" >"$work/site/index.html"
printf '#!/bin/sh\nexec "%s" -a 127.0.0.1 -p "$1" -d "%s"\n' "$root/usr/bin/tornel" "$work/site" >"$work/bin/tornel_on"
chmod +x "$work/bin/tornel_on"
if start "$work/bin/tornel_on"; then
  check "tornel serves the folder" "from the package" "$(curl -s "http://127.0.0.1:$port/")"
fi

check "man reads the packaged page" "yes" \
  "$(MANWIDTH=80 man -l "$root/usr/share/man/man1/tornel.1.gz" 2>&1 | grep -q '^ *tornel - serve a folder over HTTP/1.1$' && echo yes)"
check "man reads the packaged library page" "yes" \
  "$(MANWIDTH=80 man -l "$root/usr/share/man/man3/tornel.3.gz" 2>&1 | grep -q '^ *tornel - a small embedded HTTP/1.1 server library$' && echo yes)"

finish
