// Aging is applied as an addition of the (negative) difference rather than a store of the
// shifted value, so that events counted by an interrupt in the meantime are not lost.
#include <varnu/flex_proportions.h>

#include <varnu/irqflags.h>

namespace varnu {

int fprop_global_setup(fprop_global* p, gfp_t gfp)
{
    p->period = 0;
    p->events = 1;
    seqcount_init(&p->sequence);
    return 0;
}

void fprop_global_teardown(fprop_global* p) {}

bool fprop_new_period(fprop_global* p, int periods)
{
    irq_save_guard irq;
    s64 events = p->events;
    if (events <= 1)
        return false;

    write_seqcount_begin(&p->sequence);
    s64 remove = unsigned(periods) < 64 ? events - (events >> periods) : events;
    p->events += -remove;
    p->period += periods;
    write_seqcount_end(&p->sequence);
    return true;
}

int fprop_local_percpu_init(fprop_local_percpu* pl, gfp_t gfp)
{
    pl->events = 0;
    pl->period = 0;
    raw_spin_lock_init(&pl->lock);
    return 0;
}

void fprop_local_percpu_destroy(fprop_local_percpu* pl) {}

namespace {

// Brings the participant's count to the global period, halving it once per missed period.
void fprop_reflect_period_percpu(fprop_global* p, fprop_local_percpu* pl)
{
    unsigned period = p->period;
    if (pl->period == period)
        return;

    unsigned long flags = raw_spin_lock_irqsave(&pl->lock);
    // Someone may have caught it up while the lock was taken.
    if (int(period - pl->period) <= 0) {
        raw_spin_unlock_irqrestore(&pl->lock, flags);
        return;
    }
    unsigned d = period - pl->period;
    s64 val = pl->events;
    pl->events += d < 32 ? -(val - (val >> d)) : -val;
    pl->period = period;
    raw_spin_unlock_irqrestore(&pl->lock, flags);
}

}  // namespace

void fprop_fraction_percpu(fprop_global* p, fprop_local_percpu* pl, unsigned long* numerator,
                           unsigned long* denominator)
{
    unsigned seq;
    s64 num, den;
    do {
        seq = read_seqcount_begin(&p->sequence);
        fprop_reflect_period_percpu(p, pl);
        num = pl->events;
        den = p->events;
    } while (read_seqcount_retry(&p->sequence, seq));

    // Rounding of the aged counts can leave the share above the total; report it as whole.
    if (den <= num) {
        if (num)
            den = num;
        else
            den = 1;
    }
    *denominator = u32(den);
    *numerator = u32(num);
}

void fprop_inc_percpu_capped(fprop_global* p, fprop_local_percpu* pl, int max_frac)
{
    if (unsigned(max_frac) < FPROP_FRAC_BASE) {
        unsigned long numerator, denominator;
        fprop_fraction_percpu(p, pl, &numerator, &denominator);
        if (u64(numerator) > ((u64(denominator) * unsigned(max_frac)) >> FPROP_FRAC_SHIFT))
            return;
    } else {
        fprop_reflect_period_percpu(p, pl);
    }
    irq_save_guard irq;
    pl->events += 1;
    p->events += 1;
}

}  // namespace varnu
