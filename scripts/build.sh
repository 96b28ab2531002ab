#!/usr/bin/env bash
# Configures and builds the given presets (default: linux).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
for preset in "${@:-linux}"; do
  echo "build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
