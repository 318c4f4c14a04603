#!/usr/bin/env bash
# The whole test suite: sets up the machine, builds, and runs every test in a plain
# build for Lua 5.2 (with the binary-rule checks), then in a plain build for each other
# Lua (5.1, LuaJIT, 5.3, 5.4) and compares the results of every function across them,
# then in a 5.2 build with AddressSanitizer and UndefinedBehaviorSanitizer, where
# LeakSanitizer fails the run on any leak, and last runs the fuzz stage.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
echo "== plain build"
bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs"
for v in 5.1 luajit 5.3 5.4; do
  dir=build-lua$v
  [ "$v" = luajit ] && dir=build-luajit
  started=$(date +%s)
  echo "== plain build for Lua $v"
  bash scripts/build.sh "$dir" -DKYI_LUA="$v"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  echo "== Lua $v: $(( $(date +%s) - started )) s"
done
echo "== the same results on every Lua"
bash scripts/cross-version.sh
echo "== install through CMake and luarocks into temporary trees"
bash scripts/install-check.sh
echo "== sanitizer build (ASan, UBSan, leak check)"
bash scripts/build.sh build-asan -DKYI_SANITIZE=ON
ctest --test-dir build-asan --output-on-failure -j "$jobs"
bash scripts/fuzz.sh
