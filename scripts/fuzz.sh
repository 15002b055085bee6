#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for SECONDS (default 20),
# starting from the seed corpus in tests/fuzz/corpus. New inputs go to a
# temporary corpus; a crash leaves its input in the current folder and
# fails the run.
#   scripts/fuzz.sh [SECONDS]          e.g. scripts/fuzz.sh 600 for a longer local run
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${FUZZ_BUILD_DIR:-build-fuzz}
targets=(boot_params header chunk_handler connect_packet)
# The preset "fuzz" (CMakePresets.json): clang-14, the sanitizers, UPDATER_FUZZ.
cmake --preset fuzz -B "$build" > /dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}" > /dev/null
status=0
for target in "${targets[@]}"; do
  work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-$target.XXXXXX")
  echo "fuzzing $target for ${seconds}s"
  if ! "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
       -print_final_stats=1 "$work" "tests/fuzz/corpus/$target" > "$work.log" 2>&1; then
    echo "FAIL: fuzz_$target found a problem:"; tail -40 "$work.log"; status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$work.log" | sed "s/^/  $target /"
  fi
  rm -rf "$work" "$work.log"
done
rm -rf /dev/shm/updater-fuzz-* 2>/dev/null || true
exit $status
