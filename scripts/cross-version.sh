#!/usr/bin/env bash
# The cross-version check: runs tests/cross_version.lua with kyi.so of the 5.2 build
# tree (build/) and with that of each other version's build tree (build-lua5.1,
# build-luajit, build-lua5.3, build-lua5.4), each under its own interpreter, and fails
# unless every output is byte for byte the output of 5.2.
#
#   bash scripts/cross-version.sh [VERSION...]    (default: 5.1 luajit 5.3 5.4)
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- 5.1 luajit 5.3 5.4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The test files are found by a relative path: error messages hold their chunk names,
# which each Lua cuts to its own length, so a long checkout path would differ by Lua.
run() {   # version build-directory
  local exe=lua$1
  [ "$1" = luajit ] && exe=luajit
  env -u LUA_PATH_5_3 -u LUA_PATH_5_4 -u LUA_CPATH_5_3 -u LUA_CPATH_5_4 \
    LUA_PATH="tests/lua/?.lua;;" LUA_CPATH="$PWD/$2/lua/?.so;;" \
    "$exe" tests/cross_version.lua > "$work/$1.out"
}

run 5.2 build
status=0
for v in "$@"; do
  dir=build-lua$v
  [ "$v" = luajit ] && dir=build-luajit
  run "$v" "$dir"
  if cmp -s "$work/5.2.out" "$work/$v.out"; then
    echo "  $v: the same $(wc -l < "$work/$v.out") lines as 5.2"
  else
    echo "  $v differs from 5.2:"
    diff "$work/5.2.out" "$work/$v.out" | head -40 | cut -c1-300
    status=1
  fi
done
exit $status
