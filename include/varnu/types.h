// Fixed-width integer names used throughout the kernel.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace varnu {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;

using ulong = unsigned long;
using uintptr = uintptr_t;
using ssize_t = long;  // the machine word, signed, as returned by read/write-style calls

// Physical addresses are 32 bits on the P1010 family.
using phys_addr_t = u32;
// Allocation flags word (its bits belong to the page allocator).
using gfp_t = unsigned int;

}  // namespace varnu
