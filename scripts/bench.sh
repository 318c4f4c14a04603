#!/usr/bin/env bash
# Benchmarks of kyi's hot calls against two references, a plain C binding on the
# standard Lua API (bench/plain.cpp) and the limit, the least Lua API work for the same
# result (bench/limit.cpp), and against pure Lua decoders, on Lua 5.2; and kyi's decoders
# against pure Lua ones on 5.4 and against ffi ones on LuaJIT (bench/others.lua). Builds
# into build-bench/ (kyi.so as the main build makes it, plus the benchmark's own modules;
# build-bench-5.4/ and build-bench-luajit/ for the other Luas), counts instructions under
# valgrind's callgrind (under several fixed string hash seeds, in parallel), then times
# the same loops natively; adds the cost of recording (scripts/record-bench.sh), and
# writes the tables to docs/benchmarks.md (the file is made by this script alone). Not
# part of the test suite.
#
#   bash scripts/bench.sh                        the tables, into docs/benchmarks.md
#   bash scripts/bench.sh profile KEY [VARIANT]  where one call's instructions go
#                                                (callgrind_annotate of one loop; KEY
#                                                and VARIANT as in bench/run.lua)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh bench
bash scripts/build.sh build-bench -DKYI_BENCH=ON -DKYI_TESTS=OFF
export LUA_CPATH="$PWD/build-bench/lua/?.so;;"
preload="$PWD/build-bench/lua/kyibench_time.so"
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
  LD_PRELOAD="$preload" \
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
# count NAME SEED LUA SCRIPT ARGS...: one counting pass into $work/NAME/counts. It runs in
# an environment of its own, the same in every run and checkout (paths relative to the
# tree): the Lua interpreters make the string hash seed from addresses on the stack too,
# and where the stack starts moves with the size of the environment. LUA_CPATH and the
# KYI_BENCH_* settings of the caller go with it.
count() {
  local dir="$work/$1" seed=$2
  shift 2
  mkdir -p "$dir"
  local cpath=${LUA_CPATH/#$PWD\//}
  if ! env -i PATH=/usr/local/bin:/usr/bin:/bin GLIBC_TUNABLES="$GLIBC_TUNABLES" \
      LUA_CPATH="${cpath//;$PWD\//;}" KYI_BENCH_SEED="$seed" \
      ${KYI_BENCH_PERTURB:+KYI_BENCH_PERTURB=$KYI_BENCH_PERTURB} \
      ${KYI_BENCH_ALLOC:+KYI_BENCH_ALLOC=$KYI_BENCH_ALLOC} \
      LD_PRELOAD=build-bench/lua/kyibench_time.so valgrind --tool=callgrind \
      --collect-atstart=no --dump-instr=no --callgrind-out-file="$dir/cg" \
      "$@" >"$dir/count.out" 2>"$dir/valgrind.log"; then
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
  for variant in module limit; do
    count "scale-$key-$variant" "$first" lua5.2 bench/run.lua count scale "$key" "$variant" & pids+=($!)
  done
done
for seed in $SEEDS; do count "main-$seed" "$seed" lua5.2 bench/run.lua count & pids+=($!); done
# the same with unmeasured code changed, and with the C library's allocator
KYI_BENCH_PERTURB=3000 count perturbed "$first" lua5.2 bench/run.lua count & pids+=($!)
KYI_BENCH_ALLOC=libc count libc "$first" lua5.2 bench/run.lua count & pids+=($!)
KYI_BENCH_ALLOC=libc KYI_BENCH_PERTURB=3000 count libc-perturbed "$first" lua5.2 bench/run.lua count & pids+=($!)
# the other Luas: kyi.so and the benchmark's C module built for each
bash scripts/build.sh build-bench-5.4 -DKYI_LUA=5.4 -DKYI_BENCH=ON -DKYI_TESTS=OFF
bash scripts/build.sh build-bench-luajit -DKYI_LUA=luajit -DKYI_BENCH=ON -DKYI_TESTS=OFF
# (instructions on 5.4 alone: LuaJIT's change from run to run, its compiler's and its
# allocator's choices with them)
LUA_CPATH="$PWD/build-bench-5.4/lua/?.so;;" count other-5.4 "$first" lua5.4 bench/others.lua count & pids+=($!)
for p in "${pids[@]}"; do wait "$p"; done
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
  exit 1
fi
for f in "$export_work"/cg.*; do
  awk '/^desc: Trigger: Client Request: / { label = $5 } /^totals: / { total = $2 }
       END { if (label != "") printf "%s\t%s\n", label, total }' "$f"
done >"$work/export-counts"
rm -rf "$export_work"

# ---- the recorder: each call recorded against the same call made directly ----
# (scripts/record-bench.sh, which builds build-record-bench/ and prints the table with
# its targets)
bash scripts/record-bench.sh >"$work/recording.md"

# the first seed's lines first: they make the tables
{ for seed in $SEEDS; do cat "$work/main-$seed/counts"; done
  for key in $SCALED; do cat "$work/scale-$key"-*/counts; done; } >"$work/counts"
{
  echo "# Benchmarks"
  echo
  echo "Written by \`bash scripts/bench.sh\` (see the README's Benchmarks section); do not edit,"
  echo "run it again."
  echo
  echo "## Lua 5.2: kyi against plain C, the limit and pure Lua"
  echo
  lua5.2 bench/run.lua report "$work/counts" "$work/perturbed/counts" "$work/libc/counts" \
    "$work/libc-perturbed/counts"
  echo
  echo "## Lua 5.4 and LuaJIT: kyi's decoders against pure Lua and ffi decoders"
  echo
  echo "The same records, loops and counting as above, with the kyi.so built for each Lua"
  echo "(\`bench/others.lua\`). Pure Lua is \`bench/peer.lua\` (on 5.4 its bit operations are the"
  echo "operators, through a function each as \`bit32\`'s are on 5.2; on LuaJIT the \`bit\`"
  echo "library's); FFI is \`bench/peer_ffi.lua\`, a struct of each record's layout laid over"
  echo "the string with LuaJIT's \`ffi\`. Ratios are the decoder's cost over kyi's: below 1, the"
  echo "decoder is the faster. LuaJIT keeps its own allocator."
  echo
  LUA_CPATH="$PWD/build-bench-5.4/lua/?.so;;" lua5.4 bench/others.lua report "$work/other-5.4/counts"
  for jit in on off; do
    echo
    LUA_CPATH="$PWD/build-bench-luajit/lua/?.so;;" KYI_BENCH_JIT=$jit luajit bench/others.lua report
  done
  echo
  echo "## kyi.export: export.metrics against get_metrics"
  echo
  lua5.2 bench/export.lua report "$work/export-counts"
  echo
  echo "## Recording: a call through the recorder against the same call made directly"
  echo
  echo "\`bash scripts/record-bench.sh\` (\`bench/record.lua\`): each call in a loop on the"
  echo "simulated engine, once directly and once through the recorder in front of it, in"
  echo "instructions (the difference of a loop of N and one of 3N calls) and in processor time"
  echo "per call, with the session bytes written per call. Targets: recorded at most 3 times"
  echo "the instructions of direct for \`var_set\`, \`wrs_rate\` and \`get_log\`, 5 times for"
  echo "\`event_get\` and \`get_metrics\`, and at most twice the URL event's 244 bytes written"
  echo "per \`event_get\`. The time of a recorded call is mostly its \`write\`."
  echo
  cat "$work/recording.md"
} >"$work/benchmarks.md"
mv "$work/benchmarks.md" docs/benchmarks.md
cat docs/benchmarks.md
