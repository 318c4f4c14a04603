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

/* ---- records of the input (inputs.def) ---- */

enum Reader { READ_I8, READ_U8, READ_U16, READ_U32, READ_I32, READ_U64, READ_BIT, READ_BLOB,
              READ_SET, READ_MODE, READ_WIDE, READ_SIZE, READ_LIST, READ_PART, READ_BLOCKS };
enum { EACH = -1 };

struct Key {
    const char *layout;
    int bit;            /* EACH: read always */
    const char *key;
    Reader reader;
    int64_t arg;
};

static const Key keys[] = {
#define KEY(layout, bit, key, reader, arg) {#layout, bit, #key, READ_##reader, arg},
#include "inputs.def"
};

/* The keys of a layout: rows [begin, end) of keys. */
struct Layout {
    const Key *begin, *end;
};

static Layout find_layout(const char *name) {
    const Key *k = keys, *last = keys + sizeof keys / sizeof *keys;
    while (k < last && strcmp(k->layout, name) != 0) k++;
    Layout l = {k, k};
    while (l.end < last && strcmp(l.end->layout, name) == 0) l.end++;
    if (l.begin == l.end) {
        fprintf(stderr, "fuzz: no layout %s in inputs.def\n", name);
        abort();
    }
    return l;
}

/* The layout of the key's records (LIST, PART): <layout>_<key>. */
static Layout inner_layout(const Key &k) {
    char name[64];
    snprintf(name, sizeof name, "%s_%s", k.layout, k.key);
    return find_layout(name);
}

static void read_keys(Input &in, Layout l, sim::Value &a);

/* get_log's data blocks: a length is any 16-bit value for a block without memory behind
 * it, else at most the block's size. Blocks not given are 0 in the list. */
static void read_blocks(Input &in, const Key &k, sim::Value &a) {
    uint8_t given = in.u8(), nulls = in.u8(), lengths = in.u8();
    sim::Value blocks = sim::Value::new_list(), null_list = sim::Value::new_list(),
               len_list = sim::Value::new_list();
    for (int i = 0; i < 5; i++) {
        size_t size = 0;
        bool memory = (given >> i & 1) && !(nulls >> i & 1);
        if (given >> i & 1) {
            std::string b = in.blob((size_t)k.arg);
            size = b.size();
            blocks.push(sim::Value::bytes(b));
        } else {
            blocks.push(sim::Value::integer(0));
        }
        null_list.push(sim::Value::integer(nulls >> i & 1));
        if (lengths >> i & 1) {
            uint16_t n = in.u16();
            len_list.push(sim::Value::integer(memory ? n % (size + 1) : n));
        } else {
            len_list.push(sim::Value::integer(-1));
        }
    }
    a.set("blocks", blocks).set("nulls", null_list).set("lengths", len_list);
}

static void read_key(Input &in, const Key &k, uint8_t flags, sim::Value &a) {
    switch (k.reader) {
    case READ_I8: a.set(k.key, (int64_t)(int8_t)in.u8()); break;
    case READ_U8: a.set(k.key, (int64_t)in.u8()); break;
    case READ_U16: a.set(k.key, (int64_t)in.u16()); break;
    case READ_U32: a.set(k.key, (int64_t)in.u32()); break;
    case READ_I32: a.set(k.key, (int64_t)(int32_t)in.u32()); break;
    case READ_U64: a.set(k.key, (int64_t)in.u64()); break;
    case READ_BIT: a.set(k.key, (int64_t)(in.u8() & 1)); break;
    case READ_BLOB: a.set(k.key, sim::Value::bytes(in.blob((size_t)k.arg))); break;
    case READ_SET: a.set(k.key, k.arg); break;
    case READ_MODE: break;
    case READ_WIDE:
        a.set(k.key, (int64_t)(flags >> k.arg & 1 ? in.u32() : in.u16()));
        break;
    case READ_SIZE: {
        uint8_t wide = in.u8();
        a.set(k.key, wide & 1 ? (int64_t)in.u64() : (int64_t)in.u16());
        break;
    }
    case READ_LIST: {
        Layout inner = inner_layout(k);
        sim::Value list = sim::Value::new_list();
        for (unsigned n = in.u8() % (unsigned)(k.arg + 1); n > 0; n--) {
            sim::Value r = sim::Value::new_map();
            read_keys(in, inner, r);
            list.push(r);
        }
        a.set(k.key, list);
        break;
    }
    case READ_PART: read_keys(in, inner_layout(k), a); break;
    case READ_BLOCKS: read_blocks(in, k, a); break;
    }
}

/* The keys of layout l into a; a layout with bits starts with its flags byte. */
static void read_keys(Input &in, Layout l, sim::Value &a) {
    uint8_t flags = l.begin->bit == EACH ? 0 : in.u8();
    for (const Key *k = l.begin; k < l.end; k++)
        if (k->bit == EACH || (flags >> k->bit & 1)) read_key(in, *k, flags, a);
}

sim::Value read_layout(Input &in, const char *layout) {
    sim::Value a = sim::Value::new_map();
    read_keys(in, find_layout(layout), a);
    return a;
}

/* ---- engine answers ---- */

enum { ENGINE = INT32_MIN };   /* no standing answer: the default engine acts */

struct Plan {
    const char *harness, *call, *layout;
    unsigned max;
    int standing;
};

static const Plan plans[] = {
#define PLAN(harness, call, layout, max, standing) {#harness, #call, #layout, max, standing},
#include "inputs.def"
};

/* The calls whose answers the input steered, to clear them after it. */
static const char *g_steered[16];
static size_t g_steered_count;

static sim::Value status_answer(int status) {
    sim::Value a = sim::Value::new_map();
    a.set("status", status);
    return a;
}

void plan_answers(Input &in) {
    for (const Plan &p : plans) {
        if (strcmp(p.harness, g_harness->name) != 0) continue;
        if (g_steered_count == sizeof g_steered / sizeof *g_steered) abort();
        g_steered[g_steered_count++] = p.call;
        unsigned n = in.u8() % (p.max + 1);
        for (unsigned k = 0; k < n; k++) {
            sim::Value a = read_layout(in, p.layout);
            if (g_harness->finish != NULL) g_harness->finish(a);
            sim::push_answer(p.call, a);
        }
        if (p.standing != ENGINE) sim::set_answer(p.call, status_answer(p.standing));
    }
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

/* The selectors of push_value, push_number_or_other and maybe_metatable, in the order
 * inputs.def gives them. */
enum ValueKind {
#define VALUE(kind) V_##kind,
#include "inputs.def"
    V_KINDS
};
enum NumberKind {
#define NUMBER(kind) N_##kind,
#include "inputs.def"
    N_KINDS
};
enum MetaMode {
#define META(mode) MT_##mode,
#include "inputs.def"
    MT_MODES
};

void push_value(Input &in, lua_State *L, int depth) {
    luaL_checkstack(L, 4, "fuzz");
    switch ((ValueKind)(in.u8() % V_KINDS)) {
    case V_NIL: lua_pushnil(L); break;
    case V_FALSE: lua_pushboolean(L, 0); break;
    case V_TRUE: lua_pushboolean(L, 1); break;
    case V_INT8: lua_pushinteger(L, (int8_t)in.u8()); break;
    case V_U32: lua_pushnumber(L, (lua_Number)in.u32()); break;
    case V_F64: lua_pushnumber(L, in.f64()); break;
    case V_STRING: {
        std::string s = in.blob(64);
        lua_pushlstring(L, s.data(), s.size());
        break;
    }
    case V_NUMSTR: lua_pushstring(L, numeric_strings[in.u8() % NUMERIC_STRINGS]); break;
    case V_EMPTY: lua_newtable(L); break;
    case V_LIST: {
        int n = in.u8() % 5;
        lua_createtable(L, n, 0);
        for (int i = 1; i <= n; i++) {
            if (depth > 0) push_value(in, L, depth - 1);
            else lua_pushinteger(L, i);
            lua_rawseti(L, -2, i);
        }
        break;
    }
    case V_FUNCTION: lua_pushcfunction(L, no_op); break;
    case V_FOREIGN:
        /* a userdata of another type */
        memset(lua_newuserdata(L, 8), 0, 8);
        luaL_newmetatable(L, "fuzz.foreign");
        lua_setmetatable(L, -2);
        break;
    case V_HANDLE: push_handle(L); break;
    case V_KINDS: break;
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
    switch ((NumberKind)(sel % N_KINDS)) {
    case N_U32: lua_pushnumber(L, (lua_Number)in.u32()); break;
    case N_INT8: lua_pushinteger(L, (int8_t)in.u8()); break;
    case N_F64: lua_pushnumber(L, in.f64()); break;
    case N_NUMSTR: lua_pushstring(L, numeric_strings[in.u8() % NUMERIC_STRINGS]); break;
    case N_KINDS: break;
    }
}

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
        sim::push_answer(g_steered[i], status_answer(-1));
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
