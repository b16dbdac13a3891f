#!/usr/bin/env bash
# Builds the unit and integration tests with ThreadSanitizer and runs them (the window tests
# are left to the AddressSanitizer build: Qt itself is not built for ThreadSanitizer).
# Any data race fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
BUILD=${KAVRO_TSAN_BUILD_DIR:-build/tsan}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_TSAN=ON -DKAVRO_TESTS=ON
cmake --build "$BUILD" --parallel "$(nproc)" --target kavro_unit_tests
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
# One process per test, as in the main suite; the window's tests are not built here.
ctest --test-dir "$BUILD" --output-on-failure --parallel "$(nproc)" --timeout 600 -E '^(gui_|kavro_gui)|MainForm|ServiceTexts' "$@"
