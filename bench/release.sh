#!/usr/bin/env bash
# Installs what is missing, builds kavro-server and the stand-in engine (release), and runs
# the benchmark script named first with their paths and the remaining arguments.
# usage: release.sh <bench/script.py|bench/script.mjs> [arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
BUILD=build/release
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_TESTS=OFF >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)" --target kavro-server kavro_audio s2-standin
script=$1
shift
runner=python3
[[ $script == *.mjs ]] && runner=node
exec "$runner" "$script" "$BUILD/bin/kavro-server" "$BUILD/standin/s2" "$@"
