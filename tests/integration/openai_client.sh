#!/usr/bin/env bash
# kavro-server with the stand-in engine, asked for every format by the openai npm package
# (installed into the build folder on first use) and by curl on /v1/tts.
# usage: openai_client.sh <kavro-server> <s2-standin> <work folder>
set -euo pipefail
server=$1 standin=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
if [ ! -f "$work/node_modules/openai/package.json" ]; then
  npm install --prefix "$work" --no-audit --no-fund --loglevel=error openai@4 >/dev/null
fi
cp "$here/openai_client/speech.mjs" "$work/"

home=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
mkdir -p "$home/engine" "$home/models" "$home/data"
ln -s "$standin" "$home/engine/s2"
echo model > "$home/models/s2-test.gguf"
port=$(cd "$here" && python3 -c 'from local_server import free_port; print(free_port())')
echo "{\"server\": {\"port\": $port, \"bind\": \"127.0.0.1\"}}" > "$home/data/config.json"
ASAN_OPTIONS=detect_leaks=0 "$server" --home "$home" >"$home/server.log" 2>&1 &
pid=$!
url="http://127.0.0.1:$port"
for _ in $(seq 300); do
  curl -sf "$url/v1/health" 2>/dev/null | grep -q '"engine_ready":true' && break
  sleep 0.1
done
(cd "$here" && python3 - "$url") <<'PY'
import base64, json, sys, urllib.request
from local_server import tone_wav
body = json.dumps({"display": "Gate Voice", "language": "en", "audio": base64.b64encode(tone_wav()).decode(),
                   "reference_text": "hello there"}).encode()
urllib.request.urlopen(urllib.request.Request(sys.argv[1] + "/v1/voices/clone", data=body,
                                              headers={"Content-Type": "application/json"}), timeout=60).read()
PY

(cd "$work" && KAVRO_URL="$url" KAVRO_VOICE="Gate Voice" node speech.mjs)

voice=$(curl -sf "$url/v1/voices" | python3 -c 'import json,sys; print(json.load(sys.stdin)["voices"][0]["id"])')
for format in wav mp3 opus flac pcm; do
  type=$(curl -sf -o "$home/line.$format" -w '%{content_type}' \
    "$url/v1/tts?voice=$voice&text=Final+call+for+gate+C7&format=$format")
  size=$(stat -c %s "$home/line.$format")
  echo "curl $format: $size bytes, $type"
  [ "$size" -gt 1000 ]
  curl -sf -o "$home/speech.$format" -H 'Content-Type: application/json' "$url/v1/audio/speech" \
    -d "{\"model\":\"kavro\",\"input\":\"Final call for gate C7\",\"voice\":\"$voice\",\"response_format\":\"$format\"}"
  cmp -s "$home/line.$format" "$home/speech.$format"  # the same answer from both routes
done
curl -sf "$url/metrics" | promtool check metrics
echo "openai client and curl: every format answered"
