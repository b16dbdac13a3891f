#!/usr/bin/env bash
# Builds kavro-server and the stand-in engine (release) and measures the serving front
# against nginx serving the same bytes (bench/serving.py): cache hits at two speeds and two
# connection counts, idle and slow clients, coalescing, large bodies.
set -euo pipefail
for tool in nginx wrk; do
  if ! command -v "$tool" >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx-light wrk >/dev/null
    break
  fi
done
exec bash "$(dirname "$0")/release.sh" bench/serving.py "$@"
