#!/usr/bin/env bash
# Builds kavro-server (release) with its console and measures the console in Debian's chromium:
# Lighthouse 12 scores on every page, the first load's bytes, and the Voices page with 1,000
# voices (bench/console/console.bench.mjs; BENCH_VOICES changes the count).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
BUILD=build/release
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_TESTS=OFF >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)" --target kavro-server
cd bench/console
npm ci --no-audit --no-fund --silent
exec node console.bench.mjs "../../$BUILD/bin/kavro-server"
