// The MPIC's global timers: groups of four down-counters found in the device tree, handed out
// one at a time (or as a chained pair for periods one counter cannot hold) to callers that
// want an interrupt after a number of seconds.
#pragma once

#include <varnu/interrupt.h>
#include <varnu/types.h>

namespace varnu {

struct cascade_priv;

// One timer of a group; the caller's handle.
struct mpic_gtimer {
    void* dev;                           // the cookie given to the handler
    const cascade_priv* cascade_handle;  // the chained pair this is the high half of, or null
    unsigned num;                        // 0-3 within the group
    unsigned irq;
};

// Null when no group has a free timer for that long, the time is negative or the interrupt
// cannot be requested. The timer is allocated stopped.
[[nodiscard]] mpic_gtimer* mpic_request_timer(irq_handler_t fn, void* dev, s64 seconds);
void mpic_start_timer(mpic_gtimer* handle);
void mpic_stop_timer(mpic_gtimer* handle);
// Whole seconds left (the rest dropped); 0 for a timer that was never started or is stopped.
void mpic_get_remain_time(mpic_gtimer* handle, s64* time);
void mpic_free_timer(mpic_gtimer* handle);

int mpic_gtimer_groups_setup();
void mpic_gtimer_resume();

}  // namespace varnu
