/* Shared layer of the fuzz harnesses; see harness.h. */
#include "harness.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kyi.h"

namespace fz {

/* ---- input ---- */

uint8_t Input::u8() {
    if (p_ < end_) return *p_++;
    overran_ = true;
    return 0;
}

uint16_t Input::u16() {
    uint16_t lo = u8();
    return (uint16_t)(lo | u8() << 8);
}

uint32_t Input::u32() {
    uint32_t lo = u16();
    return lo | (uint32_t)u16() << 16;
}

uint64_t Input::u64() {
    uint64_t lo = u32();
    return lo | (uint64_t)u32() << 32;
}

double Input::f64() {
    uint64_t bits = u64();
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

std::string Input::blob(size_t max) {
    size_t n = u16();
    if (n > max) n = max;
    if (n > (size_t)(end_ - p_)) {
        n = (size_t)(end_ - p_);
        overran_ = true;
    }
    std::string s((const char *)p_, n);
    p_ += n;
    return s;
}

std::string Input::rest() {
    std::string s((const char *)p_, (size_t)(end_ - p_));
    p_ = end_;
    return s;
}

/* The input of the call that runs, for metamethods that read from it, and its harness. */
static Input *g_input;
static const Harness *g_harness;

/* ---- engine answers ---- */

/* The calls whose answers the input steered, to clear them after it. */
static const char *g_steered[16];
static size_t g_steered_count;

void plan_answers(Input &in, const CallPlan *plans, size_t count) {
    for (size_t i = 0; i < count; i++) {
        const CallPlan &p = plans[i];
        if (g_steered_count == sizeof g_steered / sizeof *g_steered) abort();
        g_steered[g_steered_count++] = p.call;
        unsigned n = in.u8() % (p.max + 1);
        for (unsigned k = 0; k < n; k++) sim::push_answer(p.call, p.make(in));
        if (p.fallback.kind != sim::Value::NIL) sim::set_answer(p.call, p.fallback);
    }
}

void common_keys(Input &in, sim::Value &a, uint8_t flags) {
    if (flags & 1) a.set("status", (int64_t)(int8_t)in.u8());
    if (flags & 2) a.set("error", sim::Value::bytes(in.blob(128)));
}

sim::Value failure() {
    sim::Value a = sim::Value::new_map();
    a.set("status", -1);
    return a;
}

sim::Value error_answer(Input &in) {
    sim::Value a = sim::Value::new_map();
    uint8_t flags = in.u8();
    if (flags & 1) a.set("null", 1);
    if (flags & 2) a.set("text", sim::Value::bytes(in.blob(160)));
    if (flags & 4) a.set("own", sim::Value::bytes(in.blob(300)));
    return a;
}

/* ---- Lua state ---- */

static lua_State *g_L;
static int g_module_ref = LUA_NOREF;
/* The handles inputs run on. An input may close its handle (a metamethod can); the next
 * one then runs on the next handle of the pool. The pool is opened in batches, so that
 * an input that closes a handle allocates nothing for a new one: the simulated engine
 * never frees its handles, and libFuzzer's leak check would run after every such input
 * otherwise. */
enum { POOL_BATCH = 256 };
static int g_pool_ref = LUA_NOREF;
static int g_pool_next = POOL_BATCH;   /* index of the handle in use, 1 to POOL_BATCH */

static void open_pool(lua_State *L) {
    lua_createtable(L, POOL_BATCH, 0);
    for (int i = 1; i <= POOL_BATCH; i++) {
        push_module(L);
        lua_getfield(L, -1, "open");
        lua_call(L, 0, 1);
        if (luaL_testudata(L, -1, "kyi_handle_t*") == NULL) {
            fprintf(stderr, "fuzz: the simulated engine opened no handle\n");
            abort();
        }
        lua_rawseti(L, -3, i);
        lua_pop(L, 1);
    }
    luaL_unref(L, LUA_REGISTRYINDEX, g_pool_ref);
    g_pool_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    g_pool_next = 1;
}

lua_State *state() {
    if (g_L != NULL) return g_L;
    sim::boot();
    lua_State *L = luaL_newstate();
    if (L == NULL) abort();
    luaL_openlibs(L);
    luaL_requiref(L, "kyi", luaopen_kyi, 0);
    g_module_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    open_pool(L);
    lua_settop(L, 0);
    g_L = L;
    return L;
}

void push_module(lua_State *L) { lua_rawgeti(L, LUA_REGISTRYINDEX, g_module_ref); }
void push_handle(lua_State *L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, g_pool_ref);
    lua_rawgeti(L, -1, g_pool_next);
    lua_remove(L, -2);
}

/* Whether to check that each input is a seed that matches its layout (run_input). */
static bool check_seeds() {
    static const bool on = getenv("KYI_FUZZ_CHECK_SEEDS") != NULL;
    return on;
}

/* Before the call the harness has read what the layout describes; only metamethods
 * read on from there, where the zeros past the end are a valid answer too. */
static void check_seed(const Input &in) {
    if (in.left() == 0 && !in.overran()) return;
    if (in.overran())
        fprintf(stderr, "fuzz: the seed is shorter than the layout of %s\n", g_harness->name);
    else
        fprintf(stderr, "fuzz: %zu bytes of the seed are past the layout of %s\n", in.left(),
                g_harness->name);
    abort();
}

void call(lua_State *L, int nargs) {
    if (check_seeds() && g_input != NULL) check_seed(*g_input);
    lua_pcall(L, nargs, 0, 0);
}

/* ---- Lua values ---- */

static int no_op(lua_State *L) {
    (void)L;
    return 0;
}

static const char *const numeric_strings[] = {
    "0", "1", "2", "3", "4", "-1", "255", "256", "65535", "65536", "4294967295",
    "4294967296", "0x10", "1e300", "-1e300", "nan", " 7 ", "1.5", "",
};
#define NUMERIC_STRINGS (sizeof numeric_strings / sizeof numeric_strings[0])

void push_value(Input &in, lua_State *L, int depth) {
    luaL_checkstack(L, 4, "fuzz");
    switch (in.u8() % 13) {
    case 0: lua_pushnil(L); break;
    case 1: lua_pushboolean(L, 0); break;
    case 2: lua_pushboolean(L, 1); break;
    case 3: lua_pushinteger(L, (int8_t)in.u8()); break;
    case 4: lua_pushnumber(L, (lua_Number)in.u32()); break;
    case 5: lua_pushnumber(L, in.f64()); break;
    case 6: {
        std::string s = in.blob(64);
        lua_pushlstring(L, s.data(), s.size());
        break;
    }
    case 7: lua_pushstring(L, numeric_strings[in.u8() % NUMERIC_STRINGS]); break;
    case 8: lua_newtable(L); break;
    case 9: {
        int n = in.u8() % 5;
        lua_createtable(L, n, 0);
        for (int i = 1; i <= n; i++) {
            if (depth > 0) push_value(in, L, depth - 1);
            else lua_pushinteger(L, i);
            lua_rawseti(L, -2, i);
        }
        break;
    }
    case 10: lua_pushcfunction(L, no_op); break;
    case 11:
        /* a userdata of another type */
        memset(lua_newuserdata(L, 8), 0, 8);
        luaL_newmetatable(L, "fuzz.foreign");
        lua_setmetatable(L, -2);
        break;
    default: push_handle(L); break;
    }
}

void push_string_or_other(Input &in, lua_State *L, size_t max) {
    uint8_t sel = in.u8();
    if (sel & 0x80) {
        push_value(in, L);
        return;
    }
    std::string s = in.blob(max);
    lua_pushlstring(L, s.data(), s.size());
}

void push_number_or_other(Input &in, lua_State *L) {
    uint8_t sel = in.u8();
    if (sel & 0x80) {
        push_value(in, L);
        return;
    }
    switch (sel % 4) {
    case 0: lua_pushnumber(L, (lua_Number)in.u32()); break;
    case 1: lua_pushinteger(L, (int8_t)in.u8()); break;
    case 2: lua_pushnumber(L, in.f64()); break;
    default: lua_pushstring(L, numeric_strings[in.u8() % NUMERIC_STRINGS]); break;
    }
}

enum { MT_NONE, MT_VALUE, MT_RAISE, MT_COLLECT, MT_CLOSE, MT_MODES };

/* __index(t, key): upvalue 1 is the mode. */
static int index_meta(lua_State *L) {
    switch ((int)lua_tointeger(L, lua_upvalueindex(1))) {
    case MT_VALUE:
        if (g_input == NULL) return 0;
        push_value(*g_input, L, 1);
        return 1;
    case MT_RAISE:
        return luaL_error(L, "fuzz: __index raised");
    case MT_COLLECT:
        lua_gc(L, LUA_GCCOLLECT, 0);
        return 0;
    case MT_CLOSE:
        push_handle(L);
        lua_getfield(L, -1, "close");
        lua_insert(L, -2);
        lua_pcall(L, 1, 0, 0);
        return 0;
    default:
        return 0;
    }
}

void maybe_metatable(Input &in, lua_State *L) {
    int mode = in.u8() % MT_MODES;
    if (mode == MT_NONE) return;
    lua_createtable(L, 0, 1);
    lua_pushinteger(L, mode);
    lua_pushcclosure(L, index_meta, 1);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
}

void field(Input &in, lua_State *L, const char *key, void (*push)(Input &, lua_State *)) {
    if (in.u8() == 0) return;
    push(in, L);
    lua_setfield(L, -2, key);
}

/* ---- running an input ---- */

const Harness *find_harness(const char *name) {
    for (size_t i = 0; i < lua_harness_count; i++)
        if (strcmp(lua_harnesses[i].name, name) == 0) return &lua_harnesses[i];
    for (size_t i = 0; i < engine_harness_count; i++)
        if (strcmp(engine_harnesses[i].name, name) == 0) return &engine_harnesses[i];
    return NULL;
}

/* A handle that the input closed is replaced for the next one. */
static void keep_handle_open(lua_State *L) {
    push_handle(L);
    kyi_handle_t **ud = (kyi_handle_t **)luaL_testudata(L, -1, "kyi_handle_t*");
    bool closed = ud == NULL || *ud == NULL;
    lua_pop(L, 1);
    if (!closed) return;
    if (g_pool_next < POOL_BATCH) g_pool_next++;
    else open_pool(L);
}

/* The engine as the next input expects it, without a full reset: no answer left
 * queued or standing, and the error texts (of the handle and of calls without one)
 * that an answer may have set put back as a fresh engine has them. */
static void clear_steering(lua_State *L) {
    for (size_t i = 0; i < g_steered_count; i++) {
        sim::set_answer(g_steered[i], sim::Value());
        while (sim::answer(g_steered[i]) != NULL) {}
        /* The engine keeps the last answer it took for each call. Ending every input
         * with the same one keeps the number of allocations and frees of an input
         * equal, so that libFuzzer's leak check only runs where memory is lost. */
        sim::push_answer(g_steered[i], failure());
        sim::answer(g_steered[i]);
    }
    g_steered_count = 0;
    sim::Value a = sim::Value::new_map();
    a.set_text("error", "no error");
    push_handle(L);
    kyi_handle_t *h = *(kyi_handle_t **)lua_touserdata(L, -1);
    lua_pop(L, 1);
    sim::push_answer("kyi_log_available", a);
    kyi_log_available(h);
    a.set("status", 1);
    sim::push_answer("BlpAddFailureCountFile", a);
    BlpAddFailureCountFile();
}

void run_input(const Harness &h, const uint8_t *data, size_t size) {
    lua_State *L = state();
    Input in(data, size);
    g_input = &in;
    g_harness = &h;
    h.run(in, L);
    g_input = NULL;
    lua_settop(L, 0);
    /* what the call left behind, the heap guards among it, is collected now */
    lua_gc(L, LUA_GCCOLLECT, 0);
    /* The engine must never see a handle after it was closed: the module holds the
     * engine handle only in the userdata, and a closed one is gone for good. */
    sim::Value counts = sim::handle_counts();
    if (counts.integer_or("bad_handle", 0) != 0) {
        fprintf(stderr, "fuzz: the module handed the engine a handle that is not open\n");
        abort();
    }
    keep_handle_open(L);
    clear_steering(L);
    sim::clear_journal();
}

}  // namespace fz
