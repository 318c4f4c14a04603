/* Shared helper layer of kyi.so; see kyi_aux.h. */
#include "kyi_aux.h"

#include <stdlib.h>

/* The test of luaL_testudata, for full userdata of the slot's size only (a light
 * userdata, or a userdata of another kind, given the handle metatable is no handle),
 * against the handle metatable of the running function's upvalue instead of a
 * registry lookup on every method call. */
kyi_handle_t **kyiL_test_handle(lua_State *L) {
    if (lua_type(L, 1) != LUA_TUSERDATA || lua_rawlen(L, 1) != sizeof(kyi_handle_t *) ||
        !lua_getmetatable(L, 1))
        return NULL;
    bool same = lua_rawequal(L, -1, KYI_UV_HANDLE_MT);
    lua_pop(L, 1);
    return same ? (kyi_handle_t **)lua_touserdata(L, 1) : NULL;
}

void kyiL_closed_error(lua_State *L) {
    luaL_error(L, "kyi handle already closed");
    abort();   /* luaL_error does not return */
}

kyi_handle_t **kyiL_check_handle(lua_State *L) {
    kyi_handle_t **ud = kyiL_test_handle(L);
    if (ud == NULL) luaL_error(L, "kyi handle expected");
    if (*ud == NULL) kyiL_closed_error(L);
    return ud;
}

void kyiL_push_returned_text(lua_State *L, const char *text, const char *buf, size_t size) {
    /* The text normally lies in our buffer: read it only within the buffer, even when
     * the library wrote no zero byte. A text of the library's own is taken as it is. */
    if (text == NULL || (text >= buf && text < buf + size)) {
        const char *start = text == NULL ? buf : text;
        size_t room = (size_t)(buf + size - start);
        lua_pushlstring(L, start, strnlen(start, room));
    } else {
        kyiL_push_lent_text(L, text);
    }
}

void kyiL_push_lent_text(lua_State *L, const char *text) {
    char stack[256];
    kyiL_lent c;
    kyiL_lent_init(&c, stack, sizeof stack);
    size_t n = strlen(text);
    kyiL_lent_add(&c, text, n);
    int guard = kyiL_lent_keep(L, &c);
    lua_pushlstring(L, kyiL_lent_at(&c, 0), n);
    kyiL_lent_free(L, guard);
}

void kyiL_lent_free_guard(lua_State *L, int guard) {
    kyiL_heap_free(L, guard);
    lua_remove(L, guard);
}

void kyiL_push_error_text(lua_State *L, kyi_handle_t *const *ud) {
    char buf[KYI_ERROR_TEXT_SIZE];
    memset(buf, 0, sizeof buf);
    const char *text = kyi_get_error(ud != NULL ? kyiL_live(L, ud) : NULL, buf, sizeof buf);
    kyiL_push_returned_text(L, text, buf, sizeof buf);
}

int kyiL_push_error(lua_State *L, kyi_handle_t *const *ud) {
    lua_pushnil(L);
    kyiL_push_error_text(L, ud);
    return 2;
}

int kyiL_push_fail(lua_State *L, const char *message) {
    lua_pushnil(L);
    lua_pushstring(L, message);
    return 2;
}

int kyiL_push_result(lua_State *L, kyi_handle_t *const *ud, int status) {
    if (status != 0) return kyiL_push_error(L, ud);
    lua_pushboolean(L, 1);
    return 1;
}

struct heap_guard {
    void *block;
    size_t wipe;        /* bytes to clear before the block is freed */
};

static void heap_release(heap_guard *g) {
    if (g->block != NULL && g->wipe != 0) explicit_bzero(g->block, g->wipe);
    free(g->block);
    g->block = NULL;
}

static int heap_gc(lua_State *L) {
    heap_release((heap_guard *)lua_touserdata(L, 1));
    return 0;
}

/* Pushes the guards' metatable, made and registered on a state's first use. It is
 * registered only once it holds its __gc: a memory error while it is made leaves no
 * metatable behind, never one without a collector. */
static void push_heap_mt(lua_State *L) {
    lua_getfield(L, LUA_REGISTRYINDEX, KYI_HEAP_MT);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_createtable(L, 0, 1);
        lua_pushcfunction(L, heap_gc);
        lua_setfield(L, -2, "__gc");
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_REGISTRYINDEX, KYI_HEAP_MT);
    }
}

void kyiL_push_upvalues(lua_State *L, int handle_mt) {
    handle_mt = lua_absindex(L, handle_mt);
    push_heap_mt(L);
    lua_pushvalue(L, handle_mt);
    lua_insert(L, -2);
}

/* ---- lent bytes ---- */

void kyiL_lent_init(kyiL_lent *c, char *stack, size_t room) {
    c->base = stack;
    c->used = 0;
    c->room = room;
    c->heap = false;
    c->failed = false;
}

bool kyiL_lent_grow(kyiL_lent *c, size_t n) {
    if (c->failed) return false;
    /* doubling from the need, so that a callback per counter copies in O(total) */
    size_t need = c->used + n;
    char *q = NULL;
    if (need >= c->used && need <= SIZE_MAX / 2)
        q = (char *)(c->heap ? realloc(c->base, need * 2) : malloc(need * 2));
    if (q == NULL) {
        c->failed = true;
        c->room = c->used;   /* every later reserve comes here and fails */
        return false;
    }
    if (!c->heap && c->used != 0) memcpy(q, c->base, c->used);
    c->base = q;
    c->room = need * 2;
    c->heap = true;
    return true;
}

void kyiL_lent_drop(kyiL_lent *c) {
    if (c->heap) free(c->base);
    c->heap = false;
    c->base = NULL;
    c->used = c->room = 0;
}

/* The protected part of kyiL_lent_keep_heap: a guard for the block given as a light
 * userdata, left in the registry under the block's address (5.1's lua_cpcall keeps no
 * results). */
static int lent_guard(lua_State *L) {
    void *block = lua_touserdata(L, 1);
    heap_guard *g = (heap_guard *)lua_newuserdata(L, sizeof *g);
    g->block = NULL;
    g->wipe = 0;
    push_heap_mt(L);
    lua_setmetatable(L, -2);
    lua_rawsetp(L, LUA_REGISTRYINDEX, block);
    g->block = block;   /* only once nothing can raise: a raise leaves the block ours */
    return 0;
}

int kyiL_lent_keep_heap(lua_State *L, kyiL_lent *c) {
    if (c->failed) {
        kyiL_lent_drop(c);
        lua_pushliteral(L, "not enough memory");   /* the message of a memory error */
        lua_error(L);
    }
    if (!c->heap) return 0;
    void *block = c->base;
#if LUA_VERSION_NUM == 501
    int status = lua_cpcall(L, lent_guard, block);
#else
    lua_pushcfunction(L, lent_guard);   /* a light function: nothing is allocated */
    lua_pushlightuserdata(L, block);
    int status = lua_pcall(L, 1, 0, 0);
#endif
    if (status != 0) {
        /* the guard was not made (or not stored): the block is still ours alone */
        kyiL_lent_drop(c);
        lua_error(L);
    }
    lua_rawgetp(L, LUA_REGISTRYINDEX, block);
    lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, block);   /* an existing key: allocates nothing */
    c->heap = false;                            /* the guard's now */
    return lua_gettop(L);
}

static void *heap_alloc(lua_State *L, size_t size, bool secret) {
    /* The guard comes first: if making it raises, nothing is allocated yet. */
    heap_guard *g = (heap_guard *)lua_newuserdata(L, sizeof *g);
    g->block = NULL;
    g->wipe = 0;
    lua_pushvalue(L, KYI_UV_HEAP_MT);
    lua_setmetatable(L, -2);
    if (size == 0) size = 1;
    g->block = calloc(1, size);
    if (secret && g->block != NULL) g->wipe = size;
    return g->block;
}

void *kyiL_heap_alloc(lua_State *L, size_t size) { return heap_alloc(L, size, false); }
void *kyiL_heap_alloc_secret(lua_State *L, size_t size) { return heap_alloc(L, size, true); }

void kyiL_heap_free(lua_State *L, int idx) {
    heap_release((heap_guard *)lua_touserdata(L, idx));
}

bool kyiL_record_size(uint64_t base, uint64_t count, uint64_t each, uint32_t *size) {
    if (base > UINT32_MAX) return false;
    if (each != 0 && count > (UINT32_MAX - base) / each) return false;
    *size = (uint32_t)(base + count * each);
    return true;
}

bool kyiL_keyword_match(const char *s, size_t len, const char *k) {
    size_t n = strlen(k) + 1;
    if (len < n) n = len;
    return memcmp(s, k, n) == 0;
}

void kyiL_copy_text(char *field, size_t width, const char *s, size_t len) {
    size_t n = strnlen(s, len < width ? len : width);
    memcpy(field, s, n);
    memset(field + n, 0, width - n);
}

void kyiL_copy_cstr(char *field, size_t width, const char *s, size_t len) {
    if (width == 0) return;
    kyiL_copy_text(field, width - 1, s, len);
    field[width - 1] = '\0';
}

void kyiL_push_field_text(lua_State *L, const void *field, size_t width) {
    const char *p = (const char *)field;
    lua_pushlstring(L, p, strnlen(p, width));
}

void kyiL_set_uint(lua_State *L, const char *key, uint32_t v) {
    lua_pushunsigned(L, v);
    lua_setfield(L, -2, key);
}

void kyiL_set_int(lua_State *L, const char *key, lua_Integer v) {
    lua_pushinteger(L, v);
    lua_setfield(L, -2, key);
}

void kyiL_set_number(lua_State *L, const char *key, lua_Number v) {
    lua_pushnumber(L, v);
    lua_setfield(L, -2, key);
}

void kyiL_set_bool(lua_State *L, const char *key, bool v) {
    lua_pushboolean(L, v);
    lua_setfield(L, -2, key);
}

void kyiL_set_string(lua_State *L, const char *key, const char *s) {
    lua_pushstring(L, s);
    lua_setfield(L, -2, key);
}

void kyiL_set_lstring(lua_State *L, const char *key, const void *s, size_t len) {
    lua_pushlstring(L, (const char *)s, len);
    lua_setfield(L, -2, key);
}

void kyiL_set_keyed(lua_State *L, const kyiL_keyed_method *methods) {
    int mt = lua_absindex(L, -1);
    for (; methods->name != NULL; methods++) {
        /* A keyed method replaces its closure from the registration table; a name that
         * matched none would leave that closure without its keys upvalue. */
        lua_getfield(L, mt, methods->name);
        if (!lua_iscfunction(L, -1)) luaL_error(L, "kyi: keyed method %s is not registered", methods->name);
        lua_pop(L, 1);
        kyiL_push_upvalues(L, mt);
        kyiL_push_keys(L, methods->keys->names, methods->keys->count);
        lua_pushcclosure(L, methods->fn, KYI_UPVALUES + 1);
        lua_setfield(L, mt, methods->name);
    }
}

int kyiL_push_keys(lua_State *L, const char *const *names, int count) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, names);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_createtable(L, count, 0);
        for (int k = 0; k < count; k++) {
            lua_pushstring(L, names[k]);
            lua_rawseti(L, -2, k + 1);
        }
        lua_pushvalue(L, -1);
        lua_rawsetp(L, LUA_REGISTRYINDEX, names);
    }
    return lua_gettop(L);
}
