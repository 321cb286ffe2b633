// The running task's user address limit, read where it lives: every user copy and every
// range check asks for it, so it is a load from the task record rather than a call.
#pragma once

#include <asm/processor.h>

namespace varnu {

// r2 holds the running task's record (asm/current.h, whose `current` macro this header keeps
// out of its many includers). TASK_THREAD and THREAD_UACCESS_LIMIT are the offsets the entry
// code uses too; both are checked against the records' layouts where those are defined.
inline unsigned long get_addr_limit()
{
    const char* task;
    __asm__("mr %0, 2" : "=r"(task));
    return *reinterpret_cast<const unsigned long*>(task + TASK_THREAD + THREAD_UACCESS_LIMIT);
}

}  // namespace varnu
