// SPE floating-point completion against the host's own IEEE arithmetic: every operation over
// a table of edge operands (zeros, denormals, the normal range's ends, infinities, NaNs) and
// pseudo-random values, in all four rounding modes, bit for bit and flag for flag; then the
// instruction-level rules (NaN results, compares, conversions' saturation, SPEFSCR's sticky
// bits, the enabled-exception answer) and the round fix-up of directed modes.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <vector>

#include "../../../arch/powerpc/math-emu/spe_arith.h"

namespace {

using namespace varnu;
using namespace varnu::spe;

// The three tables share one index, so their order must agree. The round fix-up test also indexes
// MODE_NAME with the mode value itself, so the order has to match the values of the ROUND_
// constants too.
constexpr u32 MODES[] = {ROUND_NEAREST, ROUND_ZERO, ROUND_UP, ROUND_DOWN};
constexpr int HOST_MODE[] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};
const char* const MODE_NAME[] = {"nearest", "zero", "up", "down"};

// These four helpers copy the representation with memcpy, because reading a float through an
// integer pointer is undefined in C++.
float as_float(u32 b) { float f; std::memcpy(&f, &b, 4); return f; }
u32 bits_of(float f) { u32 b; std::memcpy(&b, &f, 4); return b; }
double as_double(u64 b) { double d; std::memcpy(&d, &b, 8); return d; }
u64 bits_of(double d) { u64 b; std::memcpy(&b, &d, 8); return b; }

// Deterministic operands: the edges, then a fixed pseudo-random sweep over sign, exponent
// and fraction (denormals and huge values included).
std::vector<u32> single_operands()
{
    // The edge values are paired with each other by the tests, so some matter only in combination:
    // 0x33800000 is 2^-24, half the last place of 1.0, and 1.0 plus it is an exact tie that rounds
    // to even.
    std::vector<u32> v = {0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x007fffff, 0x00400000,
                          0x00800000, 0x80800000, 0x00800001, 0x00ffffff, 0x3f800000, 0xbf800000,
                          0x3fc00000, 0x40490fdb, 0x3eaaaaab, 0x3f000000, 0x3effffff, 0x3f7fffff,
                          0x33800000, 0x4b000001, 0x4f000000, 0xcf000000, 0x5f000000, 0x7effffff,
                          0x7f7fffff, 0xff7fffff, 0x7f800000, 0xff800000, 0x7fc00000, 0xffc00001,
                          0x7fa00000, 0xff800001, 0x0d800000, 0x72000000};
    // A fixed seed gives the same operands on every run, so a reported failure can be repeated.
    // The products wrap modulo 2^32, which is well defined for unsigned types.
    u32 x = 12345;
    for (int i = 0; i < 40; i++) {
        x = x * 1103515245u + 12345u;
        u32 y = x * 2654435761u;
        v.push_back((x & 0x80000000) | ((y >> 8) & 0x7fffffff));
    }
    return v;
}

std::vector<u64> double_operands()
{
    // The last four are there for the narrowing conversion: 2^-149 is the smallest denormal
    // single, 0x47efffffe0000000 the largest finite one, 0x3810000000000000 is 2^-126, the
    // smallest normal one, and the final value lies just below that.
    std::vector<u64> v = {0x0000000000000000ull, 0x8000000000000000ull, 0x0000000000000001ull,
                          0x000fffffffffffffull, 0x0008000000000000ull, 0x0010000000000000ull,
                          0x8010000000000000ull, 0x0010000000000001ull, 0x3ff0000000000000ull,
                          0xbff0000000000000ull, 0x3ff8000000000000ull, 0x400921fb54442d18ull,
                          0x3fd5555555555555ull, 0x3fe0000000000000ull, 0x3fdfffffffffffffull,
                          0x3ca0000000000000ull, 0x4330000000000001ull, 0x41e0000000000000ull,
                          0xc1e0000000000000ull, 0x43e0000000000000ull, 0x7fefffffffffffffull,
                          0xffefffffffffffffull, 0x7ff0000000000000ull, 0xfff0000000000000ull,
                          0x7ff8000000000000ull, 0x7ff4000000000000ull, 0x36a0000000000000ull,
                          0x47efffffe0000000ull, 0x3810000000000000ull, 0x380fffffffffffffull};
    u64 x = 987654321;
    for (int i = 0; i < 40; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of a linear congruential generator repeat with short periods; folding the
        // high bits into them gives the fractions more varied ends.
        v.push_back(x ^ (x >> 29));
    }
    return v;
}

// Translates the host's exception flags into SPEFSCR sticky bits, so that the two sides can be
// compared as plain masks. It must be read before other floating-point work adds flags of its own.
u32 host_flags()
{
    int e = std::fetestexcept(FE_ALL_EXCEPT);
    return ((e & FE_INEXACT) ? SPEFSCR_FINXS : 0) | ((e & FE_INVALID) ? SPEFSCR_FINVS : 0) |
           ((e & FE_DIVBYZERO) ? SPEFSCR_FDBZS : 0) | ((e & FE_UNDERFLOW) ? SPEFSCR_FUNFS : 0) |
           ((e & FE_OVERFLOW) ? SPEFSCR_FOVFS : 0);
}

// The enumerators, ARITH_NAME and the function codes in the fix-up test share the order 0 to 3,
// because the tests cast a loop counter to this type.
enum class arith { add, sub, mul, div };
const char* const ARITH_NAME[] = {"add", "sub", "mul", "div"};

// The host's result bits. Values travel as bits only: a 32-bit x86 host returns floating
// values in x87 registers, which would quiet a signalling NaN on the way.
template <typename F, typename B>
__attribute__((noinline)) B host_arith(arith op, B a, B b, int mode, u32& flags)
{
    // volatile forces the operation to happen at run time, between the mode change and the flag
    // read. Otherwise the compiler could fold it with the default rounding or move it past either
    // call.
    volatile F x, y, r;
    std::memcpy(const_cast<F*>(&x), &a, sizeof a);
    std::memcpy(const_cast<F*>(&y), &b, sizeof b);
    // The order matters: old flags are cleared first, then the mode is set, the operation done and
    // the flags read, before anything else can raise one.
    std::feclearexcept(FE_ALL_EXCEPT);
    std::fesetround(mode);
    switch (op) {
    case arith::add: r = x + y; break;
    case arith::sub: r = x - y; break;
    case arith::mul: r = x * y; break;
    default: r = x / y; break;
    }
    flags = host_flags();
    // The rounding mode belongs to the whole thread, so it is put back at once; the test framework
    // and later host arithmetic would otherwise run in the directed mode.
    std::fesetround(FE_TONEAREST);
    B out;
    std::memcpy(&out, const_cast<F*>(&r), sizeof out);
    return out;
}

u64 ours(format f, arith op, u64 a, u64 b, u32 mode, u32& flags)
{
    // Cleared here, so callers may pass an uninitialised variable, as the comparison loops do with
    // mf.
    flags = 0;
    switch (op) {
    case arith::add: return fp_add(f, a, b, false, mode, flags);
    // Subtraction is the same routine as addition, with the fourth argument set to true.
    case arith::sub: return fp_add(f, a, b, true, mode, flags);
    case arith::mul: return fp_mul(f, a, b, mode, flags);
    default: return fp_div(f, a, b, mode, flags);
    }
}

bool is_nan(format f, u64 raw)
{
    // An exponent of all ones alone also matches infinity; only a non-zero fraction makes it a
    // NaN.
    return ((raw >> f.frac_bits) & static_cast<u64>(f.exp_all_ones())) == static_cast<u64>(f.exp_all_ones()) &&
           (raw & f.frac_mask());
}

// The host decides tininess after rounding, this code (as the SPE architecture asks) before:
// they differ exactly when an inexact result rounds up to the smallest normal magnitude.
bool only_tininess_differs(format f, u64 result, u32 theirs, u32 mine)
{
    // An exponent field of 1 with a zero fraction, for a single 1 << 23 = 0x00800000.
    u64 min_normal = u64{1} << f.frac_bits;
    // Tolerates one case only: underflow is the sole flag that differs, it is on our side, and the
    // magnitude, with the sign masked off, is exactly the smallest normal. Any other flag
    // difference is a failure.
    return (mine ^ theirs) == SPEFSCR_FUNFS && (mine & SPEFSCR_FUNFS) && (result & ~f.sign_bit()) == min_normal;
}

TEST(SpeArithmetic, SingleMatchesTheHostInEveryRoundingMode)
{
    // The 34 edges and 40 generated values make 74 operands, so 74 × 74 pairs go through four
    // operations in four modes, 87616 comparisons.
    auto ops = single_operands();
    int failures = 0;
    for (int m = 0; m < 4; m++) {
        for (int o = 0; o < 4; o++) {
            for (u32 a : ops) {
                for (u32 b : ops) {
                    u32 hf, mf;
                    u32 host = host_arith<float>(static_cast<arith>(o), a, b, HOST_MODE[m], hf);
                    u32 mine = static_cast<u32>(ours(SINGLE, static_cast<arith>(o), a, b, MODES[m], mf));
                    // For a NaN only the fact is compared, since the host picks sign and payload
                    // by its own rules. The exact bits are checked in
                    // NanResultsFollowTheArchitecture.
                    bool same = is_nan(SINGLE, host) ? is_nan(SINGLE, mine) : host == mine;
                    bool flags_ok = hf == mf || only_tininess_differs(SINGLE, mine, hf, mf);
                    // The increment is reached only on a mismatch, so failures counts them all
                    // while just the first ten are printed.
                    if ((!same || !flags_ok) && failures++ < 10)
                        ADD_FAILURE() << ARITH_NAME[o] << " " << MODE_NAME[m] << std::hex << " a=" << a << " b=" << b
                                      << " host=" << host << "/" << hf << " ours=" << mine << "/" << mf;
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(SpeArithmetic, DoubleMatchesTheHostInEveryRoundingMode)
{
    auto ops = double_operands();
    int failures = 0;
    for (int m = 0; m < 4; m++) {
        for (int o = 0; o < 4; o++) {
            for (u64 a : ops) {
                for (u64 b : ops) {
                    u32 hf, mf;
                    u64 host = host_arith<double>(static_cast<arith>(o), a, b, HOST_MODE[m], hf);
                    u64 mine = ours(DOUBLE, static_cast<arith>(o), a, b, MODES[m], mf);
                    bool same = is_nan(DOUBLE, host) ? is_nan(DOUBLE, mine) : host == mine;
                    // The tininess exception is judged on our own result. If that differs from the
                    // host's, the value check has already failed the pair.
                    bool flags_ok = hf == mf || only_tininess_differs(DOUBLE, mine, hf, mf);
                    if ((!same || !flags_ok) && failures++ < 10)
                        ADD_FAILURE() << ARITH_NAME[o] << " " << MODE_NAME[m] << std::hex << " a=" << a << " b=" << b
                                      << " host=" << host << "/" << hf << " ours=" << mine << "/" << mf;
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(SpeArithmetic, UnderflowIsJudgedBeforeRounding)
{
    // (1 + 2^-23) × (1 − 2^-23) × 2^-126 = (1 − 2^-46) × 2^-126 lies just below the smallest
    // normal single and rounds up to it: underflow and inexact together.
    u32 flags = 0;
    u32 r = static_cast<u32>(fp_mul(SINGLE, 0x3f800001, 0x007fffff, ROUND_NEAREST, flags));
    EXPECT_EQ(r, 0x00800000u);
    EXPECT_EQ(flags, SPEFSCR_FUNFS | SPEFSCR_FINXS);
    // An exact denormal result is tiny but not inexact: no underflow.
    flags = 0;
    // 0.5 × 2^-148 is 2^-149, the smallest denormal, and is held exactly.
    EXPECT_EQ(static_cast<u32>(fp_mul(SINGLE, 0x3f000000, 0x00000002, ROUND_NEAREST, flags)), 0x00000001u);
    EXPECT_EQ(flags, 0u);
}

TEST(SpeArithmetic, NanResultsFollowTheArchitecture)
{
    struct nan_case {
        const char* what;
        arith op;
        u32 a, b, expect, flags;
    };
    // The rows fix which operand survives: a signalling NaN wins over a quiet one, and of two
    // alike B's is taken. The result keeps sign and payload with the quiet bit 0x00400000 set, so
    // 0x7f800001 gives 0x7fc00001. Invalid is raised for a signalling operand or for an operation
    // that has no value, not for quiet NaNs passing through.
    const nan_case cases[] = {
        {"inf - inf: default NaN", arith::sub, 0x7f800000, 0x7f800000, 0x7fffffff, SPEFSCR_FINVS},
        {"0 * inf: default NaN", arith::mul, 0x00000000, 0xff800000, 0x7fffffff, SPEFSCR_FINVS},
        {"0 / 0: default NaN", arith::div, 0x80000000, 0x00000000, 0x7fffffff, SPEFSCR_FINVS},
        {"inf / inf: default NaN", arith::div, 0x7f800000, 0xff800000, 0x7fffffff, SPEFSCR_FINVS},
        {"quiet NaN A keeps sign and payload", arith::add, 0xffc01234, 0x3f800000, 0xffc01234, 0},
        {"signalling NaN B made quiet, invalid", arith::mul, 0x3f800000, 0x80a00001 | 0x7f800000, 0xffe00001,
         SPEFSCR_FINVS},
        {"two quiet NaNs: B's", arith::add, 0x7fc00001, 0xffc00002, 0xffc00002, 0},
        {"signalling A, quiet B: A's", arith::add, 0x7f800001, 0xffc00002, 0x7fc00001, SPEFSCR_FINVS},
        {"two signalling: B's", arith::add, 0x7f800001, 0xff800002, 0xffc00002, SPEFSCR_FINVS},
        {"quiet A, signalling B: B's", arith::div, 0x7fc00001, 0x7f800002, 0x7fc00002, SPEFSCR_FINVS},
    };
    for (const auto& c : cases) {
        u32 flags;
        EXPECT_EQ(static_cast<u32>(ours(SINGLE, c.op, c.a, c.b, ROUND_NEAREST, flags)), c.expect) << c.what;
        EXPECT_EQ(flags, c.flags) << c.what;
    }
    u32 flags;
    // The same two rules in the double format: the default NaN has every bit but the sign set, and
    // a signalling NaN gains the quiet bit 0x0008000000000000 and keeps its payload.
    EXPECT_EQ(ours(DOUBLE, arith::sub, 0x7ff0000000000000ull, 0x7ff0000000000000ull, ROUND_NEAREST, flags),
              0x7fffffffffffffffull);
    EXPECT_EQ(ours(DOUBLE, arith::add, 0x7ff0000000000001ull, 0x3ff0000000000000ull, ROUND_NEAREST, flags),
              0x7ff8000000000001ull);
}

template <typename F>
__attribute__((noinline)) double host_nearbyint(F v, int mode)
{
    // volatile keeps the rounding call between the two mode changes, as in host_arith. Every
    // single is exactly representable as a double, so widening does not round first.
    volatile double x = v, r;
    std::fesetround(mode);
    r = std::nearbyint(x);
    std::fesetround(FE_TONEAREST);
    return r;
}

// Conversions to 32-bit integers and fractions, in range, against the host's rounding of the
// same value; out of range and NaN as the architecture saturates.
TEST(SpeConversions, ToIntegerAndFractionMatchTheHostInRange)
{
    int failures = 0;
    // Runs one operand through six forms and works out the expected word and flags from host
    // doubles. value must be the number that raw encodes in format f.
    auto check = [&](format f, u64 raw, double value, int m) {
        for (int form = 0; form < 6; form++) {
            // Forms 0 and 1 are integers in the current mode, 2 and 3 fractions, 4 and 5 integers
            // toward zero; the odd one of each pair is signed.
            bool is_signed = form & 1, fraction = form >= 2 && form < 4, toward_zero = form >= 4;
            // A fraction is the value times 2^32, or 2^31 when signed: 0.25 unsigned becomes
            // 0x40000000. The scaling is exact in a double, except that a huge value turns
            // infinite, which saturates just the same.
            double scaled = fraction ? std::ldexp(value, is_signed ? 31 : 32) : value;
            int mode = toward_zero ? FE_TOWARDZERO : HOST_MODE[m];
            double want = host_nearbyint(scaled, mode);
            // The limits are applied to the rounded value, not the operand: 2147483647.4 to
            // nearest is 2147483647 and fits, while 2147483647.6 becomes 2147483648 and saturates.
            // Likewise -0.3 unsigned gives 0 and inexact to nearest, but rounding down makes it
            // -1, which is invalid.
            double lo = is_signed ? -2147483648.0 : 0.0, hi = is_signed ? 2147483647.0 : 4294967295.0;
            u32 flags = 0;
            u64 got = fp_to_int(f, raw, fraction ? (is_signed ? 31 : 32) : 0, is_signed, 32,
                                toward_zero ? ROUND_ZERO : MODES[m], flags);
            u64 expect;
            u32 expect_flags;
            if (std::isnan(value)) {
                // A NaN has no sign to saturate by and converts to 0. This case must come first,
                // because both comparisons below are false for a NaN.
                expect = 0;
                expect_flags = SPEFSCR_FINVS;
            } else if (want < lo || want > hi) {
                bool neg = std::signbit(value);
                // Saturates toward the operand's sign. signbit also answers for the infinities,
                // which land here as well.
                expect = is_signed ? (neg ? 0x80000000u : 0x7fffffffu) : (neg ? 0u : 0xffffffffu);
                expect_flags = SPEFSCR_FINVS;
            } else {
                // Goes through s64 because 4294967295 does not fit a signed 32-bit integer and
                // converting a negative double straight to an unsigned type is undefined.
                // Narrowing then gives two's complement, so -1 becomes 0xffffffff.
                expect = static_cast<u32>(static_cast<s64>(want));
                expect_flags = (want != scaled) ? SPEFSCR_FINXS : 0;
            }
            if (f.frac_bits == SINGLE.frac_bits && is_nan(SINGLE, raw) && (raw & SINGLE.quiet_bit()) == 0)
                expect_flags = SPEFSCR_FINVS;
            if ((got != expect || flags != expect_flags) && failures++ < 10)
                ADD_FAILURE() << std::hex << "raw=" << raw << " form=" << form << " mode=" << MODE_NAME[m]
                              << " got=" << got << "/" << flags << " want=" << expect << "/" << expect_flags;
        }
    };
    for (int m = 0; m < 4; m++) {
        for (u32 a : single_operands())
            check(SINGLE, a, as_float(a), m);
        for (u64 a : double_operands())
            check(DOUBLE, a, as_double(a), m);
        // Values around ties and limits: 1.5 and 2.5 both go to 2 under ties to even.
        // 0.49999999999999994 is the largest double below 0.5, which must go to 0 to nearest
        // although adding 0.5 and truncating would give 1.
        for (double v : {0.5, 1.5, 2.5, -0.5, -1.5, -0.3, -0.7, 2147483647.4, 2147483647.6, -2147483648.4,
                         -2147483648.6, 4294967295.4, 4294967295.6, 0.49999999999999994, -1e-300, 0.999999999})
            check(DOUBLE, bits_of(v), v, m);
    }
    EXPECT_EQ(failures, 0);
}

TEST(SpeConversions, SixtyFourBitTowardZeroSaturates)
{
    struct c64 {
        u64 raw;
        bool is_signed;
        u64 expect;
        u32 flags;
    };
    // 2^63 − 1 and 2^64 − 1 have no exact double, so a range check in host doubles as above could
    // not express these limits; the rows state the results instead. The two small negatives mark
    // the unsigned edge: -0.5 truncates to 0 and is merely inexact, -1.0 is out of range and
    // invalid.
    const c64 cases[] = {
        {bits_of(-1.75), true, static_cast<u64>(-1), SPEFSCR_FINXS},
        {0x43dfffffffffffffull, true, 0x7ffffffffffffc00ull, 0},             // 2^63 - 1024
        {0x43e0000000000000ull, true, 0x7fffffffffffffffull, SPEFSCR_FINVS},  // 2^63
        {0xc3e0000000000000ull, true, 0x8000000000000000ull, 0},              // -2^63 exactly
        {0x43efffffffffffffull, false, 0xfffffffffffff800ull, 0},             // 2^64 - 2048
        {0x43f0000000000000ull, false, ~0ull, SPEFSCR_FINVS},                 // 2^64
        {bits_of(-0.5), false, 0, SPEFSCR_FINXS},
        {bits_of(-1.0), false, 0, SPEFSCR_FINVS},
        {0x7ff8000000000000ull, true, 0, SPEFSCR_FINVS},
        {0xfff0000000000000ull, true, 0x8000000000000000ull, SPEFSCR_FINVS},
    };
    for (const auto& c : cases) {
        u32 flags = 0;
        EXPECT_EQ(fp_to_int(DOUBLE, c.raw, 0, c.is_signed, 64, ROUND_ZERO, flags), c.expect) << std::hex << c.raw;
        EXPECT_EQ(flags, c.flags) << std::hex << c.raw;
    }
}

// The host's conversion between two floating types, in bits on both sides. The bit types are
// separate parameters because the return type cannot be deduced, so callers name all four. It uses
// the same volatile and mode steps as host_arith.
template <typename From, typename To, typename FromBits, typename ToBits>
__attribute__((noinline)) ToBits host_convert(FromBits v, int mode, u32& flags)
{
    volatile From x;
    volatile To r;
    std::memcpy(const_cast<From*>(&x), &v, sizeof v);
    std::feclearexcept(FE_ALL_EXCEPT);
    std::fesetround(mode);
    r = static_cast<To>(x);
    flags = host_flags();
    std::fesetround(FE_TONEAREST);
    ToBits out;
    std::memcpy(&out, const_cast<To*>(&r), sizeof out);
    return out;
}

TEST(SpeConversions, BetweenSingleAndDoubleMatchTheHost)
{
    int failures = 0;
    for (int m = 0; m < 4; m++) {
        for (u64 d : double_operands()) {
            u32 hf, mf = 0;
            u32 host = host_convert<double, float, u64, u32>(d, HOST_MODE[m], hf);
            // The tininess allowance is needed here for 0x380fffffffffffff: it lies just below
            // 2^-126 and rounds up to 0x00800000 to nearest, which is underflow only if judged
            // before rounding.
            u32 mine = fp_double_to_single(d, MODES[m], mf);
            bool same = is_nan(SINGLE, host) ? is_nan(SINGLE, mine) : host == mine;
            if ((!same || !(hf == mf || only_tininess_differs(SINGLE, mine, hf, mf))) && failures++ < 10)
                ADD_FAILURE() << std::hex << "cfd " << d << " host=" << host << "/" << hf << " ours=" << mine << "/" << mf;
        }
    }
    for (u32 s : single_operands()) {
        u32 hf, mf = 0;
        // Widening is exact, denormal singles included, so one mode is enough and the flags must
        // agree without the tininess allowance.
        u64 host = host_convert<float, double, u32, u64>(s, FE_TONEAREST, hf);
        u64 mine = fp_single_to_double(s, mf);
        bool same = is_nan(DOUBLE, host) ? is_nan(DOUBLE, mine) : host == mine;
        if ((!same || hf != mf) && failures++ < 10)
            ADD_FAILURE() << std::hex << "cfs " << s << " host=" << host << "/" << hf << " ours=" << mine << "/" << mf;
    }
    EXPECT_EQ(failures, 0);
    // NaNs keep sign and the top of the fraction, made quiet.
    u32 flags = 0;
    // A double has 52 fraction bits and a single 23, so the top part is found by dropping 29: the
    // payload 0x5a << 29 arrives as 0x5a. The operand's quiet bit is clear, hence the invalid
    // flag.
    EXPECT_EQ(fp_double_to_single(0xfff4000000000000ull | (u64{0x5a} << 29), ROUND_NEAREST, flags), 0xffe0005au);
    EXPECT_EQ(flags, SPEFSCR_FINVS);
    flags = 0;
    EXPECT_EQ(fp_single_to_double(0x7fc0005a, flags), 0x7ff8000000000000ull | (u64{0x5a} << 29));
    EXPECT_EQ(flags, 0u);
}

// ---- whole instructions ----

constexpr u32 insn(u32 function, u32 rd, u32 ra, u32 rb)
{
    // Primary opcode 4 sits in the top six bits, the three register numbers follow, and the
    // function code takes the low eleven bits. Nothing is masked, so registers must stay within 0
    // to 31 or they spill into the next field.
    return (4u << 26) | (rd << 21) | (ra << 16) | (rb << 11) | function;
}
// The condition register field is the upper three bits of the five-bit destination slot, so field
// 1 is encoded as destination 4.
constexpr u32 cmp_insn(u32 function, u32 crf, u32 ra, u32 rb) { return insn(function, crf << 2, ra, rb); }

spe_regs fresh(u32 spefscr = 0, u32 mode = 0)
{
    // Each half of each register gets its own value, so a write to the wrong place shows: r3
    // starts as 0xdead0003 and 0xbeef0003. The digits of cr are likewise all different, field 0
    // holding 1 and field 7 holding 8. The snapshot stays 0.
    spe_regs r{};
    for (u32 i = 0; i < 32; i++) {
        r.upper[i] = 0xdead0000 | i;
        r.lower[i] = 0xbeef0000 | i;
    }
    r.cr = 0x12345678;
    r.spefscr = spefscr;
    r.fp_exc_mode = mode;
    return r;
}

TEST(SpeInstructions, EdgeCases)
{
    // efsadd of the largest finite single with itself.
    spe_regs r = fresh(ROUND_NEAREST);
    r.lower[1] = r.lower[2] = 0x7f7fffff;
    EXPECT_EQ(emulate(insn(0x2c0, 3, 1, 2), r), 0);
    EXPECT_EQ(r.lower[3], 0x7f800000u);
    EXPECT_EQ(r.upper[3], 0xdead0003u) << "a scalar single keeps the upper word";
    EXPECT_EQ(r.spefscr & (SPEFSCR_FOVFS | SPEFSCR_FINXS), SPEFSCR_FOVFS | SPEFSCR_FINXS);
    r = fresh(ROUND_ZERO);
    r.lower[1] = r.lower[2] = 0x7f7fffff;
    EXPECT_EQ(emulate(insn(0x2c0, 3, 1, 2), r), 0);
    // The same overflow toward zero stops at the largest finite value instead of infinity.
    EXPECT_EQ(r.lower[3], 0x7f7fffffu);

    // efsdiv 1 / 0: infinity and divide by zero; 1 only with software-enabled mode and the
    // divide-by-zero enable.
    for (u32 mode : {0u, FPEXC_SW_ENABLE, FPEXC_DIV, FPEXC_SW_ENABLE | FPEXC_DIV, FPEXC_SW_ENABLE | FPEXC_OVF}) {
        r = fresh(0, mode);
        r.lower[1] = 0x3f800000;
        r.lower[2] = 0;
        // The answer is 1 only when both bits are present; the overflow enable does not stand in
        // for the divide one. The result and the sticky bit are written whichever answer is given.
        EXPECT_EQ(emulate(insn(0x2c9, 3, 1, 2), r), mode == (FPEXC_SW_ENABLE | FPEXC_DIV) ? 1 : 0) << mode;
        EXPECT_EQ(r.lower[3], 0x7f800000u);
        EXPECT_EQ(r.spefscr, SPEFSCR_FDBZS);
    }

    // efsctsi of a NaN, efsctui of -1, efsctsi of 3e9.
    struct conv { u32 function, b, expect, flags; };
    // 3e9 exceeds 2^31 − 1 and saturates, whereas 7.9 toward zero is in range and only inexact. As
    // a signed fraction -0.5 is -0.5 × 2^31 = -2^30, or 0xc0000000.
    const conv convs[] = {
        {0x2d5, 0x7fc00000, 0, SPEFSCR_FINVS},
        {0x2d4, 0xbf800000, 0, SPEFSCR_FINVS},
        {0x2d5, bits_of(3.0e9f), 0x7fffffff, SPEFSCR_FINVS},
        {0x2d8, bits_of(7.9f), 7, SPEFSCR_FINXS},
        {0x2d7, bits_of(-0.5f), 0xc0000000, 0},
        {0x2d6, bits_of(0.25f), 0x40000000, 0},
    };
    for (const auto& c : convs) {
        r = fresh();
        r.lower[2] = c.b;
        EXPECT_EQ(emulate(insn(c.function, 3, 1, 2), r), 0);
        EXPECT_EQ(r.lower[3], c.expect) << std::hex << c.function;
        EXPECT_EQ(r.spefscr, c.flags) << std::hex << c.function;
    }

    // Compares: a quiet NaN is unordered without invalid; a signalling one raises it. The
    // destination register keeps its value; only the named CR field changes.
    r = fresh();
    r.lower[1] = 0x7fc00000;
    r.lower[2] = 0x3f800000;
    EXPECT_EQ(emulate(cmp_insn(0x2cc, 1, 1, 2), r), 0);
    // Field 1 is the second digit from the left: its 2 becomes 0, as unordered is not greater, and
    // the other seven digits stay.
    EXPECT_EQ(r.cr, 0x10345678u);
    EXPECT_EQ(r.spefscr, 0u);
    r.lower[1] = 0x7fa00000;
    EXPECT_EQ(emulate(cmp_insn(0x2cc, 1, 1, 2), r), 0);
    EXPECT_EQ(r.spefscr, SPEFSCR_FINVS);
    r = fresh();
    r.lower[1] = 0x40000000;
    r.lower[2] = 0x3f800000;
    EXPECT_EQ(emulate(cmp_insn(0x2cc, 7, 1, 2), r), 0);
    // 2.0 is greater than 1.0, so field 7, the last digit, turns from 8 into 4, the mark for a
    // true compare.
    EXPECT_EQ(r.cr, 0x12345674u);
    EXPECT_EQ(r.lower[4], 0xbeef0004u);
    // -0 equals +0.
    r = fresh();
    r.lower[1] = 0x80000000;
    r.lower[2] = 0;
    EXPECT_EQ(emulate(cmp_insn(0x2ce, 0, 1, 2), r), 0);
    EXPECT_EQ(r.cr >> 28, 0x4u);

    // evfscmpeq with only the low elements equal: 0b0110.
    r = fresh();
    r.upper[1] = 0x3f800000;
    r.upper[2] = 0x40000000;
    r.lower[1] = r.lower[2] = 0x40400000;
    // The four bits are high element, low element, either, both. 1.0 against 2.0 fails, 3.0
    // against 3.0 holds, so they read 0, 1, 1, 0.
    EXPECT_EQ(emulate(cmp_insn(0x28e, 2, 1, 2), r), 0);
    EXPECT_EQ((r.cr >> 20) & 0xf, 0x6u);

    // Vector arithmetic works on both halves independently.
    r = fresh();
    r.upper[1] = 0x3f800000, r.lower[1] = 0x7f7fffff;
    r.upper[2] = 0x3f800000, r.lower[2] = 0x7f7fffff;
    EXPECT_EQ(emulate(insn(0x280, 5, 1, 2), r), 0);
    // The upper half is 1.0 + 1.0 = 2.0 and must not be touched by the overflow to infinity in the
    // lower half.
    EXPECT_EQ(r.upper[5], 0x40000000u);
    EXPECT_EQ(r.lower[5], 0x7f800000u);

    // Double: the whole register pair; efdcfs reads B's lower word.
    r = fresh();
    // The upper word holds sign, exponent and the top of the fraction. The sum is 1.0 + (1 +
    // 2^-52), half a last place above 2.0, and the tie goes to even, which leaves exactly 2.0.
    r.upper[1] = 0x3ff00000, r.lower[1] = 0;
    r.upper[2] = 0x3ff00000, r.lower[2] = 1;
    EXPECT_EQ(emulate(insn(0x2e0, 6, 1, 2), r), 0);
    EXPECT_EQ(r.upper[6], 0x40000000u);
    EXPECT_EQ(r.lower[6], 0u);
    r = fresh();
    r.lower[2] = 0x00000001;  // the smallest denormal single
    EXPECT_EQ(emulate(insn(0x2ef, 6, 0, 2), r), 0);
    EXPECT_EQ(r.upper[6], 0x36a00000u);
    EXPECT_EQ(r.lower[6], 0u);
    // efdctsi writes the lower word only; efdctsidz the whole register.
    r = fresh();
    r.upper[2] = 0xc0080000, r.lower[2] = 0;  // -3.0
    EXPECT_EQ(emulate(insn(0x2f5, 6, 0, 2), r), 0);
    EXPECT_EQ(r.upper[6], 0xdead0006u);
    EXPECT_EQ(r.lower[6], 0xfffffffdu);
    // The 64-bit result of -3 fills the pair, so the upper word is all ones from the sign.
    EXPECT_EQ(emulate(insn(0x2eb, 7, 0, 2), r), 0);
    EXPECT_EQ(r.upper[7], 0xffffffffu);
    EXPECT_EQ(r.lower[7], 0xfffffffdu);
}

TEST(SpeInstructions, RefusalsLeaveEverythingAlone)
{
    struct refusal { u32 word; int expect; };
    const refusal cases[] = {
        {insn(0x2d1, 3, 1, 2), -ENOSYS},          // a conversion from an integer
        {insn(0x2c2, 3, 1, 2), -ENOSYS},          // no such function
        {insn(0x27f, 3, 1, 2), -ENOSYS},          // below the range
        {insn(0x2fb, 3, 1, 2), -ENOSYS},          // above it
        {insn(0x290, 3, 1, 2), -ENOSYS},          // evfscfui
        {0x7c011214, -EINVAL},                    // an integer add, not primary opcode 4
    };
    for (const auto& c : cases) {
        // The sticky invalid bit is set while the snapshot is 0, a state that a completed
        // instruction would change, and the operands are signalling NaNs. Any work done before the
        // refusal would therefore show in the comparison.
        spe_regs r = fresh(SPEFSCR_FINVS);
        r.lower[1] = r.lower[2] = 0x7fa00000;
        spe_regs before = r;
        EXPECT_EQ(emulate(c.word, r), c.expect) << std::hex << c.word;
        EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << std::hex << c.word;
    }
}

TEST(SpeInstructions, StickyBitsTheHardwareSetDuringTheTrapGo)
{
    // The hardware set invalid and underflow while trapping: dropped unless the program
    // already had them (the snapshot); inexact and the others are never cleared.
    struct sticky { u32 before, snapshot, after; };
    const sticky cases[] = {
        {SPEFSCR_FINVS | SPEFSCR_FUNFS, 0, 0},
        {SPEFSCR_FINVS | SPEFSCR_FUNFS, SPEFSCR_FINVS, SPEFSCR_FINVS},
        {SPEFSCR_FINVS | SPEFSCR_FUNFS | SPEFSCR_FINXS | SPEFSCR_FDBZS, SPEFSCR_FUNFS,
         SPEFSCR_FUNFS | SPEFSCR_FINXS | SPEFSCR_FDBZS},
    };
    for (const auto& c : cases) {
        spe_regs r = fresh(c.before);
        // The snapshot is the flag state the program itself had. In the last row underflow is in
        // it and survives, while invalid is not and goes.
        r.spefscr_snapshot = c.snapshot;
        r.lower[1] = 0x3f800000;
        r.lower[2] = 0x40000000;
        EXPECT_EQ(emulate(insn(0x2c0, 3, 1, 2), r), 0);  // exact: raises nothing
        EXPECT_EQ(r.lower[3], 0x40400000u);
        EXPECT_EQ(r.spefscr, c.after);
        // The snapshot is brought up to date with the new register value, so the next trap is
        // judged against what the program now sees.
        EXPECT_EQ(r.spefscr_snapshot, c.after);
    }
}

// ---- the round fix-up of directed modes ----

// What the hardware leaves before the round exception: the result truncated toward zero,
// with guard and sticky set when it was inexact.
TEST(SpeRoundFixup, TruncatedResultsBecomeTheDirectedOnes)
{
    int failures = 0;
    for (u32 mode : {ROUND_UP, ROUND_DOWN}) {
        int host_mode = mode == ROUND_UP ? FE_UPWARD : FE_DOWNWARD;
        for (int o = 0; o < 4; o++) {
            for (u32 a : single_operands()) {
                for (u32 b : single_operands()) {
                    // Infinite and NaN operands are skipped, as their results are not rounded.
                    if (is_nan(SINGLE, a) || is_nan(SINGLE, b) || (a & 0x7fffffff) >= 0x7f800000 ||
                        (b & 0x7fffffff) >= 0x7f800000)
                        continue;
                    // An exact result needs no rounding: the hardware delivers it as it is.
                    u32 tf = 0;
                    u32 truncated = static_cast<u32>(ours(SINGLE, static_cast<arith>(o), a, b, ROUND_ZERO, tf));
                    // The mode still decides the sign of an exact zero: x − x is +0 when
                    // truncating but -0 when rounding down. An exact case is therefore computed
                    // again in the directed mode; ours clears tf, and it stays without inexact.
                    if (!(tf & SPEFSCR_FINXS))
                        truncated = static_cast<u32>(ours(SINGLE, static_cast<arith>(o), a, b, mode, tf));
                    // 0 / 0 and x / 0 give a NaN or an infinity that no rounding step applies to.
                    if (is_nan(SINGLE, truncated) || (tf & SPEFSCR_FDBZS))
                        continue;
                    // Guard and sticky are the only sign of lost digits that the fix-up gets. With
                    // both clear it must return the result as it stands.
                    spe_regs r = fresh(mode | ((tf & SPEFSCR_FINXS) ? SPEFSCR_FG | SPEFSCR_FX : 0));
                    r.lower[1] = a;
                    r.lower[2] = b;
                    r.lower[3] = truncated;
                    // Add, subtract, multiply and divide in the order of arith, so the loop
                    // counter picks the matching instruction.
                    const u32 fn[] = {0x2c0, 0x2c1, 0x2c8, 0x2c9};
                    EXPECT_EQ(round_fixup(insn(fn[o], 3, 1, 2), r), 0);
                    u32 hf;
                    u32 want = host_arith<float>(static_cast<arith>(o), a, b, host_mode, hf);
                    // An inexact result moves one unit away from zero when the mode points that
                    // way. Rounding up, 0x7f7fffff has to become 0x7f800000, infinity, while a
                    // negative result keeps its truncated value.
                    if (r.lower[3] != want && failures++ < 10)
                        ADD_FAILURE() << ARITH_NAME[o] << " " << MODE_NAME[mode] << std::hex << " a=" << a
                                      << " b=" << b << " got=" << r.lower[3] << " want=" << want;
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(SpeRoundFixup, ConversionsAndVectorsAndRefusals)
{
    // efsctsi of -2.5 toward minus infinity: truncated -2 becomes -3.
    spe_regs r = fresh(ROUND_DOWN | SPEFSCR_FG);
    r.lower[2] = bits_of(-2.5f);
    r.lower[3] = static_cast<u32>(-2);
    EXPECT_EQ(round_fixup(insn(0x2d5, 3, 0, 2), r), 0);
    EXPECT_EQ(r.lower[3], static_cast<u32>(-3));
    // A zero result takes the sign of the operand: -0.5 down gives -1.
    r = fresh(ROUND_DOWN | SPEFSCR_FX);
    r.lower[2] = bits_of(-0.5f);
    r.lower[3] = 0;
    EXPECT_EQ(round_fixup(insn(0x2d5, 3, 0, 2), r), 0);
    EXPECT_EQ(r.lower[3], 0xffffffffu);
    // Unsigned conversions go up only: 2.5 up gives 3.
    r = fresh(ROUND_UP | SPEFSCR_FG);
    // The operand register keeps its filler 0xbeef0002, negative when read as a single; the step
    // up must not depend on it.
    r.lower[3] = 2;
    EXPECT_EQ(round_fixup(insn(0x2d4, 3, 0, 2), r), 0);
    EXPECT_EQ(r.lower[3], 3u);
    // Toward-zero conversions and exact results are left alone.
    r = fresh(ROUND_UP | SPEFSCR_FG);
    r.lower[3] = 2;
    // The guard bit and the upward mode are both set here, yet the instruction itself asks for
    // truncation, so 2 stays.
    EXPECT_EQ(round_fixup(insn(0x2d8, 3, 0, 2), r), 0);
    EXPECT_EQ(r.lower[3], 2u);
    r = fresh(ROUND_UP);
    r.lower[3] = 2;
    // Neither guard nor sticky is set, so the mode alone must not cause a step.
    EXPECT_EQ(round_fixup(insn(0x2c0, 3, 1, 2), r), 0);
    EXPECT_EQ(r.lower[3], 2u);
    // A vector adjusts only the element whose guard or sticky bit is set.
    r = fresh(ROUND_UP | SPEFSCR_FGH);
    r.upper[3] = 0x3f800000;
    r.lower[3] = 0x3f800000;
    EXPECT_EQ(round_fixup(insn(0x280, 3, 1, 2), r), 0);
    // FGH is the guard bit of the upper half only. One step turns 1.0 into 0x3f800001 there, and
    // the equal value in the lower half stays.
    EXPECT_EQ(r.upper[3], 0x3f800001u);
    EXPECT_EQ(r.lower[3], 0x3f800000u);
    // A double steps the whole 64-bit value, carrying into the upper word.
    r = fresh(ROUND_UP | SPEFSCR_FX);
    r.upper[3] = 0x3ff00000;
    r.lower[3] = 0xffffffff;
    EXPECT_EQ(round_fixup(insn(0x2e0, 3, 1, 2), r), 0);
    // 0x3ff00000ffffffff plus one is 0x3ff0000100000000; stepping the lower word alone would lose
    // the carry.
    EXPECT_EQ(r.upper[3], 0x3ff00001u);
    EXPECT_EQ(r.lower[3], 0u);
    // The answer with inexact enabled in software-enabled mode; compares are refused.
    r = fresh(ROUND_UP | SPEFSCR_FG, FPEXC_SW_ENABLE | FPEXC_RES);
    // The 1 needs both the software-enabled mode and the inexact enable, as with the divide case
    // in EdgeCases.
    EXPECT_EQ(round_fixup(insn(0x2c0, 3, 1, 2), r), 1);
    EXPECT_EQ(round_fixup(cmp_insn(0x2cc, 0, 1, 2), r), -ENOSYS);
    EXPECT_EQ(round_fixup(0x7c011214, r), -EINVAL);
}

}  // namespace
