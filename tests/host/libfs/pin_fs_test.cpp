// Pinned internal mounts: the first pin mounts the type, later pins share that mount, the last
// release lets it go; a racer that mounted while the lock was dropped loses its own mount;
// a failing mount changes neither the slot nor the count.
#include <gtest/gtest.h>

#include <host_alloc.h>

#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_context.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/list_lru.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/rcupdate.h>
#include <varnu/super.h>
#include <varnu/user_namespace.h>

#include "../../../fs/mount.h"
#include "libfs_fixture.h"

namespace varnu {
namespace {

// Two superblocks the test type can build trees on, one per mount it makes.
struct TestSb {
    superblock sb{};
    void init(fs_type* type)
    {
        libfs_test::init_test_sb(sb, type);
        init_rwsem(&sb.s_umount);
        atomic_set(&sb.s_active, 1);
    }
    // What unmounting would do with the root, once no mount holds it.
    void drop()
    {
        dentry* root = sb.s_root;
        sb.s_root = nullptr;
        dput(root);
        list_lru_destroy(&sb.s_dentry_lru);
        list_lru_destroy(&sb.s_inode_lru);
    }
};

struct PinFs : ::testing::Test {
    static inline PinFs* self;
    fs_type type{};
    TestSb sbs[2];
    int built = 0;
    int build_error = 0;
    // While the first pin mounts (its lock dropped), another caller pins the same type.
    bool race = false;
    mount_public* slot = nullptr;
    int count = 0;
    long allocs = 0;

    static int build_tree(fs_context* fc)
    {
        PinFs* t = self;
        if (t->build_error)
            return t->build_error;
        if (t->race) {
            t->race = false;
            EXPECT_EQ(simple_pin_fs(&t->type, &t->slot, &t->count), 0);
        }
        superblock* sb = &t->sbs[t->built++].sb;
        inode* in = new_inode(sb);
        in->i_mode = S_IFDIR | 0755;
        dentry* root = d_make_root(in);
        if (!root)
            return -ENOMEM;
        down_write(&sb->s_umount);  // as the tree builders leave it
        sb->s_root = root;
        atomic_inc(&sb->s_active);
        fc->root = dget(root);
        return 0;
    }
    static constexpr fs_context_ops ops = {.build_tree = build_tree};
    static int init_fs_context(fs_context* fc)
    {
        fc->ops = &ops;
        return 0;
    }

    void SetUp() override
    {
        libfs_test::host_inode_caches_init();
        ASSERT_EQ(dcache_init(8), 0);
        ASSERT_EQ(mnt_init_cache(), 0);
        rcu_barrier();
        allocs = host::alloc_live;
        self = this;
        type.name = "pinfs";
        type.init_fs_context = init_fs_context;
        for (TestSb& s : sbs)
            s.init(&type);
    }
    void TearDown() override
    {
        for (TestSb& s : sbs)
            s.drop();
        rcu_barrier();
        EXPECT_EQ(host::alloc_live, allocs);
    }
    static int mount_count(mount_public* mnt) { return real_mount(mnt)->mnt_count; }
};

TEST_F(PinFs, PinsShareOneMountUntilTheLastRelease)
{
    ASSERT_EQ(simple_pin_fs(&type, &slot, &count), 0);
    ASSERT_NE(slot, nullptr);
    mount_public* first = slot;
    EXPECT_EQ(count, 1);
    EXPECT_EQ(mount_count(first), 1);  // the slot's own reference
    EXPECT_EQ(first->mnt_flags & MFLAG_INTERNAL, MFLAG_INTERNAL);

    ASSERT_EQ(simple_pin_fs(&type, &slot, &count), 0);
    EXPECT_EQ(slot, first);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(mount_count(first), 2);
    EXPECT_EQ(built, 1);

    simple_release_fs(&slot, &count);
    EXPECT_EQ(slot, first);
    EXPECT_EQ(count, 1);
    simple_release_fs(&slot, &count);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(atomic_read(&sbs[0].sb.s_active), 1);  // the mount let its superblock go
}

TEST_F(PinFs, ARacerThatMountedMeanwhileKeepsTheSlotAndTheLoserMountGoes)
{
    race = true;
    ASSERT_EQ(simple_pin_fs(&type, &slot, &count), 0);
    EXPECT_EQ(built, 2);
    EXPECT_EQ(count, 2);
    ASSERT_NE(slot, nullptr);
    // The racer finished first (its tree was built on the first superblock) and its mount is
    // the one kept, with both pins on it.
    EXPECT_EQ(slot->mnt_sb, &sbs[0].sb);
    EXPECT_EQ(mount_count(slot), 2);
    EXPECT_EQ(atomic_read(&sbs[1].sb.s_active), 1);  // the losing mount is gone
    simple_release_fs(&slot, &count);
    simple_release_fs(&slot, &count);
    EXPECT_EQ(slot, nullptr);
}

TEST_F(PinFs, AFailingMountLeavesSlotAndCountAlone)
{
    build_error = -EIO;
    EXPECT_EQ(simple_pin_fs(&type, &slot, &count), -EIO);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace varnu
