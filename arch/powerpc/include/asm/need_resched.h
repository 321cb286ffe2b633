// The running task's reschedule request, read where it lives: cond_resched() in every long
// loop and the scheduler's own loops test it, so it is a load from the task record rather
// than a call. r2 holds the running task's record (asm/current.h); TASK_THREAD_FLAGS and the
// bit are checked against the record's layout where it is defined (kernel/sched/core.cpp).
#pragma once

#include <asm/processor.h>

#define ARCH_HAS_INLINE_NEED_RESCHED 1

namespace varnu {

inline bool need_resched()
{
    const char* task;
    __asm__("mr %0, 2" : "=r"(task));
    return (__atomic_load_n(reinterpret_cast<const unsigned*>(task + TASK_THREAD_FLAGS),
                            __ATOMIC_RELAXED) &
            TIF_NEED_RESCHED_BIT) != 0;
}

}  // namespace varnu
