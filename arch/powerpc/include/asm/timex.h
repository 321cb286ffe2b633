// The cycle counter: the lower word of the e500's time base.
#pragma once

#include <varnu/types.h>

namespace varnu {

inline u32 get_cycles()
{
    u32 v;
    __asm__ __volatile__("mftb %0" : "=r"(v));
    return v;
}

}  // namespace varnu
