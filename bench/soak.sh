#!/usr/bin/env bash
# Builds kavro-server and the stand-in engine (release) and runs the mixed-load soak
# (bench/soak.py) for SOAK_SECONDS, default 600. Extra arguments go to soak.py
# (--slow-clients N adds N clients that send a header byte every few seconds).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=build/release
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_TESTS=OFF >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)" --target kavro-server kavro_audio s2-standin
exec python3 bench/soak.py "$BUILD/bin/kavro-server" "$BUILD/standin/s2" "$@"
