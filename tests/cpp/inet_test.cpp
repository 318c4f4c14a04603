// inet_ntop_, called as other code loaded into the agent calls it. The texts are checked
// against the C library's inet_ntop, on the known forms and on many generated addresses;
// the buffer rules (fit, zero fill, untouched on failure) are the module's own.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kyi.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes v6_words(std::array<unsigned, 8> w) {
    Bytes b;
    for (unsigned x : w) {
        b.push_back((unsigned char)(x >> 8));
        b.push_back((unsigned char)x);
    }
    return b;
}

Bytes v6_bytes(std::initializer_list<unsigned char> tail, size_t zeros) {
    Bytes b(zeros, 0);
    b.insert(b.end(), tail);
    return b;
}

// Our text with a roomy buffer; fails the test when the call fails.
std::string ours(int af, const Bytes &a) {
    char buf[64];
    const char *r = inet_ntop_(af, a.data(), buf, sizeof buf);
    EXPECT_EQ(r, buf);
    return r ? std::string(buf) : std::string("<null>");
}

std::string libc(int af, const Bytes &a) {
    char buf[64];
    const char *r = inet_ntop(af, a.data(), buf, sizeof buf);
    return r ? std::string(buf) : std::string("<null>");
}

struct Known {
    int af;
    Bytes addr;
    const char *text;
};

const std::vector<Known> &known() {
    static const std::vector<Known> cases = {
        {AF_INET, {1, 2, 3, 4}, "1.2.3.4"},
        {AF_INET, {255, 255, 255, 255}, "255.255.255.255"},
        {AF_INET, {0, 0, 0, 0}, "0.0.0.0"},
        {AF_INET, {10, 0, 99, 100}, "10.0.99.100"},
        {AF_INET6, Bytes(16, 0), "::"},
        {AF_INET6, v6_bytes({1}, 15), "::1"},
        {AF_INET6, v6_words({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
        {AF_INET6, v6_words({0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}), "2001:db8:0:1::1"},
        {AF_INET6, v6_words({0x2001, 0, 0, 1, 0, 0, 1, 1}), "2001::1:0:0:1:1"},
        {AF_INET6, v6_words({0x2001, 0xdb8, 1, 1, 1, 1, 0, 1}), "2001:db8:1:1:1:1:0:1"},
        {AF_INET6, v6_words({0xfe80, 0, 0, 0, 0, 0, 0, 0}), "fe80::"},
        {AF_INET6, v6_bytes({1, 2, 3, 4}, 12), "::1.2.3.4"},
        {AF_INET6, v6_bytes({0xff, 0xff, 0xc0, 0xa8, 0, 1}, 10), "::ffff:192.168.0.1"},
        {AF_INET6, v6_bytes({0xff, 0xff, 0, 0, 0, 0}, 10), "::ffff:0.0.0.0"},
        {AF_INET6, v6_bytes({0, 1, 0, 0, 0, 0}, 10), "::1:0:0"},
        {AF_INET6, v6_words({1, 0, 0, 0, 0, 0, 0x102, 0x304}), "1::102:304"},
        {AF_INET6, v6_words({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {AF_INET6, v6_words({0, 0, 0, 0, 0, 0, 0x102, 0}), "::1.2.0.0"},
        {AF_INET6, v6_words({0, 0, 0, 0, 0, 0xffff, 0, 0}), "::ffff:0.0.0.0"},
        {AF_INET6, v6_words({0, 0, 1, 0, 0, 0, 0, 0}), "0:0:1::"},
        {AF_INET6, v6_words({0xabcd, 0, 0x12, 0, 0x345, 0, 0x6789, 0}),
         "abcd:0:12:0:345:0:6789:0"},
    };
    return cases;
}

TEST(InetNtop, KnownFormsMatchTheTextAndTheCLibrary) {
    for (const Known &k : known()) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(ours(k.af, k.addr), k.text);
        EXPECT_EQ(libc(k.af, k.addr), k.text);
    }
}

// A 16-bit word that is never zero, with one to four hexadecimal digits.
unsigned nonzero_word(std::mt19937 &rng) {
    static const unsigned limit[] = {0xF, 0xFF, 0xFFF, 0xFFFF};
    unsigned top = limit[rng() % 4];
    return 1 + rng() % top;
}

TEST(InetNtop, GeneratedAddressesMatchTheCLibrary) {
    std::mt19937 rng(20240607u);
    std::vector<Bytes> addrs;
    // Each zero run of every start and length, the other words non-zero or (sometimes)
    // zero too, so that several runs compete; and the same with word 5 forced to ffff,
    // which yields the IPv4-mapped form when the run covers words 0 to 4.
    for (int start = 0; start < 8; start++) {
        for (int len = 1; start + len <= 8; len++) {
            for (int trial = 0; trial < 300; trial++) {
                std::array<unsigned, 8> w{};
                for (int i = 0; i < 8; i++) {
                    bool in_run = i >= start && i < start + len;
                    w[i] = in_run ? 0 : (rng() % 4 == 0 ? 0 : nonzero_word(rng));
                }
                addrs.push_back(v6_words(w));
                if (start + len <= 5) {
                    w[5] = 0xFFFF;
                    addrs.push_back(v6_words(w));
                }
            }
        }
    }
    // The embedded dotted-quad forms with all kinds of last four bytes.
    for (int trial = 0; trial < 2000; trial++) {
        Bytes tail(4);
        for (auto &b : tail) b = (unsigned char)(rng() % 3 == 0 ? 0 : rng());
        Bytes compat(12, 0), mapped(10, 0);
        mapped.push_back(0xFF);
        mapped.push_back(0xFF);
        compat.insert(compat.end(), tail.begin(), tail.end());
        mapped.insert(mapped.end(), tail.begin(), tail.end());
        addrs.push_back(compat);
        addrs.push_back(mapped);
    }
    // Plain random bytes.
    for (int trial = 0; trial < 5000; trial++) {
        Bytes b(16);
        for (auto &x : b) x = (unsigned char)rng();
        addrs.push_back(b);
    }
    for (const Bytes &a : addrs) {
        std::string mine = ours(AF_INET6, a), theirs = libc(AF_INET6, a);
        ASSERT_EQ(mine, theirs) << "address " << testing::PrintToString(a);
    }
    for (int trial = 0; trial < 5000; trial++) {
        Bytes b(4);
        for (auto &x : b) x = (unsigned char)(rng() % 5 == 0 ? 0 : rng());
        ASSERT_EQ(ours(AF_INET, b), libc(AF_INET, b)) << testing::PrintToString(b);
    }
}

// Every size from 0 to well past the text: below n + 1 the call fails with ENOSPC and
// leaves dst alone; from n + 1 on it writes the text and zeros up to size, nothing after.
TEST(InetNtop, FitsTextAndZeroFillsUpToSize) {
    const unsigned char mark = 0xA5;
    for (const Known &k : known()) {
        SCOPED_TRACE(k.text);
        const size_t n = strlen(k.text);
        for (size_t size = 0; size <= n + 8; size++) {
            unsigned char buf[80];
            memset(buf, mark, sizeof buf);
            errno = 0;
            const char *r = inet_ntop_(k.af, k.addr.data(), (char *)buf, (socklen_t)size);
            if (size < n + 1) {
                EXPECT_EQ(r, nullptr) << "size " << size;
                EXPECT_EQ(errno, ENOSPC) << "size " << size;
                for (size_t i = 0; i < sizeof buf; i++) ASSERT_EQ(buf[i], mark) << "byte " << i;
                continue;
            }
            ASSERT_EQ(r, (const char *)buf) << "size " << size;
            EXPECT_EQ(std::string(r), k.text);
            for (size_t i = n; i < size; i++) ASSERT_EQ(buf[i], 0) << "size " << size << " byte " << i;
            for (size_t i = size; i < sizeof buf; i++) ASSERT_EQ(buf[i], mark) << "size " << size << " byte " << i;
        }
    }
}

TEST(InetNtop, ExactSizesFromTheTextLength) {
    struct Case { int af; Bytes addr; socklen_t fits, fails; };
    const Case cases[] = {
        {AF_INET, {1, 2, 3, 4}, 8, 7},
        {AF_INET, {255, 255, 255, 255}, 16, 15},
        {AF_INET6, Bytes(16, 0), 3, 2},
        {AF_INET6, v6_words({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}), 40, 39},
    };
    for (const Case &c : cases) {
        char buf[64];
        EXPECT_EQ(inet_ntop_(c.af, c.addr.data(), buf, c.fits), buf);
        errno = 0;
        EXPECT_EQ(inet_ntop_(c.af, c.addr.data(), buf, c.fails), nullptr);
        EXPECT_EQ(errno, ENOSPC);
    }
    // Zero fill of a large buffer after "::1".
    char big[48];
    memset(big, 'x', sizeof big);
    Bytes one = v6_bytes({1}, 15);
    ASSERT_EQ(inet_ntop_(AF_INET6, one.data(), big, sizeof big), big);
    EXPECT_STREQ(big, "::1");
    for (size_t i = 3; i < sizeof big; i++) EXPECT_EQ(big[i], 0) << "byte " << i;
}

TEST(InetNtop, OtherFamiliesFailWithoutWriting) {
    const unsigned char addr[16] = {1, 2, 3, 4};
    for (int af : {1, 0, -1, 3, 11, 17, AF_INET6 + AF_INET}) {
        char buf[64];
        memset(buf, 'x', sizeof buf);
        errno = 0;
        EXPECT_EQ(inet_ntop_(af, addr, buf, sizeof buf), nullptr) << "family " << af;
        EXPECT_EQ(errno, EAFNOSUPPORT) << "family " << af;
        for (char c : buf) ASSERT_EQ(c, 'x');
        // the family is judged before the size: size 0 still gives EAFNOSUPPORT
        errno = 0;
        EXPECT_EQ(inet_ntop_(af, addr, buf, 0), nullptr);
        EXPECT_EQ(errno, EAFNOSUPPORT);
    }
}

// Threads converting at once each get their own text: nothing is shared between calls.
TEST(InetNtop, ConcurrentCallsKeepTheirOwnTexts) {
    std::vector<std::thread> threads;
    std::vector<int> mismatches(6, 0);
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([t, &mismatches] {
            std::mt19937 rng(1000u + (unsigned)t);
            for (int i = 0; i < 20000; i++) {
                unsigned char a[16];
                for (auto &x : a) x = (unsigned char)(rng() % 2 ? 0 : rng());
                int af = i % 2 ? AF_INET6 : AF_INET;
                char mine[46], theirs[46];
                if (!inet_ntop_(af, a, mine, sizeof mine) || !inet_ntop(af, a, theirs, sizeof theirs) ||
                    strcmp(mine, theirs) != 0)
                    mismatches[t]++;
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < 6; t++) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
