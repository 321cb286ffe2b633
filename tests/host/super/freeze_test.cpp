// Write levels and freezing: the frozen level through freeze and thaw, the refusals, the error
// paths that must put every level back, read-only superblocks, and anonymous device numbers.
#include "super_fixture.h"

#include <vector>

#include <varnu/devnum.h>

namespace varnu::super_test {
namespace {

struct Freeze : SuperTest {
    mounted m;
    void SetUp() override
    {
        SuperTest::SetUp();
        context ctx(&nodev_ops);
        ASSERT_EQ(mount(ctx, &m), 0);
    }
    void TearDown() override
    {
        if (m.root)
            unmount(&m);
        SuperTest::TearDown();
    }
    superblock* sb() { return m.sb(); }
    // Whether a writer of each level gets in without waiting right now.
    std::vector<bool> writers_enter()
    {
        std::vector<bool> in;
        for (int level = SB_FREEZE_WRITE; level <= SB_FREEZE_FS; level++) {
            bool got = __sb_start_write(sb(), level, false);
            if (got)
                __sb_end_write(sb(), level);
            in.push_back(got);
        }
        return in;
    }
};

const std::vector<bool> all_enter = {true, true, true};
const std::vector<bool> none_enter = {false, false, false};

TEST_F(Freeze, AFreezeBlocksEveryLevelAndKeepsAnActiveReferenceUntilTheThaw)
{
    EXPECT_EQ(writers_enter(), all_enter);
    ASSERT_EQ(freeze_super(sb()), 0);
    EXPECT_EQ(sb()->s_writers.frozen, SB_FREEZE_COMPLETE);
    EXPECT_EQ(calls.freeze_fs, 1);
    EXPECT_EQ(atomic_read(&sb()->s_active), 2);
    EXPECT_EQ(writers_enter(), none_enter);
    EXPECT_FALSE(rwsem_is_locked(&sb()->s_umount));

    // Refusals while frozen: a second freeze and a reconfiguration.
    EXPECT_EQ(freeze_super(sb()), -EBUSY);
    EXPECT_EQ(sb()->s_writers.frozen, SB_FREEZE_COMPLETE);
    EXPECT_EQ(atomic_read(&sb()->s_active), 2);
    {
        context rc(&nodev_ops);
        rc.fc.root = m.root;
        down_write(&sb()->s_umount);
        EXPECT_EQ(reconfigure_superblock(&rc.fc), -EBUSY);
        up_write(&sb()->s_umount);
        rc.fc.root = nullptr;
    }

    ASSERT_EQ(thaw_super(sb()), 0);
    EXPECT_EQ(sb()->s_writers.frozen, SB_UNFROZEN);
    EXPECT_EQ(calls.unfreeze_fs, 1);
    EXPECT_EQ(atomic_read(&sb()->s_active), 1);
    EXPECT_EQ(writers_enter(), all_enter);

    // Not frozen: nothing to thaw.
    EXPECT_EQ(thaw_super(sb()), -EINVAL);
    EXPECT_EQ(atomic_read(&sb()->s_active), 1);
}

TEST_F(Freeze, AReadOnlySuperblockFreezesAndThawsWithoutTheFileSystem)
{
    sb()->s_flags |= SB_RDONLY;
    ASSERT_EQ(freeze_super(sb()), 0);
    EXPECT_EQ(sb()->s_writers.frozen, SB_FREEZE_COMPLETE);
    EXPECT_EQ(calls.freeze_fs, 0);
    // The levels were never taken: nothing of the file system writes anyway.
    EXPECT_EQ(writers_enter(), all_enter);
    ASSERT_EQ(thaw_super(sb()), 0);
    EXPECT_EQ(calls.unfreeze_fs, 0);
    EXPECT_EQ(sb()->s_writers.frozen, SB_UNFROZEN);
    EXPECT_EQ(atomic_read(&sb()->s_active), 1);
}

TEST_F(Freeze, AFailedFreezeOrThawPutsExactlyWhatItTookBack)
{
    calls.freeze_error = -EIO;
    EXPECT_EQ(freeze_super(sb()), -EIO);
    EXPECT_TRUE(capture->has("VFS:Filesystem freeze failed\n"));
    EXPECT_EQ(sb()->s_writers.frozen, SB_UNFROZEN);
    EXPECT_EQ(writers_enter(), all_enter);
    EXPECT_EQ(atomic_read(&sb()->s_active), 1);
    EXPECT_FALSE(rwsem_is_locked(&sb()->s_umount));

    // A thaw that the file system refuses leaves the superblock frozen, reference and all.
    calls.freeze_error = 0;
    ASSERT_EQ(freeze_super(sb()), 0);
    calls.unfreeze_error = -EROFS;
    EXPECT_EQ(thaw_super(sb()), -EROFS);
    EXPECT_TRUE(capture->has("VFS:Filesystem thaw failed\n"));
    EXPECT_EQ(sb()->s_writers.frozen, SB_FREEZE_COMPLETE);
    EXPECT_EQ(atomic_read(&sb()->s_active), 2);
    EXPECT_EQ(writers_enter(), none_enter);
    calls.unfreeze_error = 0;
    ASSERT_EQ(thaw_super(sb()), 0);
    EXPECT_EQ(writers_enter(), all_enter);
}

TEST_F(Freeze, AWriterInsideItsSectionIsNotCutOffByTheNonWaitingFormOfAnotherLevel)
{
    // Sections nest by level: a level-1 writer may fault (level 2) and run a transaction
    // (level 3) while inside.
    ASSERT_TRUE(sb_start_write_trylock(sb()));
    sb_start_pagefault(sb());
    sb_start_intwrite(sb());
    sb_end_intwrite(sb());
    sb_end_pagefault(sb());
    sb_end_write(sb());
    EXPECT_EQ(writers_enter(), all_enter);
}

using AnonDev = SuperTest;

TEST_F(AnonDev, NumbersAreMajorZeroLowestFreeFirstUntilTheMinorsRunOut)
{
    dev_t a, b, c;
    ASSERT_EQ(get_anon_bdev(&a), 0);
    ASSERT_EQ(get_anon_bdev(&b), 0);
    EXPECT_EQ(MAJOR(a), 0u);
    EXPECT_EQ(MINOR(a), 1u);  // minor 0 is never handed out
    EXPECT_EQ(MINOR(b), 2u);
    free_anon_bdev(a);
    ASSERT_EQ(get_anon_bdev(&c), 0);
    EXPECT_EQ(c, a);

    // Take every remaining minor up to 0xfffff; the next request is -EMFILE, and freeing one
    // makes exactly that one available again.
    std::vector<dev_t> taken;
    dev_t d;
    while (get_anon_bdev(&d) == 0)
        taken.push_back(d);
    EXPECT_EQ(taken.size(), 0xfffffu - 2);
    EXPECT_EQ(MINOR(taken.back()), 0xfffffu);
    EXPECT_EQ(get_anon_bdev(&d), -EMFILE);
    free_anon_bdev(taken[1000]);
    ASSERT_EQ(get_anon_bdev(&d), 0);
    EXPECT_EQ(d, taken[1000]);

    for (dev_t t : taken)
        free_anon_bdev(t);
    free_anon_bdev(b);
    free_anon_bdev(c);
}

}  // namespace
}  // namespace varnu::super_test
