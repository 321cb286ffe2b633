// The random generator's input from interrupts, in line for the interrupt core's flow
// handlers: every handled interrupt stirs the cycle counter, the tick and the interrupted
// address into a small pool (drivers/char/random.cpp holds it), which goes on into the input
// pool, or seeds the generator early, every 64 events or once a second.
#pragma once

#include <asm/ptrace.h>
#include <asm/timex.h>
#include <varnu/bitops.h>
#include <varnu/compiler.h>
#include <varnu/irq_regs.h>
#include <varnu/jiffies.h>
#include <varnu/types.h>

namespace varnu {

struct fast_pool {
    u32 pool[4];
    unsigned long last;
    u16 reg_idx;
    u8 count;
};

extern fast_pool irq_randomness;
extern int crng_init;

// A word of the interrupted registers, each in turn: what stands in for a cycle counter that
// reads 0.
u32 fast_pool_reg(fast_pool* f, const exception_regs* regs);
// What the pool does every 64 events or every second, out of line: before the generator is
// seeded, its fast load; after, the spill into the input pool.
void fast_pool_offer(fast_pool* f, unsigned long now);
void fast_pool_spill(fast_pool* f, unsigned long now);

inline void fast_mix(fast_pool* f)
{
    u32 a = f->pool[0], b = f->pool[1], c = f->pool[2], d = f->pool[3];
    for (int round = 0; round < 2; round++) {
        a += b;
        c += d;
        b = rol32(b, 6);
        d = rol32(d, 27);
        d ^= a;
        b ^= c;
        a += b;
        c += d;
        b = rol32(b, 16);
        d = rol32(d, 14);
        d ^= a;
        b ^= c;
    }
    f->pool[0] = a;
    f->pool[1] = b;
    f->pool[2] = c;
    f->pool[3] = d;
    f->count++;
}

// add_interrupt_randomness's body (include/varnu/random.h).
__always_inline void interrupt_randomness(int irq, int irq_flags)
{
    fast_pool* f = &irq_randomness;
    const exception_regs* regs = get_irq_regs();
    const unsigned long now = jiffies;
    u32 c = get_cycles();
    if (unlikely(c == 0) && regs)
        c = fast_pool_reg(f, regs);
    f->pool[0] ^= u32(irq) ^ c;
    f->pool[1] ^= u32(now);
    unsigned long ip = regs ? regs->nip : reinterpret_cast<unsigned long>(__builtin_return_address(0));
    f->pool[2] ^= u32(ip);
    fast_mix(f);

    if (unlikely(crng_init == 0)) {
        if (f->count >= 64)
            fast_pool_offer(f, now);
        return;
    }
    if (f->count < 64 && !time_after(now, f->last + HZ))
        return;
    fast_pool_spill(f, now);
}

}  // namespace varnu
