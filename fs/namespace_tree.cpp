// Mount-tree operations: locking a directory for mounting, cloning a mount and copying a
// subtree, grafting a tree under a mount point (with propagation to peers and slaves), moving,
// unmounting (synchronous, lazy, propagated), unmounting what sits on a removed dentry,
// automount expiry and the per-namespace limit on mounts.
//
// Every operation here runs with mount_tree_sem held for writing and takes mount_hash_seq
// around each change of the hash, the tree links or the flags. Unmounted mounts are collected
// on unmounted_mounts and dropped by mount_tree_unlock once the semaphore is released.
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_context.h>
#include <varnu/idr.h>
#include <varnu/inode.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/nsproxy.h>
#include <varnu/sched.h>
#include <varnu/super.h>
#include <varnu/task_fs_info.h>
#include <varnu/wait.h>

#include "mount.h"

namespace varnu {

namespace {

// Identifiers start at 1 because a zero mnt_group_id means that the mount has none.
ida mnt_group_ida = IDA_INIT;

mount_namespace* caller_ns()
{
    // A task without an nsproxy yields null. in_caller_ns then answers false for whatever mount it
    // is given.
    return current->nsproxy ? current->nsproxy->mnt_ns : nullptr;
}

// Whether the mount belongs to the caller's namespace.
bool in_caller_ns(const mount* m)
{
    mount_namespace* ns = caller_ns();
    return ns && m->mnt_ns == ns;
}

bool is_unbindable(const mount* m) { return m->mnt.mnt_flags & MFLAG_UNBINDABLE; }

int group_id_alloc(mount* m)
{
    int id = ida_alloc_min(&mnt_group_ida, 1, GFP_KERNEL);
    if (id < 0)
        return id;
    m->mnt_group_id = id;
    return 0;
}

void group_id_free(mount* m)
{
    ida_free(&mnt_group_ida, static_cast<unsigned>(m->mnt_group_id));
    m->mnt_group_id = 0;
}

// The last mount of p's subtree in preorder.
mount* last_in_subtree(mount* p)
{
    // Follows the last child down each level. Passing the result to mount_next_in_tree continues
    // after the whole subtree, which is how mount_copy_tree skips a branch.
    while (!list_empty(&p->mnt_children))
        p = list_last_entry(&p->mnt_children, &mount::mnt_sibling);
    return p;
}

unsigned count_tree(mount* m)
{
    unsigned n = 0;
    for (mount* p = m; p; p = mount_next_in_tree(p, m))
        n++;
    return n;
}

bool tree_has_unbindable(mount* m)
{
    for (mount* p = m; p; p = mount_next_in_tree(p, m))
        if (is_unbindable(p))
            return true;
    return false;
}

// Whether moving the tree could make a namespace reach itself through a namespace file.
bool tree_has_ns_loop(mount* m)
{
    for (mount* p = m; p; p = mount_next_in_tree(p, m))
        if (mount_ns_loop(p->mnt.mnt_root))
            return true;
    return false;
}

// Whether an unmounted mount leaves its parent now (see mount_umount_tree).
bool disconnects(const mount* p, unsigned how)
{
    if (how & UMOUNT_TREE_SYNC)
        return true;
    if (!mnt_has_parent(p))
        return true;
    // An unmounted mount may stay linked only to a parent that is being unmounted too, since
    // mount_umount_tree takes the child's share off the parent's count even when the link is kept.
    if (!(p->mnt_parent->mnt.mnt_flags & MFLAG_UMOUNT))
        return true;
    if (how & UMOUNT_TREE_CONNECTED)
        return false;
    // A locked mount hides what lies beneath it, so a lazy unmount leaves it on its parent.
    // Detaching it would show the covered directory to anyone still using that parent.
    if (p->mnt.mnt_flags & MFLAG_LOCKED)
        return false;
    return true;
}

}  // namespace

// Preorder step that keeps no state besides the tree links. If A holds B and C, and B holds D, the
// walk from A gives A, B, D, C and then null. Links to mounts not yet visited must stay intact
// while a walk is in progress.
mount* mount_next_in_tree(mount* p, mount* root)
{
    list_head* next = p->mnt_children.next;
    if (next == &p->mnt_children) {
        for (;;) {
            // This test comes before the sibling link is read, because the root's own siblings lie
            // outside the walk.
            if (p == root)
                return nullptr;
            next = p->mnt_sibling.next;
            if (next != &p->mnt_parent->mnt_children)
                break;
            p = p->mnt_parent;
        }
    }
    return list_entry(next, &mount::mnt_sibling);
}

// ---- locking a mount point ---------------------------------------------------------------

mountpoint* lock_mount_point(path* p)
{
    // Success returns with the directory's inode lock and mount_tree_sem held, an error with
    // neither. The path may have moved, so callers must read it after the call: with B mounted on
    // a directory and C on B's root, a path to that directory ends at C's root, and that is what
    // gets locked.
    for (;;) {
        dentry* d = p->dentry;
        inode_lock(d->d_inode);
        if (d->d_flags & DENTRY_NO_MOUNT) {
            inode_unlock(d->d_inode);
            return ERR_PTR<mountpoint>(-ENOENT);
        }
        mount_tree_lock();
        mount_public* top = mount_lookup_child(p);
        if (!top) {
            mountpoint* mp = mountpoint_get(d);
            if (IS_ERR(mp)) {
                mount_tree_unlock();
                inode_unlock(d->d_inode);
            }
            return mp;
        }
        // Something is mounted here already: the new mount goes on top of the topmost one.
        mount_tree_unlock();
        // The inode is reached through d, so it is unlocked before path_put gives up the path's
        // reference to d.
        inode_unlock(d->d_inode);
        path_put(p);
        p->mnt = top;
        p->dentry = dget(top->mnt_root);
    }
}

void unlock_mount_point(mountpoint* mp)
{
    // Fetched first because mp must not be used once mountpoint_put has dropped the reference. The
    // locks are then released in the reverse of the order in which lock_mount_point took them.
    inode* dir = mp->mp_dentry->d_inode;
    mount_hash_lock();
    mountpoint_put(mp, nullptr);
    mount_hash_unlock();
    mount_tree_unlock();
    inode_unlock(dir);
}

// ---- clones and copies -------------------------------------------------------------------

mount* mount_clone(mount* old, dentry* root, unsigned flag)
{
    mount* m = alloc_mount_record(old->mnt_source);
    if (!m)
        return ERR_PTR<mount>(-ENOMEM);
    // These copies do not join old's peer group, so they must not carry its identifier. Other
    // copies inherit it, and MCOPY_MAKE_SHARED allocates one where there is none to inherit.
    if (flag & (MCOPY_SLAVE | MCOPY_PRIVATE | MCOPY_SHARED_TO_SLAVE))
        m->mnt_group_id = 0;
    else
        m->mnt_group_id = old->mnt_group_id;
    if ((flag & MCOPY_MAKE_SHARED) && !m->mnt_group_id) {
        int err = group_id_alloc(m);
        if (err) {
            mntput(&m->mnt);
            return ERR_PTR<mount>(err);
        }
    }

    superblock* sb = old->mnt.mnt_sb;
    // Flags not masked here pass to the clone, including MFLAG_LOCKED, which is why
    // mount_loopback_copy clears that one on its result.
    m->mnt.mnt_flags = old->mnt.mnt_flags & ~(MFLAG_WRITE_HOLD | MFLAG_MARKED | MFLAG_INTERNAL);
    atomic_inc(&sb->s_active);
    m->mnt.mnt_sb = sb;
    m->mnt.mnt_root = dget(root);
    m->mnt_mountpoint = m->mnt.mnt_root;
    // Being its own parent marks a mount that is attached nowhere. mount_commit_tree insists that
    // this has changed by the time it runs.
    m->mnt_parent = m;
    mount_hash_lock();
    list_push_back(&m->mnt_sb_link, &sb->s_mounts);
    mount_hash_unlock();

    // MCOPY_SHARED_TO_SLAVE makes a slave only when old is shared. With an unshared old and no
    // MCOPY_PRIVATE, the next branch runs instead: the clone takes over old's master, if there is
    // one, and joins no peer ring unless it is to be made shared.
    if ((flag & MCOPY_SLAVE) || ((flag & MCOPY_SHARED_TO_SLAVE) && mount_is_shared(old))) {
        list_push_front(&m->mnt_slave_link, &old->mnt_slaves);
        m->mnt_master = old;
        m->mnt.mnt_flags &= ~MFLAG_SHARED;
    } else if (!(flag & MCOPY_PRIVATE)) {
        if ((flag & MCOPY_MAKE_SHARED) || mount_is_shared(old))
            list_push_front(&m->mnt_peers, &old->mnt_peers);
        if (mount_is_slave(old))
            list_push_front(&m->mnt_slave_link, &old->mnt_slave_link);
        m->mnt_master = old->mnt_master;
    } else {
        m->mnt.mnt_flags &= ~MFLAG_SHARED;
    }
    // Shared and unbindable exclude each other, so an unbindable flag inherited from old has to
    // go. Combined with MCOPY_SLAVE, this gives a mount that receives from old and is also shared
    // under an identifier of its own.
    if (flag & MCOPY_MAKE_SHARED) {
        m->mnt.mnt_flags |= MFLAG_SHARED;
        m->mnt.mnt_flags &= ~MFLAG_UNBINDABLE;
    }
    if ((flag & MCOPY_EXPIRE) && !list_empty(&old->mnt_expiry_link))
        list_push_front(&m->mnt_expiry_link, &old->mnt_expiry_link);
    return m;
}

mount* mount_copy_tree(mount* mnt, dentry* d, unsigned flag)
{
    if (!(flag & MCOPY_UNBINDABLE) && is_unbindable(mnt))
        return ERR_PTR<mount>(-EINVAL);
    if (!(flag & MCOPY_NS_FILE) && is_mount_ns_file(d))
        return ERR_PTR<mount>(-EINVAL);

    mount* res = mount_clone(mnt, d, flag);
    if (IS_ERR(res))
        return res;
    res->mnt_mountpoint = mnt->mnt_mountpoint;

    // p and q move in step: q is the copy of p throughout the walk.
    mount* p = mnt;
    mount* q = res;
    for (mount* r : list_entries(&mnt->mnt_children, &mount::mnt_sibling)) {
        // A child mounted outside d cannot be reached from the copy's root, so its branch is left
        // out.
        if (!is_subdir(r->mnt_mountpoint, d))
            continue;
        for (mount* s = r; s; s = mount_next_in_tree(s, r)) {
            if (!(flag & MCOPY_UNBINDABLE) && is_unbindable(s)) {
                if (s->mnt.mnt_flags & MFLAG_LOCKED) {
                    // It hides what lies beneath it: the copy may not show that.
                    q = ERR_PTR<mount>(-EPERM);
                    goto fail;
                }
                // Moving s to the end of its subtree makes the loop's own step go on behind the
                // skipped branch.
                s = last_in_subtree(s);
                continue;
            }
            if (!(flag & MCOPY_NS_FILE) && is_mount_ns_file(s->mnt.mnt_root)) {
                s = last_in_subtree(s);
                continue;
            }
            // Climbs until q is the copy of s's parent. If A holds B and C, and B holds D, then
            // after D is copied the next s is C: p goes from D through B to A while q goes through
            // their copies, so C's copy lands under A's copy.
            while (p != s->mnt_parent) {
                p = p->mnt_parent;
                q = q->mnt_parent;
            }
            p = s;
            mount* parent = q;
            q = mount_clone(p, p->mnt.mnt_root, flag);
            if (IS_ERR(q))
                goto fail;
            mount_hash_lock();
            // The copies form a ring with res through mnt_list, which mount_commit_tree later
            // turns into a list and hands to the namespace.
            list_push_back(&q->mnt_list, &res->mnt_list);
            mount_attach(q, parent, p->mnt_mp);
            mount_hash_unlock();
        }
    }
    return res;

fail:
    // The copies made so far hang below res, so unmounting res takes them all. By now q holds the
    // error pointer, not a mount.
    mount_hash_lock();
    mount_umount_tree(res, UMOUNT_TREE_SYNC);
    mount_hash_unlock();
    return q;
}

void mount_lock_tree_flags(mount* mnt)
{
    for (mount* p = mnt; p; p = mount_next_in_tree(p, mnt)) {
        // Each restriction in force gets a lock beside it, while one that is not set remains free
        // to be added later. The atime setting is locked whatever its value.
        u32 flags = p->mnt.mnt_flags | MFLAG_LOCK_ATIME;
        if (flags & MFLAG_READONLY)
            flags |= MFLAG_LOCK_READONLY;
        if (flags & MFLAG_NODEV)
            flags |= MFLAG_LOCK_NODEV;
        if (flags & MFLAG_NOSUID)
            flags |= MFLAG_LOCK_NOSUID;
        if (flags & MFLAG_NOEXEC)
            flags |= MFLAG_LOCK_NOEXEC;
        // Automount submounts can be expired, so they are not locked to the tree.
        if (list_empty(&p->mnt_expiry_link))
            flags |= MFLAG_LOCKED;
        p->mnt.mnt_flags = flags;
    }
}

bool mount_has_locked_children(mount* mnt, dentry* d)
{
    // Looking at direct children is enough: a copy of mnt alone exposes the directories they
    // cover, while deeper mounts sit on those children and not on mnt.
    for (mount* child : list_entries(&mnt->mnt_children, &mount::mnt_sibling)) {
        if (!is_subdir(child->mnt_mountpoint, d))
            continue;
        if (child->mnt.mnt_flags & MFLAG_LOCKED)
            return true;
    }
    return false;
}

// ---- peer-group identifiers --------------------------------------------------------------

void mount_release_group_ids(mount* mnt, mount* stop)
{
    // stop itself is excluded, and a null stop covers the whole tree. Mounts already flagged
    // shared keep their identifiers because their peers use them too.
    for (mount* p = mnt; p != stop; p = mount_next_in_tree(p, mnt)) {
        if (p->mnt_group_id && !mount_is_shared(p))
            group_id_free(p);
    }
}

int mount_assign_group_ids(mount* mnt, bool recursive)
{
    for (mount* p = mnt; p; p = recursive ? mount_next_in_tree(p, mnt) : nullptr) {
        if (!p->mnt_group_id && !mount_is_shared(p)) {
            if (group_id_alloc(p)) {
                // Undoes the mounts before p. p itself received no identifier.
                mount_release_group_ids(mnt, p);
                return -ENOMEM;
            }
        }
    }
    return 0;
}

void mount_free_group_id(mount* m)
{
    group_id_free(m);
}

// ---- namespaces' counts and events -------------------------------------------------------

void namespace_touch(mount_namespace* ns)
{
    if (!ns)
        return;
    ns->event = ++mount_event_counter;
    wake_up_interruptible(&ns->poll);
}

int namespace_count_mounts(mount_namespace* ns, mount* mnt)
{
    u32 max = READ_ONCE(sysctl_mount_max);
    u32 mounts = count_tree(mnt);
    u32 old = ns->mounts;
    u32 pending = ns->pending_mounts;
    // With a maximum of 100, 90 mounts and 5 pending, sum is 95: a tree of 5 fits and raises
    // pending to 10, while a tree of 6 gets -ENOSPC. Comparing with max - sum avoids overflow in
    // an addition, and sum < old catches a wrapped sum.
    u32 sum = old + pending;
    if (sum < old || sum > max || mounts > max - sum)
        return -ENOSPC;
    // This only reserves the room. mount_commit_tree turns the reservation into mounts, and
    // mount_attach_tree resets it to zero on failure.
    ns->pending_mounts = pending + mounts;
    return 0;
}

void mount_commit_tree(mount* mnt)
{
    mount* parent = mnt->mnt_parent;
    BUG_ON(parent == mnt);
    mount_namespace* n = parent->mnt_ns;
    // mnt's namespace link rings it with the mounts added behind it: make that ring a list.
    list_head head;
    list_push_back(&head, &mnt->mnt_list);
    for (mount* m : list_entries(&head, &mount::mnt_list))
        m->mnt_ns = n;
    list_join_back(&head, &n->list);
    n->mounts += n->pending_mounts;
    n->pending_mounts = 0;
    mount_hash_attach(mnt);
    namespace_touch(n);
}

// ---- attaching trees ---------------------------------------------------------------------

int mount_attach_tree(mount* source, mount* dest, mountpoint* dest_mp, bool moving)
{
    mount_namespace* ns = dest->mnt_ns;
    hlist_head tree_list = {};
    // Propagated copies go under what is already mounted where they land, on source's root.
    mountpoint* smp = mountpoint_get(source->mnt.mnt_root);
    if (IS_ERR(smp))
        return PTR_ERR(smp);

    int err = 0;
    // A moved tree is already counted in its namespace. A detached tree arrives with moving false
    // and is counted like a new one.
    if (!moving) {
        err = namespace_count_mounts(ns, source);
        if (err)
            goto out;
    }
    if (mount_is_shared(dest)) {
        // Identifiers must exist before the copies are made, since mount_clone passes them on to
        // copies that become peers.
        err = mount_assign_group_ids(source, true);
        if (err)
            goto out;
        err = propagate_tree(dest, dest_mp, source, &tree_list);
        mount_hash_lock();
        if (err) {
            while (!hlist_is_empty(&tree_list)) {
                mount* child = container_of(tree_list.first, &mount::mnt_hash);
                // The copies may lie in several namespaces, so each one's reservation is cancelled
                // separately before the copy is unmounted.
                child->mnt_parent->mnt_ns->pending_mounts = 0;
                mount_umount_tree(child, UMOUNT_TREE_SYNC);
            }
            mount_hash_unlock();
            // Source's mounts are flagged shared only after propagation succeeds, so the
            // identifiers assigned above are still recognised here as releasable.
            mount_release_group_ids(source, nullptr);
            goto out;
        }
        for (mount* p = source; p; p = mount_next_in_tree(p, source)) {
            p->mnt.mnt_flags |= MFLAG_SHARED;
            p->mnt.mnt_flags &= ~MFLAG_UNBINDABLE;
        }
    } else {
        mount_hash_lock();
    }

    if (moving) {
        (void)mount_unhash(source);
        mount_attach(source, dest, dest_mp);
        namespace_touch(source->mnt_ns);
    } else {
        // A detached tree's anonymous namespace lets go of it.
        if (source->mnt_ns)
            list_unlink_init(&source->mnt_ns->list);
        mount_set_mountpoint(dest, dest_mp, source);
        mount_commit_tree(source);
    }

    for (mount* child : hlist_entries_safe(&tree_list, &mount::mnt_hash)) {
        // tree_list is threaded through mnt_hash, the link that mount_commit_tree needs to hash
        // the child. It must be freed first, hence also the iterator that tolerates removal.
        hlist_unlink_init(&child->mnt_hash);
        // If q already occupies the place, it is moved onto the child's root, so the child slides
        // in beneath it. Otherwise two mounts would claim the same parent and mountpoint.
        mount* q = mount_hash_find(&child->mnt_parent->mnt, child->mnt_mountpoint);
        if (q)
            mount_change_mountpoint(child, smp, q);
        mount_namespace* caller = caller_ns();
        if (caller && child->mnt_parent->mnt_ns->user_ns != caller->user_ns)
            mount_lock_tree_flags(child);
        // Only the copy's root is unlocked. Mounts below it that were just locked remain tied to
        // it, so the receiving namespace can unmount the copy as a whole but cannot take it apart.
        child->mnt.mnt_flags &= ~MFLAG_LOCKED;
        mount_commit_tree(child);
    }
    mountpoint_put(smp, nullptr);
    mount_hash_unlock();
    return 0;

out:
    ns->pending_mounts = 0;
    mount_hash_lock();
    mountpoint_put(smp, nullptr);
    mount_hash_unlock();
    return err;
}

int mount_graft(mount* mnt, mount* p, mountpoint* mp)
{
    if (mnt->mnt.mnt_sb->s_flags & SB_NOUSER)
        return -EINVAL;
    // A directory can be mounted only on a directory, and anything else only on something that is
    // not one.
    if (d_is_dir(mp->mp_dentry) != d_is_dir(mnt->mnt.mnt_root))
        return -ENOTDIR;
    return mount_attach_tree(mnt, p, mp, false);
}

int mount_add(mount* newm, path* p, u32 flags)
{
    mountpoint* mp = lock_mount_point(p);
    if (IS_ERR(mp))
        return PTR_ERR(mp);
    // Read after lock_mount_point, which may have moved p to a mount stacked on top.
    mount* parent = real_mount(p->mnt);
    int err = -EINVAL;
    if (!in_caller_ns(parent)) {
        // An automount may land on a mount of another namespace, but never outside all.
        if (!(flags & MFLAG_SHRINKABLE) || !mount_in_some_ns(parent))
            goto unlock;
    }
    err = -EBUSY;
    // Refuses to stack a filesystem on its own root at the same place.
    if (p->mnt->mnt_sb == newm->mnt.mnt_sb && p->mnt->mnt_root == p->dentry)
        goto unlock;
    err = -EINVAL;
    if (d_is_symlink(newm->mnt.mnt_root))
        goto unlock;
    // This replaces the flags newm had instead of adding to them.
    newm->mnt.mnt_flags = flags & ~MFLAG_NEVER_INHERITED;
    err = mount_graft(newm, parent, mp);
unlock:
    unlock_mount_point(mp);
    return err;
}

mount* mount_loopback_copy(const path* source, bool recursive)
{
    mount* old = real_mount(source->mnt);
    if (is_unbindable(old))
        return ERR_PTR<mount>(-EINVAL);
    if (!in_caller_ns(old) && !is_nsfs_dentry(source->dentry))
        return ERR_PTR<mount>(-EINVAL);
    // Copying the mount without its children would uncover what the locked ones hide. A recursive
    // copy is allowed because mount_copy_tree brings them along or fails.
    if (!recursive && mount_has_locked_children(old, source->dentry))
        return ERR_PTR<mount>(-EINVAL);
    mount* m = recursive ? mount_copy_tree(old, source->dentry, MCOPY_NS_FILE)
                         : mount_clone(old, source->dentry, 0);
    if (!IS_ERR(m)) {
        mount_hash_lock();
        m->mnt.mnt_flags &= ~MFLAG_LOCKED;
        mount_hash_unlock();
    }
    return m;
}

int mount_move(const path* source, path* target)
{
    mountpoint* mp = lock_mount_point(target);
    if (IS_ERR(mp))
        return PTR_ERR(mp);
    mount* old = real_mount(source->mnt);
    mount* p = real_mount(target->mnt);
    // Parent, mountpoint and namespace are noted now because attaching overwrites them, and the
    // references tied to the old place are released afterwards.
    mount* parent = old->mnt_parent;
    mountpoint* old_mp = old->mnt_mp;
    bool attached = mnt_has_parent(old);
    mount_namespace* ns = old->mnt_ns;

    int err = -EINVAL;
    if (!in_caller_ns(p))
        goto out;
    if (!mount_in_some_ns(old))
        goto out;
    // An attached mount must come from the caller's namespace. An unattached one must be the
    // content of an anonymous namespace, which is freed once the move succeeds.
    if (attached ? !in_caller_ns(old) : !is_anon_ns(ns))
        goto out;
    if (old->mnt.mnt_flags & MFLAG_LOCKED)
        goto out;
    if (source->dentry != source->mnt->mnt_root)
        goto out;
    if (d_is_dir(target->dentry) != d_is_dir(source->dentry))
        goto out;
    if (attached && mount_is_shared(parent))
        goto out;
    // Propagation would have to copy the tree to p's peers, which unbindable mounts do not permit.
    if (mount_is_shared(p) && tree_has_unbindable(old))
        goto out;
    err = -ELOOP;
    if (tree_has_ns_loop(old))
        goto out;
    // Climbs from the target to the top of its tree. Meeting old on the way means the target lies
    // inside the tree being moved, and attaching it there would close a cycle cut off from the
    // namespace.
    for (mount* q = p;; q = q->mnt_parent) {
        if (q == old)
            goto out;
        if (!mnt_has_parent(q))
            break;
    }

    err = mount_attach_tree(old, p, mp, attached);
    if (err)
        goto out;
    list_unlink_init(&old->mnt_expiry_link);
    if (attached) {
        mount_hash_lock();
        mountpoint_put(old_mp, nullptr);
        mount_hash_unlock();
    }
out:
    unlock_mount_point(mp);
    if (!err) {
        if (attached)
            mntput(&parent->mnt);
        else
            free_mount_namespace(ns);
    }
    return err;
}

// ---- unmounting ----------------------------------------------------------------------------

void mount_umount_tree(mount* mnt, unsigned how)
{
    list_head tmp_list;
    list_init(&tmp_list);
    if (how & UMOUNT_TREE_PROPAGATE)
        propagate_mount_unlock(mnt);

    for (mount* p = mnt; p; p = mount_next_in_tree(p, mnt)) {
        p->mnt.mnt_flags |= MFLAG_UMOUNT;
        // Inserting at the front reverses the preorder: A, B, D become D, B, A. Children are
        // therefore taken down before their parents in the loop below.
        list_move_front(&p->mnt_list, &tmp_list);
    }
    // Needs its own pass, because the gathering walk still follows these sibling links.
    for (mount* p : list_entries(&tmp_list, &mount::mnt_list))
        list_unlink_init(&p->mnt_sibling);
    if (how & UMOUNT_TREE_PROPAGATE)
        propagate_umount(&tmp_list);

    while (!list_empty(&tmp_list)) {
        mount* p = list_first_entry(&tmp_list, &mount::mnt_list);
        list_unlink_init(&p->mnt_expiry_link);
        list_unlink_init(&p->mnt_list);
        if (mount_in_some_ns(p)) {
            mount_namespace* ns = p->mnt_ns;
            ns->mounts--;
            // The callers count the request once; every affected namespace sees that value.
            if (ns->event != mount_event_counter) {
                ns->event = mount_event_counter;
                wake_up_interruptible(&ns->poll);
            }
        }
        p->mnt_ns = nullptr;
        if (how & UMOUNT_TREE_SYNC)
            p->mnt.mnt_flags |= MFLAG_SYNC_UMOUNT;
        bool disconnect = disconnects(p, how);
        if (mnt_has_parent(p)) {
            // The child gives up its share of the parent's count even when it stays linked below.
            p->mnt_parent->mnt_count--;
            if (!disconnect)
                list_push_back(&p->mnt_sibling, &p->mnt_parent->mnt_children);
            else
                mount_detach_and_put(p);
        }
        mount_change_propagation(p, PROPAGATION_PRIVATE);
        // A mount that stays connected is not collected here. mount_detach_all_on can detach and
        // collect it later.
        if (disconnect)
            hlist_push_front(&p->mnt_umount_link, &unmounted_mounts);
    }
}

namespace {

// Unmounts the unused automount submounts below mnt, deepest first, until none is left.
void shrink_submounts(mount* mnt)
{
    list_head graveyard;
    list_init(&graveyard);
    for (;;) {
        // Only leaves are taken in each round. Once they are gone their parents may have become
        // leaves, so the outer loop scans again until a round finds nothing.
        for (mount* p = mount_next_in_tree(mnt, mnt); p; p = mount_next_in_tree(p, mnt)) {
            if (!(p->mnt.mnt_flags & MFLAG_SHRINKABLE) || !list_empty(&p->mnt_children))
                continue;
            if (propagate_mount_busy(p, 1))
                continue;
            // The expiry link doubles as the graveyard link. mount_umount_tree unlinks it, which
            // is what lets the loop below finish.
            list_move_back(&p->mnt_expiry_link, &graveyard);
        }
        if (list_empty(&graveyard))
            return;
        while (!list_empty(&graveyard)) {
            mount* m = list_first_entry(&graveyard, &mount::mnt_expiry_link);
            namespace_touch(m->mnt_ns);
            mount_umount_tree(m, UMOUNT_TREE_PROPAGATE | UMOUNT_TREE_SYNC);
        }
    }
}

}  // namespace

int mount_umount(mount* mnt, int flags)
{
    superblock* sb = mnt->mnt.mnt_sb;
    task_fs_info* fs = current->fs;
    bool is_root = fs && fs->root.mnt == &mnt->mnt;

    if (flags & UMOUNT_REQ_EXPIRE) {
        if (is_root || (flags & (UMOUNT_REQ_FORCE | UMOUNT_REQ_DETACH)))
            return -EINVAL;
        // The tree's reference and the caller's.
        if (READ_ONCE(mnt->mnt_count) != 2)
            return -EBUSY;
        // The first request only sets the mark and returns -EAGAIN. A later request that finds it
        // still set goes on to unmount.
        if (!__atomic_exchange_n(&mnt->mnt_expiry_mark, 1, __ATOMIC_RELAXED))
            return -EAGAIN;
    }
    if ((flags & UMOUNT_REQ_FORCE) && sb->s_op && sb->s_op->umount_begin)
        sb->s_op->umount_begin(sb);

    if (is_root && !(flags & UMOUNT_REQ_DETACH)) {
        // Unmounting the root makes it read-only instead.
        if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
            return -EPERM;
        int ret = 0;
        down_write(&sb->s_umount);
        if (!sb_rdonly(sb)) {
            fs_context* fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY, SB_RDONLY);
            if (IS_ERR(fc)) {
                ret = PTR_ERR(fc);
            } else {
                ret = parse_mount_data_blob(fc, nullptr);
                if (!ret)
                    ret = reconfigure_superblock(fc);
                put_fs_context(fc);
            }
        }
        up_write(&sb->s_umount);
        return ret;
    }

    int ret = -EINVAL;
    mount_tree_lock();
    mount_hash_lock();
    // Tested with both locks held, so the flag cannot change between this test and the unmount.
    if (mnt->mnt.mnt_flags & MFLAG_LOCKED)
        goto out;
    mount_event_counter++;
    if (flags & UMOUNT_REQ_DETACH) {
        // An empty mnt_list means the mount has already been taken out of its namespace, perhaps
        // while this call waited for the lock. That still counts as success.
        if (!list_empty(&mnt->mnt_list))
            mount_umount_tree(mnt, UMOUNT_TREE_PROPAGATE);
        ret = 0;
    } else {
        // Unused automounts go first, since each child holds a count on its parent and would make
        // mnt look busy.
        shrink_submounts(mnt);
        ret = -EBUSY;
        // The 2 allows for the tree's reference and the caller's; anything beyond that is a user.
        if (!propagate_mount_busy(mnt, 2)) {
            if (!list_empty(&mnt->mnt_list))
                mount_umount_tree(mnt, UMOUNT_TREE_PROPAGATE | UMOUNT_TREE_SYNC);
            ret = 0;
        }
    }
out:
    mount_hash_unlock();
    mount_tree_unlock();
    return ret;
}

void mount_detach_all_on(dentry* d)
{
    mount_tree_lock();
    mount_hash_lock();
    mountpoint* mp = (d->d_flags & DENTRY_MOUNTED) ? mountpoint_lookup(d) : nullptr;
    if (mp) {
        // The extra count keeps mp valid while its last mount leaves, as the loop condition reads
        // it again afterwards.
        mp->mp_count++;
        mount_event_counter++;
        while (!hlist_is_empty(&mp->mp_mounts)) {
            mount* m = container_of(mp->mp_mounts.first, &mount::mnt_mp_link);
            if (m->mnt.mnt_flags & MFLAG_UMOUNT) {
                // Already being unmounted (lazily): only its place goes.
                mount_detach_and_put(m);
                hlist_push_front(&m->mnt_umount_link, &unmounted_mounts);
            } else {
                // The parent is not being unmounted, so m itself is detached and leaves mp_mounts,
                // while mounts below m stay connected to it.
                mount_umount_tree(m, UMOUNT_TREE_CONNECTED);
            }
        }
        mountpoint_put(mp, nullptr);
    }
    mount_hash_unlock();
    mount_tree_unlock();
}

// ---- expiry ------------------------------------------------------------------------------

void mnt_set_expiry(mount_public* mnt, list_head* expiry_list)
{
    mount_tree_lock();
    list_push_back(&real_mount(mnt)->mnt_expiry_link, expiry_list);
    mount_tree_unlock();
}

void mark_mounts_for_expiry(list_head* expiry_list)
{
    if (list_empty(expiry_list))
        return;
    list_head graveyard;
    list_init(&graveyard);
    mount_tree_lock();
    mount_hash_lock();
    for (mount* m : list_entries_safe(expiry_list, &mount::mnt_expiry_link)) {
        // A mount needs two sweeps to expire: the first sets the mark, and a later one that finds
        // it still set may collect the mount if it is not busy.
        if (!__atomic_exchange_n(&m->mnt_expiry_mark, 1, __ATOMIC_RELAXED))
            continue;
        if (propagate_mount_busy(m, 1))
            continue;
        list_move_back(&m->mnt_expiry_link, &graveyard);
    }
    while (!list_empty(&graveyard)) {
        mount* m = list_first_entry(&graveyard, &mount::mnt_expiry_link);
        namespace_touch(m->mnt_ns);
        mount_umount_tree(m, UMOUNT_TREE_PROPAGATE | UMOUNT_TREE_SYNC);
    }
    mount_hash_unlock();
    mount_tree_unlock();
}

int mount_finish_automount(mount_public* m, path* p)
{
    mount* mnt = real_mount(m);
    // The caller's reference and the one the tree takes over.
    BUG_ON(mnt->mnt_count < 2);
    int err;
    if (m->mnt_sb == p->mnt->mnt_sb && m->mnt_root == p->dentry)
        err = -ELOOP;
    else
        err = mount_add(mnt, p, p->mnt->mnt_flags | MFLAG_SHRINKABLE);
    if (!err)
        return 0;
    // Taken off the expiry list before the references go, so that a later sweep cannot find a
    // mount that has been released. Both references counted above are dropped here on failure, so
    // the caller must not use m afterwards.
    if (!list_empty(&mnt->mnt_expiry_link)) {
        mount_tree_lock();
        list_unlink_init(&mnt->mnt_expiry_link);
        mount_tree_unlock();
    }
    mntput(m);
    mntput(m);
    return err;
}

bool may_umount_tree(mount_public* m)
{
    mount* mnt = real_mount(m);
    int actual = 0;
    int minimum = 0;
    mount_hash_lock();
    for (mount* p = mnt; p; p = mount_next_in_tree(p, mnt)) {
        actual += p->mnt_count;
        // An idle tree of n mounts has n references from the tree, n - 1 from children on their
        // parents and one from the caller, 2n in all. For a mount with two children the counts are
        // 4, 1 and 1, which make 6. Only the sum is compared.
        minimum += 2;
    }
    mount_hash_unlock();
    return actual <= minimum;
}

bool may_umount(mount_public* mnt)
{
    // Holding the semaphore for reading is enough, as nothing in the tree is changed. The answer
    // may be out of date once the locks are dropped.
    down_read(&mount_tree_sem);
    mount_hash_lock();
    bool busy = propagate_mount_busy(real_mount(mnt), 2);
    mount_hash_unlock();
    up_read(&mount_tree_sem);
    return !busy;
}

// ---- detached trees ------------------------------------------------------------------------

void dissolve_detached_mount(mount_public* m)
{
    mount* mnt = real_mount(m);
    mount_namespace* ns = nullptr;
    mount_tree_lock();
    mount_hash_lock();
    // Attached meanwhile (or never in a namespace): nothing to dissolve.
    if (mount_in_some_ns(mnt) && is_anon_ns(mnt->mnt_ns)) {
        // Saved before the unmount, which clears mnt_ns. The namespace is freed only after both
        // locks are released.
        ns = mnt->mnt_ns;
        mount_umount_tree(mnt, UMOUNT_TREE_CONNECTED);
    }
    mount_hash_unlock();
    mount_tree_unlock();
    if (ns)
        free_mount_namespace(ns);
}

void mount_drop_collected(mount* m)
{
    mount_tree_lock();
    mount_hash_lock();
    // With no flags set, nothing propagates, and locked submounts stay connected to their
    // unmounted parents while the others are detached.
    mount_umount_tree(m, 0);
    mount_hash_unlock();
    mount_tree_unlock();
}

}  // namespace varnu
