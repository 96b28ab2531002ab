#!/usr/bin/env bash
# The Python GPU session's call against `taau bench`'s device time for the same operators and
# shapes, lavapipe on equal threads. Needs the linux build (bash scripts/build.sh linux);
# arguments go to the script (--threads 4 --size 960x540 --repeat 10).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHONPATH=build/linux/python exec /usr/bin/python3 tools/bench/gpu_session.py --taau build/linux/tools/taau "$@"
