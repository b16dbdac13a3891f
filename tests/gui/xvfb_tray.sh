#!/usr/bin/env bash
# Runs the window tests on a virtual X display with a tray host, so that close-to-tray
# really hides the window behind a tray icon.
set -euo pipefail
TESTS=$1
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
exec 3<> "$WORK/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$WORK/display")" QT_QPA_PLATFORM=xcb
trayer --edge top --align right --widthtype request >"$WORK/trayer.log" 2>&1 &
PIDS+=($!)
sleep 1
"$TESTS" --gtest_filter='MainFormTest.*:-*Screenshot*' 2>&1 | tee "$WORK/out.log"
if grep -q "CloseToTray.*SKIPPED\|no system tray" "$WORK/out.log"; then
  echo "the tray host did not give a system tray"
  exit 1
fi
