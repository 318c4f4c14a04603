/* Scan monitoring and port limits. */
#include "kyi_aux.h"
#include "kyi_methods.h"

int l_set_scan_metrics(lua_State *L) { return luaL_error(L, "set_scan_metrics: not available yet"); }
int l_get_scan_metrics(lua_State *L) { return luaL_error(L, "get_scan_metrics: not available yet"); }
int l_set_scan_limit_ports(lua_State *L) { return luaL_error(L, "set_scan_limit_ports: not available yet"); }
