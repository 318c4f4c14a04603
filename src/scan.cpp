/* Scan monitoring of one TCP port and the scan port limits. */
#include "kyi_aux.h"
#include "kyi_methods.h"
#include "kyi_records/scan.h"

/* ---- list walkers ---- */

/* Option keywords and the flag each one adds. */
struct scan_option {
    const char *keyword;
    uint32_t flag;
};

struct option_walk {
    const scan_option *options;
    size_t count;
    bool first_only;     /* the first matching keyword decides, else every match adds */
    uint32_t flags;
};

/* Option elements are strings or numbers (taken in their text form); anything else is
 * ignored, never read as text. */
static bool add_option(lua_State *L, size_t i, void *ctx) {
    (void)i;
    option_walk *w = (option_walk *)ctx;
    if (!lua_isstring(L, -1)) return true;
    size_t len;
    const char *s = lua_tolstring(L, -1, &len);   /* converts the popped copy only */
    for (size_t k = 0; k < w->count; k++) {
        if (!kyiL_keyword_match(s, len, w->options[k].keyword)) continue;
        w->flags |= w->options[k].flag;
        if (w->first_only) break;
    }
    return true;
}

static uint32_t read_options(lua_State *L, int arg, const scan_option *options, size_t count,
                             bool first_only) {
    luaL_checktype(L, arg, LUA_TTABLE);
    option_walk w = {options, count, first_only, 0};
    kyiL_list_each(L, arg, lua_rawlen(L, arg), add_option, &w);
    return w.flags;
}

/* A Lua number becomes a port: truncated toward zero to an unsigned 32-bit integer
 * (negative numbers 0, 2^32 and above 4294967295), of which the low 16 bits count. */
static uint16_t to_port(lua_Number n) {
    uint32_t u;
    if (!(n > 0)) u = 0;                      /* negative, zero and NaN */
    else if (n >= 4294967296.0) u = UINT32_MAX;
    else u = (uint32_t)n;
    return (uint16_t)u;
}

enum { PORT_BATCH = 16 };   /* elements on the stack at a time */

/* Sets the port of every element of the list argument arg; returns its raw length. The
 * elements are pushed PORT_BATCH at a time and popped together, which saves a third of
 * the Lua API calls per port of a one-at-a-time walk; the stack use stays flat. */
static size_t read_ports(lua_State *L, int arg, uint32_t *bitmap) {
    luaL_checktype(L, arg, LUA_TTABLE);
    luaL_checkstack(L, PORT_BATCH + 2, "port list");
    size_t n = lua_rawlen(L, arg);
    for (size_t first = 1; first <= n; first += PORT_BATCH) {
        int batch = n - first + 1 < PORT_BATCH ? (int)(n - first + 1) : PORT_BATCH;
        for (int k = 0; k < batch; k++) lua_rawgeti(L, arg, (int)(first + k));
        for (int k = 0; k < batch; k++) {
            int isnum;
            lua_Number v = lua_tonumberx(L, k - batch, &isnum);
            if (!isnum) {
                const char *msg = lua_pushfstring(L, "number expected at index %d, got %s",
                                                  (int)(first + k), luaL_typename(L, k - batch));
                luaL_argerror(L, arg, msg);
            }
            port_bitmap_set(bitmap, to_port(v));
        }
        lua_pop(L, batch);
    }
    return n;
}

/* ---- methods ---- */

static const scan_option monitor_options[] = {
    {"all_tcp", KYI_SCAN_ALL_TCP},
    {"cleanup", KYI_SCAN_CLEANUP},
    {"append", KYI_SCAN_APPEND},
};

static int scan_refuse(lua_State *L, const char *msg) {
    lua_pushboolean(L, 0);
    lua_pushstring(L, msg);
    return 2;
}

int l_set_scan_metrics(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    kyi_port_bitmaps rec;
    memset(&rec, 0, sizeof rec);
    uint32_t flags = read_options(L, 2, monitor_options,
                                  sizeof monitor_options / sizeof monitor_options[0], false);
    if (flags != 0) return scan_refuse(L, "flags are not support for now");
    rec.one = 1;
    size_t count = read_ports(L, 3, rec.first);
    count += read_ports(L, 4, rec.second);
    if (count != 1) return scan_refuse(L, "only single port is supported for now");
    if (kyi_set_scan_monitoring(kyiL_live(L, ud), &rec) != 0)
        return scan_refuse(L, "kyi_set_scan_monitoring error");
    lua_pushboolean(L, 1);
    return 1;
}

static const scan_option direction_options[] = {
    {"single_port_tcp_in", KYI_SCAN_TCP_IN},
    {"single_port_tcp_out", KYI_SCAN_TCP_OUT},
};

/* Pushes one entry: its values in the array part, "dst_port" and "flags". */
static void push_scan_entry(lua_State *L, const kyi_scan_metrics_entry *e, uint32_t nvalues) {
    lua_createtable(L, (int)nvalues, 2);
    for (uint32_t j = 0; j < nvalues; j++) {
        lua_pushinteger(L, (lua_Integer)e->values[j]);
        lua_rawseti(L, -2, (int)j + 1);
    }
    kyiL_set_uint(L, "dst_port", e->dst_port);
    kyiL_set_uint(L, "flags", e->flags);
}

int l_get_scan_metrics(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    kyi_scan_metrics_query q;
    memset(&q, 0, sizeof q);
    uint32_t flags = read_options(L, 2, direction_options,
                                  sizeof direction_options / sizeof direction_options[0], false);
    if (flags != KYI_SCAN_TCP_IN && flags != KYI_SCAN_TCP_OUT)
        return scan_refuse(L, "only tcp single port supported");
    q.port = (uint16_t)luaL_checkinteger(L, 3);
    q.one = 1;
    q.flags = flags;
    q.values_per_entry = KYI_SCAN_METRIC_VALUES;
    q.entry_count = KYI_SCAN_METRIC_ENTRIES;
    if (kyi_get_scan_metrics(kyiL_live(L, ud), &q, sizeof q) != 0)
        return scan_refuse(L, "get_scan_metrics() error");
    lua_pushboolean(L, 1);
    lua_pushliteral(L, "");
    lua_pushunsigned(L, q.flags);
    /* The counts come from the engine: never past what the record holds or was asked. */
    uint32_t nentries = q.entry_count;
    if (nentries > KYI_SCAN_METRIC_ENTRIES) nentries = KYI_SCAN_METRIC_ENTRIES;
    uint32_t nvalues = q.values_per_entry;
    if (nvalues > KYI_SCAN_METRIC_VALUES) nvalues = KYI_SCAN_METRIC_VALUES;
    lua_createtable(L, (int)nentries, 0);
    for (uint32_t k = 0; k < nentries; k++) {
        push_scan_entry(L, &q.entries[k], nvalues);
        lua_rawseti(L, -2, (int)k + 1);
    }
    return 4;
}

static const scan_option limit_options[] = {
    {"clear", KYI_SCAN_LIMIT_CLEAR},
    {"all", KYI_SCAN_LIMIT_ALL},
};

int l_set_scan_limit_ports(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    /* The record's guard goes above the arguments: a missing one must read as nil, not
     * as the guard. Arguments past the fourth stay: dropped, they could be finalized by
     * the allocation, and a finalizer may close the handle. */
    if (lua_gettop(L) < 4) lua_settop(L, 4);
    kyi_port_bitmaps *rec = (kyi_port_bitmaps *)kyiL_heap_alloc(L, sizeof *rec);
    int guard = lua_gettop(L);
    if (rec == NULL) return kyiL_push_error(L, ud);
    rec->one = 1;
    read_ports(L, 2, rec->first);
    read_ports(L, 3, rec->second);
    rec->flags = read_options(L, 4, limit_options,
                              sizeof limit_options / sizeof limit_options[0], true);
    int status = kyi_set_scan_limit_ports(kyiL_live(L, ud), rec);
    kyiL_heap_free(L, guard);
    return kyiL_push_result(L, ud, status);
}
