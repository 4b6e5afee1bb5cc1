#!/bin/sh
# Kills the daemon with SIGKILL while several clients save drafts at once, many times
# over, and checks after each kill that every JSON file it writes is whole.
#
#   bench/draft_kill_loop.sh BUILD_DIR [kills]      (default: 200 kills)
#
# Loopback only; everything lives in a temporary directory that is removed at the end.
set -eu
build=${1:?build directory}
kills=${2:-200}
daemon="$build/zq-local-api/zq-local-api"
work=$(mktemp -d /var/tmp/zq-kill-XXXXXX)
trap 'rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
body='{"device_name":"board","timezone":"UTC","gateways":[{"id":"tg","kind":"telegram","enabled":true,"settings":{"chat_id":"1"},"secrets":{"bot_token":"111:tg"}}],"llm_provider":{"kind":"open-ai","settings":{"model":"m"},"secrets":{"api_key":"sk-kill-loop"}}}'
torn=0
i=0
while [ "$i" -lt "$kills" ]; do
    i=$((i + 1))
    "$daemon" --bind "127.0.0.1:$port" --state-path "$work/state.json" \
        --draft-path "$work/setup/staged-config.json" --secret-path "$work/setup/staged-secrets.json" \
        --progress-path "$work/setup/install-progress.json" >"$work/log" 2>&1 &
    pid=$!
    n=0
    until grep -q "zq-local-api listening" "$work/log" 2>/dev/null; do
        n=$((n + 1)); [ "$n" -lt 200 ] || { echo "daemon did not start" >&2; kill -9 "$pid"; exit 1; }
        sleep 0.02
    done
    for c in 1 2 3 4; do
        ( for r in 1 2 3 4 5 6 7 8; do
              curl -s -o /dev/null -w '%{http_code}\n' -X PUT -H 'content-type: application/json' -H 'x-tavo-local-write: setup-ui' \
                  --data "$body" "http://127.0.0.1:$port/api/v1/setup/draft" >>"$work/codes" || true
          done ) &
    done
    sleep "0.0$(( (i * 7) % 9 + 1 ))"
    kill -9 "$pid"; wait "$pid" 2>/dev/null || true
    wait
    for f in "$work"/setup/staged-config.json "$work"/setup/staged-secrets.json "$work"/setup/install-progress.json; do
        [ -e "$f" ] || continue
        python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$f" 2>/dev/null || { torn=$((torn + 1)); echo "torn after kill $i: $f"; }
    done
done
echo "kills: $kills, saves answered 200: $(grep -c '^200$' "$work/codes" || true), torn files: $torn"
[ "$torn" -eq 0 ]
