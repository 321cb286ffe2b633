// 64-bit division from 32-bit pieces.
//
// Nothing in this file may divide a 64-bit operand with `/` or `%`: in the image the
// compiler turns that into a call to its runtime helpers, which are built on these
// functions, and would recurse.
#include <varnu/math64.h>
#include <varnu/ktl/bit.h>

namespace varnu {

namespace {

// Divides the two-word value hi:lo by d, which must be larger than hi so that the quotient
// fits in one word. Long division in base 2^16 with d normalised so that its top bit is set:
// each quotient digit is then estimated from d's top half by one 32-bit division and is
// at most two too large, which the correction loops take back.
u32 divide_words(u32 hi, u32 lo, u32 d, u32* remainder) noexcept
{
    constexpr u32 base = 1u << 16;

    int shift = ktl::countl_zero(d);
    d <<= shift;
    u32 d1 = d >> 16;
    u32 d0 = d & 0xffff;

    u32 n32 = shift ? (hi << shift) | (lo >> (32 - shift)) : hi;
    u32 n10 = lo << shift;
    u32 n1 = n10 >> 16;
    u32 n0 = n10 & 0xffff;

    u32 q1 = n32 / d1;
    u32 r = n32 - q1 * d1;
    while (q1 >= base || q1 * d0 > ((r << 16) | n1)) {
        q1--;
        r += d1;
        if (r >= base)
            break;
    }

    // The partial remainder is below d, so it fits in a word; the subtraction wraps as the
    // true difference does.
    u32 n21 = (n32 << 16) + n1 - q1 * d;

    u32 q0 = n21 / d1;
    r = n21 - q0 * d1;
    while (q0 >= base || q0 * d0 > ((r << 16) | n0)) {
        q0--;
        r += d1;
        if (r >= base)
            break;
    }

    *remainder = ((n21 << 16) + n0 - q0 * d) >> shift;
    return (q1 << 16) | q0;
}

}  // namespace

u32 __div64_32(u64* n, u32 base) noexcept
{
    u32 hi = u32(*n >> 32);
    u32 lo = u32(*n);

    // The high word's own quotient first; what is left of it is below base, as the word
    // division needs.
    u32 q_hi = 0;
    if (hi >= base) {
        q_hi = hi / base;
        hi -= q_hi * base;
    }

    // A divisor of 16 bits or fewer (the time-unit conversions are all of them, 1000 above
    // all) takes the low word in two 16-bit digits: each partial dividend, the remainder so
    // far above one digit, then fits in a word, and no normalising or correction is needed.
    if (base <= 0xffff) {
        u32 part = (hi << 16) | (lo >> 16);
        u32 q1 = part / base;
        part = ((part - q1 * base) << 16) | (lo & 0xffff);
        u32 q0 = part / base;
        *n = (u64(q_hi) << 32) | (q1 << 16) | q0;
        return part - q0 * base;
    }

    u32 remainder;
    u32 q_lo = divide_words(hi, lo, base, &remainder);
    *n = (u64(q_hi) << 32) | q_lo;
    return remainder;
}

s64 div_s64_rem(s64 dividend, s32 divisor, s32* remainder) noexcept
{
    // Magnitudes in unsigned arithmetic, so that the most negative values negate cleanly.
    u64 magnitude = dividend < 0 ? 0 - u64(dividend) : u64(dividend);
    u32 d = divisor < 0 ? 0 - u32(divisor) : u32(divisor);

    u32 r;
    u64 q = u64_div_rem32(magnitude, d, &r);

    if (dividend < 0) {
        *remainder = s32(0 - r);
        if (divisor > 0)
            q = 0 - q;
    } else {
        *remainder = s32(r);
        if (divisor < 0)
            q = 0 - q;
    }
    return s64(q);
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64* remainder) noexcept
{
    u32 high = u32(divisor >> 32);
    if (high == 0) {
        u32 r;
        u64 q = u64_div_rem32(dividend, u32(divisor), &r);
        *remainder = r;
        return q;
    }

    // Divide both by 2^n so that the divisor fits in a word with its top bit set. The
    // quotient of the shortened operands is then at most one too large; stepping it down
    // once makes it at most one too small, which one comparison corrects.
    int n = ktl::bit_width(high);
    u64 q = div_u64(dividend >> n, u32(divisor >> n));
    if (q != 0)
        q--;
    u64 r = dividend - q * divisor;
    if (r >= divisor) {
        q++;
        r -= divisor;
    }
    *remainder = r;
    return q;
}

u64 div64_u64(u64 dividend, u64 divisor) noexcept
{
    u64 remainder;
    return div64_u64_rem(dividend, divisor, &remainder);
}

s64 div64_s64(s64 dividend, s64 divisor) noexcept
{
    u64 a = dividend < 0 ? 0 - u64(dividend) : u64(dividend);
    u64 b = divisor < 0 ? 0 - u64(divisor) : u64(divisor);
    u64 q = div64_u64(a, b);
    // All ones when the signs differ: then (q ^ t) - t is -q.
    u64 t = u64((dividend ^ divisor) >> 63);
    return s64((q ^ t) - t);
}

}  // namespace varnu
