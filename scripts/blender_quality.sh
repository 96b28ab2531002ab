#!/usr/bin/env bash
# Quality figures of a capture made with tools/blender/taau_capture.py: renders a small scene
# with motion (tests/blender/make_scene.py, 320x180, the card moving 1.5, 0.75 pixels a frame)
# or the given .blend, 16 frames with their 640x360 ground truth, then prints the upsample's and
# the reprojection's PSNR against the ground truth next to a bilinear resize and the unmoved
# previous frame (tools/blender/capture_quality.py). Needs the linux build and Blender.
# bash scripts/blender_quality.sh [scene.blend [capture options...]]
set -euo pipefail
# A scene given relative to the calling folder, before the script moves to the tree's root.
blend=${1:+$(realpath -- "$1")}
cd "$(dirname "$0")/.."
work=$(mktemp -d)
# Each step runs as a child the script waits for, so that a signal to the script stops it too:
# the script ends the child it started, removes its own folder, and exits 128 + signal.
child=
cleanup() {
  if [[ -n $child ]]; then
    kill "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
run() {
  local status=0
  "$@" &
  child=$!
  wait "$child" || status=$?
  child=
  return "$status"
}
if [[ -z $blend ]]; then
  blend=$work/scene.blend
  run blender -b --factory-startup -P tests/blender/make_scene.py -- "$blend" --size 320x180 --motion 1.5,0.75 \
    --samples 32 >/dev/null
fi
shift || true
run blender -b "$blend" -P tools/blender/taau_capture.py -- --out "$work/capture" --frames 1:16 --ground-truth "$@" \
  >"$work/capture.log"
grep '^taau_capture: wrote' "$work/capture.log"
PYTHONPATH=build/linux/python run /usr/bin/python3 tools/blender/capture_quality.py "$work/capture"
