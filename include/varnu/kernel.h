// The small helpers that nearly every file needs: container_of, min/max, alignment.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>
#include <varnu/ktl/type_traits.h>

namespace varnu {

// Offset of a member within its record, for a member pointer.
template <typename T, typename M>
inline size_t member_offset(M T::* member) noexcept
{
    // Measured from a fake, suitably aligned base rather than null, which the compiler folds
    // to a constant just the same and which the host build's sanitizers accept.
    T* base = reinterpret_cast<T*>(uintptr_t(alignof(T)) * 256);
    return size_t(reinterpret_cast<char*>(&(base->*member)) - reinterpret_cast<char*>(base));
}

// The record that holds `ptr` as its member `member`.
template <typename T, typename M>
inline T* container_of(M* ptr, M T::* member) noexcept
{
    return reinterpret_cast<T*>(reinterpret_cast<char*>(ptr) - member_offset(member));
}

template <typename T, typename M>
inline const T* container_of(const M* ptr, M T::* member) noexcept
{
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(ptr) - member_offset(member));
}

template <typename T>
constexpr T min(T a, T b) noexcept
{
    return a < b ? a : b;
}

template <typename T>
constexpr T max(T a, T b) noexcept
{
    return a > b ? a : b;
}

template <typename T>
constexpr T clamp(T v, T lo, T hi) noexcept
{
    return v < lo ? lo : (v > hi ? hi : v);
}

template <typename T>
constexpr T round_up(T x, T align) noexcept
{
    return (x + align - 1) & ~(align - 1);
}

// To the next multiple of any step (round_up wants a power of two).
template <typename T>
constexpr T round_up_multiple(T x, T step) noexcept
{
    return (x + step - 1) / step * step;
}

template <typename T>
constexpr T round_down(T x, T align) noexcept
{
    return x & ~(align - 1);
}

template <typename T>
constexpr T div_round_up(T n, T d) noexcept
{
    return (n + d - 1) / d;
}

}  // namespace varnu
