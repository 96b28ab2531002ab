#!/usr/bin/env bash
# Quality figures of a capture made with tools/blender/taau_capture.py: renders a small scene
# with motion (tests/blender/make_scene.py, 320x180, the card moving 1.5, 0.75 pixels a frame)
# or the given .blend, 16 frames with their 640x360 ground truth, then prints the upsample's and
# the reprojection's PSNR against the ground truth next to a bilinear resize and the unmoved
# previous frame (tools/blender/capture_quality.py). Needs the linux build and Blender.
# bash scripts/blender_quality.sh [scene.blend [capture options...]]
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
blend=${1:-}
if [[ -z $blend ]]; then
  blend=$work/scene.blend
  blender -b --factory-startup -P tests/blender/make_scene.py -- "$blend" --size 320x180 --motion 1.5,0.75 \
    --samples 32 >/dev/null
fi
shift || true
blender -b "$blend" -P tools/blender/taau_capture.py -- --out "$work/capture" --frames 1:16 --ground-truth "$@" \
  | grep '^taau_capture: wrote'
PYTHONPATH=build/linux/python /usr/bin/python3 tools/blender/capture_quality.py "$work/capture"
