#!/usr/bin/env bash
# Builds kavro-server (release) and measures the display board with 2,000 screens following it:
# publishing latency to the last screen (p50, p99), the announce route's latency with those
# screens against none, and the server's memory per open stream (bench/board.mjs;
# BENCH_SCREENS and BENCH_ROUNDS change the counts).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh server
BUILD=build/release
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_TESTS=OFF >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)" --target kavro-server
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
exec node bench/board.mjs "$BUILD/bin/kavro-server"
