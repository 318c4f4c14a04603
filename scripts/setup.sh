#!/usr/bin/env bash
# Installs what building and testing kyi needs on a Debian machine (apt-get, as root or
# through sudo), for every Lua it builds for (Debian's busted runs on each of them);
# does nothing for packages already there.
set -euo pipefail
packages=(cmake make g++ pkg-config lua5.2 liblua5.2-dev lua-busted libgtest-dev binutils luarocks
          clang libclang-rt-14-dev rapidjson-dev
          lua5.1 liblua5.1-0-dev luajit libluajit-5.1-dev lua-compat53-dev lua5.3 liblua5.3-dev
          lua5.4 liblua5.4-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
