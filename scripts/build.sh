#!/usr/bin/env bash
# Configures and builds the given presets (default: linux). TAAU_JOBS caps the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TAAU_JOBS:-$(nproc)}
for preset in "${@:-linux}"; do
  echo "build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
