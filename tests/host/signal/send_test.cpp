// Sending: one pending instance per classic signal and queue, real-time signals in order, the
// side effects of stop and continue signals, the ignore rules, the fatal short cut, the kill
// permission, forged codes, process groups, forced faults and the parent's notifications.
#include "signal_fixture.h"

namespace varnu::signal_test {
namespace {

using SendTest = signal_fixture;

// SIGUSR1 and 40 are sent twice each while blocked, then taken out with an empty mask. The classic
// signal leaves one entry and the real-time one leaves two, so the dequeues give SIGUSR1, 40 with
// value 1, 40 with value 2 and then 0 for an empty queue.
TEST_F(SendTest, ClassicSignalsCoalesceRealTimeSignalsQueueInOrder)
{
    task_struct* p = proc(reaper, 100);
    as(p);
    // The mask is two words of 32 signals each: SIGUSR1 has its bit in the first, 40 in the
    // second.
    sigset_t blocked = {{sig_bit(SIGUSR1), sig_bit(40)}};
    p->blocked = blocked;  // so that nothing is taken or acted on
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(send_sig(SIGUSR1, p, 0), 0);
    EXPECT_EQ(entries(&p->pending), 1) << "a second SIGUSR1 finds the first still pending";

    for (int v = 1; v <= 2; v++) {
        siginfo info = {};
        info.si_signo = 40;
        info.si_code = -1;  // a user's queued signal
        // The value is the only difference between the two instances of 40, so it shows below
        // which one was taken first.
        info.fields.rt.sigval.sival_int = v;
        ASSERT_EQ(send_sig_info(40, &info, p), 0);
    }
    // One entry for the two SIGUSR1 and one for each instance of 40: 1 + 2 = 3.
    EXPECT_EQ(entries(&p->pending), 3);

    siginfo got;
    // p->blocked still holds both signals. dequeue_signal goes by the mask it is given, so an
    // empty one lets them out.
    sigset_t none = {};
    irq_save_guard lock;
    EXPECT_EQ(dequeue_signal(p, &none, &got), SIGUSR1);
    // send_sig was given no record, only a last argument of 0, yet the entry reads as one sent by
    // a user.
    EXPECT_EQ(got.si_code, SI_USER);
    EXPECT_EQ(dequeue_signal(p, &none, &got), 40);
    EXPECT_EQ(got.fields.rt.sigval.sival_int, 1);
    EXPECT_TRUE(pending_in(&p->pending, 40)) << "the second instance keeps the bit";
    EXPECT_EQ(dequeue_signal(p, &none, &got), 40);
    EXPECT_EQ(got.fields.rt.sigval.sival_int, 2);
    EXPECT_EQ(dequeue_signal(p, &none, &got), 0);
    EXPECT_FALSE(signal_pending(p));
}

// Stop signals are placed in both a thread's own queue and the shared one, because SIGCONT has to
// clear them from both. The last part checks the opposite direction with SIGSTOP.
TEST_F(SendTest, ContinueDiscardsStopsAndStopDiscardsContinue)
{
    task_struct* p = proc(reaper, 101);
    task_struct* t = thr(p, 102);
    as(p);
    set_handler(p, SIGCONT, user_handler());  // not ignored: it stays queued
    sigset_t all_blocked = {{~0u, ~0u}};
    // With everything blocked in both threads, what is sent stays on its queue until another send
    // removes it.
    p->blocked = t->blocked = all_blocked;

    ASSERT_EQ(send_sig(SIGTSTP, t, 1), 0);
    ASSERT_EQ(group_send_signal_locked(SIGTTIN, SEND_SIG_PRIV, p), 0);
    // The stopped state is written by hand: the group counts as stopped already, and t still has a
    // stop to carry out, with the signal's number stored beside the two flag bits.
    p->signal->flags = SIGNAL_STOP_STOPPED;
    t->job_control = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME | SIGSTOP;

    ASSERT_EQ(group_send_signal_locked(SIGCONT, SEND_SIG_PRIV, p), 0);
    EXPECT_FALSE(pending_in(&t->pending, SIGTSTP)) << "a thread's stop signal goes too";
    EXPECT_FALSE(pending_in(&p->signal->shared_pending, SIGTTIN));
    EXPECT_TRUE(pending_in(&p->signal->shared_pending, SIGCONT));
    // The comparison is for the whole field, so it also shows that SIGNAL_STOP_STOPPED is gone.
    EXPECT_EQ(p->signal->flags, SIGNAL_STOP_CONTINUED | SIGNAL_CLD_CONTINUED)
        << "the parent is told of the continue by the next delivery";
    EXPECT_EQ(t->job_control & (JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME), 0u);

    ASSERT_EQ(group_send_signal_locked(SIGSTOP, SEND_SIG_PRIV, p), 0);
    EXPECT_FALSE(pending_in(&p->signal->shared_pending, SIGCONT));
    EXPECT_TRUE(pending_in(&p->signal->shared_pending, SIGSTOP));
}

// Here the group has begun to stop but has not finished, so SIGNAL_STOP_STOPPED is not set.
// SIGCONT then records CLD_STOPPED instead of CLD_CONTINUED for the parent and cancels the rest of
// the stop.
TEST_F(SendTest, ContinueDuringAStopInProgressReportsTheStop)
{
    task_struct* p = proc(reaper, 103);
    as(p);
    // Two threads have yet to stop, and the stop was caused by SIGTSTP. Both fields must be back
    // at 0 afterwards, or the cancelled stop would still seem to be under way.
    p->signal->group_stop_count = 2;
    p->signal->group_exit_code = SIGTSTP;
    ASSERT_EQ(group_send_signal_locked(SIGCONT, SEND_SIG_PRIV, p), 0);
    EXPECT_EQ(p->signal->flags, SIGNAL_STOP_CONTINUED | SIGNAL_CLD_STOPPED);
    EXPECT_EQ(p->signal->group_stop_count, 0);
    EXPECT_EQ(p->signal->group_exit_code, 0);
}

// Each row sends one signal to a new process and looks for its bit in the shared queue. The return
// value can't tell the cases apart, since a dropped signal gives 0 as well.
TEST_F(SendTest, IgnoreRules)
{
    enum setup { NONE, BLOCKED, INIT, UNKILLABLE, KTHREAD };
    struct {
        const char* name;
        int sig;
        __sighandler_t handler;
        setup how;
        siginfo* info;
        bool queued;
    } cases[] = {
        {"SIG_IGN drops", SIGUSR1, SIG_IGN, NONE, SEND_SIG_PRIV, false},
        {"default-ignored SIGCHLD drops", SIGCHLD, SIG_DFL, NONE, SEND_SIG_PRIV, false},
        {"default SIGUSR1 is queued", SIGUSR1, SIG_DFL, BLOCKED, SEND_SIG_PRIV, true},
        {"a blocked ignored signal is kept", SIGUSR2, SIG_IGN, BLOCKED, SEND_SIG_PRIV, true},
        {"global init drops SIGKILL even forced", SIGKILL, SIG_DFL, INIT, SEND_SIG_PRIV, false},
        {"global init keeps a handled signal", SIGUSR1, user_handler(), INIT, SEND_SIG_PRIV, true},
        {"unkillable drops a default SIGTERM", SIGTERM, SIG_DFL, UNKILLABLE, SEND_SIG_PRIV, false},
        {"unkillable drops SIGKILL from inside its namespace", SIGKILL, SIG_DFL, UNKILLABLE, SEND_SIG_NOINFO,
         false},
        {"unkillable takes a forced SIGKILL", SIGKILL, SIG_DFL, UNKILLABLE, SEND_SIG_PRIV, true},
        {"a kernel thread drops user signals to its kernel-only handler", SIGUSR1, SIG_KTHREAD_KERNEL, KTHREAD,
         SEND_SIG_NOINFO, false},
        {"a kernel thread takes kernel signals", SIGUSR1, SIG_KTHREAD_KERNEL, KTHREAD, SEND_SIG_PRIV, true},
    };
    int nr = 200;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        task_struct* p = proc(reaper, nr++);
        as(p);
        set_handler(p, c.sig, c.handler);
        // A blocked signal is kept even when ignored, as its handler may change before it is
        // unblocked. For the default SIGUSR1, the block also keeps the fatal short cut from
        // acting.
        if (c.how == BLOCKED)
            sigaddset(&p->blocked, c.sig);
        // Global init is recognised by its thread group number, so changing tgid is enough; pid
        // keeps the old number for the reset below.
        if (c.how == INIT)
            p->tgid = 1;
        if (c.how == UNKILLABLE)
            p->signal->flags |= SIGNAL_UNKILLABLE;
        if (c.how == KTHREAD)
            p->flags |= PF_KTHREAD;
        irq_save_guard lock;
        EXPECT_EQ(signal_send_locked(c.sig, c.info, p, SIG_TARGET_PROCESS), 0);
        EXPECT_EQ(pending_in(&p->signal->shared_pending, c.sig), c.queued);
        // Both queues are flushed because a fatal signal puts SIGKILL in the thread's own queue as
        // well as leaving the sent signal in the shared one.
        sigqueue_flush(&p->signal->shared_pending);
        sigqueue_flush(&p->pending);
        // This clears SIGNAL_UNKILLABLE and also the group exit that the forced SIGKILL row
        // starts.
        p->signal->flags = 0;
        p->tgid = p->pid;
    }
}

// The sender's number as the target's namespace sees it: kept for a sender of the same
// namespace, 0 for one in an ancestor, whose signals also pass the target's own rules.
TEST_F(SendTest, SenderInAnAncestorNamespace)
{
    // The inner namespace is a copy of the initial one, placed one level below it.
    pid_namespace inner_ns = init_pid_ns;
    inner_ns.level = 1;
    inner_ns.parent = &init_pid_ns;
    // A record of the inner namespace: numbers[1] lies right behind the record's one entry.
    struct {
        pid p;
        pid_number inner;
    } nested = {};
    // With level 1, the number for the inner namespace is looked up as numbers[1]. Padding between
    // the two members would make that lookup miss inner.
    static_assert(offsetof(decltype(nested), inner) == offsetof(pid, numbers) + sizeof(pid_number));

    task_struct* p = proc(reaper, 500);
    task_struct* sibling = thr(p, 501);
    pid* own = p->thread_pid;
    nested.p.level = 1;
    nested.p.numbers[0] = {500, &init_pid_ns};
    // The process is 500 outside and 1 inside, which makes it the init of the inner namespace. Its
    // sibling is 501 outside and 2 inside.
    nested.inner = {1, &inner_ns};
    p->thread_pid = &nested.p;
    pid* sibling_own = sibling->thread_pid;
    struct {
        pid p;
        pid_number inner;
    } nested_sibling = {};
    nested_sibling.p.level = 1;
    nested_sibling.p.numbers[0] = {501, &init_pid_ns};
    nested_sibling.inner = {2, &inner_ns};
    sibling->thread_pid = &nested_sibling.p;
    sigaddset(&p->blocked, SIGUSR1);  // kept queued, not acted on

    struct {
        const char* name;
        task_struct* sender;
        int expected_pid;
    } cases[] = {
        {"a sender of the same namespace keeps its number", sibling, 77},
        {"a sender in the ancestor namespace has none there", reaper, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        as(c.sender);
        siginfo info = {};
        info.si_signo = SIGUSR1;
        info.si_code = SI_USER;
        // 77 belongs to neither sender. It comes through unchanged if the record is left alone and
        // turns into 0 if the sender has no number in the target's namespace.
        info.fields.kill.pid = 77;
        {
            irq_save_guard lock;
            ASSERT_EQ(signal_send_locked(SIGUSR1, &info, p, SIG_TARGET_THREAD), 0);
        }
        ASSERT_EQ(entries(&p->pending), 1);
        auto* q = list_first_entry(&p->pending.list, &sigqueue::list);
        EXPECT_EQ(q->info.fields.kill.pid, c.expected_pid);
        // Without the flush, the second SIGUSR1 would coalesce with the first, and the check would
        // read the old record with its 77.
        sigqueue_flush(&p->pending);
    }

    // The namespace's unkillable init refuses SIGKILL from inside, not from the ancestor.
    p->signal->flags |= SIGNAL_UNKILLABLE;
    // Both senders pass SEND_SIG_NOINFO, so the only thing that decides the outcome is the
    // namespace the sender is in.
    for (task_struct* sender : {sibling, reaper}) {
        SCOPED_TRACE(sender == reaper ? "from the ancestor" : "from inside");
        as(sender);
        irq_save_guard lock;
        EXPECT_EQ(signal_send_locked(SIGKILL, SEND_SIG_NOINFO, p, SIG_TARGET_THREAD), 0);
        EXPECT_EQ(pending_in(&p->pending, SIGKILL), sender == reaper);
        sigqueue_flush(&p->pending);
    }
    p->signal->flags = 0;
    // The nested records live on this function's stack, so both tasks get their own pid back
    // before those records go away.
    p->thread_pid = own;
    sibling->thread_pid = sibling_own;
}

// SIGTERM has its default action and is not blocked, so the send itself starts the group exit: the
// exit code is set to SIGTERM and every thread gets SIGKILL in its own queue, although only p was
// named as the target.
TEST_F(SendTest, FatalSignalKillsEveryThreadBeforeAnyRuns)
{
    task_struct* p = proc(reaper, 300);
    task_struct* t1 = thr(p, 301);
    task_struct* t2 = thr(p, 302);
    as(reaper);
    ASSERT_EQ(signal_send_to_task(SIGTERM, SEND_SIG_NOINFO, p, SIG_TARGET_PROCESS), 0);
    EXPECT_EQ(p->signal->flags, SIGNAL_GROUP_EXIT);
    EXPECT_EQ(p->signal->group_exit_code, SIGTERM);
    for (task_struct* t : {p, t1, t2}) {
        EXPECT_TRUE(pending_in(&t->pending, SIGKILL)) << t->pid;
        EXPECT_TRUE(signal_pending(t)) << t->pid;
    }
}

// The sender has ordinary user credentials and the target is root's, so a row that passes does so
// through one of the exceptions: a kernel sender, the same process, or SIGCONT within the session
// rule.
TEST_F(SendTest, KillPermission)
{
    // Two empty records are enough here, as they only have to be different sessions.
    pid sess_a{}, sess_b{};
    task_struct* target = proc(reaper, 310);  // root's
    task_struct* sender = proc(reaper, 311);
    task_struct* sibling = thr(sender, 312);
    cred_scope user(sender, &user_cred);
    as(sender);
    siginfo from_user = {};
    from_user.si_signo = SIGUSR1;
    from_user.si_code = SI_USER;
    struct {
        const char* name;
        int sig;
        siginfo* info;
        task_struct* to;
        pid* target_session;
        int expected;
    } cases[] = {
        {"a signal number above 64", 65, SEND_SIG_NOINFO, target, nullptr, -EINVAL},
        {"another user's process", SIGUSR1, SEND_SIG_NOINFO, target, &sess_b, -EPERM},
        {"a user record counts as from user space", SIGUSR1, &from_user, target, &sess_b, -EPERM},
        {"the kernel may", SIGUSR1, SEND_SIG_PRIV, target, &sess_b, 0},
        {"one's own process", SIGUSR1, SEND_SIG_NOINFO, sibling, nullptr, 0},
        {"SIGCONT within the session", SIGCONT, SEND_SIG_NOINFO, target, &sess_a, 0},
        {"SIGCONT to a process without a session", SIGCONT, SEND_SIG_NOINFO, target, nullptr, 0},
        {"SIGCONT to another session", SIGCONT, SEND_SIG_NOINFO, target, &sess_b, -EPERM},
    };
    // The sender stays in session a for all rows; the loop moves only the target between a, b and
    // none.
    sender->signal->pids[PIDTYPE_SID] = &sess_a;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        target->signal->pids[PIDTYPE_SID] = c.target_session;
        EXPECT_EQ(signal_kill_permitted(c.sig, c.info, c.to), c.expected);
    }
    // Root passes by its capability.
    as(target);
    EXPECT_EQ(signal_kill_permitted(SIGUSR1, SEND_SIG_NOINFO, sender), 0);
}

// A pid of 0 means the caller's own process group. The user's process may signal itself but not
// root's process, and one permitted member is enough for a result of 0.
TEST_F(SendTest, KillOfAGroupChecksEveryMemberAndSendsToThosePermitted)
{
    task_struct* self = proc(reaper, 320);
    task_struct* other = proc(reaper, 321);  // root's
    join_pgrp(self);
    join_pgrp(other);
    cred_scope user(self, &user_cred);
    as(self);
    EXPECT_EQ(sys_kill(0, 0), 0) << "one member may be signalled";
    EXPECT_TRUE(sigisemptyset(&self->signal->shared_pending.signal)) << "signal 0 sends nothing";

    // SIGUSR1 would kill by default; blocked, it stays on the queue where the checks can see it.
    sigaddset(&self->blocked, SIGUSR1);
    EXPECT_EQ(sys_kill(0, SIGUSR1), 0);
    EXPECT_TRUE(pending_in(&self->signal->shared_pending, SIGUSR1));
    EXPECT_FALSE(pending_in(&other->signal->shared_pending, SIGUSR1));

    // The earlier SIGUSR1 has to go first, or the check after kill_pgrp would pass without a new
    // send.
    sigqueue_flush(&self->signal->shared_pending);
    sigaddset(&other->blocked, SIGUSR1);
    // The last argument marks the kernel as sender, so root's process is reached even though the
    // current task is still the user's.
    EXPECT_EQ(kill_pgrp(&pgrp, SIGUSR1, 1), 0) << "the kernel sends to every member";
    EXPECT_TRUE(pending_in(&self->signal->shared_pending, SIGUSR1));
    EXPECT_TRUE(pending_in(&other->signal->shared_pending, SIGUSR1));

    // A negative pid names a group by its absolute value, but the smallest int has none that fits
    // an int. The call must report no such group instead of negating it.
    EXPECT_EQ(sys_kill(-2147483647 - 1, SIGUSR1), -ESRCH);
}

TEST_F(SendTest, KillOfEveryProcessSkipsTheCallerAndIgnoresRefusals)
{
    as(reaper);
    EXPECT_EQ(sys_kill(-1, 0), -ESRCH) << "no process but the caller's";

    task_struct* self = proc(reaper, 330);
    task_struct* other = proc(reaper, 331);  // root's
    cred_scope user(self, &user_cred);
    as(self);
    // Blocking SIGUSR2 in both processes means that a signal sent by mistake would stay queued and
    // fail the checks.
    sigaddset(&self->blocked, SIGUSR2);
    sigaddset(&other->blocked, SIGUSR2);
    EXPECT_EQ(sys_kill(-1, SIGUSR2), 0) << "-EPERM from every target is not reported";
    EXPECT_FALSE(pending_in(&self->signal->shared_pending, SIGUSR2));
    EXPECT_FALSE(pending_in(&other->signal->shared_pending, SIGUSR2));
}

// The codes that kill, tkill and the kernel use are refused for another process. A result of
// -ESRCH means that the code was accepted and only the lookup of the target failed.
TEST_F(SendTest, QueuedInformationMayNotForgeKillOrTkillForAnotherProcess)
{
    task_struct* self = proc(reaper, 340);
    task_struct* other = proc(reaper, 341);
    as(self);
    siginfo_t u = {};
    struct {
        int code;
        int to;
        long expected;
    } cases[] = {
        {SI_USER, 341, -EPERM},
        {SI_TKILL, 341, -EPERM},
        {SI_KERNEL, 341, -EPERM},
        {-1, 341, -ESRCH},  // allowed; the number names no registered pid here
    };
    for (auto& c : cases) {
        u.si_code = c.code;
        EXPECT_EQ(sys_rt_sigqueueinfo(c.to, SIGUSR1, &u), c.expected) << "code " << c.code;
    }
    // To a thread, once the record was read: ids first, then the code.
    u.si_code = -1;
    // Code -1 is allowed, so -EINVAL can come only from the group number 0.
    EXPECT_EQ(sys_rt_tgsigqueueinfo(0, 341, SIGUSR1, &u), -EINVAL);
    u.si_code = SI_USER;
    // 341 can't be found here, as the last row above shows, so -EPERM instead of -ESRCH means the
    // code is checked before the lookup.
    EXPECT_EQ(sys_rt_tgsigqueueinfo(341, 341, SIGUSR1, &u), -EPERM);
    EXPECT_EQ(sys_tkill(0, SIGUSR1), -EINVAL);
    EXPECT_EQ(sys_tgkill(341, -1, SIGUSR1), -EINVAL);
    (void)other;
}

// The signal is ignored, blocked and sent to an unkillable process, and each of these alone could
// keep it from acting. A forced fault undoes all three, since the thread can't go on past the
// faulting instruction.
TEST_F(SendTest, ForcedFaultOverridesBlockingAndIgnoring)
{
    task_struct* p = proc(reaper, 350);
    as(p);
    set_handler(p, SIGSEGV, SIG_IGN);
    sigaddset(&p->blocked, SIGSEGV);
    p->signal->flags = SIGNAL_UNKILLABLE;
    ASSERT_EQ(signal_force_fault(SIGSEGV, 1, 0xbeef0), 0);
    EXPECT_EQ(sig_handler_of(p, SIGSEGV), SIG_DFL);
    EXPECT_FALSE(sigismember(&p->blocked, SIGSEGV));
    EXPECT_EQ(p->signal->flags & SIGNAL_UNKILLABLE, 0u) << "a default fault must be able to kill";
    // The fault goes to the thread's own queue, with its code and address kept in the record.
    ASSERT_EQ(entries(&p->pending), 1);
    sigqueue* q = list_first_entry(&p->pending.list, &sigqueue::list);
    EXPECT_EQ(q->info.si_code, 1);
    EXPECT_EQ(q->info.fields.sigfault.addr, 0xbeef0u);
    EXPECT_TRUE(signal_pending(p));

    // A bad frame for the SIGSEGV handler itself: the handler is dropped.
    sigqueue_flush(&p->pending);
    set_handler(p, SIGSEGV, user_handler());
    // Keeping the handler would mean building another frame for it, which would fail in the same
    // way again. So the default action takes over, although SIGSEGV is neither blocked nor ignored
    // this time.
    signal_force_segv(SIGSEGV);
    EXPECT_EQ(sig_handler_of(p, SIGSEGV), SIG_DFL);
    EXPECT_TRUE(pending_in(&p->pending, SIGSEGV));
}

// A preallocated entry can be on a queue only once. Sending it again while it is queued adds to
// its overrun count, and its charge to the user ends when the entry is freed.
TEST_F(SendTest, TimerEntryCountsOverrunsWhileQueued)
{
    task_struct* p = proc(reaper, 360);
    // sigqueue_send_prealloc finds its target through a pid, so the task has to be linked to its
    // own first.
    link_pid(p);
    as(p);
    sigaddset(&p->blocked, 40);
    // The user's count of pending signals before the allocation; it must be back at this value
    // once each entry has been freed.
    int charged = atomic_read(&p->real_cred->user->sigpending);
    sigqueue* q = sigqueue_alloc_prealloc();
    ASSERT_NE(q, nullptr);
    q->info = {};
    q->info.si_signo = 40;
    q->info.si_code = SI_TIMER;
    EXPECT_EQ(sigqueue_send_prealloc(q, p->thread_pid, SIG_TARGET_THREAD), 0);
    EXPECT_EQ(sigqueue_send_prealloc(q, p->thread_pid, SIG_TARGET_THREAD), 0);
    EXPECT_EQ(entries(&p->pending), 1);
    // The first send queued the entry with an overrun of 0, and the second found it still there
    // and raised this to 1.
    EXPECT_EQ(q->info.fields.timer.overrun, 1);

    // Released while queued: the queue frees it when the signal goes.
    sigqueue_release(q);
    EXPECT_EQ(entries(&p->pending), 1);
    // The flush frees the released entry, so q must not be used after this.
    sigqueue_flush(&p->pending);
    EXPECT_EQ(atomic_read(&p->real_cred->user->sigpending), charged);

    set_handler(p, 41, SIG_IGN);
    sigqueue* ignored = sigqueue_alloc_prealloc();
    ignored->info = {};
    ignored->info.si_signo = 41;
    ignored->info.si_code = SI_TIMER;
    // The result 1 tells the caller that the signal was ignored and the entry not queued, as
    // opposed to 0 for queued and -1 for no task.
    EXPECT_EQ(sigqueue_send_prealloc(ignored, p->thread_pid, SIG_TARGET_THREAD), 1);
    EXPECT_EQ(sigqueue_send_prealloc(ignored, &pgrp, SIG_TARGET_THREAD), -1) << "no task";
    // This entry is on no queue, so the release frees it at once and the charge goes with it.
    sigqueue_release(ignored);
    EXPECT_EQ(atomic_read(&p->real_cred->user->sigpending), charged);
}

// The exit code has the layout of a wait status. 3 << 8 has no signal in its low seven bits, so it
// is an exit with status 3. 0x80 | SIGSEGV is 0x8b: bit 0x80 means a core dump, and the low seven
// bits give 11, SIGSEGV.
TEST_F(SendTest, ParentHearsOfADeadChild)
{
    struct {
        const char* name;
        __sighandler_t handler;
        u32 flags;
        int exit_code;
        bool autoreap;
        bool sigchld;
        int code;
        int status;
    } cases[] = {
        {"an exit", SIG_DFL, 0, 3 << 8, false, true, CLD_EXITED, 3},
        {"a kill", SIG_DFL, 0, SIGKILL, false, true, CLD_KILLED, SIGKILL},
        {"a core dump", user_handler(), 0, 0x80 | SIGSEGV, false, true, CLD_DUMPED, SIGSEGV},
        {"SIG_IGN reaps without telling", SIG_IGN, 0, 0, true, false, 0, 0},
        {"SA_NOCLDWAIT reaps and tells", user_handler(), SA_NOCLDWAIT, 0, true, true, CLD_EXITED, 0},
    };
    int nr = 370;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        task_struct* parent = proc(reaper, nr++);
        task_struct* child = proc(parent, nr++);
        set_handler(parent, SIGCHLD, c.handler, c.flags);
        // Blocking keeps SIGCHLD queued in the rows with SIG_DFL, where it would otherwise be
        // dropped as ignored. It would also keep it under SIG_IGN, so the missing signal in that
        // row shows that parent_notify_exit didn't send one.
        sigaddset(&parent->blocked, SIGCHLD);
        child->exit_code = c.exit_code;
        as(child);
        {
            process_list_guard lock;
            EXPECT_EQ(parent_notify_exit(child, SIGCHLD), c.autoreap);
        }
        sigpending* q = &parent->signal->shared_pending;
        ASSERT_EQ(pending_in(q, SIGCHLD), c.sigchld);
        // Without a SIGCHLD there is no entry to read, and the code and status of that row are not
        // used.
        if (c.sigchld) {
            ASSERT_EQ(entries(q), 1);
            sigqueue* e = list_first_entry(&q->list, &sigqueue::list);
            EXPECT_EQ(e->info.si_code, c.code);
            EXPECT_EQ(e->info.fields.sigchld.status, c.status);
            EXPECT_EQ(e->info.fields.sigchld.pid, child->pid);
        }
    }
}

// The same stop is reported twice, first with SA_NOCLDSTOP set and then without it. Only the
// second report may reach the parent's queue.
TEST_F(SendTest, ParentHearsOfAStopUnlessItAskedNotTo)
{
    task_struct* parent = proc(reaper, 380);
    task_struct* child = proc(parent, 381);
    task_struct* thread = thr(child, 382);
    sigaddset(&parent->blocked, SIGCHLD);
    set_handler(parent, SIGCHLD, user_handler(), SA_NOCLDSTOP);
    // The status in the parent's record is taken from here.
    child->signal->group_exit_code = SIGSTOP;
    as(thread);
    parent_notify_stop(thread, false, CLD_STOPPED);
    EXPECT_FALSE(pending_in(&parent->signal->shared_pending, SIGCHLD));

    // Setting the handler again without flags takes SA_NOCLDSTOP away.
    set_handler(parent, SIGCHLD, user_handler());
    parent_notify_stop(thread, false, CLD_STOPPED);
    sigpending* q = &parent->signal->shared_pending;
    ASSERT_EQ(entries(q), 1);
    sigqueue* e = list_first_entry(&q->list, &sigqueue::list);
    EXPECT_EQ(e->info.si_code, CLD_STOPPED);
    EXPECT_EQ(e->info.fields.sigchld.status, SIGSTOP);
    // The report was made for thread 382, but the record carries 381, the number by which the
    // parent knows its child.
    EXPECT_EQ(e->info.fields.sigchld.pid, child->pid) << "the leader is the subject";
}

}  // namespace
}  // namespace varnu::signal_test
