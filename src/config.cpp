/* Configuration and control. */
#include "kyi_aux.h"
#include "kyi_methods.h"

int l_clear_config(lua_State *L) { return luaL_error(L, "clear_config: not available yet"); }
int l_load_config(lua_State *L) { return luaL_error(L, "load_config: not available yet"); }
int l_list_config(lua_State *L) { return luaL_error(L, "list_config: not available yet"); }
int l_table_set(lua_State *L) { return luaL_error(L, "table_set: not available yet"); }
int l_table_get(lua_State *L) { return luaL_error(L, "table_get: not available yet"); }
int l_var_set(lua_State *L) { return luaL_error(L, "var_set: not available yet"); }
int l_var_get(lua_State *L) { return luaL_error(L, "var_get: not available yet"); }
int l_set_trace(lua_State *L) { return luaL_error(L, "set_trace: not available yet"); }
int l_get_trace(lua_State *L) { return luaL_error(L, "get_trace: not available yet"); }
int l_vm_offline(lua_State *L) { return luaL_error(L, "vm_offline: not available yet"); }
int l_driver_available(lua_State *L) { return luaL_error(L, "driver_available: not available yet"); }
int l_cluster_update(lua_State *L) { return luaL_error(L, "cluster_update: not available yet"); }
int l_cluster_remove(lua_State *L) { return luaL_error(L, "cluster_remove: not available yet"); }
int l_agent_life_info(lua_State *L) { return luaL_error(L, "agent_life_info: not available yet"); }
int l_kyi_run_maintenance(lua_State *L) { return luaL_error(L, "kyi_run_maintenance: not available yet"); }
int l_set_vcuuid(lua_State *L) { return luaL_error(L, "set_vcuuid: not available yet"); }
int l_set_tz(lua_State *L) { return luaL_error(L, "set_tz: not available yet"); }
int l_create_nsxt_filter(lua_State *L) { return luaL_error(L, "create_nsxt_filter: not available yet"); }
int l_get_interfaces(lua_State *L) { return luaL_error(L, "get_interfaces: not available yet"); }
int l_kyi_interface_bypass(lua_State *L) { return luaL_error(L, "kyi_interface_bypass: not available yet"); }
int l_set_app_isolation(lua_State *L) { return luaL_error(L, "set_app_isolation: not available yet"); }
