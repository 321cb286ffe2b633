// PLACEHOLDERS: see timer_tick_placeholders.h. Until its owner exists a tick checks no CPU
// timer.
#include "timer_tick_placeholders.h"

namespace varnu {

void posix_cpu_timers_run() {}

}  // namespace varnu
