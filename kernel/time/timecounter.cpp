// Timecounters: a nanosecond clock over a driver's free-running cycle counter. Conversions
// carry the fraction of a nanosecond between calls, so that many small reads add up to the
// same time as one large one.
#include <varnu/timecounter.h>

namespace varnu {

namespace {

u64 cyclecounter_cyc2ns(const cyclecounter* cc, u64 cycles, u64 mask, u64* frac)
{
    u64 ns = cycles * cc->mult + *frac;
    *frac = ns & mask;
    return ns >> cc->shift;
}

}  // namespace

void timecounter_init(timecounter* tc, const cyclecounter* cc, u64 start_tstamp)
{
    tc->cc = cc;
    tc->cycle_last = cc->read(cc);
    tc->nsec = start_tstamp;
    tc->mask = (1ull << cc->shift) - 1;
    tc->frac = 0;
}

u64 timecounter_read(timecounter* tc)
{
    u64 now = tc->cc->read(tc->cc);
    u64 delta = (now - tc->cycle_last) & tc->cc->mask;
    tc->nsec += cyclecounter_cyc2ns(tc->cc, delta, tc->mask, &tc->frac);
    tc->cycle_last = now;
    return tc->nsec;
}

u64 timecounter_cyc2time(const timecounter* tc, u64 cycle_tstamp)
{
    u64 delta = (cycle_tstamp - tc->cycle_last) & tc->cc->mask;
    // More than half the counter's range ahead: the stamp was taken before the last read.
    if (delta > tc->cc->mask / 2) {
        delta = (tc->cycle_last - cycle_tstamp) & tc->cc->mask;
        return tc->nsec - ((delta * tc->cc->mult - tc->frac) >> tc->cc->shift);
    }
    u64 frac = tc->frac;
    return tc->nsec + cyclecounter_cyc2ns(tc->cc, delta, tc->mask, &frac);
}

}  // namespace varnu
