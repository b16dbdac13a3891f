#!/usr/bin/env bash
# Builds kavro-server and the stand-in engine (release) and measures a shared PostgreSQL voice
# library: how fast a change reaches the other nodes, and routing with it against files
# (bench/fleet.py).
set -euo pipefail
exec bash "$(dirname "$0")/release.sh" bench/fleet.py "$@"
