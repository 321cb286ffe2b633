// Host twin of the e500 core's timer registers: TCR and TSR as words with the hardware's write
// rules (TSR bits clear where a 1 is written; TCR's reset-control field WRC, once non-zero,
// keeps its value), a time base of the emulator tree's 400 MHz and the version register of
// <asm/pvr.h>. Expiries are the tests' to make: a model sets TSR's bits as time passes.
#pragma once

#include <asm/pvr.h>
#include <varnu/types.h>

namespace varnu {

inline u32 host_booke_tcr;
inline u32 host_booke_tsr;
inline u32 host_booke_tb_freq = 400000000;
inline constexpr u32 HOST_BOOKE_TCR_WRC = 0x30000000;

inline u32 booke_tcr_read() { return host_booke_tcr; }
inline void booke_tcr_write(u32 v)
{
    u32 wrc = host_booke_tcr & HOST_BOOKE_TCR_WRC;
    host_booke_tcr = wrc ? (v & ~HOST_BOOKE_TCR_WRC) | wrc : v;
}
inline u32 booke_tsr_read() { return host_booke_tsr; }
inline void booke_tsr_clear(u32 v) { host_booke_tsr &= ~v; }
inline u32 booke_tb_frequency() { return host_booke_tb_freq; }
inline u32 booke_cpu_pvr() { return host_pvr; }

}  // namespace varnu
