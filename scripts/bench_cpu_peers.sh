#!/usr/bin/env bash
# The CPU twin against cv2.resize and cv2.remap, and read_exr/write_exr against OpenImageIO, at
# equal threads (Debian's python3-opencv and python3-openimageio). Needs the linux build (bash
# scripts/build.sh linux); arguments go to the script (--threads 4 --size 960x540 --repeat 10).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHONPATH=build/linux/python exec /usr/bin/python3 tools/bench/cpu_peers.py "$@"
