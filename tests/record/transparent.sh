#!/usr/bin/env bash
# Runs the given busted files with the recorder between kyi.so and the simulated engine
# (lua-record/), recording into temporary sessions (one per process), and checks that
# they were written and end with whole lines.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LUA_CPATH="$KYI_RECORD_DIR/?.so;;"
export KYI_RECORD_FILE="$work/session-%p.jsonl"
LD_PRELOAD="${KYI_LUA_PRELOAD:-}" lua5.2 /usr/bin/busted --output=utfTerminal "$@"
sessions=("$work"/session-*.jsonl)
[ -s "${sessions[0]}" ] || { echo "FAIL: nothing was recorded"; exit 1; }
for s in "${sessions[@]}"; do
  [ "$(tail -c 1 "$s" | od -An -c | tr -d " ")" = "\\n" ] || { echo "FAIL: $s ends with a cut line"; exit 1; }
done
echo "recorded ${#sessions[@]} sessions, $(cat "${sessions[@]}" | wc -l) lines"
