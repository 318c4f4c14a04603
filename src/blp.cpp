/* Driver failure-count protection. */
#include "kyi_aux.h"
#include "kyi_methods.h"

int l_blp_get_config(lua_State *L) { return luaL_error(L, "blp_get_config: not available yet"); }
int l_blp_set_config(lua_State *L) { return luaL_error(L, "blp_set_config: not available yet"); }
int l_blp_query_driver_status(lua_State *L) { return luaL_error(L, "blp_query_driver_status: not available yet"); }
int l_blp_reset_failure_count(lua_State *L) { return luaL_error(L, "blp_reset_failure_count: not available yet"); }
int l_blp_get_failure_count(lua_State *L) { return luaL_error(L, "blp_get_failure_count: not available yet"); }
int l_blp_add_failure_count(lua_State *L) { return luaL_error(L, "blp_add_failure_count: not available yet"); }
int l_blp_set_enable(lua_State *L) { return luaL_error(L, "blp_set_enable: not available yet"); }
