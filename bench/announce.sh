#!/usr/bin/env bash
# Times announcements (new lines, cached lines mixed anew, a whole announcement kept) and
# prints the loudness measured for each target (bench/announce.py), on a release build.
exec bash "$(dirname "$0")/release.sh" bench/announce.py "$@"
