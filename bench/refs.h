/* What the benchmark's two references share (plain.cpp, limit.cpp): address and MAC
 * texts written by hand (no printf family, no inet_ntoa or inet_ntop of the C library),
 * the same texts as kyi's, and the ten results of get_log. */
#ifndef KYI_BENCH_REFS_H
#define KYI_BENCH_REFS_H

#include <stdint.h>
#include <string.h>

#include <lua.hpp>

#include "kyi_records/logs.h"

static const char ref_hex[] = "0123456789abcdef";

/* "xx-xx-xx-xx-xx-xx"; returns its length, 17 (no zero byte written). */
static inline size_t ref_mac(char *out, const uint8_t *m) {
    for (int i = 0; i < 6; i++) {
        out[3 * i] = ref_hex[m[i] >> 4];
        out[3 * i + 1] = ref_hex[m[i] & 0xF];
        if (i < 5) out[3 * i + 2] = '-';
    }
    return 17;
}

static inline char *ref_dec(char *p, unsigned v) {
    if (v >= 100) *p++ = (char)('0' + v / 100);
    if (v >= 10) *p++ = (char)('0' + v / 10 % 10);
    *p++ = (char)('0' + v % 10);
    return p;
}

/* "a.b.c.d"; returns its length (no zero byte written). */
static inline size_t ref_ipv4(char *out, const uint8_t *a) {
    char *p = out;
    for (int i = 0; i < 4; i++) {
        p = ref_dec(p, a[i]);
        if (i < 3) *p++ = '.';
    }
    return (size_t)(p - out);
}

/* The IPv6 text of RFC 5952, as inet_ntop writes it (the longest run of two or more zero
 * words as "::", the first of equal runs; ::a.b.c.d and ::ffff:a.b.c.d as dotted quads);
 * returns its length (no zero byte written). */
static inline size_t ref_ipv6(char *out, const uint8_t *a) {
    unsigned w[8];
    for (int i = 0; i < 8; i++) w[i] = (unsigned)a[2 * i] << 8 | a[2 * i + 1];
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (w[i] != 0) { i++; continue; }
        int j = i;
        while (j < 8 && w[j] == 0) j++;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j;
    }
    if (best_len < 2) best = -1;
    char *p = out;
    for (int i = 0; i < 8; i++) {
        if (i == best) {
            *p++ = ':';
            if (i == 0) *p++ = ':';
            i += best_len - 1;
            if (i == 7) break;
            continue;
        }
        if (i == 6 && best == 0 && (best_len == 6 || (best_len == 5 && w[5] == 0xffff))) {
            p += ref_ipv4(p, a + 12);
            break;
        }
        for (int s = 12; s >= 0; s -= 4)
            if (s == 0 || (w[i] >> s) != 0) *p++ = ref_hex[(w[i] >> s) & 0xF];
        if (i < 7) *p++ = ':';
    }
    return (size_t)(p - out);
}

/* Keyword prefix match of kyi's options: the first min(len, strlen(k) + 1) bytes agree. */
static inline bool ref_keyword(const char *s, size_t len, const char *k) {
    size_t n = strlen(k) + 1;
    return memcmp(s, k, len < n ? len : n) == 0;
}

/* Engine memory of length n as a string, or nil for a zero length or a null pointer. */
static inline void ref_push_part(lua_State *L, const void *p, size_t n) {
    if (n == 0 || p == NULL) lua_pushnil(L);
    else lua_pushlstring(L, (const char *)p, n);
}

/* The ten results of get_log from the entry the engine filled and its data part. */
static inline int ref_push_log(lua_State *L, const kyi_log_entry *r, const void *data,
                               uint32_t data_length) {
    lua_pushlstring(L, (const char *)r, sizeof *r);
    ref_push_part(L, data, data_length);
    ref_push_part(L, r->block1, r->block1_length);
    ref_push_part(L, r->block2, r->block2_length);
    ref_push_part(L, r->block3, r->block3_length);
    ref_push_part(L, r->block4, r->block4_length);
    ref_push_part(L, r->block5, r->block5_length);
    lua_pushboolean(L, r->flags & KYI_LOG_FLAG_MERGED);
    lua_pushunsigned(L, r->value);
    lua_pushunsigned(L, r->pid);
    return 10;
}

#endif
