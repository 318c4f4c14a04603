#!/usr/bin/env bash
# Binary rules of the recording engine library: it takes the place of libkyi.so, so it
# has that soname and no symbol versions, exports exactly the calls of the engine header
# and its own mark kyi_recorder (by which it knows a recorder named as the engine), and
# needs nothing but libc (the C++ runtime is linked in).
set -u
lib=$1 header=$2
fail=0
no() { echo "FAIL: $*"; fail=1; }
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libkyi.so ] || no "soname: '$soname'"
readelf -V "$lib" | grep -q 'Version definition' && no "symbol versions defined"
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v '^ld-linux' | sort | tr '\n' ' ')
[ "$needed" = "libc.so.6 " ] || no "needs: $needed"
declared=$({ sed 's:/\*.*\*/::g' "$header" | grep -oE '\b(kyi_[a-z0-9_]+|tb_[a-z_]+|Blp[A-Za-z]+)\(' | tr -d '('
            echo kyi_recorder; } | sort -u)
exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
[ "$declared" = "$exports" ] || no "exports differ from the header: $(diff <(echo "$declared") <(echo "$exports") | grep '^[<>]' | tr '\n' ' ')"
[ $fail = 0 ] && echo "recorder binary rules hold"
exit $fail
