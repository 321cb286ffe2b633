// Kernel threads made by the real kthreadd (the kernel-thread fixture) with the timer wheel
// booted, so that delayed items and timed sleeps expire when a test lets time pass, and
// work items run in kernel threads of kthreadd's when they must fork.
#pragma once

#include "../kthread/kthread_fixture.h"

#include <host_console.h>
#include <host_hooks.h>
#include <host_kmod.h>

#include <optional>
#include <string>

#include <varnu/async.h>
#include <varnu/completion.h>
#include <varnu/err.h>
#include <varnu/interrupt.h>
#include <varnu/kmod.h>
#include <varnu/smpboot.h>
#include <varnu/timer.h>
#include <varnu/umh.h>
#include <varnu/workqueue.h>

namespace kworktest {

using namespace varnu;
using namespace kthreadtest;

class KworkTest : public KthreadTest {
protected:
    std::string console;
    std::optional<host::console_capture> capture;

    void SetUp() override
    {
        KthreadTest::SetUp();
        workqueue_host_setup();  // async entries and orderly requests queue on the system's queues
        jiffies = 100000;
        timer_wheel_boot_init();
        capture.emplace(&console, 8);
        start_kthreadd();
        run();
    }

    void TearDown() override
    {
        capture.reset();
        KthreadTest::TearDown();
    }

    // `n` jiffies pass: the TIMER softirq runs for each and expired timed sleeps wake; then
    // the woken tasks run.
    static void tick(unsigned n = 1)
    {
        for (unsigned i = 0; i < n; i++) {
            jiffies++;
            preempt_count_set(preempt_count() + SOFTIRQ_OFFSET);
            timer_wheel_softirq(nullptr);
            preempt_count_set(preempt_count() - SOFTIRQ_OFFSET);
            host_timeouts_expire();
            run();
        }
    }

    bool printed(const std::string& s) const { return console.find(s) != std::string::npos; }

    // Runs the pending work items in `n` kernel threads made by kthreadd, as the workqueue's
    // own workers would, so that an item may fork (the user-mode helper's process). Every
    // fork the items make fails with `start_error`: the frame set-up has no user program to
    // give a process, so each helper ends as one whose program cannot be started.
    void run_work_in_kthreads(int n, int start_error)
    {
        completion go;
        init_completion(&go);
        for (int i = 0; i < n; i++)
            spawn("creator", [&go] { ASSERT_FALSE(IS_ERR(kthread_run(drain_when_released, &go, "kworker/t"))); });
        run();
        starts.fail_with = start_error;
        spawn("release", [&go] { complete_all(&go); });
        run();
        starts.fail_with = 0;
    }

private:
    static int drain_when_released(void* go)
    {
        wait_for_completion(static_cast<completion*>(go));
        workqueue_host_run_pending();
        return 0;
    }
};

}  // namespace kworktest
