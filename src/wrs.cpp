/* Web reputation. */
#include "kyi_aux.h"
#include "kyi_methods.h"

int l_event_get(lua_State *L) { return luaL_error(L, "event_get: not available yet"); }
int l_wrs_rate(lua_State *L) { return luaL_error(L, "wrs_rate: not available yet"); }
int l_wrs_getpage(lua_State *L) { return luaL_error(L, "wrs_getpage: not available yet"); }
int l_wrs_setpage(lua_State *L) { return luaL_error(L, "wrs_setpage: not available yet"); }
int l_get_wrs_telemetric(lua_State *L) { return luaL_error(L, "get_wrs_telemetric: not available yet"); }
