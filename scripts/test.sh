#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer
# configurations, and runs every test (unit, end-to-end, browser) in both;
# then the tests of threads with ThreadSanitizer, and the fuzz targets.
set -euo pipefail
repo_root="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo_root"
bash scripts/install-deps.sh

jobs="$(nproc)"
status=0
for config in build:OFF build-asan:ON; do
  dir="${config%%:*}"
  sanitize="${config##*:}"
  echo "== $dir (sanitizers $sanitize)"
  cmake -S . -B "$dir" -DTORNEL_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j"$jobs"
  # Sanitizer findings end the test that triggered them.
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 300 -LE wine; then
    status=1
  fi
done
# The tests of threads (ctest -L threads: loops on threads, the handler
# pool, calls handed and wakes from other threads, stops under load) once
# more with ThreadSanitizer, the servers they start built with it too; a
# report ends the program that makes it and fails its test. Only what those
# tests need is built.
echo "== build-tsan (ThreadSanitizer, the tests of threads)"
tsan_start=$SECONDS
cmake -S . -B build-tsan -DTORNEL_TSAN=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target unit_tests e2e_tests
if ! TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1 \
    ctest --test-dir build-tsan -L threads -j"$jobs" --output-on-failure --timeout 300; then
  status=1
fi
echo "== build-tsan took $((SECONDS - tsan_start)) s"
# The Windows build, cross-built with MinGW-w64 and run under Wine: its unit
# tests (the platform's own among them), then the end-to-end suites of the
# Linux build against its programs (ctest -L wine). Wine's prefix is made
# in a temporary folder on its first start, and its server stopped at the
# end.
echo "== build-win (MinGW-w64, tests under Wine)"
win_start=$SECONDS
own_prefix=""
if [ -z "${WINEPREFIX:-}" ]; then
  own_prefix="$(mktemp -d /tmp/tornel-wine-XXXXXX)"
  export WINEPREFIX="$own_prefix"
fi
export WINEDEBUG=-all
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
cmake --build build-win -j"$jobs"
if ! ctest --test-dir build-win -j"$jobs" --output-on-failure --timeout 300; then
  status=1
fi
cmake -S . -B build -DTORNEL_WINDOWS_BUILD="$repo_root/build-win" >/dev/null
if ! ctest --test-dir build -L wine -j"$jobs" --output-on-failure --timeout 300; then
  status=1
fi
# This prefix's server alone; a prefix made here goes with the run.
wineserver -k 2>/dev/null || true
if [ -n "$own_prefix" ]; then
  rm -rf "$own_prefix"
fi
echo "== build-win took $((SECONDS - win_start)) s"
# Every parser of outside input under libFuzzer for 30 seconds each; any
# finding fails the run.
echo "== fuzz (30 s each)"
if ! bash fuzz/run.sh 30 2; then
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "some tests failed" >&2
fi
exit "$status"
