/* An engine library for the recorder's mask test: every call succeeds, fills every
 * record it writes with the byte 0xa5 and points every pointer it hands back at bytes
 * (and texts) of 0xa5, so that any zero byte in the session is one the recorder masked.
 * Its calls are defined from the recorder's own table (record/session.h), all with seven
 * 64-bit integer arguments: on x86-64 the caller's narrower arguments arrive in the low
 * bits, and the sizes the test hands in are small. */
#include <string.h>

#include "../../record/session.h"

using namespace kyirec;

namespace {

enum : uint8_t { PATTERN = 0xa5 };
uint8_t g_bytes[1 << 17];          /* behind every pointer: 0xa5, a zero at the end */
int g_handle;
uint8_t g_defs[2 * KYI_VAR_DEF_SIZE];

struct Callback { void *fn; void *context; };

int64_t impl(int id, const int64_t *v) {
    const Call &c = calls[id];
    memset(g_bytes, PATTERN, sizeof g_bytes - 1);
    const char *text = (const char *)g_bytes + sizeof g_bytes - 200;   /* 199 bytes */
    for (int i = 0; i < arg_count(c); i++) {
        const Arg &a = c.args[i];
        void *p = (void *)(uintptr_t)v[i];
        if (p == nullptr) continue;
        if (a.kind == OUT || a.kind == INOUT) memset(p, PATTERN, record_size(c, i, v));
        else if (a.kind == COUNT) write_count(a, v[i], 16);
        else if (a.kind == PTR) *(const void **)p = g_bytes;
    }
    if (c.flags & F_VERSION) memcpy((char *)(uintptr_t)v[1] + KYI_VERSION_REVISION_AT, &text, sizeof text);
    const void *bytes = g_bytes;
    if (c.flags & F_LOG)   /* block lengths of 0xa5a5 bytes, all in g_bytes */
        for (const LogBlock &b : log_blocks) memcpy((char *)(uintptr_t)v[1] + b.ptr, &bytes, sizeof bytes);
    const Callback *cb = (const Callback *)(uintptr_t)v[0];
    if (c.flags & F_ITER)
        ((void (*)(void *, const char *, uint64_t, void *))cb->fn)(nullptr, text, 7, cb->context);
    if (c.flags & F_ITER_MEMORY) {
        uint64_t values[4] = {1, 2, 3, 4};
        ((void (*)(int32_t, const char *, uint64_t, const uint64_t *, void *))cb->fn)(
            1, text, 8, values, cb->context);
    }
    switch (c.ret) {
    case R_HANDLE: return (int64_t)(uintptr_t)&g_handle;
    case R_TEXT: return (int64_t)(uintptr_t)text;
    case R_VAR_DEFS:
        memset(g_defs, PATTERN, sizeof g_defs);
        memcpy(g_defs + KYI_VAR_DEF_NAME_AT, &text, sizeof text);
        memset(g_defs + KYI_VAR_DEF_SIZE + KYI_VAR_DEF_NAME_AT, 0, sizeof text);
        return (int64_t)(uintptr_t)g_defs;
    default: return (c.flags & F_ZERO_FAILS) ? 1 : 0;
    }
}

}  // namespace

#define KYI_PATTERN_CALL(name, ret, flags, args) \
    extern "C" __attribute__((visibility("default"))) int64_t name(int64_t a0, int64_t a1, int64_t a2, \
        int64_t a3, int64_t a4, int64_t a5, int64_t a6) { \
        int64_t v[MAX_ARGS] = {a0, a1, a2, a3, a4, a5, a6}; \
        return impl(C_##name, v); \
    }
KYI_SESSION_CALLS(KYI_PATTERN_CALL)
