#!/usr/bin/env bash
# What scripts/run.sh installs and builds is the server alone: no package it installs pulls
# in nginx, PostgreSQL, Prometheus or Qt (with their dependencies, as apt resolves them), the
# tree configures without Qt, and kavro-server links no Qt.
# usage: check_server_install.sh SOURCE_DIR KAVRO_SERVER
set -euo pipefail
trap 'echo "failed at line $LINENO"' ERR
source_dir=$1
server=$2

closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
            --no-replaces --no-enhances $(bash "$source_dir/scripts/deps.sh" --list server) 2>/dev/null |
          grep -v '^ ' | sort -u)
[ "$(echo "$closure" | wc -l)" -gt 50 ] || { echo "apt-cache resolved almost nothing: no package lists?"; exit 1; }
if unwanted=$(echo "$closure" | grep -E '^(nginx|postgresql|prometheus|qt6|libqt6|xvfb|clang)'); then
  echo "the server's packages pull in:"; echo "$unwanted"; exit 1
fi

build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
if ! cmake -S "$source_dir" -B "$build" -G Ninja -DKAVRO_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=TRUE \
     > "$build/configure.log" 2>&1; then
  cat "$build/configure.log"; exit 1
fi
grep -q "building kavro-server without the window" "$build/configure.log" ||
  { echo "configure did not say the window is skipped"; exit 1; }
# The target list is read whole before it is searched: a search that stops at its first match
# would leave ninja writing into a closed pipe.
targets=$(ninja -C "$build" -t targets all)
if grep -q '^kavro:' <<<"$targets"; then echo "the window is a target without Qt"; exit 1; fi
grep -q '^kavro-server:' <<<"$targets" || { echo "no kavro-server target"; exit 1; }

if ldd "$server" | grep -i 'libQt'; then echo "kavro-server links Qt"; exit 1; fi
echo "server install: no test servers, no Qt"
