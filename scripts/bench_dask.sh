#!/usr/bin/env bash
# run_sequences on a default one-worker Dask LocalCluster against client=None (target <= 1.1x).
# Needs the linux build (bash scripts/build.sh linux); arguments go to the script.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHONPATH=build/linux/python exec /usr/bin/python3 tools/bench/dask_bench.py "$@"
