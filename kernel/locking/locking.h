// What the sleeping locks share: the signal test that ends a sleep and the task-state store.
#pragma once

#include <varnu/sched.h>

namespace varnu {

// PLACEHOLDER (signals): there are no signal records yet, so no fatal signal can be pending
// and a killable sleep ends only when the lock is granted. The signal subsystem answers this
// once it exists, exactly as for the scheduler's own test in kernel/sched/core.cpp.
inline bool lock_fatal_signal_pending(const task_struct* p) { return false; }

// Whether a signal ends a sleep in `state`: any pending signal for an interruptible sleep,
// a fatal one for a killable sleep, none otherwise.
inline bool lock_signal_pending_state(long state, const task_struct* p)
{
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
        return false;
    if (!(__atomic_load_n(&p->thread_flags, __ATOMIC_RELAXED) & _TIF_SIGPENDING))
        return false;
    return (state & TASK_INTERRUPTIBLE) || lock_fatal_signal_pending(p);
}

// The state store is ordered before the test of the condition that follows it, so that a
// wake-up between the two is not lost.
inline void lock_set_current_state(long state)
{
    __atomic_store_n(&current->state, state, __ATOMIC_SEQ_CST);
}

}  // namespace varnu
