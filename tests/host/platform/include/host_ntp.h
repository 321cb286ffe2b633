// Host test hook of the NTP discipline (kernel/time/ntp.cpp): back to the boot state, an
// unsynchronised clock with the nominal tick and no pending work, so that each case starts
// from what start-up leaves whatever ran before it.
#pragma once

namespace varnu::host {
void ntp_state_reset();
}  // namespace varnu::host

namespace varnu::host {
// The sleep-time histogram (kernel/time/sleep_stats.cpp) back to all bins empty.
void sleep_time_reset();
}  // namespace varnu::host
