// The time base's fixed-point conversion: 128-by-32 division, the high half of a 64x64
// product, the scale and shift chosen for a frequency, and ticks to nanoseconds.
#include <gtest/gtest.h>

#include <varnu/sched_clock.h>

using namespace varnu;

namespace {

// The references need a 128-bit type, which 32-bit hosts lack; the 64-bit build runs these.
#ifdef __SIZEOF_INT128__
using u128 = unsigned __int128;

TEST(FixedPoint, DivideAndMultiplyMatchWideArithmetic)
{
    const struct {
        u64 hi, lo;
        u32 d;
    } divs[] = {
        {1000000000ull, 0, 125000000}, {1000000000ull, 0, 400000000}, {~0ull, ~0ull, 3},
        {0, 5, 7}, {0x123456789abcdefull, 0xfedcba9876543210ull, 0xffffffffu}, {1, 0, 1},
    };
    for (const auto& c : divs) {
        u128 n = (u128(c.hi) << 64) | c.lo;
        u128 q = n / c.d;
        u128_quotient got = divide_u128_by_u32(c.hi, c.lo, c.d);
        EXPECT_EQ(got.high, u64(q >> 64)) << c.hi << ":" << c.lo << "/" << c.d;
        EXPECT_EQ(got.low, u64(q)) << c.hi << ":" << c.lo << "/" << c.d;
    }

    const u64 vals[] = {0, 1, 0xffffffffull, 0x100000000ull, ~0ull, 0x8000000000000000ull,
                        0x123456789abcdefull, 1ull << 63 | 12345};
    for (u64 a : vals)
        for (u64 b : vals)
            EXPECT_EQ(mul_u64_high(a, b), u64((u128(a) * b) >> 64)) << a << " * " << b;
}

TEST(FixedPoint, ScaleFor125MHzIsExact)
{
    u64 scale;
    u32 shift;
    tb_scale_from_freq(125000000, &scale, &shift);
    EXPECT_EQ(scale, 1ull << 63);
    EXPECT_EQ(shift, 4u);
    EXPECT_EQ(tb_ticks_to_ns(125000000, scale, shift), 1000000000ull);
}

TEST(FixedPoint, TicksConvertToNanosecondsAcrossFrequencies)
{
    // Never ahead of the exact value, and behind it by less than the shift's step.
    const u32 freqs[] = {400000000, 125000000, 33333333, 1000000, 1500000000};
    const u64 ticks[] = {0, 1, 999, 400000000, 0x100000000ull, 1ull << 50};
    for (u32 f : freqs) {
        u64 scale;
        u32 shift;
        tb_scale_from_freq(f, &scale, &shift);
        for (u64 t : ticks) {
            u64 exact = u64(u128(t) * 1000000000u / f);
            u64 got = tb_ticks_to_ns(t, scale, shift);
            EXPECT_LE(got, exact) << f << " Hz, " << t << " ticks";
            EXPECT_LT(exact - got, (2ull << shift) + (exact >> 40)) << f << " Hz, " << t << " ticks";
        }
    }
}

#endif  // __SIZEOF_INT128__

// The scheduler clock's shortcut for a factor whose lower word is 0 gives tb_ticks_to_ns's
// nanoseconds to the last bit; the emulator's and the boards' rates take it, an odd rate not.
TEST(FixedPoint, UpperWordConversionMatchesForWholeAndBinaryFractionRates)
{
    const struct {
        u32 freq;
        bool upper_only;
    } rates[] = {
        {400000000, true}, {125000000, true}, {100000000, true}, {50000000, true},
        {1000000, true},   {1, true},         {33333333, false}, {41666666, false},
    };
    const u64 ticks[] = {0, 1, 999, 0xffffffffull, 0x100000000ull, 0x123456789abcdefull,
                         1ull << 50, ~0ull >> 8};
    for (const auto& r : rates) {
        u64 scale;
        u32 shift;
        tb_scale_from_freq(r.freq, &scale, &shift);
        EXPECT_LT(shift, 32u) << r.freq << " Hz";
        EXPECT_EQ(u32(scale) == 0, r.upper_only) << r.freq << " Hz";
        if (u32(scale))
            continue;
        for (u64 t : ticks)
            EXPECT_EQ(tb_ticks_to_ns_upper(t, u32(scale >> 32), shift), tb_ticks_to_ns(t, scale, shift))
                << r.freq << " Hz, " << t << " ticks";
    }
}

}  // namespace
