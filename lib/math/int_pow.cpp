// Integer powers.
#include <varnu/math.h>

namespace varnu {

u64 int_pow(u64 base, u32 exponent) noexcept
{
    u64 result = 1;
    while (exponent) {
        if (exponent & 1)
            result *= base;
        exponent >>= 1;
        base *= base;
    }
    return result;
}

}  // namespace varnu
