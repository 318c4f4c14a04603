#!/usr/bin/env bash
# The whole test suite: sets up the machine, builds, and runs every test in a plain
# build for Lua 5.2 (with the binary-rule checks), then in a plain build for each other
# Lua (5.1, LuaJIT, 5.3, 5.4) and compares the results of every function across them,
# then in a 5.2 build with AddressSanitizer and UndefinedBehaviorSanitizer, where
# LeakSanitizer fails the run on any leak, and last runs the fuzz stage. After the plain
# build it builds the shipped targets in Release with GCC and with Clang. Every build here
# treats the project's warnings as errors and requires the tests (a user's build does
# neither).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
jobs=$(nproc)
ci=(-DKYI_WERROR=ON -DKYI_TESTS=ON)
echo "== plain build"
bash scripts/build.sh build "${ci[@]}"
ctest --test-dir build --output-on-failure -j "$jobs"
echo "== Release build of the shipped targets with GCC and with Clang"
for cc in gcc clang; do
  cxx=g++
  [ "$cc" = clang ] && cxx=clang++
  started=$(date +%s)
  bash scripts/build.sh "build-release-$cc" -DCMAKE_BUILD_TYPE=Release -DKYI_TESTS=OFF \
    -DKYI_WERROR=ON -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
  echo "== Release, $cc: $(( $(date +%s) - started )) s"
done
for v in 5.1 luajit 5.3 5.4; do
  dir=build-lua$v
  [ "$v" = luajit ] && dir=build-luajit
  started=$(date +%s)
  echo "== plain build for Lua $v"
  bash scripts/build.sh "$dir" -DKYI_LUA="$v" "${ci[@]}"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  echo "== Lua $v: $(( $(date +%s) - started )) s"
done
echo "== the same results on every Lua"
bash scripts/cross-version.sh
echo "== install through CMake and luarocks into temporary trees"
bash scripts/install-check.sh
echo "== sanitizer build (ASan, UBSan, leak check)"
bash scripts/build.sh build-asan -DKYI_SANITIZE=ON "${ci[@]}"
ctest --test-dir build-asan --output-on-failure -j "$jobs"
bash scripts/fuzz.sh
