// The atomic user-word primitive of the futexes (arch/powerpc/lib/futex_atomic.S).
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {
extern "C" {
// Compare-and-swap of a user word without the range check (the caller makes it): 0 or
// -EFAULT; the previous value goes to *result.
[[nodiscard]] int __futex_cmpxchg_user(u32* result, u32 __user* uaddr, u32 oldval, u32 newval);
}
}  // namespace varnu
