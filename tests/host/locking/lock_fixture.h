// Tasks that really sleep: each test task runs its body on a host thread of its own, and the
// switch (arch_switch_to, replaced here) passes one baton between the threads, so exactly one
// of them runs at a time, as on the one processor. The test body itself runs as the boot
// task, which is the idle task: `run()` lets every runnable task go until all of them sleep
// or finish, then returns to the test.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/sched.h>

#include "../sched/sched_fixture.h"

namespace locktest {

using namespace varnu;

struct test_task {
    task_struct task;
    std::function<void()> body;
    unsigned long thread;
    bool started;
    bool finished;
    int steps;  // advanced by bodies that mark their progress
};

// Stand-in for the timer wheel's timed sleep: sleeps until woken; a sleeper "expired" by
// the test returns 0, any other returns the time it was given.
void expire_timeout(task_struct* t);

class LockTest : public schedtest::SchedTest {
protected:
    std::vector<std::unique_ptr<test_task>> tasks;

    void SetUp() override;
    void TearDown() override;

    // A task, runnable, that will run `body` when the scheduler picks it.
    test_task* spawn(const char* name, std::function<void()> body);
    // Lets the runnable tasks run until every one sleeps or has finished.
    static void run() { schedule(); }
    // A signal is pending for `t`; an interruptible sleeper is woken to see it.
    static void signal(test_task* t)
    {
        __atomic_fetch_or(&t->task.thread_flags, _TIF_SIGPENDING, __ATOMIC_SEQ_CST);
        wake_up_state(&t->task, TASK_INTERRUPTIBLE);
    }
    static bool sleeping(const test_task* t) { return t->started && !t->finished && t->task.state != TASK_RUNNING; }
};

}  // namespace locktest
