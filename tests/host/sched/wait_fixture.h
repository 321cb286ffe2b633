// Tasks that really sleep: each test task gets a stack and a context of its own, and the
// switch stand-in swaps to it, so a wait loop blocks in schedule() and resumes when a wake-up
// makes the task run again. The test body runs as the boot task, which is the idle task:
// run() lets every runnable task go until each one sleeps or finishes. Wake-ups issued from
// the test body stand for interrupt handlers or other tasks.
#pragma once

#include <ucontext.h>

#include <cstdlib>
#include <functional>

#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/completion.h>
#include <varnu/swait.h>
#include <varnu/wait.h>
#include <varnu/wait_bit.h>

#include "host_waits.h"
#include "sched_fixture.h"

namespace schedtest {

struct test_task {
    task_struct task;
    ucontext_t ctx;
    void* stack;
    std::function<void()> body;
    bool finished;
};

inline constexpr int MAX_TEST_TASKS = 16;
inline constexpr size_t TEST_STACK_SIZE = 256 * 1024;
inline test_task* test_tasks[MAX_TEST_TASKS];
inline int nr_test_tasks;
inline ucontext_t boot_ctx;
inline task_struct* switched_from;

inline ucontext_t* context_of(task_struct* t)
{
    if (t == &init_task)
        return &boot_ctx;
    for (int i = 0; i < nr_test_tasks; i++)
        if (&test_tasks[i]->task == t)
            return &test_tasks[i]->ctx;
    return nullptr;
}

inline task_struct* switch_stacks(task_struct* prev, task_struct* next)
{
    ucontext_t* from = context_of(prev);
    ucontext_t* to = context_of(next);
    if (!from || !to)
        return prev;
    switched_from = prev;
    swapcontext(from, to);
    return switched_from;  // set by whoever switched back to us
}

inline void test_task_entry(int index)
{
    test_task* t = test_tasks[index];
    sched_schedule_tail(switched_from);
    t->body();
    t->finished = true;
    // Parked for good: no wake-up mask used here includes the stopped state.
    for (;;) {
        current->state = __TASK_STOPPED;
        schedule();
    }
}

class WaitTest : public SchedTest {
protected:
    void SetUp() override
    {
        SchedTest::SetUp();
        nr_test_tasks = 0;
        host_switch_stacks = switch_stacks;
        host_timeouts_reset();
    }

    void TearDown() override
    {
        host_switch_stacks = nullptr;
        for (int i = 0; i < nr_test_tasks; i++) {
            std::free(test_tasks[i]->stack);
            delete test_tasks[i];
        }
        nr_test_tasks = 0;
        host_timeouts_reset();
        SchedTest::TearDown();
    }

    // A runnable task that will run `body` once scheduled.
    test_task* spawn(const char* name, std::function<void()> body)
    {
        EXPECT_LT(nr_test_tasks, MAX_TEST_TASKS);
        auto* t = new test_task{};
        t->body = std::move(body);
        t->stack = std::malloc(TEST_STACK_SIZE);
        make_task(&t->task, name, &lower_class, 200 + nr_test_tasks);
        getcontext(&t->ctx);
        t->ctx.uc_stack.ss_sp = t->stack;
        t->ctx.uc_stack.ss_size = TEST_STACK_SIZE;
        t->ctx.uc_link = nullptr;
        test_tasks[nr_test_tasks] = t;
        makecontext(&t->ctx, reinterpret_cast<void (*)()>(test_task_entry), 1, nr_test_tasks);
        nr_test_tasks++;
        start_task(&t->task);
        return t;
    }

    // Lets the runnable tasks run until every one sleeps or finishes.
    static void run() { schedule(); }

    static bool asleep(const test_task* t) { return !t->finished && t->task.on_rq == 0; }

    // A signal arrives for the task: its pending flag, and the wake-up of interruptible sleep.
    static void send_signal(test_task* t)
    {
        set_tsk_thread_flag(&t->task, _TIF_SIGPENDING);
        wake_up_state(&t->task, TASK_INTERRUPTIBLE);
    }
};

}  // namespace schedtest
