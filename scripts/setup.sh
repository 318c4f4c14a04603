#!/usr/bin/env bash
# Installs the Debian packages that kyi needs for one purpose (apt-get, as root or
# through sudo); does nothing for packages already there. Its messages go to standard
# error, so that the output of the command it runs before stays that command's own.
#
#   bash scripts/setup.sh         building kyi.so for Lua 5.2 and running scripts on it
#                                 (scripts/run-agent.sh, the install instructions)
#   bash scripts/setup.sh test    that and all that scripts/test.sh needs: busted and
#                                 GoogleTest, every other Lua (Debian's busted runs on
#                                 each), clang for the Clang build, the sanitizers and
#                                 the fuzzers, luarocks for the install check
#   bash scripts/setup.sh bench   that and valgrind, for scripts/bench.sh and
#                                 scripts/record-bench.sh (the recorder they measure is
#                                 built with the tests, and the other Luas are measured)
set -euo pipefail
build=(cmake make g++ pkg-config lua5.2 liblua5.2-dev)
test=(lua-busted libgtest-dev binutils luarocks
      clang libclang-rt-14-dev rapidjson-dev
      lua5.1 liblua5.1-0-dev luajit libluajit-5.1-dev lua-compat53-dev lua5.3 liblua5.3-dev
      lua5.4 liblua5.4-dev)
# kyi.export's tests: promtool and the servers of the end-to-end test (prometheus,
# prometheus-node-exporter; their services are kept from starting, see below), lua-cjson
# for the JSON lines, curl for the servers' HTTP API.
test+=(prometheus prometheus-node-exporter lua-cjson curl)

case "${1:-build}" in
  build) packages=("${build[@]}") ;;
  test) packages=("${build[@]}" "${test[@]}") ;;
  bench) packages=("${build[@]}" "${test[@]}" valgrind) ;;
  *) echo "usage: bash scripts/setup.sh [build|test|bench]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "setup: installing ${missing[*]}" >&2
$sudo apt-get update -qq >&2
# Installing prometheus and its exporter must not leave their daemons running on the
# default ports: without a policy of its own the machine gets one that refuses every
# service start for the time of the install.
policy=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  policy=/usr/sbin/policy-rc.d
  trap '$sudo rm -f "$policy"' EXIT
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 0755 "$policy"
fi
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
