#!/usr/bin/env bash
# The EXR output compressions: encode time and size of one frame's outputs at 960x540 input, HALF
# and FLOAT, for each lossless compression, on a clean and a grainy render. The figures choose
# each pixel type's default compression (tools/io/exr_compression.cpp). Needs the linux build
# (bash scripts/build.sh linux); arguments go to the script.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHONPATH=build/linux/python exec /usr/bin/python3 tools/bench/exr_compression_bench.py "$@"
