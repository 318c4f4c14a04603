/* The small helper layer every subsystem unit of kyi.so shares: the handle check, the
 * result convention, heap records tied to a Lua-owned guard, list walking with a flat
 * stack, text fields and little-endian loads.
 *
 * Names: kyi_ is the engine library's (every kyi_...(kyiL_live(L, ud), ...) is a call the
 * module hands the engine); kyiL_ is this layer's; l_ is a Lua-visible function.
 *
 * Lua errors are longjmps: no function here keeps an object with a destructor alive
 * across a Lua call that can raise, and nothing here allocates before it may raise
 * unless the allocation is owned by a guard on the Lua stack.
 *
 * One way to do each thing:
 *   - Filling a result table: the methods bound with keys (kyiL_set_keyed: the hot calls)
 *     and the helpers they share set fields with the cached-key setters kyiL_kset_*;
 *     every other function uses kyiL_set_*. lua_setfield itself only where the value is
 *     already on the stack (a sub-table, a field text pushed by kyiL_push_field_text) or
 *     the key is not a literal (a name from the engine).
 *   - Reading a record the engine filled: a struct of its layout header
 *     (include/kyi_records/) in the module's own buffer, read through a pointer or as a
 *     copy when the record is small and whole; the kyiL_u16/u32/u64 offset loads where
 *     the bytes come from Lua or lie at an offset the struct cannot give (a record that
 *     follows texts of the engine's lengths).
 *   - Records handed to the engine: on the C stack when their size has a fixed bound,
 *     else in a guarded heap block (kyiL_heap_alloc); a plain malloc only where no Lua
 *     call stands between it and its free.
 *   - A guard's stack index is named where the guard is made (int guard =
 *     lua_gettop(L)) and freed through that name.
 *   - An argument that may be a string or a number (taken in its text form): lua_isstring
 *     to test it, lua_tolstring to read it (NULL for anything else).
 *   - A failure of the module's own: kyiL_push_fail (nil and the message); of the engine:
 *     kyiL_push_error or kyiL_push_result. */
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

/* The handle's lifetime.
 *
 * A handle userdata holds one engine handle, NULL once it is closed. Any Lua API call
 * that allocates can run the collector and with it a script's finalizer, and any call
 * that reads a field can run a metamethod: either may close the handle in the middle of
 * a method. With the real library a closed handle is freed memory. So every method:
 *   - checks its handle first, with kyiL_check_handle, where the order of its errors
 *     puts that check; it returns the handle's slot in the userdata, which stays valid
 *     for the whole call (the userdata is argument 1 and so cannot be collected);
 *   - takes the live engine handle from the slot at each engine call, with kyiL_live,
 *     written in the engine call's own statement, after every Lua call that reads the
 *     arguments: kyi_foo(kyiL_live(L, ud), &rec). The other arguments of that engine
 *     call are plain C values, never Lua calls (C++ fixes no order of evaluation);
 *   - never keeps an engine handle in a C variable across a Lua API call that can
 *     allocate, raise or call back. A helper that takes an engine handle makes no Lua
 *     call; a helper that makes Lua calls takes the slot. The one other form: a call that
 *     builds its record in a plain allocation takes the handle into a variable right
 *     after its last Lua call, before the allocation, so that the handle check cannot
 *     raise between the allocation and its free (ssl_response, set_udso's entries).
 * The error helpers below take the slot too and read it at kyi_get_error. */

/* Bytes the engine lends.
 *
 * Texts, data parts and arrays the engine hands back by pointer, and the arguments of
 * its callbacks, stay the engine's, and an engine call made by a finalizer (a close, a
 * flush, a call on another handle) may release or reuse them. lua_pushlstring itself
 * runs a collector step before it copies. So:
 *   - what the engine lends is copied into the module's own memory before the first
 *     Lua API call after the engine call returns, and every Lua value is made from the
 *     copy: a kyiL_lent copy, on the C stack while the bytes fit its buffer, else in
 *     one heap block that kyiL_lent_keep hands to a guard once the copy is whole;
 *   - an engine callback makes no Lua API call at all (a raise would unwind through
 *     the engine's own frames): it appends what it is given to a kyiL_lent copy, and
 *     the caller builds its tables from the copy after the iteration has returned. */

/* Upvalues of every function the module registers, in this order: the handle metatable
 * and the metatable of the heap guards, so that neither is looked up in the registry on
 * a call. kyiL_push_upvalues pushes them, the handle metatable taken from index
 * handle_mt, for luaL_setfuncs(L, functions, KYI_UPVALUES); it makes and registers the
 * guards' metatable whole on a state's first use. */
enum { KYI_UPVALUES = 2 };
#define KYI_UV_HANDLE_MT lua_upvalueindex(1)
#define KYI_UV_HEAP_MT lua_upvalueindex(2)
void kyiL_push_upvalues(lua_State *L, int handle_mt);

/* Handle check: argument 1 must be a full userdata of exactly the handle slot's size
 * with the handle metatable ("kyi handle expected": a userdata of another kind given
 * that metatable with debug.setmetatable is no handle) holding an open handle ("kyi
 * handle already closed"); raises otherwise. Returns the slot of the handle. */
kyi_handle_t **kyiL_check_handle(lua_State *L);

/* The slot of argument 1 when it is a handle userdata, open or closed; else NULL.
 * Raises nothing (for the finalizer). */
kyi_handle_t **kyiL_test_handle(lua_State *L);

/* Raises "kyi handle already closed". */
[[noreturn]] void kyiL_closed_error(lua_State *L);

/* The live engine handle of a slot, at the engine call that uses it: one load and one
 * test. Raises when a finalizer or metamethod has closed the handle since the check. */
static inline kyi_handle_t *kyiL_live(lua_State *L, kyi_handle_t *const *ud) {
    kyi_handle_t *h = *ud;
    if (h == NULL) kyiL_closed_error(L);
    return h;
}

/* A copy of lent bytes. kyiL_lent_init starts it in the caller's stack buffer of room
 * bytes; kyiL_lent_add appends n bytes (a text's bytes, a record) and returns their
 * offset in the copy, moving the copy into one heap block when they do not fit. These
 * make no Lua call, so they may run right after an engine call and inside an engine
 * callback. An allocation failure sets failed (later adds do nothing) and returns 0.
 * Read the copy with kyiL_lent_at, whose pointer moves when the copy grows.
 *
 * After the last add, kyiL_lent_keep is the first Lua call: a heap copy is handed to a
 * guard pushed on the stack (its index is returned; 0 and nothing pushed for a copy on
 * the stack), made in a protected call so that a memory error frees the copy before it
 * is raised again. A failed copy is raised as a memory error too. The copy stays
 * readable until kyiL_lent_free. kyiL_lent_drop frees a heap copy that is not to be
 * kept, with no Lua call. kyiL_lent_keep needs no upvalue (the exported functions and
 * luaopen_kyi use it) and two free stack slots. */
struct kyiL_lent {
    char *base;
    size_t used, room;   /* a failed copy has no room left */
    bool heap, failed;
};
void kyiL_lent_init(kyiL_lent *c, char *stack, size_t room);
/* The slow path of kyiL_lent_reserve: moves the copy to a heap block with room for n
 * more bytes; false (and failed set) when it cannot. */
bool kyiL_lent_grow(kyiL_lent *c, size_t n);
/* Room for n more bytes at the end of the copy, to be written at once (a callback's
 * record written in place); NULL when the copy failed. */
static inline char *kyiL_lent_reserve(kyiL_lent *c, size_t n) {
    if (n > c->room - c->used && !kyiL_lent_grow(c, n)) return NULL;
    char *p = c->base + c->used;
    c->used += n;
    return p;
}
static inline size_t kyiL_lent_add(kyiL_lent *c, const void *p, size_t n) {
    char *q = kyiL_lent_reserve(c, n);
    if (q == NULL) return 0;
    if (n != 0) memcpy(q, p, n);
    return (size_t)(q - c->base);
}
static inline const char *kyiL_lent_at(const kyiL_lent *c, size_t off) { return c->base + off; }
int kyiL_lent_keep_heap(lua_State *L, kyiL_lent *c);   /* the path of a heap copy */
static inline int kyiL_lent_keep(lua_State *L, kyiL_lent *c) {
    return c->heap || c->failed ? kyiL_lent_keep_heap(L, c) : 0;
}
void kyiL_lent_drop(kyiL_lent *c);
/* Frees the copy of the guard that kyiL_lent_keep returned and removes that guard from
 * the stack (nothing for 0). */
void kyiL_lent_free_guard(lua_State *L, int guard);
static inline void kyiL_lent_free(lua_State *L, int guard) {
    if (guard != 0) kyiL_lent_free_guard(L, guard);
}

/* Result convention. kyiL_push_error pushes nil and the handle's error text (ud is NULL
 * for calls without a handle) and returns 2. kyiL_push_result returns true for status 0,
 * else the two values of kyiL_push_error. */
int kyiL_push_error(lua_State *L, kyi_handle_t *const *ud);
int kyiL_push_result(lua_State *L, kyi_handle_t *const *ud, int status);
/* nil and a message of the module's own (not the engine's error text); returns 2. */
int kyiL_push_fail(lua_State *L, const char *message);

/* Pushes the error text of the handle of ud (a string) and nothing else. */
void kyiL_push_error_text(lua_State *L, kyi_handle_t *const *ud);

/* Pushes the text a library call returned after being handed buf (size bytes, zeroed
 * before the call): read only within buf when it lies there, the buffer's content when
 * the call returned NULL, the library's own text (lent, copied first) otherwise. The
 * first Lua call after that library call. */
void kyiL_push_returned_text(lua_State *L, const char *text, const char *buf, size_t size);
/* Pushes a zero-terminated text the engine lent, copied first (see kyiL_lent). Must be
 * the first Lua call after the engine call that returned the text. */
void kyiL_push_lent_text(lua_State *L, const char *text);

/* Heap records that survive no path out of a call. kyiL_heap_alloc pushes a guard
 * userdata and returns a zero-filled block of size bytes owned by it, or NULL when the
 * allocation fails (the guard is pushed either way, so the stack shape is the same).
 * The guard's collector frees the block if a Lua error jumps over the call; the normal
 * path frees it at once with kyiL_heap_free(L, index of the guard). Only raising Lua
 * calls run between the two, no C++ object with a destructor is involved. */
void *kyiL_heap_alloc(lua_State *L, size_t size);
void kyiL_heap_free(lua_State *L, int idx);
/* The same for a record that holds key material: the block is cleared before it is
 * freed, by kyiL_heap_free and by the guard's collector alike. */
void *kyiL_heap_alloc_secret(lua_State *L, size_t size);

/* Size of a record of base bytes followed by count entries of each bytes, computed
 * without wrap-around. False when it does not fit an unsigned 32-bit length. */
bool kyiL_record_size(uint64_t base, uint64_t count, uint64_t each, uint32_t *size);

/* Calls fn for element 1 to n of the list at idx (read with raw indexing), each element
 * pushed on the stack top; the element is popped after fn returns, so stack use stays
 * flat whatever the list's length. fn returns false to stop. Returns the number of
 * elements visited. fn may raise. Inline, so that a walk over a long list calls its
 * element function directly (or not at all, once the compiler has inlined it). */
typedef bool (*kyiL_element_fn)(lua_State *L, size_t i, void *ctx);
static inline size_t kyiL_list_each(lua_State *L, int idx, size_t n, kyiL_element_fn fn, void *ctx) {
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
bool kyiL_keyword_match(const char *s, size_t len, const char *k);

/* Copies s (len bytes) into a fixed field of width bytes: up to its first zero byte, cut
 * to width, the rest of the field zero-filled. kyiL_copy_cstr keeps the last byte of the
 * field zero, so the field always holds a terminated text. */
void kyiL_copy_text(char *field, size_t width, const char *s, size_t len);
void kyiL_copy_cstr(char *field, size_t width, const char *s, size_t len);

/* Pushes the text of a fixed field: up to its first zero byte, never past width. */
void kyiL_push_field_text(lua_State *L, const void *field, size_t width);

/* The dotted quad of four bytes, the text of inet_ntop_ ("%u.%u.%u.%u", src/inet.cpp),
 * at out, which has room for 16 bytes (the text may take 15, and two bytes past its end
 * are written over); no zero byte is written. Returns its length. */
size_t kyiL_ipv4_text(char *out, const uint8_t *a);

/* Table fields of the table on the stack top. */
void kyiL_set_uint(lua_State *L, const char *key, uint32_t v);
void kyiL_set_int(lua_State *L, const char *key, lua_Integer v);
void kyiL_set_number(lua_State *L, const char *key, lua_Number v);
void kyiL_set_bool(lua_State *L, const char *key, bool v);
void kyiL_set_string(lua_State *L, const char *key, const char *s);
void kyiL_set_lstring(lua_State *L, const char *key, const void *s, size_t len);

/* A list of key names, for kyiL_push_keys and for the methods below. */
struct kyiL_keys {
    const char *const *names;
    int count;
};

/* Methods that fill or read tables through cached keys have their keys table as a
 * third upvalue, KYI_UV_KEYS, bound when the module is registered, and push it with
 * kyiL_push_method_keys (no registry lookup): kyiL_set_keyed makes each of methods (ending
 * with a NULL name) a closure with the two upvalues of every function and its keys
 * table, and sets it in the handle metatable on the stack top. Code that can run
 * outside such a method (an exported function, a helper that several methods share)
 * pushes its keys table with kyiL_push_keys instead. */
#define KYI_UV_KEYS lua_upvalueindex(KYI_UPVALUES + 1)
struct kyiL_keyed_method {
    const char *name;
    lua_CFunction fn;
    const kyiL_keys *keys;
};
void kyiL_set_keyed(lua_State *L, const kyiL_keyed_method *methods);

/* Pushes the keys table of the running method (KYI_UV_KEYS) and returns its index, as
 * kyiL_push_keys does: read many times, a stack slot is cheaper than the upvalue. */
static inline int kyiL_push_method_keys(lua_State *L) {
    lua_pushvalue(L, KYI_UV_KEYS);
    return lua_gettop(L);
}

/* Cached keys. A hot call fills its tables with lua_rawset and key strings made once
 * per Lua state, instead of lua_setfield, which measures, hashes and looks up the key's
 * text again for every field of every call. kyiL_push_keys pushes the table of the
 * strings of names[0] to names[count - 1] (key k at index k + 1), kept in the registry
 * under the address of names and made on a state's first use, and returns its
 * absolute index. The kyiL_kset_* setters work as kyiL_set_* on the table on the stack
 * top (a new table without metatable, where rawset and setfield agree), taking key k of
 * the keys table at index keys. */
int kyiL_push_keys(lua_State *L, const char *const *names, int count);

/* Pushes t[key k] of the table at index t, as lua_getfield does (metamethods included). */
static inline void kyiL_kget(lua_State *L, int t, int keys, int k) {
    lua_rawgeti(L, keys, k + 1);
    lua_gettable(L, t);
}

static inline void kyiL_kset_uint(lua_State *L, int keys, int k, uint32_t v) {
    lua_rawgeti(L, keys, k + 1);
    lua_pushunsigned(L, v);
    lua_rawset(L, -3);
}
static inline void kyiL_kset_int(lua_State *L, int keys, int k, lua_Integer v) {
    lua_rawgeti(L, keys, k + 1);
    lua_pushinteger(L, v);
    lua_rawset(L, -3);
}
static inline void kyiL_kset_u64(lua_State *L, int keys, int k, uint64_t v) {
    lua_rawgeti(L, keys, k + 1);
    kyiL_push_u64(L, v);
    lua_rawset(L, -3);
}
static inline void kyiL_kset_bool(lua_State *L, int keys, int k, bool v) {
    lua_rawgeti(L, keys, k + 1);
    lua_pushboolean(L, v);
    lua_rawset(L, -3);
}
static inline void kyiL_kset_string(lua_State *L, int keys, int k, const char *s) {
    lua_rawgeti(L, keys, k + 1);
    lua_pushstring(L, s);
    lua_rawset(L, -3);
}
/* Sets key k to the fixed text held at index text of the same keys table. */
static inline void kyiL_kset_text(lua_State *L, int keys, int k, int text) {
    lua_rawgeti(L, keys, k + 1);
    lua_rawgeti(L, keys, text + 1);
    lua_rawset(L, -3);
}
static inline void kyiL_kset_lstring(lua_State *L, int keys, int k, const void *s, size_t len) {
    lua_rawgeti(L, keys, k + 1);
    lua_pushlstring(L, (const char *)s, len);
    lua_rawset(L, -3);
}

/* Little-endian loads and stores at a byte offset; no alignment is assumed. */
static inline uint16_t kyiL_u16(const void *p, size_t off) {
    uint16_t v; memcpy(&v, (const char *)p + off, sizeof v); return v;
}
static inline uint32_t kyiL_u32(const void *p, size_t off) {
    uint32_t v; memcpy(&v, (const char *)p + off, sizeof v); return v;
}
static inline uint64_t kyiL_u64(const void *p, size_t off) {
    uint64_t v; memcpy(&v, (const char *)p + off, sizeof v); return v;
}
static inline const void *kyiL_ptr(const void *p, size_t off) {
    const void *v; memcpy(&v, (const char *)p + off, sizeof v); return v;
}
static inline void kyiL_put_u16(void *p, size_t off, uint16_t v) { memcpy((char *)p + off, &v, sizeof v); }
static inline void kyiL_put_u32(void *p, size_t off, uint32_t v) { memcpy((char *)p + off, &v, sizeof v); }
static inline void kyiL_put_u64(void *p, size_t off, uint64_t v) { memcpy((char *)p + off, &v, sizeof v); }

#endif
