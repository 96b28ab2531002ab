#!/usr/bin/env bash
# Runs Wine in a private prefix, quietly and without a display.
#   wine.sh PREFIX boot          create or update the prefix
#   wine.sh PREFIX run EXE ARGS  run a Windows program
#   wine.sh PREFIX stop          stop the prefix's wineserver and wait for it
set -euo pipefail
export WINEPREFIX="$1"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
action="$2"
shift 2
case "$action" in
  boot)
    mkdir -p "$WINEPREFIX"
    wineboot -u
    wineserver -w
    ;;
  run)
    exec wine "$@"
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    ;;
  *)
    echo "wine.sh: unknown action $action" >&2
    exit 2
    ;;
esac
