// Host stand-in for the cycle counter: a word that advances by a step on every read. Tests
// set both to make the readings known (a step of 0 stands for a counter that does not run).
#pragma once

#include <varnu/types.h>

namespace varnu {

inline u32 host_cycles = 0;
inline u32 host_cycles_step = 0x9e3779b9;

inline u32 get_cycles() { return host_cycles += host_cycles_step; }

}  // namespace varnu
