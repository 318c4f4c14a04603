/* Simulated engine: statistics. The engine keeps a table of named counters and a few
 * memory pools; kyi_get_stats writes a snapshot of them into the caller's statistics
 * block, in a layout of the engine's own inside the three data areas the header points
 * to, and tb_iter_stats / tb_iter_memory_stats walk a filled block and call back once
 * per counter and once per pool.
 *
 * Layout of the data areas (the module never reads them):
 *   area 1, counters: u32 magic, u32 count, then count u64 values; counter i is entry i
 *           of the engine's counter table (its name and whether it is a detail counter);
 *   area 2, pool directory: u32 magic, u32 count, then count i32 pool counts;
 *   area 3, pool values: per pool u64 bytes per buffer and the four u64 values
 *           (total buffers, total bytes, buffers, allocation failures).
 *
 * tb_iter_stats reports detail counters only when its flag is nonzero.
 *
 * Controls:
 *   stats_counters {{name=, value=, detail=}, ...}   replace the counter table (at most
 *                                                    STATS_MAX_COUNTERS are kept)
 *   stats_pools {{name=, count=, bytes_per_buf=, total_buffers=, total_bytes=,
 *                 buffers=, alloc_failures=}, ...}   replace the memory pools
 *   both return the number of entries kept. */
#include <string.h>

#include <string>
#include <vector>

#include "kyi_records/stats.h"
#include "sim.h"

using namespace sim;

namespace {

const uint32_t COUNTERS_MAGIC = 0x53544331;   /* "1CTS" */
const uint32_t POOLS_MAGIC = 0x53544c50;      /* "PLTS" */

struct CounterArea {
    uint32_t magic;
    uint32_t count;
    uint64_t value[(KYI_STATS_AREA1_SIZE - 8) / 8];
};
static_assert(sizeof(CounterArea) == KYI_STATS_AREA1_SIZE, "counter area");

struct PoolDirectory {
    uint32_t magic;
    uint32_t count;
    int32_t pool_count[(KYI_STATS_AREA2_SIZE - 8) / 4];
};
static_assert(sizeof(PoolDirectory) == KYI_STATS_AREA2_SIZE, "pool directory");

struct PoolValues {
    uint64_t bytes_per_buffer;
    uint64_t values[4];
};
const size_t POOL_SLOTS = KYI_STATS_AREA3_SIZE / sizeof(PoolValues);

const size_t STATS_MAX_COUNTERS = sizeof(CounterArea::value) / sizeof(uint64_t);
const size_t STATS_MAX_POOLS = sizeof(PoolDirectory::pool_count) / sizeof(int32_t) < POOL_SLOTS
                                   ? sizeof(PoolDirectory::pool_count) / sizeof(int32_t)
                                   : POOL_SLOTS;

struct Counter {
    std::string name;
    uint64_t value;
    bool detail;
};

struct Pool {
    std::string name;
    int32_t count;
    uint64_t bytes_per_buffer;
    uint64_t values[4];
};

std::vector<Counter> g_counters;
std::vector<Pool> g_pools;

/* Fast mode hands the names (and the pool values, copied in for each call) out of kept
 * guarded memory, made once for the counters and pools of the moment, instead of fresh
 * guarded memory per name and call. */
struct FastPool { const char *name; uint64_t *values; };
std::vector<const char *> g_fast_names;
std::vector<FastPool> g_fast_pools;
bool g_fast_ready;

const char *kept_text(const std::string &text) {
    char *q = (char *)guarded_kept(text.size() + 1);
    if (q == nullptr) return nullptr;
    memcpy(q, text.data(), text.size());
    q[text.size()] = '\0';
    return q;
}

void prepare_fast() {
    if (g_fast_ready) return;
    g_fast_names.clear();
    for (const Counter &c : g_counters) g_fast_names.push_back(kept_text(c.name));
    g_fast_pools.clear();
    for (const Pool &p : g_pools)
        g_fast_pools.push_back({kept_text(p.name), (uint64_t *)guarded_kept(sizeof p.values)});
    g_fast_ready = true;
}

void reset_stats() {
    g_fast_ready = false;
    g_counters = {
        {"tcp: packets", 1843220, false},   {"tcp: drops", 112, false},
        {"tcp: resets", 37, false},         {"tcp: syn flood drops", 0, false},
        {"tcp: out of window", 9, true},    {"tcp: bad flags", 2, true},
        {"udp: packets", 502113, false},    {"udp: drops", 15, false},
        {"udp: bad checksum", 1, true},     {"icmp: packets", 8812, false},
        {"icmp: drops", 4, false},          {"ip: fragments", 271, false},
        {"ip: reassembly timeouts", 3, true}, {"ip: bad header", 0, true},
        {"ip6: packets", 20417, false},     {"ip6: drops", 6, false},
        {"filter: rules", 148, false},      {"filter: matches", 90231, false},
        {"filter: denies", 1290, false},    {"filter: logged", 1408, false},
        {"dpi: inspected", 77310, false},   {"dpi: detections", 12, false},
        {"dpi: bypassed", 3021, true},      {"log: queued", 1408, false},
        {"log: lost", 0, false},            {"conn: open", 412, false},
        {"conn: peak", 2051, false},        {"conn: table full", 0, true},
        {"tls: sessions", 3390, false},     {"tls: key requests", 3391, false},
        {"wrs: lookups", 1907, false},      {"wrs: blocked", 27, false},
        {"scan: ports monitored", 0, false}, {"engine:uptime", 86400, false},
    };
    g_pools = {
        {"packet buffers", 4, 2048, {4096, 8388608, 3870, 0}},
        {"connection table", 2, 512, {16384, 8388608, 15972, 0}},
        {"log queue", 1, 0, {1, 1048576, 1, 0}},
        {"tls: sessions", 1, 1024, {2048, 2097152, 2011, 3}},
        {"ip6 reassembly", 0, 4096, {0, 0, 0, 0}},
    };
}

OnReset on_reset(reset_stats);

/* the engine starts with its default counters and pools */
struct Boot { Boot() { reset_stats(); } } boot;

Value control_counters(const Value &args) {
    g_fast_ready = false;
    g_counters.clear();
    for (const Value &c : args.list) {
        if (g_counters.size() == STATS_MAX_COUNTERS) break;
        const std::string *name = c.bytes_of("name");
        g_counters.push_back({name != nullptr ? *name : std::string(),
                              (uint64_t)c.integer_or("value", 0), c.integer_or("detail", 0) != 0});
    }
    return Value::integer((int64_t)g_counters.size());
}

Value control_pools(const Value &args) {
    g_fast_ready = false;
    g_pools.clear();
    for (const Value &p : args.list) {
        if (g_pools.size() == STATS_MAX_POOLS) break;
        const std::string *name = p.bytes_of("name");
        Pool pool = {name != nullptr ? *name : std::string(), (int32_t)p.integer_or("count", 1),
                     (uint64_t)p.integer_or("bytes_per_buf", 0),
                     {(uint64_t)p.integer_or("total_buffers", 0),
                      (uint64_t)p.integer_or("total_bytes", 0),
                      (uint64_t)p.integer_or("buffers", 0),
                      (uint64_t)p.integer_or("alloc_failures", 0)}};
        g_pools.push_back(pool);
    }
    return Value::integer((int64_t)g_pools.size());
}

Control c_counters("stats_counters", control_counters);
Control c_pools("stats_pools", control_pools);

/* Offset of an area pointer inside the block, or -1 when the area does not lie in it. */
int64_t area_offset(const void *block, uint32_t size, const void *area, uint32_t area_size) {
    uintptr_t b = (uintptr_t)block, a = (uintptr_t)area;
    if (a < b || a - b > size || size - (a - b) < area_size) return -1;
    return (int64_t)(a - b);
}

void fill(const kyi_stats_header *hdr) {
    CounterArea *counters = (CounterArea *)hdr->area[0];
    PoolDirectory *dir = (PoolDirectory *)hdr->area[1];
    PoolValues *pools = (PoolValues *)hdr->area[2];
    counters->magic = COUNTERS_MAGIC;
    counters->count = (uint32_t)g_counters.size();
    for (size_t i = 0; i < g_counters.size(); i++) counters->value[i] = g_counters[i].value;
    dir->magic = POOLS_MAGIC;
    dir->count = (uint32_t)g_pools.size();
    for (size_t i = 0; i < g_pools.size(); i++) {
        dir->pool_count[i] = g_pools[i].count;
        pools[i].bytes_per_buffer = g_pools[i].bytes_per_buffer;
        memcpy(pools[i].values, g_pools[i].values, sizeof pools[i].values);
    }
}

}  // namespace

extern "C" {

static AnswerKeys kyi_get_stats_keys("kyi_get_stats", "fill patch patch.offset patch.bytes");
/* Journal: "size", "header" (the first 64 bytes as handed over), "area1" to "area3"
 * (offsets of the data area pointers from the block start; -1 when an area does not lie
 * inside the block).
 * Answer keys: "status", "error"; "fill" = 0 leaves the data areas untouched (default
 * 1); "patch", a list of {offset=, bytes=} written into the block after filling (each
 * cut to the block). The default engine refuses a block whose size, header size, stamp
 * or areas it does not understand. */
int kyi_get_stats(kyi_handle_t *h, void *block, uint32_t size) {
    SIM_REPLAY(kyi_get_stats, h, block, size);
    Value &j = journal("kyi_get_stats", h);
    j.set("size", size);
    const kyi_stats_header *hdr = (const kyi_stats_header *)block;
    bool areas = block != nullptr && size >= sizeof *hdr;
    const uint32_t area_size[3] = {KYI_STATS_AREA1_SIZE, KYI_STATS_AREA2_SIZE, KYI_STATS_AREA3_SIZE};
    if (areas) {
        j.set_bytes("header", block, sizeof *hdr);
        static const char *keys[3] = {"area1", "area2", "area3"};
        for (int i = 0; i < 3; i++) {
            int64_t off = area_offset(block, size, hdr->area[i], area_size[i]);
            j.set(keys[i], off);
            if (off < 0) areas = false;
        }
    }
    if (!enter(h)) return -1;
    const Value *a = answer("kyi_get_stats");
    if (a == nullptr) {
        if (!areas || size < KYI_STATS_BLOCK_SIZE || hdr->header_size != sizeof *hdr ||
            hdr->stamp[0] != KYI_STATS_STAMP_0 || hdr->stamp[1] != KYI_STATS_STAMP_1 ||
            hdr->stamp[2] != KYI_STATS_STAMP_2)
            return fail(h, "statistics block not understood", -22);
        fill(hdr);
        return 0;
    }
    int status = answer_status(h, *a);
    if (areas && a->integer_or("fill", 1) != 0) fill(hdr);
    if (const std::vector<Value> *patch = a->list_of("patch")) {
        for (const Value &p : *patch) {
            int64_t off = p.integer_or("offset", 0);
            const std::string *b = p.bytes_of("bytes");
            if (block == nullptr || b == nullptr || off < 0 || off >= size) continue;
            size_t room = size - (size_t)off;
            size_t n = b->size() < room ? b->size() : room;
            memcpy((char *)block + off, b->data(), n);
        }
    }
    return status;
}

/* Journal: "flag". Calls back once per counter of a block that kyi_get_stats filled:
 * (block, name, value, context); detail counters only with a nonzero flag. Names are
 * handed over in guarded memory. No object with a destructor is alive while a callback
 * runs, so a callback may raise a Lua error. */
static AnswerKeys tb_iter_stats_keys("tb_iter_stats", NO_ANSWER);   /* stats_counters */
void tb_iter_stats(const struct tb_callback *cb, const void *block, int flag) {
    if (sim::Replay replay_{"tb_iter_stats", cb, block, flag}) {
        tb_iter_stats(nullptr, block, flag);   /* journals; the session's callbacks are made instead */
        return replay_.leave();
    }
    journal("tb_iter_stats").set("flag", flag);
    if (cb == nullptr || cb->fn == nullptr || block == nullptr) return;
    const CounterArea *counters = (const CounterArea *)((const kyi_stats_header *)block)->area[0];
    if (counters == nullptr || counters->magic != COUNTERS_MAGIC) return;
    tb_stats_fn fn = (tb_stats_fn)cb->fn;
    size_t n = counters->count < STATS_MAX_COUNTERS ? counters->count : STATS_MAX_COUNTERS;
    bool fast = !journaling();
    if (fast) prepare_fast();
    for (size_t i = 0; i < n && i < g_counters.size(); i++) {
        if (g_counters[i].detail && flag == 0) continue;
        const char *name = fast ? g_fast_names[i] : guarded_text(g_counters[i].name);
        fn(const_cast<void *>(block), name, counters->value[i], cb->context);
    }
}

/* Journal: nothing but the call. Calls back once per memory pool of a filled block,
 * whatever its count: (count, name, bytes per buffer, values, context), the name and the
 * four values in guarded memory. */
static AnswerKeys tb_iter_memory_stats_keys("tb_iter_memory_stats", NO_ANSWER);   /* stats_pools */
void tb_iter_memory_stats(const struct tb_callback *cb, const void *block) {
    if (sim::Replay replay_{"tb_iter_memory_stats", cb, block}) {
        tb_iter_memory_stats(nullptr, block);   /* journals; the session's callbacks are made instead */
        return replay_.leave();
    }
    journal("tb_iter_memory_stats");
    if (cb == nullptr || cb->fn == nullptr || block == nullptr) return;
    const kyi_stats_header *hdr = (const kyi_stats_header *)block;
    const PoolDirectory *dir = (const PoolDirectory *)hdr->area[1];
    const PoolValues *pools = (const PoolValues *)hdr->area[2];
    if (dir == nullptr || pools == nullptr || dir->magic != POOLS_MAGIC) return;
    tb_memory_stats_fn fn = (tb_memory_stats_fn)cb->fn;
    size_t n = dir->count < STATS_MAX_POOLS ? dir->count : STATS_MAX_POOLS;
    bool fast = !journaling();
    if (fast) prepare_fast();
    for (size_t i = 0; i < n && i < g_pools.size(); i++) {
        const char *name;
        const uint64_t *values;
        if (fast) {
            name = g_fast_pools[i].name;
            values = g_fast_pools[i].values;
            if (values != nullptr) memcpy(g_fast_pools[i].values, pools[i].values, sizeof pools[i].values);
        } else {
            name = guarded_text(g_pools[i].name);
            values = (const uint64_t *)guarded_copy(pools[i].values, sizeof pools[i].values);
        }
        fn(dir->pool_count[i], name, pools[i].bytes_per_buffer, values, cb->context);
    }
}

}  // extern "C"
