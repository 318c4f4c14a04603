/* Engine statistics: the engine's counters and memory pools as a Lua table.
 *
 * The module does not walk the statistics block itself: the engine's iteration
 * functions call back once per counter and once per pool, and each callback sets one
 * field of the table on the stack top. */
#include "kyi.h"
#include "kyi_aux.h"
#include "kyi_methods.h"
#include "kyi_records/stats.h"

/* error_code values of get_metrics besides the engine's own status */
#define STATS_STAMP_CHANGED (-1)
#define STATS_NO_MEMORY (-10001)

/* What the callbacks get: the state, the index of the pool_keys table, and the number of
 * fields set so far in the table on the stack top. */
struct stats_fill {
    lua_State *L;
    int keys;
    int fields;
};

/* One counter: stats[name] = value, the name cut to 255 bytes and its first ": "
 * turned into "__". The stats table is on the stack top. */
static void output_stats(void *unused, const char *name, uint64_t value, void *context) {
    (void)unused;
    stats_fill *f = (stats_fill *)context;
    lua_State *L = f->L;
    if (name == NULL) return;
    char key[KYI_STATS_NAME_MAX + 1];
    size_t n = strnlen(name, KYI_STATS_NAME_MAX);
    memcpy(key, name, n);
    key[n] = '\0';
    char *sep = strstr(key, ": ");
    if (sep != NULL) sep[0] = sep[1] = '_';
    lua_pushlstring(L, key, n);
    kyiL_push_u64(L, value);
    lua_rawset(L, -3);   /* a new table without metatable: as lua_setfield */
    f->fields++;
}

/* Keys of a pool table, in the order its fields are set; after them in the same cached
 * table, the sizes of this state's last stats and memory_stats tables (K_LAST_*), the
 * size each new one is made at, so that it does not grow field by field. */
enum { K_TOTAL_BYTES, K_BUFFERS, K_TOTAL_BUFFERS, K_ALLOC_FAILURES, K_BYTES_PER_BUF, POOL_KEYS,
       K_LAST_STATS = POOL_KEYS, K_LAST_POOLS };
static const char *const pool_keys[POOL_KEYS] = {
    "total_bytes", "buffers", "total_buffers", "alloc_failures", "bytes_per_buf",
};

/* One memory pool with a positive count: memory_stats[name] = pool table, the name
 * unchanged. The memory_stats table is on the stack top. */
static void output_memory_stats(int32_t count, const char *name, uint64_t bytes_per_buffer,
                                const uint64_t values[4], void *context) {
    stats_fill *f = (stats_fill *)context;
    lua_State *L = f->L;
    if (count <= 0 || name == NULL || values == NULL) return;
    int keys = f->keys;
    lua_createtable(L, 0, bytes_per_buffer != 0 ? 5 : 4);
    kyiL_kset_u64(L, keys, K_TOTAL_BYTES, values[KYI_POOL_TOTAL_BYTES]);
    kyiL_kset_u64(L, keys, K_BUFFERS, values[KYI_POOL_BUFFERS]);
    kyiL_kset_u64(L, keys, K_TOTAL_BUFFERS, values[KYI_POOL_TOTAL_BUFFERS]);
    kyiL_kset_u64(L, keys, K_ALLOC_FAILURES, values[KYI_POOL_ALLOC_FAILURES]);
    if (bytes_per_buffer != 0)
        kyiL_kset_u64(L, keys, K_BYTES_PER_BUF, bytes_per_buffer);
    lua_setfield(L, -2, name);
    f->fields++;
}

/* Pushes a table made at the size last stored at slot k of the keys table. */
static void new_sized(lua_State *L, int keys, int k) {
    lua_rawgeti(L, keys, k + 1);
    lua_Integer size = lua_tointeger(L, -1);
    lua_pop(L, 1);
    lua_createtable(L, 0, size > 0 && size < 65536 ? (int)size : 0);
}

static void store_size(lua_State *L, int keys, int k, int size) {
    lua_pushinteger(L, size);
    lua_rawseti(L, keys, k + 1);
}

extern "C" void kyi_lua_stats_to_metrics(lua_State *L, const void *block, int flag) {
    /* the pool keys, result, the subtable being filled, a pool table, a key and a value */
    luaL_checkstack(L, 7, "statistics");
    int keys = kyiL_push_keys(L, pool_keys, POOL_KEYS);
    stats_fill f = {L, keys, 0};
    lua_createtable(L, 0, 2);
    new_sized(L, keys, K_LAST_STATS);
    struct tb_callback cb = {(void *)(tb_stats_fn)output_stats, &f};
    tb_iter_stats(&cb, block, flag);
    store_size(L, keys, K_LAST_STATS, f.fields);
    lua_setfield(L, -2, "stats");
    f.fields = 0;
    new_sized(L, keys, K_LAST_POOLS);
    cb.fn = (void *)(tb_memory_stats_fn)output_memory_stats;
    tb_iter_memory_stats(&cb, block);
    store_size(L, keys, K_LAST_POOLS, f.fields);
    lua_setfield(L, -2, "memory_stats");
    lua_remove(L, keys);
}

static int push_error_code(lua_State *L, int code) {
    lua_createtable(L, 0, 1);
    kyiL_set_int(L, "error_code", code);
    return 1;
}

static bool stamp_intact(const void *block) {
    const kyi_stats_header *hdr = (const kyi_stats_header *)block;
    return hdr->stamp[0] == KYI_STATS_STAMP_0 && hdr->stamp[1] == KYI_STATS_STAMP_1 &&
           hdr->stamp[2] == KYI_STATS_STAMP_2;
}

int l_get_metrics(lua_State *L) {
    int flag = lua_isboolean(L, 2) ? lua_toboolean(L, 2) : 0;
    kyi_handle_t **ud = kyiL_check_handle(L);
    /* The block is owned by a guard: a memory error raised while the table is filled
     * still frees it. */
    void *block = kyiL_heap_alloc(L, KYI_STATS_BLOCK_SIZE);
    int guard = lua_gettop(L);
    if (block == NULL) return push_error_code(L, STATS_NO_MEMORY);
    stats_block_header_init(block);
    int status = kyi_get_stats(kyiL_live(L, ud), block, KYI_STATS_BLOCK_SIZE);
    if (status != 0 || !stamp_intact(block)) {
        kyiL_heap_free(L, guard);
        return push_error_code(L, status != 0 ? status : STATS_STAMP_CHANGED);
    }
    kyi_lua_stats_to_metrics(L, block, flag);
    kyiL_heap_free(L, guard);
    return 1;
}
