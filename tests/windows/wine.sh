#!/usr/bin/env bash
# Runs a Windows program of the mingw build under the Windows tier's Wine (Wine 10 with vkd3d in
# the chroot that scripts/windows_tier.sh makes); ctest calls it for every Windows test, and the
# tier's wine mode for its program.
#   wine.sh PROGRAM [ARGS...]
# The tier sets VKD3D_DEBUG=warn, so vkd3d writes its warnings to the program's stderr (those of
# the programs it starts too: Wine hands them its Unix stderr). A program that vkd3d warns about
# fails, with the warnings named, even when it succeeded; vkd3d's notes on what the device or
# vkd3d itself lacks, listed below, are left out of the output.
set -euo pipefail
if [[ -z "${TAAU_WINDOWS_TIER:-}" ]]; then
  echo "wine.sh: the Windows tests run in the Windows tier: run scripts/windows_tier.sh (as root)" >&2
  exit 1
fi

# vkd3d's lines read "vkd3d:TID:CLASS:FUNCTION TEXT"; a note here equals a line's "FUNCTION TEXT".
device_notes=(
  # D3D12 features that vkd3d does not implement or lavapipe lacks, reported at device creation;
  # the operators use none of them.
  'vkd3d_init_device_caps Tiled resources are not implemented yet.'
  'vkd3d_init_feature_level viewportSubPixelBits does not meet feature level 11_0 requirements.'
  # No calibrated CPU-GPU timestamps; bench times the device with GPU timestamps only.
  'vkd3d_time_domains_init Found no acceptable host time domain. Calibrated timestamps will not be available.'
)

warnings=$(mktemp)
trap 'rm -f "$warnings"' EXIT

# Passes stderr on, less vkd3d's device notes; keeps vkd3d's other lines in $warnings.
split_vkd3d() {
  local line note allowed
  while IFS= read -r line || [[ -n "$line" ]]; do
    if [[ "$line" =~ ^vkd3d:[0-9a-f]+:(err|fixme|warn):(.*)$ ]]; then
      note=${BASH_REMATCH[2]}
      for allowed in "${device_notes[@]}"; do
        [[ "$note" != "$allowed" ]] || continue 2
      done
      printf '%s\n' "${BASH_REMATCH[1]}: $note" >>"$warnings"
    fi
    printf '%s\n' "$line"
  done
}

set +e
{
  wine "$@" 2>&1 >&3 3>&- | split_vkd3d >&2 3>&-
  status=${PIPESTATUS[0]}
} 3>&1
set -e
if [[ -s "$warnings" ]]; then
  echo "wine.sh: FAILED: vkd3d warned about our use of D3D12 in ${1##*/} ${*:2}:" >&2
  sort "$warnings" | uniq -c | while read -r count warning; do
    ((count == 1)) && echo "  $warning" >&2 || echo "  $warning ($count times)" >&2
  done
  ((status != 0)) || status=1
fi
exit "$status"
