/* kyisim: the Lua module through which tests (and script authors' tests) steer the
 * simulated engine and read its journal. It ships beside the stand-in libkyi.so and is
 * linked against it; kyi.so never refers to it.
 *
 *   sim.reset()                  default engine, empty journal, no steered answers
 *   sim.push(call, answer)       one-shot answer for the next call of that name (FIFO)
 *   sim.set(call, answer | nil)  standing answer for every call of that name
 *   sim.journal([call])          list of journal entries, all or of one call name
 *   sim.clear_journal()
 *   sim.fast(on)                 journaling off (true) or on (false)
 *   sim.control(name, args)      feed a subsystem's default engine; returns its result
 *   sim.handles()                {opened=, closed=, live=, bad_handle=}
 *   sim.var_defs(list | nil)     filter variable definitions for the next require "kyi"
 */
#include <math.h>

#include "kyi_compat.h"

#include "sim.h"

using sim::Value;

static Value to_value(lua_State *L, int idx, int depth);

static Value table_value(lua_State *L, int idx, int depth) {
    if (depth > 16) luaL_error(L, "kyisim: table nested too deeply");
    size_t n = lua_rawlen(L, idx);
    if (n > 0) {
        Value v = Value::new_list();
        v.list.reserve(n);
        for (size_t i = 1; i <= n; i++) {
            lua_rawgeti(L, idx, (int)i);
            v.push(to_value(L, -1, depth + 1));
            lua_pop(L, 1);
        }
        return v;
    }
    Value v = Value::new_map();
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
        if (lua_type(L, -2) == LUA_TSTRING) {
            v.set(lua_tostring(L, -2), to_value(L, -1, depth + 1));
        }
        lua_pop(L, 1);
    }
    return v;
}

static Value to_value(lua_State *L, int idx, int depth) {
    idx = lua_absindex(L, idx);
    switch (lua_type(L, idx)) {
    case LUA_TNUMBER: {
        double d = lua_tonumber(L, idx);
        if (d >= 9223372036854775808.0)
            return Value::integer(d >= 18446744073709551616.0 ? -1 : (int64_t)(uint64_t)d);
        if (d < -9223372036854775808.0) return Value::integer(INT64_MIN);
        return Value::integer((int64_t)d);
    }
    case LUA_TBOOLEAN: return Value::integer(lua_toboolean(L, idx));
    case LUA_TSTRING: {
        size_t n;
        const char *s = lua_tolstring(L, idx, &n);
        return Value::bytes(s, n);
    }
    case LUA_TTABLE: return table_value(L, idx, depth);
    default: return Value();
    }
}

static void push_value(lua_State *L, const Value &v) {
    luaL_checkstack(L, 4, "kyisim");
    switch (v.kind) {
    case Value::INT: kyi_push_i64(L, v.i); break;
    case Value::BYTES: lua_pushlstring(L, v.s.data(), v.s.size()); break;
    case Value::LIST:
        lua_createtable(L, (int)v.list.size(), 0);
        for (size_t i = 0; i < v.list.size(); i++) {
            push_value(L, v.list[i]);
            lua_rawseti(L, -2, (int)i + 1);
        }
        break;
    case Value::MAP:
        lua_createtable(L, 0, (int)v.map.size());
        for (const auto &kv : v.map) {
            push_value(L, kv.second);
            lua_setfield(L, -2, kv.first.c_str());
        }
        break;
    default: lua_pushnil(L);
    }
}

static int s_reset(lua_State *L) {
    (void)L;
    sim::reset_all();
    return 0;
}

static int s_push(lua_State *L) {
    const char *call = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    sim::push_answer(call, to_value(L, 2, 0));
    return 0;
}

static int s_set(lua_State *L) {
    const char *call = luaL_checkstring(L, 1);
    if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TTABLE);
    sim::set_answer(call, to_value(L, 2, 0));
    return 0;
}

static int s_journal(lua_State *L) {
    const char *call = luaL_optstring(L, 1, NULL);
    const std::vector<Value> &entries = sim::journal_entries();
    lua_newtable(L);
    int n = 0;
    for (const Value &e : entries) {
        if (call != NULL) {
            const std::string *name = e.bytes_of("call");
            if (name == nullptr || *name != call) continue;
        }
        push_value(L, e);
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

static int s_clear_journal(lua_State *L) {
    (void)L;
    sim::clear_journal();
    return 0;
}

static int s_fast(lua_State *L) {
    sim::set_journaling(!lua_toboolean(L, 1));
    return 0;
}

static int s_control(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    Value args = lua_isnoneornil(L, 2) ? Value::new_map() : to_value(L, 2, 0);
    Value result;
    if (!sim::call_control(name, args, &result))
        return luaL_error(L, "kyisim: no control named '%s'", name);
    push_value(L, result);
    return 1;
}

static int s_handles(lua_State *L) {
    push_value(L, sim::handle_counts());
    return 1;
}

static int s_var_defs(lua_State *L) {
    if (!lua_isnoneornil(L, 1)) luaL_checktype(L, 1, LUA_TTABLE);
    Value defs = to_value(L, 1, 0);
    if (defs.kind == Value::MAP && defs.map.empty()) defs = Value::new_list();
    sim::set_var_defs(defs);
    return 0;
}

static const luaL_Reg steer[] = {
    {"reset", s_reset},
    {"push", s_push},
    {"set", s_set},
    {"journal", s_journal},
    {"clear_journal", s_clear_journal},
    {"fast", s_fast},
    {"control", s_control},
    {"handles", s_handles},
    {"var_defs", s_var_defs},
    {NULL, NULL}
};

extern "C" __attribute__((visibility("default"))) int luaopen_kyisim(lua_State *L) {
    sim::boot();
    luaL_newlib(L, steer);
    return 1;
}
