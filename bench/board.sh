#!/usr/bin/env bash
# Builds kavro-server (release) and measures the display board, the server on two cores: a
# publication on the largest board the bounds allow against a small one (ratio), publishing
# latency to the last of 2,000 screens (p50, p99), the announce route's latency with those
# screens against none, and the server's memory per open stream (bench/board.mjs;
# BENCH_SCREENS and BENCH_ROUNDS change the counts, BENCH_CORES the cores).
set -euo pipefail
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
exec bash "$(dirname "$0")/release.sh" bench/board.mjs "$@"
