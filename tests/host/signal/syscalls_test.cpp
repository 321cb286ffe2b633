// The signal system calls: installing and reading actions, the mask calls and their sizes,
// the pending sets, the timed wait without sleeping, the alternate stack and its save and
// restore for the frame code, and the restart of an interrupted call.
#include "signal_fixture.h"

namespace varnu::signal_test {
namespace {

// Each case runs as process 500, a child of the reaper, because the system calls act on the
// current task. Its user registers point at the fixture's regs, so a case can choose the user
// stack pointer.
struct SyscallTest : signal_fixture {
    task_struct* p = nullptr;

    void SetUp() override
    {
        signal_fixture::SetUp();
        // proc() needs the records that the base SetUp prepares, so it comes after it. The base
        // TearDown clears the user_regs pointer set below.
        p = proc(reaper, 500);
        p->thread.user_regs = &regs;
        as(p);
    }
};

TEST_F(SyscallTest, ActionsOfSigkillCannotBeChangedButCanBeRead)
{
    user_sigaction act = {user_handler(), 0, nullptr, {{0, 0}}};
    user_sigaction old = {};
    // A null new action is what makes the call a pure read: the same signal that refuses a change
    // gives back its default handler two lines on.
    EXPECT_EQ(sys_rt_sigaction(SIGKILL, &act, nullptr, 8), -EINVAL);
    EXPECT_EQ(sys_rt_sigaction(SIGSTOP, &act, nullptr, 8), -EINVAL);
    EXPECT_EQ(sys_rt_sigaction(SIGKILL, nullptr, &old, 8), 0);
    EXPECT_EQ(old.handler, SIG_DFL);
    // Valid signals are 1 to 64, so 0 and 65 are the nearest wrong ones on either side.
    EXPECT_EQ(sys_rt_sigaction(0, nullptr, &old, 8), -EINVAL);
    EXPECT_EQ(sys_rt_sigaction(65, nullptr, &old, 8), -EINVAL);
    // The size is that of the whole set, two 32-bit words, and 4 is refused even for a signal that
    // may be changed.
    EXPECT_EQ(sys_rt_sigaction(SIGUSR1, &act, nullptr, 4), -EINVAL);

    // The stored mask never holds SIGKILL or SIGSTOP; the old action comes back whole.
    act.flags = SA_RESTART | SA_SIGINFO;
    act.restorer = reinterpret_cast<__sigrestore_t>(0x2000);
    // Signal 40 belongs to the second word, so this also shows that both words of the mask are
    // stored and read back.
    act.mask = {{sig_bit(SIGKILL) | sig_bit(SIGSTOP) | sig_bit(SIGINT), sig_bit(40)}};
    ASSERT_EQ(sys_rt_sigaction(SIGUSR1, &act, nullptr, 8), 0);
    ASSERT_EQ(sys_rt_sigaction(SIGUSR1, nullptr, &old, 8), 0);
    EXPECT_EQ(old.handler, user_handler());
    EXPECT_EQ(old.flags, unsigned(SA_RESTART | SA_SIGINFO));
    EXPECT_EQ(old.restorer, act.restorer);
    EXPECT_EQ(old.mask.sig[0], sig_bit(SIGINT));
    EXPECT_EQ(old.mask.sig[1], sig_bit(40));
}

// Setting an action that ignores the signal removes it from the shared queue and from the private
// queue of every thread. SIG_DFL counts as ignoring for SIGCHLD, whose default is to do nothing,
// but not for SIGINT, whose default ends the process.
TEST_F(SyscallTest, AnActionThatIgnoresDiscardsWhatIsPending)
{
    struct {
        int sig;
        __sighandler_t handler;
        bool discarded;
    } cases[] = {
        {SIGCHLD, SIG_DFL, true},
        {SIGINT, SIG_DFL, false},
        {SIGUSR1, SIG_IGN, true},
        {SIGUSR2, user_handler(), false},
    };
    task_struct* sibling = thr(p, 501);
    // With everything blocked in both threads, the signals sent below stay in their queues.
    p->blocked = {{~0u, ~0u}};
    sibling->blocked = p->blocked;
    for (auto& c : cases) {
        // Each round starts from a real handler, so that the system call under test is what turns
        // the signal into an ignored one.
        set_handler(p, c.sig, user_handler());
        // One copy goes to the sibling's private queue and the next to the shared queue of the
        // process, so the two checks at the end look at different queues.
        ASSERT_EQ(send_sig(c.sig, sibling, 1), 0);
        ASSERT_EQ(group_send_signal_locked(c.sig, SEND_SIG_PRIV, p), 0);
        user_sigaction act = {c.handler, 0, nullptr, {{0, 0}}};
        ASSERT_EQ(sys_rt_sigaction(c.sig, &act, nullptr, 8), 0);
        EXPECT_EQ(pending_in(&p->signal->shared_pending, c.sig), !c.discarded) << c.sig;
        EXPECT_EQ(pending_in(&sibling->pending, c.sig), !c.discarded) << "another thread's queue, " << c.sig;
    }
}

TEST_F(SyscallTest, OldSigactionAndSignal)
{
    // The old record holds a mask of one word, placed before the flags. Installing it must leave
    // word 1 of the stored mask empty, and reading returns word 0 alone.
    user_old_sigaction act = {user_handler(), sig_bit(SIGINT), SA_RESTART, nullptr};
    user_old_sigaction old = {};
    ASSERT_EQ(sys_sigaction(SIGUSR1, &act, &old), 0);
    EXPECT_EQ(old.handler, SIG_DFL);
    EXPECT_EQ(p->sighand->action[SIGUSR1 - 1].mask.sig[0], sig_bit(SIGINT));
    EXPECT_EQ(p->sighand->action[SIGUSR1 - 1].mask.sig[1], 0u);
    ASSERT_EQ(sys_sigaction(SIGUSR1, nullptr, &old), 0);
    EXPECT_EQ(old.flags, unsigned(SA_RESTART));
    EXPECT_EQ(old.mask, sig_bit(SIGINT));

    // signal() hands back the previous handler and installs a one-shot, non-deferring one.
    EXPECT_EQ(sys_signal(SIGUSR1, user_handler(0x30000)), long(0x10000));
    const signal_action& now = p->sighand->action[SIGUSR1 - 1];
    EXPECT_EQ(now.handler, user_handler(0x30000));
    EXPECT_EQ(now.flags, u32(SA_RESETHAND | SA_NODEFER));
    EXPECT_TRUE(sigisemptyset(&now.mask));
    EXPECT_EQ(sys_signal(SIGKILL, SIG_IGN), -EINVAL);
}

TEST_F(SyscallTest, MaskCalls)
{
    sigset_t set = {{sig_bit(SIGKILL) | sig_bit(SIGSTOP) | sig_bit(SIGINT), sig_bit(40)}};
    sigset_t old;
    EXPECT_EQ(sys_rt_sigprocmask(SIG_BLOCK, &set, &old, 4), -EINVAL);
    // proc() starts the task with an empty mask, which is what the old set must show. Each
    // successful call reports the mask as it was before the change.
    ASSERT_EQ(sys_rt_sigprocmask(SIG_BLOCK, &set, &old, 8), 0);
    EXPECT_TRUE(sigisemptyset(&old));
    EXPECT_EQ(p->blocked.sig[0], sig_bit(SIGINT)) << "SIGKILL and SIGSTOP are never blocked";
    EXPECT_EQ(p->blocked.sig[1], sig_bit(40));
    // 7 is none of the three ways to change a mask.
    EXPECT_EQ(sys_rt_sigprocmask(7, &set, &old, 8), -EINVAL);
    sigset_t unblock = {{sig_bit(SIGINT), 0}};
    ASSERT_EQ(sys_rt_sigprocmask(SIG_UNBLOCK, &unblock, &old, 8), 0);
    EXPECT_EQ(old.sig[0], sig_bit(SIGINT));
    EXPECT_EQ(p->blocked.sig[0], 0u);

    // The old call changes word 0 only.
    u32 word = sig_bit(SIGKILL) | sig_bit(SIGHUP);
    u32 old_word = 0xdead;
    // SIG_SETMASK replaces the word, with SIGKILL taken out, so SIGHUP alone is left. Signal 40,
    // blocked earlier, survives in word 1, and the 0xdead filler proves that the old word was
    // written.
    ASSERT_EQ(sys_sigprocmask(SIG_SETMASK, &word, &old_word), 0);
    EXPECT_EQ(old_word, 0u);
    EXPECT_EQ(p->blocked.sig[0], sig_bit(SIGHUP));
    EXPECT_EQ(p->blocked.sig[1], sig_bit(40));
    EXPECT_EQ(sys_sigprocmask(3, &word, nullptr), -EINVAL);
}

TEST_F(SyscallTest, PendingSetIsPendingAndBlocked)
{
    // Blocked before the sending, because the call reports signals that are both pending and
    // blocked.
    p->blocked = {{sig_bit(SIGUSR1), sig_bit(40)}};
    ASSERT_EQ(send_sig(SIGUSR1, p, 1), 0);
    ASSERT_EQ(send_sig(40, p, 1), 0);
    sigset_t got = {{0xffff, 0xffff}};
    // Sizes above 8 are refused, while a smaller one is accepted and shortens the copy, as the
    // 4-byte call below shows.
    EXPECT_EQ(sys_rt_sigpending(&got, 9), -EINVAL);
    ASSERT_EQ(sys_rt_sigpending(&got, 8), 0);
    EXPECT_EQ(got.sig[0], sig_bit(SIGUSR1));
    EXPECT_EQ(got.sig[1], sig_bit(40));
    sigset_t short_copy = {{0, 0x5555}};
    ASSERT_EQ(sys_rt_sigpending(&short_copy, 4), 0);
    EXPECT_EQ(short_copy.sig[0], sig_bit(SIGUSR1));
    EXPECT_EQ(short_copy.sig[1], 0x5555u) << "only the first word is written";
    u32 word = 0;
    ASSERT_EQ(sys_sigpending(&word), 0);
    EXPECT_EQ(word, sig_bit(SIGUSR1));
}

TEST_F(SyscallTest, TimedWaitTakesAWantedSignalOrGivesUpAtOnce)
{
    sigset_t wanted = {{sig_bit(SIGUSR2), 0}};
    timespec32_record zero = {0, 0};
    siginfo_t info;
    memset(&info, 0x55, sizeof(info));
    // A zero timeout makes the call look once and return without sleeping, so the test needs no
    // second task to wake it.
    EXPECT_EQ(sys_rt_sigtimedwait(&wanted, &info, &zero, 8), -EAGAIN) << "nothing pending";

    // The wanted signal is blocked so that it stays queued until the call takes it.
    p->blocked = wanted;
    siginfo sent = {};
    sent.si_signo = SIGUSR2;
    sent.si_code = -1;
    sent.fields.rt.sigval.sival_int = 77;
    ASSERT_EQ(send_sig_info(SIGUSR2, &sent, p), 0);
    EXPECT_EQ(sys_rt_sigtimedwait(&wanted, &info, &zero, 8), SIGUSR2);
    EXPECT_EQ(info.si_code, -1);
    EXPECT_EQ(info.fields.rt.sigval.sival_int, 77);
    for (unsigned char b : info.tail)
        ASSERT_EQ(b, 0) << "the tail of the record is cleared";
    EXPECT_EQ(p->blocked.sig[0], sig_bit(SIGUSR2)) << "the mask is as it was";

    // The seconds must not be negative and the nanoseconds must lie in 0 to 999999999, so
    // 1000000000 is the first value too large.
    struct {
        int sec;
        int nsec;
    } bad[] = {{-1, 0}, {0, 1000000000}, {0, -1}};
    for (auto& b : bad) {
        timespec32_record ts = {b.sec, b.nsec};
        EXPECT_EQ(sys_rt_sigtimedwait(&wanted, nullptr, &ts, 8), -EINVAL) << b.sec << "." << b.nsec;
    }
    timespec64_record zero64 = {0, 0};
    EXPECT_EQ(sys_rt_sigtimedwait_time64(&wanted, nullptr, &zero64, 8), -EAGAIN);
    EXPECT_EQ(sys_rt_sigtimedwait_time64(&wanted, nullptr, &zero64, 16), -EINVAL);
}

TEST_F(SyscallTest, AlternateStack)
{
    // gpr[1] holds the user stack pointer. 0x7000 is outside every stack used here, so the task
    // does not count as running on one and may change it.
    regs.gpr[1] = 0x7000;
    // The fields are base, flags and size. 2047 is one byte below the smallest size allowed.
    user_sigaltstack small = {0x10000, 0, 2047};
    EXPECT_EQ(sys_sigaltstack(&small, nullptr), -ENOMEM);
    user_sigaltstack bad_mode = {0x10000, 5, 8192};
    EXPECT_EQ(sys_sigaltstack(&bad_mode, nullptr), -EINVAL);

    user_sigaltstack ss = {0x10000, 0, 8192};
    user_sigaltstack old = {};
    ASSERT_EQ(sys_sigaltstack(&ss, &old), 0);
    EXPECT_EQ(old.ss_flags, SS_DISABLE) << "none was set";
    ASSERT_EQ(sys_sigaltstack(nullptr, &old), 0);
    EXPECT_EQ(old.ss_sp, 0x10000u);
    EXPECT_EQ(old.ss_size, 8192u);
    EXPECT_EQ(old.ss_flags, 0);

    // Running on it: it reads as on-stack and cannot be changed.
    regs.gpr[1] = 0x11000;
    ASSERT_EQ(sys_sigaltstack(nullptr, &old), 0);
    EXPECT_EQ(old.ss_flags, SS_ONSTACK);
    user_sigaltstack off = {0, SS_DISABLE, 0};
    // 0x11000 lies in the 8192 bytes from 0x10000, so even switching the stack off is refused
    // while it is in use.
    EXPECT_EQ(sys_sigaltstack(&off, nullptr), -EPERM);

    // Auto-disarm: the frame code's save clears it, and it reads back as disabled.
    regs.gpr[1] = 0x7000;
    user_sigaltstack disarming = {0x20000, int(SS_AUTODISARM), 4096};
    ASSERT_EQ(sys_sigaltstack(&disarming, nullptr), 0);
    user_sigaltstack in_frame = {};
    // 0x20800 lies inside the 4096 bytes from 0x20000. The save first writes the description to
    // the frame and then disarms the task, so the frame holds the one copy from which signal
    // return can restore it.
    ASSERT_EQ(sigaltstack_save(&in_frame, 0x20800), 0);
    EXPECT_EQ(in_frame.ss_sp, 0x20000u);
    EXPECT_EQ(unsigned(in_frame.ss_flags), SS_AUTODISARM);
    EXPECT_EQ(in_frame.ss_size, 4096u);
    ASSERT_EQ(sys_sigaltstack(nullptr, &old), 0);
    EXPECT_EQ(old.ss_flags, SS_DISABLE);
    EXPECT_EQ(old.ss_size, 0u);

    // Signal return puts the frame's description back.
    ASSERT_EQ(sigaltstack_restore_user(&in_frame), 0);
    EXPECT_EQ(p->altstack_base, 0x20000u);
    EXPECT_EQ(p->altstack_flags, SS_AUTODISARM);
    // One it may not install now is ignored, and the return goes on.
    user_sigaltstack too_small = {0x30000, 0, 100};
    // 100 bytes is below the minimum that sys_sigaltstack answers with -ENOMEM. Here the result is
    // 0 and the stack set before stays in place.
    EXPECT_EQ(sigaltstack_restore_user(&too_small), 0);
    EXPECT_EQ(p->altstack_base, 0x20000u);
}

// A restart function whose result depends on the saved arguments: with args[0] = 21 it gives 42,
// which shows that the call passes the task's own record and returns the function's value.
long restart_twice(syscall_restart* r)
{
    return long(r->args[0] * 2);
}

TEST_F(SyscallTest, RestartCallsTheRecordedFunction)
{
    p->restart = {};
    EXPECT_EQ(sys_restart_syscall(), -EINTR) << "nothing to restart";
    p->restart.restart_fn = restart_twice;
    p->restart.args[0] = 21;
    EXPECT_EQ(sys_restart_syscall(), 42);
    // no_restart_call gives the same -EINTR as an empty record.
    p->restart.restart_fn = no_restart_call;
    EXPECT_EQ(sys_restart_syscall(), -EINTR);
}

TEST_F(SyscallTest, SuspendWithAPendingSignalReturnsAtOnceAndKeepsTheOldMask)
{
    // SIGUSR1 is blocked and pending at first. The temporary mask does not contain it, so it
    // becomes deliverable as soon as the mask is swapped, and the call returns without sleeping.
    p->blocked = {{sig_bit(SIGUSR1), 0}};
    set_handler(p, SIGUSR1, user_handler());
    ASSERT_EQ(send_sig(SIGUSR1, p, 1), 0);
    sigset_t during = {{sig_bit(SIGKILL) | sig_bit(SIGUSR2), 0}};
    EXPECT_EQ(sys_rt_sigsuspend(&during, 8), -ERESTARTNOHAND);
    EXPECT_EQ(p->blocked.sig[0], sig_bit(SIGUSR2)) << "the temporary mask, without SIGKILL";
    EXPECT_EQ(p->saved_blocked.sig[0], sig_bit(SIGUSR1));
    EXPECT_EQ(p->restore_blocked, 1) << "the return path puts the old mask back";
    EXPECT_EQ(sys_rt_sigsuspend(&during, 4), -EINVAL);

    // The mask of poll and select.
    p->restore_blocked = 0;
    sigset_t temp = {{sig_bit(SIGINT), 0}};
    // A null mask means that there is nothing to install, and the wrong size is then not looked
    // at. With a real mask the same size is an error.
    EXPECT_EQ(user_sigmask_install(nullptr, 4), 0);
    EXPECT_EQ(user_sigmask_install(&temp, 4), -EINVAL);
    ASSERT_EQ(user_sigmask_install(&temp, 8), 0);
    EXPECT_EQ(p->blocked.sig[0], sig_bit(SIGINT));
    EXPECT_EQ(p->saved_blocked.sig[0], sig_bit(SIGUSR2));
    EXPECT_EQ(p->restore_blocked, 1);
}

}  // namespace
}  // namespace varnu::signal_test
