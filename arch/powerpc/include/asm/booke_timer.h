// The e500 core's timer registers as the Book-E watchdog driver needs them: the Timer Control
// Register (TCR, SPR 340) and the write-one-to-clear Timer Status Register (TSR, SPR 336),
// the time-base frequency and the version register of the processor's description.
#pragma once

#include <asm/cputable.h>
#include <asm/reg.h>
#include <asm/time.h>
#include <varnu/types.h>

namespace varnu {

inline u32 booke_tcr_read() { return u32(mfspr(SPRN_TCR)); }
inline void booke_tcr_write(u32 v) { mtspr(SPRN_TCR, v); }
inline u32 booke_tsr_read() { return u32(mfspr(SPRN_TSR)); }
// Clears the bits set in v.
inline void booke_tsr_clear(u32 v) { mtspr(SPRN_TSR, v); }
inline u32 booke_tb_frequency() { return ppc_tb_freq; }
inline u32 booke_cpu_pvr() { return cur_cpu_spec->pvr_value; }

}  // namespace varnu
