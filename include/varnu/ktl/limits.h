// Integer limits for kernel code, the kernel's own on both builds (see type_traits.h).
#pragma once

#include <varnu/ktl/type_traits.h>

namespace varnu::ktl {

template <typename T>
struct numeric_limits {
    static_assert(is_integral_v<T>, "integer types only");
    static constexpr bool is_signed = is_signed_v<T>;
    static constexpr int digits = int(sizeof(T) * 8) - (is_signed ? 1 : 0);
    static constexpr T max() noexcept
    {
        using U = make_unsigned_t<T>;
        return is_signed ? T(U(~U(0)) >> 1) : T(~T(0));
    }
    static constexpr T min() noexcept { return is_signed ? T(-max() - 1) : T(0); }
};

template <>
struct numeric_limits<bool> {
    static constexpr bool is_signed = false;
    static constexpr int digits = 1;
    static constexpr bool max() noexcept { return true; }
    static constexpr bool min() noexcept { return false; }
};

}  // namespace varnu::ktl
