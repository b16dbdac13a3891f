#!/usr/bin/env bash
# Builds kavro-server and the stand-in engine (release) and measures what open streams and
# the memory cache hold (bench/memory.py).
set -euo pipefail
exec bash "$(dirname "$0")/release.sh" bench/memory.py "$@"
