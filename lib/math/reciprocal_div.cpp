// Reciprocals that turn a division by a run-time constant into a multiplication.
#include <varnu/bug.h>
#include <varnu/math.h>
#include <varnu/math64.h>
#include <varnu/ktl/bit.h>

namespace varnu {

struct reciprocal_value reciprocal_value(u32 d) noexcept
{
    // l = ceil(log2(d)); m = floor(2^32 * (2^l - d) / d) + 1, which is 1 for a power of two.
    int l = ktl::bit_width(d - 1);
    u64 scaled = (u64(1) << 32) * ((u64(1) << l) - d);
    struct reciprocal_value r;
    r.m = u32(div_u64(scaled, d) + 1);
    r.sh1 = u8(l < 1 ? l : 1);
    r.sh2 = u8(l > 1 ? l - 1 : 0);
    return r;
}

struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec) noexcept
{
    int l = ktl::bit_width(d - 1);
    u64 mlow = 0;
    u64 mhigh = 0;

    // 2^(32 + l) no longer fits in 64 bits; the bounds stay 0 and the result is useless.
    if (l == 32) {
        __warn_printk("ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d,
                      __func__);
    } else {
        mlow = div_u64(u64(1) << (32 + l), d);
        mhigh = div_u64((u64(1) << (32 + l)) + (u64(1) << (32 + l - prec)), d);
    }

    // Any multiplier between the bounds is exact to prec bits; take the one with the
    // fewest bits, which lowers the shift as well.
    int post_shift = l;
    while (post_shift > 0 && (mlow >> 1) < (mhigh >> 1)) {
        mlow >>= 1;
        mhigh >>= 1;
        post_shift--;
    }

    struct reciprocal_value_adv r;
    r.m = u32(mhigh);
    r.sh = u8(post_shift);
    r.exp = u8(l);
    r.is_wide_m = (mhigh >> 32) != 0;
    return r;
}

}  // namespace varnu
