// Delivery: the dequeue order, a handler taken with its one-shot and no-defer rules, the
// continue report of the first thread through, the group-stop count, the hand-over of shared
// signals by a thread that blocks them or exits, and the handler resets.
#include "signal_fixture.h"

namespace varnu::signal_test {
namespace {

using DeliverTest = signal_fixture;

TEST_F(DeliverTest, FaultsFirstThenLowestClassicThenRealTime)
{
    struct {
        const char* name;
        std::vector<int> pending;
        int first;
    } cases[] = {
        {"a fault before a lower number", {SIGINT, SIGSEGV}, SIGSEGV},
        {"the lowest classic number", {SIGUSR1, SIGINT}, SIGINT},
        {"real-time after every classic signal", {34, SIGTERM}, SIGTERM},
        {"the lowest real-time number", {50, 34}, 34},
        {"signal 32 is real-time but in the first word", {33, 32}, 32},
        {"nothing", {}, 0},
    };
    for (auto& c : cases) {
        sigpending q;
        init_sigpending(&q);
        for (int sig : c.pending)
            sigaddset(&q.signal, sig);
        sigset_t none = {};
        EXPECT_EQ(signal_next_pending(&q, &none), c.first) << c.name;
    }
    sigpending q;
    init_sigpending(&q);
    sigaddset(&q.signal, SIGSEGV);
    sigaddset(&q.signal, SIGINT);
    sigset_t segv_blocked = {{sig_bit(SIGSEGV), 0}};
    EXPECT_EQ(signal_next_pending(&q, &segv_blocked), SIGINT) << "the mask applies before the fault rule";
}

TEST_F(DeliverTest, HandlerIsReturnedAndItsMaskInstalledAfterTheFrame)
{
    struct {
        const char* name;
        u32 flags;
        bool reset;
        bool self_blocked;
    } cases[] = {
        {"plain", 0, false, true},
        {"one-shot", SA_RESETHAND, true, true},
        {"no defer", SA_NODEFER, false, false},
    };
    int nr = 400;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        task_struct* p = proc(reaper, nr++);
        as(p);
        signal_action act = {user_handler(), c.flags, nullptr, {{sig_bit(SIGUSR2) | sig_bit(SIGKILL), 0}}};
        p->sighand->action[SIGUSR1 - 1] = act;
        ASSERT_EQ(send_sig(SIGUSR1, p, 1), 0);
        ASSERT_TRUE(signal_pending(p));

        signal_delivery ksig;
        ASSERT_TRUE(signal_get_to_deliver(&ksig));
        EXPECT_EQ(ksig.sig, SIGUSR1);
        EXPECT_EQ(ksig.info.si_code, SI_KERNEL);
        EXPECT_EQ(ksig.ka.handler, user_handler());
        EXPECT_EQ(sig_handler_of(p, SIGUSR1), c.reset ? SIG_DFL : user_handler());
        EXPECT_FALSE(irqs_disabled()) << "the signal lock is released";

        p->restore_blocked = 1;
        signal_delivery_finish(false, &ksig, false);
        EXPECT_EQ(p->restore_blocked, 0) << "the frame holds the old mask";
        EXPECT_TRUE(sigismember(&p->blocked, SIGUSR2));
        EXPECT_EQ(sigismember(&p->blocked, SIGUSR1), c.self_blocked);
        EXPECT_FALSE(sigismember(&p->blocked, SIGKILL));
        EXPECT_FALSE(signal_get_to_deliver(&ksig)) << "nothing is left";
    }
}

// The handler's mask installed after the frame leaves the pending flag as a full recalculation
// would: clear when nothing else waits, set while another signal stays deliverable, and cleared
// when the handler's mask blocks the only other one (a growing mask can only clear the flag).
TEST_F(DeliverTest, HandlerMaskLeavesThePendingFlagRight)
{
    struct {
        const char* name;
        std::vector<int> others;  // sent along with SIGUSR1, which the handler takes first
        u32 handler_mask;
        bool flagged;
    } cases[] = {
        {"nothing else", {}, 0, false},
        {"another left deliverable", {SIGUSR2}, 0, true},
        {"another blocked by the handler's mask", {SIGUSR2}, sig_bit(SIGUSR2), false},
        {"one of two blocked", {SIGUSR2, SIGTERM}, sig_bit(SIGUSR2), true},
    };
    int nr = 420;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        task_struct* p = proc(reaper, nr++);
        as(p);
        set_handler(p, SIGUSR1, user_handler());
        for (int sig : c.others)
            set_handler(p, sig, user_handler());
        p->sighand->action[SIGUSR1 - 1].mask = {{c.handler_mask, 0}};
        ASSERT_EQ(send_sig(SIGUSR1, p, 1), 0);
        for (int sig : c.others)
            ASSERT_EQ(send_sig(sig, p, 1), 0);

        signal_delivery ksig;
        ASSERT_TRUE(signal_get_to_deliver(&ksig));
        ASSERT_EQ(ksig.sig, SIGUSR1);
        EXPECT_EQ(signal_pending(p), !c.others.empty()) << "before the handler's mask";
        signal_delivery_finish(false, &ksig, false);
        EXPECT_TRUE(sigismember(&p->blocked, SIGUSR1));
        EXPECT_EQ(signal_pending(p), c.flagged);
    }
}

// The handler's signal is found past whatever comes before it in the loop's order: an
// ignored or default-ignored lower number is consumed on the way, a fault of the task's own
// goes first, and the process's queue is reached when the thread's own is empty.
TEST_F(DeliverTest, HandledSignalIsTakenInTheLoopsOrder)
{
    struct {
        const char* name;
        std::vector<int> own;     // sent to the thread
        std::vector<int> shared;  // sent to the process
        std::vector<int> handled;
        std::vector<int> ignored;
        int first;
    } cases[] = {
        {"past an ignored lower number", {SIGINT, SIGUSR1}, {}, {SIGUSR1}, {SIGINT}, SIGUSR1},
        {"past a default-ignored lower number", {SIGCHLD, SIGUSR2}, {}, {SIGUSR2}, {}, SIGUSR2},
        {"a fault before a lower handled number", {SIGINT, SIGSEGV}, {}, {SIGINT, SIGSEGV}, {}, SIGSEGV},
        {"the process's queue after the thread's", {}, {SIGUSR1}, {SIGUSR1}, {}, SIGUSR1},
        {"the thread's queue before the process's", {SIGUSR2}, {SIGINT}, {SIGINT, SIGUSR2}, {}, SIGUSR2},
    };
    int nr = 430;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        task_struct* p = proc(reaper, nr++);
        as(p);
        // Queued while blocked, so that sending keeps even the ignored ones.
        p->blocked = {{~0u, ~0u}};
        for (int sig : c.own)
            ASSERT_EQ(send_sig(sig, p, 1), 0);
        for (int sig : c.shared)
            ASSERT_EQ(signal_send_to_task(sig, SEND_SIG_PRIV, p, SIG_TARGET_PROCESS), 0);
        for (int sig : c.handled)
            set_handler(p, sig, user_handler());
        for (int sig : c.ignored)
            set_handler(p, sig, SIG_IGN);
        sigemptyset(&p->blocked);
        set_tsk_sigpending(p);

        signal_delivery ksig;
        ASSERT_TRUE(signal_get_to_deliver(&ksig));
        EXPECT_EQ(ksig.sig, c.first);
        EXPECT_EQ(ksig.ka.handler, user_handler());
        EXPECT_FALSE(pending_in(&p->pending, c.first) || pending_in(&p->signal->shared_pending, c.first));
        EXPECT_FALSE(irqs_disabled());
        for (int sig : c.ignored)
            EXPECT_FALSE(pending_in(&p->pending, sig)) << "consumed on the way";
    }
}

TEST_F(DeliverTest, FailedFrameTurnsIntoSigsegv)
{
    task_struct* p = proc(reaper, 410);
    as(p);
    signal_delivery ksig = {};
    ksig.sig = SIGUSR1;
    signal_delivery_finish(true, &ksig, false);
    EXPECT_TRUE(pending_in(&p->pending, SIGSEGV));
    EXPECT_TRUE(sigisemptyset(&p->blocked)) << "no handler mask is installed";
}

TEST_F(DeliverTest, IgnoredAndDefaultIgnoredSignalsAreConsumedSilently)
{
    task_struct* p = proc(reaper, 420);
    as(p);
    // Queued while blocked (so that sending keeps them), then unblocked with the handlers
    // that ignore them.
    p->blocked = {{~0u, ~0u}};
    for (int sig : {SIGCHLD, SIGURG, SIGUSR1})
        ASSERT_EQ(send_sig(sig, p, 1), 0);
    set_handler(p, SIGUSR1, SIG_IGN);
    sigemptyset(&p->blocked);
    p->signal->flags = 0;
    set_tsk_sigpending(p);
    signal_delivery ksig;
    EXPECT_FALSE(signal_get_to_deliver(&ksig));
    EXPECT_TRUE(sigisemptyset(&p->pending.signal));
    EXPECT_FALSE(signal_pending(p));
}

TEST_F(DeliverTest, FirstThreadThroughReportsTheContinueToTheParent)
{
    task_struct* parent = proc(reaper, 430);
    task_struct* child = proc(parent, 431);
    task_struct* thread = thr(child, 432);
    sigaddset(&parent->blocked, SIGCHLD);
    set_handler(parent, SIGCHLD, user_handler());
    child->signal->flags = SIGNAL_STOP_STOPPED;
    as(reaper);
    ASSERT_EQ(signal_send_to_task(SIGCONT, SEND_SIG_NOINFO, child, SIG_TARGET_PROCESS), 0);

    as(thread);
    signal_delivery ksig;
    EXPECT_FALSE(signal_get_to_deliver(&ksig)) << "SIGCONT's default is to be ignored";
    EXPECT_EQ(child->signal->flags, SIGNAL_STOP_CONTINUED);
    sigpending* q = &parent->signal->shared_pending;
    ASSERT_EQ(entries(q), 1);
    sigqueue* e = list_first_entry(&q->list, &sigqueue::list);
    EXPECT_EQ(e->info.si_code, CLD_CONTINUED);
    EXPECT_EQ(e->info.fields.sigchld.status, SIGCONT);

    // The report is made once.
    as(child);
    set_tsk_sigpending(child);
    EXPECT_FALSE(signal_get_to_deliver(&ksig));
    EXPECT_EQ(entries(q), 1);
}

TEST_F(DeliverTest, LastOfThreeThreadsCompletesTheGroupStop)
{
    task_struct* p = proc(reaper, 440);
    task_struct* t1 = thr(p, 441);
    task_struct* t2 = thr(p, 442);
    constexpr unsigned long stop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME | SIGSTOP;
    p->signal->group_exit_code = SIGSTOP;
    p->signal->group_stop_count = 0;
    for (task_struct* t : {p, t1, t2}) {
        ASSERT_TRUE(job_control_set_pending(t, stop));
        p->signal->group_stop_count++;
    }
    EXPECT_FALSE(group_stop_participate(p));
    EXPECT_FALSE(group_stop_participate(t1));
    EXPECT_EQ(p->signal->flags & SIGNAL_STOP_STOPPED, 0u);
    EXPECT_TRUE(group_stop_participate(t2)) << "the third one stops the process";
    EXPECT_EQ(p->signal->flags, SIGNAL_STOP_STOPPED);
    EXPECT_EQ(t2->job_control & ~JOBCTL_STOP_SIGMASK, 0u);

    // A thread created now joins the finished stop without counting.
    as(p);
    task_struct* late = thr(p, 443);
    task_join_group_stop(late);
    EXPECT_EQ(late->job_control, JOBCTL_STOP_PENDING | SIGSTOP);
    EXPECT_FALSE(group_stop_participate(late));
    EXPECT_EQ(p->signal->group_stop_count, 0);
}

TEST_F(DeliverTest, JobControlBitsRefuseADyingTask)
{
    task_struct* p = proc(reaper, 450);
    p->flags |= PF_EXITING;
    EXPECT_FALSE(job_control_set_pending(p, JOBCTL_STOP_PENDING));
    p->flags &= ~PF_EXITING;
    sigaddset(&p->pending.signal, SIGKILL);
    set_tsk_sigpending(p);
    EXPECT_FALSE(job_control_set_pending(p, JOBCTL_STOP_PENDING));
    sigemptyset(&p->pending.signal);
    clear_tsk_sigpending(p);

    ASSERT_TRUE(job_control_set_pending(p, JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME | SIGTSTP));
    ASSERT_TRUE(job_control_set_pending(p, JOBCTL_TRAP_STOP | JOBCTL_TRAPPING | SIGSTOP));
    EXPECT_EQ(p->job_control & JOBCTL_STOP_SIGMASK, unsigned(SIGSTOP)) << "a new stop signal replaces the old";
    p->job_control |= JOBCTL_STOP_DEQUEUED;
    job_control_clear_pending(p, JOBCTL_STOP_PENDING);
    EXPECT_EQ(p->job_control & (JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED), 0u);
    EXPECT_TRUE(p->job_control & JOBCTL_TRAPPING) << "a trap is still pending";
    job_control_clear_pending(p, JOBCTL_TRAP_STOP);
    EXPECT_FALSE(p->job_control & JOBCTL_TRAPPING) << "nothing pending: the tracer's wait ends";
}

TEST_F(DeliverTest, BlockingThreadHandsSharedSignalsToASibling)
{
    task_struct* p = proc(reaper, 460);
    task_struct* busy = thr(p, 461);
    task_struct* free_thread = thr(p, 462);
    sigaddset(&busy->blocked, SIGUSR1);
    set_handler(p, SIGUSR1, user_handler());  // not fatal: the process keeps it
    as(p);
    ASSERT_EQ(group_send_signal_locked(SIGUSR1, SEND_SIG_PRIV, p), 0);
    ASSERT_TRUE(signal_pending(p));
    EXPECT_FALSE(signal_pending(free_thread));

    sigset_t block = {{sig_bit(SIGUSR1), 0}};
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &block, nullptr), 0);
    EXPECT_FALSE(signal_pending(p)) << "nothing is left for it";
    EXPECT_FALSE(signal_pending(busy)) << "the sibling that blocks it is skipped";
    EXPECT_TRUE(signal_pending(free_thread));
    EXPECT_TRUE(pending_in(&p->signal->shared_pending, SIGUSR1)) << "it stays queued for the process";
}

TEST_F(DeliverTest, ExitingThreadHandsOnSharedSignalsAndItsPartInAStop)
{
    task_struct* parent = proc(reaper, 470);
    task_struct* p = proc(parent, 471);
    task_struct* other = thr(p, 472);
    sigaddset(&parent->blocked, SIGCHLD);
    set_handler(parent, SIGCHLD, user_handler());
    set_handler(p, SIGUSR2, user_handler());
    as(p);
    ASSERT_EQ(group_send_signal_locked(SIGUSR2, SEND_SIG_PRIV, p), 0);
    ASSERT_TRUE(signal_pending(p));
    // The other thread has stopped already; this one still counts.
    p->signal->group_stop_count = 1;
    p->signal->group_exit_code = SIGTSTP;
    p->job_control = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME | SIGTSTP;

    signal_exit_prepare(p);
    EXPECT_TRUE(p->flags & PF_EXITING);
    EXPECT_TRUE(signal_pending(other));
    EXPECT_EQ(p->signal->flags, SIGNAL_STOP_STOPPED);
    EXPECT_TRUE(pending_in(&parent->signal->shared_pending, SIGCHLD)) << "the stop is complete";
    p->flags &= ~PF_EXITING;
}

// Actions changed through the calls, in both words of the signal set, are all back to their
// exec state after the reset, an ignored one kept ignored; a second reset finds nothing to do
// and changes nothing.
TEST_F(DeliverTest, ResetReachesEveryActionTheCallsChanged)
{
    task_struct* p = proc(reaper, 481);
    as(p);
    const signal_action handled = {user_handler(), SA_RESTART | SA_SIGINFO, reinterpret_cast<__sigrestore_t>(0x2000),
                                   {{sig_bit(SIGINT), 1u}}};
    const signal_action ignored = {SIG_IGN, SA_RESTART, nullptr, {{sig_bit(SIGQUIT), 0}}};
    const int changed[] = {SIGHUP, SIGUSR1, SIGRT_FIRST, SIGRT_FIRST + 2, SIG_COUNT};
    for (int sig : changed)
        ASSERT_EQ(signal_action_set(sig, &handled, nullptr), 0) << sig;
    ASSERT_EQ(signal_action_set(SIGUSR2, &ignored, nullptr), 0);
    kernel_sigaction(SIGRT_FIRST + 3, user_handler(0x3000));
    for (int round = 0; round < 2; round++) {
        signal_handlers_reset(p, false);
        for (int sig = 1; sig <= SIG_COUNT; sig++) {
            const signal_action& ka = p->sighand->action[sig - 1];
            EXPECT_EQ(ka.handler, sig == SIGUSR2 ? SIG_IGN : SIG_DFL) << "signal " << sig << ", round " << round;
            EXPECT_EQ(ka.flags, 0u) << sig;
            EXPECT_EQ(ka.restorer, nullptr) << sig;
            EXPECT_TRUE(sigisemptyset(&ka.mask)) << sig;
        }
        EXPECT_TRUE(sigisemptyset(&p->sighand->actions_set));
    }
    // A forced reset (a helper's exec) drops the kept ignored action too.
    signal_handlers_reset(p, true);
    EXPECT_EQ(sig_handler_of(p, SIGUSR2), SIG_DFL);
}

TEST_F(DeliverTest, HandlerResets)
{
    task_struct* p = proc(reaper, 480);
    set_handler(p, SIGUSR1, user_handler(), SA_RESTART);
    set_handler(p, SIGUSR2, SIG_IGN, SA_RESTART);
    p->sighand->action[SIGHUP - 1].mask = {{~0u, 0}};
    sigaddset(&p->sighand->actions_set, SIGHUP);
    signal_handlers_reset(p, false);
    EXPECT_EQ(sig_handler_of(p, SIGUSR1), SIG_DFL);
    EXPECT_EQ(sig_handler_of(p, SIGUSR2), SIG_IGN) << "exec keeps an ignored signal ignored";
    EXPECT_EQ(p->sighand->action[SIGUSR2 - 1].flags, 0u);
    EXPECT_TRUE(sigisemptyset(&p->sighand->action[SIGHUP - 1].mask));
    signal_handlers_reset(p, true);
    EXPECT_EQ(sig_handler_of(p, SIGUSR2), SIG_DFL);

    as(p);
    sigaddset(&p->blocked, SIGUSR1);
    ASSERT_EQ(send_sig(SIGUSR1, p, 1), 0);
    signals_ignore_all(p);
    EXPECT_EQ(sig_handler_of(p, SIGKILL), SIG_IGN);
    EXPECT_TRUE(sigisemptyset(&p->pending.signal));

    signal_handlers_reset(p, true);
    EXPECT_TRUE(signal_is_unhandled(p, SIGSEGV));
    set_handler(p, SIGSEGV, user_handler());
    EXPECT_FALSE(signal_is_unhandled(p, SIGSEGV));
    p->tgid = 1;
    EXPECT_TRUE(signal_is_unhandled(p, SIGSEGV)) << "the global init never handles a fault";
    p->tgid = p->pid;
}

TEST_F(DeliverTest, TerminalStopInAnOrphanedGroupIsDiscarded)
{
    pid session{};
    task_struct* p = proc(reaper, 490);
    join_pgrp(p);
    // Its parent is in another session: nothing outside the group can continue it.
    p->signal->pids[PIDTYPE_SID] = &session;
    as(p);
    ASSERT_EQ(send_sig(SIGTSTP, p, 1), 0);
    signal_delivery ksig;
    EXPECT_FALSE(signal_get_to_deliver(&ksig));
    EXPECT_EQ(p->state, TASK_RUNNING);
    EXPECT_EQ(p->signal->flags, 0u);
    EXPECT_EQ(p->signal->group_stop_count, 0);
    EXPECT_FALSE(pending_in(&p->pending, SIGTSTP));
}

}  // namespace
}  // namespace varnu::signal_test
