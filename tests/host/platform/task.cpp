// Host tests run as the boot task until a test switches: the scheduler's switch stand-in
// (sched.cpp) moves `host_current_task`. The entry code's initial stack is an ordinary array.
#include <varnu/sched.h>

#include "host_sched.h"

extern "C" char init_stack[varnu::THREAD_SIZE];
char init_stack[varnu::THREAD_SIZE];

namespace varnu {

task_struct* host_current_task = &init_task;

task_struct* get_current()
{
    return host_current_task;
}

}  // namespace varnu
