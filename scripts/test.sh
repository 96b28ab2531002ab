#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds all three presets and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh mingw linux-asan linux

jobs=$(nproc)
status=0
echo "test: mingw (Windows tier under Wine)"
ctest --preset mingw -j "$jobs" || status=1
echo "test: linux-asan (unit and GPU tiers under ASan and UBSan)"
ctest --preset linux-asan -j "$jobs" -L 'unit|gpu' || status=1
echo "test: linux (all tiers)"
ctest --preset linux -j "$jobs" || status=1
exit $status
