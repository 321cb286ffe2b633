// Host stand-in for the cycle counter: a word that advances by a step on every read, or on
// every n-th read for a counter slower than the processor reads it. Tests set these to make
// the readings known (a step of 0 stands for a counter that does not run).
#pragma once

#include <varnu/types.h>

namespace varnu {

inline u32 host_cycles = 0;
inline u32 host_cycles_step = 0x9e3779b9;
inline u32 host_cycles_reads_per_step = 1;
inline u32 host_cycles_reads = 0;

inline u32 get_cycles()
{
    if (++host_cycles_reads % host_cycles_reads_per_step == 0)
        host_cycles += host_cycles_step;
    return host_cycles;
}

}  // namespace varnu
