/* kyilimit: the benchmark's limit, the least Lua API work that yields the result of each
 * measured kyi call from the same engine calls with the same bytes, for records that
 * change from call to call. Result tables are created at their final size and filled
 * with lua_rawset; every fixed key and fixed text is a string made once and held as an
 * upvalue of its own (lua_pushvalue of an upvalue is the cheapest way to push a string);
 * texts are made from the record's bytes on every call. Tables handed in are read with
 * the fewest raw reads that fetch the same fields. No checks of any kind: the handle is
 * read without a test, lengths are trusted.
 *
 * Work that is not Lua API work but that a sound binding must do stays: zero-filled
 * records where the engine gets zeros, zero-filled buffers the engine may leave partly
 * unwritten (the URL event's and the telemetry's 8 KiB), and the wiping of session
 * secrets.
 *
 * For the benchmark only: never installed, never linked into kyi.so; it trusts every
 * input and keeps some state in static storage (one Lua state at a time). */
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

/* The strings of the upvalue, by index. */
enum {
    /* log entry */
    S_IGNORE = 1, S_SSL, S_MERGED, S_POLICY_ID, S_INTERFACE_TYPE, S_ACTION, S_STATUS, S_ID,
    S_COUNT, S_POS, S_NOTE, S_PID, S_SMAC, S_DMAC, S_SIP, S_DIP,
    /* URL event */
    S_EVENT_TYPE, S_MSG_SIZE, S_REQ_ID, S_DOMAIN_LEN, S_URI_LEN, S_METHOD_POST, S_METHOD_GET,
    S_IP_V6, S_IS_PROXY, S_IS_HTTPS, S_IS_SNI, S_PORT, S_URL, S_HOST, S_IP, S_USER_AGENT,
    S_REFERER,
    /* rating */
    S_RATING, S_BLOCK, S_LOCALE, S_CFG_LINK,
    /* telemetry */
    S_METHOD, S_URI, S_DOMAIN, S_STATUS_CODE, S_REQUEST_TIME, S_BLOCK_TEXT, S_PASS_TEXT,
    /* statistics */
    S_STATS, S_MEMORY_STATS, S_TOTAL_BYTES, S_BUFFERS, S_TOTAL_BUFFERS, S_ALLOC_FAILURES,
    S_BYTES_PER_BUF,
    /* suspicious objects */
    S_SUBTYPE, S_RULE_ID, S_EXPIRED_UTC_TIME, S_RISK_LEVEL, S_DATA,
    /* session secrets */
    S_MAJOR, S_MINOR, S_CRANDOM, S_LIB_NAME, S_LIB_VER, S_SECRET, S_TLS12_MK, S_TLS13_CHTS,
    S_TLS13_SHTS, S_TLS13_CTS0, S_TLS13_STS0, S_TLS13_CETS, S_TLS13_XS, S_CODE, S_CONNCNT,
    /* method names by code, 32 of them */
    S_METHODS,
    // The name for method code c is at S_METHODS + c. S_END is one past the last string, so it is
    // both the size of strings and the end of the loop that loads them.
    S_END = S_METHODS + 32
};

static const char *const strings[S_END] = {
    NULL,
    "ignore", "ssl", "merged", "policyId", "interfaceType", "action", "status", "id",
    "count", "pos", "note", "pid", "smac", "dmac", "sip", "dip",
    "event_type", "msg_size", "req_id", "domain_len", "uri_len", "method_post", "method_get",
    "ip_v6", "is_proxy", "is_https", "is_sni", "port", "url", "host", "ip", "user_agent",
    "referer",
    "rating", "block", "locale", "cfg_link",
    "method", "uri", "domain", "status_code", "request_time", "Block", "Pass",
    "stats", "memory_stats", "total_bytes", "buffers", "total_buffers", "alloc_failures",
    "bytes_per_buf",
    "subtype", "ruleId", "expiredUtcTime", "riskLevel", "data",
    "major", "minor", "crandom", "libName", "libVer", "secret", "tls12SecretMk",
    "tls13SecretChts", "tls13SecretShts", "tls13SecretCts0", "tls13SecretSts0",
    "tls13SecretCets", "tls13SecretXs", "code", "conncnt",
    "", "", "GET", "", "", "", "HEAD", "", "", "", "CONNECT", "", "POST", "", "", "", "",
    "OPTIONS", "PUT", "DELETE", "TRACE", "Others", "", "", "", "", "", "", "", "", "", "",
};


static kyi_handle_t *handle(lua_State *L) { return *(kyi_handle_t **)lua_touserdata(L, 1); }

/* t[key] = value on the table on the stack top; the value is pushed by the caller after
 * the key. */
static inline void key(lua_State *L, int k) { lua_pushvalue(L, lua_upvalueindex(k)); }
static inline void set_uint(lua_State *L, int k, uint32_t v) {
    key(L, k);
    lua_pushunsigned(L, v);
    lua_rawset(L, -3);
}
static inline void set_bool(lua_State *L, int k, bool v) {
    key(L, k);
    lua_pushboolean(L, v);
    lua_rawset(L, -3);
}
static inline void set_number(lua_State *L, int k, lua_Number v) {
    key(L, k);
    lua_pushnumber(L, v);
    lua_rawset(L, -3);
}
static inline void set_lstring(lua_State *L, int k, const void *s, size_t n) {
    key(L, k);
    lua_pushlstring(L, (const char *)s, n);
    lua_rawset(L, -3);
}
static inline void set_text(lua_State *L, int k, int text) {
    key(L, k);
    key(L, text);
    lua_rawset(L, -3);
}

/* ---- logs ---- */

static int l_logparse(lua_State *L) {
    kyi_log_entry r;
    memcpy(&r, lua_tolstring(L, 2, NULL), sizeof r);
    lua_pushnil(L);
    lua_createtable(L, 1, 0);
    lua_createtable(L, 0, 16);
    set_bool(L, S_IGNORE, r.flags & KYI_LOG_FLAG_IGNORE);
    set_bool(L, S_SSL, r.flags & KYI_LOG_FLAG_SSL);
    set_bool(L, S_MERGED, r.flags & KYI_LOG_FLAG_MERGED);
    set_uint(L, S_POLICY_ID, r.policy_id);
    set_uint(L, S_INTERFACE_TYPE, r.iftype & KYI_LOG_IFTYPE_MASK);
    key(L, S_ACTION);
    lua_pushinteger(L, r.action);
    lua_rawset(L, -3);
    key(L, S_STATUS);
    lua_pushinteger(L, r.status);
    lua_rawset(L, -3);
    set_uint(L, S_ID, r.id);
    set_uint(L, S_COUNT, r.count);
    set_uint(L, S_POS, r.pos);
    set_lstring(L, S_NOTE, r.note, r.note_length);
    set_uint(L, S_PID, r.pid);
    char text[18];
    set_lstring(L, S_SMAC, text, ref_mac(text, r.smac));
    set_lstring(L, S_DMAC, text, ref_mac(text, r.dmac));
    set_lstring(L, S_SIP, text, ref_ipv4(text, r.sip));
    set_lstring(L, S_DIP, text, ref_ipv4(text, r.dip));
    lua_rawseti(L, -2, 1);
    lua_pushinteger(L, KYI_LOG_ENTRY_SIZE);
    return 3;
}

static int l_get_log(lua_State *L) {
    kyi_log_entry r;
    // Zeroed so that parts the engine leaves unset reach ref_push_log as null pointers with length
    // 0.
    memset(&r, 0, sizeof r);
    const void *data = NULL;
    uint32_t data_length = 0;
    kyi_get_log(handle(L), &r, &data, &data_length);
    return ref_push_log(L, &r, data, data_length);
}

/* ---- web reputation ---- */

alignas(8) static char g_buf[KYI_WRS_BUFFER_SIZE];   /* read as the event record */

/* The fields both versions have; the table on the stack top. */
template <class R> static void event_common(lua_State *L, const R *e) {
    const char *uri = (const char *)(e + 1);
    uint32_t f = e->flags;
    set_uint(L, S_EVENT_TYPE, e->event_type);
    set_uint(L, S_MSG_SIZE, e->msg_size);
    set_uint(L, S_REQ_ID, e->req_id);
    set_uint(L, S_DOMAIN_LEN, e->host_len);
    set_uint(L, S_URI_LEN, e->uri_len);
    set_bool(L, S_METHOD_POST, f & KYI_URL_METHOD_POST);
    set_bool(L, S_METHOD_GET, f & KYI_URL_METHOD_GET);
    set_bool(L, S_IP_V6, f & KYI_URL_IP_V6);
    set_bool(L, S_IS_PROXY, f & KYI_URL_IS_PROXY);
    set_bool(L, S_IS_HTTPS, f & KYI_URL_IS_HTTPS);
    set_uint(L, S_PORT, (uint16_t)(e->port[0] << 8 | e->port[1]));
    set_lstring(L, S_URL, uri, e->uri_len);
    set_lstring(L, S_HOST, uri + e->uri_len + 1, e->host_len);
    char ip[48];
    size_t ip_len;
    if (f & KYI_URL_IP_V6) {
        ip_len = ref_ipv6(ip, e->ipv6);
    } else {
        uint32_t v4 = e->ipv4;
        uint8_t a[4] = {(uint8_t)(v4 >> 24), (uint8_t)(v4 >> 16), (uint8_t)(v4 >> 8), (uint8_t)v4};
        ip_len = ref_ipv4(ip, a);
    }
    set_lstring(L, S_IP, ip, ip_len);
}

static int l_event_get(lua_State *L) {
    memset(g_buf, 0, sizeof g_buf);   /* the engine writes the event alone */
    if (lua_tointeger(L, 2) == 1) {
        kyi_ioctl(handle(L), KYI_IOCTL_URL_EVENT_V1, NULL, 0, g_buf, sizeof g_buf, NULL);
        lua_createtable(L, 0, 14);
        event_common(L, (const kyi_url_event_v1 *)g_buf);
        return 1;
    }
    kyi_ioctl(handle(L), KYI_IOCTL_URL_EVENT_V2, NULL, 0, g_buf, sizeof g_buf, NULL);
    const kyi_url_event_v2 *e = (const kyi_url_event_v2 *)g_buf;
    const char *ua = g_buf + sizeof *e + e->uri_len + 1 + e->host_len + 1;
    const char *ref = e->user_agent_len != 0 ? ua + e->user_agent_len + 1 : ua;
    uint32_t f = e->flags;
    lua_createtable(L, 0, 16 + (e->user_agent_len != 0) + (e->referer_len != 0));
    event_common(L, e);
    set_bool(L, S_IS_SNI, (f & KYI_URL_IS_SNI) && e->uri_len == 0 && (f & KYI_URL_IS_HTTPS));
    set_uint(L, S_PID, e->pid);
    if (e->user_agent_len != 0) set_lstring(L, S_USER_AGENT, ua, e->user_agent_len);
    if (e->referer_len != 0) set_lstring(L, S_REFERER, ref, e->referer_len);
    return 1;
}

static int l_wrs_rate(lua_State *L) {
    kyi_wrs_rating r;
    memset(&r, 0, sizeof r);
    r.req_id = lua_tounsigned(L, 2);
    r.rating = lua_tounsigned(L, 3);
    r.flags = (lua_tounsigned(L, 4) & 1) | (lua_tounsigned(L, 5) & 1) << 1;
    size_t len;
    const char *link = lua_tolstring(L, 6, &len);
    // Stops one byte short of the field, so the zero fill ends the text and a link that is too
    // long is cut.
    memcpy(r.cfg_link, link, len < sizeof r.cfg_link - 1 ? len : sizeof r.cfg_link - 1);
    r.flags |= (lua_tounsigned(L, 7) << KYI_RATING_EXTRA_SHIFT) & KYI_RATING_EXTRA_MASK;
    if (lua_toboolean(L, 8)) r.flags |= KYI_RATING_FLAG8;
    kyi_wrs_rate(handle(L), &r);
    lua_createtable(L, 0, 5);
    set_uint(L, S_REQ_ID, r.req_id);
    set_uint(L, S_RATING, r.rating);
    set_uint(L, S_BLOCK, r.flags & KYI_RATING_BLOCK);
    set_uint(L, S_LOCALE, (r.flags & KYI_RATING_LOCALE) >> 1);
    set_lstring(L, S_CFG_LINK, r.cfg_link, strlen(r.cfg_link));
    return 1;
}

/* A field of the telemetry record at rec: records are 4-byte aligned, their 64-bit time is
 * not, so fields are read by copying (plain loads). */
template <class T> static inline T field_at(const char *rec, size_t off) {
    T v;
    memcpy(&v, rec + off, sizeof v);
    return v;
}
#define TFIELD(rec, f) field_at<decltype(kyi_wrs_telemetry::f)>(rec, offsetof(kyi_wrs_telemetry, f))

static int l_get_wrs_telemetric(lua_State *L) {
    memset(g_buf, 0, sizeof g_buf);   /* the engine may count bytes it did not write */
    uint32_t returned = 0;
    kyi_ioctl(handle(L), KYI_IOCTL_WRS_TELEMETRY, NULL, 0, g_buf, sizeof g_buf, &returned);
    int records = 0;   /* the list is made at its final size */
    for (uint32_t off = 0; off + KYI_TELEMETRY_HEAD <= returned; records++)
        off += TFIELD(g_buf + off, body_len) + KYI_TELEMETRY_HEAD;
    lua_createtable(L, records, 0);
    int i = 0;
    for (uint32_t off = 0; off + KYI_TELEMETRY_HEAD <= returned;) {
        const char *rec = g_buf + off;
        const char *uri = rec + sizeof(kyi_wrs_telemetry);
        uint16_t request = TFIELD(rec, request);
        uint32_t uri_len = TFIELD(rec, uri_len);
        lua_createtable(L, 0, 7);
        set_text(L, S_METHOD, S_METHODS + (request & KYI_TELEMETRY_METHOD_MASK));
        set_lstring(L, S_URI, uri, uri_len);
        set_lstring(L, S_DOMAIN, uri + uri_len + 1, TFIELD(rec, domain_len));
        set_uint(L, S_PID, TFIELD(rec, pid));
        set_uint(L, S_STATUS_CODE, request >> KYI_TELEMETRY_STATUS_SHIFT);
        set_number(L, S_REQUEST_TIME, (lua_Number)TFIELD(rec, request_time));
        set_text(L, S_ACTION, request & KYI_TELEMETRY_BLOCKED ? S_BLOCK_TEXT : S_PASS_TEXT);
        lua_rawseti(L, -2, ++i);
        off += TFIELD(rec, body_len) + KYI_TELEMETRY_HEAD;
    }
    return 1;
}

/* ---- statistics ---- */

static int g_counters, g_pools;   /* of the last call: the sizes of the two tables */
// The callbacks take the Lua state from here and ignore their context, which is passed as NULL. n
// counts the entries stored and becomes the table size of the next call.
static struct { lua_State *L; int n; } g_cb;

static void stats_cb(void *unused, const char *name, uint64_t value, void *context) {
    (void)unused;
    (void)context;
    lua_State *L = g_cb.L;
    size_t n = strlen(name);
    // Only the first colon is looked at, and it counts only with a space after it: "tcp: drops"
    // becomes "tcp__drops" in a copy, as name is const. Other names are pushed straight from the
    // engine's text. A name must not be longer than KYI_STATS_NAME_MAX.
    const char *sep = (const char *)memchr(name, ':', n);
    if (sep != NULL && sep[1] == ' ') {
        char k[KYI_STATS_NAME_MAX + 1];
        memcpy(k, name, n);
        k[sep - name] = k[sep - name + 1] = '_';
        lua_pushlstring(L, k, n);
    } else {
        lua_pushlstring(L, name, n);
    }
    lua_pushnumber(L, (lua_Number)value);
    lua_rawset(L, -3);
    g_cb.n++;
}

static void memory_cb(int32_t count, const char *name, uint64_t bytes_per_buffer,
                      const uint64_t values[4], void *context) {
    (void)context;
    lua_State *L = g_cb.L;
    // Returns before anything is pushed or counted, so the outer table stays on top and g_pools
    // covers only the pools stored.
    if (count <= 0) return;
    lua_pushstring(L, name);
    lua_createtable(L, 0, bytes_per_buffer != 0 ? 5 : 4);
    set_number(L, S_TOTAL_BYTES, (lua_Number)values[KYI_POOL_TOTAL_BYTES]);
    set_number(L, S_BUFFERS, (lua_Number)values[KYI_POOL_BUFFERS]);
    set_number(L, S_TOTAL_BUFFERS, (lua_Number)values[KYI_POOL_TOTAL_BUFFERS]);
    set_number(L, S_ALLOC_FAILURES, (lua_Number)values[KYI_POOL_ALLOC_FAILURES]);
    if (bytes_per_buffer != 0) set_number(L, S_BYTES_PER_BUF, (lua_Number)bytes_per_buffer);
    lua_rawset(L, -3);
    g_cb.n++;
}

static int l_get_metrics(lua_State *L) {
    int flag = lua_toboolean(L, 2);
    unsigned char block[KYI_STATS_BLOCK_SIZE];
    memset(block, 0, sizeof block);
    // Has to follow the zero fill, which would wipe the header, and come before the block is
    // handed to kyi_get_stats.
    stats_block_header_init(block);
    kyi_get_stats(handle(L), block, sizeof block);
    g_cb.L = L;
    lua_createtable(L, 0, 2);
    // The key is pushed before its table is made. After the iteration the stack holds result, key
    // and filled table, just what lua_rawset needs, and during it the callbacks find the table to
    // fill on top.
    key(L, S_STATS);
    lua_createtable(L, 0, g_counters);
    struct tb_callback cb = {(void *)(tb_stats_fn)stats_cb, NULL};
    // Both iterations share this counter, so it is reset before each and read right after.
    g_cb.n = 0;
    tb_iter_stats(&cb, block, flag);
    g_counters = g_cb.n;
    lua_rawset(L, -3);
    key(L, S_MEMORY_STATS);
    lua_createtable(L, 0, g_pools);
    cb.fn = (void *)(tb_memory_stats_fn)memory_cb;
    g_cb.n = 0;
    tb_iter_memory_stats(&cb, block);
    g_pools = g_cb.n;
    lua_rawset(L, -3);
    return 1;
}

/* ---- suspicious objects ---- */

/* Pushes field k of the table on the stack top, raw. */
static inline void field(lua_State *L, int t, int k) {
    // t must be an absolute index: the key is already pushed when lua_rawget uses t, so a negative
    // index would point one slot too high.
    key(L, k);
    lua_rawget(L, t);
}

// nil gives dflt, which keeps a missing field apart from one that is 0. A negative number wraps:
// -1 becomes 4294967295.
static uint32_t opt_uint(lua_State *L, int t, int k, uint32_t dflt) {
    field(L, t, k);
    uint32_t v = lua_isnil(L, -1) ? dflt : (uint32_t)lua_tointeger(L, -1);
    lua_pop(L, 1);
    return v;
}

static int l_set_udso(lua_State *L) {
    static const char *const types[] = {"ipv4", "ipv6", "domain"};
    uint32_t type = 0;
    bool more = false;
    size_t nopt = lua_rawlen(L, 2);
    for (size_t i = 1; i <= nopt; i++) {
        lua_rawgeti(L, 2, (int)i);
        size_t len;
        const char *s = lua_tolstring(L, -1, &len);
        if (ref_keyword(s, len, "more")) more = true;
        for (uint32_t k = 0; k < 3; k++)
            if (ref_keyword(s, len, types[k])) { type = k + 1; break; }
        lua_pop(L, 1);
    }
    char rec[256];
    kyi_udso_record hdr;
    size_t n = lua_rawlen(L, 3);
    for (size_t j = 1; j <= n; j++) {
        lua_rawgeti(L, 3, (int)j);
        memset(&hdr, 0, sizeof hdr);
        hdr.one = 1;
        hdr.flags = KYI_UDSO_ENTRY;
        hdr.type = type;
        // The entry is at index 4 because the three arguments lie below it, and lua_settop(L, 3)
        // at the end of each pass brings the next entry to the same place. The caller must
        // therefore pass exactly three arguments.
        field(L, 4, S_SUBTYPE);
        const char *sub = lua_tostring(L, -1);
        // The first letter decides: a subtype that begins with 'u' is taken as udso, any other as
        // vaso.
        hdr.flags |= sub[0] == 'u' ? KYI_UDSO_SUB_UDSO : KYI_UDSO_SUB_VASO;
        lua_pop(L, 1);
        hdr.action = opt_uint(L, 4, S_ACTION, 0);
        hdr.rule_id = opt_uint(L, 4, S_RULE_ID, KYI_UDSO_RULE_NONE);
        // A ruleId of 0 counts as missing. In the same way an expiry of KYI_UDSO_EXPIRY_NEVER is
        // sent as 0, like a missing one.
        if (hdr.rule_id == 0) hdr.rule_id = KYI_UDSO_RULE_NONE;
        hdr.expired_utc_time = opt_uint(L, 4, S_EXPIRED_UTC_TIME, 0);
        if (hdr.expired_utc_time == KYI_UDSO_EXPIRY_NEVER) hdr.expired_utc_time = 0;
        hdr.risk_level = opt_uint(L, 4, S_RISK_LEVEL, 0);
        field(L, 4, S_DATA);
        size_t len;
        const char *data = lua_tolstring(L, -1, &len);
        hdr.length = (uint32_t)len;
        size_t size = sizeof hdr + len + 1;
        // A record that fits in rec needs no allocation; a larger one goes to the heap and is
        // freed right after the call. size counts the zero after the data and length does not: 11
        // bytes of data give length 11 and size sizeof hdr + 12.
        char *p = size <= sizeof rec ? rec : (char *)malloc(size);
        memcpy(p, &hdr, sizeof hdr);
        memcpy(p + sizeof hdr, data, len + 1);
        kyi_set_udso(handle(L), p, (uint32_t)size);
        if (p != rec) free(p);
        lua_settop(L, 3);
    }
    // The closing record is the header alone, without KYI_UDSO_ENTRY, and goes out even for an
    // empty list; "more" holds it back.
    if (!more) {
        memset(&hdr, 0, sizeof hdr);
        hdr.one = 1;
        hdr.type = type;
        kyi_set_udso(handle(L), &hdr, sizeof hdr);
    }
    lua_pushboolean(L, 1);
    return 1;
}

/* ---- session secrets ---- */

static const struct { int key; int slot; } tls13_keys[] = {
    {S_TLS13_CHTS, KYI_TLS13_CHTS}, {S_TLS13_SHTS, KYI_TLS13_SHTS},
    {S_TLS13_CTS0, KYI_TLS13_CTS0}, {S_TLS13_STS0, KYI_TLS13_STS0},
    {S_TLS13_CETS, KYI_TLS13_CETS}, {S_TLS13_XS, KYI_TLS13_XS},
};

// Expects the session's table at index 3 and a zero-filled out. A missing field leaves the zeros,
// a short text is padded by them, and a long one is cut and has no ending zero.
static void lib_text(lua_State *L, int k, char *out) {
    field(L, 3, k);
    size_t len;
    const char *s = lua_tolstring(L, -1, &len);
    if (s != NULL) memcpy(out, s, len < KYI_SECRET_LIB_SIZE ? len : KYI_SECRET_LIB_SIZE);
    lua_pop(L, 1);
}

static int l_ssl_master_secret(lua_State *L) {
    size_t n = lua_rawlen(L, 2);
    size_t size = sizeof(kyi_secret_header) + n * sizeof(kyi_secret_entry);
    unsigned char *rec = (unsigned char *)calloc(1, size);
    kyi_secret_header *head = (kyi_secret_header *)rec;
    head->one = 1;
    head->count = (uint32_t)n;
    kyi_secret_entry *entries = (kyi_secret_entry *)(head + 1);
    for (size_t i = 0; i < n; i++) {
        kyi_secret_entry *e = &entries[i];
        lua_rawgeti(L, 2, (int)i + 1);   /* at 3 */
        field(L, 3, S_MAJOR);
        e->major = (uint8_t)lua_tounsigned(L, -1);
        field(L, 3, S_MINOR);
        e->minor = (uint8_t)lua_tounsigned(L, -1);
        lua_pop(L, 2);
        field(L, 3, S_CRANDOM);
        // Copies the full field size whatever the string's length, so crandom must have at least
        // that many bytes. The value is still on the stack here, which keeps the pointer valid.
        memcpy(e->crandom, lua_tostring(L, -1), sizeof e->crandom);
        lua_pop(L, 1);
        lib_text(L, S_LIB_NAME, e->lib_name);
        lib_text(L, S_LIB_VER, e->lib_ver);
        field(L, 3, S_SECRET);   /* at 4 */
        size_t len;
        // Minor version 3 is TLS 1.2, so up to it one master secret is copied; from 4 on, the
        // separate TLS 1.3 secrets are.
        if (e->minor <= 3) {
            field(L, 4, S_TLS12_MK);
            memcpy(e->secret, lua_tostring(L, -1), KYI_SECRET_TLS12_SIZE);
        } else {
            for (const auto &k : tls13_keys) {
                field(L, 4, k.key);
                const char *s = lua_tolstring(L, -1, &len);
                // A missing secret leaves its slot zero. The whole string is copied, so len must
                // not exceed the slot's size or it would run into the next one.
                if (s != NULL) memcpy(e->secret + KYI_SECRET_TLS13_SLOT * k.slot, s, len);
                lua_pop(L, 1);
            }
        }
        lua_settop(L, 2);
    }
    uint64_t out;
    kyi_ssl_master_secret(handle(L), rec, (uint32_t)size, &out);
    lua_pushboolean(L, 1);
    lua_pushnil(L);
    lua_createtable(L, (int)n, 0);
    for (size_t i = 0; i < n; i++) {
        int32_t code, conncnt;
        // The engine leaves its answer in the entry's secret area, at offsets that need not be
        // aligned for an int32_t, hence memcpy.
        memcpy(&code, entries[i].secret + KYI_SECRET_CODE, sizeof code);
        memcpy(&conncnt, entries[i].secret + KYI_SECRET_CONNCNT, sizeof conncnt);
        lua_createtable(L, 0, 2);
        key(L, S_CODE);
        lua_pushinteger(L, code);
        lua_rawset(L, -3);
        key(L, S_CONNCNT);
        lua_pushinteger(L, conncnt);
        lua_rawset(L, -3);
        lua_rawseti(L, -2, (int)i + 1);
    }
    // Comes after the results are read, since they lie in the same block. A plain memset just
    // before free could be optimised away; explicit_bzero is not.
    explicit_bzero(rec, size);
    free(rec);
    return 3;
}

/* ---- scan port limits ---- */

static void ports(lua_State *L, int arg, uint32_t *bitmap) {
    size_t n = lua_rawlen(L, arg);
    for (size_t i = 1; i <= n; i++) {
        lua_rawgeti(L, arg, (int)i);
        // The step through uint32_t makes a number too large for a port wrap in a defined way:
        // 65979 becomes 443.
        port_bitmap_set(bitmap, (uint16_t)(uint32_t)lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
}

static int l_set_scan_limit_ports(lua_State *L) {
    kyi_port_bitmaps rec;
    memset(&rec, 0, sizeof rec);
    rec.one = 1;
    ports(L, 2, rec.first);
    ports(L, 3, rec.second);
    size_t nopt = lua_rawlen(L, 4);
    for (size_t i = 1; i <= nopt; i++) {
        lua_rawgeti(L, 4, (int)i);
        size_t len;
        const char *s = lua_tolstring(L, -1, &len);
        // "clear" is tried first, so one option sets at most one flag; flags of several options
        // add up.
        if (ref_keyword(s, len, "clear")) rec.flags |= KYI_SCAN_LIMIT_CLEAR;
        else if (ref_keyword(s, len, "all")) rec.flags |= KYI_SCAN_LIMIT_ALL;
        lua_pop(L, 1);
    }
    kyi_set_scan_limit_ports(handle(L), &rec);
    lua_pushboolean(L, 1);
    return 1;
}

static const luaL_Reg limit_fns[] = {
    {"logparse", l_logparse},
    {"get_log", l_get_log},
    {"event_get", l_event_get},
    {"wrs_rate", l_wrs_rate},
    {"get_wrs_telemetric", l_get_wrs_telemetric},
    {"get_metrics", l_get_metrics},
    {"set_udso", l_set_udso},
    {"ssl_master_secret", l_ssl_master_secret},
    {"set_scan_limit_ports", l_set_scan_limit_ports},
    {NULL, NULL},
};

extern "C" __attribute__((visibility("default"))) int luaopen_kyilimit(lua_State *L) {
    static_assert(S_END - 1 <= 255, "a C function holds at most 255 upvalues");
    luaL_newlibtable(L, limit_fns);
    for (int k = 1; k < S_END; k++) lua_pushstring(L, strings[k]);
    luaL_setfuncs(L, limit_fns, S_END - 1);
    return 1;
}
