#!/usr/bin/env bash
# Builds the audio fuzz target with clang and libFuzzer and runs it for FUZZ_SECONDS
# (default 300), seeded with the speech fixtures. Any crash leaves a crash-* file behind.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_TESTS=OFF -DKAVRO_FUZZ=ON
cmake --build "$BUILD" --target fuzz_audio --parallel "$(nproc)"

corpus="$BUILD/corpus"
mkdir -p "$corpus"
fixtures="$BUILD/fixtures"
bash tests/fixtures/make_audio_fixtures.sh "$fixtures" >/dev/null
# The first byte picks the target: 0 MP3, 1 Ogg, 2 WAV.
{ printf '\0'; cat "$fixtures/speech.mp3"; } >"$corpus/seed-mp3"
{ printf '\1'; cat "$fixtures/speech.ogg"; } >"$corpus/seed-ogg"
{ printf '\1'; cat "$fixtures/speech.opus"; } >"$corpus/seed-opus"
{ printf '\2'; cat "$fixtures/speech.wav"; } >"$corpus/seed-wav"
LSAN_OPTIONS=suppressions=$PWD/tests/fuzz/lsan.supp:print_suppressions=0 \
  "$BUILD/tests/fuzz/fuzz_audio" -max_total_time="${FUZZ_SECONDS:-300}" -max_len=65536 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$BUILD/" "$corpus"
