// The histogram of the time spent suspended (kernel/time/sleep_stats.cpp), read from the
// debug file system's "sleep_time".
#pragma once

#include <varnu/time64.h>

namespace varnu {

// Counts one injected suspend of `delta`; the timekeeper lock is held.
void sleep_time_account(const timespec64& delta);

}  // namespace varnu
