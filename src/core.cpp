/* Module core: registration, the handle userdata and its lifecycle, host and
 * configuration-file information. */
#include <errno.h>
#include <stdio.h>
#include <sys/utsname.h>

#include "kyi.h"
#include "kyi_aux.h"
#include "kyi_methods.h"
#include "kyi_records/core.h"

// Builds the Lua module table and the metatable that engine handles share, and implements opening,
// closing and describing a handle along with two lookups that need none. luaopen_kyi must run
// first, since it binds the metatables as upvalues that l_open relies on. From then on a userdata
// slot carries the state: l_open fills it, methods check it, and l_close or l_gc empties it before
// the engine closes the handle. A NULL slot therefore means there is nothing left to close.
#define KYI_MODULE_VERSION "12.6.0.6443"

/* ---- handle lifecycle ---- */

int l_open(lua_State *L) {
    const char *name = NULL;
    // lua_isstring also accepts numbers, so a name given as 5 is read as "5" and takes the guest
    // branch below.
    if (lua_isstring(L, 1)) name = lua_tostring(L, 1);
    int isnum = 0;
    lua_Integer port = lua_tointegerx(L, 2, &isnum);
    // A missing or non-numeric port becomes 0 instead of raising an error.
    if (!isnum) port = 0;

    kyi_handle_t **ud = (kyi_handle_t **)lua_newuserdata(L, sizeof(kyi_handle_t *));
    if (ud == NULL) return luaL_error(L, "could not create kyi handle");
    *ud = NULL;
    /* The metatable before the engine handle: once the handle is in the slot, no Lua
     * call (which could raise a memory error) stands between it and its collector. */
    lua_pushvalue(L, KYI_UV_HANDLE_MT);
    lua_setmetatable(L, -2);

    kyi_handle_t *h;
    if (name == NULL) {
        h = kyi_open();
    } else if (strcmp(name, "null") == 0) {
        h = kyi_open_null();
    } else if (strcmp(name, "posix") == 0) {
        h = kyi_open_posix();
    } else {
        // The cast turns negative ports into huge values, so one comparison rejects both ends: -1
        // becomes 2^64 - 1, and 65536 fails too. Raising here leaks nothing, as the slot is still
        // NULL. The other branches ignore the port.
        if ((uint64_t)port > 65535) return luaL_argerror(L, 2, "port is out of range");
        h = kyi_open_guest(name, (uint16_t)port);
    }
    *ud = h;
    // On failure the userdata stays behind with a NULL slot, which l_gc skips; the caller gets nil
    // and the error text.
    if (h == NULL) return kyiL_push_error(L, NULL);
    return 1;
}

// Drops the caller's arguments so that "null" lands at index 1, where l_open looks for the name.
// The direct C call keeps this function's own upvalues, which match those l_open expects because
// both are registered from the same list.
int l_open_null(lua_State *L) {
    lua_settop(L, 0);
    lua_pushliteral(L, "null");
    return l_open(L);
}

// Closing twice raises an error, since the check rejects an empty slot.
int l_close(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    kyi_handle_t *h = *ud;
    *ud = NULL;          /* closed before the engine sees it: it is handed over only once */
    kyi_close(h);
    return 0;
}

int l_gc(lua_State *L) {
    // Uses the non-raising test because this runs as a finalizer, where an already closed handle
    // is normal.
    kyi_handle_t **ud = kyiL_test_handle(L);
    if (ud != NULL && *ud != NULL) {
        kyi_handle_t *h = *ud;
        *ud = NULL;
        kyi_close(h);
    }
    return 0;
}

int l_last_error(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    kyiL_push_error_text(L, ud);
    return 1;
}

int l_version(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    kyi_version_record rec;
    memset(&rec, 0, sizeof rec);
    if (kyi_get_version(kyiL_live(L, ud), &rec) != 0) return kyiL_push_error(L, ud);
    /* The revision text is lent: copied before the table is made. A null revision
     * pointer reads as an empty text rather than crashing the agent. */
    char stack[128];
    kyiL_lent rev;
    kyiL_lent_init(&rev, stack, sizeof stack);
    size_t n = rec.revision != NULL ? strlen(rec.revision) : 0;
    kyiL_lent_add(&rev, rec.revision, n);
    int guard = kyiL_lent_keep(L, &rev);
    lua_createtable(L, 0, 3);
    kyiL_set_lstring(L, "version", rec.version, strnlen(rec.version, sizeof rec.version));
    kyiL_set_lstring(L, "revision", kyiL_lent_at(&rev, 0), n);
    kyiL_set_string(L, "kyiversion", KYI_MODULE_VERSION);
    kyiL_lent_free(L, guard);
    return 1;
}

/* ---- host and configuration-file information ---- */

int l_kernel(lua_State *L) {
    struct utsname u;
    // Failure gives nil and the numeric errno, not a message text.
    if (uname(&u) < 0) {
        lua_pushnil(L);
        lua_pushinteger(L, errno);
        return 2;
    }
    lua_createtable(L, 0, 4);
    kyiL_set_string(L, "name", u.sysname);
    kyiL_set_string(L, "release", u.release);
    kyiL_set_string(L, "version", u.version);
    kyiL_set_string(L, "machine", u.machine);
    return 1;
}

int l_get_config_version(lua_State *L) {
    if (!lua_isstring(L, 1))
        return luaL_argerror(L, 1, "invalid config file path");
    const char *path = lua_tostring(L, 1);
    FILE *f = fopen(path, "rb");
    if (f == NULL) return luaL_argerror(L, 1, "unable to open config file");
    kyi_config_header hdr;
    memset(&hdr, 0, sizeof hdr);
    size_t got = fread(&hdr, 1, sizeof hdr, f);
    // Closed before the size check, because luaL_argerror jumps out of the function and would
    // leave the file open.
    fclose(f);
    // A file shorter than the header is rejected, an empty one included; bytes after the header
    // are never read.
    if (got < sizeof hdr) return luaL_argerror(L, 1, "invalid config size");
    lua_createtable(L, 0, 3);
    kyiL_set_uint(L, "revision", hdr.revision);
    kyiL_set_uint(L, "major", hdr.major);
    kyiL_set_uint(L, "minor", hdr.minor);
    kyiL_set_uint(L, "sp", hdr.sp);
    kyiL_set_uint(L, "build", hdr.build);
    return 1;
}

/* ---- registration ---- */

static const luaL_Reg top[] = {
    {"open", l_open},
    {"open_guest", l_open},
    {"open_null", l_open_null},
    {"kernel", l_kernel},
    {"get_config_version", l_get_config_version},
    {"parse_hashevent", l_parse_hashevent},
    {"blp_get_config", l_blp_get_config},
    {"blp_set_config", l_blp_set_config},
    {"blp_query_driver_status", l_blp_query_driver_status},
    {"blp_reset_failure_count", l_blp_reset_failure_count},
    {"blp_get_failure_count", l_blp_get_failure_count},
    {"blp_add_failure_count", l_blp_add_failure_count},
    {"blp_set_enable", l_blp_set_enable},
    {NULL, NULL}
};

// The keys are the names scripts use and may differ from the C names, as with "ifconfig" and
// l_get_interfaces.
static const luaL_Reg l_kyi[] = {
    {"__gc", l_gc},
    {"close", l_close},
    {"last_error", l_last_error},
    {"version", l_version},
    {"clear_config", l_clear_config},
    {"load_config", l_load_config},
    {"list_config", l_list_config},
    {"table_set", l_table_set},
    {"table_get", l_table_get},
    {"var_set", l_var_set},
    {"var_get", l_var_get},
    {"set_trace", l_set_trace},
    {"get_trace", l_get_trace},
    {"vm_offline", l_vm_offline},
    {"driver_available", l_driver_available},
    {"cluster_update", l_cluster_update},
    {"cluster_remove", l_cluster_remove},
    {"agent_life_info", l_agent_life_info},
    {"kyi_run_maintenance", l_kyi_run_maintenance},
    {"set_vc_uuid", l_set_vcuuid},
    {"set_tz", l_set_tz},
    {"create_nsxt_filter", l_create_nsxt_filter},
    {"ifconfig", l_get_interfaces},
    {"kyi_interface_bypass", l_kyi_interface_bypass},
    {"set_app_isolation", l_set_app_isolation},
    {"get_log", l_get_log},
    {"log_available", l_log_available},
    {"log_flush", l_log_flush},
    {"log_revoke", l_log_revoke},
    {"logparse", l_logparse},
    {"event_get", l_event_get},
    {"wrs_rate", l_wrs_rate},
    {"wrs_getpage", l_wrs_getpage},
    {"wrs_setpage", l_wrs_setpage},
    {"get_wrs_telemetric", l_get_wrs_telemetric},
    {"get_ssl_request", l_get_ssl_request},
    {"ssl_response", l_ssl_response},
    {"ssl_master_secret", l_ssl_master_secret},
    {"set_ssl_app_control", l_ssl_set_ssl_app_ctrl},
    {"get_ssl_app_control", l_ssl_get_ssl_app_ctrl},
    {"get_conn_metrics", l_get_conn_metrics},
    {"get_metrics", l_get_metrics},
    {"set_udso", l_set_udso},
    {"get_udso", l_get_udso},
    {"set_file_hash", l_set_file_hash},
    {"set_scan_metrics", l_set_scan_metrics},
    {"get_scan_metrics", l_get_scan_metrics},
    {"set_scan_limit_ports", l_set_scan_limit_ports},
    {NULL, NULL}
};

/* The methods of l_kyi that take their keys table from an upvalue, made again as such. */
static const kyiL_keyed_method keyed[] = {
    {"logparse", l_logparse, &kyiL_logparse_keys},
    {"event_get", l_event_get, &kyiL_event_keys},
    {"wrs_rate", l_wrs_rate, &kyiL_rating_keys},
    {"get_wrs_telemetric", l_get_wrs_telemetric, &kyiL_telemetry_keys},
    {"ssl_master_secret", l_ssl_master_secret, &kyiL_secret_keys},
    {"set_udso", l_set_udso, &kyiL_udso_keys},
    {NULL, NULL, NULL}
};

// The extra 1 is the terminating NULL entry. Adding or removing a function means updating these
// counts.
static_assert(sizeof top / sizeof top[0] == 13 + 1, "13 module functions");
static_assert(sizeof l_kyi / sizeof l_kyi[0] == 48 + 1, "48 handle methods");

/* The engine's filter variable numbers, by name, into the handle metatable at mt. They
 * may replace a method of the same name, but never the collector's __gc (a handle would
 * then never be closed by the collector). The definitions are lent: each is copied,
 * value then name length and name, before the first field is set. */
static void set_var_defs(lua_State *L, int mt) {
    char stack[512];
    kyiL_lent c;
    kyiL_lent_init(&c, stack, sizeof stack);
    const kyi_var_def *def = (const kyi_var_def *)tb_get_filter_var_defs();
    for (; def != NULL && def->name != NULL; def++) {
        size_t n = strlen(def->name);
        if (n == 4 && memcmp(def->name, "__gc", 4) == 0) continue;
        int32_t value = def->value;
        kyiL_lent_add(&c, &value, sizeof value);
        kyiL_lent_add(&c, &n, sizeof n);
        kyiL_lent_add(&c, def->name, n);
    }
    int guard = kyiL_lent_keep(L, &c);
    for (size_t off = 0; off < c.used;) {
        int32_t value;
        size_t n;
        memcpy(&value, kyiL_lent_at(&c, off), sizeof value);
        memcpy(&n, kyiL_lent_at(&c, off + sizeof value), sizeof n);
        off += sizeof value + sizeof n;
        lua_pushlstring(L, kyiL_lent_at(&c, off), n);
        kyiL_push_i64(L, value);
        lua_rawset(L, mt);   /* a plain table: as lua_setfield */
        off += n;
    }
    kyiL_lent_free(L, guard);
}

extern "C" int luaopen_kyi(lua_State *L) {
    luaL_newmetatable(L, KYI_HANDLE_MT);
    kyiL_push_upvalues(L, -1);
    luaL_setfuncs(L, l_kyi, KYI_UPVALUES);
    kyiL_set_keyed(L, keyed);
    set_var_defs(L, lua_gettop(L));
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    lua_createtable(L, 0, 13);
    kyiL_push_upvalues(L, -2);
    luaL_setfuncs(L, top, KYI_UPVALUES);
    lua_remove(L, -2);   /* the handle metatable */
    return 1;
}
