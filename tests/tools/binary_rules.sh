#!/usr/bin/env bash
# Checks the binary rules of the module and the engine library, for the Lua the module
# was built for (KYI_LUA: 5.2 when not given):
#  - kyi.so needs only libkyi.so, the Lua library (liblua5.2.so.0 for 5.2; none for the
#    others, whose interpreters provide the Lua API) and libc (no libstdc++, no
#    libgcc_s), with the run-time search path $ORIGIN;
#  - for 5.2 its Lua symbols are of version LUA_5.2; for the others every symbol it
#    leaves undefined is one of the Lua API or found in libkyi.so or the C library;
#  - it exports exactly luaopen_kyi, inet_ntop_ and kyi_lua_stats_to_metrics;
#  - of libkyi.so it uses only the calls declared in the engine header;
#  - libkyi.so has the soname libkyi.so and no symbol versioning.
set -u
module=$1 engine=$2 header=$3 lua=${4:-5.2}
fail=0
no() { echo "FAIL: $*"; fail=1; }

needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
want="libc.so.6 libkyi.so "
[ "$lua" = 5.2 ] && want="libc.so.6 libkyi.so liblua5.2.so.0 "
[ "$needed" = "$want" ] || no "kyi.so needs: $needed"

runpath=$(readelf -d "$module" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
[ "$runpath" = '$ORIGIN' ] || no "kyi.so run-time search path: '$runpath'"

exports=$(nm -D --defined-only "$module" | awk '$2 ~ /[TDBRVW]/ {print $3}' | sort | tr '\n' ' ')
[ "$exports" = "inet_ntop_ kyi_lua_stats_to_metrics luaopen_kyi " ] || no "kyi.so exports: $exports"

lua_syms=$(nm -D --undefined-only "$module" | awk '{print $2}' | grep -E '^(lua_|luaL_)')
[ -n "$lua_syms" ] || no "kyi.so uses no Lua symbol"
if [ "$lua" = 5.2 ]; then
  bad_lua=$(echo "$lua_syms" | grep -v '@LUA_5\.2$')
  [ -z "$bad_lua" ] || no "Lua symbols without version LUA_5.2: $bad_lua"
else
  # linked without --no-undefined: whatever is undefined must be Lua's, the engine's or
  # the C library's
  engine_defs=$(nm -D --defined-only "$engine" | awk '{print $3}')
  for s in $(nm -D --undefined-only "$module" | awk '$1 == "U" {print $2}'); do
    case $s in
      lua_*|luaL_*|*@GLIBC_*) ;;
      *) echo "$engine_defs" | grep -qx "$s" || no "kyi.so leaves $s undefined" ;;
    esac
  done
fi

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
