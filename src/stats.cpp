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

/* One counter: stats[name] = value, the name cut to 255 bytes and its first ": "
 * turned into "__". The stats table is on the stack top. */
static void output_stats(void *unused, const char *name, uint64_t value, void *context) {
    (void)unused;
    lua_State *L = (lua_State *)context;
    if (name == NULL) return;
    kyi_push_u64(L, value);
    char key[KYI_STATS_NAME_MAX + 1];
    size_t n = strnlen(name, KYI_STATS_NAME_MAX);
    memcpy(key, name, n);
    key[n] = '\0';
    char *sep = strstr(key, ": ");
    if (sep != NULL) sep[0] = sep[1] = '_';
    lua_setfield(L, -2, key);
}

/* Keys of a pool table, in the order its fields are set. */
enum { K_TOTAL_BYTES, K_BUFFERS, K_TOTAL_BUFFERS, K_ALLOC_FAILURES, K_BYTES_PER_BUF, POOL_KEYS };
static const char *const pool_keys[POOL_KEYS] = {
    "total_bytes", "buffers", "total_buffers", "alloc_failures", "bytes_per_buf",
};

/* One memory pool with a positive count: memory_stats[name] = pool table, the name
 * unchanged. The memory_stats table is on the stack top. */
static void output_memory_stats(int32_t count, const char *name, uint64_t bytes_per_buffer,
                                const uint64_t values[4], void *context) {
    lua_State *L = (lua_State *)context;
    if (count <= 0 || name == NULL || values == NULL) return;
    int keys = kyi_push_keys(L, pool_keys, POOL_KEYS);
    lua_createtable(L, 0, bytes_per_buffer != 0 ? 5 : 4);
    kyi_kset_u64(L, keys, K_TOTAL_BYTES, values[KYI_POOL_TOTAL_BYTES]);
    kyi_kset_u64(L, keys, K_BUFFERS, values[KYI_POOL_BUFFERS]);
    kyi_kset_u64(L, keys, K_TOTAL_BUFFERS, values[KYI_POOL_TOTAL_BUFFERS]);
    kyi_kset_u64(L, keys, K_ALLOC_FAILURES, values[KYI_POOL_ALLOC_FAILURES]);
    if (bytes_per_buffer != 0)
        kyi_kset_u64(L, keys, K_BYTES_PER_BUF, bytes_per_buffer);
    lua_setfield(L, -3, name);
    lua_pop(L, 1);   /* the keys */
}

extern "C" void kyi_lua_stats_to_metrics(lua_State *L, const void *block, int flag) {
    /* result, the subtable being filled, the pool keys, a pool table, a key and a value */
    luaL_checkstack(L, 6, "statistics");
    lua_createtable(L, 0, 2);
    lua_newtable(L);
    struct tb_callback cb = {(void *)(tb_stats_fn)output_stats, L};
    tb_iter_stats(&cb, block, flag);
    lua_setfield(L, -2, "stats");
    lua_newtable(L);
    cb.fn = (void *)(tb_memory_stats_fn)output_memory_stats;
    tb_iter_memory_stats(&cb, block);
    lua_setfield(L, -2, "memory_stats");
}

static int push_error_code(lua_State *L, int code) {
    lua_createtable(L, 0, 1);
    kyi_set_int(L, "error_code", code);
    return 1;
}

static void write_header(void *block) {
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
}

static bool stamp_intact(const void *block) {
    const kyi_stats_header *hdr = (const kyi_stats_header *)block;
    return hdr->stamp[0] == KYI_STATS_STAMP_0 && hdr->stamp[1] == KYI_STATS_STAMP_1 &&
           hdr->stamp[2] == KYI_STATS_STAMP_2;
}

int l_get_metrics(lua_State *L) {
    int flag = lua_isboolean(L, 2) ? lua_toboolean(L, 2) : 0;
    kyi_handle_t *h = kyi_check_handle(L);
    /* The block is owned by a guard: a memory error raised while the table is filled
     * still frees it. */
    void *block = kyi_heap_alloc(L, KYI_STATS_BLOCK_SIZE);
    int guard = lua_gettop(L);
    if (block == NULL) return push_error_code(L, STATS_NO_MEMORY);
    write_header(block);
    int status = kyi_get_stats(h, block, KYI_STATS_BLOCK_SIZE);
    if (status != 0 || !stamp_intact(block)) {
        kyi_heap_free(L, guard);
        return push_error_code(L, status != 0 ? status : STATS_STAMP_CHANGED);
    }
    kyi_lua_stats_to_metrics(L, block, flag);
    kyi_heap_free(L, guard);
    return 1;
}
