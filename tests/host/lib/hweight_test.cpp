// Software population counts against a bit-by-bit count.
#include <gtest/gtest.h>

#include <random>

#include <varnu/hweight.h>

using namespace varnu;

namespace {

// Adds the lowest bit and shifts it out until v is zero. Narrower unsigned arguments widen with
// zeros, so no extra ones appear.
unsigned slow_count(u64 v)
{
    unsigned n = 0;
    for (; v; v >>= 1)
        n += v & 1;
    return n;
}

TEST(Hweight, MatchesABitByBitCount)
{
    EXPECT_EQ(__sw_hweight32(0xFFFFFFFFu), 32u);
    // Three bits in each half: a count that missed the upper word would give 3, not 6.
    EXPECT_EQ(__sw_hweight64(0x0000000700000007ull), 6u);
    EXPECT_EQ(__sw_hweight8(0x1ff), 8u) << "only the low byte counts";
    EXPECT_EQ(__sw_hweight16(0x1ffff), 16u);
    EXPECT_EQ(__sw_hweight64(~0ull), 64u);
    std::mt19937_64 rng(7);
    for (int i = 0; i < 10000; i++) {
        u64 v = rng();
        ASSERT_EQ(__sw_hweight64(v), slow_count(v));
        ASSERT_EQ(__sw_hweight32(unsigned(v)), slow_count(u32(v)));
        // The 16-bit and 8-bit functions receive 32 bits of v and must ignore the excess.
        ASSERT_EQ(__sw_hweight16(unsigned(v)), slow_count(u16(v)));
        ASSERT_EQ(__sw_hweight8(unsigned(v)), slow_count(u8(v)));
        ASSERT_EQ(hweight32(unsigned(v)), __sw_hweight32(unsigned(v)));
    }
}

}  // namespace
