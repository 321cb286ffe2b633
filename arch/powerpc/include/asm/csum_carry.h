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

// The IPv6 pseudo-header's words (the running sum, the length, the next header and the two
// addresses' four words each) in one carry chain. A chain started by addc never leaves an
// all-ones result with its carry set, so the closing addze cannot carry out.
inline u32 arch_csum_add_pseudo6(u32 sum, u32 len, u32 proto, const u32 (&s)[4], const u32 (&d)[4])
{
    __asm__("addc %0,%0,%1\n\tadde %0,%0,%2\n\tadde %0,%0,%3\n\tadde %0,%0,%4\n\tadde %0,%0,%5\n\t"
            "adde %0,%0,%6\n\tadde %0,%0,%7\n\tadde %0,%0,%8\n\tadde %0,%0,%9\n\tadde %0,%0,%10\n\t"
            "addze %0,%0"
            : "+r"(sum)
            : "r"(len), "r"(proto), "r"(s[0]), "r"(s[1]), "r"(s[2]), "r"(s[3]), "r"(d[0]), "r"(d[1]), "r"(d[2]),
              "r"(d[3])
            : "xer");
    return sum;
}

}  // namespace varnu
