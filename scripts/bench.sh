#!/usr/bin/env bash
# Builds the release configuration with the benchmarks and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
BUILD=${KAVRO_BENCH_BUILD_DIR:-build/bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_TESTS=OFF -DKAVRO_BENCH=ON
cmake --build "$BUILD" --parallel "$(nproc)"
for b in "$BUILD"/bench/bench_*; do
  [ -x "$b" ] && "$b" --benchmark_repetitions=${BENCH_REPETITIONS:-5} --benchmark_report_aggregates_only=true "$@"
done
