// Population counts: the number of set bits of a value.
//
// The __sw_ forms are the portable parallel bit-summing method, out of line; the hweight
// forms are what callers use, and may let the compiler pick an instruction instead.
#pragma once

#include <varnu/types.h>
#include <varnu/ktl/bit.h>

namespace varnu {

unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(u64 w);

inline unsigned int hweight8(unsigned int w) { return ktl::popcount(u8(w)); }
inline unsigned int hweight16(unsigned int w) { return ktl::popcount(u16(w)); }
inline unsigned int hweight32(unsigned int w) { return ktl::popcount(u32(w)); }
inline unsigned long hweight64(u64 w) { return ktl::popcount(w); }
inline unsigned long hweight_long(unsigned long w) { return ktl::popcount(w); }

}  // namespace varnu
