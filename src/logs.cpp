/* Log retrieval and decoding.
 *
 * get_log hands the 288-byte log entry record to Lua as it is, with its data part and
 * five data blocks copied out of engine memory before any Lua call (then from that copy
 * into their strings); logparse checks a record string and decodes its fields into a
 * table. */
#include "kyi.h"
#include "kyi_aux.h"
#include "kyi_methods.h"
#include "kyi_records/logs.h"

enum {
    MAC_TEXT_SIZE = 24,     /* "xx-xx-xx-xx-xx-xx" and its zero byte, with room to spare */
    MAC_TEXT_LENGTH = 17,
    IPV4_TEXT_SIZE = 16,    /* "255.255.255.255", see kyiL_ipv4_text */
};

/* Keys of the entry table, in the order its fields are set. */
enum {
    K_IGNORE, K_SSL, K_MERGED, K_POLICY_ID, K_INTERFACE_TYPE, K_ACTION, K_STATUS, K_ID,
    K_COUNT, K_POS, K_NOTE, K_PID, K_SMAC, K_DMAC, K_SIP, K_DIP,
    ENTRY_FIELDS
};
static const char *const entry_keys[ENTRY_FIELDS] = {
    "ignore", "ssl", "merged", "policyId", "interfaceType", "action", "status", "id",
    "count", "pos", "note", "pid", "smac", "dmac", "sip", "dip",
};
const kyiL_keys kyiL_logparse_keys = {entry_keys, ENTRY_FIELDS};

/* The data part and the five data blocks, copied out of engine memory at once (they
 * are lent, see kyiL_lent) into a buffer of this size on the stack, or into one heap
 * block when they take more. */
enum { LOG_PARTS = 1 + KYI_LOG_BLOCKS, LOG_COPY_STACK = 2048 };

struct log_part {
    const void *p;
    size_t n;      /* 0: no part (a zero length or a null pointer, never followed) */
};

int l_log_available(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    lua_pushboolean(L, kyi_log_available(kyiL_live(L, ud)) != 0);
    return 1;
}

int l_get_log(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    kyi_log_entry rec;
    memset(&rec, 0, sizeof rec);
    const void *data = NULL;
    uint32_t data_length = 0;
    if (kyi_get_log(kyiL_live(L, ud), &rec, &data, &data_length) != 0)
        return kyiL_push_error(L, ud);
    log_part parts[LOG_PARTS] = {
        {data, data_length}, {rec.block1, rec.block1_length}, {rec.block2, rec.block2_length},
        {rec.block3, rec.block3_length}, {rec.block4, rec.block4_length},
        {rec.block5, rec.block5_length},
    };
    char stack[LOG_COPY_STACK];
    kyiL_lent copy;
    kyiL_lent_init(&copy, stack, sizeof stack);
    size_t at[LOG_PARTS];
    for (int i = 0; i < LOG_PARTS; i++) {
        if (parts[i].p == NULL) parts[i].n = 0;
        at[i] = parts[i].n != 0 ? kyiL_lent_add(&copy, parts[i].p, parts[i].n) : 0;
    }
    int guard = kyiL_lent_keep(L, &copy);   /* the first Lua call */
    lua_pushlstring(L, (const char *)&rec, sizeof rec);
    for (int i = 0; i < LOG_PARTS; i++) {
        if (parts[i].n == 0) lua_pushnil(L);
        else lua_pushlstring(L, kyiL_lent_at(&copy, at[i]), parts[i].n);
    }
    lua_pushboolean(L, (rec.flags & KYI_LOG_FLAG_MERGED) != 0);
    lua_pushunsigned(L, rec.value);
    lua_pushunsigned(L, rec.pid);
    kyiL_lent_free(L, guard);
    return 10;
}

int l_log_flush(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    return kyiL_push_result(L, ud, kyi_flush_logs(kyiL_live(L, ud)));
}

int l_log_revoke(lua_State *L) {
    kyi_handle_t **ud = kyiL_check_handle(L);
    return kyiL_push_result(L, ud, kyi_revoke_getlog(kyiL_live(L, ud)));
}

/* The record's own consistency checks, in order; NULL when it passes them all. */
static const char *check_entry(const kyi_log_entry *rec) {
    if (rec->entry_size != KYI_LOG_ENTRY_CORE_SIZE) return "sizeof log entry is unexpected";
    uint32_t declared = rec->record_size + 16u;   /* modulo 2^32 */
    uint32_t parts = (uint32_t)KYI_LOG_ENTRY_CORE_SIZE + rec->block1_length +
                     rec->part6_length + rec->block2_length + rec->block3_length +
                     rec->block4_length + rec->block5_length;
    if (declared != parts) return "corruption detected by log and packet data sizes";
    if (rec->note_length > KYI_LOG_NOTE_MAX) return "note size is too large";
    return NULL;
}

/* The two lower-case hexadecimal digits of every byte value ("%02x"). */
struct hex_pairs {
    char text[256][2];
};

static constexpr hex_pairs make_hex_pairs() {
    hex_pairs t{};
    const char digits[] = "0123456789abcdef";
    for (unsigned v = 0; v < 256; v++) {
        t.text[v][0] = digits[v >> 4];
        t.text[v][1] = digits[v & 0xF];
    }
    return t;
}

static constexpr hex_pairs hex2 = make_hex_pairs();

/* Six bytes as "%02x-%02x-%02x-%02x-%02x-%02x" (no zero byte). */
static void format_mac(char *out, const uint8_t *mac) {
    for (int i = 0; i < 6; i++) {
        memcpy(out + 3 * i, hex2.text[mac[i]], 2);
        if (i < 5) out[3 * i + 2] = '-';
    }
}

/* Pushes the entry table of a record that passed check_entry; keys is the index of the
 * entry_keys table. */
static void push_entry(lua_State *L, int keys, const kyi_log_entry *rec) {
    char smac[MAC_TEXT_SIZE], dmac[MAC_TEXT_SIZE], sip[IPV4_TEXT_SIZE], dip[IPV4_TEXT_SIZE];
    format_mac(smac, rec->smac);
    format_mac(dmac, rec->dmac);
    size_t sip_len = kyiL_ipv4_text(sip, rec->sip);
    size_t dip_len = kyiL_ipv4_text(dip, rec->dip);
    lua_createtable(L, 0, ENTRY_FIELDS);
    kyiL_kset_bool(L, keys, K_IGNORE, (rec->flags & KYI_LOG_FLAG_IGNORE) != 0);
    kyiL_kset_bool(L, keys, K_SSL, (rec->flags & KYI_LOG_FLAG_SSL) != 0);
    kyiL_kset_bool(L, keys, K_MERGED, (rec->flags & KYI_LOG_FLAG_MERGED) != 0);
    kyiL_kset_uint(L, keys, K_POLICY_ID, rec->policy_id);
    kyiL_kset_uint(L, keys, K_INTERFACE_TYPE, rec->iftype & KYI_LOG_IFTYPE_MASK);
    kyiL_kset_int(L, keys, K_ACTION, rec->action);
    kyiL_kset_int(L, keys, K_STATUS, rec->status);
    kyiL_kset_uint(L, keys, K_ID, rec->id);
    kyiL_kset_uint(L, keys, K_COUNT, rec->count);
    kyiL_kset_uint(L, keys, K_POS, rec->pos);
    kyiL_kset_lstring(L, keys, K_NOTE, rec->note, rec->note_length);
    kyiL_kset_uint(L, keys, K_PID, rec->pid);
    kyiL_kset_lstring(L, keys, K_SMAC, smac, MAC_TEXT_LENGTH);
    kyiL_kset_lstring(L, keys, K_DMAC, dmac, MAC_TEXT_LENGTH);
    kyiL_kset_lstring(L, keys, K_SIP, sip, sip_len);
    kyiL_kset_lstring(L, keys, K_DIP, dip, dip_len);
}

int l_logparse(lua_State *L) {
    kyiL_check_handle(L);
    size_t len;
    const char *s = luaL_checklstring(L, 2, &len);
    if (len < KYI_LOG_ENTRY_SIZE) {
        lua_pushliteral(L, "not enough data");
        return 1;
    }
    lua_pushnil(L);                 /* the message slot */
    lua_createtable(L, 1, 0);       /* the list */
    kyi_log_entry rec;
    memcpy(&rec, s, sizeof rec);    /* only the first 288 bytes */
    const char *msg = check_entry(&rec);
    if (msg != NULL) {
        lua_pushstring(L, msg);
        lua_replace(L, -3);
        lua_pushinteger(L, 0);
        return 3;
    }
    int keys = kyiL_push_method_keys(L);
    push_entry(L, keys, &rec);
    lua_rawseti(L, -3, 1);
    lua_pop(L, 1);                  /* the keys */
    lua_pushinteger(L, KYI_LOG_ENTRY_SIZE);
    return 3;
}
