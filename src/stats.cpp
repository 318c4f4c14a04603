/* Engine statistics: the engine's counters and memory pools as a Lua table.
 *
 * The module does not walk the statistics block itself: the engine's iteration
 * functions call back once per counter and once per pool, each callback copies what it
 * is given, and the table is made from the copies afterwards. */
#include "kyi.h"
#include "kyi_aux.h"
#include "kyi_methods.h"
#include "kyi_records/stats.h"

/* error_code values of get_metrics besides the engine's own status */
#define STATS_STAMP_CHANGED (-1)
#define STATS_NO_MEMORY (-10001)

/* The callbacks make no Lua call (a raise would unwind through the engine's iteration,
 * and a finalizer could make engine calls while it is on the stack): each appends its
 * counter or pool to one copy, and the tables are built from the copy once both
 * iterations have returned, in the order the callbacks came. A counter is its value
 * (8 bytes), the length of its key (1 byte) and the key; a pool a pool_head and its
 * name. */
enum { COUNTER_HEAD = 9 };
static_assert(KYI_STATS_NAME_MAX <= UINT8_MAX, "a key's length fits its byte");
struct pool_head {
    uint64_t bytes_per_buffer;
    uint64_t values[4];
    size_t length;
};

struct stats_copy {
    kyiL_lent copy;
    size_t counters, pools;
};

/* On the stack; larger statistics move to one heap block. */
enum { STATS_COPY_STACK = 8192 };

/* The first ": " of the n bytes at key, or NULL (memchr: cheaper than a general search
 * on names this short). */
static char *find_separator(char *key, size_t n) {
    char *end = key + n;
    for (char *c = key; (c = (char *)memchr(c, ':', (size_t)(end - c))) != NULL; c++)
        if (c + 1 < end && c[1] == ' ') return c;
    return NULL;
}

/* One counter: its value and its name cut to 255 bytes, the first ": " turned into
 * "__", written into the copy in place. */
static void output_stats(void *unused, const char *name, uint64_t value, void *context) {
    (void)unused;
    stats_copy *f = (stats_copy *)context;
    if (name == NULL) return;
    size_t n = strnlen(name, KYI_STATS_NAME_MAX);
    char *p = kyiL_lent_reserve(&f->copy, COUNTER_HEAD + n);
    if (p == NULL) return;
    memcpy(p, &value, sizeof value);
    p[8] = (char)(uint8_t)n;
    char *key = p + COUNTER_HEAD;
    memcpy(key, name, n);
    char *sep = find_separator(key, n);
    if (sep != NULL) sep[0] = sep[1] = '_';
    f->counters++;
}

/* One memory pool with a positive count: its values and its name, unchanged. */
static void output_memory_stats(int32_t count, const char *name, uint64_t bytes_per_buffer,
                                const uint64_t values[4], void *context) {
    stats_copy *f = (stats_copy *)context;
    if (count <= 0 || name == NULL || values == NULL) return;
    pool_head head;
    head.bytes_per_buffer = bytes_per_buffer;
    memcpy(head.values, values, sizeof head.values);
    head.length = strlen(name);
    kyiL_lent_add(&f->copy, &head, sizeof head);
    kyiL_lent_add(&f->copy, name, head.length);
    f->pools++;
}

/* Keys of a pool table, in the order its fields are set. */
enum { K_TOTAL_BYTES, K_BUFFERS, K_TOTAL_BUFFERS, K_ALLOC_FAILURES, K_BYTES_PER_BUF, POOL_KEYS };
static const char *const pool_keys[POOL_KEYS] = {
    "total_bytes", "buffers", "total_buffers", "alloc_failures", "bytes_per_buf",
};

/* A table sized for n fields (a size hint only: later keys may repeat earlier ones). */
static void new_table(lua_State *L, size_t n) {
    lua_createtable(L, 0, n < (size_t)INT32_MAX ? (int)n : INT32_MAX);
}

/* The stats table from the counters of the copy, starting at *off. */
static void push_counters(lua_State *L, const stats_copy *f, size_t *off) {
    new_table(L, f->counters);
    for (size_t i = 0; i < f->counters; i++) {
        const char *p = kyiL_lent_at(&f->copy, *off);
        uint64_t value;
        memcpy(&value, p, sizeof value);
        size_t n = (uint8_t)p[8];
        lua_pushlstring(L, p + COUNTER_HEAD, n);
        kyiL_push_u64(L, value);
        lua_rawset(L, -3);   /* a new table without metatable: as lua_setfield */
        *off += COUNTER_HEAD + n;
    }
}

/* The memory_stats table from the pools of the copy, starting at *off. */
static void push_pools(lua_State *L, int keys, const stats_copy *f, size_t *off) {
    new_table(L, f->pools);
    for (size_t i = 0; i < f->pools; i++) {
        pool_head head;
        memcpy(&head, kyiL_lent_at(&f->copy, *off), sizeof head);
        lua_pushlstring(L, kyiL_lent_at(&f->copy, *off + sizeof head), head.length);
        lua_createtable(L, 0, head.bytes_per_buffer != 0 ? 5 : 4);
        kyiL_kset_u64(L, keys, K_TOTAL_BYTES, head.values[KYI_POOL_TOTAL_BYTES]);
        kyiL_kset_u64(L, keys, K_BUFFERS, head.values[KYI_POOL_BUFFERS]);
        kyiL_kset_u64(L, keys, K_TOTAL_BUFFERS, head.values[KYI_POOL_TOTAL_BUFFERS]);
        kyiL_kset_u64(L, keys, K_ALLOC_FAILURES, head.values[KYI_POOL_ALLOC_FAILURES]);
        if (head.bytes_per_buffer != 0)
            kyiL_kset_u64(L, keys, K_BYTES_PER_BUF, head.bytes_per_buffer);
        lua_rawset(L, -3);
        *off += sizeof head + head.length;
    }
}

static int push_error_code(lua_State *L, int code);

extern "C" void kyi_lua_stats_to_metrics(lua_State *L, const void *block, int flag) {
    /* the pool keys, the copy's guard, result, a subtable, a pool's name and table, a
     * key and a value */
    luaL_checkstack(L, 8, "statistics");
    int keys = kyiL_push_keys(L, pool_keys, POOL_KEYS);
    char stack[STATS_COPY_STACK];
    stats_copy f;
    kyiL_lent_init(&f.copy, stack, sizeof stack);
    f.counters = f.pools = 0;
    struct tb_callback cb = {(void *)(tb_stats_fn)output_stats, &f};
    tb_iter_stats(&cb, block, flag);
    cb.fn = (void *)(tb_memory_stats_fn)output_memory_stats;
    tb_iter_memory_stats(&cb, block);
    if (f.copy.failed) {
        kyiL_lent_drop(&f.copy);
        lua_pop(L, 1);   /* the keys */
        push_error_code(L, STATS_NO_MEMORY);
        return;
    }
    int guard = kyiL_lent_keep(L, &f.copy);
    size_t off = 0;
    lua_createtable(L, 0, 2);
    push_counters(L, &f, &off);
    lua_setfield(L, -2, "stats");
    push_pools(L, keys, &f, &off);
    lua_setfield(L, -2, "memory_stats");
    kyiL_lent_free(L, guard);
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
    /* The block is owned by a guard: a memory error raised while the table is made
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
