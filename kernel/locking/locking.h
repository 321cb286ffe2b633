// What the sleeping locks share: the task-state store (the signal test is the scheduler's
// signal_pending_state).
#pragma once

#include <varnu/sched.h>

namespace varnu {

// The state store is ordered before the test of the condition that follows it, so that a
// wake-up between the two is not lost.
inline void lock_set_current_state(long state)
{
    ordered_store(&current->state, state);
}

}  // namespace varnu
