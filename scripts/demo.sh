#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds the library and the taau tool, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
bash scripts/build.sh linux
if [[ -x build/linux/tools/taau ]]; then
  build/linux/tools/taau demo "$@"
else
  echo "demo: the library is built (build/linux/orx_taau_ops.qvx_plugin.so); the demo is not there yet"
fi
