#!/usr/bin/env bash
# scripts/run.sh without a display, as CI runs it: a short TESSARO_RUN_SECONDS
# moves the screenshot forward instead of waiting the full 8 s, and the
# screenshot shows the window alone, not the whole Xvfb screen.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "SKIP: the demo's lab needs root"; exit 77; }
work="$(mktemp -d "${TMPDIR:-/tmp}/tessaro-run.XXXXXX")"
trap 'rm -rf "$work"' EXIT
start=$(date +%s%N)
# The tool's log and lock stay in the test's folder.
env TESSARO_HEADLESS=1 TESSARO_RUN_SECONDS=4 TESSARO_SCREENSHOT_DIR="$work/shots" \
    XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/runtime" \
    timeout 120 bash "$root/scripts/run.sh" >"$work/out" 2>&1 || { cat "$work/out"; echo "run.sh failed"; exit 1; }
echo "run.sh with TESSARO_RUN_SECONDS=4 took $((($(date +%s%N) - start) / 1000000)) ms, the lab included"
grep -q 'screenshot in 2 s' "$work/out" || { cat "$work/out"; echo "the screenshot did not move forward for a 4 s run"; exit 1; }
shot="$(ls "$work"/shots/*.png)"
size="$(identify -format '%wx%h' "$shot")"
[ "$size" = 1024x850 ] || { echo "the screenshot is $size, not the 1024x850 window"; exit 1; }
[ -s "$work/state/tessaro/tessaro.log" ] || { echo "no log file in the state folder"; exit 1; }
echo "run.sh: screenshot of the window alone ($size), taken before the end of a 4 s run"
