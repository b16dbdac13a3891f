#!/usr/bin/env bash
# Builds the Debian package with CPack from a release build and prints its path.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh package >&2
BUILD=build/release
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_TESTS=OFF >&2
cmake --build "$BUILD" --parallel "$(nproc)" >&2
rm -f "$BUILD"/kavro_*.deb
(cd "$BUILD" && cpack -G DEB >&2)
ls "$(pwd)/$BUILD"/kavro_*.deb
