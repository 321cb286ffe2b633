// Kernel threads over the sleeping-task fixture: kthreadd and the creators are test tasks
// with stacks of their own, and the fork and exit services of a kernel thread are the
// stand-ins below. The start stand-in makes a kernel-thread task queued with the scheduler;
// the exit stand-in stores the code, completes the vfork-done completion as the exit path
// does, and leaves the task asleep for good.
#pragma once

// The fixture first: it brings the host library's headers before the kernel's `current`.
#include "../sched/wait_fixture.h"

#include <varnu/kthread.h>
#include <varnu/signal.h>

namespace kthreadtest {

using namespace varnu;
using namespace schedtest;

struct start_record {
    int calls;
    unsigned long last_flags;
    int fail_with;                 // non-zero: the next starts fail with this
    test_task* last;               // the task of the last start
};

inline start_record starts;
inline class KthreadTest* fixture;

class KthreadTest : public WaitTest {
protected:
    test_task* kthreadd = nullptr;

    void SetUp() override
    {
        WaitTest::SetUp();
        starts = {};
        fixture = this;
        kthreadd_task = nullptr;
    }

    void TearDown() override
    {
        // Records of the test's kernel threads go as the task release would free them.
        for (int i = 0; i < nr_test_tasks; i++)
            free_kthread_struct(&test_tasks[i]->task);
        kthreadd_task = nullptr;
        fixture = nullptr;
        WaitTest::TearDown();
    }

    // kthreadd as a running task, as the start routine leaves it.
    void start_kthreadd()
    {
        kthreadd = spawn("kthreadd", [] { kthreadd_main(nullptr); });
        kthreadd->task.flags |= PF_KTHREAD;
        kthreadd_task = &kthreadd->task;
    }

public:
    test_task* spawn_kernel_thread(int (*fn)(void*), void* arg)
    {
        test_task* t = spawn("kthread", [fn, arg] { fn(arg); });
        t->task.flags |= PF_KTHREAD;
        return t;
    }

    static test_task* task_of(task_struct* k)
    {
        for (int i = 0; i < nr_test_tasks; i++)
            if (&test_tasks[i]->task == k)
                return test_tasks[i];
        return nullptr;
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
