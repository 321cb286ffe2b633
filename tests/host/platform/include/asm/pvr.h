// Host twin of the processor version register: a word the tests set (an e500v2's by default),
// so that code which differs between core revisions can be run for each.
#pragma once

#include <varnu/types.h>

namespace varnu {

inline u32 host_pvr = 0x80211010;
// The system version register: a P1010's (revision 1.0) unless a test sets another.
inline u32 host_svr = 0x80f10010;

inline u32 mfpvr() { return host_pvr; }
inline u32 pvr_version(u32 pvr) { return pvr >> 16; }
inline u32 mfsvr() { return host_svr; }

}  // namespace varnu
