// The kernel's address layout basics: 4 KB pages, the linear map at 0xc0000000.
#pragma once

#define PAGE_SHIFT 12
#define PAGE_SIZE 4096
#define KERNELBASE 0xc0000000
#define PAGE_OFFSET 0xc0000000

#ifndef __ASSEMBLY__
#include <varnu/types.h>

namespace varnu {

// Physical start of RAM, from the early device-tree scan (all ones until then).
extern unsigned long memstart_addr;  // set by the early device-tree scan

// Linear-map translation: low memory only.
inline unsigned long __pa(const volatile void* v)
{
    return reinterpret_cast<unsigned long>(v) - PAGE_OFFSET + memstart_addr;
}

inline void* __va(unsigned long p)
{
    return reinterpret_cast<void*>(p - memstart_addr + PAGE_OFFSET);
}

}  // namespace varnu
#endif
