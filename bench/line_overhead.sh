#!/usr/bin/env bash
# KAVRO's own share of a synthesised line against the engine's own time (bench/line_overhead.py).
exec bash "$(dirname "$0")/release.sh" bench/line_overhead.py "$@"
