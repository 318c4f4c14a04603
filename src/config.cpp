/* Configuration and control: the filter configuration, engine tables, variables and
 * trace settings, one-shot control commands, network interfaces and the interface
 * bypass, application isolation. */
#include <stdio.h>
#include <stdlib.h>

#include "kyi_aux.h"
#include "kyi_methods.h"
#include "kyi_records/config.h"

/* The filter configuration file that names the excluded MAC addresses. Tests build a
 * second copy of the module with this replaced; the shipped module reads /etc. */
#ifndef KYI_FILTER_CONF_PATH
#define KYI_FILTER_CONF_PATH "/etc/ky_filter.conf"
#endif
#define KYI_FILTER_LINE_SIZE 1024

/* ---- configuration load, list and clear ---- */

int l_load_config(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    if (!lua_isstring(L, 2)) return luaL_argerror(L, 2, "invalid config");
    size_t len;
    const char *bytes = lua_tolstring(L, 2, &len);
    /* The engine takes a 32-bit length: a longer string is refused, never cut short. */
    if (len > UINT32_MAX) return luaL_argerror(L, 2, "config too large");
    return kyiL_push_result(L, ud, kyi_load_config(kyiL_live(L, ud), bytes, (uint32_t)len));
}

int l_list_config(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    kyi_config_entry list[KYI_CONFIG_CAPACITY];
    memset(list, 0, sizeof list);
    uint32_t count = KYI_CONFIG_CAPACITY;
    if (kyi_list_config(kyiL_live(L, ud), list, &count) != 0) return kyiL_push_error(L, ud);
    if (count > KYI_CONFIG_CAPACITY) count = KYI_CONFIG_CAPACITY;  /* the list holds no more */
    lua_pushboolean(L, 1);
    lua_createtable(L, (int)count, 0);
    for (uint32_t i = 0; i < count; i++) {
        const kyi_config_entry *e = &list[i];
        lua_createtable(L, 0, 7);
        kyiL_set_uint(L, "sequence", e->sequence);
        kyiL_set_uint(L, "length", e->length);
        kyiL_set_uint(L, "loadtime", e->loadtime);
        kyiL_set_uint(L, "cleartime", e->cleartime);
        kyiL_set_uint(L, "packet_rules", e->packet_rules);
        kyiL_set_uint(L, "payload_rules", e->payload_rules);
        kyiL_set_lstring(L, "name", e->name, sizeof e->name);
        lua_rawseti(L, -2, (int)i + 1);
    }
    return 2;
}

int l_clear_config(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    return kyiL_push_result(L, ud, kyi_clear_config(kyiL_live(L, ud)));
}

/* ---- tables, variables and trace settings ---- */

int l_table_set(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    size_t name_len, key_len;
    const char *name = luaL_checklstring(L, 2, &name_len);
    const char *key = luaL_checklstring(L, 3, &key_len);
    uint32_t value = (uint32_t)luaL_checkunsigned(L, 4);
    kyi_table_entry rec;
    memset(&rec, 0, sizeof rec);
    kyiL_copy_cstr(rec.table, sizeof rec.table, name, name_len);
    kyiL_copy_cstr(rec.key, sizeof rec.key, key, key_len);
    rec.value = value;
    return kyiL_push_result(L, ud, kyi_set_table(kyiL_live(L, ud), &rec));
}

int l_table_get(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    size_t name_len, key_len;
    const char *name = luaL_checklstring(L, 2, &name_len);
    const char *key = luaL_checklstring(L, 3, &key_len);
    kyi_table_entry rec;
    memset(&rec, 0, sizeof rec);
    kyiL_copy_cstr(rec.table, sizeof rec.table, name, name_len);
    kyiL_copy_cstr(rec.key, sizeof rec.key, key, key_len);
    if (kyi_get_table(kyiL_live(L, ud), &rec) != 0) return kyiL_push_error(L, ud);
    lua_pushunsigned(L, (rec.flags & KYI_TABLE_FLAG_NO_VALUE) != 0 ? 0 : rec.value);
    return 1;
}

int l_var_set(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    uint32_t number = (uint32_t)luaL_checkunsigned(L, 2);
    uint32_t value = (uint32_t)luaL_checkunsigned(L, 3);
    return kyiL_push_result(L, ud, kyi_set_var(kyiL_live(L, ud), number, value));
}

int l_var_get(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    uint32_t number = (uint32_t)luaL_checkunsigned(L, 2);
    kyi_var_value area;
    memset(&area, 0, sizeof area);
    if (kyi_get_var(kyiL_live(L, ud), number, &area) != 0) return kyiL_push_error(L, ud);
    lua_pushunsigned(L, area.value);
    return 1;
}

int l_set_trace(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    size_t len;
    const char *text = luaL_checklstring(L, 2, &len);
    char trace[KYI_TRACE_SIZE];
    kyiL_copy_cstr(trace, sizeof trace, text, len);
    return kyiL_push_result(L, ud, kyi_set_trace_config(kyiL_live(L, ud), trace));
}

int l_get_trace(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    char trace[KYI_TRACE_SIZE];
    memset(trace, 0, sizeof trace);
    if (kyi_get_trace_config(kyiL_live(L, ud), trace) != 0) return kyiL_push_error(L, ud);
    kyiL_push_field_text(L, trace, sizeof trace);  /* within the buffer, zero byte or not */
    return 1;
}

/* ---- control commands ---- */

/* One boolean result: true when the engine's integer result is nonzero. */
static int push_truth(lua_State *L, int result) {
    lua_pushboolean(L, result != 0);
    return 1;
}

/* The low 32 bits of a Lua integer, as the engine's signed 32-bit argument. */
static int32_t low32(lua_Integer v) {
    return (int32_t)(uint32_t)(uint64_t)v;
}

int l_set_tz(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    int isnum = 0;
    lua_Integer tz = lua_tointegerx(L, 2, &isnum);
    if (!isnum) tz = 0;
    return kyiL_push_result(L, ud, kyi_set_tz(kyiL_live(L, ud), low32(tz)));
}

int l_set_vcuuid(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    const char *text = luaL_checkstring(L, 2);
    return kyiL_push_result(L, ud, kyi_set_vcuuid(kyiL_live(L, ud), text));
}

int l_create_nsxt_filter(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    return kyiL_push_result(L, ud, kyi_create_nsxt_filter(kyiL_live(L, ud)));
}

int l_kyi_run_maintenance(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    return kyiL_push_result(L, ud, kyi_run_maintenance(kyiL_live(L, ud)));
}

int l_driver_available(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    return push_truth(L, kyi_driver_available(kyiL_live(L, ud)));
}

int l_agent_life_info(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    lua_Integer value = luaL_checkinteger(L, 2);
    return push_truth(L, kyi_agent_life_info(kyiL_live(L, ud), low32(value)));
}

int l_vm_offline(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    int result = kyi_vm_offline(kyiL_live(L, ud));
    if (result < 0) return kyiL_push_fail(L, "VMs not supported");
    return push_truth(L, result);
}

/* Copies the text of the key or value at idx into a cluster entry field. The key is
 * converted on a copy: converting lua_next's own key in place would break the walk. */
static void cluster_text(lua_State *L, int idx, char *field, size_t width) {
    lua_pushvalue(L, idx);
    size_t len;
    const char *s = lua_tolstring(L, -1, &len);
    if (s == NULL) luaL_argerror(L, 3, "cluster keys and values must be strings");
    kyiL_copy_text(field, width, s, len);
    lua_pop(L, 1);
}

/* "cluster_update" and "cluster_remove". The record holds exactly count entries of each
 * bytes after the 4-byte kind; its length must fit the engine's signed 32-bit length.
 *
 * When nothing is sent the result is false, with no engine call: a count of 0, absent,
 * not a number or negative; a count whose record length would pass 2^31 - 1; a record
 * that cannot be allocated. Pairs of argument 3 beyond count are not sent. */
static int cluster_call(lua_State *L, bool update) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    int isnum = 0;
    lua_Integer count = lua_tointegerx(L, 2, &isnum);
    size_t each = update ? sizeof(kyi_cluster_update_entry) : sizeof(kyi_cluster_remove_entry);
    uint32_t size;
    if (!isnum || count <= 0 || !kyiL_record_size(KYI_CLUSTER_HEADER_SIZE, (uint64_t)count, each, &size)
        || size > INT32_MAX)
        return push_truth(L, 0);
    luaL_checktype(L, 3, LUA_TTABLE);
    lua_settop(L, 3);
    char *rec = (char *)kyiL_heap_alloc(L, size);
    int guard = lua_gettop(L);
    if (rec == NULL) return push_truth(L, 0);
    kyiL_put_u32(rec, 0, update ? KYI_CLUSTER_UPDATE_KIND : KYI_CLUSTER_REMOVE_KIND);
    char *entries = rec + KYI_CLUSTER_HEADER_SIZE;
    lua_Integer k = 0;
    lua_pushnil(L);
    for (; k < count && lua_next(L, 3) != 0; k++) {
        if (update) {
            kyi_cluster_update_entry *e = (kyi_cluster_update_entry *)entries + k;
            cluster_text(L, -2, e->key, sizeof e->key);
            cluster_text(L, -1, e->value, sizeof e->value);
        } else {
            kyi_cluster_remove_entry *e = (kyi_cluster_remove_entry *)entries + k;
            cluster_text(L, -2, e->key, sizeof e->key);
        }
        lua_pop(L, 1);
    }
    int result = update ? kyi_cluster_update(kyiL_live(L, ud), (int64_t)size, rec)
                        : kyi_cluster_remove(kyiL_live(L, ud), (int64_t)size, rec);
    kyiL_heap_free(L, guard);
    return push_truth(L, result);
}

int l_cluster_update(lua_State *L) { return cluster_call(L, true); }
int l_cluster_remove(lua_State *L) { return cluster_call(L, false); }

/* ---- interfaces and interface bypass ---- */

/* Fills list through the engine; the count is cut to the list's capacity. */
static int read_interfaces(kyi_handle_t *h, kyi_interface_list *list, uint32_t *count) {
    memset(list, 0, sizeof *list);
    int status = kyi_ifconfig(h, list);
    *count = list->count < KYI_INTERFACE_CAPACITY ? list->count : KYI_INTERFACE_CAPACITY;
    return status;
}

int l_get_interfaces(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    kyi_interface_list list;
    uint32_t count;
    if (read_interfaces(kyiL_live(L, ud), &list, &count) != 0) return kyiL_push_error(L, ud);
    lua_createtable(L, (int)count, 0);
    for (uint32_t i = 0; i < count; i++) {
        const kyi_interface_entry *e = &list.entries[i];
        size_t mac_len = e->mac_length < sizeof e->mac ? e->mac_length : sizeof e->mac;
        lua_createtable(L, 0, 3);
        kyiL_push_field_text(L, e->name, sizeof e->name);
        lua_setfield(L, -2, "name");
        kyiL_set_lstring(L, "mac", e->mac, mac_len);
        kyiL_set_uint(L, "id", e->id);
        lua_rawseti(L, -2, (int)i + 1);
    }
    return 1;
}

/* Reads the first line of f that begins with the MAC list prefix into line. Only the
 * first KYI_FILTER_LINE_SIZE - 1 characters of a line count: the rest of a longer line
 * is passed over, never taken for a line of its own. */
static bool find_mac_line(FILE *f, char *line, size_t size) {
    const size_t prefix = sizeof KYI_MAC_LIST_PREFIX - 1;
    for (;;) {
        line[size - 1] = 1;     /* fgets puts a zero here only when the line filled it */
        if (fgets(line, (int)size, f) == NULL) return false;
        bool found = strncmp(line, KYI_MAC_LIST_PREFIX, prefix) == 0;
        if (line[size - 1] == '\0' && line[size - 2] != '\n') {
            int c;
            while ((c = getc(f)) != EOF && c != '\n') {}
        }
        if (found) return true;
    }
}

/* Parses one address token: up to six hexadecimal groups from 0 to ff, read as strtoul
 * reads them and separated by ':'; missing groups stay zero. */
static bool parse_mac(const char *token, uint8_t mac[KYI_MAC_SIZE]) {
    memset(mac, 0, KYI_MAC_SIZE);
    const char *p = token;
    for (size_t groups = 0;; groups++) {
        char *end;
        unsigned long v = strtoul(p, &end, 16);
        /* The whole number is compared, so no group above ff can wrap into range. */
        if (end == p || v > 0xff || groups == KYI_MAC_SIZE) return false;
        mac[groups] = (uint8_t)v;
        if (*end == '\0') return true;
        if (*end != ':') return false;
        p = end + 1;
    }
}

/* The id of the last interface whose address is mac; 0 when none carries it. */
static uint32_t interface_id(const kyi_interface_list *list, uint32_t count,
                             const uint8_t mac[KYI_MAC_SIZE]) {
    uint32_t id = 0;
    for (uint32_t i = 0; i < count; i++)
        if (memcmp(list->entries[i].mac, mac, KYI_MAC_SIZE) == 0) id = list->entries[i].id;
    return id;
}

int l_kyi_interface_bypass(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    uint32_t mask = 0;
    char line[KYI_FILTER_LINE_SIZE];
    FILE *f = fopen(KYI_FILTER_CONF_PATH, "r");
    bool found = f != NULL && find_mac_line(f, line, sizeof line);
    if (f != NULL) fclose(f);
    if (found) {
        kyi_interface_list list;
        uint32_t count;
        if (read_interfaces(kyiL_live(L, ud), &list, &count) != 0) return kyiL_push_error(L, ud);
        char *save = NULL;
        char *token = strtok_r(line + sizeof KYI_MAC_LIST_PREFIX - 1, ", \n", &save);
        for (; token != NULL; token = strtok_r(NULL, ", \n", &save)) {
            uint8_t mac[KYI_MAC_SIZE];
            if (!parse_mac(token, mac)) continue;
            uint32_t id = interface_id(&list, count, mac);
            if (id >= 1 && id <= 31) mask |= UINT32_C(1) << id;
        }
    }
    return kyiL_push_result(L, ud, kyi_set_var(kyiL_live(L, ud), KYI_INTERFACE_BYPASS_VAR, mask));
}

/* ---- application isolation ---- */

static const struct {
    const char *keyword;
    uint8_t bit;
} check_keywords[] = {
    {"check_tcp_in", KYI_CHECK_TCP_IN},
    {"check_tcp_out", KYI_CHECK_TCP_OUT},
    {"check_udp_in", KYI_CHECK_UDP_IN},
    {"check_udp_out", KYI_CHECK_UDP_OUT},
};

/* A check list element sets the bit of every keyword it selects; an element that is
 * neither a string nor a number selects none. */
static bool add_checks(lua_State *L, size_t i, void *ctx) {
    (void)i;
    uint8_t *checks = (uint8_t *)ctx;
    size_t len;
    const char *s = lua_tolstring(L, -1, &len);
    if (s == NULL) return true;
    for (const auto &k : check_keywords)
        if (kyiL_keyword_match(s, len, k.keyword)) *checks |= k.bit;
    return true;
}

/* Stores pid element i: the fraction dropped, clamped to 0 .. 4294967295. */
static bool store_pid(lua_State *L, size_t i, void *ctx) {
    int isnum = 0;
    lua_Number d = lua_tonumberx(L, -1, &isnum);
    if (!isnum) {
        const char *type = luaL_typename(L, -1);
        luaL_argerror(L, 2, lua_pushfstring(L, "number expected at index %d, got %s", (int)i, type));
    }
    uint32_t pid = !(d > 0) ? 0 : d >= 4294967295.0 ? UINT32_MAX : (uint32_t)d;
    kyiL_put_u32(ctx, sizeof(kyi_app_isolation_header) + 4 * (i - 1), pid);
    return true;
}

int l_set_app_isolation(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    luaL_checktype(L, 2, LUA_TTABLE);
    size_t n = lua_rawlen(L, 2);
    if (n > KYI_APP_ISOLATION_MAX_PIDS)
        return kyiL_push_fail(L, "pid table size cannot be larger than 256");
    luaL_checktype(L, 3, LUA_TTABLE);
    uint8_t checks = 0;
    kyiL_list_each(L, 3, lua_rawlen(L, 3), add_checks, &checks);
    /* At most 255 pids: the record fits the stack and needs no allocation. */
    uint8_t rec[sizeof(kyi_app_isolation_header) + 4 * KYI_APP_ISOLATION_MAX_PIDS];
    kyi_app_isolation_header hdr = {KYI_APP_ISOLATION_MAGIC0, KYI_APP_ISOLATION_MAGIC1, checks,
                                    (uint8_t)n};
    memcpy(rec, &hdr, sizeof hdr);
    kyiL_list_each(L, 2, n, store_pid, rec);
    uint32_t size = (uint32_t)(sizeof hdr + 4 * n);
    return kyiL_push_result(L, ud, kyi_set_application_isolation(kyiL_live(L, ud), rec, size));
}
