#!/usr/bin/env bash
# End to end: tools/kyi-export.lua --once writes its textfile into the folder of a
# prometheus-node-exporter's textfile collector, a prometheus server scrapes that
# exporter, and the engine's value of a counter must come back from the server's HTTP
# API. Both servers listen on free loopback ports, keep everything in a temporary
# folder, and are stopped at the end; every wait is bounded.
#
#   bash tests/export/e2e.sh LUA_EXE     (LUA_CPATH must find kyi.so and kyisim.so)
set -euo pipefail
lua=${1:-lua5.2}
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kyi-e2e.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # up to 5 s for them to stop, then SIGKILL: the wait below never hangs
  for _ in $(seq 50); do
    alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "e2e: $*" >&2
  for log in "$tmp"/*.log; do [ -f "$log" ] && { echo "== $log" >&2; tail -20 "$log" >&2; }; done
  exit 1
}

# A loopback port nobody listens on, from a range above the usual services.
free_port() {
  local port
  for _ in $(seq 50); do
    port=$(( 20000 + RANDOM % 30000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
  fail "no free port"
}

# Waits until url answers (at most $2 tenths of a second).
wait_http() {
  for _ in $(seq "$2"); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.1
  done
  fail "no answer from $1"
}

mkdir "$tmp/textfile" "$tmp/data"
exporter_port=$(free_port)
prometheus_port=$(free_port)
[ "$exporter_port" != "$prometheus_port" ] || prometheus_port=$(( exporter_port + 1 ))

prometheus-node-exporter --web.listen-address="127.0.0.1:$exporter_port" \
  --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory="$tmp/textfile" >"$tmp/exporter.log" 2>&1 &
pids+=($!)
cat >"$tmp/prometheus.yml" <<YML
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: kyi
    static_configs:
      - targets: ["127.0.0.1:$exporter_port"]
YML
prometheus --config.file="$tmp/prometheus.yml" --storage.tsdb.path="$tmp/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" >"$tmp/prometheus.log" 2>&1 &
pids+=($!)
wait_http "http://127.0.0.1:$exporter_port/metrics" 100
wait_http "http://127.0.0.1:$prometheus_port/-/ready" 300

# The engine's value, as a script reads it from the default simulated engine.
want=$("$lua" -e 'local h = assert(require("kyi").open())
  io.write(string.format("%d", h:get_metrics().stats.tcp__packets))')
"$lua" "$src/tools/kyi-export.lua" --textfile "$tmp/textfile/kyi.prom" --once 2>"$tmp/export.log" ||
  fail "kyi-export.lua failed"
# (read whole first: grep -q would stop reading early, and curl's broken pipe fail the test)
served=$(curl -fs "http://127.0.0.1:$exporter_port/metrics") || fail "the exporter does not answer"
grep -q '^kyi_stats_total{name="tcp__packets"}' <<<"$served" ||
  fail "the exporter does not serve the textfile's samples"

query='kyi_stats_total{name="tcp__packets"}'
for _ in $(seq 60); do
  got=$(curl -fs -G "http://127.0.0.1:$prometheus_port/api/v1/query" --data-urlencode "query=$query" |
        "$lua" -e 'local j = require("cjson").decode(io.read("*a"))
          local r = j.data.result[1]
          io.write(r and r.value[2] or "")') || true
  if [ "$got" = "$want" ]; then
    echo "e2e: prometheus has $query = $got"
    exit 0
  fi
  sleep 0.5
done
fail "prometheus never had $query = $want (last: '${got:-none}')"
