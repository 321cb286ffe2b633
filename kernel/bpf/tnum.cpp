// Tracked-number arithmetic for the verifier. Every result keeps value & mask == 0.
#include <varnu/export.h>
#include <varnu/sprintf.h>
#include <varnu/tnum.h>

namespace varnu {

tnum tnum_range(u64 min, u64 max)
{
    u64 chi = min ^ max;
    // Index of the highest differing bit, counted from 1; 0 when the ends are equal.
    unsigned bits = chi ? 64 - unsigned(__builtin_clzll(chi)) : 0;
    if (bits > 63)
        return tnum_unknown;
    u64 delta = (1ull << bits) - 1;
    return tnum{min & ~delta, delta};
}

tnum tnum_lshift(tnum a, u8 shift) { return tnum{a.value << shift, a.mask << shift}; }

tnum tnum_rshift(tnum a, u8 shift) { return tnum{a.value >> shift, a.mask >> shift}; }

tnum tnum_arshift(tnum a, u8 min_shift, u8 bitness)
{
    // Signed right shifts are arithmetic in the compilers we build with.
    if (bitness == 32)
        return tnum{u64(u32(s32(u32(a.value)) >> min_shift)), u64(u32(s32(u32(a.mask)) >> min_shift))};
    return tnum{u64(s64(a.value) >> min_shift), u64(s64(a.mask) >> min_shift)};
}

tnum tnum_add(tnum a, tnum b)
{
    u64 sm = a.mask + b.mask;
    u64 sv = a.value + b.value;
    u64 sigma = sm + sv;
    u64 chi = sigma ^ sv;
    u64 mu = chi | a.mask | b.mask;
    return tnum{sv & ~mu, mu};
}

tnum tnum_sub(tnum a, tnum b)
{
    u64 dv = a.value - b.value;
    u64 alpha = dv + a.mask;
    u64 beta = dv - b.mask;
    u64 chi = alpha ^ beta;
    u64 mu = chi | a.mask | b.mask;
    return tnum{dv & ~mu, mu};
}

tnum tnum_and(tnum a, tnum b)
{
    u64 alpha = a.value | a.mask;
    u64 beta = b.value | b.mask;
    u64 v = a.value & b.value;
    return tnum{v, alpha & beta & ~v};
}

tnum tnum_or(tnum a, tnum b)
{
    u64 v = a.value | b.value;
    u64 mu = a.mask | b.mask;
    return tnum{v, mu & ~v};
}

tnum tnum_mul(tnum a, tnum b)
{
    // Shift-and-add: the known product, then every partial product that an unknown bit of
    // either factor may contribute, added as unknown.
    tnum acc = tnum_const(a.value * b.value);
    u64 w = b.value | b.mask;
    for (unsigned i = 0; w; i++, w >>= 1)
        if (w & 1)
            acc = tnum_add(acc, tnum{0, a.mask << i});
    w = a.value;
    for (unsigned i = 0; w; i++, w >>= 1)
        if (w & 1)
            acc = tnum_add(acc, tnum{0, b.mask << i});
    return acc;
}

tnum tnum_intersect(tnum a, tnum b)
{
    u64 v = a.value | b.value;
    u64 mu = a.mask & b.mask;
    return tnum{v & ~mu, mu};
}

tnum tnum_cast(tnum a, u8 size)
{
    if (size >= 8)
        return a;
    u64 keep = (1ull << (size * 8)) - 1;
    return tnum{a.value & keep, a.mask & keep};
}

bool tnum_is_aligned(tnum a, u64 size)
{
    if (!size)
        return true;
    return !((a.value | a.mask) & (size - 1));
}

bool tnum_in(tnum a, tnum b)
{
    if (b.mask & ~a.mask)
        return false;
    return (b.value & ~a.mask) == a.value;
}

int tnum_strn(char* str, size_t size, tnum a)
{
    return snprintf(str, size, "(%#llx; %#llx)", (unsigned long long)a.value, (unsigned long long)a.mask);
}
EXPORT_SYMBOL_GPL(tnum_strn);

}  // namespace varnu
