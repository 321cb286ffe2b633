// 64-bit division helpers and the integer arithmetic library, checked against the host's
// native 64- and 128-bit arithmetic.

// The standard headers come first: the kernel's attribute macros (__init and the like)
// would otherwise rewrite identifiers inside them.
#include <gtest/gtest.h>

#include <host_console.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <optional>
#include <string>

#include <varnu/math.h>
#include <varnu/math64.h>
#include <varnu/time64.h>
#include <varnu/printk.h>

namespace {

using namespace varnu;

// Compares each arithmetic helper with an independent answer: native operators, the standard
// library, or an inequality that defines the result. Most tests pair a table of edge values with a
// seeded random loop, so failures can be repeated. The random source spreads its values over bit
// lengths and keeps to ranges in which the native reference is itself well defined. Near the end,
// a pair of capture functions collects console output around a call to check when a warning is
// printed.
constexpr u64 U64_MAX = std::numeric_limits<u64>::max();
constexpr s64 S64_MIN = std::numeric_limits<s64>::min();
constexpr s64 S64_MAX = std::numeric_limits<s64>::max();
constexpr s32 S32_MIN = std::numeric_limits<s32>::min();

// Random values of random bit length, so that small and large operands, and every path
// through the helpers, turn up equally often.
class wide_random {
public:
    explicit wide_random(u32 seed) : rng_(seed) {}

    u64 u64_bits(int min_bits = 0, int max_bits = 64)
    {
        // The length is drawn first and the value second, so a 3-bit number is as likely as a
        // 60-bit one. For 3 bits the mask is 7 and the forced top bit is 4, giving 4 to 7.
        int bits = std::uniform_int_distribution<int>(min_bits, max_bits)(rng_);
        if (bits == 0)
            return 0;
        u64 v = rng_();
        // Shifting a 64-bit value by 64 is undefined, so the full width bypasses the mask.
        v = bits == 64 ? v : v & ((u64(1) << bits) - 1);
        return v | (u64(1) << (bits - 1));  // exactly `bits` long
    }

    // A minimum of one bit guarantees at least 1, which makes these values usable as divisors.
    u32 u32_nonzero() { return u32(u64_bits(1, 32)); }
    u64 u64_nonzero() { return u64_bits(1, 64); }

    s64 s64_any()
    {
        // Stopping at 63 bits keeps the negation in range. S64_MIN is therefore never returned and
        // has to come from the tables.
        u64 v = u64_bits(0, 63);
        return (rng_() & 1) ? -s64(v) : s64(v);
    }

private:
    std::mt19937_64 rng_;
};

// Divisors and dividends at the edges of the word-by-word long division.
const u32 edge_divisors[] = {1, 2, 3, 7, 10, 1000, 0xfffe, 0xffff, 0x10000, 0x10001, 0x7fffffff,
                             0x80000000, 0x80000001, 0xfffffffe, 0xffffffff};
const u64 edge_dividends[] = {0, 1, 0xffffffff, 0x100000000, 0xffffffffffff, 0x8000000000000000,
                              0xfffffffeffffffff, 0xffffffff00000000, U64_MAX};

TEST(MathDiv64Test, DivideInPlaceMatchesNative)
{
    auto check = [](u64 n, u32 d) {
        u64 q = n;
        // The quotient replaces the dividend in place and the remainder is returned, so the
        // original n must be kept for the comparison.
        u32 r = __div64_32(&q, d);
        ASSERT_EQ(q, n / d) << n << " / " << d;
        ASSERT_EQ(r, n % d) << n << " % " << d;

        u32 r2 = 0;
        ASSERT_EQ(u64_div_rem32(n, d, &r2), n / d) << n << " / " << d;
        ASSERT_EQ(r2, n % d);
        ASSERT_EQ(div_u64(n, d), n / d);
        // The small variant is tried just for divisors that fit in 16 bits.
        if (d <= 0xffff)
            ASSERT_EQ(div_u64_small(n, d), n / d) << n << " / " << d;
    };
    for (u64 n : edge_dividends)
        for (u32 d : edge_divisors) {
            check(n, d);
            // The high word just below and at the divisor.
            check((u64(d - 1) << 32) | 0xffffffff, d);
            // With the high word equal to d the quotient is exactly 2^32, the first to need a high
            // word; the dividend one lower, checked above, gives 2^32 - 1.
            check(u64(d) << 32, d);
        }
    wide_random rnd(1);
    for (int i = 0; i < 200000; i++)
        check(rnd.u64_bits(), rnd.u32_nonzero());
}

// The millisecond one divides by 2^6 first and then by 15625: the two floors must give the
// floor of the whole division, remainders that straddle a multiple of 64 included.
TEST(MathDiv64Test, NanosecondsToMicrosecondsAndMilliseconds)
{
    auto check = [](u64 ns) {
        ASSERT_EQ(ns_to_us(ns), ns / 1000) << ns;
        ASSERT_EQ(ns_to_ms(ns), ns / 1000000) << ns;
    };
    for (u64 ns : edge_dividends) {
        check(ns);
        // This moves to the last nanosecond of the same millisecond, where rounding up by mistake
        // would show. For U64_MAX the sum wraps to a small number, which is still a valid input.
        check(ns - ns % 1000000 + 999999);
    }
    // The last entry is the largest whole number of milliseconds that a u64 can hold in
    // nanoseconds, with room for the 64 added below.
    for (u64 ms : {u64(1), u64(4295), u64(0xffffffff), u64(18446744073709)}) {
        check(ms * 1000000 - 1);
        check(ms * 1000000);
        // A million is a multiple of 64, so adding 63 stays in the same group of 64 and adding 64
        // enters the next.
        check(ms * 1000000 + 63);
        check(ms * 1000000 + 64);
    }
    wide_random rnd(3);
    for (int i = 0; i < 100000; i++)
        check(rnd.u64_bits());
}

TEST(MathDiv64Test, IterativeDivisionForSmallQuotients)
{
    u64 rem = 1;
    EXPECT_EQ(iter_div_u64_rem(999'999'999, 1'000'000'000, &rem), 0u);
    EXPECT_EQ(rem, 999'999'999u);
    EXPECT_EQ(iter_div_u64_rem(3'000'000'001, 1'000'000'000, &rem), 3u);
    EXPECT_EQ(rem, 1u);

    wide_random rnd(2);
    std::mt19937 rng(2);
    for (int i = 0; i < 5000; i++) {
        u32 d = rnd.u32_nonzero();
        u64 q = rng() % 300;
        // The offset is smaller than d, so the quotient is exactly q, at most 299.
        u64 n = q * d + rng() % d;
        ASSERT_EQ(iter_div_u64_rem(n, d, &rem), u32(n / d));
        ASSERT_EQ(rem, n % d);
    }
}

TEST(MathDiv64Test, SignedBy32TruncatesTowardZero)
{
    struct signed_case {
        s64 dividend;
        s32 divisor;
        s64 quotient;
        s32 remainder;
    };
    // The remainder takes the sign of the dividend: -7 / 2 gives -3 and -1, while 7 / -2 gives -3
    // and 1.
    const signed_case cases[] = {
        {-7, 2, -3, -1},
        {7, -2, -3, 1},
        {-7, -2, 3, -1},
        {7, 2, 3, 1},
        {0, -5, 0, 0},
        {S64_MIN, 2, S64_MIN / 2, 0},
        {S64_MIN, S32_MIN, S64_MIN / S32_MIN, 0},
        {S64_MIN + 1, S32_MIN, (S64_MIN + 1) / S32_MIN, s32((S64_MIN + 1) % S32_MIN)},
        {S64_MAX, -1, -S64_MAX, 0},
        {S64_MAX, S32_MIN, S64_MAX / S32_MIN, s32(S64_MAX % S32_MIN)},
    };
    for (const auto& c : cases) {
        // None of the expected remainders is 12345, so a remainder that was never written is
        // noticed.
        s32 r = 12345;
        EXPECT_EQ(div_s64_rem(c.dividend, c.divisor, &r), c.quotient)
            << c.dividend << " / " << c.divisor;
        EXPECT_EQ(r, c.remainder) << c.dividend << " % " << c.divisor;
        EXPECT_EQ(div_s64(c.dividend, c.divisor), c.quotient);
    }

    wide_random rnd(3);
    for (int i = 0; i < 100000; i++) {
        s64 n = rnd.s64_any();
        // One to 31 bits gives a positive divisor that can be negated. Since n is never S64_MIN, a
        // divisor of -1 cannot overflow the native division either.
        s32 d = s32(rnd.u64_bits(1, 31));
        if (i & 1)
            d = -d;
        s32 r;
        ASSERT_EQ(div_s64_rem(n, d, &r), n / d) << n << " / " << d;
        ASSERT_EQ(r, n % d) << n << " % " << d;
    }
}

TEST(MathDiv64Test, SixtyFourBitDivisorMatchesNative)
{
    struct wide_case {
        u64 dividend;
        u64 divisor;
    };
    const wide_case cases[] = {
        {U64_MAX, 0x100000001},  // the estimate path with one correction: 2^32 - 1
        {U64_MAX, U64_MAX},
        {U64_MAX - 1, U64_MAX},
        {U64_MAX, 0x8000000000000000},
        {0x100000000, 0x100000001},
        {0x100000001, 0x100000001},
        {0, 0x100000000},
        {U64_MAX, 1},
        {12345, 0xffffffff},
    };
    auto check = [](u64 n, u64 d) {
        u64 r = 1;
        ASSERT_EQ(div64_u64_rem(n, d, &r), n / d) << n << " / " << d;
        ASSERT_EQ(r, n % d) << n << " % " << d;
        ASSERT_EQ(div64_u64(n, d), n / d) << n << " / " << d;
    };
    // The answer is written out because 2^64 - 1 = (2^32 - 1) * (2^32 + 1), so this check does not
    // lean on the native operator.
    EXPECT_EQ(div64_u64(U64_MAX, 0x100000001), 0xffffffffu);
    for (const auto& c : cases)
        check(c.dividend, c.divisor);

    wide_random rnd(4);
    for (int i = 0; i < 200000; i++) {
        // The factor's bit length is limited to what d leaves free, so their product fits in 64
        // bits. Of the dividends built this way, odd i gives the exact multiple and even i one
        // less; a zero factor less one wraps to U64_MAX, which is fine as input.
        u64 d = rnd.u64_nonzero();
        // Dividends near multiples of the divisor, where an off-by-one estimate shows.
        u64 n = (i % 3 == 0) ? d * rnd.u64_bits(0, 64 - std::bit_width(d)) + (i % 2) - 1
                             : rnd.u64_bits();
        check(n, d);
    }
}

TEST(MathDiv64Test, SignedBy64TruncatesTowardZero)
{
    struct signed_case {
        s64 dividend;
        s64 divisor;
    };
    // S64_MIN / -1 has to stay out of this table, because the native division used as reference
    // would overflow.
    const signed_case cases[] = {
        {-7, 2}, {7, -2}, {-7, -2}, {S64_MIN, 1}, {S64_MIN, S64_MIN}, {S64_MAX, S64_MIN},
        {S64_MIN, S64_MAX}, {S64_MIN, -0x100000001}, {-1, S64_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(div64_s64(c.dividend, c.divisor), c.dividend / c.divisor)
            << c.dividend << " / " << c.divisor;
    // A literal answer pins the rounding direction: flooring would give -4.
    EXPECT_EQ(div64_s64(-7, 2), -3);

    wide_random rnd(5);
    for (int i = 0; i < 100000; i++) {
        s64 n = rnd.s64_any();
        s64 d = rnd.s64_any();
        // Zero bits is a possible draw here, unlike in the tests that ask for nonzero divisors.
        if (d == 0)
            continue;
        ASSERT_EQ(div64_s64(n, d), n / d) << n << " / " << d;
    }
}

TEST(MathGcdTest, GcdAndLcm)
{
    struct gcd_case {
        u32 a, b, gcd, lcm, lcm_not_zero;
    };
    // With one zero operand lcm is 0, while lcm_not_zero returns the other operand; two zeros give
    // 0 for both. The wrapping case keeps the low 32 bits: 0x10000 * 0x10001 is 0x100010000, so
    // 0x10000 is expected.
    const gcd_case cases[] = {
        {12, 18, 6, 36, 36},
        {0, 5, 5, 0, 5},
        {5, 0, 5, 0, 5},
        {0, 0, 0, 0, 0},
        {4, 6, 2, 12, 12},
        {0, 6, 6, 0, 6},
        {4, 0, 4, 0, 4},
        {1, 0xffffffff, 1, 0xffffffff, 0xffffffff},
        {0x80000000, 0x40000000, 0x40000000, 0x80000000, 0x80000000},
        {48, 48, 48, 48, 48},
        {0x10000, 0x10001, 1, 0x10000u * 0x10001u, 0x10000u * 0x10001u},  // wraps
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
        EXPECT_EQ(gcd(c.a, c.b), c.gcd);
        EXPECT_EQ(lcm(c.a, c.b), c.lcm);
        EXPECT_EQ(lcm_not_zero(c.a, c.b), c.lcm_not_zero);
    }

    wide_random rnd(6);
    for (int i = 0; i < 100000; i++) {
        // Common powers of two and common odd factors, so the result is rarely 1.
        u32 common = u32(rnd.u64_bits(0, 12)) << (i % 8);
        u32 a = u32(rnd.u64_bits(0, 20)) * (common | 1);
        u32 b = u32(rnd.u64_bits(0, 20)) * (common | 1);
        u32 g = std::gcd(a, b);
        ASSERT_EQ(gcd(a, b), g) << a << ", " << b;
        // Pairs with a zero are left to the table, as two zeros would make g zero and the division
        // below invalid.
        if (a && b) {
            ASSERT_EQ(lcm(a, b), u32((a / g) * b));
        }
    }
}

TEST(MathPowTest, PowersWrapModulo2To64)
{
    struct pow_case {
        u64 base;
        u32 exponent;
        u64 result;
    };
    // U64_MAX acts as -1 modulo 2^64, so its square is 1 and its cube is U64_MAX again. 2^64 wraps
    // to 0, and a zero exponent gives 1 even for base 0.
    const pow_case cases[] = {
        {3, 0, 1}, {0, 0, 1}, {0, 5, 0}, {2, 63, u64(1) << 63}, {2, 64, 0},
        {10, 19, 10000000000000000000u}, {U64_MAX, 2, 1}, {U64_MAX, 3, U64_MAX},
        {7, 1, 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(int_pow(c.base, c.exponent), c.result) << c.base << "^" << c.exponent;

    wide_random rnd(7);
    for (int i = 0; i < 2000; i++) {
        u64 base = rnd.u64_bits();
        u32 e = u32(i % 150);
        // The reference multiplies one step at a time; unsigned overflow wraps, which is the very
        // behaviour under test.
        u64 expect = 1;
        for (u32 k = 0; k < e; k++)
            expect *= base;
        ASSERT_EQ(int_pow(base, e), expect) << base << "^" << e;
    }
}

TEST(MathSqrtTest, FloorOfTheSquareRoot)
{
    struct sqrt_case {
        u32 x, root;
    };
    // 0xfffe0001 is 65535 squared, so it and the value just below it show the root changing from
    // 65534 to 65535.
    const sqrt_case cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4},
                               {0xfffe0001, 65535}, {0xfffe0000, 65534}, {0xffffffff, 65535}};
    for (const auto& c : cases)
        EXPECT_EQ(int_sqrt(c.x), c.root) << c.x;

    EXPECT_EQ(int_sqrt64(U64_MAX), 0xffffffffu);
    EXPECT_EQ(int_sqrt64(0xfffffffe00000001), 0xffffffffu);
    EXPECT_EQ(int_sqrt64(0xfffffffe00000000), 0xfffffffeu);
    EXPECT_EQ(int_sqrt64(u64(1) << 32), 0x10000u);
    EXPECT_EQ(int_sqrt64(15), 3u);

    wide_random rnd(8);
    for (int i = 0; i < 100000; i++) {
        u32 x = u32(rnd.u64_bits(0, 32));
        // The root is held in 64 bits so that (y + 1) squared can reach 2^32 for a root of 65535
        // without wrapping.
        u64 y = int_sqrt(x);
        ASSERT_TRUE(y * y <= x && (y + 1) * (y + 1) > x) << x << " -> " << y;

        u64 x64 = rnd.u64_bits();
        u64 y64 = int_sqrt64(x64);
        // A root below 2^32 squares exactly in 64 bits; the next one up may be 2^32 itself.
        ASSERT_TRUE(y64 < (u64(1) << 32) && y64 * y64 <= x64 &&
                    (y64 + 1 == (u64(1) << 32) || (y64 + 1) * (y64 + 1) > x64))
            << x64 << " -> " << y64;
        // Just below and at a perfect square.
        u64 k = rnd.u64_bits(1, 32);
        ASSERT_EQ(int_sqrt64(k * k), k);
        // k is at least 1, so the subtraction cannot go below zero; for k = 1 it checks that the
        // root of 0 is 0.
        ASSERT_EQ(int_sqrt64(k * k - 1), k - 1);
    }
}

TEST(MathReciprocalTest, ReciprocalOfSeven)
{
    struct reciprocal_value r = reciprocal_value(7);
    // 613566757 is 2^32 / 7 rounded up. With t = (a * m) >> 32, the value (t + ((a - t) >> 1)) >>
    // 2 gives the quotient: for a = 7, t is 1, then 1 + 3 = 4, and 4 >> 2 = 1.
    EXPECT_EQ(r.m, 613566757u);
    EXPECT_EQ(r.sh1, 1);
    EXPECT_EQ(r.sh2, 2);
    for (u32 a : {0u, 6u, 7u, 8u, 0x7ffffffeu, 0xfffffffau, 0xfffffffbu, 0xffffffffu})
        EXPECT_EQ(reciprocal_divide(a, r), a / 7) << a;
}

TEST(MathReciprocalTest, DivisionIsExactForEveryDividend)
{
    std::vector<u32> divisors = {1, 2, 3, 5, 7, 641, 0x7fffffff, 0x80000000, 0x80000001,
                                 0xfffffffe, 0xffffffff};
    wide_random rnd(9);
    for (int i = 0; i < 2000; i++)
        divisors.push_back(rnd.u32_nonzero());
    for (u32 d : divisors) {
        struct reciprocal_value r = reciprocal_value(d);
        // The dividends surround the divisor and the top of the range. For d = 0xffffffff, d + 1
        // wraps to 0, which is just another valid dividend.
        for (u32 a : {0u, 1u, d - 1, d, d + 1, 0xffffffffu - d, 0xfffffffeu, 0xffffffffu})
            ASSERT_EQ(reciprocal_divide(a, r), a / d) << a << " / " << d;
        for (int j = 0; j < 200; j++) {
            u32 a = u32(rnd.u64_bits(0, 32));
            ASSERT_EQ(reciprocal_divide(a, r), a / d) << a << " / " << d;
        }
    }
}

// The quotient through an advanced reciprocal: a * (2^32 * is_wide_m + m) >> (32 + sh).
u64 divide_adv(u32 a, const struct reciprocal_value_adv& r)
{
    // (2^32 * w + m) * a >> 32 is w * a + (m * a >> 32) exactly, and fits in 64 bits.
    u64 high = u64(r.is_wide_m) * a + ((u64(r.m) * a) >> 32);
    return high >> r.sh;
}

TEST(MathReciprocalTest, AdvancedReciprocalIsExactToItsPrecision)
{
    // Divisors stop at 2^31, as larger ones trigger the warning tested separately.
    std::vector<u32> divisors = {1, 2, 3, 7, 10, 641, 0x7fffffff, 0x80000000};
    wide_random rnd(10);
    for (int i = 0; i < 1000; i++)
        divisors.push_back(u32(rnd.u64_bits(1, 31)));
    bool saw_wide = false, saw_narrow = false;
    for (u32 d : divisors) {
        for (u8 prec : {u8(8), u8(16), u8(24), u8(32)}) {
            struct reciprocal_value_adv r = reciprocal_value_adv(d, prec);
            // The exponent is log2 of d rounded up: both 7 and 8 give 3, and 1 gives 0.
            ASSERT_EQ(r.exp, std::bit_width(d - 1)) << d;
            ASSERT_LE(r.sh, r.exp);
            (r.is_wide_m ? saw_wide : saw_narrow) = true;
            u64 top = prec == 32 ? 0xffffffffu : (u64(1) << prec) - 1;
            for (u64 a : {u64(0), u64(d - 1), u64(d), top, top - 1}) {
                // The result is promised just for dividends of up to prec bits. With d = 641 and 8
                // bits, 640 and 641 lie above the top value of 255 and are skipped.
                if (a <= top) {
                    ASSERT_EQ(divide_adv(u32(a), r), a / d)
                        << a << " / " << d << " prec " << int(prec);
                }
            }
            for (int j = 0; j < 100; j++) {
                u32 a = u32(rnd.u64_bits(0, prec));
                ASSERT_EQ(divide_adv(a, r), a / d) << a << " / " << d << " prec " << int(prec);
            }
        }
    }
    // Both multiplier widths occur among these divisors.
    EXPECT_TRUE(saw_wide);
    EXPECT_TRUE(saw_narrow);
}

// Declared before the capture that holds its address, so it is also destroyed after it.
std::string printed;

// Being optional lets the capture object begin and end in two separate functions, not with a
// scope.
std::optional<host::console_capture> capturing;

void capture()
{
    capturing.emplace(&printed);
}

// Ends a capture. A warning text without a newline waits in the log's continuation buffer;
// an empty continuation line completes it (and stores nothing when nothing waits).
void stop_capture()
{
    // The newline has to be printed while the capture is still active, or the completed text would
    // miss the string.
    printk(KERN_CONT "\n");
    capturing.reset();
}

TEST(MathReciprocalTest, AdvancedReciprocalWarnsAboveTwoTo31)
{
    // The string is shared by both halves of the test, so it is emptied before each capture.
    printed.clear();
    capture();
    struct reciprocal_value_adv r = reciprocal_value_adv(0x80000001, 32);
    stop_capture();
    EXPECT_EQ(r.exp, 32);
    EXPECT_NE(printed.find("ceil(log2(0x80000001)) == 32, reciprocal_value_adv doesn't "
                           "support such divisor"),
              std::string::npos)
        << printed;

    printed.clear();
    capture();
    // 2^31 is the largest divisor that must stay quiet. The result is dropped because just the
    // console output matters here.
    reciprocal_value_adv(0x80000000, 32);
    stop_capture();
    EXPECT_EQ(printed, "");
}

TEST(MathRationalTest, BestConvergentWithinLimits)
{
    struct rational_case {
        u32 n, d, max_n, max_d, best_n, best_d;
    };
    // The convergents of 31415/10000 run 3/1, 22/7, 311/99, 333/106, 2975/947. A limit of 100
    // stops at 22/7 because 311 is too large, and a limit of 1000 stops at 333/106.
    const rational_case cases[] = {
        {31415, 10000, 100, 100, 22, 7},
        {31415, 10000, 0, 100, 0, 1},       // no numerator allowed
        {5, 0, 100, 100, 1, 0},             // infinite
        {0, 5, 100, 100, 0, 1},
        {6, 8, 10, 10, 3, 4},               // reduced
        {1, 3, 10, 100, 1, 3},
        {1, 3, 10, 2, 0, 1},                // 1/3 does not fit: the previous convergent
        {31415, 10000, 1000, 1000, 333, 106},
        {31415926, 10000000, 0xffffffff, 0xffffffff, 15707963, 5000000},
        {0xffffffff, 1, 0xffffffff, 0xffffffff, 0xffffffff, 1},
        {0xffffffff, 0xfffffffe, 0xffffffff, 0xffffffff, 0xffffffff, 0xfffffffe},
        // The first convergent already exceeds the limit: only the initial 1/0 remains.
        {500, 1, 100, 100, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << "/" << c.d << " max " << c.max_n << "/"
                                        << c.max_d);
        // No expected value is 12345, so an output left unwritten fails the comparison, even in
        // cases where the right answer is 0.
        u32 bn = 12345, bd = 12345;
        rational_best_approximation(c.n, c.d, c.max_n, c.max_d, &bn, &bd);
        EXPECT_EQ(bn, c.best_n);
        EXPECT_EQ(bd, c.best_d);
    }
}

}  // namespace
