#!/usr/bin/env bash
# Starts kavro under a virtual X display with a private home, checks that the HTTP API
# answers, that a second start hands over to the first window and exits, and that the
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
health() { curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/v1/health" || true; }
for _ in $(seq 600); do [ "$(health)" = 200 ] && break; sleep 0.1; done
[ "$(health)" = 200 ] || { echo "the API never answered"; cat "$WORK/first.log"; exit 1; }

# the second start must hand over and end by itself
timeout 30 "$KAVRO" >"$WORK/second.log" 2>&1 || { echo "second start did not exit cleanly"; cat "$WORK/second.log"; exit 1; }
kill -0 "$FIRST" || { echo "the first instance went away"; exit 1; }
[ "$(health)" = 200 ] || { echo "the API stopped answering"; exit 1; }
[ "$(ss -ltn "sport = :$PORT" | tail -n +2 | wc -l)" = 1 ] || { echo "more than one listener"; exit 1; }
echo "ok: one instance, API answering on port $PORT"
