// The compiler's runtime for 64-bit division: clang emits calls to these for `/` and `%` on
// 64-bit operands, which the e500 cannot do in one instruction. C linkage, image only.
//
// They are built on the div64 helpers, which never divide a 64-bit operand themselves; nothing
// here may either, or the call would come straight back.
#include <varnu/math64.h>
#include <varnu/types.h>

using varnu::s64;
using varnu::u32;
using varnu::u64;

extern "C" {

// Most divisors fit in a word (a constant unit, mostly): those go straight to the word
// division rather than through the general 64-bit one.
u64 __udivdi3(u64 a, u64 b)
{
    if ((b >> 32) == 0)
        return varnu::div_u64(a, u32(b));
    return varnu::div64_u64(a, b);
}

u64 __umoddi3(u64 a, u64 b)
{
    if ((b >> 32) == 0) {
        u32 r;
        varnu::u64_div_rem32(a, u32(b), &r);
        return r;
    }
    u64 r;
    varnu::div64_u64_rem(a, b, &r);
    return r;
}

s64 __divdi3(s64 a, s64 b)
{
    return varnu::div64_s64(a, b);
}

// The remainder takes the dividend's sign, as C's `%` requires.
s64 __moddi3(s64 a, s64 b)
{
    u64 ua = a < 0 ? 0 - u64(a) : u64(a);
    u64 ub = b < 0 ? 0 - u64(b) : u64(b);
    u64 r;
    varnu::div64_u64_rem(ua, ub, &r);
    return a < 0 ? s64(0 - r) : s64(r);
}

}  // extern "C"
