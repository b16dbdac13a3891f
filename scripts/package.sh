#!/usr/bin/env bash
# Builds the Debian packages with CPack from a release build and prints their paths: the
# service (kavro-server_<version>_amd64.deb) first, then the window (kavro_<version>_amd64.deb).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh package >&2
BUILD=build/release
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_TESTS=OFF >&2
cmake --build "$BUILD" --parallel "$(nproc)" >&2
rm -f "$BUILD"/kavro_*.deb "$BUILD"/kavro-server_*.deb
(cd "$BUILD" && cpack -G DEB >&2)
ls "$(pwd)/$BUILD"/kavro-server_*.deb "$(pwd)/$BUILD"/kavro_*.deb
