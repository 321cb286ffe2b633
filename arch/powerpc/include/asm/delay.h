// Busy waits of a given length on the time base, for code that must pause without sleeping
// (between register accesses, before a restart, during a panic).
#pragma once

namespace varnu {

void udelay(unsigned long usecs);

inline void mdelay(unsigned long ms)
{
    while (ms--)
        udelay(1000);
}

}  // namespace varnu
