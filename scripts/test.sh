#!/usr/bin/env bash
# The whole test suite: sets up the machine, builds, and runs every test twice: in a
# plain build (with the binary-rule checks), then in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, where LeakSanitizer fails the run on any leak.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
echo "== plain build"
bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs"
echo "== install through CMake and luarocks into temporary trees"
bash scripts/install-check.sh
echo "== sanitizer build (ASan, UBSan, leak check)"
bash scripts/build.sh build-asan -DKYI_SANITIZE=ON
ctest --test-dir build-asan --output-on-failure -j "$jobs"
bash scripts/fuzz.sh
