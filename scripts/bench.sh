#!/usr/bin/env bash
# Benchmarks of kyi's hot calls against two references, a plain C binding on the
# standard Lua API (bench/plain.cpp) and the limit, the least Lua API work for the same
# result (bench/limit.cpp), and against pure Lua decoders, printed as Markdown tables.
# Builds into build-bench/ (kyi.so as the main build makes it, plus the benchmark's own
# modules), counts instructions under valgrind's callgrind (under several fixed string
# hash seeds, in parallel), then times the same loops natively. Not part of the test suite.
#
#   bash scripts/bench.sh                        the tables
#   bash scripts/bench.sh profile KEY [VARIANT]  where one call's instructions go
#                                                (callgrind_annotate of one loop; KEY
#                                                and VARIANT as in bench/run.lua)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if ! command -v valgrind >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: valgrind" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq valgrind >/dev/null
fi
bash scripts/build.sh build-bench -DKYI_BENCH=ON -DKYI_TESTS=OFF
export LUA_CPATH="$PWD/build-bench/lua/?.so;;"
# callgrind counts every iteration of a rep-prefixed string instruction as one
# instruction, so that an 8 KiB memset would count 8192: glibc is told to use its vector
# loops instead, whose counts reflect their cost (in both passes, so that the timed code
# is the counted code).
export GLIBC_TUNABLES=glibc.cpu.x86_rep_stosb_threshold=0x7fffffffffffffff:glibc.cpu.x86_rep_movsb_threshold=0x7fffffffffffffff
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "${1:-}" = profile ]; then
  # an interpreter that names Lua's own functions, when the build could make one
  lua=lua5.2
  [ -x build-bench/lua/kyibench_lua ] && lua=build-bench/lua/kyibench_lua
  LD_PRELOAD="$PWD/build-bench/lua/kyibench_time.so" \
    valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$work/cg" \
    "$lua" bench/run.lua profile "${2:?call key}" "${3:-module}" >/dev/null 2>"$work/valgrind.log" ||
    { cat "$work/valgrind.log" >&2; exit 1; }
  callgrind_annotate --auto=no --threshold=100 "$(grep -l 'Client Request: profile' "$work"/cg.*)" |
    awk '/^Ir +file:function/ { on = 1 } on' | grep -v "(100.0%)" | head -60
  exit 0
fi
# Instruction counts: run.lua marks every measured loop; each mark is one dump. Lua's
# string hash seed is fixed for them (see bench/fixed_time.cpp), so that they are the same
# in every run; the main loops are counted under each seed of SEEDS (the first one is
# that of the tables, the others give the spread), the scaling loops under the first.
SEEDS=${KYI_BENCH_SEEDS:-"0 1 2 3 4"}
count() {   # seed, then run.lua's arguments after "count"
  local seed=$1 dir="$work/$1${2:+-$2}${3:+-$3}${4:+-$4}"
  shift
  mkdir -p "$dir"
  if ! KYI_BENCH_SEED=$seed LD_PRELOAD="$PWD/build-bench/lua/kyibench_time.so" valgrind --tool=callgrind \
      --collect-atstart=no --dump-instr=no --callgrind-out-file="$dir/cg" \
      lua5.2 bench/run.lua count "$@" >"$dir/count.out" 2>"$dir/valgrind.log"; then
    cat "$dir/count.out" "$dir/valgrind.log" >&2
    return 1
  fi
  for f in "$dir"/cg.*; do
    awk -v seed="$seed" '/^desc: Trigger: Client Request: / { label = $5 } /^totals: / { total = $2 }
         END { if (label != "") printf "%s\t%s\t%s\n", seed, label, total }' "$f"
  done >"$dir/counts"
}
first=${SEEDS%% *}
pids=()
# the list-taking calls of run.lua, one process for each call and variant
SCALED="set_udso ssl_master_secret ports"
for key in $SCALED; do
  for variant in module limit; do count "$first" scale "$key" "$variant" & pids+=($!); done
done
for seed in $SEEDS; do count "$seed" & pids+=($!); done
for p in "${pids[@]}"; do wait "$p"; done
# the first seed's lines first: they make the tables
{ cat "$work/$first/counts"; for seed in $SEEDS; do [ "$seed" = "$first" ] || cat "$work/$seed/counts"; done
  for key in $SCALED; do cat "$work/$first-scale-$key"-*/counts; done; } >"$work/counts"
lua5.2 bench/run.lua report "$work/counts"

# ---- kyi.export: export.metrics against get_metrics (bench/export.lua) ----
# Instructions of both calls on 200 counters and 20 pools, counted in one callgrind run;
# prints whether export.metrics met its target (at most twice get_metrics). A missed
# target is printed as the verdict, not made the exit status; a run that fails is.
export_work=$(mktemp -d)
if ! LUA_CPATH="$PWD/build-bench/lua/?.so;;" LUA_PATH="$PWD/?.lua;;" \
    LD_PRELOAD="$PWD/build-bench/lua/kyibench_time.so" valgrind --tool=callgrind \
    --collect-atstart=no --dump-instr=no --callgrind-out-file="$export_work/cg" \
    lua5.2 bench/export.lua count >"$export_work/count.out" 2>"$export_work/valgrind.log"; then
  cat "$export_work/count.out" "$export_work/valgrind.log" >&2
  rm -rf "$export_work"
  exit 1
fi
for f in "$export_work"/cg.*; do
  awk '/^desc: Trigger: Client Request: / { label = $5 } /^totals: / { total = $2 }
       END { if (label != "") printf "%s\t%s\n", label, total }' "$f"
done >"$export_work/counts"
echo
export_status=0
lua5.2 bench/export.lua report "$export_work/counts" || export_status=$?
rm -rf "$export_work"
exit "$export_status"
