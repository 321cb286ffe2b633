// Host twin of the busy-wait delays: the register models of the tests answer at once, so a
// pause has nothing to wait for.
#pragma once

namespace varnu {

inline void delay_us(unsigned long) {}

}  // namespace varnu
