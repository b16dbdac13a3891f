#!/usr/bin/env bash
# Builds kavro-server and the stand-in engine (release) and measures the time to the first
# byte of a streamed answer against the whole answer, with an engine as slow as real time
# (bench/streaming.py).
set -euo pipefail
exec bash "$(dirname "$0")/release.sh" bench/streaming.py "$@"
