// PLACEHOLDER for the timer wheel's timed sleeps (kernel/time owns schedule_timeout and
// io_schedule_timeout). Until the wheel exists no timer can end a sleep, so a sleep with a
// limit ends at once as if its time had run out; a sleep without a limit is a plain
// schedule. Weak, image only: the host tests have their own stand-in. Delete this file when
// the timer wheel is merged.
#ifndef VARNU_HOST

#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/wait.h>

namespace varnu {

__attribute__((weak)) long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0)
        pr_err("schedule_timeout: wrong timeout value %lx\n", timeout);
    current->state = TASK_RUNNING;
    return 0;
}

__attribute__((weak)) long io_schedule_timeout(long timeout)
{
    int token = io_schedule_prepare_wait();
    long ret = schedule_timeout(timeout);
    io_schedule_finish_wait(token);
    return ret;
}

}  // namespace varnu

#endif
