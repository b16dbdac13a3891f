#!/usr/bin/env bash
# Builds kavro-server and the stand-in engine (release) and measures cache hits over HTTPS
# against nginx terminating TLS with the same certificate (bench/serving_tls.py).
set -euo pipefail
exec bash "$(dirname "$0")/release.sh" bench/serving_tls.py "$@"
