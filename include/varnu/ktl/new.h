// Placement new: the only form of new that kernel code uses (it never allocates through new).
// The kernel's own on both builds: its sources see no C++ library. (A file that includes the
// library's <new> as well, as a host test might, cannot include this one.)
#pragma once

#include <stddef.h>

inline void* operator new(size_t, void* where) noexcept { return where; }
inline void* operator new[](size_t, void* where) noexcept { return where; }
inline void operator delete(void*, void*) noexcept {}
inline void operator delete[](void*, void*) noexcept {}
