// Stand-in for the pid subsystem's lookup of a thread by number, for capget of another task.
#include <varnu/sched.h>

namespace varnu {

task_struct* cred_test_pid_target;

__attribute__((weak)) task_struct* pid_find_task_vnr(int nr)
{
    return cred_test_pid_target && cred_test_pid_target->pid == nr ? cred_test_pid_target : nullptr;
}

}  // namespace varnu
