#!/usr/bin/env bash
# Installs kyi into temporary trees, through CMake and through luarocks, and loads the
# installed module from each in a fresh interpreter whose package.cpath names only that
# tree:
#   1. CMake, prefix /usr, default options (staged with DESTDIR): exactly kyi.so, in
#      lua5.2's C module directory, with its $ORIGIN run path, and kyi/export.lua in
#      its Lua module directory; no simulated engine;
#   2. CMake with KYI_INSTALL_SIM=ON: kyi.so, libkyi.so and kyisim.so side by side;
#   3. luarocks make with KYI_INSTALL_SIM=ON, into a local tree (nothing is downloaded);
#   4. 1 and 2 for each other Lua (KYI_LUA 5.1, luajit, 5.3, 5.4), into its own C
#      module directory and loaded by its own interpreter; 3 for Lua 5.4.
# In 2 and 3 the module opens a handle on the installed simulated engine, and the
# libraries it runs on must be the installed ones, not those of a build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kyi-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

fail() { echo "install-check: $*" >&2; exit 1; }

# Loads kyi from directory $1 only, in interpreter $2 (lua5.2 when not given), and
# checks where its libraries came from.
require_from() {
  local dir
  dir=$(realpath "$1")
  env -u LUA_PATH -u LUA_PATH_5_2 -u LUA_CPATH -u LUA_CPATH_5_2 -u LUA_PATH_5_3 \
    -u LUA_CPATH_5_3 -u LUA_PATH_5_4 -u LUA_CPATH_5_4 -u LD_LIBRARY_PATH \
    "${2:-lua5.2}" - "$dir" <<'EOF' || fail "require \"kyi\" from $1 in ${2:-lua5.2} failed"
local dir = ...
package.path = ""
package.cpath = dir .. "/?.so"
local kyi = require "kyi"
local sim = require "kyisim"
local h = assert(kyi.open())
local v = assert(h:version())
h:close()
assert(sim.handles().opened == 1, "the steering module drives another engine")
local maps = assert(io.open("/proc/self/maps")):read("*a")
for _, lib in ipairs({ "kyi.so", "libkyi.so", "kyisim.so" }) do
  local seen = {}
  for path in maps:gmatch("(/%S*/" .. lib:gsub("%.", "%%.") .. ")\n") do seen[path] = true end
  local n = 0
  for path in pairs(seen) do
    n = n + 1
    assert(path == dir .. "/" .. lib, lib .. " loaded from " .. path)
  end
  assert(n == 1, lib .. " is not loaded")
end
print(("  require \"kyi\" from %s: engine %s, module %s"):format(dir, v.version, v.kyiversion))
EOF
}

jobs=$(nproc)
cmod=$(pkg-config --variable=INSTALL_CMOD lua5.2)
lmod=$(pkg-config --variable=INSTALL_LMOD lua5.2)
lua_prefix=$(pkg-config --variable=prefix lua5.2)

echo "  CMake build"
cmake -S "$src" -B "$tmp/build" -DCMAKE_INSTALL_PREFIX="$lua_prefix" -DKYI_TESTS=OFF >/dev/null
cmake --build "$tmp/build" -j "$jobs" >/dev/null

echo "  CMake install, default options, prefix $lua_prefix"
DESTDIR="$tmp/stage" cmake --install "$tmp/build" >/dev/null
found=$(cd "$tmp/stage" && find . -type f | sed 's|^\.||' | sort)
[ "$found" = "$(printf '%s\n' "$cmod/kyi.so" "$lmod/kyi/export.lua" | sort)" ] ||
  fail "expected only $cmod/kyi.so and $lmod/kyi/export.lua, installed: $found"
runpath=$(readelf -d "$tmp/stage$cmod/kyi.so" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN' ] || fail "installed kyi.so has run path '$runpath'"
echo "  installed $cmod/kyi.so alone (run path \$ORIGIN) and $lmod/kyi/export.lua"

echo "  CMake install with the simulated engine"
cmake -S "$src" -B "$tmp/build" -DKYI_INSTALL_SIM=ON >/dev/null
cmake --install "$tmp/build" --prefix "$tmp/cmake-tree" >/dev/null
require_from "$tmp/cmake-tree${cmod#"$lua_prefix"}"

echo "  luarocks make with the simulated engine"
# luarocks builds in the directory it runs in: a copy of the checkout keeps its build
# directory out of the working tree.
mkdir "$tmp/src"
tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$tmp/src" -xf -
(cd "$tmp/src" && luarocks --lua-version 5.2 --tree "$tmp/rocks" make \
   rockspec/kyi-scm-1.rockspec KYI_INSTALL_SIM=ON >"$tmp/luarocks.log" 2>&1) \
  || { cat "$tmp/luarocks.log" >&2; fail "luarocks make failed"; }
require_from "$tmp/rocks/lib/lua/5.2"
[ -f "$tmp/rocks/share/lua/5.2/kyi/export.lua" ] || fail "luarocks installed no kyi/export.lua"

for v in 5.1 luajit 5.3 5.4; do
  exe=lua$v pc=lua$v
  [ "$v" = luajit ] && exe=luajit pc=luajit
  cmod=$(pkg-config --variable=INSTALL_CMOD "$pc")
  lmod=$(pkg-config --variable=INSTALL_LMOD "$pc")
  echo "  CMake build, install and load for Lua $v"
  cmake -S "$src" -B "$tmp/build-$v" -DKYI_LUA="$v" -DCMAKE_INSTALL_PREFIX="$lua_prefix" \
    -DKYI_TESTS=OFF >/dev/null
  cmake --build "$tmp/build-$v" -j "$jobs" >/dev/null
  DESTDIR="$tmp/stage-$v" cmake --install "$tmp/build-$v" >/dev/null
  found=$(cd "$tmp/stage-$v" && find . -type f | sed 's|^\.||' | sort)
  [ "$found" = "$(printf '%s\n' "$cmod/kyi.so" "$lmod/kyi/export.lua" | sort)" ] ||
    fail "Lua $v: expected only $cmod/kyi.so and $lmod/kyi/export.lua, installed: $found"
  cmake -S "$src" -B "$tmp/build-$v" -DKYI_INSTALL_SIM=ON >/dev/null
  cmake --install "$tmp/build-$v" --prefix "$tmp/cmake-tree-$v" >/dev/null
  require_from "$tmp/cmake-tree-$v${cmod#"$lua_prefix"}" "$exe"
done

echo "  luarocks make for Lua 5.4"
(cd "$tmp/src" && rm -rf build.luarocks && luarocks --lua-version 5.4 --tree "$tmp/rocks54" make \
   rockspec/kyi-scm-1.rockspec KYI_INSTALL_SIM=ON >"$tmp/luarocks54.log" 2>&1) \
  || { cat "$tmp/luarocks54.log" >&2; fail "luarocks make for Lua 5.4 failed"; }
require_from "$tmp/rocks54/lib/lua/5.4" lua5.4
echo "  install check passed"
