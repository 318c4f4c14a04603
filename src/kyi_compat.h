/* The Lua versions kyi.so builds for (5.1, LuaJIT, 5.2, 5.3, 5.4), made to behave as
 * the 5.2 build does. Every difference between them is handled here and nowhere else;
 * the units are written against the Lua 5.2 API.
 *
 *  - The 5.2 functions the 5.1 API (5.1, LuaJIT) lacks come from Debian's
 *    lua-compat53-dev (compat-5.3.h, its functions compiled into each unit as statics).
 *  - Arguments are read as 5.2 reads them: numbers from numbers and from the strings
 *    5.2 converts ("inf" and "nan" are no numbers, a hexadecimal text is a float, never
 *    a wrapping 64-bit integer); texts from strings and from numbers written as 5.2
 *    writes them ("%.14g": 2^31 is "2147483648", not "2147483648.0"); an integer
 *    argument is the number truncated toward zero (5.3 and later would refuse a
 *    fraction); an unsigned argument is the number rounded to the nearest integer
 *    modulo 2^32, the conversion of 5.2 on x86-64 (and lua_Unsigned 32 bits wide, as
 *    there). The replacements keep the 5.2 names, so that the units call them as they
 *    call 5.2's own.
 *  - Argument errors are 5.2's, word for word: luaL_argerror and the checks that raise
 *    it are 5.2's own (5.3 and later name a value's type by the __name of its
 *    metatable and a nameless function by its module field; LuaJIT counts negative
 *    argument numbers from the stack top). luaL_newmetatable leaves no __name field in
 *    the metatables it makes (5.3 and later, and compat-5.3, set one, which would show
 *    among a handle's fields).
 *  - Integral results are Lua integers on 5.3 and later, and stay floats only where
 *    they do not fit a 64-bit integer: kyiL_push_u64 and kyiL_push_i64. */
#ifndef KYI_COMPAT_H
#define KYI_COMPAT_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lua.hpp>

#if LUA_VERSION_NUM == 501
#include <compat-5.3.h>
#endif

/* A 64-bit count or size as a Lua value. */
static inline void kyiL_push_u64(lua_State *L, uint64_t v) {
#if LUA_VERSION_NUM >= 503
    if (v <= (uint64_t)LUA_MAXINTEGER) {
        lua_pushinteger(L, (lua_Integer)v);
        return;
    }
#endif
    lua_pushnumber(L, (lua_Number)v);
}

static inline void kyiL_push_i64(lua_State *L, int64_t v) {
#if LUA_VERSION_NUM >= 503
    lua_pushinteger(L, (lua_Integer)v);
#else
    lua_pushnumber(L, (lua_Number)v);
#endif
}

#if LUA_VERSION_NUM != 502

/* A string read as a number as 5.2 reads it (its luaO_str2d, over the C library's
 * strtod): "inf", "nan" and their kin refused; a hexadecimal text the float it denotes
 * (5.3 and later read one without a point or exponent as a 64-bit integer that wraps:
 * "0xffffffffffffffff" is -1 there, 2^64 in 5.2); spaces around it allowed; the whole
 * string read (the 5.1 API stops at a zero byte, and "12\0x" is no number in 5.2). */
static inline int kyiL_str2number52(const char *s, size_t len, lua_Number *n) {
    char *end;
    if (strpbrk(s, "nN") != NULL) return 0;
    *n = (lua_Number)strtod(s, &end);
    if (end == s) return 0;
    while (*end == ' ' || (*end >= '\t' && *end <= '\r')) end++;
    return end == s + len;
}

/* lua_tonumberx of 5.2: a number as it is, a string by kyiL_str2number52. */
static inline lua_Number kyiL_tonumberx52(lua_State *L, int idx, int *isnum) {
    lua_Number n = 0;
    int ok = lua_type(L, idx) == LUA_TNUMBER;
    if (ok) {
        n = lua_tonumber(L, idx);
    } else if (lua_type(L, idx) == LUA_TSTRING) {
        size_t len;
        const char *s = lua_tolstring(L, idx, &len);
        ok = kyiL_str2number52(s, len, &n);
        if (!ok) n = 0;
    }
    if (isnum != NULL) *isnum = ok;
    return n;
}

/* lua_tolstring of 5.2: a number is written with "%.14g" and replaces the number on the
 * stack, as lua_tolstring does (5.3 and later write an integral float with ".0", 2^31
 * as "2147483648.0" and -0.0 as "-0.0", and an integer with all its digits; 5.2 writes
 * "2147483648", "-0" and 2^53 as "9.007199254741e+15"). */
static inline const char *kyiL_tolstring52(lua_State *L, int idx, size_t *len) {
    if (lua_type(L, idx) == LUA_TNUMBER) {
        char text[32];
        idx = lua_absindex(L, idx);
        snprintf(text, sizeof text, "%.14g", (double)lua_tonumber(L, idx));
        lua_pushstring(L, text);
        lua_replace(L, idx);
    }
    return lua_tolstring(L, idx, len);
}

/* The number to lua_Integer cast of 5.2 as x86-64 performs it: toward zero, and the
 * smallest integer where the number has no 64-bit integer value (NaN included). */
static inline lua_Integer kyiL_num2integer52(lua_Number n) {
    if (!(n >= -9223372036854775808.0 && n < 9223372036854775808.0)) return (lua_Integer)INT64_MIN;
    return (lua_Integer)n;
}

/* The number to lua_Unsigned conversion of 5.2 on x86-64: the low 32 bits of the double
 * n + 2^52 + 2^51, that is n rounded to nearest (ties to even) modulo 2^32 for any
 * |n| < 2^51, and the same bits as 5.2's beyond. */
static inline uint32_t kyiL_num2unsigned52(lua_Number n) {
    double d = (double)n + 6755399441055744.0;
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    return (uint32_t)bits;
}

static inline lua_Integer kyiL_tointegerx52(lua_State *L, int idx, int *isnum) {
#if LUA_VERSION_NUM >= 503
    if (lua_isinteger(L, idx)) {    /* exact, also beyond 2^53 */
        if (isnum != NULL) *isnum = 1;
        return lua_tointegerx(L, idx, NULL);
    }
#endif
    int ok;
    lua_Number n = kyiL_tonumberx52(L, idx, &ok);
    if (isnum != NULL) *isnum = ok;
    return ok ? kyiL_num2integer52(n) : 0;
}

static inline uint32_t kyiL_tounsignedx52(lua_State *L, int idx, int *isnum) {
#if LUA_VERSION_NUM >= 503
    if (lua_isinteger(L, idx)) {
        if (isnum != NULL) *isnum = 1;
        return (uint32_t)(uint64_t)lua_tointegerx(L, idx, NULL);
    }
#endif
    int ok;
    lua_Number n = kyiL_tonumberx52(L, idx, &ok);
    if (isnum != NULL) *isnum = ok;
    return ok ? kyiL_num2unsigned52(n) : 0;
}

/* luaL_argerror of 5.2: the argument number as given (LuaJIT would count a negative
 * one from the stack top), the function's name as the call names it, "?" without one
 * (5.3 and later would look the function up in the loaded modules). */
static inline int kyiL_argerror52(lua_State *L, int arg, const char *extramsg) {
    lua_Debug ar;
    if (!lua_getstack(L, 0, &ar)) return luaL_error(L, "bad argument #%d (%s)", arg, extramsg);
    lua_getinfo(L, "n", &ar);
    if (ar.namewhat != NULL && strcmp(ar.namewhat, "method") == 0) {
        arg--;
        if (arg == 0) return luaL_error(L, "calling '%s' on bad self (%s)", ar.name, extramsg);
    }
    return luaL_error(L, "bad argument #%d to '%s' (%s)", arg, ar.name != NULL ? ar.name : "?", extramsg);
}

/* A type error in 5.2's words: the type's plain name (5.3 and later would give the
 * __name of the value's metatable, "FILE*" for a file). */
static inline int kyiL_typeerror52(lua_State *L, int arg, const char *tname) {
    return kyiL_argerror52(L, arg, lua_pushfstring(L, "%s expected, got %s", tname, luaL_typename(L, arg)));
}

static inline int kyiL_number_expected52(lua_State *L, int arg) {
    return kyiL_typeerror52(L, arg, "number");
}

static inline void kyiL_checktype52(lua_State *L, int arg, int t) {
    if (lua_type(L, arg) != t) kyiL_typeerror52(L, arg, lua_typename(L, t));
}

static inline const char *kyiL_checklstring52(lua_State *L, int arg, size_t *len) {
    const char *s = kyiL_tolstring52(L, arg, len);
    if (s == NULL) kyiL_typeerror52(L, arg, "string");
    return s;
}

static inline const char *kyiL_optlstring52(lua_State *L, int arg, const char *def, size_t *len) {
    if (lua_type(L, arg) <= 0) {    /* none or nil */
        if (len != NULL) *len = def != NULL ? strlen(def) : 0;
        return def;
    }
    return kyiL_checklstring52(L, arg, len);
}

static inline lua_Integer kyiL_checkinteger52(lua_State *L, int arg) {
    int isnum;
    lua_Integer v = kyiL_tointegerx52(L, arg, &isnum);
    if (!isnum) kyiL_number_expected52(L, arg);
    return v;
}

static inline uint32_t kyiL_checkunsigned52(lua_State *L, int arg) {
    int isnum;
    uint32_t v = kyiL_tounsignedx52(L, arg, &isnum);
    if (!isnum) kyiL_number_expected52(L, arg);
    return v;
}

/* A new registry metatable as 5.2 makes it: without a __name field. */
static inline int kyiL_newmetatable52(lua_State *L, const char *name) {
    if (!luaL_newmetatable(L, name)) return 0;
    lua_pushnil(L);
    lua_setfield(L, -2, "__name");
    return 1;
}

static inline void kyiL_pushunsigned52(lua_State *L, uint32_t v) {
    lua_pushinteger(L, (lua_Integer)v);
}

/* From here on the units' calls of these 5.2 functions are the functions above. */
#undef lua_tonumberx
#undef lua_tolstring
#undef lua_tointegerx
#undef lua_tointeger
#undef lua_tounsignedx
#undef lua_tounsigned
#undef luaL_checkinteger
#undef luaL_checkunsigned
#undef luaL_newmetatable
#undef lua_pushunsigned
#undef luaL_argerror
#undef luaL_checktype
#undef luaL_checklstring
#undef luaL_optlstring
#define lua_tonumberx(L, i, isnum) kyiL_tonumberx52((L), (i), (isnum))
#define lua_tolstring(L, i, len) kyiL_tolstring52((L), (i), (len))
#define lua_tointegerx(L, i, isnum) kyiL_tointegerx52((L), (i), (isnum))
#define lua_tointeger(L, i) kyiL_tointegerx52((L), (i), NULL)
#define lua_tounsignedx(L, i, isnum) kyiL_tounsignedx52((L), (i), (isnum))
#define lua_tounsigned(L, i) kyiL_tounsignedx52((L), (i), NULL)
#define luaL_checkinteger(L, arg) kyiL_checkinteger52((L), (arg))
#define luaL_checkunsigned(L, arg) kyiL_checkunsigned52((L), (arg))
#define luaL_newmetatable(L, name) kyiL_newmetatable52((L), (name))
#define lua_pushunsigned(L, v) kyiL_pushunsigned52((L), (v))
#define luaL_argerror(L, arg, msg) kyiL_argerror52((L), (arg), (msg))
#define luaL_checktype(L, arg, t) kyiL_checktype52((L), (arg), (t))
#define luaL_checklstring(L, arg, len) kyiL_checklstring52((L), (arg), (len))
#define luaL_optlstring(L, arg, def, len) kyiL_optlstring52((L), (arg), (def), (len))

#endif /* LUA_VERSION_NUM != 502 */

#endif
