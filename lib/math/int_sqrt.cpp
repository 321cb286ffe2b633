// Integer square roots, digit by digit in base 4: no multiplication and no division.
#include <varnu/math.h>
#include <varnu/ktl/bit.h>

namespace varnu {

namespace {

template <typename T>
u32 isqrt(T x) noexcept
{
    if (x <= 1)
        return u32(x);

    // The highest power of four not above x.
    T m = T(1) << ((ktl::bit_width(x) - 1) & ~1);
    T y = 0;
    while (m != 0) {
        T b = y + m;
        y >>= 1;
        if (x >= b) {
            x -= b;
            y += m;
        }
        m >>= 2;
    }
    return u32(y);
}

}  // namespace

u32 int_sqrt(u32 x) noexcept
{
    return isqrt(x);
}

u32 int_sqrt64(u64 x) noexcept
{
    if ((x >> 32) == 0)
        return isqrt(u32(x));
    return isqrt(x);
}

}  // namespace varnu
