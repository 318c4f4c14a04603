/* Every Lua-visible function of kyi.so, by the source unit that defines it. core.cpp
 * registers them in the two registration arrays, top (module functions) and l_kyi
 * (handle methods). */
#ifndef KYI_METHODS_H
#define KYI_METHODS_H

#include <lua.hpp>

/* The key lists of the methods that take their keys table from an upvalue (see
 * kyiL_set_keyed in kyi_aux.h), by the unit that defines them. */
struct kyiL_keys;
extern const kyiL_keys kyiL_logparse_keys, kyiL_event_keys, kyiL_rating_keys, kyiL_telemetry_keys,
    kyiL_secret_keys, kyiL_udso_keys;

/* core.cpp: registration, handle lifecycle, host information */
int l_open(lua_State *L);
int l_open_null(lua_State *L);
int l_close(lua_State *L);
int l_gc(lua_State *L);
int l_last_error(lua_State *L);
int l_version(lua_State *L);
int l_kernel(lua_State *L);
int l_get_config_version(lua_State *L);

/* config.cpp: configuration and control */
int l_clear_config(lua_State *L);
int l_load_config(lua_State *L);
int l_list_config(lua_State *L);
int l_table_set(lua_State *L);
int l_table_get(lua_State *L);
int l_var_set(lua_State *L);
int l_var_get(lua_State *L);
int l_set_trace(lua_State *L);
int l_get_trace(lua_State *L);
int l_vm_offline(lua_State *L);
int l_driver_available(lua_State *L);
int l_cluster_update(lua_State *L);
int l_cluster_remove(lua_State *L);
int l_agent_life_info(lua_State *L);
int l_kyi_run_maintenance(lua_State *L);
int l_set_vcuuid(lua_State *L);
int l_set_tz(lua_State *L);
int l_create_nsxt_filter(lua_State *L);
int l_get_interfaces(lua_State *L);
int l_kyi_interface_bypass(lua_State *L);
int l_set_app_isolation(lua_State *L);

/* logs.cpp: log retrieval and decoding */
int l_get_log(lua_State *L);
int l_log_available(lua_State *L);
int l_log_flush(lua_State *L);
int l_log_revoke(lua_State *L);
int l_logparse(lua_State *L);

/* wrs.cpp: web reputation */
int l_event_get(lua_State *L);
int l_wrs_rate(lua_State *L);
int l_wrs_getpage(lua_State *L);
int l_wrs_setpage(lua_State *L);
int l_get_wrs_telemetric(lua_State *L);

/* tls.cpp: TLS inspection */
int l_get_ssl_request(lua_State *L);
int l_ssl_response(lua_State *L);
int l_ssl_master_secret(lua_State *L);
int l_ssl_set_ssl_app_ctrl(lua_State *L);
int l_ssl_get_ssl_app_ctrl(lua_State *L);
int l_get_conn_metrics(lua_State *L);

/* stats.cpp: engine statistics */
int l_get_metrics(lua_State *L);

/* udso.cpp: suspicious objects and file hashes */
int l_set_udso(lua_State *L);
int l_get_udso(lua_State *L);
int l_set_file_hash(lua_State *L);
int l_parse_hashevent(lua_State *L);

/* scan.cpp: scan monitoring and port limits */
int l_set_scan_metrics(lua_State *L);
int l_get_scan_metrics(lua_State *L);
int l_set_scan_limit_ports(lua_State *L);

/* blp.cpp: driver failure-count protection */
int l_blp_get_config(lua_State *L);
int l_blp_set_config(lua_State *L);
int l_blp_query_driver_status(lua_State *L);
int l_blp_reset_failure_count(lua_State *L);
int l_blp_get_failure_count(lua_State *L);
int l_blp_add_failure_count(lua_State *L);
int l_blp_set_enable(lua_State *L);

#endif
