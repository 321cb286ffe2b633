// Per-CPU hotplug threads: created parked, named for the CPU; set-up on the first pass after
// the unpark, `run` while `should_run` holds, park and unpark callbacks around a park, and
// clean-up when the thread is stopped.
#include "kwork_fixture.h"

#include <varnu/cpuhotplug.h>
#include <varnu/cpumask.h>

namespace kworktest {
namespace {

// Follows a per-CPU hotplug thread through its life by having each callback add a letter to a
// trace, with r for a run, P and U for park and unpark, and so on. A test registers a descriptor
// from a spawned task, steps the scheduler with run(), and compares the whole string, so a
// missing, extra or misplaced callback shows up. The callbacks are plain functions that get only a
// CPU number, so they reach the current test's trace through a global pointer that SetUp sets.
struct hotplug_trace {
    std::string calls;
    int work;  // what should_run reports; run takes one
};
hotplug_trace* trace;
task_struct* test_thread;

// The remaining count doubles as the answer: non-zero asks for another run, and t_run lowers it
// until the thread can sleep.
int t_should_run(unsigned cpu) { return trace->work; }
void t_run(unsigned cpu)
{
    trace->calls += "r";
    trace->work--;
}
void t_create(unsigned cpu) { trace->calls += "C"; }
void t_setup(unsigned cpu) { trace->calls += "S"; }
// The letter's case records the online argument: X for an online CPU, x for an offline one.
void t_cleanup(unsigned cpu, bool online) { trace->calls += online ? "X" : "x"; }
void t_park(unsigned cpu) { trace->calls += "P"; }
void t_unpark(unsigned cpu) { trace->calls += "U"; }

percpu_thread_desc make_desc(bool parks_itself)
{
    percpu_thread_desc d{};
    // Registration stores the thread here and unregistering clears it, so the tests read the
    // variable to find the thread.
    d.slot = &test_thread;
    d.should_run = t_should_run;
    d.run = t_run;
    d.create = t_create;
    d.setup = t_setup;
    d.cleanup = t_cleanup;
    d.park = t_park;
    d.unpark = t_unpark;
    // When set, registration leaves the thread parked instead of unparking it.
    d.parks_itself = parks_itself;
    d.name_format = "hotplug/%u";
    return d;
}

class SmpbootTest : public KworkTest {
protected:
    hotplug_trace t{};
    void SetUp() override
    {
        KworkTest::SetUp();
        trace = &t;
        test_thread = nullptr;
    }
};

TEST_F(SmpbootTest, ThreadLifecycleCallsEachCallbackInTurn)
{
    percpu_thread_desc desc = make_desc(false);
    int ret = -1;
    spawn("register", [&] { ret = smpboot_register_percpu_thread(&desc); });
    run();
    ASSERT_EQ(ret, 0);
    ASSERT_NE(test_thread, nullptr);
    EXPECT_STREQ(test_thread->comm, "hotplug/0");
    EXPECT_TRUE(kthread_is_per_cpu(test_thread));
    EXPECT_EQ(t.calls, "CS") << "created parked, set up once unparked; nothing to run yet";

    // Raising the count does nothing by itself, since the sleeping thread looks at it only after
    // being woken. Two units give two r marks.
    t.work = 2;
    wake_up_process(test_thread);
    run();
    EXPECT_EQ(t.calls, "CSrr") << "run while should_run holds, then asleep";

    int park = -1;
    spawn("park", [&] { park = kthread_park(test_thread); });
    run();
    EXPECT_EQ(park, 0);
    EXPECT_EQ(t.calls, "CSrrP");
    // Work is already waiting when the thread is unparked, so the trace shows that U comes before
    // the next r.
    t.work = 1;
    kthread_unpark(test_thread);
    run();
    EXPECT_EQ(t.calls, "CSrrPUr") << "unpark callback before more work";

    // Kept because unregistering clears the slot, and the exit check still needs the task.
    task_struct* thread = test_thread;
    spawn("unregister", [&] { smpboot_unregister_percpu_thread(&desc); });
    run();
    EXPECT_EQ(t.calls, "CSrrPUrX");
    EXPECT_EQ(test_thread, nullptr) << "the slot is cleared";
    EXPECT_TRUE(exited(thread));
}

TEST_F(SmpbootTest, ASelfParkingThreadStaysParkedAndAFailedCreationIsReturned)
{
    percpu_thread_desc desc = make_desc(true);
    int ret = -1;
    spawn("register", [&] { ret = smpboot_register_percpu_thread(&desc); });
    run();
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(t.calls, "C") << "no set-up while parked";
    EXPECT_TRUE(kthread_park_requested(test_thread));
    spawn("unregister", [&] { smpboot_unregister_percpu_thread(&desc); });
    run();
    EXPECT_EQ(t.calls, "C") << "stopped before set-up: no clean-up";
    EXPECT_EQ(test_thread, nullptr);

    percpu_thread_desc failing = make_desc(false);
    // The previous registration left ret at 0, so the error seen below must come from this failed
    // start.
    starts.fail_with = -EAGAIN;
    spawn("register", [&] { ret = smpboot_register_percpu_thread(&failing); });
    run();
    starts.fail_with = 0;
    EXPECT_EQ(ret, -EAGAIN);
    EXPECT_EQ(test_thread, nullptr);
}

// Threads are made only for the CPUs online at registration: with CPU 0 offline the
// descriptor registers without a thread, and unregistering it has nothing to stop.
TEST_F(SmpbootTest, NoThreadForAnOfflineCpu)
{
    ASSERT_TRUE(cpu_online(0));
    // Mask and count are saved together and put back right after registration, so that later tests
    // find CPU 0 online.
    unsigned long online = __cpu_online_mask;
    unsigned count = __num_online_cpus;
    cpu_mark_online(0, false);

    percpu_thread_desc desc = make_desc(false);
    int ret = -1;
    spawn("register", [&] { ret = smpboot_register_percpu_thread(&desc); });
    run();
    __cpu_online_mask = online;
    __num_online_cpus = count;
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(test_thread, nullptr);
    EXPECT_EQ(t.calls, "");
    // CPU 0 is online again by now, so it is the empty slot that leaves nothing to stop.
    spawn("unregister", [&] { smpboot_unregister_percpu_thread(&desc); });
    run();
    EXPECT_EQ(t.calls, "");
}

}  // namespace
}  // namespace kworktest
