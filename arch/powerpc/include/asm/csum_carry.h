// Ones'-complement additions through the carry bit: the adder's carry out of bit 31 comes
// back in with addze (or the next adde), two instructions for a sum where the portable form
// takes a compare and a select as well.
#pragma once

#include <varnu/types.h>

namespace varnu {

inline u32 arch_csum_add(u32 sum, u32 addend)
{
    u32 r;
    __asm__("addc %0,%1,%2\n\taddze %0,%0" : "=r"(r) : "r"(sum), "r"(addend) : "xer");
    return r;
}

// The five words of an option-less IPv4 header summed in one carry chain.
inline u32 arch_csum_add5(u32 a, u32 b, u32 c, u32 d, u32 e)
{
    u32 r;
    __asm__("addc %0,%1,%2\n\tadde %0,%0,%3\n\tadde %0,%0,%4\n\tadde %0,%0,%5\n\taddze %0,%0"
            : "=&r"(r)
            : "r"(a), "r"(b), "r"(c), "r"(d), "r"(e)
            : "xer");
    return r;
}

}  // namespace varnu
