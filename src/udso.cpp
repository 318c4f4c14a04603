/* Suspicious objects and file hashes. */
#include "kyi_aux.h"
#include "kyi_methods.h"

int l_set_udso(lua_State *L) { return luaL_error(L, "set_udso: not available yet"); }
int l_get_udso(lua_State *L) { return luaL_error(L, "get_udso: not available yet"); }
int l_set_file_hash(lua_State *L) { return luaL_error(L, "set_file_hash: not available yet"); }
int l_parse_hashevent(lua_State *L) { return luaL_error(L, "parse_hashevent: not available yet"); }
