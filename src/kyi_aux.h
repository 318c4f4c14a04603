/* The small helper layer every subsystem unit of kyi.so shares: the handle check, the
 * result convention, heap records tied to a Lua-owned guard, list walking with a flat
 * stack, text fields and little-endian loads.
 *
 * Lua errors are longjmps: no function here keeps an object with a destructor alive
 * across a Lua call that can raise, and nothing here allocates before it may raise
 * unless the allocation is owned by a guard on the Lua stack. */
#ifndef KYI_AUX_H
#define KYI_AUX_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "kyi_compat.h"

#include "kyi_engine.h"

#define KYI_HANDLE_MT "kyi_handle_t*"
#define KYI_HEAP_MT "kyi.heap"
#define KYI_ERROR_TEXT_SIZE 100  /* error text buffer of every call that asks for one */

/* Handle check: argument 1 must be an open handle userdata; raises otherwise. */
kyi_handle_t *kyi_check_handle(lua_State *L);

/* Result convention. kyi_push_error pushes nil and the handle's error text (h may be
 * NULL for calls without a handle) and returns 2. kyi_push_result returns true for
 * status 0, else the two values of kyi_push_error. */
int kyi_push_error(lua_State *L, kyi_handle_t *h);
int kyi_push_result(lua_State *L, kyi_handle_t *h, int status);
/* nil and a message of the module's own (not the engine's error text); returns 2. */
int kyi_push_fail(lua_State *L, const char *message);

/* Pushes the error text of h (a string) and nothing else. */
void kyi_push_error_text(lua_State *L, kyi_handle_t *h);

/* Pushes the text a library call returned after being handed buf (size bytes, zeroed
 * before the call): read only within buf when it lies there, the buffer's content when
 * the call returned NULL, the library's own text otherwise. */
void kyi_push_returned_text(lua_State *L, const char *text, const char *buf, size_t size);

/* Heap records that survive no path out of a call. kyi_heap_alloc pushes a guard
 * userdata and returns a zero-filled block of size bytes owned by it, or NULL when the
 * allocation fails (the guard is pushed either way, so the stack shape is the same).
 * The guard's collector frees the block if a Lua error jumps over the call; the normal
 * path frees it at once with kyi_heap_free(L, index of the guard). Only raising Lua
 * calls run between the two, no C++ object with a destructor is involved. */
void *kyi_heap_alloc(lua_State *L, size_t size);
void kyi_heap_free(lua_State *L, int idx);
/* The same for a record that holds key material: the block is cleared before it is
 * freed, by kyi_heap_free and by the guard's collector alike. */
void *kyi_heap_alloc_secret(lua_State *L, size_t size);

/* Size of a record of base bytes followed by count entries of each bytes, computed
 * without wrap-around. False when it does not fit an unsigned 32-bit length. */
bool kyi_record_size(uint64_t base, uint64_t count, uint64_t each, uint32_t *size);

/* Calls fn for element 1 to n of the list at idx (read with raw indexing), each element
 * pushed on the stack top; the element is popped after fn returns, so stack use stays
 * flat whatever the list's length. fn returns false to stop. Returns the number of
 * elements visited. fn may raise. Inline, so that a walk over a long list calls its
 * element function directly (or not at all, once the compiler has inlined it). */
typedef bool (*kyi_element_fn)(lua_State *L, size_t i, void *ctx);
static inline size_t kyi_list_each(lua_State *L, int idx, size_t n, kyi_element_fn fn, void *ctx) {
    idx = lua_absindex(L, idx);
    size_t i = 1;
    for (; i <= n; i++) {
        lua_rawgeti(L, idx, (int)i);
        bool go_on = fn(L, i, ctx);
        lua_pop(L, 1);
        if (!go_on) break;
    }
    return i - 1;
}

/* Keyword prefix match: s (len bytes) selects keyword k when the first
 * min(len, strlen(k) + 1) bytes of s and k agree. The empty string selects every
 * keyword; a string longer than k never selects it. */
bool kyi_keyword_match(const char *s, size_t len, const char *k);

/* Copies s (len bytes) into a fixed field of width bytes: up to its first zero byte, cut
 * to width, the rest of the field zero-filled. kyi_copy_cstr keeps the last byte of the
 * field zero, so the field always holds a terminated text. */
void kyi_copy_text(char *field, size_t width, const char *s, size_t len);
void kyi_copy_cstr(char *field, size_t width, const char *s, size_t len);

/* Pushes the text of a fixed field: up to its first zero byte, never past width. */
void kyi_push_field_text(lua_State *L, const void *field, size_t width);

/* Table fields of the table on the stack top. */
void kyi_set_uint(lua_State *L, const char *key, uint32_t v);
void kyi_set_int(lua_State *L, const char *key, lua_Integer v);
void kyi_set_number(lua_State *L, const char *key, lua_Number v);
void kyi_set_bool(lua_State *L, const char *key, bool v);
void kyi_set_string(lua_State *L, const char *key, const char *s);
void kyi_set_lstring(lua_State *L, const char *key, const void *s, size_t len);

/* Cached keys. A hot call fills its tables with lua_rawset and key strings made once
 * per Lua state, instead of lua_setfield, which measures, hashes and looks up the key's
 * text again for every field of every call. kyi_push_keys pushes the table of the
 * strings of names[0] to names[count - 1] (key k at index k + 1), kept in the registry
 * under the address of names and made on a state's first use, and returns its
 * absolute index. The kyi_kset_* setters work as kyi_set_* on the table on the stack
 * top (a new table without metatable, where rawset and setfield agree), taking key k of
 * the keys table at index keys. */
int kyi_push_keys(lua_State *L, const char *const *names, int count);

/* Pushes t[key k] of the table at index t, as lua_getfield does (metamethods included). */
static inline void kyi_kget(lua_State *L, int t, int keys, int k) {
    lua_rawgeti(L, keys, k + 1);
    lua_gettable(L, t);
}

static inline void kyi_kset_uint(lua_State *L, int keys, int k, uint32_t v) {
    lua_rawgeti(L, keys, k + 1);
    lua_pushunsigned(L, v);
    lua_rawset(L, -3);
}
static inline void kyi_kset_int(lua_State *L, int keys, int k, lua_Integer v) {
    lua_rawgeti(L, keys, k + 1);
    lua_pushinteger(L, v);
    lua_rawset(L, -3);
}
static inline void kyi_kset_u64(lua_State *L, int keys, int k, uint64_t v) {
    lua_rawgeti(L, keys, k + 1);
    kyi_push_u64(L, v);
    lua_rawset(L, -3);
}
static inline void kyi_kset_bool(lua_State *L, int keys, int k, bool v) {
    lua_rawgeti(L, keys, k + 1);
    lua_pushboolean(L, v);
    lua_rawset(L, -3);
}
static inline void kyi_kset_string(lua_State *L, int keys, int k, const char *s) {
    lua_rawgeti(L, keys, k + 1);
    lua_pushstring(L, s);
    lua_rawset(L, -3);
}
static inline void kyi_kset_lstring(lua_State *L, int keys, int k, const void *s, size_t len) {
    lua_rawgeti(L, keys, k + 1);
    lua_pushlstring(L, (const char *)s, len);
    lua_rawset(L, -3);
}

/* Little-endian loads and stores at a byte offset; no alignment is assumed. */
static inline uint16_t kyi_u16(const void *p, size_t off) {
    uint16_t v; memcpy(&v, (const char *)p + off, sizeof v); return v;
}
static inline uint32_t kyi_u32(const void *p, size_t off) {
    uint32_t v; memcpy(&v, (const char *)p + off, sizeof v); return v;
}
static inline uint64_t kyi_u64(const void *p, size_t off) {
    uint64_t v; memcpy(&v, (const char *)p + off, sizeof v); return v;
}
static inline const void *kyi_ptr(const void *p, size_t off) {
    const void *v; memcpy(&v, (const char *)p + off, sizeof v); return v;
}
static inline void kyi_put_u16(void *p, size_t off, uint16_t v) { memcpy((char *)p + off, &v, sizeof v); }
static inline void kyi_put_u32(void *p, size_t off, uint32_t v) { memcpy((char *)p + off, &v, sizeof v); }
static inline void kyi_put_u64(void *p, size_t off, uint64_t v) { memcpy((char *)p + off, &v, sizeof v); }

#endif
