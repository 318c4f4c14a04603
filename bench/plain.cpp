/* kyiplain: the benchmark's plain C reference. Each function gives the result of one
 * measured kyi call, from the same record and the same engine calls, the way a careful
 * binding written with the standard Lua API would: the handle checked with
 * luaL_checkudata and taken from its userdata at the engine call, the arguments and the
 * engine's lengths checked as kyi checks them, tables filled with lua_setfield and
 * literal keys, texts written by hand (bench/refs.h: no printf family, no inet_ntoa or
 * inet_ntop of the C library), fixed buffers on the C stack, zero-filled.
 *
 * It is for the benchmark only: never installed, never linked into kyi.so. Error paths
 * raise or return what kyi does in form, not always in wording. It keeps its own copy of
 * what it does (the counter name rule, the record checks, the handle check) on purpose:
 * a reference that called kyi's code would measure kyi, not a binding of its own. */
#include <stdlib.h>

#include <lua.hpp>

#include "kyi_engine.h"
#include "kyi_records/logs.h"
#include "kyi_records/scan.h"
#include "kyi_records/stats.h"
#include "kyi_records/tls.h"
#include "kyi_records/udso.h"
#include "kyi_records/wrs.h"
#include "refs.h"

static kyi_handle_t **check_handle(lua_State *L) {
    kyi_handle_t **ud = (kyi_handle_t **)luaL_checkudata(L, 1, "kyi_handle_t*");
    if (*ud == NULL) luaL_error(L, "kyi handle already closed");
    return ud;
}

static kyi_handle_t *live(lua_State *L, kyi_handle_t **ud) {
    if (*ud == NULL) luaL_error(L, "kyi handle already closed");
    return *ud;
}

static int push_error(lua_State *L, kyi_handle_t **ud) {
    char text[100];
    memset(text, 0, sizeof text);
    kyi_get_error(ud != NULL ? live(L, ud) : NULL, text, sizeof text);
    lua_pushnil(L);
    lua_pushlstring(L, text, strnlen(text, sizeof text));
    return 2;
}

static void set_lstring(lua_State *L, const char *key, const char *s, size_t n) {
    lua_pushlstring(L, s, n);
    lua_setfield(L, -2, key);
}

static void set_string(lua_State *L, const char *key, const char *s) {
    lua_pushstring(L, s);
    lua_setfield(L, -2, key);
}

static void set_uint(lua_State *L, const char *key, uint32_t v) {
    lua_pushunsigned(L, v);
    lua_setfield(L, -2, key);
}

static void set_bool(lua_State *L, const char *key, bool v) {
    lua_pushboolean(L, v);
    lua_setfield(L, -2, key);
}

static void set_number(lua_State *L, const char *key, lua_Number v) {
    lua_pushnumber(L, v);
    lua_setfield(L, -2, key);
}

/* ---- logs ---- */

/* h, record: nil, {entry}, 288 */
static int p_logparse(lua_State *L) {
    check_handle(L);
    size_t len;
    const char *s = luaL_checklstring(L, 2, &len);
    if (len < KYI_LOG_ENTRY_SIZE) {
        lua_pushliteral(L, "not enough data");
        return 1;
    }
    kyi_log_entry r;
    memcpy(&r, s, sizeof r);
    const char *msg = NULL;
    uint32_t parts = (uint32_t)KYI_LOG_ENTRY_CORE_SIZE + r.block1_length + r.part6_length +
                     r.block2_length + r.block3_length + r.block4_length + r.block5_length;
    if (r.entry_size != KYI_LOG_ENTRY_CORE_SIZE) msg = "sizeof log entry is unexpected";
    else if (r.record_size + 16u != parts) msg = "corruption detected by log and packet data sizes";
    else if (r.note_length > KYI_LOG_NOTE_MAX) msg = "note size is too large";
    if (msg != NULL) {
        lua_pushstring(L, msg);
        lua_createtable(L, 1, 0);
        lua_pushinteger(L, 0);
        return 3;
    }
    lua_pushnil(L);
    lua_createtable(L, 1, 0);
    lua_createtable(L, 0, 16);
    set_bool(L, "ignore", r.flags & KYI_LOG_FLAG_IGNORE);
    set_bool(L, "ssl", r.flags & KYI_LOG_FLAG_SSL);
    set_bool(L, "merged", r.flags & KYI_LOG_FLAG_MERGED);
    set_uint(L, "policyId", r.policy_id);
    set_uint(L, "interfaceType", r.iftype & KYI_LOG_IFTYPE_MASK);
    lua_pushinteger(L, r.action);
    lua_setfield(L, -2, "action");
    lua_pushinteger(L, r.status);
    lua_setfield(L, -2, "status");
    set_uint(L, "id", r.id);
    set_uint(L, "count", r.count);
    set_uint(L, "pos", r.pos);
    set_lstring(L, "note", (const char *)r.note, r.note_length);
    set_uint(L, "pid", r.pid);
    char text[18];
    set_lstring(L, "smac", text, ref_mac(text, r.smac));
    set_lstring(L, "dmac", text, ref_mac(text, r.dmac));
    set_lstring(L, "sip", text, ref_ipv4(text, r.sip));
    set_lstring(L, "dip", text, ref_ipv4(text, r.dip));
    lua_rawseti(L, -2, 1);
    lua_pushinteger(L, KYI_LOG_ENTRY_SIZE);
    return 3;
}

/* h: the ten results of get_log */
static int p_get_log(lua_State *L) {
    kyi_handle_t **ud = check_handle(L);
    kyi_log_entry r;
    memset(&r, 0, sizeof r);
    const void *data = NULL;
    uint32_t data_length = 0;
    if (kyi_get_log(live(L, ud), &r, &data, &data_length) != 0) return push_error(L, ud);
    return ref_push_log(L, &r, data, data_length);
}

/* ---- web reputation ---- */

/* The fields of a URL event of either version. */
struct url_event {
    uint32_t type, msg_size, req_id, pid, ipv4, flags, host_len, uri_len, ua_len, ref_len;
    uint8_t port[2], ipv6[16];
    size_t head;
};

template <class R> static void read_event(const char *buf, url_event *e) {
    R r;
    memcpy(&r, buf, sizeof r);
    e->type = r.event_type, e->msg_size = r.msg_size, e->req_id = r.req_id, e->ipv4 = r.ipv4;
    e->flags = r.flags, e->host_len = r.host_len, e->uri_len = r.uri_len;
    memcpy(e->port, r.port, 2);
    memcpy(e->ipv6, r.ipv6, 16);
    e->head = sizeof r;
}

/* h[, version]: the table of a URL event */
static int p_event_get(lua_State *L) {
    kyi_handle_t **ud = check_handle(L);
    uint32_t version = lua_tointeger(L, 2) == 1 ? 1 : 2;
    char buf[KYI_WRS_BUFFER_SIZE];
    memset(buf, 0, sizeof buf);
    uint32_t code = version == 1 ? KYI_IOCTL_URL_EVENT_V1 : KYI_IOCTL_URL_EVENT_V2;
    if (kyi_ioctl(live(L, ud), code, NULL, 0, buf, sizeof buf, NULL) != 0) return push_error(L, ud);
    url_event e;
    if (version == 1) {
        read_event<kyi_url_event_v1>(buf, &e);
        e.pid = e.ua_len = e.ref_len = 0;
    } else {
        read_event<kyi_url_event_v2>(buf, &e);
        const kyi_url_event_v2 *r = (const kyi_url_event_v2 *)buf;
        e.pid = r->pid, e.ua_len = r->user_agent_len, e.ref_len = r->referer_len;
    }
    if (e.type != version)
        return luaL_error(L, "mismatch event type %d. expected %d", (int)e.type, (int)version);
    uint64_t uri = e.head, uri_end = uri + e.uri_len, host = uri_end + 1,
             host_end = host + e.host_len, ua = host_end + 1, ua_end = ua + e.ua_len,
             ref = e.ua_len != 0 ? ua_end + 1 : ua, ref_end = ref + e.ref_len;
    if (uri_end >= sizeof buf || host_end >= sizeof buf || (e.ua_len != 0 && ua_end >= sizeof buf) ||
        (e.ref_len != 0 && ref_end >= sizeof buf))
        return luaL_error(L, "invalid length");
    buf[uri_end] = buf[host_end] = '\0';
    uint32_t f = e.flags;
    bool v2 = version == 2;
    lua_createtable(L, 0, v2 ? 16 + (e.ua_len != 0) + (e.ref_len != 0) : 14);
    set_uint(L, "event_type", version);
    set_uint(L, "msg_size", e.msg_size);
    set_uint(L, "req_id", e.req_id);
    set_uint(L, "domain_len", e.host_len);
    set_uint(L, "uri_len", e.uri_len);
    set_bool(L, "method_post", f & KYI_URL_METHOD_POST);
    set_bool(L, "method_get", f & KYI_URL_METHOD_GET);
    set_bool(L, "ip_v6", f & KYI_URL_IP_V6);
    set_bool(L, "is_proxy", f & KYI_URL_IS_PROXY);
    set_bool(L, "is_https", f & KYI_URL_IS_HTTPS);
    if (v2) set_bool(L, "is_sni", (f & KYI_URL_IS_SNI) && e.uri_len == 0 && (f & KYI_URL_IS_HTTPS));
    set_uint(L, "port", (uint16_t)(e.port[0] << 8 | e.port[1]));
    if (v2) set_uint(L, "pid", e.pid);
    set_string(L, "url", buf + uri);
    set_string(L, "host", buf + host);
    char ip[48];
    if (f & KYI_URL_IP_V6) {
        set_lstring(L, "ip", ip, ref_ipv6(ip, e.ipv6));
    } else {
        uint8_t a[4] = {(uint8_t)(e.ipv4 >> 24), (uint8_t)(e.ipv4 >> 16), (uint8_t)(e.ipv4 >> 8),
                        (uint8_t)e.ipv4};
        set_lstring(L, "ip", ip, ref_ipv4(ip, a));
    }
    if (v2 && e.ua_len != 0) {
        buf[ua_end] = '\0';
        set_string(L, "user_agent", buf + ua);
    }
    if (v2 && e.ref_len != 0) {
        buf[ref_end] = '\0';
        set_string(L, "referer", buf + ref);
    }
    return 1;
}

/* h, req_id, rating, block, locale, link[, extra[, flag8]]: the rating table */
static int p_wrs_rate(lua_State *L) {
    kyi_handle_t **ud = check_handle(L);
    kyi_wrs_rating r;
    memset(&r, 0, sizeof r);
    r.req_id = luaL_checkunsigned(L, 2);
    r.rating = luaL_checkunsigned(L, 3);
    r.flags = (luaL_checkunsigned(L, 4) & 1) | (luaL_checkunsigned(L, 5) & 1) << 1;
    size_t len;
    const char *link = luaL_checklstring(L, 6, &len);
    size_t n = strnlen(link, len < sizeof r.cfg_link - 1 ? len : sizeof r.cfg_link - 1);
    memcpy(r.cfg_link, link, n);
    r.flags |= (uint8_t)(lua_tounsignedx(L, 7, NULL) << KYI_RATING_EXTRA_SHIFT) & KYI_RATING_EXTRA_MASK;
    if (lua_toboolean(L, 8)) r.flags |= KYI_RATING_FLAG8;
    if (kyi_wrs_rate(live(L, ud), &r) != 0) return push_error(L, ud);
    lua_createtable(L, 0, 5);
    set_uint(L, "req_id", r.req_id);
    set_uint(L, "rating", r.rating);
    set_uint(L, "block", r.flags & KYI_RATING_BLOCK);
    set_uint(L, "locale", (r.flags & KYI_RATING_LOCALE) >> 1);
    set_lstring(L, "cfg_link", r.cfg_link, strnlen(r.cfg_link, sizeof r.cfg_link));
    return 1;
}

static const char *const methods[32] = {
    "", "", "GET", "", "", "", "HEAD", "", "", "", "CONNECT", "", "POST", "", "", "", "",
    "OPTIONS", "PUT", "DELETE", "TRACE", "Others", "", "", "", "", "", "", "", "", "", "",
};

/* h: the list of telemetry tables */
static int p_get_wrs_telemetric(lua_State *L) {
    kyi_handle_t **ud = check_handle(L);
    char buf[KYI_WRS_BUFFER_SIZE];
    memset(buf, 0, sizeof buf);
    uint32_t returned = 0;
    if (kyi_ioctl(live(L, ud), KYI_IOCTL_WRS_TELEMETRY, NULL, 0, buf, sizeof buf, &returned) != 0)
        return push_error(L, ud);
    if (returned > sizeof buf) returned = sizeof buf;
    lua_newtable(L);
    uint64_t off = 0;
    for (int i = 1; off + KYI_TELEMETRY_HEAD <= returned; i++) {
        kyi_wrs_telemetry t;
        uint32_t body;
        memcpy(&body, buf + off + offsetof(kyi_wrs_telemetry, body_len), sizeof body);
        uint64_t size = (uint64_t)body + KYI_TELEMETRY_HEAD;
        if (off + size > returned || size < sizeof t) break;
        memcpy(&t, buf + off, sizeof t);
        if (sizeof t + (uint64_t)t.uri_len + t.domain_len + 2 > size) break;
        char *uri = buf + off + sizeof t;
        char *domain = uri + t.uri_len + 1;
        uri[t.uri_len] = '\0';
        domain[t.domain_len] = '\0';
        lua_createtable(L, 0, 7);
        set_string(L, "method", methods[t.request & KYI_TELEMETRY_METHOD_MASK]);
        set_string(L, "uri", uri);
        set_string(L, "domain", domain);
        set_uint(L, "pid", t.pid);
        set_uint(L, "status_code", t.request >> KYI_TELEMETRY_STATUS_SHIFT);
        set_number(L, "request_time", (lua_Number)t.request_time);
        set_string(L, "action", t.request & KYI_TELEMETRY_BLOCKED ? "Block" : "Pass");
        lua_rawseti(L, -2, i);
        off += size;
    }
    return 1;
}

/* ---- statistics ---- */

static void stats_cb(void *unused, const char *name, uint64_t value, void *context) {
    (void)unused;
    lua_State *L = (lua_State *)context;
    if (name == NULL) return;
    lua_pushnumber(L, (lua_Number)value);
    char key[KYI_STATS_NAME_MAX + 1];
    size_t n = strnlen(name, KYI_STATS_NAME_MAX);
    memcpy(key, name, n);
    key[n] = '\0';
    char *sep = strstr(key, ": ");
    if (sep != NULL) sep[0] = sep[1] = '_';
    lua_setfield(L, -2, key);
}

static void memory_cb(int32_t count, const char *name, uint64_t bytes_per_buffer,
                      const uint64_t values[4], void *context) {
    lua_State *L = (lua_State *)context;
    if (count <= 0 || name == NULL || values == NULL) return;
    lua_createtable(L, 0, 5);
    set_number(L, "total_bytes", (lua_Number)values[KYI_POOL_TOTAL_BYTES]);
    set_number(L, "buffers", (lua_Number)values[KYI_POOL_BUFFERS]);
    set_number(L, "total_buffers", (lua_Number)values[KYI_POOL_TOTAL_BUFFERS]);
    set_number(L, "alloc_failures", (lua_Number)values[KYI_POOL_ALLOC_FAILURES]);
    if (bytes_per_buffer != 0) set_number(L, "bytes_per_buf", (lua_Number)bytes_per_buffer);
    lua_setfield(L, -2, name);
}

/* h[, flag]: the metrics table */
static int p_get_metrics(lua_State *L) {
    int flag = lua_isboolean(L, 2) ? lua_toboolean(L, 2) : 0;
    kyi_handle_t **ud = check_handle(L);
    unsigned char block[KYI_STATS_BLOCK_SIZE];
    memset(block, 0, sizeof block);
    stats_block_header_init(block);
    int status = kyi_get_stats(live(L, ud), block, sizeof block);
    const kyi_stats_header *hdr = (const kyi_stats_header *)block;
    if (status != 0 || hdr->stamp[0] != KYI_STATS_STAMP_0 || hdr->stamp[1] != KYI_STATS_STAMP_1 ||
        hdr->stamp[2] != KYI_STATS_STAMP_2) {
        lua_createtable(L, 0, 1);
        lua_pushinteger(L, status != 0 ? status : -1);
        lua_setfield(L, -2, "error_code");
        return 1;
    }
    lua_createtable(L, 0, 2);
    lua_newtable(L);
    struct tb_callback cb = {(void *)(tb_stats_fn)stats_cb, L};
    tb_iter_stats(&cb, block, flag);
    lua_setfield(L, -2, "stats");
    lua_newtable(L);
    cb.fn = (void *)(tb_memory_stats_fn)memory_cb;
    tb_iter_memory_stats(&cb, block);
    lua_setfield(L, -2, "memory_stats");
    return 1;
}

/* ---- suspicious objects ---- */

static const char *const udso_types[] = {"ipv4", "ipv6", "domain"};

static bool is_text(lua_State *L, int idx) {
    int t = lua_type(L, idx);
    return t == LUA_TSTRING || t == LUA_TNUMBER;
}

static uint32_t udso_field(lua_State *L, const char *key, uint32_t dflt) {
    lua_getfield(L, -1, key);
    uint32_t v = dflt;
    if (!lua_isnil(L, -1)) {
        int isnum;
        lua_Integer n = lua_tointegerx(L, -1, &isnum);
        if (!isnum) luaL_argerror(L, 3, "number expected");
        v = (uint32_t)n;
    }
    lua_pop(L, 1);
    return v;
}

static int udso_header(kyi_handle_t *h, uint32_t flags, uint32_t type) {
    kyi_udso_record r;
    memset(&r, 0, sizeof r);
    r.one = 1;
    r.flags = flags;
    r.type = type;
    return kyi_set_udso(h, &r, sizeof r);
}

static int fail(lua_State *L, const char *msg) {
    lua_pushnil(L);
    lua_pushstring(L, msg);
    return 2;
}

/* h, options, entries: true (no "cleanup" here) */
static int p_set_udso(lua_State *L) {
    kyi_handle_t **ud = check_handle(L);
    luaL_checktype(L, 2, LUA_TTABLE);
    uint32_t type = 0;
    bool more = false;
    size_t nopt = lua_rawlen(L, 2);
    for (size_t i = 1; i <= nopt; i++) {
        lua_rawgeti(L, 2, (int)i);
        if (is_text(L, -1)) {
            size_t len;
            const char *s = lua_tolstring(L, -1, &len);
            if (ref_keyword(s, len, "more")) more = true;
            for (uint32_t k = 0; k < 3; k++)
                if (ref_keyword(s, len, udso_types[k])) { type = k + 1; break; }
        }
        lua_pop(L, 1);
    }
    if (type == 0) return fail(L, "invalid_type");
    luaL_checktype(L, 3, LUA_TTABLE);
    size_t n = lua_rawlen(L, 3);
    for (size_t j = 1; j <= n; j++) {
        lua_rawgeti(L, 3, (int)j);
        luaL_argcheck(L, lua_istable(L, -1), 3, "table expected");
        kyi_udso_record hdr;
        memset(&hdr, 0, sizeof hdr);
        hdr.one = 1;
        hdr.flags = KYI_UDSO_ENTRY;
        hdr.type = type;
        lua_getfield(L, -1, "subtype");
        luaL_argcheck(L, is_text(L, -1), 3, "string expected");
        size_t len;
        const char *sub = lua_tolstring(L, -1, &len);
        bool bad = false;
        if (len == 4 && memcmp(sub, "udso", 4) == 0) hdr.flags |= KYI_UDSO_SUB_UDSO;
        else if (len == 4 && memcmp(sub, "vaso", 4) == 0) hdr.flags |= KYI_UDSO_SUB_VASO;
        else bad = true;
        lua_pop(L, 1);
        hdr.action = udso_field(L, "action", 0);
        hdr.rule_id = udso_field(L, "ruleId", KYI_UDSO_RULE_NONE);
        if (hdr.rule_id == 0) hdr.rule_id = KYI_UDSO_RULE_NONE;
        hdr.expired_utc_time = udso_field(L, "expiredUtcTime", 0);
        if (hdr.expired_utc_time == KYI_UDSO_EXPIRY_NEVER) hdr.expired_utc_time = 0;
        hdr.risk_level = udso_field(L, "riskLevel", 0);
        lua_getfield(L, -1, "data");
        const char *data = is_text(L, -1) ? lua_tolstring(L, -1, &len) : NULL;
        if (data == NULL || len == 0 || len > UINT32_MAX - sizeof hdr - 1) return fail(L, "invalid_data");
        hdr.length = (uint32_t)len;
        size_t size = sizeof hdr + len + 1;
        char *rec = (char *)malloc(size);
        if (rec == NULL) return fail(L, "alloc_fail");
        memcpy(rec, &hdr, sizeof hdr);
        memcpy(rec + sizeof hdr, data, len);
        rec[sizeof hdr + len] = '\0';
        int status = *ud == NULL ? -1 : kyi_set_udso(*ud, rec, (uint32_t)size);
        free(rec);
        if (status != 0) return fail(L, "set_fail");
        if (bad) return fail(L, "invalid_subtype");
        lua_settop(L, 3);
    }
    if (!more && udso_header(live(L, ud), KYI_UDSO_END, type) != 0) return fail(L, "cleanup_fail");
    lua_pushboolean(L, 1);
    return 1;
}

/* ---- session secrets ---- */

static const struct { const char *key; int slot; } tls13_keys[] = {
    {"tls13SecretChts", KYI_TLS13_CHTS}, {"tls13SecretShts", KYI_TLS13_SHTS},
    {"tls13SecretCts0", KYI_TLS13_CTS0}, {"tls13SecretSts0", KYI_TLS13_STS0},
    {"tls13SecretCets", KYI_TLS13_CETS}, {"tls13SecretXs", KYI_TLS13_XS},
};

static void lib_text(lua_State *L, int t, const char *key, char *field) {
    lua_getfield(L, t, key);
    size_t len;
    const char *s = luaL_optlstring(L, -1, NULL, &len);
    if (s != NULL) memcpy(field, s, strnlen(s, len < KYI_SECRET_LIB_SIZE ? len : KYI_SECRET_LIB_SIZE));
    lua_pop(L, 1);
}

/* h, sessions: true, nil, results. The record is a userdata of the Lua state, so that an
 * error raised while it is filled leaks nothing; it is wiped on the normal path. */
static int p_ssl_master_secret(lua_State *L) {
    kyi_handle_t **ud = check_handle(L);
    luaL_checktype(L, 2, LUA_TTABLE);
    size_t n = lua_rawlen(L, 2);
    if (n == 0) return fail(L, "no master secret");
    if (n > (UINT32_MAX - sizeof(kyi_secret_header)) / sizeof(kyi_secret_entry))
        return fail(L, "cannot alloc memory");
    size_t size = sizeof(kyi_secret_header) + n * sizeof(kyi_secret_entry);
    lua_settop(L, 2);
    unsigned char *rec = (unsigned char *)lua_newuserdata(L, size);
    memset(rec, 0, size);
    kyi_secret_header *head = (kyi_secret_header *)rec;
    head->one = 1;
    head->count = (uint32_t)n;
    kyi_secret_entry *entries = (kyi_secret_entry *)(head + 1);
    for (size_t i = 0; i < n; i++) {
        kyi_secret_entry *e = &entries[i];
        lua_rawgeti(L, 2, (int)i + 1);
        luaL_checktype(L, -1, LUA_TTABLE);
        int t = lua_gettop(L);
        lua_getfield(L, t, "major");
        e->major = (uint8_t)luaL_checkunsigned(L, -1);
        lua_getfield(L, t, "minor");
        e->minor = (uint8_t)luaL_checkunsigned(L, -1);
        if (e->major != 3 || e->minor > 4) return fail(L, "incorrect ssl version");
        size_t len;
        lua_getfield(L, t, "crandom");
        const char *s = luaL_checklstring(L, -1, &len);
        if (len != KYI_SECRET_RANDOM_SIZE) return luaL_error(L, "incorrect random size");
        memcpy(e->crandom, s, len);
        lib_text(L, t, "libName", e->lib_name);
        lib_text(L, t, "libVer", e->lib_ver);
        lua_getfield(L, t, "secret");
        if (!lua_istable(L, -1)) return luaL_argerror(L, -1, "ssl master secret expected");
        int secret = lua_gettop(L);
        if (e->minor <= 3) {
            lua_getfield(L, secret, "tls12SecretMk");
            s = is_text(L, -1) ? lua_tolstring(L, -1, &len) : NULL;
            if (s == NULL || len != KYI_SECRET_TLS12_SIZE) return luaL_error(L, "tls12SecretMk incorrect secret size");
            memcpy(e->secret, s, len);
        } else {
            for (const auto &k : tls13_keys) {
                lua_getfield(L, secret, k.key);
                s = is_text(L, -1) ? lua_tolstring(L, -1, &len) : NULL;
                if (s != NULL) {
                    if (len != 32 && len != 48 && len != 64) return luaL_error(L, "%s incorrect secret size", k.key);
                    memcpy(e->secret + KYI_SECRET_TLS13_SLOT * k.slot, s, len);
                }
                lua_pop(L, 1);
            }
        }
        lua_settop(L, 3);
    }
    uint64_t out = 0;
    int status = kyi_ssl_master_secret(live(L, ud), rec, (uint32_t)size, &out);
    if (status != 0) {
        explicit_bzero(rec, size);
        return push_error(L, ud);
    }
    lua_pushboolean(L, 1);
    lua_pushnil(L);
    lua_createtable(L, (int)n, 0);
    for (size_t i = 0; i < n; i++) {
        int32_t code, conncnt;
        memcpy(&code, entries[i].secret + KYI_SECRET_CODE, sizeof code);
        memcpy(&conncnt, entries[i].secret + KYI_SECRET_CONNCNT, sizeof conncnt);
        lua_createtable(L, 0, 2);
        lua_pushinteger(L, code);
        lua_setfield(L, -2, "code");
        lua_pushinteger(L, conncnt);
        lua_setfield(L, -2, "conncnt");
        lua_rawseti(L, -2, (int)i + 1);
    }
    explicit_bzero(rec, size);
    return 3;
}

/* ---- scan port limits ---- */

static void ports(lua_State *L, int arg, uint32_t *bitmap) {
    luaL_checktype(L, arg, LUA_TTABLE);
    size_t n = lua_rawlen(L, arg);
    for (size_t i = 1; i <= n; i++) {
        lua_rawgeti(L, arg, (int)i);
        int isnum;
        lua_Number v = lua_tonumberx(L, -1, &isnum);
        if (!isnum) luaL_argerror(L, arg, "number expected");
        uint32_t u = !(v > 0) ? 0 : v >= 4294967296.0 ? UINT32_MAX : (uint32_t)v;
        port_bitmap_set(bitmap, (uint16_t)u);
        lua_pop(L, 1);
    }
}

/* h, first ports, second ports, options: true */
static int p_set_scan_limit_ports(lua_State *L) {
    kyi_handle_t **ud = check_handle(L);
    kyi_port_bitmaps rec;
    memset(&rec, 0, sizeof rec);
    rec.one = 1;
    ports(L, 2, rec.first);
    ports(L, 3, rec.second);
    luaL_checktype(L, 4, LUA_TTABLE);
    size_t nopt = lua_rawlen(L, 4);
    for (size_t i = 1; i <= nopt; i++) {
        lua_rawgeti(L, 4, (int)i);
        if (is_text(L, -1)) {
            size_t len;
            const char *s = lua_tolstring(L, -1, &len);
            if (ref_keyword(s, len, "clear")) rec.flags |= KYI_SCAN_LIMIT_CLEAR;
            else if (ref_keyword(s, len, "all")) rec.flags |= KYI_SCAN_LIMIT_ALL;
        }
        lua_pop(L, 1);
    }
    if (kyi_set_scan_limit_ports(live(L, ud), &rec) != 0) return push_error(L, ud);
    lua_pushboolean(L, 1);
    return 1;
}

static const luaL_Reg plain_fns[] = {
    {"logparse", p_logparse},
    {"get_log", p_get_log},
    {"event_get", p_event_get},
    {"wrs_rate", p_wrs_rate},
    {"get_wrs_telemetric", p_get_wrs_telemetric},
    {"get_metrics", p_get_metrics},
    {"set_udso", p_set_udso},
    {"ssl_master_secret", p_ssl_master_secret},
    {"set_scan_limit_ports", p_set_scan_limit_ports},
    {NULL, NULL},
};

extern "C" __attribute__((visibility("default"))) int luaopen_kyiplain(lua_State *L) {
    luaL_newlib(L, plain_fns);
    return 1;
}
