// Errors encoded in pointers: the top 4095 addresses stand for -1 .. -4095.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

// Carries either a pointer or a negative error in one return value: ERR_PTR packs the error, and
// IS_ERR must be tested before PTR_ERR or a dereference means anything.
constexpr unsigned long MAX_ERRNO = 4095;

template <typename T = void>
inline T* ERR_PTR(long error) noexcept
{
    return reinterpret_cast<T*>(static_cast<uintptr_t>(error));
}

inline long PTR_ERR(const void* ptr) noexcept
{
    return static_cast<long>(reinterpret_cast<uintptr_t>(ptr));
}

inline bool IS_ERR_VALUE(unsigned long x) noexcept
{
    // With 32-bit longs the bound is 0xfffff001: -12 (0xfffffff4) passes, 0 and -4096 (0xfffff000)
    // do not.
    return x >= static_cast<unsigned long>(-static_cast<long>(MAX_ERRNO));
}

inline bool IS_ERR(const void* ptr) noexcept
{
    return unlikely(IS_ERR_VALUE(reinterpret_cast<uintptr_t>(ptr)));
}

inline bool IS_ERR_OR_NULL(const void* ptr) noexcept
{
    // IS_ERR is false for null, and PTR_ERR would then give 0, which reads as success.
    return !ptr || IS_ERR(ptr);
}

}  // namespace varnu
