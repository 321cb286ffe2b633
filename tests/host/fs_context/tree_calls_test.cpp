// Opening and cloning a mount and moving mounts, over a live tree grown by the mount-tree
// operations in a namespace of the current task.
#include "../mntns/mntns_fixture.h"
#include "file_caches.h"

#include <host_hooks.h>
#include <varnu/fdtable.h>
#include <varnu/fs_context.h>
#include <varnu/signal.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/mount.h>
#include <uapi/varnu/resource.h>

namespace varnu {
namespace {

using mntns_test::dev;
using mntns_test::MountNsFixture;
using mntns_test::TestSb;

// Sets up one file system with a bind mount of /other on /src/inner, then exercises
// sys_mount_tree_open and sys_mount_tree_move on it. The tests follow a mount through three views:
// the path that leads to it, the descriptor that stands on it and the namespace that counts it.
// Descriptors come from a private table that TearDown empties before the base fixture takes the
// mounts down. Final file puts are deferred, so a test must settle after sys_close before it
// checks what closing did.
struct TreeOpenMove : MountNsFixture {
    TestSb* a = nullptr;
    mount* root = nullptr;
    dentry *src = nullptr, *inner = nullptr, *dst = nullptr, *other = nullptr;
    files_table* saved_files = nullptr;
    rlimit saved_nofile{};

    void SetUp() override
    {
        collect_tree = true;
        MountNsFixture::SetUp();
        ASSERT_TRUE(ctx_test::file_caches_ready());
        a = new_sb(dev(8, 1));
        dentry* top = a->sb.s_root;
        src = a->mkdir(top, "src");
        inner = a->mkdir(src, "inner");
        dst = a->mkdir(top, "dst");
        other = a->mkdir(top, "other");
        root = add_mount(a, top, "/dev/root", MFLAG_RELATIME);
        chroot(root, top);
        // The limit and the table belong to the running task, so both are saved here and put back
        // in TearDown.
        saved_nofile = current->signal->rlim[RLIMIT_NOFILE];
        current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 64;
        saved_files = current->files;
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
        // A submount inside the source, which only a recursive clone takes along.
        path on;
        ASSERT_EQ(kern_path("/src/inner", WALK_FOLLOW, &on), 0);
        ASSERT_EQ(mount_from_user_strings("/other", &on, nullptr, MREQ_BIND, nullptr), 0);
        path_put(&on);
    }
    void TearDown() override
    {
        // Closing comes first because a leftover descriptor may own a detached tree, and settling
        // then runs the deferred puts that dissolve it.
        exit_task_files(current);
        current->files = saved_files;
        current->signal->rlim[RLIMIT_NOFILE] = saved_nofile;
        mntns_test::settle();
        MountNsFixture::TearDown();
    }
    path where(const char* name)
    {
        path p = {};
        EXPECT_EQ(kern_path(name, WALK_FOLLOW, &p), 0) << name;
        // The reference is dropped at once, so the result is good only for comparing pointers
        // while the tree itself keeps the mount and dentry alive.
        path_put(&p);
        return p;
    }
    // The mount a descriptor stands on, and whether it owns a detached tree.
    mount* mount_of(long fd, bool* owns_tree)
    {
        filp* f = fget_raw(unsigned(fd));
        EXPECT_NE(f, nullptr);
        mount* m = real_mount(f->f_path.mnt);
        *owns_tree = f->f_mode & FM_NEED_UNMOUNT;
        // The returned mount is not pinned by this call; it lasts as long as the descriptor stays
        // open or the mount is attached.
        fput(f);
        return m;
    }
};

TEST_F(TreeOpenMove, CloneIsDetachedUntilMovedAndDissolvedIfNever)
{
    u32 before = ns->mounts;
    long fd = sys_mount_tree_open(AT_FDCWD, "/src", MTREE_CLONE | MTREE_RECURSIVE | MTREE_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(get_close_on_exec(unsigned(fd)));
    bool owns;
    mount* copy = mount_of(fd, &owns);
    EXPECT_TRUE(owns);
    EXPECT_NE(copy, root);
    EXPECT_EQ(copy->mnt.mnt_root, src);
    ASSERT_NE(copy->mnt_ns, nullptr);
    EXPECT_TRUE(is_anon_ns(copy->mnt_ns));
    EXPECT_EQ(copy->mnt_ns->root, copy);
    // One for the copy of /src and one for the bind mount on /src/inner.
    EXPECT_EQ(copy->mnt_ns->mounts, 2u) << "the recursive copy takes the submount along";
    EXPECT_EQ(ns->mounts, before);

    // Attached at /dst, the copy joins the caller's namespace; closing no longer unmounts it.
    ASSERT_EQ(sys_mount_tree_move(int(fd), "", AT_FDCWD, "/dst", MMOVE_FROM_EMPTY_PATH), 0);
    EXPECT_EQ(copy->mnt_ns, ns);
    EXPECT_EQ(ns->mounts, before + 2);
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
    mntns_test::settle();
    path p = where("/dst");
    EXPECT_EQ(p.mnt, &copy->mnt);
    // The copied submount shows the root of the bind mount it was made from, which is the dentry
    // of /other.
    EXPECT_EQ(where("/dst/inner").dentry, other);

    // A copy that is never attached goes with its descriptor, submounts included.
    int sb_mounts = 0;
    // Counted through the superblock because a detached copy lives in its own namespace, so
    // ns->mounts would not show one left behind.
    for (mount* m : list_entries(&a->sb.s_mounts, &mount::mnt_sb_link)) {
        (void)m;
        sb_mounts++;
    }
    fd = sys_mount_tree_open(AT_FDCWD, "/src", MTREE_CLONE | MTREE_RECURSIVE);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
    mntns_test::settle();
    // Mount cleanup is deferred as well and has to run before the second count.
    flush_deferred_mount_cleanups();
    int after = 0;
    for (mount* m : list_entries(&a->sb.s_mounts, &mount::mnt_sb_link)) {
        (void)m;
        after++;
    }
    EXPECT_EQ(after, sb_mounts) << "the unattached copy stayed";
    EXPECT_EQ(ns->mounts, before + 2);
}

TEST_F(TreeOpenMove, OpeningAMountOwnsNoTreeAndACloneWithoutRecursionLeavesSubmounts)
{
    long fd = sys_mount_tree_open(AT_FDCWD, "/src", 0);
    ASSERT_GE(fd, 0);
    bool owns;
    // /src is a plain directory, so the descriptor stands on the root mount that contains it.
    EXPECT_EQ(mount_of(fd, &owns), root);
    EXPECT_FALSE(owns);
    EXPECT_EQ(sys_close(unsigned(fd)), 0);

    fd = sys_mount_tree_open(AT_FDCWD, "/src", MTREE_CLONE);
    ASSERT_GE(fd, 0);
    mount* copy = mount_of(fd, &owns);
    EXPECT_TRUE(owns);
    EXPECT_EQ(copy->mnt_ns->mounts, 1u);
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
}

TEST_F(TreeOpenMove, AttachedMountMovesAndAMissingTargetChangesNothing)
{
    mount* sub = real_mount(where("/src/inner").mnt);
    ASSERT_NE(sub, root);
    EXPECT_EQ(sys_mount_tree_move(AT_FDCWD, "/src/inner", AT_FDCWD, "/nowhere", 0), -ENOENT);
    // The failed move must leave the mount attached where it was.
    EXPECT_EQ(where("/src/inner").mnt, &sub->mnt);
    ASSERT_EQ(sys_mount_tree_move(AT_FDCWD, "/src/inner", AT_FDCWD, "/dst", 0), 0);
    EXPECT_EQ(where("/dst").mnt, &sub->mnt);
    // With the submount gone, the directory beneath it on the root mount is visible again.
    EXPECT_EQ(where("/src/inner").mnt, &root->mnt);
}

}  // namespace
}  // namespace varnu
