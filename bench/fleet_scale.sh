#!/usr/bin/env bash
# Builds kavro-server and the stand-in engine (release) and measures how a shared PostgreSQL
# voice library scales from 50 to 5,000 voices: propagation, CPU per change, a fresh node's start
# (bench/fleet_scale.py).
set -euo pipefail
exec bash "$(dirname "$0")/release.sh" bench/fleet_scale.py "$@"
