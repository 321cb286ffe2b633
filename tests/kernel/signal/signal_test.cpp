// Signals on the running e500, between kernel threads: the timed wait really sleeps and is
// ended by a wanted signal, by its timeout or by another signal; a stop signal stops the
// thread in the stopped state until SIGCONT; a signal whose default action is to terminate
// ends the thread through delivery, with the signal as its exit code. Each case hands over with completions: on this
// one processor a woken thread runs only once the waker sleeps, so what the main thread sees
// after a wait is where the other thread went to sleep.
// The suite header first: its `current` is the case record, before the task macro.
#include "../ktest.h"

#include <varnu/completion.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/timer.h>

namespace varnu::ktest {

namespace {

constexpr unsigned long GUARD = 5 * HZ;
// A value that counts as a handler: kernel threads never run it.
const __sighandler_t HANDLED = reinterpret_cast<__sighandler_t>(0x1000);

struct wait_case {
    completion ready;
    completion done;
    sigset_t wanted;
    timespec64 timeout;
    bool has_timeout;
    int result;
    siginfo info;
};

int timed_waiter(void* data)
{
    auto* c = static_cast<wait_case*>(data);
    // Blocked outside the wait, as a program that waits for them synchronously does.
    kernel_sigaction(SIGUSR1, SIG_DFL);
    kernel_sigaction(SIGUSR2, HANDLED);
    sigset_t block = c->wanted;
    (void)sigprocmask(SIG_BLOCK, &block, nullptr);
    complete(&c->ready);
    c->result = signal_timed_wait(&c->wanted, &c->info, c->has_timeout ? &c->timeout : nullptr);
    flush_signals(current);
    complete(&c->done);
    return 0;
}

// Starts the waiter and returns once it sleeps in the wait.
task_struct* start_waiter(wait_case* c, int wanted_sig, bool has_timeout, s64 timeout_ms)
{
    init_completion(&c->ready);
    init_completion(&c->done);
    sigemptyset(&c->wanted);
    sigaddset(&c->wanted, wanted_sig);
    c->has_timeout = has_timeout;
    c->timeout = ns_to_timespec64(timeout_ms * NSEC_PER_MSEC);
    c->result = 0;
    task_struct* t = kthread_run(timed_waiter, c, "ktest-sigwait");
    if (IS_ERR(t))
        return nullptr;
    wait_for_completion(&c->ready);
    return t;
}

void timed_wait_is_ended_by_the_wanted_signal()
{
    wait_case c;
    task_struct* t = start_waiter(&c, SIGUSR1, true, 60000);
    KTEST_EXPECT(t != nullptr);
    if (!t)
        return;
    KTEST_EXPECT(t->state == TASK_INTERRUPTIBLE);
    siginfo info = {};
    info.si_signo = SIGUSR1;
    info.si_code = -1;
    info.fields.rt.sigval.sival_int = 5;
    KTEST_EXPECT(send_sig_info(SIGUSR1, &info, t) == 0);
    KTEST_EXPECT(wait_for_completion_timeout(&c.done, GUARD) != 0);
    KTEST_EXPECT(c.result == SIGUSR1);
    // Signals to a kernel thread carry no information: it is made up at dequeue.
    KTEST_EXPECT(c.info.si_signo == SIGUSR1);
    KTEST_EXPECT(c.info.si_code == SI_USER);
    KTEST_EXPECT(c.info.fields.rt.sigval.sival_int == 0);
}

void timed_wait_times_out()
{
    wait_case c;
    task_struct* t = start_waiter(&c, SIGUSR1, true, 10);
    KTEST_EXPECT(t != nullptr);
    if (!t)
        return;
    KTEST_EXPECT(wait_for_completion_timeout(&c.done, GUARD) != 0);
    KTEST_EXPECT(c.result == -EAGAIN);
}

void timed_wait_is_cut_short_by_another_signal()
{
    wait_case c;
    task_struct* t = start_waiter(&c, SIGUSR1, false, 0);
    KTEST_EXPECT(t != nullptr);
    if (!t)
        return;
    KTEST_EXPECT(send_sig(SIGUSR2, t, 1) == 0);
    KTEST_EXPECT(wait_for_completion_timeout(&c.done, GUARD) != 0);
    KTEST_EXPECT(c.result == -EINTR);
}

struct stop_case {
    completion ready;
    completion done;
    bool delivered;
    u32 flags_after;  // the process's flags once it ran again
};

int stopper(void* data)
{
    auto* c = static_cast<stop_case*>(data);
    kernel_sigaction(SIGSTOP, SIG_DFL);
    kernel_sigaction(SIGCONT, SIG_DFL);
    complete(&c->ready);
    // Sleeps until the stop signal comes, then takes it as the return path would.
    while (!signal_pending(current)) {
        current->state = TASK_INTERRUPTIBLE;
        schedule();
    }
    signal_delivery ksig;
    c->delivered = signal_get_to_deliver(&ksig);
    c->flags_after = current->signal->flags;
    flush_signals(current);
    complete(&c->done);
    return 0;
}

void stop_signal_stops_until_continued()
{
    stop_case c = {};
    init_completion(&c.ready);
    init_completion(&c.done);
    task_struct* t = kthread_run(stopper, &c, "ktest-sigstop");
    KTEST_EXPECT(!IS_ERR(t));
    if (IS_ERR(t))
        return;
    wait_for_completion(&c.ready);
    KTEST_EXPECT(send_sig(SIGSTOP, t, 1) == 0);
    // The thread runs when this one sleeps: it stops, and the wait ends by its guard only.
    KTEST_EXPECT(wait_for_completion_timeout(&c.done, HZ / 10) == 0);
    KTEST_EXPECT(t->state == (__TASK_STOPPED | TASK_WAKEKILL));
    KTEST_EXPECT(t->signal->flags & SIGNAL_STOP_STOPPED);
    KTEST_EXPECT(t->signal->group_exit_code == SIGSTOP);

    KTEST_EXPECT(send_sig(SIGCONT, t, 1) == 0);
    KTEST_EXPECT(wait_for_completion_timeout(&c.done, GUARD) != 0);
    KTEST_EXPECT(!c.delivered);
    // The parent was told of the continue; SIGCONT itself was ignored.
    KTEST_EXPECT(c.flags_after == SIGNAL_STOP_CONTINUED);
}

struct fatal_case {
    completion ready;
};

int victim(void* data)
{
    auto* c = static_cast<fatal_case*>(data);
    kernel_sigaction(SIGTERM, SIG_DFL);
    complete(&c->ready);
    while (!signal_pending(current)) {
        current->state = TASK_INTERRUPTIBLE;
        schedule();
    }
    signal_delivery ksig;
    // The default action ends the thread here, with the signal as its exit code.
    (void)signal_get_to_deliver(&ksig);
    return -1;
}

void default_action_ends_the_thread_with_the_signal()
{
    fatal_case c;
    init_completion(&c.ready);
    task_struct* t = kthread_create(victim, &c, "ktest-sigterm");
    KTEST_EXPECT(!IS_ERR(t));
    if (IS_ERR(t))
        return;
    get_task_struct(t);  // read after it is gone
    wake_up_process(t);
    wait_for_completion(&c.ready);
    KTEST_EXPECT(send_sig(SIGTERM, t, 1) == 0);
    // The fatal short cut: the process is marked before the thread even runs.
    KTEST_EXPECT(t->signal->flags & SIGNAL_GROUP_EXIT);
    KTEST_EXPECT(t->signal->group_exit_code == SIGTERM);
    KTEST_EXPECT(sigismember(&t->pending.signal, SIGKILL));
    // It runs and ends as soon as this thread sleeps; the guard only bounds a failure.
    for (unsigned long i = 0; i < GUARD && !t->exit_state; i++)
        schedule_timeout_uninterruptible(1);
    KTEST_EXPECT(t->exit_state != 0);
    KTEST_EXPECT(t->exit_code == SIGTERM);
    KTEST_EXPECT(t->flags & PF_SIGNALED);
    put_task_struct(t);
}

}  // namespace

extern const test_case signal_cases[] = {
    {"timed wait is ended by the wanted signal", timed_wait_is_ended_by_the_wanted_signal},
    {"timed wait times out", timed_wait_times_out},
    {"timed wait is cut short by another signal", timed_wait_is_cut_short_by_another_signal},
    {"a stop signal stops until continued", stop_signal_stops_until_continued},
    {"a default action ends the thread with the signal", default_action_ends_the_thread_with_the_signal},
};
extern const unsigned signal_case_count = sizeof(signal_cases) / sizeof(signal_cases[0]);

}  // namespace varnu::ktest
