#!/usr/bin/env bash
# Installs what building and testing kyi needs on a Debian machine (apt-get, as root or
# through sudo), for every Lua it builds for (Debian's busted runs on each of them);
# does nothing for packages already there.
set -euo pipefail
packages=(cmake make g++ pkg-config lua5.2 liblua5.2-dev lua-busted libgtest-dev binutils luarocks
          clang libclang-rt-14-dev
          lua5.1 liblua5.1-0-dev luajit libluajit-5.1-dev lua-compat53-dev lua5.3 liblua5.3-dev
          lua5.4 liblua5.4-dev)
# kyi.export's tests: promtool and the servers of the end-to-end test (prometheus,
# prometheus-node-exporter; their services are kept from starting, see below), lua-cjson
# for the JSON lines, curl for the servers' HTTP API.
export_packages=(prometheus prometheus-node-exporter lua-cjson curl)
packages+=("${export_packages[@]}")
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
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
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
