/* Suspicious objects and file hashes: suspicious-object lists handed to the engine one
 * record at a time, the engine's object counts, file-hash lists, and the decoding of a
 * hash event. These calls answer with fixed status words or messages, never with the
 * engine's error text. */
#include <stdio.h>
#include <stdlib.h>

#include "kyi.h"
#include "kyi_aux.h"
#include "kyi_methods.h"
#include "kyi_records/udso.h"

/* ---- suspicious-object lists ---- */

/* Type keywords in the order they are tried; the object type code is the index + 1. */
static const char *const udso_type_names[] = {"ipv4", "ipv6", "domain"};

static int udso_send_header(kyi_handle_t *h, uint32_t flags, uint32_t type) {
    kyi_udso_record rec;
    memset(&rec, 0, sizeof rec);
    rec.one = 1;
    rec.flags = flags;
    rec.type = type;
    return kyi_set_udso(h, &rec, sizeof rec);
}

struct udso_options {
    bool more;
    bool cleanup;
    uint32_t type;   /* 0 until a type keyword is seen */
};

/* One option string. Elements that are neither strings nor numbers are ignored. */
static bool udso_read_option(lua_State *L, size_t i, void *ctx) {
    (void)i;
    udso_options *o = (udso_options *)ctx;
    if (!lua_isstring(L, -1)) return true;
    size_t len;
    const char *s = lua_tolstring(L, -1, &len);
    if (kyiL_keyword_match(s, len, "more")) o->more = true;
    else if (kyiL_keyword_match(s, len, "cleanup")) o->cleanup = true;
    for (uint32_t k = 0; k < sizeof udso_type_names / sizeof *udso_type_names; k++) {
        if (kyiL_keyword_match(s, len, udso_type_names[k])) {
            o->type = k + 1;
            break;
        }
    }
    return true;
}

/* Raises the argument error for a field of entry j of argument 3; the field's value is
 * on the stack top. */
static void udso_field_error(lua_State *L, size_t j, const char *key, const char *expected) {
    luaL_argerror(L, 3, lua_pushfstring(L, "entry %d field '%s': %s expected, got %s", (int)j,
                                        key, expected, luaL_typename(L, -1)));
}

/* Fields of an entry, read through cached keys (metamethods included, as lua_getfield). */
enum { K_SUBTYPE, K_ACTION, K_RULE_ID, K_EXPIRED_UTC_TIME, K_RISK_LEVEL, K_DATA, ENTRY_KEYS };
static const char *const udso_entry_keys[ENTRY_KEYS] = {
    "subtype", "action", "ruleId", "expiredUtcTime", "riskLevel", "data",
};
const kyiL_keys kyiL_udso_keys = {udso_entry_keys, ENTRY_KEYS};

/* An optional integer field k of the entry at idx; its low 32 bits, or dflt when absent. */
static uint32_t udso_opt_field(lua_State *L, int idx, int keys, size_t j, int k, uint32_t dflt) {
    kyiL_kget(L, idx, keys, k);
    uint32_t v = dflt;
    if (!lua_isnil(L, -1)) {
        int isnum = 0;
        lua_Integer n = lua_tointegerx(L, -1, &isnum);
        if (!isnum) udso_field_error(L, j, udso_entry_keys[k], "number");
        v = (uint32_t)n;
    }
    lua_pop(L, 1);
    return v;
}

struct udso_entries {
    kyi_handle_t **ud;
    uint32_t type;
    int keys;             /* index of the udso_entry_keys table */
    const char *status;   /* the status word that stopped the walk, or NULL */
};

/* Builds and sends the record of one entry (the entry table is on the stack top).
 * Returns false with a status word when the walk must stop. */
static bool udso_send_entry(lua_State *L, size_t j, void *ctx) {
    udso_entries *e = (udso_entries *)ctx;
    int idx = lua_gettop(L);
    if (!lua_istable(L, idx))
        luaL_argerror(L, 3, lua_pushfstring(L, "entry %d: table expected, got %s", (int)j,
                                            luaL_typename(L, idx)));
    kyi_udso_record hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.one = 1;
    hdr.flags = KYI_UDSO_ENTRY;
    hdr.type = e->type;

    kyiL_kget(L, idx, e->keys, K_SUBTYPE);
    if (!lua_isstring(L, -1)) udso_field_error(L, j, "subtype", "string");
    size_t len;
    const char *sub = lua_tolstring(L, -1, &len);
    bool bad_subtype = false;
    if (len == 4 && memcmp(sub, "udso", 4) == 0) hdr.flags |= KYI_UDSO_SUB_UDSO;
    else if (len == 4 && memcmp(sub, "vaso", 4) == 0) hdr.flags |= KYI_UDSO_SUB_VASO;
    else bad_subtype = true;
    lua_pop(L, 1);

    hdr.action = udso_opt_field(L, idx, e->keys, j, K_ACTION, 0);
    hdr.rule_id = udso_opt_field(L, idx, e->keys, j, K_RULE_ID, KYI_UDSO_RULE_NONE);
    if (hdr.rule_id == 0) hdr.rule_id = KYI_UDSO_RULE_NONE;
    hdr.expired_utc_time = udso_opt_field(L, idx, e->keys, j, K_EXPIRED_UTC_TIME, 0);
    if (hdr.expired_utc_time == KYI_UDSO_EXPIRY_NEVER) hdr.expired_utc_time = 0;
    hdr.risk_level = udso_opt_field(L, idx, e->keys, j, K_RISK_LEVEL, 0);

    kyiL_kget(L, idx, e->keys, K_DATA);
    const char *data = lua_tolstring(L, -1, &len);  /* NULL unless a string or number */
    /* The handle is taken once the fields are read; from here to the engine call nothing
     * makes a Lua call, so nothing can close it or jump over the record's free. */
    kyi_handle_t *h = kyiL_live(L, e->ud);
    uint32_t size;
    char small[sizeof hdr + 256 + 1];
    if (data == NULL || len == 0 || !kyiL_record_size(sizeof hdr + 1, len, 1, &size)) {
        e->status = "invalid_data";
    } else {
        hdr.length = (uint32_t)len;
        /* an address or a domain name fits the buffer on the C stack; a longer text is
         * copied to the heap */
        char *rec = size <= sizeof small ? small : (char *)malloc(size);
        if (rec == NULL) {
            e->status = "alloc_fail";
        } else {
            memcpy(rec, &hdr, sizeof hdr);
            memcpy(rec + sizeof hdr, data, len);
            rec[sizeof hdr + len] = '\0';
            int status = kyi_set_udso(h, rec, size);
            if (rec != small) free(rec);
            if (status != 0) e->status = "set_fail";
            else if (bad_subtype) e->status = "invalid_subtype";
        }
    }
    lua_settop(L, idx);
    return e->status == NULL;
}

int l_set_udso(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    luaL_checktype(L, 2, LUA_TTABLE);
    size_t n = lua_rawlen(L, 2);
    if (n == 0) return kyiL_push_fail(L, "invalid_type");
    udso_options o = {false, false, 0};
    kyiL_list_each(L, 2, n, udso_read_option, &o);
    if (o.type == 0) return kyiL_push_fail(L, "invalid_type");
    if (o.cleanup) {
        if (udso_send_header(kyiL_live(L, ud), KYI_UDSO_CLEAR, o.type) != 0)
            return kyiL_push_fail(L, "cleanup_fail");
        lua_pushboolean(L, 1);
        return 1;
    }
    luaL_checktype(L, 3, LUA_TTABLE);
    int keys = kyiL_push_method_keys(L);
    udso_entries e = {ud, o.type, keys, NULL};
    kyiL_list_each(L, 3, lua_rawlen(L, 3), udso_send_entry, &e);
    if (e.status != NULL) return kyiL_push_fail(L, e.status);
    if (!o.more && udso_send_header(kyiL_live(L, ud), KYI_UDSO_END, o.type) != 0)
        return kyiL_push_fail(L, "cleanup_fail");
    lua_pushboolean(L, 1);
    return 1;
}

static int udso_count_error(lua_State *L, const char *message) {
    lua_pushboolean(L, 0);
    lua_pushstring(L, message);
    lua_pushnil(L);
    return 3;
}

int l_get_udso(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    kyi_udso_counts counts;
    memset(&counts, 0, sizeof counts);
    uint32_t filled = 0;
    if (kyi_get_udso(kyiL_live(L, ud), &counts, &filled) != 0)
        return udso_count_error(L, "Get so count error.");
    if (filled != sizeof counts) return udso_count_error(L, "Get so count error size.");
    lua_pushboolean(L, 1);
    lua_pushliteral(L, "");
    lua_createtable(L, 0, 3);
    kyiL_set_uint(L, "ipv4", counts.ipv4);
    kyiL_set_uint(L, "ipv6", counts.ipv6);
    kyiL_set_uint(L, "domain", counts.domain);
    return 3;
}

/* ---- file hashes ---- */

int l_set_file_hash(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    size_t len = 0;
    const char *list = lua_tolstring(L, 2, &len);  /* NULL unless a string or number */
    if (len == 0) {
        kyi_file_hash_clear clear;
        memset(&clear, 0, sizeof clear);
        clear.version = KYI_FILE_HASH_VERSION;
        if (kyi_set_file_hash(kyiL_live(L, ud), &clear, sizeof clear) != 0)
            return kyiL_push_fail(L, "set_file_hash error - clean config");
        lua_pushboolean(L, 1);
        return 1;
    }
    if (len < sizeof(uint32_t) || kyiL_u32(list, 0) != KYI_FILE_HASH_VERSION)
        return kyiL_push_fail(L, "set_file_hash error - incorrect version");
    /* A list whose length does not fit the engine's 32-bit length cannot be handed over. */
    if (len > UINT32_MAX || kyi_set_file_hash(kyiL_live(L, ud), list, (uint32_t)len) != 0)
        return kyiL_push_fail(L, "set_file_hash error - kyi access failure");
    lua_pushboolean(L, 1);
    return 1;
}

/* ---- hash events ---- */

int l_parse_hashevent(lua_State *L) {
    size_t len = 0;
    const char *rec = lua_tolstring(L, 1, &len);  /* NULL unless a string or number */
    luaL_argcheck(L, rec != NULL && len >= KYI_HASH_EVENT_MIN_SIZE, 1, "invalid record value");
    char ip[64] = "";
    uint16_t af = kyiL_u16(rec, offsetof(kyi_log_entry, addr_flags));
    if (af & KYI_LOG_ADDR_IPV4) {
        /* the module's own dotted quad: the same text as "%d.%d.%d.%d" */
        inet_ntop_(AF_INET, rec + offsetof(kyi_log_entry, dip), ip, sizeof ip);
    } else if (af & KYI_LOG_ADDR_IPV6) {
        const unsigned char *a = (const unsigned char *)rec + offsetof(kyi_log_entry, dip6);
        unsigned short g[8];
        for (int i = 0; i < 8; i++) g[i] = (unsigned short)(a[2 * i] << 8 | a[2 * i + 1]);
        snprintf(ip, sizeof ip, "%hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx", g[0], g[1], g[2], g[3], g[4],
                 g[5], g[6], g[7]);
    }
    uint16_t action = kyiL_u16(rec, offsetof(kyi_log_entry, action));
    bool detect = (int16_t)action == KYI_HASH_ACTION_DETECT || (action & KYI_HASH_ACTION_DETECT_BITS) != 0;
    lua_createtable(L, 0, 3);
    kyiL_set_string(L, "ip", ip);
    kyiL_set_int(L, "detectOnly", detect ? 1 : 0);
    kyiL_set_uint(L, "pid", kyiL_u32(rec, offsetof(kyi_log_entry, pid)));
    return 1;
}
