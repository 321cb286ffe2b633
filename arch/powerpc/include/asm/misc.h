// Small processor helpers.
#pragma once

#include <varnu/types.h>

namespace varnu {

extern "C" {
// The stack pointer of the caller's caller: the back-chain word of the caller's frame.
unsigned long current_stack_pointer();
// MSR <- (MSR & ~clear) | set, then isync.
void msr_clear_set(unsigned long clear, unsigned long set);
// Calls the running CPU record's set-up routine, if any, as set-up(offset, record), reading
// the record and the routine at their addresses moved by the relocation offset.
void call_cpu_setup_hook(unsigned long offset);
}

// The high 64 bits of the 128-bit product a * b.
constexpr u64 mul_high_u64(u64 a, u64 b)
{
    u64 a_lo = u32(a), a_hi = a >> 32, b_lo = u32(b), b_hi = b >> 32;
    u64 ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
    u64 mid = (ll >> 32) + u32(lh) + u32(hl);
    return hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

static_assert(mul_high_u64(~0ull, ~0ull) == ~0ull - 1);
static_assert(mul_high_u64(1ull << 32, 1ull << 32) == 1);
static_assert(mul_high_u64(0x123456789abcdef0ull, 0x10) == 0x1);

}  // namespace varnu
