// 64-bit division for a 32-bit processor.
//
// The e500 divides 32 by 32 bits in one instruction and nothing wider; these helpers build
// the rest on that, and the compiler's 64-bit `/` and `%` in the image end up here as well.
// No divisor is checked: dividing by zero is a caller bug, and what comes back is whatever
// the arithmetic gives (the image does not trap; the host build may).
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

// Divides *n by base in place and returns the remainder. An architecture service: the one
// primitive that everything below reduces to.
u32 __div64_32(u64* n, u32 base) noexcept;

inline u64 u64_div_rem32(u64 dividend, u32 divisor, u32* remainder) noexcept
{
    if (likely((dividend >> 32) == 0)) {
        u32 lo = u32(dividend);
        *remainder = lo % divisor;
        return lo / divisor;
    }
    *remainder = __div64_32(&dividend, divisor);
    return dividend;
}

inline u64 div_u64(u64 dividend, u32 divisor) noexcept
{
    u32 remainder;
    return u64_div_rem32(dividend, divisor, &remainder);
}

// For divisors of 16 bits or fewer, without a call: the high word, then the low word in two
// 16-bit digits, each partial dividend (the remainder so far above one digit) fitting in a
// word. The unit conversions of the hot paths are of this kind.
inline u64 div_u64_small(u64 dividend, u32 divisor) noexcept
{
    u32 hi = u32(dividend >> 32);
    u32 lo = u32(dividend);
    u32 q_hi = hi / divisor;
    u32 part = ((hi - q_hi * divisor) << 16) | (lo >> 16);
    u32 q1 = part / divisor;
    part = ((part - q1 * divisor) << 16) | (lo & 0xffff);
    return (u64(q_hi) << 32) | (q1 << 16) | (part / divisor);
}

// For quotients known to be small (normalising nanoseconds into seconds, say), where a few
// subtractions beat a division. The quotient must fit in 32 bits.
inline u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64* remainder) noexcept
{
    u32 quotient = 0;
    while (dividend >= divisor) {
        // Keeps the compiler from turning the loop back into the 64-bit division it avoids.
        __asm__("" : "+r"(dividend));
        dividend -= divisor;
        quotient++;
    }
    *remainder = dividend;
    return quotient;
}

// Truncates toward zero; the remainder takes the dividend's sign.
s64 div_s64_rem(s64 dividend, s32 divisor, s32* remainder) noexcept;

inline s64 div_s64(s64 dividend, s32 divisor) noexcept
{
    s32 remainder;
    return div_s64_rem(dividend, divisor, &remainder);
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64* remainder) noexcept;
u64 div64_u64(u64 dividend, u64 divisor) noexcept;

// Truncates toward zero.
s64 div64_s64(s64 dividend, s64 divisor) noexcept;

}  // namespace varnu
