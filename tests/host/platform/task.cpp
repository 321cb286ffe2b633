// Host tests run as the boot task; the entry code's initial stack is an ordinary array here.
#include <varnu/sched.h>

extern "C" char init_stack[varnu::THREAD_SIZE];
char init_stack[varnu::THREAD_SIZE];

namespace varnu {

task_struct* get_current()
{
    return &init_task;
}

}  // namespace varnu
