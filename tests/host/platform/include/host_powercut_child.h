// The child's side of the power-cut harness (host_powercut.h), in a file of the platform's
// own (powercut.cpp) where the host's signal and limit headers do not meet the kernel's.
#pragma once

#include <string>

namespace varnu::host {

// In a child just forked: should it die of a signal, `log` (if set) is printed first; it
// dies of powercut_cpu_signal() once it has used `cpu_seconds` of processor time.
void powercut_child_guard(const std::string* log, unsigned cpu_seconds);
int powercut_cpu_signal();

}  // namespace varnu::host
