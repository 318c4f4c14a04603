/* kyifloor: the benchmark's floor. Each function gives the result of one measured kyi
 * call, with the same table, the same fields, from the same record and the same engine
 * calls, doing the least Lua API work a plain C decoder does: no argument checks, no
 * record checks, no guards, keys set with lua_setfield, texts formatted with the C
 * library (snprintf, inet_ntoa, inet_ntop). It trusts its input, so it is for the
 * benchmark only: never installed, never linked into kyi.so.
 *
 * Every function takes the arguments of the kyi method it stands for, handle first; the
 * handle userdata is read without a check. */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lua.hpp>

#include "kyi_engine.h"
#include "kyi_records/logs.h"
#include "kyi_records/scan.h"
#include "kyi_records/stats.h"
#include "kyi_records/tls.h"
#include "kyi_records/udso.h"
#include "kyi_records/wrs.h"

// The userdata at index 1 holds a pointer to the engine handle, not the handle itself, hence the
// second dereference. Index 1 must still be the method's first argument when this is called.
static kyi_handle_t *handle(lua_State *L) { return *(kyi_handle_t **)lua_touserdata(L, 1); }

// n counts the keyword's ending zero, and only the shorter of the two lengths is compared. So "mo"
// and "more" match "more", while "mores" does not: its fifth byte meets the zero. An empty s
// compares no bytes and matches whichever keyword is tried.
static bool prefix_of(const char *s, size_t len, const char *k) {
    size_t n = strlen(k) + 1;
    return memcmp(s, k, len < n ? len : n) == 0;
}

/* ---- logs ---- */

static void set_mac(lua_State *L, const char *key, const uint8_t *m) {
    // Six pairs of hex digits, five dashes and the ending zero: 12 + 5 + 1 = 18 bytes.
    char text[18];
    snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    lua_pushstring(L, text);
    lua_setfield(L, -2, key);
}

// The four bytes are already in network order, as in_addr holds them, so nothing is swapped.
// inet_ntoa reuses one static buffer; lua_pushstring copies the text before the next call
// overwrites it.
static void set_ipv4(lua_State *L, const char *key, const uint8_t *a) {
    struct in_addr in;
    memcpy(&in, a, sizeof in);
    lua_pushstring(L, inet_ntoa(in));
    lua_setfield(L, -2, key);
}

/* h, record: nil, {entry}, 288 */
static int f_logparse(lua_State *L) {
    const kyi_log_entry *r = (const kyi_log_entry *)lua_tolstring(L, 2, NULL);
    lua_pushnil(L);
    lua_createtable(L, 1, 0);
    lua_createtable(L, 0, 16);
    lua_pushboolean(L, r->flags & KYI_LOG_FLAG_IGNORE);
    lua_setfield(L, -2, "ignore");
    lua_pushboolean(L, r->flags & KYI_LOG_FLAG_SSL);
    lua_setfield(L, -2, "ssl");
    lua_pushboolean(L, r->flags & KYI_LOG_FLAG_MERGED);
    lua_setfield(L, -2, "merged");
    lua_pushunsigned(L, r->policy_id);
    lua_setfield(L, -2, "policyId");
    lua_pushunsigned(L, r->iftype & KYI_LOG_IFTYPE_MASK);
    lua_setfield(L, -2, "interfaceType");
    lua_pushinteger(L, r->action);
    lua_setfield(L, -2, "action");
    lua_pushinteger(L, r->status);
    lua_setfield(L, -2, "status");
    lua_pushunsigned(L, r->id);
    lua_setfield(L, -2, "id");
    lua_pushunsigned(L, r->count);
    lua_setfield(L, -2, "count");
    lua_pushunsigned(L, r->pos);
    lua_setfield(L, -2, "pos");
    lua_pushlstring(L, (const char *)r->note, r->note_length);
    lua_setfield(L, -2, "note");
    lua_pushunsigned(L, r->pid);
    lua_setfield(L, -2, "pid");
    set_mac(L, "smac", r->smac);
    set_mac(L, "dmac", r->dmac);
    set_ipv4(L, "sip", r->sip);
    set_ipv4(L, "dip", r->dip);
    lua_rawseti(L, -2, 1);
    lua_pushinteger(L, KYI_LOG_ENTRY_SIZE);
    return 3;
}

// A part without bytes becomes nil, not an empty string. One value is pushed in either case, which
// keeps the ten results of f_get_log in their places.
static void push_part(lua_State *L, const void *p, size_t n) {
    if (n == 0 || p == NULL) lua_pushnil(L);
    else lua_pushlstring(L, (const char *)p, n);
}

/* h: the ten results of get_log */
static int f_get_log(lua_State *L) {
    kyi_log_entry r;
    // Zeroed so that a block the engine leaves unset reads as a null pointer with length 0, which
    // push_part turns into nil.
    memset(&r, 0, sizeof r);
    const void *data = NULL;
    uint32_t data_length = 0;
    kyi_get_log(handle(L), &r, &data, &data_length);
    lua_pushlstring(L, (const char *)&r, sizeof r);
    push_part(L, data, data_length);
    push_part(L, r.block1, r.block1_length);
    push_part(L, r.block2, r.block2_length);
    push_part(L, r.block3, r.block3_length);
    push_part(L, r.block4, r.block4_length);
    push_part(L, r.block5, r.block5_length);
    lua_pushboolean(L, r.flags & KYI_LOG_FLAG_MERGED);
    lua_pushunsigned(L, r.value);
    lua_pushunsigned(L, r.pid);
    return 10;
}

/* ---- web reputation ---- */

static void set_uint(lua_State *L, const char *key, uint32_t v) {
    lua_pushunsigned(L, v);
    lua_setfield(L, -2, key);
}

static void set_bool(lua_State *L, const char *key, bool v) {
    lua_pushboolean(L, v);
    lua_setfield(L, -2, key);
}

static void set_string(lua_State *L, const char *key, const char *s) {
    lua_pushstring(L, s);
    lua_setfield(L, -2, key);
}

/* h: the table of a version 2 URL event */
static int f_event_get(lua_State *L) {
    char *buf = (char *)malloc(KYI_WRS_BUFFER_SIZE);
    kyi_ioctl(handle(L), KYI_IOCTL_URL_EVENT_V2, NULL, 0, buf, KYI_WRS_BUFFER_SIZE, NULL);
    const kyi_url_event_v2 *e = (const kyi_url_event_v2 *)buf;
    // The texts follow the header back to back, each with one byte after it: URI, host, then user
    // agent and referer if present. With uri_len 5 and host_len 11, host starts at uri + 6 and ua
    // at host + 12.
    char *uri = buf + sizeof *e;
    char *host = uri + e->uri_len + 1;
    char *ua = host + e->host_len + 1;
    // An absent user agent takes no byte at all, so the referer then starts where the user agent
    // would have been.
    char *ref = e->user_agent_len != 0 ? ua + e->user_agent_len + 1 : ua;
    uri[e->uri_len] = '\0';
    host[e->host_len] = '\0';
    uint32_t f = e->flags;
    lua_createtable(L, 0, 16 + (e->user_agent_len != 0) + (e->referer_len != 0));
    set_uint(L, "event_type", e->event_type);
    set_uint(L, "msg_size", e->msg_size);
    set_uint(L, "req_id", e->req_id);
    set_uint(L, "domain_len", e->host_len);
    set_uint(L, "uri_len", e->uri_len);
    set_bool(L, "method_post", f & KYI_URL_METHOD_POST);
    set_bool(L, "method_get", f & KYI_URL_METHOD_GET);
    set_bool(L, "ip_v6", f & KYI_URL_IP_V6);
    set_bool(L, "is_proxy", f & KYI_URL_IS_PROXY);
    set_bool(L, "is_https", f & KYI_URL_IS_HTTPS);
    // Needs the SNI flag, an empty URI and the HTTPS flag together; an event with a URI gives
    // false even when its SNI flag is set.
    set_bool(L, "is_sni", (f & KYI_URL_IS_SNI) && e->uri_len == 0 && (f & KYI_URL_IS_HTTPS));
    // The port is two bytes, high byte first: 0x01, 0xBB gives 256 + 187 = 443.
    set_uint(L, "port", (uint16_t)(e->port[0] << 8 | e->port[1]));
    set_uint(L, "pid", e->pid);
    set_string(L, "url", uri);
    set_string(L, "host", host);
    char ip[INET6_ADDRSTRLEN];
    if (f & KYI_URL_IP_V6) {
        inet_ntop(AF_INET6, e->ipv6, ip, sizeof ip);
    } else {
        // ipv4 is an integer in host order, while inet_ntop reads network order: 0xC0A80001
        // becomes the bytes 192, 168, 0, 1. The IPv6 address is a byte array and goes in as it is.
        uint32_t a = htonl(e->ipv4);
        inet_ntop(AF_INET, &a, ip, sizeof ip);
    }
    set_string(L, "ip", ip);
    if (e->user_agent_len != 0) {
        // Written only when there is a user agent. Without one, ua and ref are the same address,
        // and this zero would wipe the referer's first byte.
        ua[e->user_agent_len] = '\0';
        set_string(L, "user_agent", ua);
    }
    if (e->referer_len != 0) {
        ref[e->referer_len] = '\0';
        set_string(L, "referer", ref);
    }
    free(buf);
    return 1;
}

/* h, req_id, rating, block, locale, link[, extra[, flag8]]: the rating table */
static int f_wrs_rate(lua_State *L) {
    kyi_wrs_rating r;
    // The zero fill also ends cfg_link: the copy below stops one byte short of the field, so the
    // last byte stays zero however long the link is.
    memset(&r, 0, sizeof r);
    r.req_id = lua_tounsigned(L, 2);
    r.rating = lua_tounsigned(L, 3);
    // Block goes to bit 0 and locale to bit 1, each cut to its lowest bit: block 1 and locale 1
    // give 3.
    r.flags = (lua_tounsigned(L, 4) & 1) | (lua_tounsigned(L, 5) & 1) << 1;
    size_t len;
    const char *link = lua_tolstring(L, 6, &len);
    memcpy(r.cfg_link, link, len < sizeof r.cfg_link - 1 ? len : sizeof r.cfg_link - 1);
    // Shifted first and masked after, so bits of extra that do not fit its field cannot reach the
    // other flags. A missing argument reads as 0.
    r.flags |= (lua_tounsigned(L, 7) << KYI_RATING_EXTRA_SHIFT) & KYI_RATING_EXTRA_MASK;
    if (lua_toboolean(L, 8)) r.flags |= KYI_RATING_FLAG8;
    kyi_wrs_rate(handle(L), &r);
    lua_createtable(L, 0, 5);
    set_uint(L, "req_id", r.req_id);
    set_uint(L, "rating", r.rating);
    set_uint(L, "block", r.flags & KYI_RATING_BLOCK);
    set_uint(L, "locale", (r.flags & KYI_RATING_LOCALE) >> 1);
    set_string(L, "cfg_link", r.cfg_link);
    return 1;
}

// Indexed by the method bits of a telemetry record, with a slot for each of 32 codes: 2 is GET, 12
// is POST. A code without a name gives an empty text.
static const char *const methods[32] = {
    "", "", "GET", "", "", "", "HEAD", "", "", "", "CONNECT", "", "POST", "", "", "", "",
    "OPTIONS", "PUT", "DELETE", "TRACE", "Others", "", "", "", "", "", "", "", "", "", "",
};

/* h: the list of telemetry tables */
static int f_get_wrs_telemetric(lua_State *L) {
    char *buf = (char *)calloc(1, KYI_WRS_BUFFER_SIZE);
    uint32_t returned = 0;
    kyi_ioctl(handle(L), KYI_IOCTL_WRS_TELEMETRY, NULL, 0, buf, KYI_WRS_BUFFER_SIZE, &returned);
    lua_newtable(L);
    uint32_t off = 0;
    for (int i = 1; off + KYI_TELEMETRY_HEAD <= returned; i++) {
        const kyi_wrs_telemetry *t = (const kyi_wrs_telemetry *)(buf + off);
        // body_len leaves out the head, so the head is added to get the distance to the next
        // record. A last record whose body runs past the returned bytes is dropped.
        uint32_t size = t->body_len + KYI_TELEMETRY_HEAD;
        if (off + size > returned) break;
        char *uri = buf + off + sizeof *t;
        char *domain = uri + t->uri_len + 1;
        uri[t->uri_len] = '\0';
        domain[t->domain_len] = '\0';
        uint16_t request = t->request;
        lua_createtable(L, 0, 13);
        set_string(L, "method", methods[request & KYI_TELEMETRY_METHOD_MASK]);
        set_string(L, "uri", uri);
        set_string(L, "domain", domain);
        set_uint(L, "pid", t->pid);
        set_uint(L, "status_code", request >> KYI_TELEMETRY_STATUS_SHIFT);
        lua_pushnumber(L, (lua_Number)t->request_time);
        lua_setfield(L, -2, "request_time");
        set_string(L, "action", request & KYI_TELEMETRY_BLOCKED ? "Block" : "Pass");
        lua_rawseti(L, -2, i);
        off += size;
    }
    free(buf);
    return 1;
}

/* ---- statistics ---- */

static void stats_cb(void *unused, const char *name, uint64_t value, void *context) {
    (void)unused;
    // The Lua state comes back as the context given in f_get_metrics. The table to fill must be on
    // top of the stack at each call and is on top again afterwards.
    lua_State *L = (lua_State *)context;
    lua_pushnumber(L, (lua_Number)value);
    char key[KYI_STATS_NAME_MAX + 1];
    // At most KYI_STATS_NAME_MAX bytes are read, so a name of full length needs no ending zero;
    // the copy gets its own.
    size_t n = strnlen(name, KYI_STATS_NAME_MAX);
    memcpy(key, name, n);
    key[n] = '\0';
    // Both bytes of the first ": " become underscores, which keeps the length: "tcp: drops" gives
    // the key "tcp__drops". Later separators stay.
    char *sep = strstr(key, ": ");
    if (sep != NULL) sep[0] = sep[1] = '_';
    lua_setfield(L, -2, key);
}

static void set_number(lua_State *L, const char *key, uint64_t v) {
    lua_pushnumber(L, (lua_Number)v);
    lua_setfield(L, -2, key);
}

static void memory_cb(int32_t count, const char *name, uint64_t bytes_per_buffer,
                      const uint64_t values[4], void *context) {
    lua_State *L = (lua_State *)context;
    if (count <= 0) return;
    lua_createtable(L, 0, 5);
    set_number(L, "total_bytes", values[KYI_POOL_TOTAL_BYTES]);
    set_number(L, "buffers", values[KYI_POOL_BUFFERS]);
    set_number(L, "total_buffers", values[KYI_POOL_TOTAL_BUFFERS]);
    set_number(L, "alloc_failures", values[KYI_POOL_ALLOC_FAILURES]);
    if (bytes_per_buffer != 0) set_number(L, "bytes_per_buf", bytes_per_buffer);
    lua_setfield(L, -2, name);
}

/* h[, flag]: the metrics table */
static int f_get_metrics(lua_State *L) {
    int flag = lua_isboolean(L, 2) ? lua_toboolean(L, 2) : 0;
    void *block = calloc(1, KYI_STATS_BLOCK_SIZE);
    // The header is filled before kyi_get_stats gets the block. Its three area pointers are
    // addresses inside this same block, so the block has to stay in place until both iterations
    // are done.
    kyi_stats_header *hdr = (kyi_stats_header *)block;
    hdr->version[0] = KYI_STATS_VERSION_MAJOR;
    hdr->version[1] = KYI_STATS_VERSION_MINOR;
    hdr->version[2] = KYI_STATS_VERSION_SP;
    hdr->version[3] = KYI_STATS_VERSION_BUILD;
    hdr->one = KYI_STATS_HEADER_ONE;
    hdr->header_size = sizeof *hdr;
    hdr->stamp[0] = KYI_STATS_STAMP_0;
    hdr->stamp[1] = KYI_STATS_STAMP_1;
    hdr->stamp[2] = KYI_STATS_STAMP_2;
    hdr->stamp_extra = KYI_STATS_STAMP_3;
    hdr->area[0] = (char *)block + KYI_STATS_AREA1_OFFSET;
    hdr->area[1] = (char *)block + KYI_STATS_AREA2_OFFSET;
    hdr->area[2] = (char *)block + KYI_STATS_AREA3_OFFSET;
    kyi_get_stats(handle(L), block, KYI_STATS_BLOCK_SIZE);
    lua_createtable(L, 0, 2);
    lua_newtable(L);
    struct tb_callback cb = {(void *)(tb_stats_fn)stats_cb, L};
    tb_iter_stats(&cb, block, flag);
    lua_setfield(L, -2, "stats");
    lua_newtable(L);
    cb.fn = (void *)(tb_memory_stats_fn)memory_cb;
    tb_iter_memory_stats(&cb, block);
    lua_setfield(L, -2, "memory_stats");
    free(block);
    return 1;
}

/* ---- suspicious objects ---- */

static uint32_t opt_field(lua_State *L, const char *key, uint32_t dflt) {
    // Reads from the table on the stack top, so the entry must be there, and the pop brings it
    // back. nil gives the default; a value that does not convert to a number gives 0.
    lua_getfield(L, -1, key);
    uint32_t v = lua_isnil(L, -1) ? dflt : (uint32_t)lua_tointeger(L, -1);
    lua_pop(L, 1);
    return v;
}

/* h, options, entries: true */
static int f_set_udso(lua_State *L) {
    kyi_handle_t *h = handle(L);
    static const char *const types[] = {"ipv4", "ipv6", "domain"};
    uint32_t type = 0;
    bool more = false;
    size_t nopt = lua_rawlen(L, 2);
    for (size_t i = 1; i <= nopt; i++) {
        lua_rawgeti(L, 2, (int)i);
        size_t len;
        const char *s = lua_tolstring(L, -1, &len);
        if (prefix_of(s, len, "more")) more = true;
        // The first match wins, so "ip" selects ipv4 and type 1, while "d" gives type 3. A later
        // option that matches overrides an earlier one.
        for (uint32_t k = 0; k < 3; k++)
            if (prefix_of(s, len, types[k])) { type = k + 1; break; }
        lua_pop(L, 1);
    }
    kyi_udso_record hdr;
    size_t n = lua_rawlen(L, 3);
    for (size_t j = 1; j <= n; j++) {
        lua_rawgeti(L, 3, (int)j);
        memset(&hdr, 0, sizeof hdr);
        hdr.one = 1;
        hdr.flags = KYI_UDSO_ENTRY;
        hdr.type = type;
        lua_getfield(L, -1, "subtype");
        const char *sub = lua_tostring(L, -1);
        hdr.flags |= strcmp(sub, "udso") == 0 ? KYI_UDSO_SUB_UDSO : KYI_UDSO_SUB_VASO;
        lua_pop(L, 1);
        hdr.action = opt_field(L, "action", 0);
        hdr.rule_id = opt_field(L, "ruleId", KYI_UDSO_RULE_NONE);
        if (hdr.rule_id == 0) hdr.rule_id = KYI_UDSO_RULE_NONE;
        hdr.expired_utc_time = opt_field(L, "expiredUtcTime", 0);
        if (hdr.expired_utc_time == KYI_UDSO_EXPIRY_NEVER) hdr.expired_utc_time = 0;
        hdr.risk_level = opt_field(L, "riskLevel", 0);
        lua_getfield(L, -1, "data");
        size_t len;
        const char *data = lua_tolstring(L, -1, &len);
        hdr.length = (uint32_t)len;
        // length counts the data alone, but the record also carries the zero Lua keeps after a
        // string. Data of 11 bytes gives length 11 and a record of the header plus 12 bytes.
        size_t size = sizeof hdr + len + 1;
        char *rec = (char *)malloc(size);
        memcpy(rec, &hdr, sizeof hdr);
        memcpy(rec + sizeof hdr, data, len + 1);
        kyi_set_udso(h, rec, (uint32_t)size);
        free(rec);
        lua_settop(L, 3);
    }
    // Without "more" the batch ends with a bare header that lacks KYI_UDSO_ENTRY. It is sent even
    // when the list of entries is empty.
    if (!more) {
        memset(&hdr, 0, sizeof hdr);
        hdr.one = 1;
        hdr.type = type;
        kyi_set_udso(h, &hdr, sizeof hdr);
    }
    lua_pushboolean(L, 1);
    return 1;
}

/* ---- session secrets ---- */

static const char *field_string(lua_State *L, int t, const char *key, size_t *len) {
    // Leaves the value on the stack, which keeps the returned pointer valid; the caller has to
    // remove it. A missing field gives NULL.
    lua_getfield(L, t, key);
    return lua_tolstring(L, -1, len);
}

static const struct { const char *key; int slot; } tls13_keys[] = {
    {"tls13SecretChts", KYI_TLS13_CHTS}, {"tls13SecretShts", KYI_TLS13_SHTS},
    {"tls13SecretCts0", KYI_TLS13_CTS0}, {"tls13SecretSts0", KYI_TLS13_STS0},
    {"tls13SecretCets", KYI_TLS13_CETS}, {"tls13SecretXs", KYI_TLS13_XS},
};

/* h, sessions: true, nil, results */
static int f_ssl_master_secret(lua_State *L) {
    size_t n = lua_rawlen(L, 2);
    // One block holds the header and, directly after it, the n entries. calloc makes every field
    // that a session does not give reach the engine as zeros.
    size_t size = sizeof(kyi_secret_header) + n * sizeof(kyi_secret_entry);
    unsigned char *rec = (unsigned char *)calloc(1, size);
    kyi_secret_header *head = (kyi_secret_header *)rec;
    head->one = 1;
    head->count = (uint32_t)n;
    kyi_secret_entry *entries = (kyi_secret_entry *)(head + 1);
    for (size_t i = 0; i < n; i++) {
        kyi_secret_entry *e = &entries[i];
        lua_rawgeti(L, 2, (int)i + 1);
        // An absolute index: the values read below pile up until lua_settop, and a relative index
        // would shift with them.
        int t = lua_gettop(L);
        lua_getfield(L, t, "major");
        e->major = (uint8_t)lua_tounsigned(L, -1);
        lua_getfield(L, t, "minor");
        e->minor = (uint8_t)lua_tounsigned(L, -1);
        size_t len;
        const char *s = field_string(L, t, "crandom", &len);
        memcpy(e->crandom, s, sizeof e->crandom);
        s = field_string(L, t, "libName", &len);
        // A longer name is cut to the field and then has no ending zero; a shorter one is padded
        // by the zeros from calloc.
        if (s != NULL) memcpy(e->lib_name, s, len < sizeof e->lib_name ? len : sizeof e->lib_name);
        s = field_string(L, t, "libVer", &len);
        if (s != NULL) memcpy(e->lib_ver, s, len < sizeof e->lib_ver ? len : sizeof e->lib_ver);
        lua_getfield(L, t, "secret");
        int secret = lua_gettop(L);
        // In TLS, minor version 3 is TLS 1.2 and 4 is TLS 1.3. Up to 3 there is one master secret
        // of fixed size; above it, up to six secrets, each in its own slot.
        if (e->minor <= 3) {
            s = field_string(L, secret, "tls12SecretMk", &len);
            memcpy(e->secret, s, KYI_SECRET_TLS12_SIZE);
        } else {
            for (const auto &k : tls13_keys) {
                s = field_string(L, secret, k.key, &len);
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
        // The answer for a session is read from the entry's own secret area, so this loop has to
        // come before the wipe. memcpy is used because an offset into a byte array need not be
        // aligned for an int32_t.
        memcpy(&code, entries[i].secret + KYI_SECRET_CODE, sizeof code);
        memcpy(&conncnt, entries[i].secret + KYI_SECRET_CONNCNT, sizeof conncnt);
        lua_createtable(L, 0, 2);
        lua_pushinteger(L, code);
        lua_setfield(L, -2, "code");
        lua_pushinteger(L, conncnt);
        lua_setfield(L, -2, "conncnt");
        lua_rawseti(L, -2, (int)i + 1);
    }
    explicit_bzero(rec, size);   /* key material, as kyi releases it */
    free(rec);
    return 3;
}

/* ---- scan port limits ---- */

static void set_ports(lua_State *L, int arg, uint32_t *bitmap) {
    size_t n = lua_rawlen(L, arg);
    for (size_t i = 1; i <= n; i++) {
        lua_rawgeti(L, arg, (int)i);
        // The number goes through uint32_t because a double too large for uint16_t has no defined
        // direct conversion; this way 65537 wraps to port 1.
        kyi_port_set(bitmap, (uint16_t)(uint32_t)lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
}

/* h, first ports, second ports, options: true */
static int f_set_scan_limit_ports(lua_State *L) {
    kyi_port_bitmaps *rec = (kyi_port_bitmaps *)calloc(1, sizeof *rec);
    rec->one = 1;
    set_ports(L, 2, rec->first);
    set_ports(L, 3, rec->second);
    size_t nopt = lua_rawlen(L, 4);
    for (size_t i = 1; i <= nopt; i++) {
        lua_rawgeti(L, 4, (int)i);
        size_t len;
        const char *s = lua_tolstring(L, -1, &len);
        // One option sets at most one flag, with "clear" tried first, but the flags of several
        // options add up.
        if (prefix_of(s, len, "clear")) rec->flags |= KYI_SCAN_LIMIT_CLEAR;
        else if (prefix_of(s, len, "all")) rec->flags |= KYI_SCAN_LIMIT_ALL;
        lua_pop(L, 1);
    }
    kyi_set_scan_limit_ports(handle(L), rec);
    free(rec);
    lua_pushboolean(L, 1);
    return 1;
}

static const luaL_Reg floor_fns[] = {
    {"logparse", f_logparse},
    {"get_log", f_get_log},
    {"event_get", f_event_get},
    {"wrs_rate", f_wrs_rate},
    {"get_wrs_telemetric", f_get_wrs_telemetric},
    {"get_metrics", f_get_metrics},
    {"set_udso", f_set_udso},
    {"ssl_master_secret", f_ssl_master_secret},
    {"set_scan_limit_ports", f_set_scan_limit_ports},
    {NULL, NULL},
};

extern "C" __attribute__((visibility("default"))) int luaopen_kyifloor(lua_State *L) {
    luaL_newlib(L, floor_fns);
    return 1;
}
