#!/usr/bin/env bash
# The costs of a cache of 100,000 entries against one of 1,000 (bench/cache_scale.py).
exec bash "$(dirname "$0")/release.sh" bench/cache_scale.py "$@"
