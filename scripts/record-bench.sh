#!/usr/bin/env bash
# The cost of recording: each call of bench/record.lua made directly on the simulated
# engine and through the recorder in front of it, in instructions (callgrind, the
# difference between a loop of N and one of 3N calls, so that start-up does not count)
# and in processor time per call (natively), with the session bytes written per call.
# Prints a Markdown table, with the targets: recorded at most 3 times the instructions of
# direct for var_set, wrs_rate and get_log, 5 times for event_get and get_metrics, and
# at most twice the URL event's size written per event_get. Not part of the test suite.
#
#   bash scripts/record-bench.sh [REV]   with REV (a git revision), REV's recorder too,
#                                        in front of the same engine and module
#
# Builds into build-record-bench/ (KYI_RECORD_BENCH_BUILD names another build directory
# made by scripts/build.sh with the tests, which make lua-record/).
set -euo pipefail
cd "$(dirname "$0")/.."
rev=${1:-}
build=${KYI_RECORD_BENCH_BUILD:-build-record-bench}
bash scripts/setup.sh bench
bash scripts/build.sh "$build" -DKYI_TESTS=ON   # the tests' tree holds lua-record/
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rec="$PWD/$build/lua-record"
modes="direct recorded"
if [ -n "$rev" ]; then
  # REV's recorder, built as the recorder's CMakeLists does, beside the same kyi.so and
  # kyisim.so
  mkdir -p "$work/src/record" "$work/src/include" "$work/before"
  for f in record/recorder.cpp record/session.h record/recorder.map include/kyi_engine.h; do
    git show "$rev:$f" >"$work/src/$f"
  done
  cp "$rec"/kyi.so "$rec"/kyisim.so "$rec"/libkyi_real.so "$work/before/"
  g++ -std=c++17 -O2 -g -fPIC -shared -fno-exceptions -fno-rtti -I"$work/src/include" \
    -o "$work/before/libkyi.so" -Wl,-soname,libkyi.so -Wl,--no-undefined \
    -Wl,--version-script="$work/src/record/recorder.map" -static-libstdc++ -static-libgcc \
    "$work/src/record/recorder.cpp" -ldl -lpthread
  modes="$modes before"
fi
cpath() {   # the module's directory of a mode
  case $1 in direct) echo "$PWD/$build/lua" ;; recorded) echo "$rec" ;; before) echo "$work/before" ;; esac
}
# one run: mode, call, n, tool (count or time); prints instructions or ns per call, and
# the session's size
run() {
  local mode=$1 call=$2 n=$3 tool=$4 out="$work/$1-$2-$3-$4"
  local session="$out.jsonl"
  local env=(LUA_CPATH="$(cpath "$mode")/?.so;;" KYI_RECORD_ENGINE="$rec/libkyi_real.so"
             KYI_RECORD_FILE="$session" KYI_RECORD_MAX_BYTES=1000000000000)
  if [ "$tool" = count ]; then
    env "${env[@]}" valgrind --tool=callgrind --callgrind-out-file="$out.cg" \
      lua5.2 bench/record.lua "$call" "$n" >/dev/null 2>"$out.log"
    awk '/^totals: / { print $2 }' "$out.cg" >"$out.n"
  else
    env "${env[@]}" lua5.2 bench/record.lua "$call" "$n" >"$out.time"
    cut -f1 "$out.time" >"$out.n"
    cut -f2 "$out.time" >"$out.size"
  fi
  stat -c %s "$session" 2>/dev/null >"$out.bytes" || echo 0 >"$out.bytes"
}
CALLS="var_set wrs_rate get_log event_get get_metrics"
declare -A COUNT=([var_set]=2000 [wrs_rate]=2000 [get_log]=2000 [event_get]=2000 [get_metrics]=200)
declare -A TARGET=([var_set]=3 [wrs_rate]=3 [get_log]=3 [event_get]=5 [get_metrics]=5)
pids=()
for call in $CALLS; do
  n=${COUNT[$call]}
  for mode in $modes; do
    for m in $n $((3 * n)); do
      run "$mode" "$call" "$m" count & pids+=($!)
      while [ "$(jobs -rp | wc -l)" -ge 6 ]; do sleep 0.2; done
    done
  done
done
for p in "${pids[@]}"; do wait "$p"; done
for call in $CALLS; do for mode in $modes; do run "$mode" "$call" $((50 * ${COUNT[$call]})) time; done; done
val() { cat "$work/$1-$2-$3-$4.$5"; }
echo "| call | mode | instructions per call | x direct (target) | ns per call | x direct | session bytes per call (target) |"
echo "| --- | --- | ---: | ---: | ---: | ---: | ---: |"
for call in $CALLS; do
  n=${COUNT[$call]}
  d=$(( ($(val direct "$call" $((3 * n)) count n) - $(val direct "$call" "$n" count n)) / (2 * n) ))
  dt=$(val direct "$call" $((50 * n)) time n)
  size=$(val direct "$call" $((50 * n)) time size)
  for mode in $modes; do
    i=$(( ($(val "$mode" "$call" $((3 * n)) count n) - $(val "$mode" "$call" "$n" count n)) / (2 * n) ))
    b=$(( ($(val "$mode" "$call" $((3 * n)) count bytes) - $(val "$mode" "$call" "$n" count bytes)) / (2 * n) ))
    t=$(val "$mode" "$call" $((50 * n)) time n)
    awk -v c="$call" -v m="$mode" -v i="$i" -v d="$d" -v t="$t" -v dt="$dt" -v b="$b" \
        -v x="${TARGET[$call]}" -v size="$size" '
      function verdict(ok) { return ok ? "met" : "MISSED" }
      BEGIN {
        target = m == "direct" ? "" : sprintf(" (<= %d: %s)", x, verdict(i / d <= x))
        bytes = m == "direct" || size == 0 ? "" : sprintf(" (<= %d: %s)", 2 * size, verdict(b <= 2 * size))
        printf "| %s | %s | %d | %.1f%s | %d | %.1f | %d%s |\n", c, m, i, i / d, target, t, t / dt, b, bytes
      }'
  done
done
