// PLACEHOLDER: see hrtimer_placeholders.h.
#include "hrtimer_placeholders.h"

namespace varnu {

void timerfd_notify_clock_set() {}

}  // namespace varnu
