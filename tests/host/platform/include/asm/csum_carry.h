// The host's ones'-complement additions: the end-around carry in plain arithmetic.
#pragma once

#include <varnu/types.h>

namespace varnu {

inline u32 arch_csum_add(u32 sum, u32 addend)
{
    u32 r = sum + addend;
    return r + (r < addend);
}

inline u32 arch_csum_add5(u32 a, u32 b, u32 c, u32 d, u32 e)
{
    return arch_csum_add(arch_csum_add(arch_csum_add(arch_csum_add(a, b), c), d), e);
}

}  // namespace varnu
