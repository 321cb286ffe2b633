// move, forward and swap for kernel code, the kernel's own on both builds (see type_traits.h).
#pragma once

#include <varnu/ktl/type_traits.h>

namespace varnu::ktl {

template <typename T>
constexpr remove_reference_t<T>&& move(T&& t) noexcept
{
    return static_cast<remove_reference_t<T>&&>(t);
}

template <typename T>
constexpr T&& forward(remove_reference_t<T>& t) noexcept
{
    return static_cast<T&&>(t);
}

template <typename T>
constexpr T&& forward(remove_reference_t<T>&& t) noexcept
{
    return static_cast<T&&>(t);
}

template <typename T>
constexpr void swap(T& a, T& b) noexcept
{
    T t = move(a);
    a = move(b);
    b = move(t);
}

}  // namespace varnu::ktl
