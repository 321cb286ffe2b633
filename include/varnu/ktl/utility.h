// move, forward and swap for kernel code (standard ones on the host build).
#pragma once

#include <varnu/ktl/type_traits.h>

#ifdef VARNU_HOST
#include <utility>
namespace varnu::ktl {
using std::forward;
using std::move;
using std::swap;
}  // namespace varnu::ktl
#else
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
#endif
