#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks use.
# Idempotent: apt-get runs only when something is missing, and `update` only once.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev nlohmann-json3-dev libssl-dev libfftw3-dev
  libmpg123-dev libvorbis-dev libmp3lame-dev libopusenc-dev libflac-dev libopusfile-dev prometheus libsystemd-dev nginx-light wrk libebur128-dev
  espeak-ng lame vorbis-tools opus-tools
  libsoundtouch-dev libsoxr-dev clang
  libcurl4-openssl-dev ca-certificates libboost-dev libespeak-ng-dev libzip-dev libpcre2-dev
  qt6-base-dev qt6-multimedia-dev qt6-translations-l10n libgl-dev fonts-noto-cjk xvfb xauth x11-utils trayer curl iproute2 openssl
  libpq-dev postgresql mpg123
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The OpenAI client test needs npm; a Node.js installed from elsewhere brings its own.
if ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "deps: all packages present"
fi
