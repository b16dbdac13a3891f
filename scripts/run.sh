#!/usr/bin/env bash
# Installs what is missing, builds a release build and runs kavro-server.
# Data (config, voices, cache, models, engine) lives beside the executable in build/release/bin,
# or in $KAVRO_HOME when that is set. Extra arguments go to kavro-server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh server
BUILD=build/release
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_TESTS=OFF
cmake --build "$BUILD" --parallel "$(nproc)" --target kavro-server kavro_audio kavro-gpuprobe
exec "$BUILD/bin/kavro-server" "$@"
