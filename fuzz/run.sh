#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz and runs each for SECONDS
# (default 30) from its seed corpus. Any crash, leak, sanitizer report or
# timeout fails the run. New inputs found are kept out of the repository
# (in build-fuzz/corpus), so the seeds stay small.
#   fuzz/run.sh          the short run of the test command
#   fuzz/run.sh 600      the long run: ten minutes each
set -uo pipefail
seconds="${1:-30}"
repo_root="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo_root/build-fuzz"
targets=(request_head authorization date url_vars template mime_types config_file cgi_head listing_row)

if ! CC=clang CXX=clang++ cmake -S "$repo_root/fuzz" -B "$build" >/dev/null ||
   ! cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"; then
  echo "fuzz: build failed" >&2
  exit 1
fi

passed=0
failed=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  artifacts="$build/findings/$t"
  mkdir -p "$work" "$artifacts"
  log="$build/$t.log"
  echo "== fuzz_$t for ${seconds}s"
  # Every 64 KiB of input is more than any of these parsers takes whole.
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build/fuzz_$t" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$work" "$repo_root/fuzz/corpus/$t" >"$log" 2>&1; then
    passed=$((passed + 1))
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$log" | tail -2
  else
    failed=$((failed + 1))
    echo "fuzz_$t FAILED (log: $log; inputs: $artifacts)" >&2
    tail -40 "$log" >&2
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
