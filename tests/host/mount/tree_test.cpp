// The mount records and tree operations: attaching on top of what is there, the refusals of
// mount_add and their unchanged trees, the namespace limit, the lookups of the walk, the final
// release of detached mounts with children, expiry, unmounting and moving.
#include "mount_fixture.h"
#include <host_hooks.h>

namespace varnu::mount_test {
namespace {

using mount_tree = mount_fixture;

TEST_F(mount_tree, a_mount_is_found_by_the_walk_and_a_second_one_goes_on_top)
{
    mount* root = new_namespace();
    mount* first = nullptr;
    mount* second = nullptr;
    ASSERT_EQ(mount_on(root, "a", "m", 0, &first), 0);
    EXPECT_EQ(child_on(root, "a"), first);
    EXPECT_EQ(first->mnt_parent, root);
    EXPECT_TRUE(at("a")->d_flags & DENTRY_MOUNTED);
    EXPECT_EQ(first->mnt_ns, root->mnt_ns);
    EXPECT_EQ(root->mnt_ns->mounts, 2u);

    path p = {&root->mnt, at("a")};
    EXPECT_TRUE(path_is_mountpoint(&p));
    vfsmount* found = mount_lookup_child(&p);
    EXPECT_EQ(found, &first->mnt);
    mntput(found);
    path plain = {&root->mnt, at("b")};
    EXPECT_FALSE(path_is_mountpoint(&plain));
    EXPECT_EQ(mount_lookup_child(&plain), nullptr);

    // The same place again: the new mount sits on the first one's root.
    ASSERT_EQ(mount_on(root, "a", "2:", 0, &second), 0);
    EXPECT_EQ(child_on(root, "a"), first);
    EXPECT_EQ(second->mnt_parent, first);
    EXPECT_EQ(second->mnt_mountpoint, at("m"));
    EXPECT_EQ(root->mnt_ns->mounts, 3u);
    // Once more from the first file system: that would be its own root again.
    EXPECT_EQ(mount_on(root, "a", "2:x"), -EBUSY);
}

TEST_F(mount_tree, refused_mounts_give_their_error_and_leave_the_tree_as_it_was)
{
    mount* root = new_namespace();
    mount* outsider = new_namespace();  // not the caller's
    struct refusal {
        const char* what;
        mount* parent;
        const char* where;
        const char* root;
        int err;
    };
    for (refusal r : {refusal{"own root through the same mount", root, "", "", -EBUSY},
                      {"a symbolic link as root", root, "a", "l", -EINVAL},
                      {"a directory over a file", root, "f", "m", -ENOTDIR},
                      {"a file over a directory", root, "a", "f", -ENOTDIR},
                      {"a mount of another namespace", outsider, "a", "m", -EINVAL}}) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(mount_on(r.parent, r.where, r.root), r.err);
        EXPECT_TRUE(list_empty(&root->mnt_children));
        EXPECT_TRUE(list_empty(&outsider->mnt_children));
        EXPECT_EQ(root->mnt_ns->mounts, 1u);
        EXPECT_EQ(root->mnt_ns->pending_mounts, 0u);
        EXPECT_FALSE(at(r.where)->d_flags & DENTRY_MOUNTED);
    }
    // A removed directory takes no mounts.
    at("b")->d_flags |= DENTRY_NO_MOUNT;
    EXPECT_EQ(mount_on(root, "b", "m"), -ENOENT);
    at("b")->d_flags &= ~DENTRY_NO_MOUNT;
    // Flags a caller may not pass stay out of the new mount.
    mount* m = nullptr;
    ASSERT_EQ(mount_on(root, "b", "m", MFLAG_NOSUID | MFLAG_SHARED | MFLAG_DOOMED | MFLAG_MARKED,
                       &m), 0);
    EXPECT_EQ(m->mnt.mnt_flags, MFLAG_NOSUID);
}

TEST_F(mount_tree, a_namespace_at_its_limit_takes_no_further_mount)
{
    mount* root = new_namespace();
    ASSERT_EQ(mount_on(root, "a", "m"), 0);
    sysctl_mount_max = 2;
    EXPECT_EQ(mount_on(root, "b", "m"), -ENOSPC);
    EXPECT_EQ(root->mnt_ns->mounts, 2u);
    EXPECT_EQ(root->mnt_ns->pending_mounts, 0u);
    EXPECT_EQ(child_on(root, "b"), nullptr);
    sysctl_mount_max = 3;
    EXPECT_EQ(mount_on(root, "b", "m"), 0);
}

TEST_F(mount_tree, a_tree_copy_skips_what_lies_outside_and_what_may_not_be_bound)
{
    mount* root = new_namespace();
    mount *ax = nullptr, *b = nullptr, *deep = nullptr;
    ASSERT_EQ(mount_on(root, "a/x", "m", 0, &ax), 0);
    ASSERT_EQ(mount_on(root, "b", "n", 0, &b), 0);
    ASSERT_EQ(mount_on(ax, "m/x", "n", 0, &deep), 0);

    // A recursive bind of "a" takes a/x and what is on it, not b.
    mount* copy = nullptr;
    ASSERT_EQ(bind(root, "a", root, "m", true, &copy), 0);
    mount* ax_copy = child_on(copy, "a/x");
    ASSERT_NE(ax_copy, nullptr);
    EXPECT_EQ(ax_copy->mnt.mnt_root, at("m"));
    EXPECT_NE(child_on(ax_copy, "m/x"), nullptr);
    EXPECT_EQ(child_on(copy, "b"), nullptr);
    EXPECT_EQ(root->mnt_ns->mounts, 7u);

    // An unbindable submount is left out of the copy; an unbindable source is refused.
    ASSERT_EQ(set_propagation(deep, PROPAGATION_UNBINDABLE), 0);
    mount* copy2 = nullptr;
    ASSERT_EQ(bind(root, "a", root, "n", true, &copy2), 0);
    ASSERT_NE(child_on(copy2, "a/x"), nullptr);
    EXPECT_EQ(child_on(child_on(copy2, "a/x"), "m/x"), nullptr);
    EXPECT_EQ(bind(deep, "", root, "f"), -EINVAL);
    // A locked unbindable submount may not be hidden by leaving it out.
    deep->mnt.mnt_flags |= MFLAG_LOCKED;
    EXPECT_EQ(bind(root, "a", root, "b", true), -EPERM);
    deep->mnt.mnt_flags &= ~MFLAG_LOCKED;
    // Without recursion a locked child under the directory refuses the bind.
    ax->mnt.mnt_flags |= MFLAG_LOCKED;
    EXPECT_EQ(bind(root, "a", root, "b"), -EINVAL);
    ax->mnt.mnt_flags &= ~MFLAG_LOCKED;
}

TEST_F(mount_tree, the_last_reference_of_a_detached_tree_releases_its_stuck_children)
{
    // A detached tree: a mount with a child, held only by the test.
    mount* top = detached(at("a"));
    mount* child = detached(at("m"));
    mount_tree_lock();
    mountpoint* mp = mountpoint_get(at("a/x"));
    ASSERT_FALSE(IS_ERR(mp));
    mount_hash_lock();
    mount_attach(child, top, mp);
    mountpoint_put(mp, nullptr);
    mount_hash_unlock();
    mount_tree_unlock();
    mntput(&child->mnt);  // the child's own reference: the tree holds it now
    EXPECT_TRUE(at("a/x")->d_flags & DENTRY_MOUNTED);

    // The parent's reference from its child goes with the unmount of the child, as an
    // unmount leaves it; then the last put takes the child along.
    top->mnt_count--;
    mntput(&top->mnt);
    EXPECT_TRUE(top->mnt.mnt_flags & MFLAG_DOOMED);
    EXPECT_FALSE(at("a/x")->d_flags & DENTRY_MOUNTED) << "the mount point goes with the tree";
    flush_deferred_mount_cleanups();
    rcu_barrier();
    EXPECT_TRUE(list_empty(&sb.s_mounts));
}

TEST_F(mount_tree, a_mount_in_a_namespace_is_not_released_by_its_count)
{
    mount* root = new_namespace();
    mount* m = nullptr;
    ASSERT_EQ(mount_on(root, "a", "m", 0, &m), 0);
    // Even a count that reaches zero leaves a namespace member alone.
    mntput(&m->mnt);
    flush_deferred_mount_cleanups();
    EXPECT_EQ(m->mnt_count, 0);
    EXPECT_FALSE(m->mnt.mnt_flags & MFLAG_DOOMED);
    EXPECT_EQ(child_on(root, "a"), m);
    mntget(&m->mnt);
}

TEST_F(mount_tree, an_expire_request_succeeds_on_the_second_call_of_an_unused_mount)
{
    mount* root = new_namespace();
    mount* m = nullptr;
    ASSERT_EQ(mount_on(root, "a", "m", 0, &m), 0);
    mntget(&m->mnt);  // the caller's path
    EXPECT_EQ(umount(m, UMOUNT_REQ_EXPIRE | UMOUNT_REQ_DETACH), -EINVAL);
    EXPECT_EQ(umount(m, UMOUNT_REQ_EXPIRE), -EAGAIN) << "the first request only marks";
    mntget(&m->mnt);
    EXPECT_EQ(umount(m, UMOUNT_REQ_EXPIRE), -EBUSY) << "a third holder";
    mount_final_put(m);
    // A use in between (an mntput) clears the mark.
    mntget(&m->mnt);
    mntput(&m->mnt);
    EXPECT_EQ(umount(m, UMOUNT_REQ_EXPIRE), -EAGAIN);
    EXPECT_EQ(umount(m, UMOUNT_REQ_EXPIRE), 0);
    EXPECT_EQ(child_on(root, "a"), nullptr);
    EXPECT_EQ(root->mnt_ns->mounts, 1u);
    mount_final_put(m);
}

TEST_F(mount_tree, unmounting_refuses_busy_and_locked_mounts_and_detaching_is_lazy)
{
    mount* root = new_namespace();
    mount *m = nullptr, *sub = nullptr;
    ASSERT_EQ(mount_on(root, "a", "m", 0, &m), 0);
    ASSERT_EQ(mount_on(m, "m/x", "n", 0, &sub), 0);
    mntget(&m->mnt);
    EXPECT_EQ(umount(m, 0), -EBUSY) << "a mount with a child is busy";
    m->mnt.mnt_flags |= MFLAG_LOCKED;
    EXPECT_EQ(umount(m, UMOUNT_REQ_DETACH), -EINVAL);
    m->mnt.mnt_flags &= ~MFLAG_LOCKED;

    // Lazily: both leave the namespace; the caller's reference keeps the mount until it goes,
    // but a locked child stays connected to hide what lies beneath it.
    sub->mnt.mnt_flags |= MFLAG_LOCKED;
    EXPECT_EQ(umount(m, UMOUNT_REQ_DETACH), 0);
    EXPECT_EQ(child_on(root, "a"), nullptr);
    EXPECT_EQ(root->mnt_ns->mounts, 1u);
    EXPECT_EQ(m->mnt_ns, nullptr);
    EXPECT_EQ(sub->mnt_ns, nullptr);
    EXPECT_EQ(sub->mnt_parent, m);
    EXPECT_EQ(child_on(m, "m/x"), sub);
    EXPECT_TRUE(sub->mnt.mnt_flags & MFLAG_UMOUNT);
    mntput(&m->mnt);
    flush_deferred_mount_cleanups();
    rcu_barrier();
    EXPECT_TRUE(list_is_singular(&sb.s_mounts))
        << "only the root is left: the last reference took the connected child along";
}

TEST_F(mount_tree, unused_shrinkable_submounts_go_with_their_parent)
{
    mount* root = new_namespace();
    mount *m = nullptr, *auto_sub = nullptr;
    ASSERT_EQ(mount_on(root, "a", "m", 0, &m), 0);
    ASSERT_EQ(mount_on(m, "m/x", "n", MFLAG_SHRINKABLE, &auto_sub), 0);
    mntget(&m->mnt);
    EXPECT_EQ(umount(m, 0), 0);
    EXPECT_EQ(root->mnt_ns->mounts, 1u);
    mntput(&m->mnt);
}

TEST_F(mount_tree, removing_a_mount_point_unmounts_what_sits_on_it_in_every_namespace)
{
    mount* root = new_namespace();
    mount* other = new_namespace();
    mount *mine = nullptr, *lazy = nullptr;
    ASSERT_EQ(mount_on(root, "a/x", "m", 0, &mine), 0);
    // The other namespace's mount on the same dentry, made as if by its own task.
    proxy.mnt_ns = other->mnt_ns;
    ASSERT_EQ(mount_on(other, "a/x", "n"), 0);
    ASSERT_EQ(mount_on(other, "b", "n", 0, &lazy), 0);
    proxy.mnt_ns = root->mnt_ns;
    EXPECT_TRUE(mount_is_local_mountpoint(at("a/x")));
    EXPECT_FALSE(mount_is_local_mountpoint(at("b")));

    mount_detach_all_on(at("a/x"));
    EXPECT_EQ(child_on(root, "a/x"), nullptr);
    EXPECT_EQ(child_on(other, "a/x"), nullptr);
    EXPECT_FALSE(at("a/x")->d_flags & DENTRY_MOUNTED);
    EXPECT_EQ(root->mnt_ns->mounts, 1u);
    EXPECT_EQ(other->mnt_ns->mounts, 2u);
    EXPECT_EQ(child_on(other, "b"), lazy);
}

TEST_F(mount_tree, moving_a_mount_refuses_its_own_subtree_and_keeps_the_counts)
{
    mount* root = new_namespace();
    mount *m = nullptr, *sub = nullptr;
    ASSERT_EQ(mount_on(root, "a", "m", 0, &m), 0);
    ASSERT_EQ(mount_on(m, "m/x", "n", 0, &sub), 0);
    path from = {&m->mnt, at("m")};
    path into_sub = {mntget(&sub->mnt), dget(at("n/x"))};
    EXPECT_EQ(mount_move(&from, &into_sub), -ELOOP);
    path_put(&into_sub);
    path not_root = {&m->mnt, at("m/x")};
    path to_b = {mntget(&root->mnt), dget(at("b"))};
    EXPECT_EQ(mount_move(&not_root, &to_b), -EINVAL) << "only a mount's root moves";
    path_put(&to_b);

    path to_b2 = {mntget(&root->mnt), dget(at("b"))};
    ASSERT_EQ(mount_move(&from, &to_b2), 0);
    path_put(&to_b2);
    EXPECT_EQ(child_on(root, "a"), nullptr);
    EXPECT_EQ(child_on(root, "b"), m);
    EXPECT_FALSE(at("a")->d_flags & DENTRY_MOUNTED);
    EXPECT_EQ(child_on(m, "m/x"), sub) << "the subtree moves with it";
    EXPECT_EQ(root->mnt_ns->mounts, 3u);
    EXPECT_EQ(root->mnt_count, 2) << "one reference from the one child";
}

TEST_F(mount_tree, a_switch_to_read_only_waits_for_no_writer_and_leaves_no_hold)
{
    mount* root = new_namespace();
    mount* m = nullptr;
    ASSERT_EQ(mount_on(root, "a", "m", 0, &m), 0);
    ASSERT_EQ(mnt_want_write(&m->mnt), 0);
    mount_hash_lock();
    EXPECT_EQ(mount_prepare_readonly(m), -EBUSY);
    mount_hash_unlock();
    EXPECT_EQ(prepare_super_readonly_remount(&sb), -EBUSY);
    EXPECT_EQ(sb.s_readonly_remount, 0);
    for (mount* each : list_entries(&sb.s_mounts, &mount::mnt_sb_link))
        EXPECT_FALSE(each->mnt.mnt_flags & MFLAG_WRITE_HOLD);
    mnt_drop_write(&m->mnt);

    mount_hash_lock();
    EXPECT_EQ(mount_prepare_readonly(m), 0);
    mount_hash_unlock();
    EXPECT_EQ(m->mnt.mnt_flags & (MFLAG_READONLY | MFLAG_WRITE_HOLD), MFLAG_READONLY);
    EXPECT_EQ(mnt_want_write(&m->mnt), -EROFS);
    EXPECT_EQ(m->mnt_writers, 0);
}

}  // namespace
}  // namespace varnu::mount_test
