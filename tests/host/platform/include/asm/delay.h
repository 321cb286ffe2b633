// Host twin of the busy waits: the register models of the tests answer at once and the host
// has no time base to wait on, so a pause has nothing to wait for.
#pragma once

namespace varnu {

inline void udelay(unsigned long) {}
inline void mdelay(unsigned long) {}

}  // namespace varnu
