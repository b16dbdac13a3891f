#!/usr/bin/env bash
# Builds kavro-server (release) and measures the display board with 2,000 screens following it:
# publishing latency to the last screen (p50, p99), the announce route's latency with those
# screens against none, and the server's memory per open stream (bench/board.mjs;
# BENCH_SCREENS and BENCH_ROUNDS change the counts).
set -euo pipefail
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
exec bash "$(dirname "$0")/release.sh" bench/board.mjs "$@"
