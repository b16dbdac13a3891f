#!/usr/bin/env bash
# Starts kavro under a virtual X display with a private home, checks that the HTTP API
# answers, that a second start with the same home hands over to the first window and exits,
# that a start with another home runs beside it with its own window and port, and that the
# first instance keeps serving.
set -euo pipefail
KAVRO=$1
source "$(dirname "$0")/xvfb_env.sh"

export KAVRO_HOME=$WORK/home XDG_CONFIG_HOME=$WORK/config
PORT=$((19000 + $$ % 1000))
mkdir -p "$KAVRO_HOME/data"
printf '{"server":{"port":%d,"bind":"127.0.0.1","autoStart":true,"uiLanguage":"en"}}\n' "$PORT" >"$KAVRO_HOME/data/config.json"

# the single-instance socket lives in TMPDIR, so this run meets no other kavro
export TMPDIR=$WORK

"$KAVRO" >"$WORK/first.log" 2>&1 &
FIRST=$!
PIDS+=($FIRST)
health() { curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${1:-$PORT}/v1/health" || true; }
for _ in $(seq 600); do [ "$(health)" = 200 ] && break; sleep 0.1; done
[ "$(health)" = 200 ] || { echo "the API never answered"; cat "$WORK/first.log"; exit 1; }

# the second start must hand over and end by itself
timeout 30 "$KAVRO" >"$WORK/second.log" 2>&1 || { echo "second start did not exit cleanly"; cat "$WORK/second.log"; exit 1; }
kill -0 "$FIRST" || { echo "the first instance went away"; exit 1; }
[ "$(health)" = 200 ] || { echo "the API stopped answering"; exit 1; }
[ "$(ss -ltn "sport = :$PORT" | tail -n +2 | wc -l)" = 1 ] || { echo "more than one listener"; exit 1; }
echo "ok: one instance, API answering on port $PORT"

# another data folder is another installation: it runs beside the first
OTHER=$WORK/other
OTHER_PORT=$((PORT + 1))
mkdir -p "$OTHER/data"
printf '{"server":{"port":%d,"bind":"127.0.0.1","autoStart":true,"uiLanguage":"en"}}\n' "$OTHER_PORT" >"$OTHER/data/config.json"
"$KAVRO" --home "$OTHER" >"$WORK/other.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 600); do [ "$(health "$OTHER_PORT")" = 200 ] && break; sleep 0.1; done
[ "$(health "$OTHER_PORT")" = 200 ] || { echo "the second installation never answered"; cat "$WORK/other.log"; exit 1; }
kill -0 "$FIRST" || { echo "the first instance went away"; exit 1; }
[ "$(health)" = 200 ] || { echo "the first installation stopped answering"; exit 1; }
# two windows, one per installation
for _ in $(seq 100); do [ "$(xwininfo -root -tree | grep -c '"KAVRO ')" -ge 2 ] && break; sleep 0.1; done
[ "$(xwininfo -root -tree | grep -c '"KAVRO ')" -ge 2 ] || { echo "not two windows"; xwininfo -root -tree | grep '"'; exit 1; }
echo "ok: a second installation runs beside the first on port $OTHER_PORT"
