// Bit operations on the compiler's builtins: the e500 has cntlzw, and clang expands the rest
// inline. Defined for every unsigned width so that callers need not pick the builtin.
#pragma once

#include <varnu/ktl/type_traits.h>

namespace varnu::ktl {

template <typename T>
constexpr int countl_zero(T x) noexcept
{
    static_assert(is_unsigned_v<T>);
    constexpr int bits = sizeof(T) * 8;
    if (x == 0)
        return bits;
    if constexpr (sizeof(T) <= sizeof(unsigned int))
        return __builtin_clz(x) - (int(sizeof(unsigned int) * 8) - bits);
    else
        return __builtin_clzll(x);
}

template <typename T>
constexpr int countr_zero(T x) noexcept
{
    static_assert(is_unsigned_v<T>);
    if (x == 0)
        return sizeof(T) * 8;
    if constexpr (sizeof(T) <= sizeof(unsigned int))
        return __builtin_ctz(x);
    else
        return __builtin_ctzll(x);
}

template <typename T>
constexpr int popcount(T x) noexcept
{
    static_assert(is_unsigned_v<T>);
    if constexpr (sizeof(T) <= sizeof(unsigned int))
        return __builtin_popcount(x);
    else
        return __builtin_popcountll(x);
}

// Number of bits needed to hold x: 0 for 0, else index of the highest set bit plus one.
template <typename T>
constexpr int bit_width(T x) noexcept
{
    return int(sizeof(T) * 8) - countl_zero(x);
}

template <typename T>
constexpr bool has_single_bit(T x) noexcept
{
    return x != 0 && (x & (x - 1)) == 0;
}

}  // namespace varnu::ktl
