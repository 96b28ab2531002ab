#!/usr/bin/env bash
# The sequence targets: taau sequence over 100 frames of 960x540 half-float EXR against the
# Python session's loop on the same frames in memory, and its resident memory after 10 and 100
# frames. Needs the linux build (bash scripts/build.sh linux); arguments go to the script.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHONPATH=build/linux/python exec /usr/bin/python3 tools/bench/sequence_bench.py "$@"
