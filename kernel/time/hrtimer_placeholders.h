// PLACEHOLDER for the timer files (the file-system code owns timerfd): the clock-was-set
// notification of the high-resolution timers calls it. Until timer files exist there is
// nothing to cancel on a clock change.
#pragma once

namespace varnu {

// Cancels the timer files that asked to be cancelled when the real-time clock is set.
void timerfd_notify_clock_set();

}  // namespace varnu
