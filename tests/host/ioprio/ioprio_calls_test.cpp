// ioprio_set and ioprio_get over the three selectors, the permission rules, and the I/O
// context a priority lives in: created on the first change, shared by CLONE_IO children,
// given to other children only when the parent's priority has a class.
#include "ioc_boot.h"

#include <memory>

#include <host_cred.h>
#include <varnu/ioprio.h>
#include <varnu/iocontext.h>

namespace varnu::ioprio_test {
namespace {

constexpr int be(int level) { return ioprio_value(IOPRIO_CLASS_BE, level); }

struct IoprioCalls : procsvc_test::proc_tree {
    std::vector<std::unique_ptr<cred>> creds;

    static void SetUpTestSuite()
    {
        ioc_boot();
    }

    void TearDown() override
    {
        // What the cases gave the tasks goes as their exits would give it back.
        for (task_struct* t : made)
            task_io_context_exit(t);
        proc_tree::TearDown();
    }

    // `t` runs as user `uid` (real, effective and saved) from now on.
    cred* run_as_user(task_struct* t, u32 uid)
    {
        auto c = std::make_unique<cred>(initial_cred);
        atomic_set(&c->usage, 1000);
        c->uid = c->euid = c->suid = c->fsuid = {uid};
        put_cred(t->real_cred);
        put_cred(t->cred);
        t->real_cred = t->cred = c.get();
        creds.push_back(std::move(c));
        return creds.back().get();
    }
};

TEST_F(IoprioCalls, OneTaskTakesAValueAndReportsIt)
{
    task_struct* t = spawn(reaper);
    EXPECT_EQ(as(t, [] { return ioprio_get_syscall(IOPRIO_WHO_PROCESS, 0); }), IOPRIO_NORM)
        << "a task without a context";
    EXPECT_EQ(t->io_context, nullptr) << "reading creates nothing";
    EXPECT_EQ(as(t, [] { return ioprio_set_syscall(IOPRIO_WHO_PROCESS, 0, be(2)); }), 0);
    ASSERT_NE(t->io_context, nullptr);
    EXPECT_EQ(atomic_read(&t->io_context->nr_tasks), 1);
    EXPECT_EQ(as(t, [&] { return ioprio_get_syscall(IOPRIO_WHO_PROCESS, t->pid); }), be(2));
    EXPECT_EQ(as(t, [] { return ioprio_set_syscall(IOPRIO_WHO_PROCESS, 0, ioprio_value(IOPRIO_CLASS_IDLE, 5)); }), 0);
    EXPECT_EQ(get_task_ioprio(t), ioprio_value(IOPRIO_CLASS_IDLE, 5));

    struct {
        const char* what;
        int which, who, value;
        long want;
    } cases[] = {
        {"an unknown selector", 4, 0, 0, -EINVAL},
        {"no such process", IOPRIO_WHO_PROCESS, 99997, 0, -ESRCH},
        {"no such group", IOPRIO_WHO_PGRP, 99997, 0, -ESRCH},
        {"a user without a record", IOPRIO_WHO_USER, 4321, 0, -ESRCH},
        {"best effort, level 8", IOPRIO_WHO_PROCESS, 99997, be(8), -EINVAL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(as(t, [&] { return ioprio_set_syscall(c.which, c.who, c.value); }), c.want);
        if (c.value == 0)
            EXPECT_EQ(as(t, [&] { return ioprio_get_syscall(c.which, c.who); }), c.want);
    }
}

TEST_F(IoprioCalls, RealTimeNeedsTheAdministratorBeforeAnyTaskIsLookedUp)
{
    task_struct* t = spawn(reaper);
    host_current_task = t;
    host::cred_scope scope;
    scope.unprivileged();
    // The value is refused first: even a missing target gives -EPERM.
    EXPECT_EQ(ioprio_set_syscall(IOPRIO_WHO_PROCESS, 99997, ioprio_value(IOPRIO_CLASS_RT, 0)), -EPERM);
    EXPECT_EQ(ioprio_set_syscall(IOPRIO_WHO_PROCESS, 0, ioprio_value(IOPRIO_CLASS_RT, 0)), -EPERM);
    EXPECT_EQ(t->io_context, nullptr);
}

TEST_F(IoprioCalls, AnotherUsersTaskNeedsCapSysNice)
{
    task_struct* caller = spawn(reaper);
    task_struct* other = spawn(reaper);
    cred* c = run_as_user(caller, 1000);
    c->cap_effective = __cap_empty_set;
    run_as_user(other, 2000);
    host_current_task = caller;
    EXPECT_EQ(ioprio_set_syscall(IOPRIO_WHO_PROCESS, other->pid, be(1)), -EPERM);
    EXPECT_EQ(other->io_context, nullptr);

    // The target's real user may be the caller's effective one.
    c->euid = {2000};
    EXPECT_EQ(ioprio_set_syscall(IOPRIO_WHO_PROCESS, other->pid, be(1)), 0);
    EXPECT_EQ(get_task_ioprio(other), be(1));
}

TEST_F(IoprioCalls, AGroupReportsItsStrongestValueCountingNoClassAsBestEffortFour)
{
    task_struct* leader = spawn(reaper);
    pid* group = leader->thread_pid;
    pid_relink_task(leader, PIDTYPE_PGID, group);
    task_struct* member = spawn(leader, group);
    task_struct* other_member = spawn(leader, group);
    as(member, [] { return ioprio_set_syscall(IOPRIO_WHO_PROCESS, 0, be(2)); });

    EXPECT_EQ(as(leader, [] { return ioprio_get_syscall(IOPRIO_WHO_PGRP, 0); }), be(2));
    // Best effort 5 is weaker than the no-class value of the others, which counts as 4.
    as(member, [] { return ioprio_set_syscall(IOPRIO_WHO_PROCESS, 0, be(5)); });
    EXPECT_EQ(as(leader, [&] { return ioprio_get_syscall(IOPRIO_WHO_PGRP, pid_nr(group)); }), be(4));
    as(other_member, [] { return ioprio_set_syscall(IOPRIO_WHO_PROCESS, 0, ioprio_value(IOPRIO_CLASS_RT, 7)); });
    EXPECT_EQ(as(leader, [] { return ioprio_get_syscall(IOPRIO_WHO_PGRP, 0); }),
              ioprio_value(IOPRIO_CLASS_RT, 7));
}

TEST_F(IoprioCalls, AGroupWithARefusedMemberEndsWithTheLastAttempt)
{
    task_struct* leader = spawn(reaper);
    pid* group = leader->thread_pid;
    task_struct* stranger = spawn(leader, group);
    task_struct* own = spawn(leader, group);
    // The group's members are visited newest link first: leader, own, stranger.
    pid_relink_task(leader, PIDTYPE_PGID, group);
    run_as_user(leader, 1000);
    run_as_user(stranger, 2000);
    run_as_user(own, 1000);
    host_current_task = leader;
    host::cred_scope scope;  // as user 1000 without capabilities
    scope.playing.uid = scope.playing.euid = {1000};
    scope.unprivileged();

    // The refused member does not stop the walk; the result is that of the last attempt.
    EXPECT_EQ(ioprio_set_syscall(IOPRIO_WHO_PGRP, 0, be(3)), -EPERM);
    EXPECT_EQ(get_task_ioprio(leader), be(3));
    EXPECT_EQ(get_task_ioprio(own), be(3));
    EXPECT_EQ(get_task_ioprio(stranger), IOPRIO_NORM);
}

TEST_F(IoprioCalls, TheCallersOwnUserSelectsEveryThreadOfThatUser)
{
    task_struct* caller = spawn(reaper);
    task_struct* thread = new_thread(caller, caller->pid + 50000);
    task_struct* same_user = spawn(reaper);
    task_struct* other_user = spawn(reaper);
    for (task_struct* t : {caller, same_user})
        run_as_user(t, 1000);
    run_as_user(thread, 1000);
    run_as_user(other_user, 2000);
    host_current_task = caller;
    host::cred_scope scope;
    scope.playing.uid = scope.playing.euid = {1000};
    scope.unprivileged();

    EXPECT_EQ(ioprio_set_syscall(IOPRIO_WHO_USER, 0, be(6)), 0);
    EXPECT_EQ(get_task_ioprio(caller), be(6));
    EXPECT_EQ(get_task_ioprio(thread), be(6));
    EXPECT_EQ(get_task_ioprio(same_user), be(6));
    EXPECT_EQ(get_task_ioprio(other_user), IOPRIO_NORM);
    EXPECT_EQ(ioprio_get_syscall(IOPRIO_WHO_USER, 0), be(6));
}

TEST_F(IoprioCalls, ForkSharesWithCloneIoAndCopiesOnlyAClass)
{
    task_struct* parent = spawn(reaper);
    task_struct* plain = spawn(parent);
    task_struct* sharer = spawn(parent);
    host_current_task = parent;

    // A parent without a context gives nothing either way.
    EXPECT_EQ(task_io_context_fork(0, plain), 0);
    EXPECT_EQ(task_io_context_fork(CLONE_IO, sharer), 0);
    EXPECT_EQ(plain->io_context, nullptr);
    EXPECT_EQ(sharer->io_context, nullptr);

    // A context whose value has no class is not copied, but CLONE_IO shares it.
    ASSERT_EQ(task_io_context_create(parent, GFP_KERNEL, -1), 0);
    io_context* ioc = parent->io_context;
    EXPECT_EQ(task_io_context_fork(0, plain), 0);
    EXPECT_EQ(plain->io_context, nullptr);
    EXPECT_EQ(task_io_context_fork(CLONE_IO, sharer), 0);
    EXPECT_EQ(sharer->io_context, ioc);
    EXPECT_EQ(atomic_read(&ioc->nr_tasks), 2);
    EXPECT_EQ(atomic_read(&ioc->active_ref), 2);
    EXPECT_EQ(atomic_read(&ioc->refcount), 2L);

    // With a class, a child gets a context of its own carrying the value.
    ioc->ioprio = u16(be(1));
    EXPECT_EQ(task_io_context_fork(0, plain), 0);
    ASSERT_NE(plain->io_context, nullptr);
    EXPECT_NE(plain->io_context, ioc);
    EXPECT_EQ(plain->io_context->ioprio, be(1));
    EXPECT_EQ(get_task_ioprio(sharer), be(1)) << "the sharer sees the change";
}

TEST_F(IoprioCalls, AnExitingTaskGetsNoContextButTheCurrentOneDoes)
{
    task_struct* t = spawn(reaper);
    t->flags |= PF_EXITING;
    EXPECT_EQ(task_io_context_create(t, GFP_KERNEL, -1), -EBUSY);
    EXPECT_EQ(task_io_context_get(t, GFP_KERNEL, -1), nullptr);
    EXPECT_EQ(as(t, [&] { return task_io_context_create(t, GFP_KERNEL, -1); }), 0)
        << "the exit path itself may still make one";
    t->flags &= ~PF_EXITING;
}

}  // namespace
}  // namespace varnu::ioprio_test
