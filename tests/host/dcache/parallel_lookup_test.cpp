// Two tasks look up the same new name in one directory at once: the directory is asked once,
// the second task sleeps until the first one's lookup ends and then gets its dentry.
#include "../sched/wait_fixture.h"
#include "dcache_fixture.h"

#include <varnu/err.h>

namespace varnu::dcache_test {
namespace {

struct parallel_lookup : schedtest::WaitTest {
    // The dentry-cache side of the case, set up after the scheduler's.
    struct cache : dcache_fixture {
        void TestBody() override {}
    } c;

    void SetUp() override
    {
        WaitTest::SetUp();
        c.SetUp();
    }
    void TearDown() override
    {
        c.TearDown();
        WaitTest::TearDown();
    }
};

TEST_F(parallel_lookup, the_second_looker_waits_for_the_first_and_shares_its_result)
{
    dentry* root = d_make_root(c.new_test_inode(S_IFDIR | 0755));
    u64 hl = hashlen_string(root, "name");
    hashed_name q = {u32(hl >> 32), u32(hl), "name"};
    wait_queue_head first_wq, second_wq, gate_wq;
    init_waitqueue_head(&first_wq);
    init_waitqueue_head(&second_wq);
    init_waitqueue_head(&gate_wq);
    bool gate_open = false;
    int directory_lookups = 0;
    dentry* first = nullptr;
    dentry* second = nullptr;
    inode* found = c.new_test_inode(S_IFREG | 0644);

    schedtest::test_task* a = spawn("first", [&] {
        first = d_alloc_parallel(root, &q, &first_wq);
        if (IS_ERR(first) || !d_in_lookup(first))
            return;
        // The directory's lookup, which sleeps (on the disk, say).
        directory_lookups++;
        wait_event(&gate_wq, [&] { return gate_open; });
        d_add(first, found);
    });
    run();
    ASSERT_TRUE(asleep(a));
    schedtest::test_task* b = spawn("second", [&] {
        second = d_alloc_parallel(root, &q, &second_wq);
        if (!IS_ERR(second) && d_in_lookup(second))
            directory_lookups++;  // would be a second lookup of the directory
    });
    run();
    EXPECT_TRUE(asleep(b)) << "waits on the first looker's queue";
    EXPECT_EQ(second, nullptr);

    gate_open = true;
    wake_up_all(&gate_wq);
    run();
    EXPECT_TRUE(a->finished);
    EXPECT_TRUE(b->finished);
    EXPECT_EQ(directory_lookups, 1);
    EXPECT_EQ(second, first);
    EXPECT_EQ(first->d_inode, found);
    EXPECT_EQ(first->d_count, 2);

    dput(second);
    dput(first);
    shrink_dcache_sb(&c.sb);
    dput(root);
}

}  // namespace
}  // namespace varnu::dcache_test
