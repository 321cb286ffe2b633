// Greatest common divisor and least common multiple.
#include <varnu/math.h>
#include <varnu/ktl/bit.h>
#include <varnu/ktl/utility.h>

namespace varnu {

// Binary gcd: the processor counts trailing zeros in one instruction but takes many cycles
// to divide. The common power of two is the lowest set bit of a | b; the odd parts are
// reduced by subtraction.
u32 gcd(u32 a, u32 b) noexcept
{
    u32 r = a | b;
    if (a == 0 || b == 0)
        return r;

    u32 low_bit = r & (0 - r);
    b >>= ktl::countr_zero(b);
    if (b == 1)
        return low_bit;

    for (;;) {
        a >>= ktl::countr_zero(a);
        if (a == 1)
            return low_bit;
        if (a == b)
            return a << ktl::countr_zero(r);
        if (a < b)
            ktl::swap(a, b);
        a -= b;
    }
}

u32 lcm(u32 a, u32 b) noexcept
{
    if (a == 0 || b == 0)
        return 0;
    return (a / gcd(a, b)) * b;
}

u32 lcm_not_zero(u32 a, u32 b) noexcept
{
    u32 l = lcm(a, b);
    if (l)
        return l;
    return b ? b : a;
}

}  // namespace varnu
