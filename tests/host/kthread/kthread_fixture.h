// Kernel threads over the sleeping-task fixture, made by the real fork and ended by the real
// exit: kthreadd is forked from the boot task as at boot, and every thread it forks gets a
// host context of its own from the frame set-up (copy_forked_thread, the platform's
// copy_thread_tls hook), which also counts the starts and can make the next one fail. The creators are plain test tasks.
#pragma once

// The fixture first: it brings the host library's headers before the kernel's `current`.
#include "../sched/wait_fixture.h"

#include <varnu/cred.h>
#include <varnu/exit.h>
#include <varnu/fork.h>
#include <varnu/kthread.h>
#include <varnu/nsproxy.h>
#include <varnu/pid.h>
#include <varnu/radix-tree.h>
#include <varnu/signal.h>

namespace kthreadtest {

using namespace varnu;
using namespace schedtest;

// A task the real fork made, with the host context its frame set-up gave it.
struct forked_thread {
    task_struct* task;
    ucontext_t ctx;
    void* stack;
    int (*fn)(void*);
    void* arg;
    bool held;  // the fixture holds a reference from the first run on
};

struct start_record {
    int calls;
    unsigned long last_flags;  // the clone flags the frame set-up was given
    int fail_with;             // non-zero: the next starts fail with this
    task_struct* last;         // the task of the last start
};

inline constexpr int MAX_FORKED = 32;
inline forked_thread* forked[MAX_FORKED];
inline int nr_forked;
inline start_record starts;

inline ucontext_t* forked_context_of(task_struct* t)
{
    // The newest entry first: a freed task's address may come back with a later fork.
    for (int i = nr_forked - 1; i >= 0; i--)
        if (forked[i]->task == t)
            return &forked[i]->ctx;
    return context_of(t);
}

// The frame set-up (host_copy_thread_hook): a host context running fn(arg) for the child.
int copy_forked_thread(unsigned long clone_flags, unsigned long usp, unsigned long arg,
                       task_struct* child, unsigned long tls);

inline task_struct* switch_forked_stacks(task_struct* prev, task_struct* next)
{
    ucontext_t* from = forked_context_of(prev);
    ucontext_t* to = forked_context_of(next);
    if (!from || !to)
        return prev;
    switched_from = prev;
    swapcontext(from, to);
    return switched_from;
}

inline void forked_entry(int index)
{
    forked_thread* f = forked[index];
    sched_schedule_tail(switched_from);
    // Held until the test ends, so that the test can look at the task after its exit.
    get_task_struct(f->task);
    f->held = true;
    f->fn(f->arg);
    // A kernel thread's function does not return; should one, the task stays asleep.
    for (;;) {
        current->state = __TASK_STOPPED;
        schedule();
    }
}

class KthreadTest : public WaitTest {
protected:
    task_struct* kthreadd = nullptr;
    int threads_before = 0;

    static void SetUpTestSuite()
    {
        static bool caches = [] {
            radix_tree_cache_init();
            pid_boot_init();
            fork_caches_init();
            proc_caches_setup();
            cred_cache_init();
            nsproxy_cache_init();
            sigqueue_cache_init();
            return true;
        }();
        (void)caches;
    }

    void SetUp() override
    {
        WaitTest::SetUp();
        host_switch_stacks = switch_forked_stacks;
        host_copy_thread_hook = copy_forked_thread;
        init_task.flags = PF_KTHREAD;  // the boot task is a kernel thread, as at boot
        starts = {};
        nr_forked = 0;
        kthreadd_task = nullptr;
        threads_before = thread_count;
    }

    void TearDown() override
    {
        host_switch_stacks = nullptr;
        host_copy_thread_hook = nullptr;
        drop_holds();
        for (int i = 0; i < nr_forked; i++) {
            std::free(forked[i]->stack);
            delete forked[i];
        }
        nr_forked = 0;
        kthreadd_task = nullptr;
        // kthreadd and threads whose function returned never exit: they are abandoned with
        // their host contexts, and the fork's thread count forgets them, or a later case
        // would meet the thread limit with threads nothing can run.
        thread_count = threads_before;
        init_task.flags = 0;
        WaitTest::TearDown();
    }

    // The references the fixture took on the forked tasks when they first ran: a task that
    // has exited and been reaped is freed with the last of them.
    static void drop_holds()
    {
        for (int i = 0; i < nr_forked; i++) {
            if (forked[i]->held) {
                forked[i]->held = false;
                put_task_struct(forked[i]->task);
            }
        }
    }

    // kthreadd forked and recorded as the boot path does; it runs at the next run().
    void start_kthreadd()
    {
        int pid = kernel_thread_start(kthreadd_main, nullptr, CLONE_FS | CLONE_FILES);
        ASSERT_GT(pid, 0);
        kthreadd_task_record(pid);
        ASSERT_NE(kthreadd_task, nullptr);
        kthreadd = kthreadd_task;
    }

public:
    // The exit path has run: the task is dead, reaped at once since kthreadd ignores SIGCHLD.
    static bool exited(const task_struct* k)
    {
        return (k->flags & PF_EXITING) && k->exit_state != 0;
    }

    // A fatal signal for the task, with the wake-up a kill gives.
    static void kill(test_task* t)
    {
        sigaddset(&t->task.pending.signal, SIGKILL);
        set_tsk_thread_flag(&t->task, _TIF_SIGPENDING);
        wake_up_state(&t->task, TASK_WAKEKILL | TASK_INTERRUPTIBLE);
    }
};

}  // namespace kthreadtest
