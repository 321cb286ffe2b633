// Superblock lifetimes: how the get_tree keyings share or create superblocks, the two
// reference counts through a table of mount and unmount sequences (nothing leaked, nothing
// freed twice), the failure paths of the search-or-create, and the shutdown report.
#include "super_fixture.h"

#include <vector>

#include <host_cred.h>

#include <varnu/backing-dev.h>
#include <varnu/capability.h>
#include <varnu/devnum.h>

namespace varnu::super_test {
namespace {

using Lifetime = SuperTest;

int key_a, key_b;

TEST_F(Lifetime, KeyingsShareOrCreateSuperblocksAndTheLastUnmountTearsEachDown)
{
    const struct {
        const char* what;
        const fs_context_ops* ops;
        std::vector<void*> keys;  // one mount per entry
        size_t superblocks;
    } cases[] = {
        {"independent", &nodev_ops, {nullptr, nullptr, nullptr}, 3},
        {"single", &single_ops, {nullptr, nullptr, nullptr}, 1},
        {"keyed", &keyed_ops, {&key_a, &key_a, &key_b}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        calls = fs_calls();
        std::vector<mounted> mounts(c.keys.size());
        for (size_t i = 0; i < c.keys.size(); i++) {
            context ctx(c.ops, &test_type, c.keys[i]);
            ASSERT_EQ(mount(ctx, &mounts[i]), 0);
            EXPECT_TRUE(mounts[i].sb()->s_flags & SB_BORN);
            EXPECT_TRUE(mounts[i].sb()->s_flags & SB_ACTIVE);
        }
        EXPECT_EQ(live_superblocks(), c.superblocks);
        EXPECT_EQ(size_t(calls.fills), c.superblocks);

        // Active references: one per mount of the superblock; each superblock has its own
        // anonymous device number.
        for (superblock* sb : list_entries(&super_blocks, &superblock::s_list)) {
            int users = 0;
            for (const mounted& m : mounts)
                users += m.sb() == sb;
            EXPECT_EQ(atomic_read(&sb->s_active), users);
            EXPECT_EQ(sb->s_count, 1);
            EXPECT_EQ(MAJOR(sb->s_dev), 0u);
            EXPECT_NE(MINOR(sb->s_dev), 0u);
            EXPECT_STREQ(sb->s_id, "supertest");
        }

        // Unmounting first to last: a superblock goes only with its last mount.
        for (size_t i = 0; i < mounts.size(); i++) {
            superblock* sb = mounts[i].sb();
            bool last = true;
            for (size_t j = i + 1; j < mounts.size(); j++)
                last = last && mounts[j].sb() != sb;
            int kills = calls.kills;
            unmount(&mounts[i]);
            EXPECT_EQ(calls.kills - kills, last ? 1 : 0) << "mount " << i;
        }
        EXPECT_EQ(size_t(calls.put_supers), c.superblocks);
        settle();
        EXPECT_EQ(live_superblocks(), 0u);
        EXPECT_EQ(host::alloc_live, live_before);
    }
}

TEST_F(Lifetime, ASingleTypeWithReconfigurationReconfiguresTheSharedSuperblock)
{
    context first(&single_reconf_ops), second(&single_reconf_ops);
    mounted a, b;
    ASSERT_EQ(mount(first, &a), 0);
    EXPECT_EQ(calls.reconfigures, 0);
    ASSERT_EQ(mount(second, &b), 0);
    EXPECT_EQ(a.sb(), b.sb());
    EXPECT_EQ(calls.reconfigures, 1);

    // A failing reconfiguration gives the mount up and leaves no reference behind.
    calls.reconfigure_error = -EIO;
    context third(&single_reconf_ops);
    mounted c;
    EXPECT_EQ(mount(third, &c), -EIO);
    EXPECT_EQ(third.fc.root, nullptr);
    EXPECT_EQ(atomic_read(&a.sb()->s_active), 2);
    unmount(&b);
    unmount(&a);
}

TEST_F(Lifetime, AFailedFillOrSetLeavesNothingBehind)
{
    calls.fill_error = -EINVAL;
    context ctx(&nodev_ops);
    mounted m;
    EXPECT_EQ(mount(ctx, &m), -EINVAL);
    EXPECT_EQ(calls.kills, 1);  // the half-made superblock goes through kill_sb
    EXPECT_EQ(live_superblocks(), 0u);

    // A set callback's error frees the superblock before anyone could see it.
    context other(&nodev_ops);
    superblock* sb = sget_fc(&other.fc, nullptr, [](superblock*, fs_context*) { return -EIO; });
    EXPECT_EQ(PTR_ERR(sb), -EIO);
    EXPECT_EQ(calls.kills, 1);
    EXPECT_TRUE(hlist_is_empty(&test_type.fs_supers));
}

TEST_F(Lifetime, AllocationFailuresGiveEnomemAtEveryStep)
{
    // Fail the n-th allocation for every n the mount makes, until one goes through.
    for (long n = 0;; n++) {
        SCOPED_TRACE(n);
        host::alloc_fail_after = n;
        context ctx(&nodev_ops);
        mounted m;
        int err = mount(ctx, &m);
        host::alloc_fail_after = -1;
        if (err == 0) {
            unmount(&m);
            break;
        }
        EXPECT_EQ(err, -ENOMEM);
        settle();
        EXPECT_EQ(live_superblocks(), 0u);
        EXPECT_EQ(host::alloc_live, live_before);
        ASSERT_LT(n, 100);
    }
}

TEST_F(Lifetime, AMatchOwnedByAnotherUserNamespaceIsBusy)
{
    context first(&single_ops);
    mounted m;
    ASSERT_EQ(mount(first, &m), 0);

    user_namespace other = init_user_ns;
    atomic_set(&other.count, 1);
    context second(&single_ops);
    second.fc.user_ns = &other;
    mounted n;
    EXPECT_EQ(mount(second, &n), -EBUSY);

    // The global flag makes the superblock the initial namespace's whatever the context's.
    second.fc.global = true;
    ASSERT_EQ(mount(second, &n), 0);
    EXPECT_EQ(n.sb(), m.sb());
    unmount(&n);
    unmount(&m);
    EXPECT_EQ(atomic_read(&other.count), 1);
}

TEST_F(Lifetime, ANewSuperblockHasTheDefaultsAndMayNotOpenDevicesOutsideTheInitialNamespace)
{
    user_namespace other = init_user_ns;
    atomic_set(&other.count, 1);
    superblock* made[2];
    for (int i = 0; i < 2; i++) {
        context ctx(&nodev_ops);
        if (i)
            ctx.fc.user_ns = &other;
        made[i] = sget_fc(&ctx.fc, nullptr, set_anon_super_fc);
        ASSERT_FALSE(IS_ERR(made[i]));
        EXPECT_TRUE(rwsem_is_locked(&made[i]->s_umount));
        EXPECT_EQ(made[i]->s_root, nullptr);
    }
    superblock* mine = made[0];
    superblock* theirs = made[1];
    EXPECT_EQ(mine->s_iflags & SB_I_NODEV, 0u);
    EXPECT_EQ(theirs->s_iflags & SB_I_NODEV, SB_I_NODEV);
    EXPECT_EQ(theirs->s_user_ns, &other);
    EXPECT_EQ(atomic_read(&other.count), 2);
    EXPECT_EQ(mine->s_maxbytes, 0x7fffffff);
    EXPECT_EQ(mine->s_time_gran, 1000000000u);
    EXPECT_EQ(mine->s_time_min, INT64_MIN);
    EXPECT_EQ(mine->s_time_max, INT64_MAX);
    EXPECT_EQ(mine->s_op, &empty_super_operations);
    EXPECT_EQ(mine->s_bdi, &noop_backing_dev_info);
    EXPECT_EQ(mine->cleancache_poolid, -1);
    EXPECT_EQ(mine->s_shrink.batch, 1024);
    EXPECT_EQ(mine->s_shrink.seeks, 2);
    EXPECT_EQ(mine->s_shrink.flags, SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE);

    // Never filled: shut down without a root.
    for (superblock* sb : made)
        deactivate_locked_super(sb);
    EXPECT_EQ(calls.put_supers, 0);
    settle();
    EXPECT_EQ(atomic_read(&other.count), 1);
}

TEST_F(Lifetime, AnUnmountThatLeavesAnInodeReferencedReportsItOnce)
{
    context ctx(&nodev_ops);
    mounted m;
    ASSERT_EQ(mount(ctx, &m), 0);
    inode* held = new_inode(m.sb());
    ASSERT_NE(held, nullptr);
    unmount(&m);
    EXPECT_EQ(capture->count("VFS: Busy inodes after unmount of supertest. Self-destruct in 5 seconds.  "
                             "Have a nice day...\n"),
              1);
    // The record of the superblock is still there until the deferred free runs.
    iput(held);
}

TEST_F(Lifetime, LegacyNodevMountsGetANewSuperblockEachTime)
{
    dentry* a = mount_nodev(&test_type, SB_SILENT, nullptr, test_fill_legacy);
    dentry* b = mount_nodev(&test_type, 0, nullptr, test_fill_legacy);
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_NE(a->d_sb, b->d_sb);
    EXPECT_TRUE(a->d_sb->s_flags & SB_ACTIVE);
    for (dentry* d : {a, b}) {
        superblock* sb = d->d_sb;
        up_write(&sb->s_umount);
        dput(d);
        deactivate_super(sb);
    }
}

TEST_F(Lifetime, GetTreeRefusesAContextThatHasARootAlready)
{
    context ctx(&nodev_ops);
    mounted m;
    ASSERT_EQ(mount(ctx, &m), 0);
    ctx.fc.root = m.root;
    EXPECT_EQ(vfs_get_tree(&ctx.fc), -EBUSY);
    EXPECT_EQ(calls.fills, 1);
    ctx.fc.root = nullptr;
    unmount(&m);
}

TEST_F(Lifetime, MountingNeedsAdminInTheInitialNamespaceUnlessTheTypeAllowsUserNamespaces)
{
    context plain(&nodev_ops);
    fs_type userns_type = {.name = "usernsok", .fs_flags = FS_USERNS_MOUNT};
    context userns(&nodev_ops, &userns_type);
    EXPECT_TRUE(mount_capable_check(&plain.fc));
    EXPECT_TRUE(mount_capable_check(&userns.fc));
    host::cred_scope scope;
    scope.unprivileged();
    EXPECT_FALSE(mount_capable_check(&plain.fc));
    EXPECT_FALSE(mount_capable_check(&userns.fc));
}

}  // namespace
}  // namespace varnu::super_test

namespace varnu::super_test {
namespace {

using Single = SuperTest;

TEST_F(Single, TheLegacySingleMountFillsOnceAndRemountsTheSharedSuperblockAfterwards)
{
    dentry* a = mount_single(&test_type, 0, nullptr, test_fill_legacy);
    ASSERT_FALSE(IS_ERR(a));
    // What vfs_get_tree does after the legacy adapter's build_tree: until then the
    // superblock is not born, and a second mounter would wait for it.
    a->d_sb->s_flags |= SB_BORN;
    up_write(&a->d_sb->s_umount);
    EXPECT_EQ(calls.remounts, 0);

    dentry* b = mount_single(&test_type, SB_RDONLY, nullptr, test_fill_legacy);
    ASSERT_FALSE(IS_ERR(b));
    up_write(&b->d_sb->s_umount);
    EXPECT_EQ(a, b);
    EXPECT_EQ(calls.fills, 1);
    EXPECT_EQ(calls.remounts, 1);
    EXPECT_TRUE(a->d_sb->s_flags & SB_RDONLY);
    EXPECT_EQ(atomic_read(&a->d_sb->s_active), 2);

    // A refused remount gives the mount up with its reference.
    calls.reconfigure_error = -EPERM;
    EXPECT_EQ(PTR_ERR(mount_single(&test_type, 0, nullptr, test_fill_legacy)), -EPERM);
    EXPECT_EQ(atomic_read(&a->d_sb->s_active), 2);
    EXPECT_TRUE(a->d_sb->s_flags & SB_RDONLY);

    superblock* sb = a->d_sb;
    dput(a);
    dput(b);
    deactivate_super(sb);
    deactivate_super(sb);
    EXPECT_EQ(calls.kills, 1);
}

}  // namespace
}  // namespace varnu::super_test
