// Creation through kthreadd, the stop and park handshakes and the record's lifetime.
#include <cstring>

#include "kthread_fixture.h"

#include <varnu/sched_policy.h>

namespace kthreadtest {
namespace {

// A thread body: counts its rounds, parks when asked, sleeps between rounds, and returns
// `result` once told to stop.
struct worker {
    int rounds;
    int result;
};

int worker_fn(void* arg)
{
    auto* w = static_cast<worker*>(arg);
    for (;;) {
        if (kthread_should_stop())
            return w->result;
        if (kthread_should_park())
            kthread_parkme();
        w->rounds++;
        current->state = TASK_INTERRUPTIBLE;
        if (!kthread_should_stop() && !kthread_should_park())
            schedule();
        current->state = TASK_RUNNING;
    }
}

int ran_fn(void* arg)
{
    *static_cast<bool*>(arg) = true;
    return 0;
}

// What the child found at its set_child_tid address when its own code began.
int tid_seen_by_child;
int read_child_tid(void* arg)
{
    tid_seen_by_child = *static_cast<int*>(arg);
    return 0;
}

// A child made with CLONE_CHILD_SETTID has its thread id stored at the address by its first
// step, before its own code runs.
TEST_F(KthreadTest, NewChildStoresItsThreadIdFirst)
{
    static int tid_word;
    tid_word = 0;
    tid_seen_by_child = 0;
    clone_request req = {};
    req.flags = CLONE_VM | CLONE_UNTRACED | CLONE_FS | CLONE_FILES | CLONE_CHILD_SETTID;
    req.exit_signal = SIGCHLD;
    req.child_tid = &tid_word;
    req.stack = reinterpret_cast<unsigned long>(read_child_tid);
    req.stack_size = reinterpret_cast<unsigned long>(&tid_word);
    long pid = fork_task_with_args(&req);
    ASSERT_GT(pid, 0);
    run();
    EXPECT_EQ(tid_seen_by_child, pid);
}

TEST_F(KthreadTest, CreateRunStopHandshake)
{
    ASSERT_NO_FATAL_FAILURE(start_kthreadd());
    run();
    worker w{0, 42};
    task_struct* k = nullptr;
    int stop_result = 0;
    bool created_asleep = false;
    test_task* creator = spawn("creator", [&] {
        k = kthread_create(worker_fn, &w, "worker/%d-with-a-long-name", 7);
        if (IS_ERR(k))
            return;
        created_asleep = k->state == TASK_UNINTERRUPTIBLE && w.rounds == 0;
        wake_up_process(k);
        schedule();  // still runnable: the worker runs its first round first
        stop_result = kthread_stop(k);
    });
    run();
    ASSERT_FALSE(IS_ERR_OR_NULL(k));
    EXPECT_TRUE(creator->finished);
    EXPECT_TRUE(created_asleep) << "a new thread waits for its creator's wake-up";
    EXPECT_EQ(starts.last_flags & (CLONE_FS | CLONE_FILES | CLONE_VM | CLONE_UNTRACED),
              u64(CLONE_FS | CLONE_FILES | CLONE_VM | CLONE_UNTRACED))
        << "file-system info, files and the (absent) address space shared";
    EXPECT_EQ(k->exit_signal, SIGCHLD);
    EXPECT_EQ(k->real_parent, kthreadd) << "kthreadd forks the thread";
    EXPECT_EQ(k->fs, kthreadd->fs);
    EXPECT_EQ(k->files, kthreadd->files);
    EXPECT_STREQ(k->comm, "worker/7-with-a") << "the name is cut to 15 characters";
    EXPECT_EQ(w.rounds, 1);
    EXPECT_EQ(stop_result, 42) << "kthread_stop returns the function's result";
    EXPECT_TRUE(exited(k));
    EXPECT_EQ(kthread_data(k), &w) << "the record outlives the thread's exit";
}

// A thread starts from the normal policy whatever kthreadd runs at.
TEST_F(KthreadTest, NewThreadHasTheNormalPolicy)
{
    ASSERT_NO_FATAL_FAILURE(start_kthreadd());
    run();
    static const varnu::sched_param none = {.sched_priority = 0};
    ASSERT_EQ(sched_setscheduler_nocheck(kthreadd, SCHED_BATCH, &none), 0);
    worker w{0, 0};
    task_struct* k = nullptr;
    spawn("creator", [&] { k = kthread_create(worker_fn, &w, "plain"); });
    run();
    ASSERT_FALSE(IS_ERR_OR_NULL(k));
    EXPECT_EQ(kthreadd->policy, unsigned(SCHED_BATCH));
    EXPECT_EQ(k->policy, unsigned(SCHED_NORMAL));
    spawn("stopper", [&] { (void)kthread_stop(k); });
    run();
    EXPECT_TRUE(exited(k));
}

TEST_F(KthreadTest, StopBeforeWakeNeverRunsTheFunction)
{
    ASSERT_NO_FATAL_FAILURE(start_kthreadd());
    bool ran = false;
    int stop_result = 0;
    spawn("creator", [&] {
        task_struct* k = kthread_create(ran_fn, &ran, "never");
        if (!IS_ERR(k))
            stop_result = kthread_stop(k);
    });
    run();
    EXPECT_EQ(stop_result, -EINTR);
    EXPECT_FALSE(ran);
}

TEST_F(KthreadTest, KthreadRunStartsAtOnceAndPerCpuThreadIsBound)
{
    ASSERT_NO_FATAL_FAILURE(start_kthreadd());
    bool ran = false;
    task_struct* k = nullptr;
    task_struct* cpu_thread = nullptr;
    spawn("creator", [&] {
        k = kthread_run(ran_fn, &ran, "runner");
        cpu_thread = kthread_create_for_cpu(ran_fn, &ran, 0, "ksoftirqd/%u");
    });
    run();
    ASSERT_FALSE(IS_ERR_OR_NULL(k));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(exited(k));
    EXPECT_EQ(k->exit_code, 0);
    ASSERT_FALSE(IS_ERR(cpu_thread));
    EXPECT_STREQ(cpu_thread->comm, "ksoftirqd/0");
    EXPECT_TRUE(cpu_thread->flags & PF_NO_SETAFFINITY);
    EXPECT_EQ(to_kthread(cpu_thread)->cpu, 0u);
    kthread_set_per_cpu(cpu_thread, 0);
    EXPECT_TRUE(kthread_is_per_cpu(cpu_thread));
    kthread_set_per_cpu(cpu_thread, -1);
    EXPECT_FALSE(kthread_is_per_cpu(cpu_thread));
}

// The thread could not be started: the creator gets the error and kthreadd carries on.
TEST_F(KthreadTest, FailedStartReturnsItsError)
{
    ASSERT_NO_FATAL_FAILURE(start_kthreadd());
    starts.fail_with = -EAGAIN;
    task_struct* k = nullptr;
    task_struct* second = nullptr;
    bool ran = false;
    spawn("creator", [&] {
        k = kthread_create(ran_fn, &ran, "fails");
        starts.fail_with = 0;
        second = kthread_run(ran_fn, &ran, "works");
    });
    run();
    EXPECT_EQ(k, ERR_PTR<task_struct>(-EAGAIN));
    ASSERT_FALSE(IS_ERR(second));
    EXPECT_TRUE(ran);
}

// A creator killed before kthreadd served its request gets -EINTR at once; the request is
// freed exactly once (ASan sees a second free or a leak), by the side that finds the
// completion pointer taken: the new thread, which then exits without running the function,
// or kthreadd, when the start fails.
TEST_F(KthreadTest, KilledRequesterLeavesTheRequestToTheOtherSide)
{
    struct row {
        const char* name;
        int start_error;
    } rows[] = {{"thread entry frees", 0}, {"kthreadd frees", -EAGAIN}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        starts = {};
        kthreadd_task = nullptr;  // kthreadd not woken yet: the request stays queued
        bool ran = false;
        task_struct* k = nullptr;
        test_task* creator = spawn("creator", [&] { k = kthread_create(ran_fn, &ran, "late"); });
        run();
        ASSERT_TRUE(asleep(creator));
        kill(creator);
        run();
        EXPECT_TRUE(creator->finished);
        EXPECT_EQ(k, ERR_PTR<task_struct>(-EINTR));
        EXPECT_EQ(starts.calls, 0);

        ASSERT_NO_FATAL_FAILURE(start_kthreadd());
        starts = {};  // kthreadd's own start is not counted
        starts.fail_with = r.start_error;
        run();
        EXPECT_EQ(starts.calls, 1) << "kthreadd still serves the abandoned request";
        EXPECT_FALSE(ran);
        if (!r.start_error) {
            ASSERT_NE(starts.last, nullptr);
            EXPECT_TRUE(exited(starts.last));
            EXPECT_EQ(starts.last->exit_code, -EINTR);
        }
    }
}

// A kill that comes once the thread is being made does not lose the thread.
TEST_F(KthreadTest, KillAfterTheStartStillReturnsTheThread)
{
    ASSERT_NO_FATAL_FAILURE(start_kthreadd());
    run();
    worker w{0, 5};
    task_struct* k = nullptr;
    test_task* creator = nullptr;
    creator = spawn("creator", [&] { k = kthread_create(worker_fn, &w, "kept"); });
    run();  // creator queued, kthreadd started the thread, the thread completed the request
    kill(creator);
    run();
    ASSERT_TRUE(creator->finished);
    ASSERT_FALSE(IS_ERR_OR_NULL(k));
    int stop_result = 0;
    spawn("stopper", [&] { stop_result = kthread_stop(k); });
    run();
    EXPECT_EQ(stop_result, -EINTR) << "never woken, so stopped before it ran";
}

TEST_F(KthreadTest, ParkWaitsForTheThreadAndUnparkResumesIt)
{
    ASSERT_NO_FATAL_FAILURE(start_kthreadd());
    worker w{0, 9};
    task_struct* k = nullptr;
    int park_result = -1, second_park = 0, stop_result = 0;
    long state_when_parked = 0;
    int rounds_when_parked = 0;
    spawn("controller", [&] {
        k = kthread_run(worker_fn, &w, "parker");
        if (IS_ERR(k))
            return;
        park_result = kthread_park(k);
        state_when_parked = k->state;
        rounds_when_parked = w.rounds;
        second_park = kthread_park(k);
        kthread_unpark(k);
        schedule();  // still runnable: the worker leaves its park loop and runs a round
        stop_result = kthread_stop(k);
    });
    run();
    ASSERT_FALSE(IS_ERR_OR_NULL(k));
    EXPECT_EQ(park_result, 0);
    EXPECT_EQ(state_when_parked, TASK_PARKED) << "kthread_park returns once the thread parked";
    EXPECT_EQ(second_park, -EBUSY);
    EXPECT_GT(w.rounds, rounds_when_parked) << "unpark lets the thread run again";
    EXPECT_FALSE(__kthread_should_park(k));
    EXPECT_EQ(stop_result, 9);
    EXPECT_TRUE(logged("WARNING")) << "the double park is reported";
}

// kthread_stop ends a parked thread too: it unparks it on the way.
TEST_F(KthreadTest, StopReachesAParkedThread)
{
    ASSERT_NO_FATAL_FAILURE(start_kthreadd());
    worker w{0, 3};
    int stop_result = 0;
    spawn("controller", [&] {
        task_struct* k = kthread_run(worker_fn, &w, "parked");
        if (IS_ERR(k) || kthread_park(k) != 0)
            return;
        stop_result = kthread_stop(k);
    });
    run();
    EXPECT_EQ(stop_result, 3);
}

int self_park_fn(void* arg)
{
    auto* out = static_cast<int*>(arg);
    out[0] = kthread_park(current);  // must not wait for itself
    out[1] = kthread_should_park();
    kthread_unpark(current);
    out[2] = kthread_should_park();
    return 0;
}

TEST_F(KthreadTest, ParkOnItselfSetsTheRequestWithoutWaiting)
{
    ASSERT_NO_FATAL_FAILURE(start_kthreadd());
    int out[3] = {-1, -1, -1};
    task_struct* k = nullptr;
    spawn("creator", [&] { k = kthread_run(self_park_fn, out, "self"); });
    run();
    ASSERT_FALSE(IS_ERR_OR_NULL(k));
    EXPECT_TRUE(exited(k));
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(out[2], 0);
}

TEST_F(KthreadTest, ParkRefusesAnExitingThread)
{
    ASSERT_NO_FATAL_FAILURE(start_kthreadd());
    bool ran = false;
    task_struct* k = nullptr;
    spawn("creator", [&] { k = kthread_run(ran_fn, &ran, "gone"); });
    run();
    ASSERT_FALSE(IS_ERR_OR_NULL(k));
    ASSERT_TRUE(k->flags & PF_EXITING);
    EXPECT_EQ(kthread_park(k), -ENOSYS);
    EXPECT_TRUE(logged("WARNING"));
}

// Accessors and the block-cgroup association, and the record's release.
int blkcg_fn(void* arg)
{
    auto* css = static_cast<cgroup_subsys_state*>(arg);
    kthread_associate_blkcg(&css[0]);
    kthread_associate_blkcg(&css[1]);  // drops the first
    if (kthread_blkcg() != &css[1])
        return 1;
    kthread_associate_blkcg(&css[2]);  // not counted
    if (kthread_blkcg() != &css[2])
        return 2;
    kthread_associate_blkcg(nullptr);
    return kthread_blkcg() ? 3 : 0;
}

TEST_F(KthreadTest, BlkcgAssociationCountsItsReferences)
{
    ASSERT_NO_FATAL_FAILURE(start_kthreadd());
    cgroup_subsys_state css[3] = {};
    for (auto& c : css)
        refcount_set(&c.refcnt, 1);
    css[2].flags = CSS_NO_REF;
    task_struct* k = nullptr;
    spawn("creator", [&] { k = kthread_run(blkcg_fn, css, "blkcg"); });
    run();
    ASSERT_FALSE(IS_ERR_OR_NULL(k));
    EXPECT_EQ(k->exit_code, 0);
    EXPECT_EQ(refcount_read(&css[0].refcnt), 1);
    EXPECT_EQ(refcount_read(&css[1].refcnt), 1);
    EXPECT_EQ(refcount_read(&css[2].refcnt), 1);
    EXPECT_EQ(kthread_blkcg(), nullptr) << "the boot task is no kernel thread";
}

TEST_F(KthreadTest, DataAccessorsAndRecordRelease)
{
    ASSERT_NO_FATAL_FAILURE(start_kthreadd());
    bool ran = false;
    task_struct* k = nullptr;
    spawn("creator", [&] { k = kthread_create(ran_fn, &ran, "data"); });
    run();
    ASSERT_FALSE(IS_ERR_OR_NULL(k));
    EXPECT_EQ(kthread_probe_data(k), &ran);
    task_struct user = {};
    EXPECT_EQ(kthread_probe_data(&user), nullptr) << "not a kernel thread";
    user.flags = PF_KTHREAD;
    EXPECT_EQ(kthread_probe_data(&user), nullptr) << "no record yet";

    // A stale association is reported, and the record still goes.
    cgroup_subsys_state css = {};
    to_kthread(k)->blkcg_css = &css;
    free_kthread_struct(k);
    EXPECT_EQ(k->set_child_tid, nullptr);
    EXPECT_TRUE(logged("WARNING"));
    free_kthread_struct(k);  // nothing left to free
}

// A stop request ends a kernel thread's wait_woken without sleeping.
int woken_fn(void* arg)
{
    wait_queue_entry e;
    init_wait_entry(&e, 0);
    e.func = woken_wake_function;
    set_bit(KTHREAD_SHOULD_STOP, &to_kthread(current)->flags);
    *static_cast<long*>(arg) = wait_woken(&e, TASK_INTERRUPTIBLE, 100);
    return 0;
}

TEST_F(KthreadTest, StopRequestEndsWaitWoken)
{
    ASSERT_NO_FATAL_FAILURE(start_kthreadd());
    long left = 0;
    task_struct* k = nullptr;
    spawn("creator", [&] { k = kthread_run(woken_fn, &left, "woken"); });
    run();
    ASSERT_FALSE(IS_ERR_OR_NULL(k));
    EXPECT_TRUE(exited(k)) << "the wait did not sleep";
    EXPECT_EQ(left, 100);
}

}  // namespace
}  // namespace kthreadtest
