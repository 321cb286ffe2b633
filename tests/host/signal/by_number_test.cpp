// The sending calls that name their target by number: kill of a process and of a group,
// tkill and tgkill with the thread's process checked, and queued information with its
// RLIMIT_SIGPENDING account, over processes with real pid records.
#include "../procsvc/proc_tree.h"

namespace varnu::signal_test {
namespace {

struct ByNumberTest : procsvc_test::proc_tree {
    void SetUp() override
    {
        proc_tree::SetUp();
        // Numbers 1 and 2 would make the group numbers of kill the special -1 and the
        // caller's own, and number 1 the global init.
        for (int i = 0; i < 2; i++)
            spawn(reaper);
    }

    task_struct* spawn_blocking(task_struct* parent)
    {
        task_struct* t = spawn(parent);
        t->signal->curr_target = t;
        t->signal->rlim[RLIMIT_SIGPENDING] = {100, 100};
        sigemptyset(&t->blocked);
        // Blocked, so that what arrives stays queued where the test can see it.
        t->blocked = {{~0u, ~0u}};
        clear_tsk_sigpending(t);
        return t;
    }

    static sigqueue* only_entry(sigpending* q)
    {
        if (q->list.next == &q->list || q->list.next->next != &q->list)
            return nullptr;
        return list_first_entry(&q->list, &sigqueue::list);
    }
};

TEST_F(ByNumberTest, KillFindsTheProcessOrItsGroup)
{
    task_struct* self = spawn_blocking(reaper);
    task_struct* target = spawn_blocking(self);  // in self's group
    task_struct* outsider = spawn_blocking(reaper);
    as(self, [&] { return sys_kill(target->pid, SIGUSR1); });
    sigqueue* e = only_entry(&target->signal->shared_pending);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->info.si_code, SI_USER);
    EXPECT_EQ(e->info.fields.kill.pid, self->pid) << "the sender as the target sees it";

    EXPECT_EQ(as(self, [] { return sys_kill(30000, SIGUSR1); }), -ESRCH);
    EXPECT_EQ(as(self, [&] { return sys_kill(-pid_nr(pgrp_of(self)), SIGUSR2); }), 0);
    EXPECT_TRUE(sigismember(&self->signal->shared_pending.signal, SIGUSR2));
    EXPECT_TRUE(sigismember(&target->signal->shared_pending.signal, SIGUSR2));
    EXPECT_FALSE(sigismember(&outsider->signal->shared_pending.signal, SIGUSR2)) << "another group";
}

TEST_F(ByNumberTest, TgkillChecksTheThreadsProcess)
{
    task_struct* self = spawn_blocking(reaper);
    task_struct* target = spawn_blocking(self);
    EXPECT_EQ(as(self, [&] { return sys_tgkill(self->pid, target->pid, SIGUSR1); }), -ESRCH);
    EXPECT_TRUE(sigisemptyset(&target->pending.signal));
    EXPECT_EQ(as(self, [&] { return sys_tgkill(target->pid, target->pid, SIGUSR1); }), 0);
    sigqueue* e = only_entry(&target->pending);
    ASSERT_NE(e, nullptr) << "thread-directed: the private queue";
    EXPECT_EQ(e->info.si_code, SI_TKILL);
    EXPECT_EQ(as(self, [&] { return sys_tkill(target->pid, 0); }), 0) << "signal 0 only checks";
}

TEST_F(ByNumberTest, QueuedRealTimeSignalNeedsRoomUnderTheLimit)
{
    task_struct* self = spawn_blocking(reaper);
    task_struct* target = spawn_blocking(self);
    siginfo_t u = {};
    u.si_code = -1;
    u.fields.rt.sigval.sival_int = 9;
    target->signal->rlim[RLIMIT_SIGPENDING] = {0, 0};
    EXPECT_EQ(as(self, [&] { return sys_rt_sigqueueinfo(target->pid, 40, &u); }), -EAGAIN);
    EXPECT_FALSE(sigismember(&target->signal->shared_pending.signal, 40)) << "nothing is pending";
    // A classic signal still becomes pending, without its information.
    EXPECT_EQ(as(self, [&] { return sys_rt_sigqueueinfo(target->pid, SIGUSR1, &u); }), 0);
    EXPECT_TRUE(sigismember(&target->signal->shared_pending.signal, SIGUSR1));
    EXPECT_EQ(only_entry(&target->signal->shared_pending), nullptr);

    target->signal->rlim[RLIMIT_SIGPENDING] = {10, 10};
    EXPECT_EQ(as(self, [&] { return sys_rt_sigqueueinfo(target->pid, 40, &u); }), 0);
    sigqueue* e = only_entry(&target->signal->shared_pending);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->info.si_signo, 40) << "the number of the call, not of the record";
    EXPECT_EQ(e->info.fields.rt.sigval.sival_int, 9);
}

// A thread signalling itself takes a short way (its information written straight into the
// entry, the ignore rules and the wake-up's target choice skipped for a handler): what it
// queues and returns must be what the general way gives another thread.
TEST_F(ByNumberTest, SignallingItselfQueuesWhatAnotherThreadWouldGet)
{
    task_struct* self = spawn_blocking(reaper);
    task_struct* other = spawn_blocking(self);
    for (bool tg : {false, true}) {
        SCOPED_TRACE(tg ? "tgkill" : "tkill");
        auto send = [&](int sig) {
            return as(self, [&] { return tg ? sys_tgkill(self->pid, self->pid, sig) : sys_tkill(self->pid, sig); });
        };
        sigqueue_flush(&self->pending);
        sigqueue_flush(&other->pending);
        ASSERT_EQ(send(SIGUSR1), 0);
        ASSERT_EQ(as(self, [&] { return sys_tkill(other->pid, SIGUSR1); }), 0);
        sigqueue* mine = only_entry(&self->pending);
        sigqueue* theirs = only_entry(&other->pending);
        ASSERT_NE(mine, nullptr) << "thread-directed: the private queue";
        ASSERT_NE(theirs, nullptr);
        EXPECT_EQ(mine->info.si_code, SI_TKILL);
        EXPECT_EQ(mine->info.fields.kill.pid, self->tgid);
        EXPECT_EQ(memcmp(&mine->info, &theirs->info, sizeof(siginfo)), 0) << "every byte, the zeroed ones too";

        EXPECT_EQ(send(65), -EINVAL);
        EXPECT_EQ(send(0), 0);
        EXPECT_EQ(send(SIGUSR1), 0) << "already pending: one entry";
        EXPECT_EQ(only_entry(&self->pending), mine);

        // A real-time signal over the limit fails and leaves nothing pending.
        self->signal->rlim[RLIMIT_SIGPENDING] = {0, 0};
        EXPECT_EQ(send(40), -EAGAIN);
        EXPECT_FALSE(sigismember(&self->pending.signal, 40));
        self->signal->rlim[RLIMIT_SIGPENDING] = {100, 100};

        // Unblocked: an ignored signal is dropped, one with a handler is pending and flagged.
        sigemptyset(&self->blocked);
        clear_tsk_sigpending(self);
        self->sighand->action[SIGUSR2 - 1].handler = SIG_IGN;
        EXPECT_EQ(send(SIGUSR2), 0);
        EXPECT_FALSE(sigismember(&self->pending.signal, SIGUSR2)) << "ignored";
        EXPECT_FALSE(signal_pending(self));
        self->sighand->action[SIGUSR2 - 1].handler = reinterpret_cast<__sighandler_t>(0x10000);
        EXPECT_EQ(send(SIGUSR2), 0);
        EXPECT_TRUE(sigismember(&self->pending.signal, SIGUSR2));
        EXPECT_TRUE(signal_pending(self));
        self->sighand->action[SIGUSR2 - 1].handler = SIG_DFL;
        self->blocked = {{~0u, ~0u}};
    }
}

}  // namespace
}  // namespace varnu::signal_test
