/* Address text formatting: binary IPv4 and IPv6 addresses (network byte order) as text.
 *
 * The text is built in a working buffer on the stack with small digit writers (this runs
 * for every URL event, so no printf machinery) and copied to the caller's buffer only
 * when it fits with its zero byte; the rest of the caller's buffer is then zero-filled.
 * No state of any kind: safe on every thread, errno is the caller's own. */
#include <errno.h>
#include <string.h>

#include "kyi.h"
#include "kyi_aux.h"

extern "C" const char *inet_ntop4_(const unsigned char *src, char *dst, socklen_t size);

namespace {

enum {
    IPV4_TEXT_MAX = 17,   /* "255.255.255.255" and its zero byte, with room to spare */
    IPV6_TEXT_MAX = 47,   /* six groups of four digits, an embedded dotted quad, zero byte */
    IPV6_WORDS = 8,
};

const char hex_digits[] = "0123456789abcdef";

/* The decimal text of every byte value without leading zeros ("%u"): its three bytes
 * (digits, then padding) and its length in the fourth. */
struct dec_texts {
    char text[256][4];
};

constexpr dec_texts make_dec_texts() {
    dec_texts t{};
    for (unsigned v = 0; v < 256; v++) {
        char *p = t.text[v];
        unsigned n = 0;
        if (v >= 100) p[n++] = (char)('0' + v / 100);
        if (v >= 10) p[n++] = (char)('0' + v / 10 % 10);
        p[n++] = (char)('0' + v % 10);
        p[3] = (char)n;
    }
    return t;
}

constexpr dec_texts dec = make_dec_texts();

/* One byte in decimal. Writes three bytes whatever the length, so the text must have
 * two bytes of room past its end; returns the end of the digits. */
inline char *put_dec(char *p, unsigned v) {
    memcpy(p, dec.text[v], 3);
    return p + dec.text[v][3];
}

/* Four bytes as "%u.%u.%u.%u"; returns the end of the text (no zero byte written). */
inline char *put_quad(char *p, const unsigned char *a) {
    p = put_dec(p, a[0]);
    *p++ = '.';
    p = put_dec(p, a[1]);
    *p++ = '.';
    p = put_dec(p, a[2]);
    *p++ = '.';
    return put_dec(p, a[3]);
}

/* A 16-bit word in lower-case hexadecimal without leading zeros ("%x"). */
inline char *put_hex(char *p, unsigned w) {
    if (w >= 0x1000) *p++ = hex_digits[w >> 12];
    if (w >= 0x100) *p++ = hex_digits[(w >> 8) & 0xF];
    if (w >= 0x10) *p++ = hex_digits[(w >> 4) & 0xF];
    *p++ = hex_digits[w & 0xF];
    return p;
}

/* Copies the text (n bytes) to dst when n + 1 bytes fit in size, zero-filling the rest
 * of dst; otherwise ENOSPC and dst untouched. */
const char *fit(const char *text, size_t n, char *dst, socklen_t size) {
    if (n + 1 > (size_t)size) {
        errno = ENOSPC;
        return NULL;
    }
    memcpy(dst, text, n);
    memset(dst + n, 0, (size_t)size - n);
    return dst;
}

const char *ntop6(const unsigned char *src, char *dst, socklen_t size) {
    unsigned words[IPV6_WORDS];
    for (int i = 0; i < IPV6_WORDS; i++)
        words[i] = (unsigned)src[2 * i] << 8 | src[2 * i + 1];

    /* The longest run of zero words; the first of equal runs wins. */
    int best = -1, best_len = 0, cur = -1, cur_len = 0;
    for (int i = 0; i < IPV6_WORDS; i++) {
        if (words[i] == 0) {
            if (cur < 0) cur = i, cur_len = 0;
            cur_len++;
        } else if (cur >= 0) {
            if (best < 0 || cur_len > best_len) best = cur, best_len = cur_len;
            cur = -1;
        }
    }
    if (cur >= 0 && (best < 0 || cur_len > best_len)) best = cur, best_len = cur_len;
    if (best_len < 2) best = -1;  /* a single zero word is written out */

    char text[IPV6_TEXT_MAX];
    char *p = text;
    for (int i = 0; i < IPV6_WORDS; i++) {
        if (best >= 0 && i >= best && i < best + best_len) {
            if (i == best) *p++ = ':';
            continue;
        }
        if (i != 0) *p++ = ':';
        /* IPv4-compatible (96 zero bits) and IPv4-mapped (80 zero bits, then ffff) */
        if (i == 6 && best == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xFFFF))) {
            p = put_quad(p, src + 12);
            break;
        }
        p = put_hex(p, words[i]);
    }
    if (best >= 0 && best + best_len == IPV6_WORDS) *p++ = ':';
    return fit(text, (size_t)(p - text), dst, size);
}

}  // namespace

size_t kyiL_ipv4_text(char *out, const uint8_t *a) {
    return (size_t)(put_quad(out, a) - out);
}

extern "C" const char *inet_ntop4_(const unsigned char *src, char *dst, socklen_t size) {
    char text[IPV4_TEXT_MAX];
    char *end = put_quad(text, src);
    return fit(text, (size_t)(end - text), dst, size);
}

extern "C" const char *inet_ntop_(int af, const void *src, char *dst, socklen_t size) {
    switch (af) {
    case AF_INET:
        return inet_ntop4_((const unsigned char *)src, dst, size);
    case AF_INET6:
        return ntop6((const unsigned char *)src, dst, size);
    default:
        errno = EAFNOSUPPORT;
        return NULL;
    }
}
