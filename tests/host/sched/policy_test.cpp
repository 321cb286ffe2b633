// Scheduling policies and their system calls: the refusals (each leaving the task as it was),
// the permission rules of unprivileged callers, the parameter record's size rules, and what the
// reading calls report. The fixture's "lower" class stands for the fair class; a probe class
// stands for the real-time class where a test needs one.
#include <cstring>

#include "sched_fixture.h"

#include <host_cred.h>
#include <host_uaccess.h>

#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/resource.h>
#include <varnu/sched_policy.h>
#include <varnu/signal.h>

namespace schedtest {
namespace {

// Stands for the real-time class: records the flags of its last enqueue.
int probe_enqueue_flags;
// Round-robin interval, in ticks, that the probe class reports for every task. SetUp clears it, so
// a test sets it just before it reads the interval.
unsigned probe_rr_ticks;
// The probe keeps no queue of its own: it only counts tasks in nr_running, and its pick_next
// offers none. A test can move the running task into this class and inspect the result, but a
// schedule() afterwards would not pick the task from here.
const sched_class probe_rt_class = {
    .next = &lower_class,
    .enqueue =
        [](run_queue* rq, task_struct* p, int flags) {
            // Each enqueue overwrites the value, so a test must check it directly after the call
            // it is about.
            probe_enqueue_flags = flags;
            rq->nr_running++;
        },
    .dequeue = [](run_queue* rq, task_struct* p, int flags) { rq->nr_running--; },
    .pick_next = [](run_queue*, task_struct*, rq_pin*) -> task_struct* { return nullptr; },
    .rr_interval = [](run_queue*, task_struct*) { return probe_rr_ticks; },
};

// Runs each case as one task, `me`, which is current and queued in the lower class. System calls
// given pid 0 therefore act on it, and its fields can be read directly afterwards.
struct PolicyTest : SchedTest {
    task_struct me{};
    signal_record sig{};
    std::optional<host::cred_scope> creds;
    const sched_class* saved_rt = nullptr;
    const sched_class* saved_dl = nullptr;

    // The order matters. The base SetUp builds the run queue and clears the class counters,
    // make_task then wipes the whole task record, and only after that can policy, credentials,
    // signal record and processor mask be filled in. The task must be complete before start_task
    // queues it.
    void SetUp() override
    {
        SchedTest::SetUp();
        saved_rt = sched_class_rt;
        saved_dl = sched_class_dl;
        // The cases run without the real-time and deadline classes unless they bring probes.
        sched_class_rt = nullptr;
        sched_class_dl = nullptr;
        probe_enqueue_flags = 0;
        probe_rr_ticks = 0;
        make_task(&me, "me", &lower_class, 10);
        me.policy = SCHED_NORMAL;
        me.real_cred = me.cred = &initial_cred;
        me.signal = &sig;
        me.cpus_allowed = 1;
        list_init(&me.thread_group);
        start_task(&me);
        schedule();  // the task runs: calls with pid 0 are its own
        // A fatal failure here makes the test framework skip the test body, which would otherwise
        // change the wrong task through pid 0.
        ASSERT_EQ(current, &me);
        creds.emplace();
    }

    void TearDown() override
    {
        // The credential scope ends while `me` is still the current task; the base TearDown then
        // makes the boot task current again.
        creds.reset();
        sched_class_rt = saved_rt;
        sched_class_dl = saved_dl;
        SchedTest::TearDown();
    }

    // Drops the caller's privileges and sets the two soft limits that can give some of them back.
    // The limits live in `sig`, which me.signal points to, so a test can change them later by
    // writing to sig.rlim directly.
    void unprivileged(unsigned long nice_limit, unsigned long rtprio_limit)
    {
        creds->unprivileged();
        sig.rlim[RLIMIT_NICE].rlim_cur = nice_limit;
        sig.rlim[RLIMIT_RTPRIO].rlim_cur = rtprio_limit;
    }

    // The scheduling state of a task in comparable form. Two equal snapshots mean that no field
    // changed and also that the lower class saw no enqueue or dequeue in between.
    struct snapshot {
        u32 policy;
        int prio, static_prio, normal_prio;
        u32 rt_priority, weight;
        const sched_class* cls;
        bool reset_on_fork;
        // Taken from the lower class's counters, not from the task. They expose a dequeue and
        // enqueue that ended with the same values as before.
        int enqueues, dequeues;
        bool operator==(const snapshot&) const = default;
    };
    snapshot snap(const task_struct& t)
    {
        // The values must follow the member order of snapshot: the three priorities are all int,
        // so swapping them would still compile.
        return {t.policy, t.prio, t.static_prio, t.normal_prio, t.rt_priority, t.se.load.weight,
                t.sched_class, bool(t.sched_reset_on_fork), lower_state.enqueues,
                lower_state.dequeues};
    }

    long setscheduler(int policy, int prio)
    {
        varnu::sched_param p = {prio};
        return sys_sched_setscheduler(0, policy, &p);
    }

    // Builds a record of the current size with the deadline fields zero; callers that need those
    // fill them in afterwards. Note that nice comes before priority in the argument list.
    static varnu::sched_attr attr_of(u32 policy, int nice = 0, u32 prio = 0, u64 flags = 0)
    {
        varnu::sched_attr a = {};
        a.size = SCHED_ATTR_SIZE_VER1;
        a.sched_policy = policy;
        a.sched_flags = flags;
        a.sched_nice = nice;
        a.sched_priority = prio;
        return a;
    }
};

TEST_F(PolicyTest, BadArgumentsAreRefusedAndChangeNothing)
{
    varnu::sched_param good = {0};
    // Ordinary zeroed memory with a non-null address. Only the range registered below makes
    // reading it fail, so the case gets past the null check and ends in -EFAULT.
    char unreadable[sizeof(varnu::sched_param)] = {};
    host::user_unreadable = unreadable;
    host::user_unreadable_len = sizeof(unreadable);
    // A null `param` means that the loop passes a record of its own holding `prio`. Address 1 is a
    // marker for passing a real null pointer.
    struct {
        const char* what;
        int pid, policy;
        int prio;
        varnu::sched_param* param;
        long want;
    } cases[] = {
        {"negative policy", 0, -1, 0, &good, -EINVAL},
        {"policy 4", 0, 4, 0, &good, -EINVAL},
        {"policy 7", 0, 7, 0, &good, -EINVAL},
        {"FIFO at priority 0", 0, SCHED_FIFO, 0, nullptr, -EINVAL},
        {"FIFO above 99", 0, SCHED_FIFO, 100, nullptr, -EINVAL},
        {"negative priority", 0, SCHED_RR, -1, nullptr, -EINVAL},
        {"normal with a priority", 0, SCHED_NORMAL, 5, nullptr, -EINVAL},
        {"idle with a priority", 0, SCHED_IDLE, 1, nullptr, -EINVAL},
        {"no record", 0, SCHED_NORMAL, 0, reinterpret_cast<varnu::sched_param*>(1), -EINVAL},
        {"negative pid", -1, SCHED_NORMAL, 0, &good, -EINVAL},
        {"unreadable record", 0, SCHED_NORMAL, 0, reinterpret_cast<varnu::sched_param*>(unreadable), -EFAULT},
        {"no such task", 4242, SCHED_NORMAL, 0, &good, -ESRCH},
        {"unknown flag bit", 0, SCHED_NORMAL | 0x20000000, 0, &good, -EINVAL},
        // No real-time class is built: nothing can run at those priorities.
        {"FIFO without its class", 0, SCHED_FIFO, 10, nullptr, -EPERM},
    };
    snapshot before = snap(me);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        varnu::sched_param own = {c.prio};
        varnu::sched_param* param = c.param ? c.param : &own;
        // Replaced before the call, so nothing ever dereferences the marker address.
        if (param == reinterpret_cast<varnu::sched_param*>(1))
            param = nullptr;
        EXPECT_EQ(sys_sched_setscheduler(c.pid, c.policy, param), c.want);
        EXPECT_EQ(snap(me), before);
    }
    // These are globals that outlive the test; left set, they would make later reads of the same
    // stack addresses fail.
    host::user_unreadable = nullptr;
    host::user_unreadable_len = 0;

    // The record form: deadline has no class to admit it, clamps are not supported, the
    // kernel-internal flag is not the user's.
    varnu::sched_attr dl = attr_of(SCHED_DEADLINE);
    // The runtime is a tenth of the period and the deadline equals the period, so the values
    // themselves are consistent and the answer is -EBUSY, not -EINVAL.
    dl.sched_runtime = 1000000;
    dl.sched_deadline = dl.sched_period = 10000000;
    EXPECT_EQ(sched_setattr(&me, &dl), -EBUSY);
    varnu::sched_attr clamp = attr_of(SCHED_NORMAL, 0, 0, SCHED_FLAG_UTIL_CLAMP_MIN);
    EXPECT_EQ(sched_setattr(&me, &clamp), -EOPNOTSUPP);
    // Nice 3 differs from the current 0, so a request that was wrongly applied would show up in
    // the snapshot.
    varnu::sched_attr sugov = attr_of(SCHED_NORMAL, 3, 0, SCHED_FLAG_SUGOV);
    EXPECT_EQ(sched_setattr(&me, &sugov), -EINVAL);
    EXPECT_EQ(snap(me), before);
}

TEST_F(PolicyTest, UnprivilegedNiceFollowsRlimitNice)
{
    unprivileged(25, 0);  // may reach nice -5 (20 - (-5) = 25)
    // The rows depend on their order, as each starts from the nice value the previous one left.
    // The last asks for -6, which needs a limit of 20 + 6 = 26, one more than the 25 granted, so
    // the task stays at -5.
    struct {
        int nice;
        int want;
        int now;
    } cases[] = {
        {3, 0, 3},      // raising is always allowed
        {0, 0, 0},      // back to 0 is within the limit
        {-5, 0, -5},
        {-6, -EPERM, -5},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.nice);
        varnu::sched_attr a = attr_of(SCHED_NORMAL, c.nice);
        EXPECT_EQ(sys_sched_setattr(0, &a, 0), c.want);
        EXPECT_EQ(task_nice(&me), c.now);
    }

    // Lowering the limit does not take back the -5 already held; it only blocks going further
    // down. Raising the value still works, so adding 2 gives -3.
    sig.rlim[RLIMIT_NICE].rlim_cur = 0;
    EXPECT_EQ(sys_nice(-1), -EPERM);
    EXPECT_EQ(task_nice(&me), -5);
    EXPECT_EQ(sys_nice(2), 0);
    EXPECT_EQ(task_nice(&me), -3);
    EXPECT_EQ(sys_nice(100), 0);  // clamped to 19
    EXPECT_EQ(task_nice(&me), 19);
    // Nice 0 is static priority 120, so nice 19 gives 120 + 19 = 139. The user's view leaves out
    // the 100 real-time levels, hence 39 below.
    EXPECT_EQ(me.static_prio, 139);
    EXPECT_EQ(me.se.load.weight, 15u);
    EXPECT_EQ(sched_task_prio_user(&me), 39);
}

TEST_F(PolicyTest, UnprivilegedRealTimeFollowsRlimitRtprio)
{
    // Without a real-time class every FIFO request would end in -EPERM, and the refusals below
    // would prove nothing about the limit.
    sched_class_rt = &probe_rt_class;
    unprivileged(0, 10);
    EXPECT_EQ(setscheduler(SCHED_FIFO, 11), -EPERM);
    EXPECT_EQ(me.policy, u32(SCHED_NORMAL));
    EXPECT_EQ(setscheduler(SCHED_FIFO, 10), 0);
    EXPECT_EQ(me.policy, u32(SCHED_FIFO));
    // A higher real-time priority is a lower internal one: 99 - 10 = 89.
    EXPECT_EQ(me.prio, 89);
    EXPECT_EQ(me.sched_class, &probe_rt_class);

    // With no limit it may not enter a real-time policy, but may lower what it has.
    sig.rlim[RLIMIT_RTPRIO].rlim_cur = 0;
    // Priority 5 is below the 10 the task has, but the call changes the policy, and that needs a
    // limit above 0. The next call keeps FIFO but asks for 12, above the current 10; only the drop
    // to 4 passes.
    EXPECT_EQ(setscheduler(SCHED_RR, 5), -EPERM);
    EXPECT_EQ(setscheduler(SCHED_FIFO, 12), -EPERM);
    EXPECT_EQ(setscheduler(SCHED_FIFO, 4), 0);
    EXPECT_EQ(me.rt_priority, 4u);
    EXPECT_EQ(sys_sched_getscheduler(0), SCHED_FIFO);
    varnu::sched_param got = {-1};
    EXPECT_EQ(sys_sched_getparam(0, &got), 0);
    EXPECT_EQ(got.sched_priority, 4);

    // The deadline policy is for privileged callers only.
    varnu::sched_attr dl = attr_of(SCHED_DEADLINE);
    dl.sched_runtime = 1000000;
    dl.sched_deadline = dl.sched_period = 10000000;
    // The permission check comes before admission: a privileged caller gets -EBUSY for the same
    // values.
    EXPECT_EQ(sys_sched_setattr(0, &dl, 0), -EPERM);
}

TEST_F(PolicyTest, UnprivilegedCallersKeepTheirLimits)
{
    // Leaving the idle policy counts as a nice change to the current value.
    ASSERT_EQ(setscheduler(SCHED_IDLE, 0), 0);
    EXPECT_EQ(me.se.load.weight, WEIGHT_IDLEPRIO);
    unprivileged(0, 0);
    EXPECT_EQ(setscheduler(SCHED_NORMAL, 0), -EPERM);
    EXPECT_EQ(me.policy, u32(SCHED_IDLE));
    // Nice 0 needs a limit of 20 - 0 = 20, so this is just enough.
    sig.rlim[RLIMIT_NICE].rlim_cur = 20;
    EXPECT_EQ(setscheduler(SCHED_NORMAL, 0), 0);
    EXPECT_EQ(me.se.load.weight, NICE_0_LOAD);

    // Reset-on-fork, once set, stays.
    EXPECT_EQ(setscheduler(SCHED_BATCH | SCHED_RESET_ON_FORK, 0), 0);
    EXPECT_EQ(sys_sched_getscheduler(0), SCHED_BATCH | SCHED_RESET_ON_FORK);
    // The policy is the same, but leaving out the flag asks to clear it, which an unprivileged
    // caller may not do.
    EXPECT_EQ(setscheduler(SCHED_BATCH, 0), -EPERM);
    EXPECT_TRUE(me.sched_reset_on_fork);

    // Another user's task.
    task_struct other{};
    make_task(&other, "other", &lower_class, 11);
    // A copy, so that changing the owner does not touch initial_cred, which `me` uses.
    cred theirs = initial_cred;
    theirs.uid = theirs.euid = {1000};
    other.real_cred = other.cred = &theirs;
    varnu::sched_param p = {0};
    EXPECT_EQ(sched_setscheduler(&other, SCHED_BATCH, &p), -EPERM);
    EXPECT_EQ(other.policy, 0u);
    // The kernel's own callers are not checked.
    EXPECT_EQ(sched_setscheduler_nocheck(&other, SCHED_BATCH, &p), 0);
    EXPECT_EQ(other.policy, u32(SCHED_BATCH));
}

TEST_F(PolicyTest, SameParametersChangeNothing)
{
    snapshot before = snap(me);
    varnu::sched_attr same = attr_of(SCHED_NORMAL, 0);
    EXPECT_EQ(sys_sched_setattr(0, &same, 0), 0);
    EXPECT_EQ(snap(me), before);  // not even dequeued
    set_user_nice(&me, 0);
    set_user_nice(&me, 20);  // out of range
    EXPECT_EQ(snap(me), before);
    EXPECT_FALSE(test_tsk_need_resched(&me));

    // A change goes through a dequeue and enqueue of the queued task.
    varnu::sched_attr nicer = attr_of(SCHED_NORMAL, 4);
    EXPECT_EQ(sys_sched_setattr(0, &nicer, 0), 0);
    // `before` still holds the counts from the start of the test, so exactly one of each has
    // happened since, despite the calls above.
    EXPECT_EQ(lower_state.dequeues, before.dequeues + 1);
    EXPECT_EQ(lower_state.enqueues, before.enqueues + 1);
    EXPECT_EQ(me.prio, 124);
    EXPECT_EQ(me.se.load.weight, 423u);

    // Keep-policy changes only the parameters; keep-parameters only the flags.
    varnu::sched_attr keep = attr_of(SCHED_BATCH, 2, 0, SCHED_FLAG_KEEP_POLICY);
    EXPECT_EQ(sys_sched_setattr(0, &keep, 0), 0);
    EXPECT_EQ(me.policy, u32(SCHED_NORMAL));
    EXPECT_EQ(task_nice(&me), 2);
    varnu::sched_attr params = attr_of(SCHED_BATCH, -7, 0, SCHED_FLAG_KEEP_PARAMS);
    EXPECT_EQ(sys_sched_setattr(0, &params, 0), 0);
    EXPECT_EQ(me.policy, u32(SCHED_NORMAL));
    EXPECT_EQ(task_nice(&me), 2);
}

TEST_F(PolicyTest, ALoweredRealTimeTaskGoesToTheHeadOfItsLevel)
{
    sched_class_rt = &probe_rt_class;
    varnu::sched_param p = {50};
    ASSERT_EQ(sched_setscheduler_nocheck(&me, SCHED_FIFO, &p), 0);
    // Going from 120 to 49 raises the task, so it joins the tail of its new level.
    EXPECT_EQ(probe_enqueue_flags & ENQUEUE_HEAD, 0);
    p.sched_priority = 20;  // less important: prio 49 -> 79
    ASSERT_EQ(sched_setscheduler_nocheck(&me, SCHED_FIFO, &p), 0);
    EXPECT_NE(probe_enqueue_flags & ENQUEUE_HEAD, 0);
    // setparam keeps the policy and changes only the priority.
    p.sched_priority = 30;
    // Priority 30 means 79 -> 69, a raise again, so the head flag must be gone.
    ASSERT_EQ(sys_sched_setparam(0, &p), 0);
    EXPECT_EQ(probe_enqueue_flags & ENQUEUE_HEAD, 0);
    EXPECT_EQ(me.policy, u32(SCHED_FIFO));
    EXPECT_EQ(me.prio, 69);
    p.sched_priority = 0;  // not a real-time priority
    EXPECT_EQ(sys_sched_setparam(0, &p), -EINVAL);
    EXPECT_EQ(me.prio, 69);

    // The SysRq action brings it back to the normal policy.
    me.tasks = {};
    // sched_normalize_rt takes no task argument, so `me` has to be on the process list to be
    // reached.
    process_list_add_process(&me, &init_task);
    sched_normalize_rt();
    // `me` is part of the fixture object, so it must leave the global list before that object is
    // destroyed.
    process_list_unlink(&me);
    EXPECT_EQ(me.policy, u32(SCHED_NORMAL));
    EXPECT_EQ(me.prio, DEFAULT_PRIO);
    EXPECT_EQ(me.sched_class, &lower_class);
}

TEST_F(PolicyTest, ParameterRecordSizes)
{
    // The record is 56 bytes, so the tail fills bytes 56 to 63 and tail[7] is the last byte
    // covered by a size of 64.
    struct big_attr {
        varnu::sched_attr a;
        u8 tail[8];
    };
    struct {
        const char* what;
        u32 size;
        u8 tail_byte;
        unsigned flags;
        long want;
        // A refusal with -E2BIG writes the supported size, 56, back into the record; the other
        // results leave the size as passed.
        u32 size_after;
    } cases[] = {
        {"too small", 40, 0, 0, -E2BIG, 56},
        {"first version", 48, 0, 0, 0, 48},
        {"size 0 means the first version", 0, 0, 0, 0, 0},
        {"larger with a zero tail", 64, 0, 0, 0, 64},
        {"larger with a non-zero tail", 64, 1, 0, -E2BIG, 56},
        {"above a page", 4097, 0, 0, -E2BIG, 56},
        {"call flags", 56, 0, 1, -EINVAL, 56},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        big_attr b = {};
        b.a = attr_of(SCHED_NORMAL, 1);
        b.a.size = c.size;
        b.tail[7] = c.tail_byte;
        // A size above a page is refused before anything beyond the record is read.
        EXPECT_EQ(sys_sched_setattr(0, &b.a, c.flags), c.want);
        EXPECT_EQ(b.a.size, c.size_after);
        // Nice 1 serves as the mark of an accepted record. The reset below returns the task to 0
        // so that the next row starts clean.
        EXPECT_EQ(task_nice(&me), c.want == 0 ? 1 : 0);
        set_user_nice(&me, 0);
    }
    varnu::sched_attr a = attr_of(SCHED_NORMAL, 0, 0, SCHED_FLAG_UTIL_CLAMP_MAX);
    a.size = SCHED_ATTR_SIZE_VER0;
    EXPECT_EQ(sys_sched_setattr(0, &a, 0), -EINVAL);  // clamps need the current version
    a = attr_of(0x80000000u);
    EXPECT_EQ(sys_sched_setattr(0, &a, 0), -EINVAL);
    EXPECT_EQ(sys_sched_setattr(0, nullptr, 0), -EINVAL);
    EXPECT_EQ(sys_sched_setattr(-1, &a, 0), -EINVAL);
    a = attr_of(SCHED_NORMAL, -100);  // clamped to -20
    EXPECT_EQ(sys_sched_setattr(0, &a, 0), 0);
    EXPECT_EQ(task_nice(&me), -20);
}

TEST_F(PolicyTest, GetattrWritesWhatTheCallerKnows)
{
    set_user_nice(&me, 7);
    me.sched_reset_on_fork = 1;
    u8 buf[64];
    // The fill pattern shows which bytes the call wrote: those still holding 0xAA were left alone.
    memset(buf, 0xAA, sizeof(buf));
    auto* a = reinterpret_cast<varnu::sched_attr*>(buf);
    EXPECT_EQ(sys_sched_getattr(0, a, 48, 0), 0);
    EXPECT_EQ(a->size, 48u);
    EXPECT_EQ(a->sched_policy, u32(SCHED_NORMAL));
    EXPECT_EQ(a->sched_flags, u64(SCHED_FLAG_RESET_ON_FORK));
    EXPECT_EQ(a->sched_nice, 7);
    EXPECT_EQ(buf[48], 0xAA);  // nothing beyond the caller's size

    memset(buf, 0xAA, sizeof(buf));
    // The caller offers 64 bytes but the record has only 56, so 56 are written and reported, and
    // byte 56 keeps the pattern.
    EXPECT_EQ(sys_sched_getattr(0, a, 64, 0), 0);
    EXPECT_EQ(a->size, 56u);
    EXPECT_EQ(a->sched_util_max, 0u);
    EXPECT_EQ(buf[56], 0xAA);

    // Each row has one bad argument. Size 47 is one below the first version's 48, and 4097 is one
    // above a page.
    struct {
        int pid;
        varnu::sched_attr* attr;
        unsigned size, flags;
        long want;
    } bad[] = {
        {0, nullptr, 56, 0, -EINVAL}, {-1, a, 56, 0, -EINVAL}, {0, a, 47, 0, -EINVAL},
        {0, a, 4097, 0, -EINVAL},     {0, a, 56, 1, -EINVAL},  {4242, a, 56, 0, -ESRCH},
    };
    for (auto& c : bad)
        EXPECT_EQ(sys_sched_getattr(c.pid, c.attr, c.size, c.flags), c.want);
    host::user_unmapped = reinterpret_cast<char*>(buf);
    host::user_unmapped_len = sizeof(buf);
    EXPECT_EQ(sys_sched_getattr(0, a, 56, 0), -EFAULT);
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
}

TEST_F(PolicyTest, ReadingCalls)
{
    // The ranges depend on the policy number alone: FIFO reports 1 to 99 although no real-time
    // class is installed at this point.
    struct {
        int policy;
        long max, min;
    } ranges[] = {
        {SCHED_NORMAL, 0, 0},   {SCHED_FIFO, 99, 1},  {SCHED_RR, 99, 1},      {SCHED_BATCH, 0, 0},
        {SCHED_IDLE, 0, 0},     {SCHED_DEADLINE, 0, 0}, {4, -EINVAL, -EINVAL}, {-1, -EINVAL, -EINVAL},
    };
    for (auto& r : ranges) {
        EXPECT_EQ(sys_sched_get_priority_max(r.policy), r.max) << r.policy;
        EXPECT_EQ(sys_sched_get_priority_min(r.policy), r.min) << r.policy;
    }

    varnu::sched_param p = {-1};
    EXPECT_EQ(sys_sched_getparam(0, &p), 0);
    EXPECT_EQ(p.sched_priority, 0);
    EXPECT_EQ(sys_sched_getparam(0, nullptr), -EINVAL);
    EXPECT_EQ(sys_sched_getparam(-3, &p), -EINVAL);
    EXPECT_EQ(sys_sched_getparam(4242, &p), -ESRCH);
    EXPECT_EQ(sys_sched_getscheduler(-1), -EINVAL);
    EXPECT_EQ(sys_sched_getscheduler(4242), -ESRCH);

    // The class's round-robin interval in ticks, as a timespec of either layout.
    sched_class_rt = &probe_rt_class;
    varnu::sched_param fifo = {5};
    ASSERT_EQ(sched_setscheduler_nocheck(&me, SCHED_RR, &fifo), 0);
    // A tick is 4 ms here, so 25 ticks are 100 ms. The 300 ticks used later are 1.2 s, which must
    // carry into one second and 200000000 ns.
    probe_rr_ticks = 25;
    timespec32_user t32 = {-1, -1};
    EXPECT_EQ(sys_sched_rr_get_interval(0, &t32), 0);
    EXPECT_EQ(t32.tv_sec, 0);
    EXPECT_EQ(t32.tv_nsec, 100000000);
    probe_rr_ticks = 300;
    timespec64_user t64 = {-1, -1};
    EXPECT_EQ(sys_sched_rr_get_interval_time64(0, &t64), 0);
    EXPECT_EQ(t64.tv_sec, 1);
    EXPECT_EQ(t64.tv_nsec, 200000000);
    EXPECT_EQ(sys_sched_rr_get_interval(-1, &t32), -EINVAL);
    EXPECT_EQ(sys_sched_rr_get_interval_time64(4242, &t64), -ESRCH);
}

TEST_F(PolicyTest, AffinityOnOneProcessor)
{
    u32 mask[2] = {~0u, ~0u};
    // The result is the number of bytes written, not 0. The second word keeps its ones, as the
    // check below shows.
    EXPECT_EQ(sys_sched_getaffinity(0, 8, mask), 4);  // one word is all there is
    EXPECT_EQ(mask[0], 1u);
    EXPECT_EQ(mask[1], ~0u);
    EXPECT_EQ(sys_sched_getaffinity(0, 0, mask), -EINVAL);
    // The length must be a multiple of the 4-byte word.
    EXPECT_EQ(sys_sched_getaffinity(0, 3, mask), -EINVAL);
    EXPECT_EQ(sys_sched_getaffinity(4242, 4, mask), -ESRCH);

    u32 none = 0, cpu0 = 1, cpu1 = 2;
    EXPECT_EQ(sys_sched_setaffinity(0, sizeof(cpu0), &cpu0), 0);
    EXPECT_EQ(sys_sched_setaffinity(0, sizeof(none), &none), -EINVAL);
    // Bit 1 names a processor that does not exist, so nothing usable remains and the result is the
    // same as for an empty mask.
    EXPECT_EQ(sys_sched_setaffinity(0, sizeof(cpu1), &cpu1), -EINVAL);
    EXPECT_EQ(sys_sched_setaffinity(4242, sizeof(cpu0), &cpu0), -ESRCH);
    me.flags |= PF_NO_SETAFFINITY;
    // The flag refuses even the mask the task already has.
    EXPECT_EQ(sys_sched_setaffinity(0, sizeof(cpu0), &cpu0), -EINVAL);
    me.flags &= ~PF_NO_SETAFFINITY;
    EXPECT_EQ(me.cpus_allowed, 1ul);

    // Another user's task needs CAP_SYS_NICE.
    task_struct other{};
    make_task(&other, "other", &lower_class, 11);
    cred theirs = initial_cred;
    theirs.uid = theirs.euid = {1000};
    other.real_cred = other.cred = &theirs;
    other.pid = 12;
    creds->unprivileged();
    EXPECT_EQ(cap_check_setscheduler(&other), 0);  // it holds nothing the caller lacks
    // `other` points to this record, so the change takes effect at once. The target now holds
    // capabilities that the caller, emptied on the next line, lacks.
    theirs.cap_permitted = CAP_FULL_SET;
    creds->playing.cap_permitted = __cap_empty_set;
    EXPECT_EQ(cap_check_setscheduler(&other), -EPERM);
}

}  // namespace
}  // namespace schedtest
