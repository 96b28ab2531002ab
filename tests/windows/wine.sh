#!/usr/bin/env bash
# Runs a Windows program of the mingw build under the Windows tier's Wine (Wine 10 with vkd3d in
# the chroot that scripts/windows_tier.sh makes); ctest calls it for every Windows test.
#   wine.sh PROGRAM [ARGS...]
set -euo pipefail
if [[ -z "${TAAU_WINDOWS_TIER:-}" ]]; then
  echo "wine.sh: the Windows tests run in the Windows tier: run scripts/windows_tier.sh (as root)" >&2
  exit 1
fi
exec wine "$@"
