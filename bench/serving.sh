#!/usr/bin/env bash
# Builds kavro-server and the stand-in engine (release) and measures the serving front
# against nginx serving the same bytes (bench/serving.py): cache hits at two speeds and two
# connection counts, idle and slow clients, coalescing, large bodies.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
for tool in nginx wrk; do
  if ! command -v "$tool" >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx-light wrk >/dev/null
    break
  fi
done
BUILD=build/release
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_TESTS=OFF >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)" --target kavro-server kavro_audio s2-standin
exec python3 bench/serving.py "$BUILD/bin/kavro-server" "$BUILD/standin/s2" "$@"
