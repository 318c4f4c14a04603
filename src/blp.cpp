/* Driver failure-count protection: the BLP settings, the failure count and the driver
 * status, through the engine library without a handle. */
#include <stdio.h>

#include "kyi_aux.h"
#include "kyi_methods.h"
#include "kyi_records/blp.h"

/* The message buffer of a BLP call: "Not implemented" until the call's outcome replaces
 * it, emptied on success, the library's default error text on failure. */
struct blp_message {
    char text[KYI_BLP_MESSAGE_SIZE];
};

static void blp_message_init(blp_message *m) {
    memset(m->text, 0, sizeof m->text);
    memcpy(m->text, KYI_BLP_NOT_IMPLEMENTED, sizeof KYI_BLP_NOT_IMPLEMENTED - 1);
}

/* Pushes ok and leaves the outcome in the message. */
static void blp_outcome(lua_State *L, int result, blp_message *m) {
    if (result != 0) m->text[0] = '\0';
    else kyi_default_get_error(m->text, sizeof m->text);
    lua_pushboolean(L, result != 0);
}

/* The library may leave the buffer without a zero byte: read it only within its size. */
static void blp_push_message(lua_State *L, const blp_message *m) {
    kyiL_push_field_text(L, m->text, sizeof m->text);
}

/* The four setting names, matched byte for byte; -1 for anything else. */
static int blp_setting_code(lua_State *L, int arg) {
    static const struct { const char *name; int code; } settings[] = {
        {"BLPEnabled", KYI_BLP_ENABLED},
        {"BLPFailureCountThreshold", KYI_BLP_FAILURE_COUNT_THRESHOLD},
        {"BLPAutoResetSecond", KYI_BLP_AUTO_RESET_SECOND},
        {"StatusCode", KYI_BLP_STATUS_CODE},
    };
    if (!lua_isstring(L, arg)) return -1;
    size_t len;
    const char *name = lua_tolstring(L, arg, &len);
    for (const auto &s : settings)
        if (len == strlen(s.name) && memcmp(name, s.name, len) == 0) return s.code;
    return -1;
}

/* Writes one driver data item and pushes ok and the message. */
static int blp_write(lua_State *L, int code, kyi_blp_written value) {
    blp_message m;
    blp_message_init(&m);
    blp_outcome(L, BlpSetDriverData(code, &value, sizeof value), &m);
    blp_push_message(L, &m);
    return 2;
}

/* Reads one driver data item and pushes ok, the value and the message. */
static int blp_read(lua_State *L, int code) {
    blp_message m;
    blp_message_init(&m);
    kyi_blp_read value = 0;
    blp_outcome(L, BlpGetDriverData(code, &value), &m);
    lua_pushinteger(L, (lua_Integer)value);
    blp_push_message(L, &m);
    return 3;
}

int l_blp_get_config(lua_State *L) {
    int code = blp_setting_code(L, 1);
    if (code < 0) {
        lua_pushboolean(L, 0);
        lua_pushinteger(L, 0);
        lua_pushliteral(L, "Invalid key");
        return 3;
    }
    return blp_read(L, code);
}

int l_blp_set_config(lua_State *L) {
    int code = blp_setting_code(L, 1);
    kyi_blp_written value = (kyi_blp_written)lua_tointeger(L, 2);   /* 0 when not a number */
    if (code < 0) {
        lua_pushboolean(L, 0);
        lua_pushliteral(L, "Invalid key");
        return 2;
    }
    return blp_write(L, code, value);
}

int l_blp_get_failure_count(lua_State *L) {
    return blp_read(L, KYI_BLP_FAILURE_COUNT);
}

int l_blp_reset_failure_count(lua_State *L) {
    return blp_write(L, KYI_BLP_RESET_FAILURE_COUNT, 0);
}

int l_blp_set_enable(lua_State *L) {
    return blp_write(L, KYI_BLP_ENABLED, lua_toboolean(L, 1) ? 1 : 0);
}

int l_blp_add_failure_count(lua_State *L) {
    blp_message m;
    blp_message_init(&m);
    blp_outcome(L, BlpAddFailureCountFile(), &m);
    blp_push_message(L, &m);
    return 2;
}

/* nil and the text kyi_default_get_error returns: read within the buffer when it lies
 * there (the library may write no zero byte), the library's own text otherwise, and the
 * buffer's content when it returns no text at all. */
static int blp_push_status_error(lua_State *L, blp_message *m) {
    const char *text = kyi_default_get_error(m->text, sizeof m->text);
    kyiL_push_returned_text(L, text, m->text, sizeof m->text);   /* first: it may be lent */
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

/* Objects past this size cannot exist (pointer differences must fit), so no allocator
 * can serve them; they are refused before asking one. */
#define KYI_BLP_STATUS_MAX ((uint64_t)PTRDIFF_MAX)

int l_blp_query_driver_status(lua_State *L) {
    uint64_t length = 0;
    blp_message info;
    memset(info.text, 0, sizeof info.text);
    if (BlpQueryDriverStatus(NULL, &length) == 0) return blp_push_status_error(L, &info);
    uint64_t size = length;
    if (size > KYI_BLP_STATUS_MAX) return kyiL_push_fail(L, "malloc failed");
    char *block = (char *)kyiL_heap_alloc(L, (size_t)size);
    int guard = lua_gettop(L);
    if (block == NULL) return kyiL_push_fail(L, "malloc failed");
    if (BlpQueryDriverStatus(block, &length) == 0) {
        kyiL_heap_free(L, guard);
        return blp_push_status_error(L, &info);
    }
    snprintf(info.text, sizeof info.text, KYI_BLP_STATUS_INFO, 1, (long)length);
    /* The text ends at its zero byte, and never past the block the library announced. */
    lua_pushlstring(L, block, strnlen(block, (size_t)size));
    lua_pushstring(L, info.text);
    kyiL_heap_free(L, guard);
    return 2;
}
