// Tracked numbers: the fixed results the verifier relies on (ranges, carries, shifts, casts,
// alignment and containment), and soundness of the arithmetic: every concrete result of
// concrete members of the operands is admitted by the operation's result.
#include <gtest/gtest.h>

#include <varnu/tnum.h>

#include <cstring>
#include <functional>

namespace varnu {
namespace {

constexpr u64 ALL = ~0ull;

// Uses non-fatal EXPECT checks, so a wrong row in a table doesn't hide the rows after it; the
// label passed in tells which row failed.
void expect_tnum(tnum got, tnum want, const char* what)
{
    EXPECT_EQ(got.value, want.value) << what;
    EXPECT_EQ(got.mask, want.mask) << what;
    EXPECT_EQ(got.value & got.mask, 0u) << what << ": a bit both known one and unknown";
}

TEST(TnumFixed, RangesAndArithmetic)
{
    // Each row is a value of known ones and a mask of unknown bits. The calls run while the array
    // is initialised, before the first check. For the range 3 to 4, 0b011 and 0b100 differ from
    // bit 2 down, so all three low bits become unknown: {0, 7}, which also admits 0 and 5.
    // Likewise (0 or 1) + 1 is 1 or 2, so bits 0 and 1 both vary.
    struct {
        const char* what;
        tnum got, want;
    } cases[] = {
        {"range of all 64-bit numbers", tnum_range(0, ALL), {0, ALL}},
        {"range whose ends differ in bit 63", tnum_range(5, 0x8000000000000000ull), {0, ALL}},
        {"single-number range", tnum_range(5, 5), tnum_const(5)},
        {"byte range", tnum_range(0, 255), {0, 0xff}},
        {"aligned block", tnum_range(0x1000, 0x1fff), {0x1000, 0xfff}},
        {"range across a power of two", tnum_range(3, 4), {0, 7}},
        {"range below bit 63", tnum_range(0, 0x7fffffffffffffffull), {0, 0x7fffffffffffffffull}},
        {"1 + 1", tnum_add(tnum_const(1), tnum_const(1)), tnum_const(2)},
        {"(0 or 1) + 1 may carry", tnum_add({0, 1}, tnum_const(1)), {0, 3}},
        {"add wraps", tnum_add(tnum_const(ALL), tnum_const(2)), tnum_const(1)},
        {"0 - unknown byte borrows through every bit", tnum_sub(tnum_const(0), {0, 0xff}), {0, ALL}},
        {"constant difference", tnum_sub(tnum_const(10), tnum_const(3)), tnum_const(7)},
        {"sub wraps", tnum_sub(tnum_const(0), tnum_const(1)), tnum_const(ALL)},
        {"and with 0", tnum_and({0x10, 0xef}, tnum_const(0)), tnum_const(0)},
        {"and keeps known ones", tnum_and({0xf0, 0x0f}, tnum_const(0x3c)), {0x30, 0x0c}},
        {"or with all ones", tnum_or({0x10, 0xef}, tnum_const(ALL)), tnum_const(ALL)},
        {"or of unknown and known", tnum_or({0, 0xff}, tnum_const(0x0f)), {0x0f, 0xf0}},
        {"constant product", tnum_mul(tnum_const(6), tnum_const(7)), tnum_const(42)},
        {"product wraps", tnum_mul(tnum_const(1ull << 63), tnum_const(2)), tnum_const(0)},
        {"product with constant 0", tnum_mul({0x10, 0xef}, tnum_const(0)), tnum_const(0)},
        {"constant 0 times unknown", tnum_mul(tnum_const(0), tnum_unknown), tnum_const(0)},
        {"product by 4 keeps low zeros", tnum_mul({0, 3}, tnum_const(4)), {0, 0xc}},
        {"intersect", tnum_intersect({0x10, 0x0f}, {0x04, 0xf3}), {0x14, 0x03}},
        {"intersect with unknown", tnum_intersect(tnum_unknown, {8, 7}), {8, 7}},
    };
    for (auto& c : cases)
        expect_tnum(c.got, c.want, c.what);
}

TEST(TnumFixed, ShiftsAndCasts)
{
    // The last arshift argument is the operand width, which decides where the sign sits. With
    // 0x80000000 shifted by 4, width 32 copies bit 31 down and gives 0xf8000000 with a zero high
    // word, while width 64 sees a positive number and gives 0x8000000. An unknown sign spreads as
    // unknown bits: bit 31 shifted by 4 leaves bits 27 to 31 unknown.
    struct {
        const char* what;
        tnum got, want;
    } cases[] = {
        {"lshift moves unknown bits up", tnum_lshift({1, 2}, 4), {0x10, 0x20}},
        {"lshift drops the top", tnum_lshift({1ull << 63, 1ull << 62}, 1), {0, 1ull << 63}},
        {"rshift fills known zeros", tnum_rshift({0, ALL}, 60), {0, 0xf}},
        {"rshift by 0", tnum_rshift({0x12, 0x0c}, 0), {0x12, 0x0c}},
        {"arshift 32 of known sign", tnum_arshift({0x80000000, 0}, 4, 32), {0xf8000000, 0}},
        {"arshift 64 of the same", tnum_arshift({0x80000000, 0}, 4, 64), {0x8000000, 0}},
        {"arshift 32 ignores the high word", tnum_arshift({0xffffffff00000010ull, 0}, 4, 32), {1, 0}},
        {"arshift 32 of unknown sign", tnum_arshift({0, 0x80000000}, 4, 32), {0, 0xf8000000}},
        {"arshift 64 of unknown sign", tnum_arshift({0, 1ull << 63}, 60, 64), {0, ALL << 3}},
        {"arshift 64 of known sign", tnum_arshift({1ull << 63, 0xff}, 4, 64), {0xf800000000000000ull, 0xf}},
        {"cast to 1 byte", tnum_cast({0x1000000ff, 0x200000000}, 1), tnum_const(0xff)},
        {"cast to 4 bytes", tnum_cast({0x1000000ff, 0x200000000}, 4), tnum_const(0xff)},
        {"cast to 2 bytes keeps unknown low bits", tnum_cast({0x10000, 0xf00f}, 2), {0, 0xf00f}},
        {"cast to 8 bytes keeps everything", tnum_cast({0x1000000ff, 0x200000000}, 8),
         {0x1000000ff, 0x200000000}},
    };
    for (auto& c : cases)
        expect_tnum(c.got, c.want, c.what);
}

TEST(TnumPredicates, AlignmentAndContainment)
{
    // {0x10, 0x20} is either 16 or 48: both are multiples of 16, neither of 64.
    EXPECT_TRUE(tnum_is_aligned({0x10, 0x20}, 16));
    EXPECT_FALSE(tnum_is_aligned({0x10, 0x20}, 64));
    EXPECT_FALSE(tnum_is_aligned({0, 1}, 2)) << "an unknown low bit may be set";
    // Sizes 0 and 1 ask for no alignment, so even a number with known or unknown low bits passes.
    for (tnum t : {tnum{3, 4}, tnum_unknown, tnum_const(7)}) {
        EXPECT_TRUE(tnum_is_aligned(t, 0));
        EXPECT_TRUE(tnum_is_aligned(t, 1));
    }

    // The first argument is the container: tnum_in(a, b) holds when a admits whatever b admits, so
    // swapping the arguments changes the answer.
    for (tnum b : {tnum_const(0), tnum_const(ALL), tnum{0x10, 0x0f}, tnum_unknown})
        EXPECT_TRUE(tnum_in(tnum_unknown, b));
    EXPECT_FALSE(tnum_in(tnum_const(0), tnum_unknown));
    EXPECT_FALSE(tnum_in({0x10, 0x0f}, tnum_unknown));
    EXPECT_TRUE(tnum_in({0x10, 0x0f}, tnum_const(0x1a)));
    EXPECT_FALSE(tnum_in({0x10, 0x0f}, tnum_const(0x2a))) << "known bit 4 differs";
    // The second operand stands for 0x12, 0x13, 0x16 and 0x17, which all lie in the first one's
    // 0x10 to 0x1f.
    EXPECT_TRUE(tnum_in({0x10, 0x0f}, {0x12, 0x05}));
    EXPECT_FALSE(tnum_in({0x10, 0x0f}, {0x10, 0x1f})) << "b leaves bit 4 open";
}

TEST(TnumText, BoundedFormat)
{
    char buf[48];
    // The filler makes untouched bytes recognisable, both for the terminator and for the overrun
    // check below.
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(tnum_strn(buf, sizeof(buf), {0x10, 0x3}), 11);
    EXPECT_STREQ(buf, "(0x10; 0x3)");

    memset(buf, 'x', sizeof(buf));
    // A size of 10 leaves room for nine characters and the terminator, yet the result is still the
    // full length of 11, as with snprintf.
    EXPECT_EQ(tnum_strn(buf, 10, {0x10, 0x3}), 11);
    EXPECT_STREQ(buf, "(0x10; 0x");
    EXPECT_EQ(buf[10], 'x') << "wrote past the buffer";

    // The kernel's formatter keeps the prefix on zero.
    EXPECT_EQ(tnum_strn(buf, sizeof(buf), tnum_const(0)), 10);
    EXPECT_STREQ(buf, "(0x0; 0x0)");
    EXPECT_EQ(tnum_strn(buf, sizeof(buf), tnum_unknown), 25);
    EXPECT_STREQ(buf, "(0x0; 0xffffffffffffffff)");
}

// A small deterministic generator: each test draws from its own.
struct rng {
    // Must be seeded with a nonzero value: the shifts and xors in next() map 0 to 0, and every
    // draw would then be 0.
    u64 s;
    u64 next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

// A tnum with few, many or no unknown bits, and a member of it.
tnum draw(rng& r)
{
    u64 mask;
    // And-ing three draws leaves each mask bit set about one time in eight. The default case gives
    // a run of 1 to 64 low ones, the shape a range from 0 produces.
    switch (r.next() % 4) {
    case 0: mask = 0; break;
    case 1: mask = r.next() & r.next() & r.next(); break;
    case 2: mask = r.next(); break;
    default: mask = ~0ull >> (r.next() % 64); break;
    }
    // Clearing the mask bits keeps value and mask disjoint, which member() and admits() rely on.
    return tnum{r.next() & ~mask, mask};
}
u64 member(rng& r, tnum t) { return t.value | (r.next() & t.mask); }
// Drops the unknown bits of x and compares the rest: for {0x10, 0x0f}, 0x1a leaves 0x10 and is
// admitted, 0x2a leaves 0x20 and is not.
bool admits(tnum t, u64 x) { return (x & ~t.mask) == t.value; }

TEST(TnumSoundness, BinaryOperationsAdmitEveryConcreteResult)
{
    struct {
        const char* what;
        tnum (*op)(tnum, tnum);
        u64 (*concrete)(u64, u64);
    } ops[] = {
        {"add", tnum_add, [](u64 x, u64 y) { return x + y; }},
        {"sub", tnum_sub, [](u64 x, u64 y) { return x - y; }},
        {"and", tnum_and, [](u64 x, u64 y) { return x & y; }},
        {"or", tnum_or, [](u64 x, u64 y) { return x | y; }},
        {"mul", tnum_mul, [](u64 x, u64 y) { return x * y; }},
    };
    for (auto& o : ops) {
        // Reseeded per operation, so each one sees the same operands and members, whatever the
        // order of the table.
        rng r{0x9e3779b97f4a7c15ull};
        for (int i = 0; i < 4000; i++) {
            tnum a = draw(r), b = draw(r);
            tnum t = o.op(a, b);
            ASSERT_EQ(t.value & t.mask, 0u) << o.what;
            for (int j = 0; j < 8; j++) {
                u64 x = member(r, a), y = member(r, b);
                ASSERT_TRUE(admits(t, o.concrete(x, y)))
                    << o.what << " of " << std::hex << x << " and " << y << " in (" << a.value << ";"
                    << a.mask << ") and (" << b.value << ";" << b.mask << ")";
            }
        }
    }
}

TEST(TnumSoundness, ShiftsCastsAndRangesAdmitEveryConcreteResult)
{
    rng r{0x2545f4914f6cdd1dull};
    for (int i = 0; i < 4000; i++) {
        tnum a = draw(r);
        // Shift counts stay below the operand width, because C++ leaves wider shifts undefined; a
        // count of 45 becomes 13 for the 32-bit case.
        u8 s = u8(r.next() % 64), s32v = u8(s % 32);
        for (int j = 0; j < 8; j++) {
            u64 x = member(r, a);
            ASSERT_TRUE(admits(tnum_lshift(a, s), x << s));
            ASSERT_TRUE(admits(tnum_rshift(a, s), x >> s));
            ASSERT_TRUE(admits(tnum_arshift(a, s, 64), u64(s64(x) >> s)));
            // The cast back to u32 before widening keeps the high word zero; without it a negative
            // s32 would fill it with ones.
            ASSERT_TRUE(admits(tnum_arshift(a, s32v, 32), u64(u32(s32(u32(x)) >> s32v))));
            // Size 8 is handled apart because 1ull << 64 is undefined.
            for (u8 size : {1, 2, 4, 8})
                ASSERT_TRUE(admits(tnum_cast(a, size), size == 8 ? x : x & ((1ull << (size * 8)) - 1)));
        }
        u64 lo = r.next() >> (r.next() % 64), hi = lo + (r.next() >> (r.next() % 64));
        // The sum wrapped past 64 bits, so the range is extended to the top to keep lo <= hi.
        if (hi < lo)
            hi = ~0ull;
        tnum t = tnum_range(lo, hi);
        // The midpoint is taken from the difference, as lo + hi could overflow.
        for (u64 x : {lo, hi, lo + (hi - lo) / 2})
            ASSERT_TRUE(admits(t, x)) << std::hex << lo << ".." << hi;
    }
}

TEST(TnumSoundness, IntersectKeepsTheCommonMember)
{
    rng r{0x1234567887654321ull};
    for (int i = 0; i < 4000; i++) {
        // The shared member is chosen first and both operands are built around it. Two independent
        // draws would usually disagree on some bit known to both and have no common member.
        u64 x = r.next();
        u64 ma = r.next(), mb = r.next();
        tnum a{x & ~ma, ma}, b{x & ~mb, mb};
        tnum t = tnum_intersect(a, b);
        ASSERT_TRUE(admits(t, x));
        // A bit stays unknown only if neither operand knows it.
        ASSERT_EQ(t.mask, ma & mb);
        ASSERT_TRUE(tnum_in(a, t));
        ASSERT_TRUE(tnum_in(b, t));
    }
}

}  // namespace
}  // namespace varnu
