#!/usr/bin/env bash
# Runs the window tests on a virtual X display with a tray host, so that close-to-tray
# really hides the window behind a tray icon.
set -euo pipefail
TESTS=$1
source "$(dirname "$0")/xvfb_env.sh"
trayer --edge top --align right --widthtype request >"$WORK/trayer.log" 2>&1 &
PIDS+=($!)
sleep 1
"$TESTS" --gtest_filter='MainFormTest.*:-*Screenshot*' 2>&1 | tee "$WORK/out.log"
if grep -q "CloseToTray.*SKIPPED\|no system tray" "$WORK/out.log"; then
  echo "the tray host did not give a system tray"
  exit 1
fi
