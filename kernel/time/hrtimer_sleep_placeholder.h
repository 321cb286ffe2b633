// PLACEHOLDER for the high-resolution sleeps (kernel/time/hrtimer.cpp will own
// schedule_hrtimeout_range); see hrtimer_sleep_placeholder.cpp.
#pragma once

#include <varnu/hrtimer.h>
#include <varnu/ktime.h>
#include <varnu/types.h>

namespace varnu {

// Sleeps in the state the caller set until the monotonic time `*expires` (absolute, or
// relative to now) has passed, at most `delta` ns later; 0 once it has passed, -EINTR after
// an earlier wake-up.
int schedule_hrtimeout_range(ktime_t* expires, u64 delta, int mode);

}  // namespace varnu
