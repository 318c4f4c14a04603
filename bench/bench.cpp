/* kyibench: what the benchmark driver (run.lua) needs from C.
 *
 *   bench.fix_allocator()       gives the calling Lua state the allocator below (once,
 *                               before the state holds much)
 *   bench.feed(call, records)   while journaling is off, each call of the engine function
 *                               `call` first replaces the "record" of its standing answer
 *                               with the next of the list of records (cycling); with no
 *                               arguments, stops; bench.feed_at(i): the next is the i-th
 *   bench.now()                 monotonic clock, seconds
 *   bench.on_valgrind()         true under valgrind
 *   bench.mark_start()          callgrind (run with --collect-atstart=no): start counting
 *   bench.mark(label)           callgrind: stop counting and dump what was counted since
 *                               the last mark under this label
 *   bench.depth(f, ...)         calls f(...) and returns the peak Lua stack depth seen in
 *                               f's frame: at every allocation of the Lua state and at
 *                               the start of every engine call made while f runs
 *   bench.ntop_open(path)       finds inet_ntop_ in the kyi.so at path
 *   bench.ntop_check()          nil when inet_ntop_ gives the C library's text for every
 *                               address of the benchmark's sets, else the first mismatch
 *   bench.ntop_loop(which, family, n)   n conversions by "kyi" or "libc" over the
 *                               addresses of family 4 or 6, as other C code calls them
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#include <string>
#include <vector>

#include <lua.hpp>
#include <valgrind/callgrind.h>

#include "sim.h"

#if LUA_VERSION_NUM < 502
#define lua_rawlen lua_objlen
#endif

static int b_now(lua_State *L) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    lua_pushnumber(L, (lua_Number)ts.tv_sec + (lua_Number)ts.tv_nsec * 1e-9);
    return 1;
}

static int b_on_valgrind(lua_State *L) {
    lua_pushboolean(L, RUNNING_ON_VALGRIND);
    return 1;
}

static bool g_collecting;   /* between bench.mark_start() and bench.mark() */

static int b_mark_start(lua_State *L) {
    (void)L;
    CALLGRIND_TOGGLE_COLLECT;
    g_collecting = true;
    return 0;
}

static int b_mark(lua_State *L) {
    g_collecting = false;
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(lua_tostring(L, 1));
    return 0;
}

/* ---- the Lua state's allocator ----
 * glibc's malloc spends a number of instructions on a call that depends on the state of
 * its heap: what earlier code, measured or not, left there. This allocator spends the same
 * instructions on the same call wherever and whenever it is made: sizes are rounded up to
 * a class (16-byte steps up to 1 KiB, then powers of two), and a block is always taken
 * from, and given back to, the last-in first-out list of its class. A list that runs dry
 * is refilled with blocks cut from one reserved range, out of callgrind's count (that
 * depends on how much the earlier code used, not on the call). A block whose class does
 * not change keeps its place on realloc. Blocks the state got from the C library before
 * the switch are told apart by address and go back to it. Memory is never given back to
 * the system: the benchmark's heap is small, and its long lists are freed to the lists of
 * their classes and reused. */

enum { SMALL_STEP = 16, SMALL_MAX = 1024, CLASSES = 64 + 40, REFILL = 64 * 1024 };

static char *g_arena, *g_arena_top, *g_arena_end;
static void *g_free_blocks[CLASSES];

static inline unsigned size_class(size_t n) {
    if (n <= SMALL_MAX) return (unsigned)((n + SMALL_STEP - 1) / SMALL_STEP);
    return 64 + (unsigned)(64 - __builtin_clzl(n - 1)) - 10;   /* 2048: 65 */
}

static inline size_t class_size(unsigned c) {
    return c <= 64 ? (size_t)c * SMALL_STEP : (size_t)1 << (c - 64 + 10);
}

static inline bool in_arena(const void *p) {
    return (const char *)p >= g_arena && (const char *)p < g_arena_end;
}

/* Cuts blocks of class c for about REFILL bytes (one at least) onto its empty list. */
static __attribute__((noinline)) void refill(unsigned c) {
    if (g_collecting) CALLGRIND_TOGGLE_COLLECT;
    size_t size = class_size(c);
    for (size_t cut = 0; cut < REFILL || cut == 0; cut += size) {
        if ((size_t)(g_arena_end - g_arena_top) < size) break;
        void *p = g_arena_top;
        g_arena_top += size;
        *(void **)p = g_free_blocks[c];
        g_free_blocks[c] = p;
    }
    if (g_collecting) CALLGRIND_TOGGLE_COLLECT;
}

static inline void *take_block(unsigned c) {
    if (__builtin_expect(g_free_blocks[c] == NULL, 0)) {
        refill(c);
        if (g_free_blocks[c] == NULL) return NULL;   /* the range is used up */
    }
    void *p = g_free_blocks[c];
    g_free_blocks[c] = *(void **)p;
    return p;
}

static inline void give_block(void *p, unsigned c) {
    *(void **)p = g_free_blocks[c];
    g_free_blocks[c] = p;
}

static void *fixed_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    (void)ud;
    bool mine = ptr != NULL && in_arena(ptr);
    if (nsize == 0) {
        if (mine) give_block(ptr, size_class(osize));
        else free(ptr);
        return NULL;
    }
    unsigned nc = size_class(nsize);
    if (nc >= CLASSES) return NULL;
    if (mine && size_class(osize) == nc) return ptr;
    void *p = take_block(nc);
    if (p == NULL) return NULL;   /* a memory error in Lua */
    if (ptr != NULL) {
        memcpy(p, ptr, osize < nsize ? osize : nsize);
        if (mine) give_block(ptr, size_class(osize));
        else free(ptr);
    }
    return p;
}

static int b_fix_allocator(lua_State *L) {
    void *ud;
    if (lua_getallocf(L, &ud) == fixed_alloc) return 0;
    if (g_arena == NULL) {
        /* address space only: pages are committed as they are first touched */
        for (size_t gib = 64; gib >= 1 && g_arena == NULL; gib /= 2) {
            void *p = mmap(NULL, gib << 30, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p != MAP_FAILED) g_arena = (char *)p, g_arena_end = g_arena + (gib << 30);
        }
        if (g_arena == NULL) return luaL_error(L, "cannot reserve the allocator's range");
        g_arena_top = g_arena;
    }
    lua_setallocf(L, fixed_alloc, NULL);
    return 0;
}

/* ---- records fed to the engine ---- */

static std::vector<std::string> g_feed;
static std::string g_feed_call;
static size_t g_feed_next;

static void feed(const char *call) {
    if (g_feed.empty() || g_feed_call != call) return;
    uint64_t epoch;
    const sim::Value *a = sim::canned(call, &epoch);
    if (a == NULL) return;
    /* the standing answer's bytes are replaced in place, within the room reserved for
     * the longest record, so that no epoch changes and nothing is allocated */
    std::string *rec = const_cast<std::string *>(a->bytes_of("record"));
    if (rec == NULL) return;
    rec->assign(g_feed[g_feed_next]);
    g_feed_next = g_feed_next + 1 == g_feed.size() ? 0 : g_feed_next + 1;
}

static void probe_call(const char *call);

static int b_feed(lua_State *L) {
    g_feed.clear();
    g_feed_next = 0;
    if (lua_isnoneornil(L, 1)) return 0;
    const char *call = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    size_t longest = 0;
    for (int i = 1; i <= (int)lua_rawlen(L, 2); i++) {
        lua_rawgeti(L, 2, i);
        size_t len;
        const char *s = luaL_checklstring(L, -1, &len);
        g_feed.emplace_back(s, len);
        if (len > longest) longest = len;
        lua_pop(L, 1);
    }
    uint64_t epoch;
    const sim::Value *a = sim::canned(call, &epoch);
    std::string *rec = a != NULL ? const_cast<std::string *>(a->bytes_of("record")) : NULL;
    if (rec == NULL) {
        g_feed.clear();
        return luaL_error(L, "feed: %s has no standing answer with a record (fast mode on?)", call);
    }
    rec->reserve(longest);
    g_feed_call = call;
    sim::set_call_probe(probe_call);
    return 0;
}

static int b_feed_at(lua_State *L) {
    lua_Integer i = luaL_checkinteger(L, 1);
    if (!g_feed.empty()) g_feed_next = (size_t)(i - 1) % g_feed.size();
    return 0;
}

/* ---- stack depth ---- */

static bool g_observing;
static lua_State *g_state;
static lua_Alloc g_alloc;
static void *g_alloc_ud;
static int g_peak;

/* lua_gettop only reads the stack top and the running frame, both consistent whenever
 * the allocator or an engine call runs. */
static void observe() {
    int depth = lua_gettop(g_state);
    if (depth > g_peak) g_peak = depth;
}

static void *probe_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    observe();
    return g_alloc(ud, ptr, osize, nsize);
}

static void probe_call(const char *call) {
    if (g_observing) observe();
    feed(call);
}

static int b_depth(lua_State *L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    int nargs = lua_gettop(L) - 1;
    g_state = L;
    g_peak = 0;
    g_alloc = lua_getallocf(L, &g_alloc_ud);
    lua_setallocf(L, probe_alloc, g_alloc_ud);
    sim::set_call_probe(probe_call);
    g_observing = true;
    int status = lua_pcall(L, nargs, 0, 0);
    g_observing = false;
    lua_setallocf(L, g_alloc, g_alloc_ud);
    if (status != LUA_OK) return lua_error(L);
    lua_pushinteger(L, g_peak);
    return 1;
}

/* ---- address text ---- */

typedef const char *(*ntop_fn)(int af, const void *src, char *dst, socklen_t size);
static ntop_fn g_kyi_ntop;

static int b_ntop_open(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    void *lib = dlopen(path, RTLD_NOW | RTLD_NOLOAD);   /* the kyi.so require loaded */
    if (lib == NULL) lib = dlopen(path, RTLD_NOW);
    if (lib == NULL) return luaL_error(L, "%s", dlerror());
    g_kyi_ntop = (ntop_fn)dlsym(lib, "inet_ntop_");
    if (g_kyi_ntop == NULL) return luaL_error(L, "inet_ntop_ not found in %s", path);
    return 0;
}

static const char *libc_ntop(int af, const void *src, char *dst, socklen_t size) {
    return inet_ntop(af, src, dst, size);
}

/* The addresses converted: the forms agents see most, and every branch of the IPv6
 * text (runs at the start, middle and end, the embedded dotted quads, no run). */
static const unsigned char v4[][4] = {
    {192, 168, 0, 1}, {10, 0, 0, 5}, {172, 16, 254, 3}, {8, 8, 8, 8},
    {255, 255, 255, 255}, {0, 0, 0, 0}, {203, 0, 113, 77}, {127, 0, 0, 1},
};
static const unsigned char v6[][16] = {
    {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01},
    {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0x2b, 0xff, 0xfe, 0x3c, 0x4d, 0x5e},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 0, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    {0x24, 0x00, 0xcb, 0x00, 0x20, 0x48, 0x00, 0x01, 0, 0, 0, 0, 0x68, 0x14, 0x1f, 0x2a},
    {0x20, 0x01, 0x0d, 0xb8, 0x85, 0xa3, 0x08, 0xd3, 0x13, 0x19, 0x8a, 0x2e, 0x03, 0x70, 0x73, 0x44},
    {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb},
    {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},
};
enum { N4 = sizeof v4 / sizeof v4[0], N6 = sizeof v6 / sizeof v6[0] };

static int b_ntop_check(lua_State *L) {
    if (g_kyi_ntop == NULL) return luaL_error(L, "ntop_open first");
    char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
    for (int i = 0; i < N4 + N6; i++) {
        int af = i < N4 ? AF_INET : AF_INET6;
        const void *src = i < N4 ? (const void *)v4[i] : (const void *)v6[i - N4];
        const char *x = g_kyi_ntop(af, src, a, sizeof a);
        const char *y = inet_ntop(af, src, b, sizeof b);
        if (x == NULL || y == NULL || strcmp(x, y) != 0) {
            lua_pushfstring(L, "inet_ntop_ gives '%s' where inet_ntop gives '%s'", x ? x : "(null)",
                            y ? y : "(null)");
            return 1;
        }
    }
    lua_pushnil(L);
    return 1;
}

static int b_ntop_loop(lua_State *L) {
    const char *which = luaL_checkstring(L, 1);
    int family = (int)luaL_checkinteger(L, 2);
    lua_Integer n = luaL_checkinteger(L, 3);
    if (g_kyi_ntop == NULL) return luaL_error(L, "ntop_open first");
    /* called through a pointer either way, as other code holding the symbol calls it */
    ntop_fn volatile fn = strcmp(which, "kyi") == 0 ? g_kyi_ntop : libc_ntop;
    char text[INET6_ADDRSTRLEN];
    if (family == 4) {
        for (lua_Integer i = 0; i < n; i++) fn(AF_INET, v4[i % N4], text, INET_ADDRSTRLEN);
    } else {
        for (lua_Integer i = 0; i < n; i++) fn(AF_INET6, v6[i % N6], text, INET6_ADDRSTRLEN);
    }
    return 0;
}

static const luaL_Reg bench_fns[] = {
    {"fix_allocator", b_fix_allocator},
    {"feed", b_feed},
    {"feed_at", b_feed_at},
    {"now", b_now},
    {"on_valgrind", b_on_valgrind},
    {"mark_start", b_mark_start},
    {"mark", b_mark},
    {"depth", b_depth},
    {"ntop_open", b_ntop_open},
    {"ntop_check", b_ntop_check},
    {"ntop_loop", b_ntop_loop},
    {NULL, NULL},
};

extern "C" __attribute__((visibility("default"))) int luaopen_kyibench(lua_State *L) {
    luaL_newlib(L, bench_fns);
    sim::set_call_probe(probe_call);
    return 1;
}
