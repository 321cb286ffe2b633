// Busy-wait delays for portable drivers that must pause between register accesses.
#pragma once

#include <asm/time.h>

namespace varnu {

inline void delay_us(unsigned long usecs) { udelay(usecs); }

}  // namespace varnu
