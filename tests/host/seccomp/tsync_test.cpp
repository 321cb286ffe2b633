// Thread synchronisation at attach: every other thread of the process takes the caller's new
// chain when it can follow (no filter, or a chain holding the caller's newest filter), and
// one that cannot stops the attach with its thread ID and nothing changed.
#include "../signal/signal_fixture.h"

#include <host_bpf_env.h>
#include <uapi/varnu/filter.h>
#include <uapi/varnu/seccomp.h>
#include <varnu/seccomp.h>

namespace varnu {
namespace {

struct SeccompTsync : signal_test::signal_fixture {
    task_struct* leader = nullptr;
    task_struct* other = nullptr;

    void SetUp() override
    {
        host::host_bpf_env_once();
        signal_fixture::SetUp();
        leader = proc(&init_task, 300);
        other = thr(leader, 301);
        for (task_struct* t : {leader, other})
            t->atomic_flags |= 1UL << PFA_NO_NEW_PRIVS;
        host_current_task = leader;
    }

    void TearDown() override
    {
        host_current_task = &init_task;
        for (task_struct* t : {leader, other})
            seccomp_chain_put(t);
        host::host_bpf_settle();
        signal_fixture::TearDown();
    }

    static long attach_as(task_struct* t, u32 ret, unsigned flags)
    {
        ::classic_insn insn = {CL_RET_K, 0, 0, ret};
        classic_prog_desc d{1, &insn};
        task_struct* saved = host_current_task;
        host_current_task = t;
        long r = sys_seccomp(SECCOMP_OP_SET_FILTER, flags, &d);
        host_current_task = saved;
        return r;
    }
};

TEST_F(SeccompTsync, ThreadWithoutFilterFollows)
{
    other->atomic_flags &= ~(1UL << PFA_NO_NEW_PRIVS);
    ASSERT_EQ(attach_as(leader, SECCOMP_ACT_ALLOW, SECCOMP_FLAG_TSYNC), 0);
    EXPECT_EQ(other->seccomp_chain, leader->seccomp_chain);
    EXPECT_EQ(other->seccomp_mode, SECCOMP_MODE_FILTER);
    EXPECT_TRUE(other->work_flags & WF_SECCOMP);
    EXPECT_TRUE(other->atomic_flags & (1UL << PFA_NO_NEW_PRIVS)) << "no-new-privileges is copied";
    EXPECT_EQ(refcount_read(&leader->seccomp_chain->usage), 2u);
}

TEST_F(SeccompTsync, ThreadWithAnUnrelatedChainStopsTheAttach)
{
    ASSERT_EQ(attach_as(other, SECCOMP_ACT_ALLOW, 0), 0);
    seccomp_chain_entry* own = other->seccomp_chain;
    // The thread ID as the caller's namespace numbers it (the fixture's threads share the
    // leader's pid record).
    const int tid = task_pid_vnr(other);
    ASSERT_GT(tid, 0);
    EXPECT_EQ(attach_as(leader, SECCOMP_ACT_ERRNO, SECCOMP_FLAG_TSYNC), tid);
    EXPECT_EQ(leader->seccomp_chain, nullptr);
    EXPECT_EQ(leader->seccomp_mode, SECCOMP_MODE_DISABLED);
    EXPECT_EQ(other->seccomp_chain, own);
    EXPECT_EQ(refcount_read(&own->usage), 1u);
}

TEST_F(SeccompTsync, ThreadAheadOfTheCallerIsBroughtToItsChain)
{
    // Both share a first filter; the other thread added one more of its own.
    ASSERT_EQ(attach_as(leader, SECCOMP_ACT_ALLOW, SECCOMP_FLAG_TSYNC), 0);
    seccomp_chain_entry* shared = leader->seccomp_chain;
    ASSERT_EQ(attach_as(other, SECCOMP_ACT_LOG, 0), 0);
    EXPECT_EQ(other->seccomp_chain->prev, shared);
    ASSERT_EQ(attach_as(leader, SECCOMP_ACT_TRAP, SECCOMP_FLAG_TSYNC), 0);
    EXPECT_EQ(other->seccomp_chain, leader->seccomp_chain);
    EXPECT_EQ(leader->seccomp_chain->prev, shared);
    // The other thread's own filter is gone; the shared one is held by the new filter only.
    EXPECT_EQ(refcount_read(&shared->usage), 1u);
    EXPECT_EQ(refcount_read(&leader->seccomp_chain->usage), 2u);
}

}  // namespace
}  // namespace varnu
