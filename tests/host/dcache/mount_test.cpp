// Kernel-internal mounts of a file-system type (made through its own context set-up, released
// with everything they held), mount references, and write access against read-only mounts,
// read-only superblocks, a switch to read-only in progress and a read-only remount.
#include "dcache_fixture.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>

namespace varnu::dcache_test {
namespace {

// A file-system type whose tree is the fixture's superblock with a fresh root.
struct mount_fixture : dcache_fixture {
    // The file system's hooks are plain function pointers and static members, so they reach the
    // running test through this pointer. SetUp sets it for each test.
    static inline mount_fixture* self;
    static inline int released;
    // A nonzero value is returned by build_tree before it has taken anything, so the error path
    // has nothing to undo.
    static inline int build_error;

    // On success it leaves the superblock locked for writing, with one root reference in s_root,
    // one in fc->root and one more active reference.
    static int build_tree(fs_context* fc)
    {
        if (build_error)
            return build_error;
        dentry* root = d_make_root(self->new_test_inode(S_IFDIR | 0755));
        if (!root)
            return -ENOMEM;
        superblock* sb = &self->sb;
        down_write(&sb->s_umount);  // as the tree builders leave it
        sb->s_root = root;
        atomic_inc(&sb->s_active);  // the context's active reference
        // A second reference: s_root keeps the one from d_make_root, and the context's passes to
        // the mount.
        fc->root = dget(root);
        return 0;
    }
    static void release(fs_context*) { released++; }
    static constexpr fs_context_ops ops = {
        .release = release,
        .build_tree = build_tree,
    };
    static int init_fs_context(fs_context* fc)
    {
        fc->ops = &ops;
        return 0;
    }

    void SetUp() override
    {
        dcache_fixture::SetUp();
        self = this;
        // Statics outlive a test, so the counters have to be reset for each one.
        released = 0;
        build_error = 0;
        type.init_fs_context = init_fs_context;
    }

    // What unmounting the superblock would do with its root.
    void drop_tree()
    {
        dentry* root = sb.s_root;
        // Cleared before the dput, so that the superblock does not point to a freed root.
        sb.s_root = nullptr;
        dput(root);
    }
};

using internal_mount = mount_fixture;

TEST_F(internal_mount, a_kernel_mount_holds_the_root_and_an_active_reference_until_unmounted)
{
    mount_public* mnt = kern_mount(&type);
    ASSERT_FALSE(IS_ERR(mnt));
    EXPECT_EQ(released, 1) << "the context is released once the mount exists";
    EXPECT_EQ(mnt->mnt_sb, &sb);
    EXPECT_EQ(mnt->mnt_root, sb.s_root);
    EXPECT_EQ(mnt->mnt_flags, MFLAG_INTERNAL);
    EXPECT_EQ(atomic_read(&sb.s_active), 2) << "the fixture's and the mount's";
    EXPECT_EQ(sb.s_root->d_count, 2) << "the superblock's and the mount's";
    EXPECT_FALSE(list_empty(&sb.s_mounts));

    EXPECT_EQ(mntget(mnt), mnt);
    mntput(mnt);
    EXPECT_EQ(atomic_read(&sb.s_active), 2) << "an extra reference changes nothing";

    // Gives back all the mount held: the active count and the root's count each go from 2 to 1,
    // and the mount leaves the superblock's list.
    kern_unmount(mnt);
    EXPECT_EQ(atomic_read(&sb.s_active), 1);
    EXPECT_EQ(sb.s_root->d_count, 1);
    EXPECT_TRUE(list_empty(&sb.s_mounts));
    // Null is accepted by all three calls, and kern_unmount takes an error pointer too, so a
    // cleanup path can hand over the result of a failed kern_mount.
    mntget(nullptr);
    mntput(nullptr);
    kern_unmount(nullptr);
    kern_unmount(ERR_PTR<mount_public>(-ENOMEM));
    drop_tree();
}

TEST_F(internal_mount, a_failing_tree_or_type_gives_its_error_and_leaves_nothing)
{
    build_error = -EIO;
    EXPECT_EQ(PTR_ERR(kern_mount(&type)), -EIO);
    // The context is released on the failing path as well, exactly once.
    EXPECT_EQ(released, 1);
    EXPECT_EQ(atomic_read(&sb.s_active), 1);

    // A missing type is -EINVAL, while a type without an init_fs_context hook, like legacy below,
    // is -ENODEV.
    EXPECT_EQ(PTR_ERR(vfs_kern_mount(nullptr, 0, "none", nullptr)), -EINVAL);
    fs_type legacy = {};
    legacy.name = "legacy";
    EXPECT_EQ(PTR_ERR(kern_mount(&legacy)), -ENODEV);
}

using write_access = mount_fixture;

TEST_F(write_access, writers_are_counted_and_refused_on_read_only_mounts_and_superblocks)
{
    mount_public* mnt = kern_mount(&type);
    ASSERT_FALSE(IS_ERR(mnt));
    struct write_case {
        const char* what;
        u32 mnt_flags;
        u32 sb_flags;
        int readonly_remount;
        int want;
    };
    // Each of the last three cases sets one cause of refusal alone, so that a missed check cannot
    // hide behind another.
    for (write_case c : {write_case{"writable", 0, 0, 0, 0},
                         {"read-only mount", MFLAG_READONLY, 0, 0, -EROFS},
                         {"read-only superblock", 0, SB_RDONLY, 0, -EROFS},
                         {"read-only remount in progress", 0, 0, 1, -EROFS}}) {
        mnt->mnt_flags = MFLAG_INTERNAL | c.mnt_flags;
        sb.s_flags = c.sb_flags;
        sb.s_readonly_remount = c.readonly_remount;
        // This looks at the flags of the mount and the superblock but not at a remount in
        // progress, so the last case is false here although both write calls below refuse.
        EXPECT_EQ(__mnt_is_readonly(mnt), c.mnt_flags || c.sb_flags) << c.what;
        EXPECT_EQ(mnt_want_write(mnt), c.want) << c.what;
        EXPECT_EQ(mount_get_write_count(mnt), c.want) << c.what;
        if (!c.want) {
            // Two writers now: the remount must wait for both.
            EXPECT_EQ(prepare_super_readonly_remount(&sb), -EBUSY);
            // A refused switch leaves the mark at 0, so new writers are still let in.
            EXPECT_EQ(sb.s_readonly_remount, 0);
            // Each count is given back by the partner of the call that took it; one left over
            // would make the later switch fail with -EBUSY.
            mnt_drop_write(mnt);
            mount_put_write_count(mnt);
        }
    }
    // The loop leaves the values of its last case behind.
    mnt->mnt_flags = MFLAG_INTERNAL;
    sb.s_flags = 0;
    sb.s_readonly_remount = 0;

    EXPECT_EQ(prepare_super_readonly_remount(&sb), 0) << "no writers left";
    // The successful call sets the mark and leaves it on, so new writers get -EROFS until it is
    // cleared, here by hand.
    EXPECT_EQ(sb.s_readonly_remount, 1);
    EXPECT_FALSE(mnt->mnt_flags & MFLAG_WRITE_HOLD) << "the hold is always lifted";
    EXPECT_EQ(mnt_want_write(mnt), -EROFS);
    sb.s_readonly_remount = 0;

    atomic_inc(&sb.s_remove_count);
    EXPECT_EQ(prepare_super_readonly_remount(&sb), -EBUSY) << "files still to be removed";
    atomic_dec(&sb.s_remove_count);

    kern_unmount(mnt);
    drop_tree();
}

TEST_F(write_access, an_open_file_with_write_access_adds_a_writer_without_waiting)
{
    mount_public* mnt = kern_mount(&type);
    ASSERT_FALSE(IS_ERR(mnt));
    filp file{};
    file.f_path = {mnt, mnt->mnt_root};
    file.f_inode = mnt->mnt_root->d_inode;

    EXPECT_EQ(mnt_want_write_file(&file), 0);
    mnt_drop_write_file(&file);
    // From here the file counts as already open for writing.
    file.f_mode = FM_WRITER;
    EXPECT_EQ(file_mount_get_write_count(&file), 0);
    file_mount_put_write_count(&file);
    mnt->mnt_flags |= MFLAG_READONLY;
    // A file open for writing does not get past a read-only mount, and neither does one without
    // write access, as the next check shows.
    EXPECT_EQ(file_mount_get_write_count(&file), -EROFS);
    file.f_mode = 0;
    EXPECT_EQ(mnt_want_write_file(&file), -EROFS);
    mnt->mnt_flags &= ~MFLAG_READONLY;

    kern_unmount(mnt);
    drop_tree();
}

}  // namespace
}  // namespace varnu::dcache_test
