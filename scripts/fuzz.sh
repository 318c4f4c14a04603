#!/usr/bin/env bash
# The fuzz stage: builds the libFuzzer harnesses of fuzz/ (clang, AddressSanitizer,
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each one for a bounded time on a
# temporary copy of its seed corpus, as many at once as there are cores. Prints the
# executions of every harness and fails when any of them finds a crash, a sanitizer
# report or a leak; the input that did it is kept in build-fuzz/crashes/<harness>/.
#
# Before that it checks the seeds against their layouts (fuzz/inputs.def), and fails when
# fuzz/corpus/ is not what fuzz/make_corpus.lua writes, byte for byte, or when a harness
# does not read one of its seeds to the last byte and no further.
#
#   bash scripts/fuzz.sh                 every harness, KYI_FUZZ_SECONDS (30) each
#   bash scripts/fuzz.sh get_log logparse   only those
#
# Reproduce a finding with: build-fuzz/fuzz_<harness> build-fuzz/crashes/<harness>/<file>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KYI_FUZZ_BUILD:-build-fuzz}
seconds=${KYI_FUZZ_SECONDS:-30}
jobs=$(nproc)

started=$(date +%s)
cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
build=$(cd "$build" && pwd)
built=$(date +%s)

if [ $# -gt 0 ]; then harnesses=("$@"); else mapfile -t harnesses < "$build/harnesses.txt"; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r fuzz/corpus "$work/corpus"
rm -rf "$build/crashes"

# Allocations above 32 MB fail, as they would on a small machine: counts from the
# engine that size the module's buffers then exercise its allocation failures instead
# of exhausting the machine. (libFuzzer itself needs 20 MB in one piece.)
export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=32:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# the seeds
lua5.2 fuzz/make_corpus.lua "$work/made" >/dev/null
if ! diff -r "$work/made" fuzz/corpus > "$work/made.diff"; then
  echo "== fuzz: fuzz/corpus/ is not what fuzz/make_corpus.lua writes (run it and commit):"
  cat "$work/made.diff"
  exit 1
fi
mismatched=0
for name in "${harnesses[@]}"; do
  seeds=(fuzz/corpus/"$name"/*)
  [ -e "${seeds[0]}" ] || continue
  if ! KYI_FUZZ_CHECK_SEEDS=1 "$build/fuzz_$name" "${seeds[@]}" > "$work/$name.seeds" 2>&1; then
    mismatched=1
    echo "---- $name: a seed that does not match its layout"
    grep -E '^(Running: |fuzz: )' "$work/$name.seeds" | tail -n 2 || true
  fi
done
[ $mismatched -eq 0 ] || exit 1

run_one() {
  local name=$1 corpus="$work/corpus/$1" crashes="$build/crashes/$1"
  mkdir -p "$corpus" "$crashes"
  if "$build/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 \
       -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" \
       > "$work/$name.log" 2>&1; then
    echo ok > "$work/$name.rc"
    rmdir "$crashes" 2>/dev/null || true
  else
    echo failed > "$work/$name.rc"
  fi
}
export -f run_one
export build seconds work

echo "== fuzz: ${#harnesses[@]} harnesses, ${seconds} s each, $jobs at a time (build $((built - started)) s)"
printf '%s\n' "${harnesses[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}

status=0
printf '%-26s %12s %10s %6s %8s  %s\n' harness executions "exec/s" cov corpus result
for name in "${harnesses[@]}"; do
  log="$work/$name.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\) .*/\1/p' <<< "$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<< "$last")
  result=$(cat "$work/$name.rc" 2>/dev/null || echo failed)
  printf '%-26s %12s %10s %6s %8s  %s\n' "$name" "${runs:--}" "${rate:--}" "${cov:--}" \
    "${corp:--}" "$result"
  if [ "$result" != ok ]; then
    status=1
    echo "---- $name: the end of its log; the input is in $build/crashes/$name/"
    grep -v -E '^#[0-9]+|^INFO:' "$log" | tail -n 40
    echo "----"
  fi
done
echo "== fuzz stage: $(( $(date +%s) - started )) s"
exit $status
