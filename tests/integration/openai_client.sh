#!/usr/bin/env bash
# kavro-server with the stand-in engine, asked for every format by the openai npm package
# (installed into the build folder on first use) and by curl on /v1/tts.
# usage: openai_client.sh <kavro-server> <s2-standin> <work folder>
set -euo pipefail
server=$1 standin=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
# The 4.x client reads a streamed answer through node-fetch 2, which on Node 18 (Debian 12's)
# ends every chunked answer on a kept-alive connection with "Premature close", whoever sends
# it; 5.x uses Node's own fetch.
client=5.23.2
if ! grep -qs "\"version\": \"$client\"" "$work/node_modules/openai/package.json"; then
  npm install --prefix "$work" --no-audit --no-fund --loglevel=error "openai@$client" >/dev/null
fi
cp "$here/openai_client/speech.mjs" "$here/openai_client/keys.mjs" "$work/"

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
# Streamed and played as it arrives, as the README shows it (mpg123 writes what it plays to a file here).
curl -sf --no-buffer "$url/v1/tts?voice=$voice&format=mp3&stream=true&text=Final+call+for+gate+C7.+The+gate+closes+now." \
  | mpg123 -q -w "$home/streamed.wav" -
[ "$(stat -c %s "$home/streamed.wav")" -gt 10000 ]
echo "curl --no-buffer | mpg123: streamed mp3 played"
curl -sf "$url/metrics" | promtool check metrics
echo "openai client and curl: every format answered"

# Keys made while the server runs take effect on SIGHUP; the key is the last line printed.
code() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
await_code() {  # expected status, then curl's arguments
  local want=$1; shift
  for _ in $(seq 100); do [ "$(code "$@")" = "$want" ] && return 0; sleep 0.1; done
  echo "expected $want from $*, got $(code "$@")"; return 1
}
key=$(ASAN_OPTIONS=detect_leaks=0 "$server" --home "$home" --add-key desk --scopes speak 2>"$home/add-key.txt" | tail -n 1)
[ "${#key}" -ge 43 ]
ASAN_OPTIONS=detect_leaks=0 "$server" --home "$home" --list-keys | grep -qx $'desk\tspeak'
kill -HUP "$pid"
await_code 401 "$url/v1/tts?voice=$voice&text=Gate+C7"
[ "$(code "$url/v1/health")" = 200 ]
[ "$(code -H "Authorization: Bearer $key" "$url/v1/tts?voice=$voice&text=Gate+C7")" = 200 ]
[ "$(code -H "Authorization: Bearer $key" -X DELETE "$url/v1/cache")" = 403 ]  # no admin scope
(cd "$work" && KAVRO_URL="$url" KAVRO_VOICE="$voice" KAVRO_KEY="$key" node keys.mjs)
# Revoked while another key remains (with none left, speaking is open to all again).
ASAN_OPTIONS=detect_leaks=0 "$server" --home "$home" --add-key ops --scopes admin 2>/dev/null >/dev/null
ASAN_OPTIONS=detect_leaks=0 "$server" --home "$home" --revoke-key desk 2>/dev/null
kill -HUP "$pid"
await_code 401 -H "Authorization: Bearer $key" "$url/v1/tts?voice=$voice&text=Gate+C7"
# Only the digest was ever stored: the key is in no log and no file of the installation.
if grep -rqF -- "$key" "$home"; then echo "the key was written to $(grep -rlF -- "$key" "$home")"; exit 1; fi
echo "keys: made, used, refused when wrong or revoked, never stored"
