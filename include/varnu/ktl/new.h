// Placement new: the only form of new that kernel code uses (it never allocates through new).
#pragma once

#ifdef VARNU_HOST
#include <new>
#else
#include <stddef.h>
inline void* operator new(size_t, void* where) noexcept { return where; }
inline void* operator new[](size_t, void* where) noexcept { return where; }
inline void operator delete(void*, void*) noexcept {}
inline void operator delete[](void*, void*) noexcept {}
#endif
