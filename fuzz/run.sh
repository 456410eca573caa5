#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz and runs each for SECONDS
# (default 30) from its seed corpus. Any crash, leak, sanitizer report or
# timeout fails the run. New inputs found are kept out of the repository
# (in build-fuzz/corpus), so the seeds stay small.
#   fuzz/run.sh          the short run of the test command
#   fuzz/run.sh 600      the long run: ten minutes each
#   fuzz/run.sh 600 2    the same, two targets at a time
#   FUZZ_TARGETS="date template" fuzz/run.sh 600   only those targets
set -uo pipefail
seconds="${1:-30}"
jobs="${2:-1}"
repo_root="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo_root/build-fuzz"
all_targets="request_head authorization date url_vars template mime_types config_file cgi_head listing_row chunked_body ws_frames accept_encoding answer_texts multipart"
# FUZZ_TARGETS="date template" fuzz/run.sh 600 runs only those.
read -r -a targets <<<"${FUZZ_TARGETS:-$all_targets}"

if ! CC=clang CXX=clang++ cmake -S "$repo_root/fuzz" -B "$build" >/dev/null ||
   ! cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"; then
  echo "fuzz: build failed" >&2
  exit 1
fi

run_target() {  # name: runs one target; its verdict goes to $build/NAME.status
  local t=$1
  local work="$build/corpus/$t" artifacts="$build/findings/$t" log="$build/$t.log"
  mkdir -p "$work" "$artifacts"
  # Every 64 KiB of input is more than any of these parsers takes whole.
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build/fuzz_$t" -max_total_time="$seconds" -max_len=65536 -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$work" "$repo_root/fuzz/corpus/$t" >"$log" 2>&1; then
    echo passed >"$build/$t.status"
  else
    echo failed >"$build/$t.status"
  fi
}

# Up to JOBS targets at a time (one per core is the most that helps).
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
for t in "${targets[@]}"; do
  rm -f "$build/$t.status"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$t" &
done
wait

passed=0
failed=0
printf '%-14s %12s %8s %8s %s\n' target executions cov ft verdict
for t in "${targets[@]}"; do
  log="$build/$t.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  done_line=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  verdict=$(cat "$build/$t.status" 2>/dev/null || echo failed)
  printf '%-14s %12s %8s %8s %s\n' "$t" "${execs:--}" "${cov:--}" "${ft:--}" "$verdict"
  if [ "$verdict" = passed ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "fuzz_$t FAILED (log: $log; inputs: $build/findings/$t)" >&2
    tail -40 "$log" >&2
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
