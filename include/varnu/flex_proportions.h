// Flexible proportions: each participant's share of recent events, aged by halving per period
// so that old events count less. Fractions are out of FPROP_FRAC_BASE.
#pragma once

#include <varnu/gfp.h>
#include <varnu/seqlock.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

constexpr unsigned FPROP_FRAC_SHIFT = 10;
constexpr unsigned FPROP_FRAC_BASE = 1u << FPROP_FRAC_SHIFT;

struct fprop_global {
    s64 events;  // starts at 1, so that a period never has zero events
    unsigned period;
    seqcount_t sequence;  // readers retry across a period change
};

// One participant; on this single processor its per-CPU counter is one plain counter.
struct fprop_local_percpu {
    s64 events;
    unsigned period;  // the global period it last caught up with
    spinlock lock;
};

int fprop_global_setup(fprop_global* p, gfp_t gfp);
void fprop_global_teardown(fprop_global* p);
// Ages the events by `periods` periods; false when there was nothing to age.
bool fprop_new_period(fprop_global* p, int periods);

int fprop_local_percpu_init(fprop_local_percpu* pl, gfp_t gfp);
void fprop_local_percpu_destroy(fprop_local_percpu* pl);
void fprop_fraction_percpu(fprop_global* p, fprop_local_percpu* pl, unsigned long* numerator,
                           unsigned long* denominator);
// Counts one event, unless the participant's share is already above max_frac.
void fprop_inc_percpu_capped(fprop_global* p, fprop_local_percpu* pl, int max_frac);

}  // namespace varnu
