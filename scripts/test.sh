#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds all three presets and runs every test.
# Exits non-zero on any failure; the last line printed is ctest's own summary.
# TAAU_JOBS caps the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh mingw linux-asan linux

jobs=${TAAU_JOBS:-$(nproc)}
failed=()
echo "test: windows (the mingw build on Wine 10's d3d12 and D3DCompile, vkd3d over lavapipe, in a Debian 13 chroot)"
bash scripts/windows_tier.sh || failed+=(windows)
echo "test: package (cpack's Windows archive of the mingw build: its files and notices)"
ctest --test-dir build/mingw --output-on-failure -L package || failed+=(package)
echo "test: windows-tier-script (scripts/windows_tier.sh: chroot folders, lock, calling folders, environment, vkd3d warnings, signals)"
bash tests/windows/tier_script_test.sh || failed+=(windows-tier-script)
echo "test: linux-asan (unit and GPU tiers under ASan and UBSan, LeakSanitizer on)"
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1" \
  ctest --preset linux-asan -j "$jobs" -L 'unit|gpu' || failed+=(linux-asan)
echo "test: fuzz (libFuzzer targets of the three operators, the EXR reader, the manifest parser and the plug-in file checker: ${TAAU_FUZZ_SECONDS:-170} s on ${TAAU_FUZZ_JOBS:-2} cores)"
bash scripts/fuzz.sh || failed+=(fuzz)
echo "test: python (the orx_taau module under pytest, GPU against the CPU twin)"
PYTHONPATH=build/linux/python /usr/bin/python3 -m pytest -p no:cacheprovider -q tests/python || failed+=(python)
if ((${#failed[@]})); then
  echo "test: FAILED tiers so far: ${failed[*]}"
fi
echo "test: linux (all tiers)"
status=0
ctest --preset linux -j "$jobs" || status=1
((${#failed[@]} == 0)) || status=1
exit $status
