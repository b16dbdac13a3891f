#!/usr/bin/env bash
# Runs the mixed-load soak (bench/soak.py) for SOAK_SECONDS, default 600, on a release build.
# Extra arguments go to soak.py (--slow-clients N adds N clients that send a header byte
# every few seconds).
exec bash "$(dirname "$0")/release.sh" bench/soak.py "$@"
