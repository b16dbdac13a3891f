#!/usr/bin/env bash
# Builds kavro-server and the stand-in engine (release) and times announcements: new lines,
# cached lines mixed anew, and a whole announcement kept (bench/announce.py).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=build/release
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_TESTS=OFF >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)" --target kavro-server kavro_audio s2-standin
exec python3 bench/announce.py "$BUILD/bin/kavro-server" "$BUILD/standin/s2" "$@"
