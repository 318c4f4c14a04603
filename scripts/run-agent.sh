#!/usr/bin/env bash
# Installs what building and running kyi needs (scripts/setup.sh: nothing for the tests),
# builds kyi and runs the example agent against the simulated engine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
bash scripts/build.sh build
LUA_CPATH="$PWD/build/lua/?.so;;" exec lua5.2 examples/agent.lua "$@"
