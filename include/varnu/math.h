// Integer arithmetic: gcd and lcm, powers, square roots, division by run-time constants
// through precomputed reciprocals, and best rational approximations.
#pragma once

#include <varnu/types.h>

namespace varnu {

// gcd(a, 0) = a, gcd(0, b) = b, gcd(0, 0) = 0.
u32 gcd(u32 a, u32 b) noexcept;

// 0 when either is 0; wraps silently when the result does not fit.
u32 lcm(u32 a, u32 b) noexcept;

// lcm, or when that is 0, whichever of b and a is non-zero.
u32 lcm_not_zero(u32 a, u32 b) noexcept;

// base^exponent modulo 2^64; exponent 0 gives 1.
u64 int_pow(u64 base, u32 exponent) noexcept;

// floor(sqrt(x)).
u32 int_sqrt(u32 x) noexcept;
u32 int_sqrt64(u64 x) noexcept;

// Division of any u32 by a fixed d as a multiply and two shifts:
// reciprocal_divide(a, reciprocal_value(d)) == a / d for every a.
struct reciprocal_value {
    u32 m;
    u8 sh1;
    u8 sh2;
};

// d must not be 0.
struct reciprocal_value reciprocal_value(u32 d) noexcept;

inline u32 reciprocal_divide(u32 a, struct reciprocal_value r) noexcept
{
    u32 t = u32((u64(a) * r.m) >> 32);
    return (t + ((a - t) >> r.sh1)) >> r.sh2;
}

// A multiplier for division by d that is exact for dividends of up to prec bits: the
// quotient is a * (2^32 * is_wide_m + m) >> (32 + sh). Divisors above 2^31 are not
// supported (a warning, and a meaningless result). prec is 1 .. 32.
struct reciprocal_value_adv {
    u32 m;
    u8 sh;
    u8 exp;
    bool is_wide_m;
};

struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec) noexcept;

// The convergent of given_numerator / given_denominator closest to it within the limits.
void rational_best_approximation(u32 given_numerator, u32 given_denominator,
                                 u32 max_numerator, u32 max_denominator,
                                 u32* best_numerator, u32* best_denominator) noexcept;

}  // namespace varnu
