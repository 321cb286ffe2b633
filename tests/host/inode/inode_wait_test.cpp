// Lookups that meet an inode another task is still setting up or already freeing: they sleep
// until it is published, failed or gone, and never hand out an inode twice or a dead one.
#include "inode_fixture.h"

#include "../locking/lock_fixture.h"

namespace inodetest {
namespace {

class InodeWaitTest : public locktest::LockTest, public test_fs {
protected:
    void SetUp() override
    {
        LockTest::SetUp();
        setup();
    }
    void TearDown() override
    {
        teardown();
        LockTest::TearDown();
    }
};

TEST_F(InodeWaitTest, RacingLookupsOfANewNumberShareOneInode)
{
    inode* got_a = nullptr;
    inode* got_b = nullptr;
    locktest::test_task* b = nullptr;
    // B misses, then sleeps in its allocation; meanwhile A creates the inode and keeps it new.
    b = spawn("b", [&] { got_b = iget_locked(&sb, 9); });
    alloc_sleeper = &b->task;
    run();
    ASSERT_TRUE(sleeping(b));
    locktest::test_task* a = spawn("a", [&] {
        got_a = iget_locked(&sb, 9);
        current->state = TASK_UNINTERRUPTIBLE;
        schedule();  // filling the inode
        got_a->i_mode = S_IFREG | 0600;
        unlock_new_inode(got_a);
    });
    run();
    ASSERT_TRUE(sleeping(a));
    ASSERT_NE(nullptr, got_a);
    EXPECT_TRUE(got_a->i_state & I_NEW);

    // B finds A's inode after its allocation, gives its own back and waits for the set-up.
    alloc_sleeper = nullptr;
    wake_up_process(&b->task);
    run();
    EXPECT_TRUE(sleeping(b));
    EXPECT_EQ(nullptr, got_b);
    rcu_barrier();
    EXPECT_EQ(1u, live.size());

    wake_up_process(&a->task);
    run();
    EXPECT_TRUE(b->finished);
    EXPECT_EQ(got_a, got_b);
    EXPECT_EQ(S_IFREG | 0600, got_b->i_mode);
    EXPECT_EQ(2, atomic_read(&got_a->i_count));
    iput(got_a);
    iput(got_b);
}

TEST_F(InodeWaitTest, LookupDuringEvictionGetsAFreshInode)
{
    inode* old = iget_locked(&sb, 12);
    ASSERT_NE(nullptr, old);
    unlock_new_inode(old);
    clear_nlink(old);
    // A's last reference evicts the unlinked inode; the file system's part sleeps midway.
    locktest::test_task* a = spawn("a", [&] { iput(old); });
    evict_sleeper = &a->task;
    run();
    ASSERT_TRUE(sleeping(a));
    EXPECT_TRUE(old->i_state & I_FREEING);

    inode* got = nullptr;
    locktest::test_task* b = spawn("b", [&] { got = iget_locked(&sb, 12); });
    run();
    EXPECT_TRUE(sleeping(b));  // waits for the eviction instead of taking the dying inode

    evict_sleeper = nullptr;
    wake_up_process(&a->task);
    run();
    EXPECT_TRUE(a->finished);
    EXPECT_TRUE(b->finished);
    ASSERT_NE(nullptr, got);
    EXPECT_TRUE(got->i_state & I_NEW);
    EXPECT_EQ(1u, got->i_nlink);
    EXPECT_EQ(1, evictions);
    unlock_new_inode(got);
    iput(got);
}

TEST_F(InodeWaitTest, WaiterForAFailedSetUpRetries)
{
    inode* first = nullptr;
    locktest::test_task* a = spawn("a", [&] {
        first = iget_locked(&sb, 31);
        current->state = TASK_UNINTERRUPTIBLE;
        schedule();  // reading the object fails
        iget_failed(first);
    });
    run();
    ASSERT_TRUE(sleeping(a));

    inode* got = nullptr;
    locktest::test_task* b = spawn("b", [&] { got = iget_locked(&sb, 31); });
    run();
    EXPECT_TRUE(sleeping(b));

    wake_up_process(&a->task);
    run();
    EXPECT_TRUE(b->finished);
    ASSERT_NE(nullptr, got);
    // Not the bad inode: a new one to read again, the failed one freed by B's release.
    EXPECT_FALSE(is_bad_inode(got));
    EXPECT_TRUE(got->i_state & I_NEW);
    EXPECT_EQ(1, evictions);
    iget_failed(got);
}

}  // namespace
}  // namespace inodetest
