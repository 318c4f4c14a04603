#!/usr/bin/env bash
# Checks the binary rules of the module and the engine library:
#  - kyi.so needs only libkyi.so, liblua5.2.so.0 and libc (no libstdc++, no libgcc_s),
#    with the run-time search path $ORIGIN;
#  - its Lua symbols are of version LUA_5.2;
#  - it exports exactly luaopen_kyi, inet_ntop_ and kyi_lua_stats_to_metrics;
#  - of libkyi.so it uses only the calls declared in the engine header;
#  - libkyi.so has the soname libkyi.so and no symbol versioning.
set -u
module=$1 engine=$2 header=$3
fail=0
no() { echo "FAIL: $*"; fail=1; }

needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[ "$needed" = "libc.so.6 libkyi.so liblua5.2.so.0 " ] || no "kyi.so needs: $needed"

runpath=$(readelf -d "$module" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
[ "$runpath" = '$ORIGIN' ] || no "kyi.so run-time search path: '$runpath'"

exports=$(nm -D --defined-only "$module" | awk '$2 ~ /[TDBRVW]/ {print $3}' | sort | tr '\n' ' ')
[ "$exports" = "inet_ntop_ kyi_lua_stats_to_metrics luaopen_kyi " ] || no "kyi.so exports: $exports"

lua_syms=$(nm -D --undefined-only "$module" | awk '{print $2}' | grep -E '^(lua_|luaL_)')
[ -n "$lua_syms" ] || no "kyi.so uses no Lua symbol"
bad_lua=$(echo "$lua_syms" | grep -v '@LUA_5\.2$')
[ -z "$bad_lua" ] || no "Lua symbols without version LUA_5.2: $bad_lua"

declared=$(sed 's:/\*.*\*/::g' "$header" | grep -oE '\b(kyi_[a-z0-9_]+|tb_[a-z_]+|Blp[A-Za-z]+)\(' | tr -d '(' | sort -u)
engine_syms=$(nm -D --defined-only "$engine" | awk '{print $3}' | sort -u)
used=$(nm -D --undefined-only "$module" | awk '{print $2}' | sed 's/@.*//' | sort -u)
for s in $(comm -12 <(echo "$used") <(echo "$engine_syms")); do
  echo "$declared" | grep -qx "$s" || no "kyi.so uses $s of libkyi.so, which the engine interface does not declare"
done
for s in $declared; do
  echo "$engine_syms" | grep -qx "$s" || no "libkyi.so lacks $s"
done

soname=$(readelf -d "$engine" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libkyi.so" ] || no "libkyi.so soname: '$soname'"
readelf -V "$engine" | grep -q 'Version definition' && no "libkyi.so has symbol versions"

[ $fail = 0 ] && echo "binary rules hold"
exit $fail
