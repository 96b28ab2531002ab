#!/usr/bin/env bash
# Checks the Linux build of the plug-in: its only exported symbol is qvxPluginInit.
#   check_so.sh SHARED_OBJECT
set -euo pipefail
exports=$(nm -D --defined-only "$1" | awk '$2 ~ /^[TDBRVWiu]$/ {print $3}')
echo "exports: $(tr '\n' ' ' <<<"$exports")"
if [[ "$exports" != "qvxPluginInit" ]]; then
  echo "FAIL: expected exactly one exported symbol, qvxPluginInit" >&2
  exit 1
fi
