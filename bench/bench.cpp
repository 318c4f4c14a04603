/* kyibench: what the benchmark driver (run.lua) needs from C.
 *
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
#include <string.h>
#include <time.h>

#include <lua.hpp>
#include <valgrind/callgrind.h>

#include "sim.h"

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

static int b_mark_start(lua_State *L) {
    (void)L;
    CALLGRIND_TOGGLE_COLLECT;
    return 0;
}

static int b_mark(lua_State *L) {
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(lua_tostring(L, 1));
    return 0;
}

/* ---- stack depth ---- */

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
    (void)call;
    observe();
}

static int b_depth(lua_State *L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    int nargs = lua_gettop(L) - 1;
    g_state = L;
    g_peak = 0;
    g_alloc = lua_getallocf(L, &g_alloc_ud);
    lua_setallocf(L, probe_alloc, g_alloc_ud);
    sim::set_call_probe(probe_call);
    int status = lua_pcall(L, nargs, 0, 0);
    sim::set_call_probe(nullptr);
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
    return 1;
}
