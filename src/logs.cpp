/* Log retrieval and decoding. */
#include "kyi_aux.h"
#include "kyi_methods.h"

int l_get_log(lua_State *L) { return luaL_error(L, "get_log: not available yet"); }
int l_log_available(lua_State *L) { return luaL_error(L, "log_available: not available yet"); }
int l_log_flush(lua_State *L) { return luaL_error(L, "log_flush: not available yet"); }
int l_log_revoke(lua_State *L) { return luaL_error(L, "log_revoke: not available yet"); }
int l_logparse(lua_State *L) { return luaL_error(L, "logparse: not available yet"); }
