#!/usr/bin/env bash
# Installs the Debian packages one use of this tree needs; idempotent: apt-get runs only when
# something is missing, and `update` only once.
#   deps.sh server   building and running kavro-server (scripts/run.sh)
#   deps.sh window   that, and the tray window (Qt 6, CJK fonts)
#   deps.sh package  that, and what CPack needs to build the Debian packages
#   deps.sh test     everything the tests and benchmarks use, the window and packaging included
#   deps.sh --list SET   prints the packages of a set, one per line, and installs nothing
# Servers that only the tests use (nginx, PostgreSQL, Prometheus) are installed without being
# started, and left disabled: the tests start their own copies on 127.0.0.1 or a socket.
set -euo pipefail

SERVER=(
  build-essential cmake ninja-build pkg-config ca-certificates curl
  libicu-dev libfmt-dev nlohmann-json3-dev libssl-dev libfftw3-dev libboost-dev
  libmpg123-dev libvorbis-dev libmp3lame-dev libopusenc-dev libflac-dev libopusfile-dev libebur128-dev
  libsoundtouch-dev libsoxr-dev libespeak-ng-dev espeak-ng
  libsystemd-dev libcurl4-openssl-dev libzip-dev zlib1g-dev libpcre2-dev libpq-dev
)
WINDOW=(qt6-base-dev qt6-multimedia-dev qt6-translations-l10n libgl-dev fonts-noto-cjk)
PACKAGE=(file)
# Packages go in without their recommends, so what the builds link is named here: the fuzz
# targets link clang's fuzzer and sanitizer runtimes (libclang-rt-14-dev, only recommended by
# clang). The scripted tests run python3.
TEST=(
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev python3
  prometheus nginx-light postgresql wrk
  lame vorbis-tools opus-tools mpg123 ffmpeg
  xvfb xauth x11-utils trayer iproute2 openssl chromium
  fonts-noto-cjk
)
# Services Debian starts and enables when these packages are installed.
TEST_SERVICES=(nginx postgresql prometheus prometheus-node-exporter)

packages_of() {
  case "$1" in
    server) printf '%s\n' "${SERVER[@]}" ;;
    window) printf '%s\n' "${SERVER[@]}" "${WINDOW[@]}" ;;
    package) printf '%s\n' "${SERVER[@]}" "${WINDOW[@]}" "${PACKAGE[@]}" ;;
    test) printf '%s\n' "${SERVER[@]}" "${WINDOW[@]}" "${PACKAGE[@]}" "${TEST[@]}" ;;
    *) echo "usage: deps.sh server|window|package|test | --list server|window|package|test" >&2; exit 2 ;;
  esac
}

if [ "${1:-}" = "--list" ]; then
  packages_of "${2:-}"
  exit 0
fi
SET=${1:-server}
mapfile -t PACKAGES < <(packages_of "$SET")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The browser tests (Debian's chromium driven from npm) and the OpenAI client tests need npm;
# a Node.js installed from elsewhere brings its own.
if [ "$SET" = test ] && ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all packages of '$SET' present"
  exit 0
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# While the packages go in, no service may start (exit 101 is "action forbidden"); a policy
# file the machine already has stays as it is.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ "$SET" = test ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  own_policy=1
fi
trap '[ "$own_policy" = 1 ] && rm -f "$policy"' EXIT
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"

if [ "$SET" = test ]; then
  for service in "${TEST_SERVICES[@]}"; do
    if [ -e "/lib/systemd/system/$service.service" ] && command -v systemctl >/dev/null; then
      systemctl disable --now "$service" >/dev/null 2>&1 || systemctl disable "$service" >/dev/null 2>&1 || true
    fi
    if [ -e "/etc/init.d/$service" ] && command -v update-rc.d >/dev/null; then
      update-rc.d "$service" disable >/dev/null 2>&1 || true
    fi
  done
fi
