#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer), with the benchmarks built (not run) so that they keep compiling,
# builds the fuzz targets with clang (not run), and runs the whole CTest suite.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh test

BUILD=${KAVRO_TEST_BUILD_DIR:-build/test}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_SANITIZE=ON -DKAVRO_TESTS=ON -DKAVRO_BENCH=ON -DKAVRO_WERROR=ON
cmake --build "$BUILD" --parallel "$(nproc)"

# The fuzz targets keep building with Debian's clang (unoptimised: building is the check here;
# scripts/fuzz.sh builds them optimised and runs them).
FUZZ_BUILD=${KAVRO_FUZZ_CHECK_DIR:-build/fuzz-check}
CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g0" \
  -DCMAKE_C_FLAGS_DEBUG="-O0 -g0" -DKAVRO_TESTS=OFF -DKAVRO_FUZZ=ON
cmake --build "$FUZZ_BUILD" --parallel "$(nproc)" --target fuzz_audio fuzz_http fuzz_stored

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD" --output-on-failure --parallel "$(nproc)" --timeout 600
