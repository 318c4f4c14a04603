/* Engine statistics. */
#include "kyi.h"
#include "kyi_aux.h"
#include "kyi_methods.h"

int l_get_metrics(lua_State *L) { return luaL_error(L, "get_metrics: not available yet"); }

extern "C" void kyi_lua_stats_to_metrics(lua_State *L, const void *block, int flag) {
    (void)block; (void)flag;
    lua_newtable(L);
}
