/* TLS inspection. */
#include "kyi_aux.h"
#include "kyi_methods.h"

int l_get_ssl_request(lua_State *L) { return luaL_error(L, "get_ssl_request: not available yet"); }
int l_ssl_response(lua_State *L) { return luaL_error(L, "ssl_response: not available yet"); }
int l_ssl_master_secret(lua_State *L) { return luaL_error(L, "ssl_master_secret: not available yet"); }
int l_ssl_set_ssl_app_ctrl(lua_State *L) { return luaL_error(L, "ssl_set_ssl_app_ctrl: not available yet"); }
int l_ssl_get_ssl_app_ctrl(lua_State *L) { return luaL_error(L, "ssl_get_ssl_app_ctrl: not available yet"); }
int l_get_conn_metrics(lua_State *L) { return luaL_error(L, "get_conn_metrics: not available yet"); }
