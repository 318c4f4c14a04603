// The record guards' metatable under memory errors: a Lua allocator that starts failing
// at the n-th allocation of a state's first guarded call must leave either no guard
// metatable or a whole one, never one without its collector. Later raised errors then
// still free (and wipe) their records; the sanitizer build's leak check proves it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "kyi_compat.h"  /* the Lua 5.2 API whatever the Lua */

#include "../../sim/sim.h"
#include "failing_alloc.h"
#include "kyi.h"

namespace {

const char *const kSetup =
    "kyi = require 'kyi'\n"
    "h = assert(kyi.open())\n"
    "local function entry(random)\n"
    "  return { major = 3, minor = 3, crandom = random,\n"
    "           secret = { tls12SecretMk = string.rep('m', 48) } }\n"
    "end\n"
    "good = { entry(string.rep('r', 32)) }\n"
    "bad = { entry('short') }   -- raises once the secret record is allocated\n";

// Pushes h.ssl_master_secret, h and the global list named list.
void push_secret_call(lua_State *L, const char *list) {
    lua_getglobal(L, "h");
    lua_getfield(L, -1, "ssl_master_secret");
    lua_insert(L, -2);
    lua_getglobal(L, list);
}

}  // namespace

TEST(Lifetime, GuardMetatableIsWholeOrAbsentAfterMemoryErrors) {
    for (long n = 1; n <= 60; n++) {
        sim::reset_all();
        Failing f;
        lua_State *L = lua_newstate(failing_alloc, &f);
        ASSERT_NE(L, nullptr);
        luaL_openlibs(L);
        luaL_requiref(L, "kyi", luaopen_kyi, 0);
        lua_pop(L, 1);
        ASSERT_EQ(LUA_OK, luaL_dostring(L, kSetup)) << lua_tostring(L, -1);

        push_secret_call(L, "good");
        f.countdown = n;
        int status = lua_pcall(L, 2, LUA_MULTRET, 0);
        f.countdown = 0;
        f.failing = false;
        EXPECT_TRUE(status == LUA_OK || status == LUA_ERRMEM) << n << ": " << status;
        lua_settop(L, 0);

        lua_getfield(L, LUA_REGISTRYINDEX, "kyi.heap");
        if (!lua_isnil(L, -1)) {
            ASSERT_TRUE(lua_istable(L, -1)) << n;
            lua_getfield(L, -1, "__gc");
            EXPECT_TRUE(lua_iscfunction(L, -1)) << n << ": a guard metatable without __gc";
        }
        lua_settop(L, 0);

        // Raised errors between the allocation and the free: each record is the guard's.
        for (int i = 0; i < 50; i++) {
            push_secret_call(L, "bad");
            EXPECT_EQ(LUA_ERRRUN, lua_pcall(L, 2, 0, 0)) << n;
            lua_settop(L, 0);
        }
        lua_close(L);
    }
}
