#!/usr/bin/env bash
# The README's line for installing the library, run as it stands in a fresh
# copy of the source tree, with only its prefix changed to a scratch folder:
# a Release build of the library alone (no program, example or test), and
# an installation that programs build against, with pkg-config and with
# find_package, and run with.
#   check_library_alone.sh SOURCE_DIR
set -euo pipefail
export LC_ALL=C
source_dir="$1"

work="$(mktemp -d /tmp/tornel-alone-XXXXXX)"
. "$source_dir/tests/install/serve.sh"
trap 'stop_all; rm -rf "$work"' EXIT

# The tree as a clone has it: no build folders, no installed node modules.
mkdir "$work/src"
tar -C "$source_dir" --exclude='./build*' --exclude=node_modules --exclude=.git -cf - . | tar -C "$work/src" -xf -

lines="$(grep -E '^cmake -S \. -B build .*-DTORNEL_PROGRAMS=OFF' "$source_dir/README.md" || true)"
check "the README has one line for the library alone" 1 "$(printf '%s\n' "$lines" | grep -c .)"
prefix="$work/prefix"
line="${lines//\/opt\/tornel/$prefix}"
check "the line installs into /opt/tornel" yes "$([ "$line" != "$lines" ] && echo yes)"
(cd "$work/src" && CMAKE_BUILD_PARALLEL_LEVEL="${TORNEL_TEST_JOBS:-4}" bash -ec "$line") >"$work/build.log" 2>&1 ||
  { tail -30 "$work/build.log"; exit 1; }
build="$work/src/build"

check "no type given: a Release build" "Release" "$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")"
check "no warning" "" "$(grep -i 'warning' "$work/build.log" || true)"
check "no program, example or test built" "" \
  "$(cd "$build" && find . -type f -perm -u+x ! -name '*.so*' ! -path './CMakeFiles/*' | sort)"
libdir="$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
check "the installation: the libraries, the headers, the CMake and pkg-config files, tornel(3)" \
  "include/tornel/tornel.h
include/tornel/tornel.hpp
$libdir/cmake/tornel/tornelConfig.cmake
$libdir/cmake/tornel/tornelConfigVersion.cmake
$libdir/cmake/tornel/tornelTargets-release.cmake
$libdir/cmake/tornel/tornelTargets.cmake
$libdir/libtornel.a
$libdir/libtornel.so
$libdir/libtornel.so.0
$libdir/libtornel.so.$version
$libdir/pkgconfig/tornel-static.pc
$libdir/pkgconfig/tornel.pc
share/man/man3/tornel.3.gz" \
  "$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort)"

# pkg-config, as the README says.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
check "pkg-config's version" "$version" "$(pkg-config --modversion tornel)"
read -r -a pc <<<"$(pkg-config --cflags --libs tornel)"
mkdir -p "$work/bin"
gcc -std=c99 -Wall -Wextra -pedantic -Werror "$source_dir/examples/hello_c.c" "${pc[@]}" \
  -Wl,-rpath,"$prefix/$libdir" -o "$work/bin/hello_c"
gcc -std=c99 -Wall -Wextra -pedantic -Werror "$source_dir/tests/install/version_c.c" "${pc[@]}" \
  -Wl,-rpath,"$prefix/$libdir" -o "$work/bin/version_c"
check "the program runs with the installed library" "$prefix/$libdir/libtornel.so.0" \
  "$(ldd "$work/bin/hello_c" | awk '$1 == "libtornel.so.0" { print $3 }')"
check "tornel_version() is the installed version" "header $version library $version" "$("$work/bin/version_c")"
if start "$work/bin/hello_c"; then
  check "hello_c /hello" "Hello from C, world!" "$(curl -s "http://127.0.0.1:$port/hello")"
fi

# find_package: the targets and the version file.
mkdir -p "$work/pkg"
cat >"$work/pkg/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.21)
project(uses_tornel LANGUAGES C)
find_package(tornel \${WANT} REQUIRED)
get_target_property(shared tornel::tornel TYPE)
get_target_property(static tornel::tornel_static TYPE)
message(STATUS "tornel \${tornel_VERSION}: \${shared} \${static}")
add_executable(version_c "$source_dir/tests/install/version_c.c")
target_link_libraries(version_c PRIVATE tornel::tornel)
CMAKE
major="${version%%.*}"
minor="${version#*.}"; minor="${minor%%.*}"
check "find_package: tornel::tornel is the shared library" \
  "-- tornel $version: SHARED_LIBRARY STATIC_LIBRARY" \
  "$(cmake -S "$work/pkg" -B "$work/pkg/b" -DWANT="$major.$minor" -DCMAKE_PREFIX_PATH="$prefix" | grep '^-- tornel ')"
cmake --build "$work/pkg/b" >/dev/null
check "find_package: the program runs with it" "header $version library $version" "$("$work/pkg/b/version_c")"
check "find_package: a later minor version is refused" "refused" \
  "$(cmake -S "$work/pkg" -B "$work/pkg/later" -DWANT="$major.$((minor + 1))" -DCMAKE_PREFIX_PATH="$prefix" \
      >/dev/null 2>&1 && echo found || echo refused)"

finish
