// The host reads the running task's reschedule request through a call (kernel/sched/core.cpp).
#pragma once

namespace varnu {

bool need_resched();

}  // namespace varnu
