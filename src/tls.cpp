/* TLS inspection: key requests and the script's answers, session secrets, per-process
 * TLS scan and bypass rules (setting and reading), per-connection TLS metrics.
 *
 * Key material only passes through here on its way to the engine: it is copied into the
 * record handed over, never printed or kept, and the record is wiped before it is freed. */
#include <stdlib.h>

#include "kyi_aux.h"
#include "kyi_methods.h"
#include "kyi_records/tls.h"

/* Pushes field k (of the cached keys table at index keys) of the table at t; returns
 * its bytes when it is a string or a number (in text form), else NULL with *len 0. */
static const char *field_bytes(lua_State *L, int t, int keys, int k, size_t *len) {
    kyiL_kget(L, t, keys, k);
    if (lua_isstring(L, -1)) return lua_tolstring(L, -1, len);
    *len = 0;
    return NULL;
}

/* ---- key requests and responses ---- */

static const char *const s_szSslKeyAlg[] = {"none", "rsa", "diffie_hellman", "fortezza"};
#define KEY_ALG_COUNT (sizeof s_szSslKeyAlg / sizeof s_szSslKeyAlg[0])

int l_get_ssl_request(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    kyi_ssl_request rec;
    memset(&rec, 0, sizeof rec);   /* what the engine leaves unwritten reads as zero */
    const void *data = NULL;
    uint32_t data_len = 0;
    if (kyi_get_ssl_request(kyiL_live(L, ud), &rec, &data, &data_len) != 0)
        return kyiL_push_error(L, ud);
    /* The request data is lent: copied before the table is made. */
    char stack[512];
    kyiL_lent copy;
    kyiL_lent_init(&copy, stack, sizeof stack);
    size_t n = data != NULL ? data_len : 0;
    kyiL_lent_add(&copy, data, n);
    int guard = kyiL_lent_keep(L, &copy);
    lua_createtable(L, 0, 9);
    kyiL_set_uint(L, "preMasterLen", rec.pre_master_len);
    kyiL_set_uint(L, "keyId", rec.key_id);
    kyiL_set_uint(L, "major", rec.major);
    kyiL_set_uint(L, "minor", rec.minor);
    kyiL_set_uint(L, "data_pos", rec.data_pos);
    kyiL_set_uint(L, "algorithmId", rec.algorithm_id);
    kyiL_set_lstring(L, "lookupKey", rec.lookup_key, sizeof rec.lookup_key);
    kyiL_set_lstring(L, "data", kyiL_lent_at(&copy, 0), n);
    if (rec.algorithm_id < KEY_ALG_COUNT)
        kyiL_set_string(L, "algorithm", s_szSslKeyAlg[rec.algorithm_id]);
    kyiL_lent_free(L, guard);
    return 1;
}

int l_ssl_response(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    luaL_argcheck(L, lua_istable(L, 2), 2, "ssl request expected");
    lua_getfield(L, 2, "lookupKey");
    lua_replace(L, 2);
    size_t key_len;
    const char *key = luaL_checklstring(L, 2, &key_len);
    luaL_argcheck(L, key_len == KYI_SSL_LOOKUP_KEY_SIZE, 2, "lookupKey is invalid size");
    const char *data = NULL;
    size_t n = 0;
    if (lua_isstring(L, 3)) data = lua_tolstring(L, 3, &n);
    /* The handle is taken here, once every argument is read, and nothing below makes a
     * Lua call before the engine call: a plain allocation, released before the results
     * are pushed, that nothing can jump over. */
    kyi_handle_t *h = kyiL_live(L, ud);
    uint32_t size;
    if (!kyiL_record_size(KYI_SSL_RESPONSE_FIXED, n, 1, &size))
        return kyiL_push_fail(L, "Could not allocate memory");
    unsigned char *rec = (unsigned char *)calloc(1, size);
    if (rec == NULL) return kyiL_push_fail(L, "Could not allocate memory");
    kyi_ssl_response_head *head = (kyi_ssl_response_head *)rec;
    head->length = (uint32_t)n;
    memcpy(head->lookup_key, key, KYI_SSL_LOOKUP_KEY_SIZE);
    if (n != 0) memcpy(rec + sizeof *head, data, n);
    int status = kyi_ssl_response(h, rec, size);
    explicit_bzero(rec, size);     /* the answer may be a pre-master secret */
    free(rec);
    return kyiL_push_result(L, ud, status);
}

/* ---- session secrets ---- */

/* Keys of a session entry, its secret table and its result table, read and set
 * through cached keys (the entries' metamethods are honoured, as with lua_getfield). The
 * TLS 1.3 secrets come in the order they are checked. */
enum {
    K_MAJOR, K_MINOR, K_CRANDOM, K_LIB_NAME, K_LIB_VER, K_SECRET, K_TLS12_MK,
    K_TLS13_CHTS, K_TLS13_SHTS, K_TLS13_CTS0, K_TLS13_STS0, K_TLS13_CETS, K_TLS13_XS,
    K_CODE, K_CONNCNT,
    SECRET_KEYS
};
static const char *const secret_keys[SECRET_KEYS] = {
    "major", "minor", "crandom", "libName", "libVer", "secret", "tls12SecretMk",
    "tls13SecretChts", "tls13SecretShts", "tls13SecretCts0", "tls13SecretSts0",
    "tls13SecretCets", "tls13SecretXs", "code", "conncnt",
};
const kyiL_keys kyiL_secret_keys = {secret_keys, SECRET_KEYS};

/* TLS 1.3 secrets in the order they are checked, with their slots. */
static const struct { int key; int slot; } tls13_keys[] = {
    {K_TLS13_CHTS, KYI_TLS13_CHTS}, {K_TLS13_SHTS, KYI_TLS13_SHTS},
    {K_TLS13_CTS0, KYI_TLS13_CTS0}, {K_TLS13_STS0, KYI_TLS13_STS0},
    {K_TLS13_CETS, KYI_TLS13_CETS}, {K_TLS13_XS, KYI_TLS13_XS},
};

struct secret_fill {
    kyi_secret_entry *entries;
    int keys;                   /* index of the secret_keys table */
    const char *failure;        /* a failure to return, not raise */
};

/* Library name or version: nil leaves the field zero; a string is cut to the field. */
static void lib_text(lua_State *L, int t, int keys, int k, char *field) {
    kyiL_kget(L, t, keys, k);
    size_t len;
    const char *s = luaL_optlstring(L, -1, NULL, &len);
    if (s != NULL) kyiL_copy_text(field, KYI_SECRET_LIB_SIZE, s, len);
    lua_pop(L, 1);
}

static void tls13_secrets(lua_State *L, int secret, int keys, uint8_t *area) {
    for (const auto &k : tls13_keys) {
        size_t len;
        const char *s = field_bytes(L, secret, keys, k.key, &len);
        if (s != NULL) {
            if (len != 32 && len != 48 && len != 64)
                luaL_error(L, "%s incorrect secret size", secret_keys[k.key]);
            memcpy(area + KYI_SECRET_TLS13_SLOT * k.slot, s, len);
        }
        lua_pop(L, 1);
    }
}

/* Fills entry i from the list element on the stack top. Type and size faults raise;
 * a wrong protocol version stops the walk with a failure to return. */
static bool fill_secret(lua_State *L, size_t i, void *ctx) {
    secret_fill *f = (secret_fill *)ctx;
    kyi_secret_entry *e = &f->entries[i - 1];
    luaL_checktype(L, -1, LUA_TTABLE);
    int t = lua_gettop(L);
    kyiL_kget(L, t, f->keys, K_MAJOR);
    e->major = (uint8_t)luaL_checkunsigned(L, -1);
    kyiL_kget(L, t, f->keys, K_MINOR);
    e->minor = (uint8_t)luaL_checkunsigned(L, -1);
    lua_pop(L, 2);
    if (e->major != 3) {
        f->failure = "incorrect ssl version";
        return false;
    }
    kyiL_kget(L, t, f->keys, K_CRANDOM);
    size_t len;
    const char *s = luaL_checklstring(L, -1, &len);
    if (len != KYI_SECRET_RANDOM_SIZE) luaL_error(L, "incorrect random size");
    memcpy(e->crandom, s, len);
    lua_pop(L, 1);
    lib_text(L, t, f->keys, K_LIB_NAME, e->lib_name);
    lib_text(L, t, f->keys, K_LIB_VER, e->lib_ver);
    kyiL_kget(L, t, f->keys, K_SECRET);
    if (!lua_istable(L, -1)) luaL_argerror(L, -1, "ssl master secret expected");
    if (e->minor <= 3) {
        s = field_bytes(L, t + 1, f->keys, K_TLS12_MK, &len);
        if (len != KYI_SECRET_TLS12_SIZE) luaL_error(L, "tls12SecretMk incorrect secret size");
        memcpy(e->secret, s, len);
    } else if (e->minor == 4) {
        tls13_secrets(L, t + 1, f->keys, e->secret);
    } else {
        f->failure = "incorrect ssl version";
        return false;
    }
    lua_settop(L, t);
    return true;
}

int l_ssl_master_secret(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    luaL_checktype(L, 2, LUA_TTABLE);
    size_t n = lua_rawlen(L, 2);
    if (n == 0) return kyiL_push_fail(L, "no master secret");
    uint32_t size;
    if (!kyiL_record_size(sizeof(kyi_secret_header), n, sizeof(kyi_secret_entry), &size))
        return kyiL_push_fail(L, "cannot alloc memory");
    lua_settop(L, 2);
    /* wiped when released, on raised errors too */
    unsigned char *rec = (unsigned char *)kyiL_heap_alloc_secret(L, size);
    int guard = lua_gettop(L);
    if (rec == NULL) return kyiL_push_fail(L, "cannot alloc memory");
    kyi_secret_header *head = (kyi_secret_header *)rec;
    head->one = 1;
    head->count = (uint32_t)n;
    int keys = kyiL_push_method_keys(L);
    secret_fill f = {(kyi_secret_entry *)(rec + sizeof *head), keys, NULL};
    kyiL_list_each(L, 2, n, fill_secret, &f);
    if (f.failure != NULL) {
        kyiL_heap_free(L, guard);
        return kyiL_push_fail(L, f.failure);
    }
    uint64_t out = 0;
    if (kyi_ssl_master_secret(kyiL_live(L, ud), rec, size, &out) != 0) {
        kyiL_heap_free(L, guard);
        return kyiL_push_error(L, ud);
    }
    lua_pushboolean(L, 1);
    lua_pushnil(L);
    lua_createtable(L, (int)n, 0);
    for (size_t i = 0; i < n; i++) {
        const uint8_t *area = f.entries[i].secret;
        lua_createtable(L, 0, 2);
        kyiL_kset_int(L, keys, K_CODE, (int32_t)kyiL_u32(area, KYI_SECRET_CODE));
        kyiL_kset_int(L, keys, K_CONNCNT, (int32_t)kyiL_u32(area, KYI_SECRET_CONNCNT));
        lua_rawseti(L, -2, (int)(i + 1));
    }
    kyiL_heap_free(L, guard);
    return 3;
}

/* ---- application control, setting ---- */

/* Action strings by code; the cleanup actions come last. */
static const char *const app_actions[] = {
    "add_scan", "add_bypass", "del_scan", "del_bypass",
    "cleanup_bypass", "cleanup_scan", "cleanup_all",
};

static int app_action(const char *s, size_t len) {
    for (size_t code = 0; code < sizeof app_actions / sizeof app_actions[0]; code++)
        if (strlen(app_actions[code]) == len && memcmp(s, app_actions[code], len) == 0)
            return (int)code;
    return -1;
}

/* A number or numeric string, modulo 2^32; anything else is 0. */
static uint32_t field_unsigned(lua_State *L, int t, const char *key) {
    lua_getfield(L, t, key);
    uint32_t v = (uint32_t)lua_tounsigned(L, -1);
    lua_pop(L, 1);
    return v;
}

static uint32_t field_flag(lua_State *L, int t, const char *key, uint32_t flag) {
    lua_getfield(L, t, key);
    bool on = lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1);
    lua_pop(L, 1);
    return on ? flag : 0;
}

struct app_fill {
    kyi_app_ctrl_entry *entries;
    const char *failure;
};

static bool fill_app_entry(lua_State *L, size_t i, void *ctx) {
    app_fill *f = (app_fill *)ctx;
    kyi_app_ctrl_entry *e = &f->entries[i - 1];
    luaL_checktype(L, -1, LUA_TTABLE);
    int t = lua_gettop(L);
    lua_getfield(L, t, "action");
    size_t len;
    const char *action = luaL_checklstring(L, -1, &len);
    int code = app_action(action, len);
    lua_pop(L, 1);
    if (code >= 0) e->action = (uint32_t)code;
    e->pid = field_unsigned(L, t, "pid");
    e->dstport = (uint16_t)field_unsigned(L, t, "dstport");
    e->flags = field_flag(L, t, "flag_inbound", KYI_APP_FLAG_INBOUND);
    e->flags |= field_flag(L, t, "flag_outbound", KYI_APP_FLAG_OUTBOUND);
    e->flags |= field_flag(L, t, "flag_allport", KYI_APP_FLAG_ALLPORT);
    bool cleanup = code >= KYI_APP_CLEANUP_BYPASS;
    if ((!cleanup && e->pid == 0) ||
        (e->flags & (KYI_APP_FLAG_INBOUND | KYI_APP_FLAG_OUTBOUND)) == 0)
        f->failure = "invalid_argument";
    else if (code < 0)
        f->failure = "invalid_action";
    return f->failure == NULL;
}

int l_ssl_set_ssl_app_ctrl(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    luaL_checktype(L, 2, LUA_TTABLE);
    size_t n = lua_rawlen(L, 2);
    if (n > KYI_APP_CTRL_MAX) return kyiL_push_fail(L, "table size cannot be larger than 256");
    uint32_t size = (uint32_t)(sizeof(kyi_app_ctrl_header) + n * sizeof(kyi_app_ctrl_entry));
    lua_settop(L, 2);
    unsigned char *rec = (unsigned char *)kyiL_heap_alloc(L, size);
    int guard = lua_gettop(L);
    if (rec == NULL) return kyiL_push_fail(L, "malloc failed");
    kyi_app_ctrl_header *head = (kyi_app_ctrl_header *)rec;
    head->one = 1;
    head->count = (uint32_t)n;
    app_fill f = {(kyi_app_ctrl_entry *)(rec + sizeof *head), NULL};
    kyiL_list_each(L, 2, n, fill_app_entry, &f);
    if (f.failure != NULL) {
        kyiL_heap_free(L, guard);
        return kyiL_push_fail(L, f.failure);
    }
    int status = kyi_set_ssl_app_ctrl(kyiL_live(L, ud), rec, size);
    kyiL_heap_free(L, guard);
    return kyiL_push_result(L, ud, status);
}

/* ---- application control, reading ---- */

/* Ports of a pid rule reply not yet consumed. */
struct port_cursor {
    const unsigned char *next;
    size_t left;
};

/* Sets field key of the rules table on the stack top to the sub-table of one port list,
 * when the list has something to say. A list that covers all ports consumes no ports. */
static void set_port_list(lua_State *L, const char *key, unsigned flags, unsigned all,
                          unsigned reversed, uint32_t count, port_cursor *c) {
    if ((flags & all) == 0 && count == 0) return;
    if (flags & all) {
        lua_createtable(L, 0, 1);
        kyiL_set_bool(L, "all", true);
    } else {
        size_t n = count < c->left ? count : c->left;
        lua_createtable(L, 0, 2);
        if (flags & reversed) kyiL_set_bool(L, "reversed", true);
        lua_createtable(L, (int)n, 0);
        for (size_t i = 0; i < n; i++) {
            lua_pushinteger(L, kyiL_u16(c->next, 2 * i));
            lua_rawseti(L, -2, (int)(i + 1));
        }
        lua_setfield(L, -2, "port");
        c->next += 2 * n;
        c->left -= n;
    }
    lua_setfield(L, -2, key);
}

/* Pushes the rules table of pid from its reply r of size bytes. */
static void push_pid_rules(lua_State *L, uint32_t pid, const kyi_pid_rules *r, uint32_t size) {
    port_cursor c = {(const unsigned char *)(r + 1), (size - sizeof *r) / 2};
    lua_createtable(L, 0, 5);
    kyiL_set_uint(L, "pid", pid);
    set_port_list(L, "outbound_bypass", r->out_flags, KYI_DIR_BYPASS_ALL,
                  KYI_DIR_BYPASS_REVERSED, r->out_bypass, &c);
    set_port_list(L, "outbound_scan", r->out_flags, KYI_DIR_SCAN_ALL,
                  KYI_DIR_SCAN_REVERSED, r->out_scan, &c);
    set_port_list(L, "inbound_bypass", r->in_flags, KYI_DIR_BYPASS_ALL,
                  KYI_DIR_BYPASS_REVERSED, r->in_bypass, &c);
    set_port_list(L, "inbound_scan", r->in_flags, KYI_DIR_SCAN_ALL,
                  KYI_DIR_SCAN_REVERSED, r->in_scan, &c);
}

static int query_rules(kyi_handle_t *h, kyi_pid_rules *r, uint32_t size, uint32_t pid) {
    r->one = 1;
    r->kind = KYI_APP_QUERY_RULES;
    r->pid = pid;
    uint32_t out = 0;
    return kyi_get_ssl_app_ctrl(h, r, size, &out);
}

/* Reads the rules of pid into index i of the rules table at rules. Returns NULL, or the
 * failure that ends the reading. A reply whose ports did not fit is asked again in a
 * heap buffer with room for all of them, owned by a guard for the time it is read. */
static const char *read_pid_rules(lua_State *L, kyi_handle_t **ud, int rules, lua_Integer i,
                                  uint32_t pid) {
    uint32_t first[(sizeof(kyi_pid_rules) + 2 * KYI_PID_RULES_ROOM) / 4];
    memset(first, 0, sizeof first);
    kyi_pid_rules *r = (kyi_pid_rules *)first;
    uint32_t size = sizeof first;
    if (query_rules(kyiL_live(L, ud), r, size, pid) != 0) return "getting pid details failed";
    if (r->status & KYI_RULES_SKIP) return NULL;
    bool guarded = (r->status & KYI_RULES_ASK_AGAIN) != 0;
    int guard = 0;
    if (guarded) {
        uint64_t ports = (uint64_t)r->out_bypass + r->out_scan + r->in_bypass + r->in_scan;
        if (!kyiL_record_size(sizeof *r, ports, 2, &size)) return "getting pid details failed";
        r = (kyi_pid_rules *)kyiL_heap_alloc(L, size);
        guard = lua_gettop(L);
        const char *failure = NULL;
        if (r == NULL) failure = "malloc failed";
        else if (query_rules(kyiL_live(L, ud), r, size, pid) != 0)
            failure = "getting pid details failed";
        if (failure != NULL || (r->status & KYI_RULES_SKIP)) {
            kyiL_heap_free(L, guard);
            lua_settop(L, guard - 1);
            return failure;
        }
    }
    push_pid_rules(L, pid, r, size);
    lua_rawseti(L, rules, (int)i);
    if (guarded) {
        kyiL_heap_free(L, guard);
        lua_settop(L, guard - 1);
    }
    return NULL;
}

static int query_pids(kyi_handle_t *h, kyi_pid_list_header *list, uint32_t size) {
    list->one = 1;
    list->kind = KYI_APP_QUERY_PIDS;
    uint32_t out = 0;
    return kyi_get_ssl_app_ctrl(h, list, size, &out);
}

int l_ssl_get_ssl_app_ctrl(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    lua_settop(L, 1);
    uint32_t first[KYI_PID_LIST_ROOM + 4];
    memset(first, 0, sizeof first);
    kyi_pid_list_header *list = (kyi_pid_list_header *)first;
    uint32_t room = KYI_PID_LIST_ROOM;
    if (query_pids(kyiL_live(L, ud), list, sizeof first) != 0) {
        lua_pushliteral(L, "getting pid list failed");
        return 1;
    }
    /* A cut reply: ask once more with room for every pid the engine has. */
    bool guarded = list->total > list->count;
    int guard = lua_gettop(L) + 1;      /* the second reply's guard, or nil */
    if (guarded) {
        uint32_t size;
        if (!kyiL_record_size(sizeof *list, list->total, 4, &size)) {
            lua_pushliteral(L, "getting pid list failed");
            return 1;
        }
        room = list->total;
        list = (kyi_pid_list_header *)kyiL_heap_alloc(L, size);
        if (list == NULL) {
            lua_pushliteral(L, "malloc failed");
            return 1;
        }
        if (query_pids(kyiL_live(L, ud), list, size) != 0) {
            kyiL_heap_free(L, guard);
            lua_pushliteral(L, "getting pid list failed");
            return 1;
        }
    } else {
        lua_pushnil(L);                 /* the guard's slot, so the results lie alike */
    }
    uint32_t count = list->count < room ? list->count : room;
    const uint32_t *pids = (const uint32_t *)(list + 1);
    lua_pushnil(L);
    int message = lua_gettop(L);        /* nil or the failure */
    lua_createtable(L, (int)count, 0);
    int rules = lua_gettop(L);
    const char *failure = NULL;
    for (uint32_t i = 0; i < count && failure == NULL; i++)
        failure = read_pid_rules(L, ud, rules, (lua_Integer)i + 1, pids[i]);
    if (failure != NULL) {
        lua_pushstring(L, failure);
        lua_replace(L, message);
    }
    if (guarded) kyiL_heap_free(L, guard);
    lua_pushunsigned(L, count);
    return 3;
}

/* ---- connection metrics ---- */

static void push_conn_entry(lua_State *L, const kyi_conn_entry *e) {
    lua_createtable(L, 0, 9);
    kyiL_set_uint(L, "pid", e->pid);
    kyiL_set_uint(L, "dst_port", e->dst_port);
    kyiL_set_uint(L, "tls_version", e->tls_version);
    kyiL_set_uint(L, "cipher", e->cipher);
    kyiL_set_uint(L, "flags", e->flags);
    kyiL_push_field_text(L, e->alpn, sizeof e->alpn);
    lua_setfield(L, -2, "alpn");
    kyiL_push_field_text(L, e->lib_name, sizeof e->lib_name);
    lua_setfield(L, -2, "lib_name");
    kyiL_push_field_text(L, e->lib_ver, sizeof e->lib_ver);
    lua_setfield(L, -2, "lib_ver");
    kyiL_set_uint(L, "count", e->count);
}

int l_get_conn_metrics(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    lua_settop(L, 1);
    uint32_t reply_len = 0;
    uint32_t probe[KYI_CONN_PROBE_SIZE / 4];
    static_assert(sizeof probe == KYI_CONN_PROBE_SIZE, "probe request size");
    memset(probe, 0, sizeof probe);
    kyi_conn_header *head = (kyi_conn_header *)probe;
    head->one = 1;
    if (kyi_get_conntrack_metrics(kyiL_live(L, ud), probe, sizeof probe, &reply_len) != 0) return 0;
    uint32_t c = head->count;
    uint32_t size;
    if (c == 0 || !kyiL_record_size(sizeof *head, c, sizeof(kyi_conn_entry), &size)) return 0;
    unsigned char *buf = (unsigned char *)kyiL_heap_alloc(L, size);
    int guard = lua_gettop(L);
    if (buf == NULL) return 0;
    head = (kyi_conn_header *)buf;
    head->one = 1;
    head->room = c;
    head->count = 0;
    reply_len = 0;                 /* an engine that reports nothing has filled nothing */
    if (kyi_get_conntrack_metrics(kyiL_live(L, ud), buf, size, &reply_len) != 0 ||
        reply_len < sizeof *head) {
        kyiL_heap_free(L, guard);
        return 0;
    }
    uint32_t n = (reply_len - (uint32_t)sizeof *head) / (uint32_t)sizeof(kyi_conn_entry);
    if (n > c) n = c;
    const kyi_conn_entry *e = (const kyi_conn_entry *)(buf + sizeof *head);
    lua_createtable(L, (int)n, 0);
    for (uint32_t k = 0; k < n; k++) {
        push_conn_entry(L, &e[k]);
        lua_rawseti(L, -2, (int)(k + 1));
    }
    kyiL_heap_free(L, guard);
    return 1;
}
