// The engine's statistics iteration and what it calls back: no finalizer runs and no Lua
// error unwinds while the iteration is on the C stack, and the simulated engine's
// release_lent control poisons what it lent at its next call.
//
// This binary puts a wrapper in front of the engine's two iteration calls (kyi.so's calls
// bind to the executable's definitions first): it counts the iterations on the C stack,
// and those entered and those that returned, so that one jumped over is seen.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kyi_compat.h"  /* the Lua 5.2 API whatever the Lua */

#include "../../sim/sim.h"
#include "failing_alloc.h"
#include "kyi.h"
#include "kyi_engine.h"
#include "kyi_records/core.h"
#include "kyi_records/stats.h"

namespace {
int g_depth;            // iterations on the C stack now
long g_entered, g_left;
}  // namespace

extern "C" void tb_iter_stats(const struct tb_callback *cb, const void *block, int flag) {
    using fn_t = void (*)(const struct tb_callback *, const void *, int);
    static fn_t real = (fn_t)dlsym(RTLD_NEXT, "tb_iter_stats");
    g_entered++;
    g_depth++;
    real(cb, block, flag);
    g_depth--;
    g_left++;
}

extern "C" void tb_iter_memory_stats(const struct tb_callback *cb, const void *block) {
    using fn_t = void (*)(const struct tb_callback *, const void *);
    static fn_t real = (fn_t)dlsym(RTLD_NEXT, "tb_iter_memory_stats");
    g_entered++;
    g_depth++;
    real(cb, block);
    g_depth--;
    g_left++;
}

namespace {

int l_iterating(lua_State *L) {
    lua_pushboolean(L, g_depth > 0);
    return 1;
}

void control(const char *name, const sim::Value &args) {
    sim::Value result;
    ASSERT_TRUE(sim::call_control(name, args, &result)) << name;
}

// count counters with names of width bytes and 20 pools: a copy on the stack, or with
// long names one that moves to the heap.
void set_statistics(int count, size_t width) {
    sim::Value counters = sim::Value::new_list();
    for (int i = 0; i < count; i++) {
        std::string name = "counter: " + std::to_string(i);
        name.resize(width, 'c');
        sim::Value c = sim::Value::new_map();
        c.set("name", sim::Value::bytes(name)).set("value", i);
        counters.push(std::move(c));
    }
    control("stats_counters", counters);
    sim::Value pools = sim::Value::new_list();
    for (int i = 0; i < 20; i++) {
        sim::Value p = sim::Value::new_map();
        p.set("name", sim::Value::bytes("pool " + std::to_string(i))).set("count", 1);
        p.set("bytes_per_buf", i).set("total_buffers", 1).set("total_bytes", 2);
        pools.push(std::move(p));
    }
    control("stats_pools", pools);
}

// The module and handles h and h2; check(r, count): whether r is the whole table.
const char *const kOpen =
    "kyi = require 'kyi'\n"
    "h = assert(kyi.open())\n"
    "h2 = assert(kyi.open())\n";
const char *const kCheck =
    "function check(r, count)\n"
    "  local n = 0\n"
    "  for k, v in pairs(r.stats) do n = n + 1 end\n"
    "  assert(n == count, 'counters: ' .. n)\n"
    "  assert(r.memory_stats['pool 7'].bytes_per_buf == 7)\n"
    "end\n";

// With the collector at its most eager (a whole cycle at each check) and an object whose
// finalizer leaves a new one behind, a finalizer runs at every collector check of the
// call; each makes an engine call on the second handle and notes whether an iteration
// was on the C stack.
const char *const kFinalizers =
    "local count = ...\n"
    "runs, during, armed = 0, 0, true\n"
    "local function finalized(fn)\n"
    "  if newproxy then getmetatable(newproxy(true)).__gc = fn\n"
    "  else setmetatable({}, { __gc = fn }) end\n"
    "end\n"
    "local function arm()\n"
    "  finalized(function()\n"
    "    if not armed then return end\n"
    "    runs = runs + 1\n"
    "    if iterating() then during = during + 1 end\n"
    "    h2:version()\n"
    "    arm()\n"
    "  end)\n"
    "end\n"
    "collectgarbage('setpause', 0)\n"
    "if _VERSION == 'Lua 5.4' then collectgarbage('incremental', 0, 1000, 63)\n"
    "else collectgarbage('setstepmul', 1000000) end\n"
    "collectgarbage()\n"
    "arm()\n"
    "local r = h:get_metrics()\n"
    "armed = false\n"
    "collectgarbage('setpause', 200)\n"
    "if _VERSION == 'Lua 5.4' then collectgarbage('incremental', 0, 100, 13)\n"
    "else collectgarbage('setstepmul', 200) end\n"
    "check(r, count)\n";

lua_State *module_state(lua_State *L) {
    luaL_openlibs(L);
    luaL_requiref(L, "kyi", luaopen_kyi, 1);
    lua_pop(L, 1);
    lua_register(L, "iterating", l_iterating);
    EXPECT_EQ(LUA_OK, luaL_dostring(L, kOpen)) << lua_tostring(L, -1);
    EXPECT_EQ(LUA_OK, luaL_dostring(L, kCheck)) << lua_tostring(L, -1);
    return L;
}

struct Shape {
    int counters;
    size_t width;
};
const Shape kShapes[] = {{40, 12}, {200, 60}};   // a copy on the stack; one on the heap

}  // namespace

TEST(Iteration, NoFinalizerRunsWhileTheEngineIterates) {
    for (const Shape &s : kShapes) {
        sim::reset_all();
        set_statistics(s.counters, s.width);
        lua_State *L = module_state(luaL_newstate());
        ASSERT_EQ(LUA_OK, luaL_loadstring(L, kFinalizers));
        lua_pushinteger(L, s.counters);
        g_entered = g_left = 0;
        ASSERT_EQ(LUA_OK, lua_pcall(L, 1, 0, 0)) << lua_tostring(L, -1);
        EXPECT_EQ(2, g_entered);
        lua_getglobal(L, "during");
        EXPECT_EQ(0, lua_tointeger(L, -1)) << "finalizers ran inside the iteration";
        lua_getglobal(L, "runs");
        if (LUA_VERSION_NUM != 504) {
            EXPECT_GT(lua_tointeger(L, -1), 3) << s.counters;
        }
        lua_close(L);
    }
}

// A memory error at every allocation of get_metrics in turn: each is raised after the
// iteration has returned (never through it), the state stays usable and, in the
// sanitizer build, the leak check at exit proves that every copy was freed.
TEST(Iteration, MemoryErrorsNeverUnwindTheIteration) {
    for (const Shape &s : kShapes) {
        sim::reset_all();
        set_statistics(s.counters, s.width);
        Failing f;
        lua_State *L = module_state(lua_newstate(failing_alloc, &f));
        int errors = 0;
        for (long n = 1;; n++) {
            ASSERT_LT(n, 5000);
            lua_getglobal(L, "h");
            lua_getfield(L, -1, "get_metrics");
            lua_insert(L, -2);
            g_entered = g_left = 0;
            f.countdown = n;
            int status = lua_pcall(L, 1, 1, 0);
            f.countdown = 0;
            f.failing = false;
            EXPECT_EQ(g_entered, g_left) << n << ": an iteration was jumped over";
            EXPECT_EQ(0, g_depth);
            if (status == LUA_OK) {
                lua_getglobal(L, "check");
                lua_insert(L, -2);
                lua_pushinteger(L, s.counters);
                ASSERT_EQ(LUA_OK, lua_pcall(L, 2, 0, 0)) << n << ": " << lua_tostring(L, -1);
                break;
            }
            ASSERT_EQ(LUA_ERRMEM, status) << n << ": " << lua_tostring(L, -1);
            errors++;
            lua_settop(L, 0);
        }
        EXPECT_GT(errors, 5);
        lua_close(L);
    }
}

TEST(Iteration, BareStateGetsTheWholeTableFromAHeapCopy) {
    sim::reset_all();
    set_statistics(200, 60);
    kyi_handle_t *h = kyi_open();
    alignas(8) static unsigned char block[KYI_STATS_BLOCK_SIZE];
    memset(block, 0, sizeof block);
    stats_block_header_init(block);
    ASSERT_EQ(0, kyi_get_stats(h, block, sizeof block));
    lua_State *L = luaL_newstate();   // no module loaded: no guard metatable yet
    luaL_openlibs(L);
    kyi_lua_stats_to_metrics(L, block, 0);
    ASSERT_EQ(1, lua_gettop(L));
    lua_setglobal(L, "r");
    ASSERT_EQ(LUA_OK, luaL_dostring(L, kCheck));
    ASSERT_EQ(LUA_OK, luaL_dostring(L, "check(r, 200)")) << lua_tostring(L, -1);
    lua_close(L);
    kyi_close(h);
}

TEST(ReleaseLent, PoisonsWhatWasLentAtTheNextEngineCall) {
    sim::reset_all();
    kyi_handle_t *h = kyi_open();
    control("release_lent", sim::Value::integer(1));
    kyi_version_record rec;
    ASSERT_EQ(0, kyi_get_version(h, &rec));
    EXPECT_EQ(std::string("sim-r4471"), std::string(rec.revision));
    std::string seen(rec.revision, 9);
    kyi_log_available(h);
    EXPECT_EQ(std::string(9, '~'), std::string(rec.revision, 9)) << "was " << seen;
    control("release_lent", sim::Value::integer(0));
    ASSERT_EQ(0, kyi_get_version(h, &rec));
    kyi_log_available(h);
    EXPECT_EQ(std::string("sim-r4471"), std::string(rec.revision));   // off: kept as before
    kyi_close(h);
}
