// PLACEHOLDERS: see timer_tick_placeholders.h. Until their owners exist a tick charges no CPU
// time and checks no CPU timer.
#include "timer_tick_placeholders.h"

namespace varnu {

void cputime_account_tick(task_struct*, int) {}
void posix_cpu_timers_run() {}

}  // namespace varnu
