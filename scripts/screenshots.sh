#!/usr/bin/env bash
# Screenshots of the window layer's demo dialog and of the client's dialogs
# (the step editor in each action's state) in a real X window under Xvfb,
# written to build/screenshots/, then checked: each PNG has its window's
# size and is not blank.
#   scripts/screenshots.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
out=$build/screenshots
rm -rf "$out"
mkdir -p "$out"
if ! command -v xvfb-run >/dev/null; then
  echo "screenshots: xvfb-run is missing (package xvfb)" >&2
  exit 1
fi
xvfb-run -a -s "-screen 0 1600x1200x24" env QT_QPA_PLATFORM=xcb "$build/kv_ui_demo" "$out"
xvfb-run -a -s "-screen 0 1600x1200x24" env QT_QPA_PLATFORM=xcb "$build/kv_client_shots" "$out"
"$build/kv_ui_demo" --check "$out"
ls "$out"/*.png
