// The plain C exports of kyi.so, linked as other code in the agent links them.
#include <gtest/gtest.h>

#include <lua.hpp>

#include "kyi.h"

TEST(Exports, LuaopenReturnsModuleTable) {
    lua_State *L = luaL_newstate();
    ASSERT_EQ(luaopen_kyi(L), 1);
    ASSERT_TRUE(lua_istable(L, -1));
    lua_getfield(L, -1, "open");
    EXPECT_TRUE(lua_iscfunction(L, -1));
    lua_close(L);
}
