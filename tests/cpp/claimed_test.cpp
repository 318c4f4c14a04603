// A block the simulated engine hands out with a length longer than the bytes a test gave:
// the bytes, then zeros up to the claimed length, and the inaccessible page right after
// it, so that a module reading past the engine's word still crashes under test.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "../../sim/sim.h"

namespace {

// Whether the byte at p can be read: write(2) reports EFAULT instead of crashing.
bool readable(const void *p) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    bool ok = write(fds[1], p, 1) == 1;
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    return ok || err != EFAULT;
}

TEST(ClaimedBlock, HoldsTheBytesThenZerosAndEndsAtTheClaimedLength) {
    const size_t claims[] = {3, 4, 4096, 4097, 65535};
    for (bool kept : {false, true}) {
        for (size_t claimed : claims) {
            const char *p = (const char *)sim::guarded_claimed("abc", 3, claimed, kept);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(memcmp(p, "abc", 3), 0);
            for (size_t i = 3; i < claimed; i++) ASSERT_EQ(p[i], 0) << "claimed " << claimed;
            EXPECT_TRUE(readable(p + claimed - 1));
            EXPECT_FALSE(readable(p + claimed)) << "claimed " << claimed;
        }
    }
    // a claim shorter than the bytes: the block is as long as the bytes
    const char *p = (const char *)sim::guarded_claimed("abcdef", 6, 2);
    EXPECT_EQ(memcmp(p, "abcdef", 6), 0);
    EXPECT_FALSE(readable(p + 6));
    sim::reset_all();
}

}  // namespace
