/* Web reputation: URL events from the engine, ratings and block pages back to it, and
 * web telemetry. */
#include <stdio.h>
#include <sys/socket.h>

#include "kyi.h"
#include "kyi_aux.h"
#include "kyi_methods.h"
#include "kyi_records/wrs.h"

/* ---- URL events ---- */

/* Keys of the event table, in the order its fields are set. */
enum {
    K_EVENT_TYPE, K_MSG_SIZE, K_REQ_ID, K_DOMAIN_LEN, K_URI_LEN, K_METHOD_POST, K_METHOD_GET,
    K_IP_V6, K_IS_PROXY, K_IS_HTTPS, K_IS_SNI, K_PORT, K_PID, K_URL, K_HOST, K_IP,
    K_USER_AGENT, K_REFERER,
    EVENT_KEYS
};
static const char *const event_keys[EVENT_KEYS] = {
    "event_type", "msg_size", "req_id", "domain_len", "uri_len", "method_post", "method_get",
    "ip_v6", "is_proxy", "is_https", "is_sni", "port", "pid", "url", "host", "ip",
    "user_agent", "referer",
};
const kyiL_keys kyiL_event_keys = {event_keys, EVENT_KEYS};

/* The fields of a URL event of either version, and where its texts lie in the buffer.
 * Positions are 64-bit sums of 32-bit lengths: none of them wraps around. */
struct url_event {
    uint32_t version;
    uint32_t msg_size, req_id, pid, ipv4, flags;
    uint32_t uri_len, host_len, ua_len, ref_len;
    uint16_t port;
    const uint8_t *ipv6;
    uint64_t uri, host, ua, ref;          /* start of each text */
    uint64_t uri_end, host_end, ua_end, ref_end;   /* its separator byte */
};

/* Argument 2: a number (or numeric string) that truncates to 1, taken modulo 2^32 as a
 * 32-bit value is, selects version 1; anything else version 2. Every number of magnitude
 * 2^53 or more is even, so never 1 modulo 2^32: those, infinities and NaN select version
 * 2 without a conversion that could overflow; below that the 64-bit truncation is exact.
 * (No libm call: kyi.so needs only libc.) */
static uint32_t event_version(lua_State *L) {
    int isnum = 0;
    lua_Number v = lua_tonumberx(L, 2, &isnum);
    if (!isnum || !(v > -9007199254740992.0 && v < 9007199254740992.0)) return 2;
    return (uint32_t)(int64_t)v == 1 ? 1 : 2;
}

static uint16_t net_u16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

static void event_read(const char *buf, url_event *e) {
    if (e->version == 1) {
        const kyi_url_event_v1 *r = (const kyi_url_event_v1 *)buf;
        e->msg_size = r->msg_size; e->req_id = r->req_id; e->pid = 0;
        e->port = net_u16(r->port); e->ipv4 = r->ipv4; e->ipv6 = r->ipv6;
        e->host_len = r->host_len; e->uri_len = r->uri_len; e->ua_len = e->ref_len = 0;
        e->flags = r->flags;
        e->uri = sizeof *r;
    } else {
        const kyi_url_event_v2 *r = (const kyi_url_event_v2 *)buf;
        e->msg_size = r->msg_size; e->req_id = r->req_id; e->pid = r->pid;
        e->port = net_u16(r->port); e->ipv4 = r->ipv4; e->ipv6 = r->ipv6;
        e->host_len = r->host_len; e->uri_len = r->uri_len;
        e->ua_len = r->user_agent_len; e->ref_len = r->referer_len;
        e->flags = r->flags;
        e->uri = sizeof *r;
    }
    e->uri_end = e->uri + e->uri_len;
    e->host = e->uri_end + 1;
    e->host_end = e->host + e->host_len;
    e->ua = e->host_end + 1;
    e->ua_end = e->ua + e->ua_len;
    e->ref = e->ua_len != 0 ? e->ua_end + 1 : e->ua;
    e->ref_end = e->ref + e->ref_len;
}

/* Every text must end, with its separator, inside the buffer. False with the message
 * in msg otherwise; the lengths are formatted here as unsigned numbers, which the Lua
 * error formatter cannot do. */
static bool event_fits(const url_event *e, char *msg, size_t size) {
    const uint64_t end = KYI_WRS_BUFFER_SIZE;
    if (e->uri_end >= end || e->host_end >= end) {
        snprintf(msg, size, "invalid length uri=%u host=%u buf=%u",
                 e->uri_len, e->host_len, KYI_WRS_BUFFER_SIZE);
        return false;
    }
    if (e->version == 1) return true;
    if (e->ua_len != 0 && e->ua_end >= end) {
        snprintf(msg, size, "invalid length uri=%u host=%u uagent=%u buf=%u",
                 e->uri_len, e->host_len, e->ua_len, KYI_WRS_BUFFER_SIZE);
        return false;
    }
    if (e->ref_len != 0 && e->ref_end >= end) {
        snprintf(msg, size, "invalid length uri=%u host=%u uagent=%u referer=%u buf=%u",
                 e->uri_len, e->host_len, e->ua_len, e->ref_len, KYI_WRS_BUFFER_SIZE);
        return false;
    }
    return true;
}

/* "ip": the IPv6 address when the event says so, else the IPv4 one, whose integer holds
 * the first number of the dotted text in its most significant byte. */
static void event_push_ip(lua_State *L, int keys, const url_event *e) {
    char text[48];
    if (e->flags & KYI_URL_IP_V6) {
        uint8_t a6[16];
        memcpy(a6, e->ipv6, sizeof a6);
        const char *s = inet_ntop_(AF_INET6, a6, text, sizeof text);
        kyiL_kset_string(L, keys, K_IP, s != NULL ? s : "");
    } else {
        uint8_t a4[4] = {(uint8_t)(e->ipv4 >> 24), (uint8_t)(e->ipv4 >> 16),
                         (uint8_t)(e->ipv4 >> 8), (uint8_t)e->ipv4};
        kyiL_kset_lstring(L, keys, K_IP, text, kyiL_ipv4_text(text, a4));
    }
}

/* Pushes the event table. The texts are terminated in place and pushed from the buffer;
 * event_fits has put every terminator inside it. The table is made for its 16 fields (14
 * in version 1), and for the user agent and the referer too when they are present, so
 * that it never grows while it is filled. */
static void event_push(lua_State *L, char *buf, const url_event *e) {
    bool v2 = e->version == 2;
    buf[KYI_WRS_BUFFER_SIZE - 1] = '\0';
    buf[e->uri_end] = '\0';
    buf[e->host_end] = '\0';
    int keys = kyiL_push_method_keys(L);
    bool ua = v2 && e->ua_len != 0, ref = v2 && e->ref_len != 0;
    lua_createtable(L, 0, v2 ? 16 + ua + ref : 14);
    kyiL_kset_uint(L, keys, K_EVENT_TYPE, e->version);
    kyiL_kset_uint(L, keys, K_MSG_SIZE, e->msg_size);
    kyiL_kset_uint(L, keys, K_REQ_ID, e->req_id);
    kyiL_kset_uint(L, keys, K_DOMAIN_LEN, e->host_len);
    kyiL_kset_uint(L, keys, K_URI_LEN, e->uri_len);
    kyiL_kset_bool(L, keys, K_METHOD_POST, e->flags & KYI_URL_METHOD_POST);
    kyiL_kset_bool(L, keys, K_METHOD_GET, e->flags & KYI_URL_METHOD_GET);
    kyiL_kset_bool(L, keys, K_IP_V6, e->flags & KYI_URL_IP_V6);
    kyiL_kset_bool(L, keys, K_IS_PROXY, e->flags & KYI_URL_IS_PROXY);
    kyiL_kset_bool(L, keys, K_IS_HTTPS, e->flags & KYI_URL_IS_HTTPS);
    /* SNI counts only for an HTTPS event that carries no URI */
    if (v2) kyiL_kset_bool(L, keys, K_IS_SNI, (e->flags & KYI_URL_IS_SNI) && e->uri_len == 0 &&
                                             (e->flags & KYI_URL_IS_HTTPS));
    kyiL_kset_uint(L, keys, K_PORT, e->port);
    if (v2) kyiL_kset_uint(L, keys, K_PID, e->pid);
    kyiL_kset_string(L, keys, K_URL, buf + e->uri);
    kyiL_kset_string(L, keys, K_HOST, buf + e->host);
    event_push_ip(L, keys, e);
    if (ua) {
        buf[e->ua_end] = '\0';
        kyiL_kset_string(L, keys, K_USER_AGENT, buf + e->ua);
    }
    if (ref) {
        buf[e->ref_end] = '\0';
        kyiL_kset_string(L, keys, K_REFERER, buf + e->ref);
    }
    lua_remove(L, keys);
}

/* The event is read into a buffer on the C stack, the size of the buffers Lua's own
 * luaL_Buffer keeps there: nothing to free, so an error raised while the table is filled
 * (a memory error, a finalizer closing the handle) leaks nothing, and no guard is
 * needed. An engine that reports success without writing reads as event type 0; the
 * texts are read only within the lengths it gives, and only inside the buffer. */
int l_event_get(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    url_event e;
    e.version = event_version(L);
    /* Zeroed whole: an engine that claims texts it did not write gives zero bytes, never
     * the bytes earlier calls left on the stack (key material among them, maybe). */
    char buf[KYI_WRS_BUFFER_SIZE];
    memset(buf, 0, sizeof buf);
    uint32_t code = e.version == 1 ? KYI_IOCTL_URL_EVENT_V1 : KYI_IOCTL_URL_EVENT_V2;
    if (kyi_ioctl(kyiL_live(L, ud), code, NULL, 0, buf, sizeof buf, NULL) != 0)
        return kyiL_push_error(L, ud);
    uint32_t type = kyiL_u32(buf, 0);
    if (type != e.version)
        return luaL_error(L, "mismatch event type %d. expected %d", (int)type, (int)e.version);
    event_read(buf, &e);
    char msg[96];
    if (!event_fits(&e, msg, sizeof msg)) return luaL_error(L, "%s", msg);
    event_push(L, buf, &e);
    return 1;
}

/* ---- ratings and pages ---- */

/* Keys of the rating table, in the order its fields are set. */
enum { K_RATING_REQ_ID, K_RATING_RATING, K_RATING_BLOCK, K_RATING_LOCALE, K_RATING_CFG_LINK, RATING_KEYS };
static const char *const rating_keys[RATING_KEYS] = {"req_id", "rating", "block", "locale", "cfg_link"};
const kyiL_keys kyiL_rating_keys = {rating_keys, RATING_KEYS};

int l_wrs_rate(lua_State *L) {
    kyi_wrs_rating rec;
    memset(&rec, 0, sizeof rec);
    kyi_handle_t **ud = kyiL_check_handle(L);
    rec.req_id = luaL_checkunsigned(L, 2);
    rec.rating = luaL_checkunsigned(L, 3);
    if (luaL_checkunsigned(L, 4) & 1) rec.flags |= KYI_RATING_BLOCK;
    if (luaL_checkunsigned(L, 5) & 1) rec.flags |= KYI_RATING_LOCALE;
    size_t len;
    const char *link = luaL_checklstring(L, 6, &len);
    kyiL_copy_cstr(rec.cfg_link, sizeof rec.cfg_link, link, len);
    /* a non-number counts as 0; the unsigned conversion keeps the low bits of negatives */
    rec.flags |= (uint8_t)(lua_tounsignedx(L, 7, NULL) << KYI_RATING_EXTRA_SHIFT) &
                 KYI_RATING_EXTRA_MASK;
    if (lua_toboolean(L, 8)) rec.flags |= KYI_RATING_FLAG8;
    if (kyi_wrs_rate(kyiL_live(L, ud), &rec) != 0) return kyiL_push_error(L, ud);
    int keys = kyiL_push_method_keys(L);
    lua_createtable(L, 0, RATING_KEYS);
    kyiL_kset_uint(L, keys, K_RATING_REQ_ID, rec.req_id);
    kyiL_kset_uint(L, keys, K_RATING_RATING, rec.rating);
    kyiL_kset_uint(L, keys, K_RATING_BLOCK, rec.flags & KYI_RATING_BLOCK ? 1 : 0);
    kyiL_kset_uint(L, keys, K_RATING_LOCALE, rec.flags & KYI_RATING_LOCALE ? 1 : 0);
    /* the engine may have rewritten the link: read it within its field */
    lua_rawgeti(L, keys, K_RATING_CFG_LINK + 1);
    kyiL_push_field_text(L, rec.cfg_link, sizeof rec.cfg_link);
    lua_rawset(L, -3);
    return 1;
}

/* Page calls ask for their error text without a handle. */
int l_wrs_getpage(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    const char *name = luaL_checkstring(L, 2);
    uint8_t type = (uint8_t)luaL_checkunsigned(L, 3);
    /* Cleared first, so that an engine that reports success without writing a text
     * gives an empty page, never bytes left on the stack by earlier calls. */
    char page[KYI_WRS_PAGE_SIZE];
    memset(page, 0, sizeof page);
    if (kyi_wrs_getpage(kyiL_live(L, ud), name, type, page, sizeof page) != 0)
        return kyiL_push_error(L, NULL);
    kyiL_push_field_text(L, page, sizeof page);   /* never past the buffer, zero byte or not */
    return 1;
}

int l_wrs_setpage(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    const char *name = luaL_checkstring(L, 2);
    uint8_t type = (uint8_t)luaL_checkunsigned(L, 3);
    const char *text = luaL_checkstring(L, 4);
    if (kyi_wrs_setpage(kyiL_live(L, ud), name, type, text) != 0) return kyiL_push_error(L, NULL);
    lua_pushinteger(L, 0);
    return 1;
}

/* ---- web telemetry ---- */

/* Method codes with a name (below); codes without one, 22 to 31 included, give "". */
enum { HTTP_METHODS = 22 };

/* Keys of a telemetry table, in the order its fields are set, then the fixed texts of
 * its values: the two actions and the method names by code. */
enum {
    K_T_METHOD, K_T_URI, K_T_DOMAIN, K_T_PID, K_T_STATUS_CODE, K_T_REQUEST_TIME, K_T_ACTION,
    TELEMETRY_FIELDS,
    K_T_BLOCK = TELEMETRY_FIELDS, K_T_PASS, K_T_METHODS,
    TELEMETRY_KEYS = K_T_METHODS + HTTP_METHODS
};
static const char *const telemetry_keys[TELEMETRY_KEYS] = {
    "method", "uri", "domain", "pid", "status_code", "request_time", "action",
    "Block", "Pass",
    /* the method names by code */
    "", "", "GET", "", "", "", "HEAD", "", "", "", "CONNECT", "", "POST",
    "", "", "", "", "OPTIONS", "PUT", "DELETE", "TRACE", "Others",
};
const kyiL_keys kyiL_telemetry_keys = {telemetry_keys, TELEMETRY_KEYS};

/* Pushes the table of the record at rec (its texts checked to lie inside); keys is the
 * index of the telemetry_keys table. */
static void telemetry_push(lua_State *L, int keys, char *rec, uint32_t uri_len, uint32_t domain_len) {
    char *uri = rec + sizeof(kyi_wrs_telemetry);
    char *domain = uri + uri_len + 1;
    uri[uri_len] = '\0';
    domain[domain_len] = '\0';
    uint16_t request = kyiL_u16(rec, offsetof(kyi_wrs_telemetry, request));
    unsigned method = request & KYI_TELEMETRY_METHOD_MASK;
    lua_createtable(L, 0, TELEMETRY_FIELDS);
    kyiL_kset_text(L, keys, K_T_METHOD, K_T_METHODS + (method < HTTP_METHODS ? (int)method : 0));
    kyiL_kset_string(L, keys, K_T_URI, uri);
    kyiL_kset_string(L, keys, K_T_DOMAIN, domain);
    kyiL_kset_uint(L, keys, K_T_PID, kyiL_u32(rec, offsetof(kyi_wrs_telemetry, pid)));
    kyiL_kset_uint(L, keys, K_T_STATUS_CODE, request >> KYI_TELEMETRY_STATUS_SHIFT);
    kyiL_kset_u64(L, keys, K_T_REQUEST_TIME, kyiL_u64(rec, offsetof(kyi_wrs_telemetry, request_time)));
    kyiL_kset_text(L, keys, K_T_ACTION, request & KYI_TELEMETRY_BLOCKED ? K_T_BLOCK : K_T_PASS);
}

/* The size of the record at offset off of buf[0, limit), or 0 when the walk ends there:
 * at a record that runs past the limit, or one that contradicts itself (a body too short
 * for the fixed fields, or texts, with their separators, that run past the record's
 * end). Once one record's lengths are wrong, the framing of the ones after it cannot be
 * trusted either; the records before it are kept. Sizes are 64-bit sums. */
static uint64_t telemetry_size(const char *buf, uint32_t limit, uint64_t off) {
    if (off + KYI_TELEMETRY_HEAD > limit) return 0;
    const char *rec = buf + off;
    uint64_t size = (uint64_t)kyiL_u32(rec, offsetof(kyi_wrs_telemetry, body_len)) + KYI_TELEMETRY_HEAD;
    if (off + size > limit) return 0;
    if (size < sizeof(kyi_wrs_telemetry)) return 0;   /* before any field is read */
    uint64_t texts = (uint64_t)kyiL_u32(rec, offsetof(kyi_wrs_telemetry, uri_len)) +
                     kyiL_u32(rec, offsetof(kyi_wrs_telemetry, domain_len)) + 2;
    if (sizeof(kyi_wrs_telemetry) + texts > size) return 0;
    return size;
}

/* Pushes the list of the records in buf[0, limit), made at its final size. */
static void telemetry_list(lua_State *L, int keys, char *buf, uint32_t limit) {
    int n = 0;
    for (uint64_t off = 0, size; (size = telemetry_size(buf, limit, off)) != 0; off += size) n++;
    lua_createtable(L, n, 0);
    uint64_t off = 0;
    for (int i = 1; i <= n; i++) {
        char *rec = buf + off;
        telemetry_push(L, keys, rec, kyiL_u32(rec, offsetof(kyi_wrs_telemetry, uri_len)),
                       kyiL_u32(rec, offsetof(kyi_wrs_telemetry, domain_len)));
        lua_rawseti(L, -2, i);
        off += telemetry_size(buf, limit, off);
    }
}

/* The buffer is on the C stack, as the event's (see l_event_get), and zero-filled: bytes
 * the engine counts in its returned length without writing them read as zeros. */
int l_get_wrs_telemetric(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    char buf[KYI_WRS_BUFFER_SIZE];
    memset(buf, 0, sizeof buf);
    uint32_t returned = 0;
    if (kyi_ioctl(kyiL_live(L, ud), KYI_IOCTL_WRS_TELEMETRY, NULL, 0, buf, sizeof buf,
                  &returned) != 0)
        return kyiL_push_error(L, ud);
    /* the engine cannot have written more than the buffer holds */
    if (returned > sizeof buf) returned = sizeof buf;
    int keys = kyiL_push_method_keys(L);
    telemetry_list(L, keys, buf, returned);
    lua_remove(L, keys);
    return 1;
}
