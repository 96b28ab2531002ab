#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (tests/fuzz, its own build in build/fuzz): the three
# operators and the readers of untrusted files (EXR images, capture manifests, plug-in files),
# and runs each for a bounded time, starting from its committed seed corpus.
# The targets share one budget: TAAU_FUZZ_SECONDS (default 170) is the wall time of the whole
# run, with TAAU_FUZZ_JOBS targets (default 2, one core each) running at a time; each target
# gets its share, seconds x jobs / targets. TAAU_JOBS caps the build jobs.
# Exits non-zero on a finding; the input that caused it is kept in build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
budget=${TAAU_FUZZ_SECONDS:-170}
parallel=${TAAU_FUZZ_JOBS:-2}
jobs=${TAAU_JOBS:-$(nproc)}
out=build/fuzz
targets=(reproject_history unjitter_color upsample exr manifest library_file)
seconds=$((budget * parallel / ${#targets[@]}))
((seconds >= 1)) || seconds=1

cmake -S tests/fuzz -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$out" -j "$jobs"

# Extra options per target. OpenEXR allocates some buffers at the sizes a header declares (a
# tile's, say) and touches only what the file fills: libFuzzer's limit on one allocation would
# count that address space; its limit on resident memory (2 GB) still holds.
options_of() {
  case $1 in
    exr) echo "-malloc_limit_mb=1000000" ;;
    *) echo "" ;;
  esac
}

mkdir -p "$out/findings"
run_target() {
  local target=$1 log="$out/$1.log"
  # Inputs found here are kept for the next run; the committed seeds are only read.
  mkdir -p "$out/corpus/$target"
  # shellcheck disable=SC2046
  if "$out/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 $(options_of "$target") \
      -artifact_prefix="$out/findings/$target-" "$out/corpus/$target" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $target: ${runs:-?} inputs in ${seconds} s, no finding"
  else
    echo "fuzz: $target: FINDING (log $log, input in $out/findings/)"
    grep -E "invariant|ERROR|SUMMARY|#[0-9]+ +in " "$log" | head -n 20 || true
    return 1
  fi
}

status=0
pids=()
for target in "${targets[@]}"; do
  while ((${#pids[@]} >= parallel)); do
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  done
  run_target "$target" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
