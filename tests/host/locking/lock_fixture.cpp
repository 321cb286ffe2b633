// The baton-passing switch and the task threads of the lock tests; see lock_fixture.h.
#include "lock_fixture.h"

#include "host_waits.h"

#include <vector>

#include <pthread.h>

#include <condition_variable>
#include <mutex>

namespace varnu {

namespace {
std::mutex baton_lock;
std::condition_variable baton_moved;
task_struct* baton = &init_task;  // the task whose thread may run
task_struct* switched_from;       // the task the last switch left
bool quitting;

}  // namespace

std::vector<locktest::test_task*> live_tasks;

namespace {

locktest::test_task* test_task_of(task_struct* t)
{
    for (locktest::test_task* x : live_tasks)
        if (&x->task == t)
            return x;
    return nullptr;
}

// Waits until the baton comes back to `self`; at the end of a test the thread leaves.
void wait_for_baton(std::unique_lock<std::mutex>& g, task_struct* self)
{
    baton_moved.wait(g, [&] { return baton == self || (quitting && self != &init_task); });
    if (baton != self) {
        g.unlock();
        pthread_exit(nullptr);
    }
}

void* task_thread(void* arg)
{
    auto* t = static_cast<locktest::test_task*>(arg);
    {
        std::unique_lock<std::mutex> g(baton_lock);
        wait_for_baton(g, &t->task);
    }
    host_current_task = &t->task;
    sched_schedule_tail(switched_from);
    t->body();
    t->finished = true;
    // Never woken again: the thread waits here until the test ends.
    current->state = TASK_UNINTERRUPTIBLE;
    schedule();
    return nullptr;
}
// The switch (host_switch_stacks): hands the baton to `next`, starting its thread on its
// first switch-in, and waits until the baton comes back.
task_struct* baton_switch(task_struct* prev, task_struct* next)
{
    std::unique_lock<std::mutex> g(baton_lock);
    switched_from = prev;
    baton = next;
    host_current_task = next;
    locktest::test_task* n = test_task_of(next);
    if (n && !n->started) {
        n->started = true;
        pthread_t th;
        pthread_create(&th, nullptr, task_thread, n);
        n->thread = th;
    }
    baton_moved.notify_all();
    wait_for_baton(g, prev);
    host_current_task = prev;
    return switched_from;
}

task_struct* expired[16];

// The timed sleep (host_schedule_timeout): ends early only when the test expired it.
long expirable_timeout(long timeout)
{
    schedule();
    for (auto& e : expired)
        if (e == current) {
            e = nullptr;
            return 0;
        }
    return timeout;
}

}  // namespace

}  // namespace varnu

void locktest::expire_timeout(varnu::task_struct* t)
{
    for (auto& e : expired)
        if (!e) {
            e = t;
            break;
        }
    wake_up_process(t);
}

namespace locktest {

void LockTest::SetUp()
{
    SchedTest::SetUp();
    jiffies = 1000;
    quitting = false;
    baton = &init_task;
    host_switch_stacks = baton_switch;
    host_schedule_timeout = expirable_timeout;
}

void LockTest::TearDown()
{
    {
        std::lock_guard<std::mutex> g(baton_lock);
        quitting = true;
        baton_moved.notify_all();
    }
    for (auto& t : tasks)
        if (t->started)
            pthread_join(pthread_t(t->thread), nullptr);
    tasks.clear();
    live_tasks.clear();
    quitting = false;
    for (auto& e : expired)
        e = nullptr;
    host_switch_stacks = nullptr;
    host_schedule_timeout = nullptr;
    SchedTest::TearDown();
}

test_task* LockTest::spawn(const char* name, std::function<void()> body)
{
    tasks.push_back(std::make_unique<test_task>());
    test_task* t = tasks.back().get();
    make_task(&t->task, name, &schedtest::lower_class, int(tasks.size()) + 100);
    t->body = std::move(body);
    live_tasks.push_back(t);
    start_task(&t->task);
    return t;
}

}  // namespace locktest
