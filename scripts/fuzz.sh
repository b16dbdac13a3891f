#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each for FUZZ_SECONDS (default
# 300): the audio decoders and the WAV reader (fuzz_audio), the HTTP request parser with
# every route's body (fuzz_http), and every file the service reads back: config.json,
# voices.json, clone packs, board.json, the cache's index.json, templates and places.json
# (fuzz_stored). Any crash leaves a crash-* file in build/fuzz and fails the script.
# FUZZ_TARGETS picks some of them ("fuzz_http fuzz_stored").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
BUILD=build/fuzz
TARGETS=${FUZZ_TARGETS:-fuzz_audio fuzz_http fuzz_stored}
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_TESTS=OFF -DKAVRO_FUZZ=ON
# shellcheck disable=SC2086
cmake --build "$BUILD" --target $TARGETS --parallel "$(nproc)"

seed() {  # seed <corpus> <name> <text>
  mkdir -p "$1"
  printf '%b' "$3" >"$1/$2"
}

fixtures="$BUILD/fixtures"
bash tests/fixtures/make_audio_fixtures.sh "$fixtures" >/dev/null

# The first byte picks the target: 0 MP3, 1 Ogg, 2 WAV.
c="$BUILD/corpus/fuzz_audio"
mkdir -p "$c"
{ printf '\0'; cat "$fixtures/speech.mp3"; } >"$c/seed-mp3"
{ printf '\1'; cat "$fixtures/speech.ogg"; } >"$c/seed-ogg"
{ printf '\1'; cat "$fixtures/speech.opus"; } >"$c/seed-opus"
{ printf '\2'; cat "$fixtures/speech.wav"; } >"$c/seed-wav"

c="$BUILD/corpus/fuzz_http"
post() {  # post <name> <path> <json>
  seed "$c" "$1" "POST $2 HTTP/1.1\r\nHost: k\r\nContent-Type: application/json\r\nContent-Length: ${#3}\r\n\r\n$3"
}
seed "$c" get-tts 'GET /v1/tts?text=Gate+5&language=en&gender=female&speed=1.2&sample_rate=8000 HTTP/1.1\r\nHost: k\r\n\r\n'
seed "$c" get-health 'GET /v1/health HTTP/1.1\r\nHost: k\r\n\r\n'
seed "$c" chunked 'POST /v1/tts HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nf\r\n{"text":"hello"\r\n1\r\n}\r\n0\r\n\r\n'
post tts /v1/tts '{"text":"Flight 123","airline":"CCA","language":"zh","gender":"female","speed":1.2,"seed":7,"style":"calm","priority":"high"}'
post prewarm /v1/prewarm '{"language":"en","items":[{"text":"Gate 5 is closing"},{"text":"x","speed":"1.5"}]}'
post clone /v1/voices/clone '{"display":"d","language":"en","gender":"male","audio":"UklGRg==","reference_text":"hi","clips":[{"audio":"AA==","text":"t"}]}'
seed "$c" airlines 'PUT /v1/airlines HTTP/1.1\r\nContent-Length: 49\r\n\r\n{"airline":"CCA","language":"auto","voice":"v-1"}'
seed "$c" defaults 'PUT /v1/defaults HTTP/1.1\r\nContent-Length: 43\r\n\r\n{"language":"en","female":"v-1","male":"x"}'
seed "$c" delete 'DELETE /v1/voices/v-123 HTTP/1.1\r\n\r\n'
# With an Authorization header the service requires keys; "kavro_fuzz" stands for the one key.
seed "$c" keyed-tts 'GET /v1/tts?text=Gate+5 HTTP/1.1\r\nAuthorization: Bearer kavro_fuzz\r\n\r\n'
seed "$c" keyed-metrics 'GET /metrics HTTP/1.1\r\nAuthorization: bearer kavro_fuzz\r\n\r\n'
seed "$c" keyed-wrong 'DELETE /v1/cache HTTP/1.1\r\nAuthorization: Bearer kavro_fuzz0\r\n\r\n'
seed "$c" keyed-basic 'GET /v1/voices HTTP/1.1\r\nAuthorization: Basic a2F2cm86Zm9v\r\n\r\n'

# The first byte picks what is read: 0 config.json, 1 voices.json, 2 a clone pack, 3 board.json,
# 4 the cache's index.json, 5 a template, 6 places.json.
c="$BUILD/corpus/fuzz_stored"
seed "$c" board '\3{"last_seq":2,"entries":[{"id":"b-1","time_ms":1767225600000,"zones":["T1"],"priority":"urgent","expires_s":600,"spoken":true,"expired":false,"publisher":"key desk","follow":"playing","started_at_ms":1767225601000,"texts":[{"language":"en","text":"Gate 5","start_ms":0,"end_ms":1200}]}],"events":[{"seq":2,"kind":"published","entry":{"id":"b-1","time_ms":1,"zones":[],"priority":"normal","expires_s":60,"texts":[]}}]}'
seed "$c" cache-index '\4{"version":1,"entries":[{"key":"0123456789abcdef","file":"0123456789abcdef.wav","bytes":4410,"durationMs":100,"lastUsed":"2026-01-01T00:00:00Z","engine":"placeholder"}]}'
seed "$c" template '\5{"name":"fuzz","slots":["flight","gate"],"texts":{"en":"Flight {flight} boards at gate {gate}","zh":"{flight} 次航班在 {gate} 号登机口登机"},"chime":"ding","pause_ms":400}'
seed "$c" places '\6{"PEK":{"en":"Beijing","zh":"北京","ja":"北京"},"HND":{"en":"Tokyo Haneda"}}'
seed "$c" config '\0\xEF\xBB\xBF{"server":{"port":17150,"bind":"0.0.0.0"},"synthesis":{"queueLimit":64},"engine":{"temperature":0.5},"hub":{"userId":"u","shares":[{"id":"a","title":"t","deleteKey":"k"}]},"apiKeys":[{"name":"k","scopes":["speak"],"sha256":"00"}],"defaultVoices":{"en:female":"v-1"},"airlineVoices":{"CCA:zh:male":"v-2"},"online":{"hubUrl":"http://h"}}'
seed "$c" voices '\1{"voices":[{"id":"v-1","display":"A","kind":"cloned","clips":[{"file":"v-1-0.wav","text":"t","durationMs":1200}],"language":"en","gender":"female","seed":3,"createdAt":"2026-01-01T00:00:00Z"}]}'
python3 - "$c/pack" "$fixtures/speech.wav" <<'PY'
import io, json, sys, zipfile
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("cln.json", json.dumps({"format": "kavro-clone-pack", "version": 1,
        "voices": [{"id": "v-1", "display": "A", "language": "en", "gender": "female",
                    "clips": [{"file": "audio/v-1-0.wav", "text": "hello", "durationMs": 1000}]}],
        "airlines": {"CCA:en:female": "v-1"}}))
    z.writestr("audio/v-1-0.wav", open(sys.argv[2], "rb").read()[:8000])
open(sys.argv[1], "wb").write(b"\x02" + buf.getvalue())
PY

status=0
for target in $TARGETS; do
  echo "== $target"
  LSAN_OPTIONS=suppressions=$PWD/tests/fuzz/lsan.supp:print_suppressions=0 \
    "$BUILD/tests/fuzz/$target" -max_total_time="${FUZZ_SECONDS:-300}" -max_len=65536 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$BUILD/$target-" "$BUILD/corpus/$target" 2>&1 | tail -15 || status=1
done
exit $status
