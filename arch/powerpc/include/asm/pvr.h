// The processor version register, for drivers whose hardware differs between core revisions.
#pragma once

#include <asm/reg.h>
#include <varnu/types.h>

namespace varnu {

inline u32 mfpvr() { return u32(mfspr(SPRN_PVR)); }
// The version half (upper 16 bits).
inline u32 pvr_version(u32 pvr) { return pvr >> 16; }
// The system version register: which SoC and revision, for drivers with SoC errata.
inline u32 mfsvr() { return u32(mfspr(SPRN_SVR)); }

}  // namespace varnu
