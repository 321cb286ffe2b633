// What the signal code queued for a task, for the tests of code that sends signals (SIGIO
// owners, lease breaks, directory notification). A catcher makes the task a user process for
// the signals it names: each gets a handler, so that none is ignored or kills the task, and is
// blocked, so that it waits in the queue and interrupts none of the task's own sleeps (the
// tests often play sender and receiver on one task); the task may queue a few dozen signals
// with information. take() hands back and removes what was queued since: the thread's own
// queue first, then its process's.
#pragma once

#include <initializer_list>
#include <type_traits>
#include <vector>

#include <varnu/list.h>
#include <varnu/sched.h>
#include <varnu/signal.h>

namespace varnu::host {

// The "sigqueue" cache, made once per test program whichever fixture comes first.
inline void sigqueue_cache_ready()
{
    static bool ready = (sigqueue_cache_init(), true);
    (void)ready;
}

struct caught_signal {
    int sig;
    bool shared;          // queued for the process, not for the thread
    kernel_siginfo info;  // SI_KERNEL in si_code for the privileged-sender marker
};

class signal_catcher {
public:
    signal_catcher(task_struct* t, std::initializer_list<int> sigs)
        : task(t), saved_blocked(t->blocked), saved_flags(t->flags), saved_limit(t->signal->rlim[RLIMIT_SIGPENDING])
    {
        sigqueue_cache_ready();
        for (int sig : sigs) {
            saved.push_back({sig, t->sighand->action[sig - 1]});
            // A user address: compared by the signal code, never called on the host.
            t->sighand->action[sig - 1] = {reinterpret_cast<__sighandler_t>(0x10000), 0, nullptr, {{0, 0}}};
            sigaddset(&t->blocked, sig);
        }
        // A kernel thread is sent no information with its signals.
        t->flags &= ~PF_KTHREAD;
        if (t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur < 64)
            t->signal->rlim[RLIMIT_SIGPENDING] = {64, 64};
    }
    ~signal_catcher()
    {
        (void)take();
        for (const saved_action& s : saved)
            task->sighand->action[s.sig - 1] = s.action;
        task->blocked = saved_blocked;
        task->flags = saved_flags;
        task->signal->rlim[RLIMIT_SIGPENDING] = saved_limit;
    }
    signal_catcher(const signal_catcher&) = delete;
    signal_catcher& operator=(const signal_catcher&) = delete;

    std::vector<caught_signal> take()
    {
        std::vector<caught_signal> out;
        drain(&task->pending, false, &out);
        drain(&task->signal->shared_pending, true, &out);
        clear_tsk_sigpending(task);
        return out;
    }

private:
    struct saved_action {
        int sig;
        std::remove_reference_t<decltype(sighand_record::action[0])> action;
    };
    task_struct* task;
    sigset_t saved_blocked;
    unsigned saved_flags;
    rlimit saved_limit;
    std::vector<saved_action> saved;

    static void drain(sigpending* queue, bool shared, std::vector<caught_signal>* out)
    {
        sigset_t with_entry;
        sigemptyset(&with_entry);
        for (sigqueue* q : list_entries(&queue->list, &sigqueue::list)) {
            out->push_back({q->info.si_signo, shared, q->info});
            sigaddset(&with_entry, q->info.si_signo);
        }
        // A signal pending without an entry (none could be had) carries no information.
        for (int sig = 1; sig <= 64; sig++)
            if (sigismember(&queue->signal, sig) && !sigismember(&with_entry, sig))
                out->push_back({sig, shared, {}});
        sigqueue_flush(queue);
    }
};

}  // namespace varnu::host
