#!/usr/bin/env bash
# Builds the operators' libFuzzer targets with clang (tests/fuzz, its own build in build/fuzz)
# and runs each for a bounded time, starting from its committed seed corpus.
# TAAU_FUZZ_SECONDS sets the time per operator (default 60); TAAU_JOBS caps the build jobs.
# Exits non-zero on a finding; the input that caused it is kept in build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${TAAU_FUZZ_SECONDS:-60}
jobs=${TAAU_JOBS:-$(nproc)}
out=build/fuzz

cmake -S tests/fuzz -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$out" -j "$jobs"

status=0
mkdir -p "$out/findings"
for op in reproject_history unjitter_color upsample; do
  # Inputs found here are kept for the next run; the committed seeds are only read.
  mkdir -p "$out/corpus/$op"
  log="$out/$op.log"
  if "$out/fuzz_$op" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$out/findings/$op-" "$out/corpus/$op" "tests/fuzz/corpus/$op" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $op: ${runs:-?} inputs in ${seconds} s, no finding"
  else
    echo "fuzz: $op: FINDING (log $log, input in $out/findings/)"
    grep -E "invariant|ERROR|SUMMARY|#[0-9]+ +in " "$log" | head -n 20 || true
    status=1
  fi
done
exit $status
