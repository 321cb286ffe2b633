// Software population counts: sum bits in pairs, then nibbles, then bytes, so that the
// count costs a fixed handful of operations whatever the value.
#include <varnu/hweight.h>

namespace varnu {

unsigned int __sw_hweight32(unsigned int w)
{
    u32 v = w;
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    v = (v + (v >> 4)) & 0x0F0F0F0Fu;
    // The byte counts are at most 8 each: one multiply sums them into the top byte.
    return (v * 0x01010101u) >> 24;
}

unsigned int __sw_hweight16(unsigned int w)
{
    unsigned int v = w & 0xffff;
    v = v - ((v >> 1) & 0x5555);
    v = (v & 0x3333) + ((v >> 2) & 0x3333);
    v = (v + (v >> 4)) & 0x0F0F;
    return (v + (v >> 8)) & 0x00FF;
}

unsigned int __sw_hweight8(unsigned int w)
{
    unsigned int v = w & 0xff;
    v = v - ((v >> 1) & 0x55);
    v = (v & 0x33) + ((v >> 2) & 0x33);
    return (v + (v >> 4)) & 0x0F;
}

// Two 32-bit counts: the e500 has no 64-bit registers, and the halves cost the same there.
unsigned long __sw_hweight64(u64 w)
{
    return __sw_hweight32(unsigned(w >> 32)) + __sw_hweight32(unsigned(w));
}

}  // namespace varnu
