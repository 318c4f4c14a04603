// kyi_lua_stats_to_metrics as other code in the agent calls it, and the paths of
// get_metrics and set_udso that only a C test can reach: failing allocations, and Lua
// memory errors raised while the statistics table is being filled.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kyi_compat.h"  /* the Lua 5.2 API whatever the Lua */

#include "../../sim/sim.h"
#include "kyi.h"
#include "kyi_engine.h"
#include "kyi_records/stats.h"

// In the plain build the test binary puts itself in front of the C library's malloc and
// calloc (kyi.so's calls bind to the executable's definitions first), so that one
// allocation of a chosen size can be made to fail. The sanitizer build keeps its own
// allocator and skips those tests.
#if !defined(__SANITIZE_ADDRESS__)
#define KYI_TEST_FAILING_ALLOC 1
static size_t g_fail_size;   // the next allocation of exactly this size fails; 0: none
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t n, size_t size);
static bool fail_now(size_t size) {
    if (g_fail_size == 0 || size != g_fail_size) return false;
    g_fail_size = 0;
    return true;
}
extern "C" void *malloc(size_t size) { return fail_now(size) ? nullptr : __libc_malloc(size); }
extern "C" void *calloc(size_t n, size_t size) {
    return n != 0 && size <= SIZE_MAX / n && fail_now(n * size) ? nullptr : __libc_calloc(n, size);
}
#endif

namespace {

size_t calls(const char *name) {
    size_t n = 0;
    for (const sim::Value &e : sim::journal_entries()) {
        const std::string *call = e.bytes_of("call");
        if (call != nullptr && *call == name) n++;
    }
    return n;
}

sim::Value counter(const char *name, int64_t value, bool detail = false) {
    sim::Value c = sim::Value::new_map();
    c.set_text("name", name).set("value", value).set("detail", detail ? 1 : 0);
    return c;
}

sim::Value pool(const char *name, int64_t count, int64_t bytes_per_buf) {
    sim::Value p = sim::Value::new_map();
    p.set_text("name", name).set("count", count).set("bytes_per_buf", bytes_per_buf);
    p.set("total_buffers", 10).set("total_bytes", 20).set("buffers", 30).set("alloc_failures", 40);
    return p;
}

void control(const char *name, const sim::Value &args) {
    sim::Value result;
    ASSERT_TRUE(sim::call_control(name, args, &result)) << name;
}

// A statistics block with the header the module writes.
struct Block {
    alignas(8) unsigned char bytes[KYI_STATS_BLOCK_SIZE];
    Block() {
        memset(bytes, 0, sizeof bytes);
        stats_block_header_init(bytes);
    }
};

double number_at(lua_State *L, int table, const char *key) {
    lua_getfield(L, table, key);
    double v = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : -1;
    lua_pop(L, 1);
    return v;
}

bool has(lua_State *L, int table, const char *key) {
    lua_getfield(L, table, key);
    bool present = !lua_isnil(L, -1);
    lua_pop(L, 1);
    return present;
}

class Stats : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset_all();
        h = kyi_open();
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override { kyi_close(h); }

    // A Lua state with the kyi module and an open handle in the globals kyi and h.
    static lua_State *module_state(lua_State *L) {
        luaL_openlibs(L);
        // table.pack of 5.2, for the chunks below on the Lua 5.1 API
        EXPECT_EQ(LUA_OK, luaL_dostring(L, "table.pack = table.pack or "
                                           "function(...) return { n = select('#', ...), ... } end"));
        luaL_requiref(L, "kyi", luaopen_kyi, 1);
        lua_pop(L, 1);
        EXPECT_EQ(LUA_OK, luaL_dostring(L, "h = assert(kyi.open())"));
        return L;
    }

    kyi_handle_t *h = nullptr;
};

TEST_F(Stats, PushesOneTableFromABlockTheEngineFilled) {
    sim::Value counters = sim::Value::new_list();
    counters.push(counter("tcp: drops", 112));
    counters.push(counter("a: b: c", 1));
    counters.push(counter(std::string(300, 'n').c_str(), 2));
    counters.push(counter("detail: only", 3, true));
    control("stats_counters", counters);
    sim::Value pools = sim::Value::new_list();
    pools.push(pool("buffers: rx", 2, 512));
    pools.push(pool("unused", 0, 512));
    pools.push(pool("plain", 1, 0));
    control("stats_pools", pools);

    Block block;
    ASSERT_EQ(0, kyi_get_stats(h, block.bytes, sizeof block.bytes));
    lua_State *L = luaL_newstate();
    lua_pushliteral(L, "below");
    kyi_lua_stats_to_metrics(L, block.bytes, 7);
    ASSERT_EQ(2, lua_gettop(L));
    ASSERT_TRUE(lua_istable(L, 2));
    EXPECT_STREQ("below", lua_tostring(L, 1));

    lua_getfield(L, 2, "stats");
    ASSERT_TRUE(lua_istable(L, 3));
    EXPECT_EQ(112, number_at(L, 3, "tcp__drops"));
    EXPECT_EQ(1, number_at(L, 3, "a__b: c"));
    EXPECT_EQ(2, number_at(L, 3, std::string(255, 'n').c_str()));
    EXPECT_EQ(3, number_at(L, 3, "detail__only"));   // the flag reached the engine
    lua_pop(L, 1);

    lua_getfield(L, 2, "memory_stats");
    ASSERT_TRUE(lua_istable(L, 3));
    EXPECT_FALSE(has(L, 3, "unused"));
    lua_getfield(L, 3, "buffers: rx");
    ASSERT_TRUE(lua_istable(L, 4));
    EXPECT_EQ(20, number_at(L, 4, "total_bytes"));
    EXPECT_EQ(30, number_at(L, 4, "buffers"));
    EXPECT_EQ(10, number_at(L, 4, "total_buffers"));
    EXPECT_EQ(40, number_at(L, 4, "alloc_failures"));
    EXPECT_EQ(512, number_at(L, 4, "bytes_per_buf"));
    lua_pop(L, 1);
    lua_getfield(L, 3, "plain");
    ASSERT_TRUE(lua_istable(L, 4));
    EXPECT_FALSE(has(L, 4, "bytes_per_buf"));
    lua_close(L);
}

TEST_F(Stats, NeitherChecksNorFreesTheBlock) {
    Block block;
    ASSERT_EQ(0, kyi_get_stats(h, block.bytes, sizeof block.bytes));
    ((kyi_stats_header *)block.bytes)->stamp[1] = 0;   // get_metrics would refuse this
    Block copy = block;
    lua_State *L = luaL_newstate();
    for (int flag : {0, 1}) {
        kyi_lua_stats_to_metrics(L, block.bytes, flag);
        lua_getfield(L, -1, "stats");
        EXPECT_EQ(112, number_at(L, -1, "tcp__drops"));
        // the default engine's detail counters come only with a nonzero flag
        EXPECT_EQ(flag != 0, has(L, -1, "tcp__out of window"));
        lua_pop(L, 2);
    }
    EXPECT_EQ(0, memcmp(copy.bytes, block.bytes, sizeof block.bytes));
    EXPECT_EQ(2u, calls("tb_iter_stats"));
    lua_close(L);
}

// A Lua allocator that refuses to grow past a limit.
struct Budget {
    size_t used = 0;
    size_t limit = SIZE_MAX;
};

void *budget_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    Budget *b = (Budget *)ud;
    size_t old = ptr != nullptr ? osize : 0;
    if (nsize == 0) {
        free(ptr);
        b->used -= old;
        return nullptr;
    }
    if (nsize > old && nsize - old > b->limit - b->used) return nullptr;
    void *p = realloc(ptr, nsize);
    if (p != nullptr) b->used = b->used - old + nsize;
    return p;
}

// Every memory error while get_metrics fills its table is raised out of the engine's
// iteration; the statistics block must still be freed (the sanitizer build's leak check
// fails the run otherwise) and the state must stay usable.
TEST_F(Stats, MemoryErrorsWhileFillingLeakNothing) {
    Budget budget;
    lua_State *L = module_state(lua_newstate(budget_alloc, &budget));
    ASSERT_EQ(LUA_OK, luaL_dostring(L, "f = function() return h:get_metrics(true) end"));
    int errors = 0;
    for (size_t extra = 0;; extra += 24) {
        ASSERT_LT(extra, 1u << 20);
        lua_getglobal(L, "f");
        budget.limit = budget.used + extra;
        int status = lua_pcall(L, 0, 1, 0);
        budget.limit = SIZE_MAX;
        if (status == LUA_OK) {
            lua_getfield(L, -1, "stats");
            EXPECT_EQ(112, number_at(L, -1, "tcp__drops"));
            lua_pop(L, 2);
            break;
        }
        // a memory error, or the stack room check that could not grow the stack
        const char *msg = lua_tostring(L, -1);
        ASSERT_TRUE(status == LUA_ERRMEM || (msg != nullptr && strstr(msg, "stack overflow")))
            << status << " " << (msg != nullptr ? msg : "");
        errors++;
        lua_pop(L, 1);
        lua_gc(L, LUA_GCCOLLECT, 0);
    }
    EXPECT_GT(errors, 10);
    lua_close(L);
}

TEST_F(Stats, AllocationFailureGivesErrorCode) {
#ifndef KYI_TEST_FAILING_ALLOC
    GTEST_SKIP() << "allocations cannot be made to fail under the sanitizer";
#else
    lua_State *L = module_state(luaL_newstate());
    sim::clear_journal();
    g_fail_size = KYI_STATS_BLOCK_SIZE;
    ASSERT_EQ(LUA_OK, luaL_dostring(L, "r = table.pack(h:get_metrics(true))"));
    EXPECT_EQ(0u, g_fail_size);   // the block's allocation was the one refused
    ASSERT_EQ(LUA_OK, luaL_dostring(L, "assert(r.n == 1 and r[1].error_code == -10001 "
                                       "and next(r[1], next(r[1])) == nil)"));
    EXPECT_EQ(0u, calls("kyi_get_stats"));
    // the next call works again
    ASSERT_EQ(LUA_OK, luaL_dostring(L, "assert(h:get_metrics().stats.tcp__drops == 112)"));
    lua_close(L);
#endif
}

// The callbacks copy what the engine reports; when that copy cannot grow, get_metrics
// gives the error table and nothing is raised inside the iteration.
TEST_F(Stats, CopyAllocationFailureGivesErrorCode) {
#ifndef KYI_TEST_FAILING_ALLOC
    GTEST_SKIP() << "allocations cannot be made to fail under the sanitizer";
#else
    sim::Value counters = sim::Value::new_list();
    for (int i = 0; i < 200; i++) {
        std::string name = "c" + std::to_string(i);
        name.resize(100, 'n');
        counters.push(counter(name.c_str(), i));
    }
    control("stats_counters", counters);
    lua_State *L = module_state(luaL_newstate());
    sim::clear_journal();
    // Each counter takes its value, a length byte and its name in the copy, which
    // outgrows its 8 KiB stack buffer at the first counter past it and then asks for
    // twice what it needs.
    const size_t each = 8 + 1 + 100;
    g_fail_size = 2 * (8192 / each + 1) * each;
    ASSERT_EQ(LUA_OK, luaL_dostring(L, "r = table.pack(h:get_metrics()) "
                                       "assert(r.n == 1 and r[1].error_code == -10001 "
                                       "and next(r[1], next(r[1])) == nil, tostring(r[1].stats))"));
    EXPECT_EQ(0u, g_fail_size);
    EXPECT_EQ(1u, calls("tb_iter_memory_stats"));   // both iterations ran to their end
    ASSERT_EQ(LUA_OK, luaL_dostring(L, "assert(h:get_metrics().stats['c199' .. string.rep('n', 96)] == 199)"));
    lua_close(L);
#endif
}

TEST_F(Stats, EntryAllocationFailureGivesAllocFail) {
#ifndef KYI_TEST_FAILING_ALLOC
    GTEST_SKIP() << "allocations cannot be made to fail under the sanitizer";
#else
    lua_State *L = module_state(luaL_newstate());
    ASSERT_EQ(LUA_OK, luaL_dostring(L,
        "big = string.rep('d', 1000) "
        "entries = { { subtype = 'udso', data = 'a.example' }, "
        "            { subtype = 'udso', data = big }, "
        "            { subtype = 'udso', data = 'c.example' } }"));
    sim::clear_journal();
    g_fail_size = 36 + 1000 + 1;
    ASSERT_EQ(LUA_OK, luaL_dostring(L,
        "r = table.pack(h:set_udso({ 'domain' }, entries)) "
        "assert(r.n == 2 and r[1] == nil and r[2] == 'alloc_fail', tostring(r[2]))"));
    EXPECT_EQ(0u, g_fail_size);
    // only the entry before it reached the engine; no end-of-list record
    ASSERT_EQ(1u, calls("kyi_set_udso"));
    const sim::Value *first = nullptr;
    for (const sim::Value &e : sim::journal_entries())
        if (*e.bytes_of("call") == "kyi_set_udso") first = &e;
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(std::string("a.example"), *first->bytes_of("data"));
    lua_close(L);
#endif
}

}  // namespace
