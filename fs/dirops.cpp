// Directory operations: the checks every create, link, unlink, rmdir and rename shares, the
// call into the directory inode's operation, and keeping the dentry cache in step with it.
// Also the rename lock order and reading link bodies.
#include <varnu/dirops.h>

#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>
#include <varnu/bpf_cgroup_progs.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/filelock.h>
#include <varnu/fsnotify.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

#include "mount.h"

namespace varnu {

namespace {

// What a new object's mode may carry: permissions with set-id and sticky bits; a directory
// gets no set-id bits from the caller.
constexpr u16 MODE_BITS = 07777;
constexpr u16 DIR_MODE_BITS = 01777;

bool has_unmapped_id(const inode* in)
{
    return !uid_valid(in->i_uid) || !gid_valid(in->i_gid);
}

// The creation check of every operation that adds a name.
int dir_may_create(inode* dir, dentry* child)
{
    if (child->d_inode)
        return -EEXIST;
    if (dir->i_flags & S_DEAD)
        return -ENOENT;
    user_namespace* ns = dir->i_sb->s_user_ns;
    if (!kuid_has_mapping(ns, current_fsuid()) || !kgid_has_mapping(ns, current_fsgid()))
        return -EOVERFLOW;
    return inode_permission(dir, PERM_WRITE | PERM_EXEC);
}

// The deletion check of every operation that removes or replaces a name.
int dir_may_delete(inode* dir, dentry* victim, bool isdir)
{
    if (d_is_negative(victim))
        return -ENOENT;
    inode* in = victim->d_inode;
    BUG_ON(!in);
    BUG_ON(victim->d_parent->d_inode != dir);
    if (has_unmapped_id(in))
        return -EOVERFLOW;
    int err = inode_permission(dir, PERM_WRITE | PERM_EXEC);
    if (err)
        return err;
    if (dir->i_flags & S_APPEND)
        return -EPERM;
    if (((dir->i_mode & S_ISVTX) && __check_sticky(dir, in)) ||
        (in->i_flags & (S_APPEND | S_IMMUTABLE | S_SWAPFILE)))
        return -EPERM;
    if (isdir) {
        if (!d_is_dir(victim))
            return -ENOTDIR;
        if (d_is_root(victim))
            return -EBUSY;
    } else if (d_is_dir(victim)) {
        return -EISDIR;
    }
    if (dir->i_flags & S_DEAD)
        return -ENOENT;
    if (victim->d_flags & DENTRY_RENAMED_KEEP)
        return -EBUSY;
    return 0;
}

// Breaks a delegation on the inode without waiting. While the break is in progress the
// caller gets the inode (referenced) to wait on outside its locks.
int try_break_deleg(inode* in, inode** delegated)
{
    int err = break_deleg(in, O_WRONLY | O_NONBLOCK);
    if (err == -EWOULDBLOCK && delegated) {
        ihold(in);
        *delegated = in;
    }
    return err;
}

// After a removal succeeded: nothing may be mounted on the name any more, and what is
// mounted there now goes.
void dentry_no_more_mounts(dentry* d)
{
    d->d_flags |= DENTRY_NO_MOUNT;
    if (d->d_flags & DENTRY_MOUNTED)
        mount_detach_all_on(d);
}

// A directory that is gone: nothing may be created in it, its cached children go.
void dentry_dir_gone(dentry* d)
{
    shrink_dcache_parent(d);
    d->d_inode->i_flags |= S_DEAD;
}

}  // namespace

int vfs_create(inode* dir, dentry* d, u16 mode, bool want_excl)
{
    int err = dir_may_create(dir, d);
    if (err)
        return err;
    if (!dir->i_op->create)
        return -EACCES;
    mode = u16((mode & MODE_BITS) | S_IFREG);
    err = dir->i_op->create(dir, d, mode, want_excl);
    if (!err)
        fsnotify_create(dir, d);
    return err;
}

int vfs_mkobj(dentry* d, u16 mode, int (*make)(dentry* d, u16 mode, void* arg), void* arg)
{
    inode* dir = d->d_parent->d_inode;
    int err = dir_may_create(dir, d);
    if (err)
        return err;
    mode = u16((mode & MODE_BITS) | S_IFREG);
    err = make(d, mode, arg);
    if (!err)
        fsnotify_create(dir, d);
    return err;
}

int vfs_mkdir(inode* dir, dentry* d, u16 mode)
{
    int err = dir_may_create(dir, d);
    if (err)
        return err;
    if (!dir->i_op->mkdir)
        return -EPERM;
    mode &= DIR_MODE_BITS;
    u32 max_links = dir->i_sb->s_max_links;
    if (max_links && dir->i_nlink >= max_links)
        return -EMLINK;
    err = dir->i_op->mkdir(dir, d, mode);
    if (!err)
        fsnotify_mkdir(dir, d);
    return err;
}

int vfs_mknod(inode* dir, dentry* d, u16 mode, dev_t dev)
{
    int err = dir_may_create(dir, d);
    if (err)
        return err;
    // Device nodes open hardware: only those allowed to may make them.
    if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
        return -EPERM;
    err = cgroup_bpf_dev_node_check(mode, dev, DEV_ACCESS_MKNOD);
    if (err)
        return err;
    if (!dir->i_op->mknod)
        return -EPERM;
    err = dir->i_op->mknod(dir, d, mode, dev);
    if (!err)
        fsnotify_create(dir, d);
    return err;
}

int vfs_symlink(inode* dir, dentry* d, const char* target)
{
    int err = dir_may_create(dir, d);
    if (err)
        return err;
    if (!dir->i_op->symlink)
        return -EPERM;
    err = dir->i_op->symlink(dir, d, target);
    if (!err)
        fsnotify_create(dir, d);
    return err;
}

int vfs_whiteout(inode* dir, dentry* d)
{
    int err = dir_may_create(dir, d);
    if (err)
        return err;
    if (!dir->i_op->mknod)
        return -EPERM;
    return dir->i_op->mknod(dir, d, S_IFCHR | 0, 0);
}

int vfs_link(dentry* old_dentry, inode* dir, dentry* new_dentry, inode** delegated_inode)
{
    inode* in = old_dentry->d_inode;
    if (!in)
        return -ENOENT;
    int err = dir_may_create(dir, new_dentry);
    if (err)
        return err;
    if (dir->i_sb != in->i_sb)
        return -EXDEV;
    if (in->i_flags & (S_APPEND | S_IMMUTABLE))
        return -EPERM;
    // A new name for an inode whose owner cannot be expressed would hide who owns it.
    if (has_unmapped_id(in))
        return -EPERM;
    if (!dir->i_op->link)
        return -EPERM;
    if (S_ISDIR(in->i_mode))
        return -EPERM;

    inode_lock(in);
    u32 max_links = in->i_sb->s_max_links;
    if (in->i_nlink == 0 && !(in->i_state & I_LINKABLE))
        err = -ENOENT;
    else if (max_links && in->i_nlink >= max_links)
        err = -EMLINK;
    else {
        err = try_break_deleg(in, delegated_inode);
        if (!err)
            err = dir->i_op->link(old_dentry, dir, new_dentry);
    }
    if (!err && (in->i_state & I_LINKABLE))
        in->i_state &= ~I_LINKABLE;
    inode_unlock(in);
    if (!err)
        fsnotify_link(dir, in, new_dentry);
    return err;
}

int vfs_unlink(inode* dir, dentry* d, inode** delegated_inode)
{
    int err = dir_may_delete(dir, d, false);
    if (err)
        return err;
    if (!dir->i_op->unlink)
        return -EPERM;
    inode* target = d->d_inode;
    inode_lock(target);
    if (mount_is_local_mountpoint(d)) {
        err = -EBUSY;
    } else {
        err = try_break_deleg(target, delegated_inode);
        if (!err)
            err = dir->i_op->unlink(dir, d);
        if (!err)
            dentry_no_more_mounts(d);
    }
    inode_unlock(target);
    // A name kept by a rename in progress stays where it is.
    if (!err && !(d->d_flags & DENTRY_RENAMED_KEEP)) {
        fsnotify_link_count(target);
        ihold(target);
        d_delete(d);
        fsnotify_delete(dir, target, d);
        iput(target);
    } else if (!err) {
        fsnotify_delete(dir, target, d);
    }
    return err;
}

int vfs_rmdir(inode* dir, dentry* d)
{
    int err = dir_may_delete(dir, d, true);
    if (err)
        return err;
    if (!dir->i_op->rmdir)
        return -EPERM;
    dget(d);
    inode* victim = d->d_inode;
    inode_lock(victim);
    if (mount_is_local_mountpoint(d)) {
        err = -EBUSY;
    } else {
        err = dir->i_op->rmdir(dir, d);
        if (!err) {
            dentry_dir_gone(d);
            dentry_no_more_mounts(d);
        }
    }
    inode_unlock(victim);
    if (!err) {
        d_delete(d);
        fsnotify_delete(dir, victim, d);
    }
    dput(d);
    return err;
}

int vfs_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry,
               inode** delegated_inode, unsigned flags)
{
    inode* source = old_dentry->d_inode;
    inode* target = new_dentry->d_inode;
    bool is_dir = d_is_dir(old_dentry);
    bool new_is_dir = false;
    u32 max_links = new_dir->i_sb->s_max_links;

    // Two names of one inode: nothing to do.
    if (source == target)
        return 0;
    int err = dir_may_delete(old_dir, old_dentry, is_dir);
    if (err)
        return err;
    if (!target) {
        err = dir_may_create(new_dir, new_dentry);
    } else {
        new_is_dir = d_is_dir(new_dentry);
        if (!(flags & RENAME_EXCHANGE))
            err = dir_may_delete(new_dir, new_dentry, is_dir);
        else
            err = dir_may_delete(new_dir, new_dentry, new_is_dir);
    }
    if (err)
        return err;
    if (!old_dir->i_op->rename)
        return -EPERM;
    // A directory that changes parent changes its own "..".
    if (new_dir != old_dir) {
        if (is_dir) {
            err = inode_permission(source, PERM_WRITE);
            if (err)
                return err;
        }
        if ((flags & RENAME_EXCHANGE) && new_is_dir) {
            err = inode_permission(target, PERM_WRITE);
            if (err)
                return err;
        }
    }

    // The name the watchers of the old directory are told, as it was before the move.
    dentry_name_snapshot old_name;
    take_dentry_name_snapshot(&old_name, old_dentry);
    dget(new_dentry);
    bool lock_both = !is_dir || (flags & RENAME_EXCHANGE);
    if (lock_both)
        lock_two_nondirectories(source, target);
    else if (target)
        inode_lock(target);

    if (mount_is_local_mountpoint(old_dentry) || mount_is_local_mountpoint(new_dentry)) {
        err = -EBUSY;
        goto out;
    }
    if (max_links && new_dir != old_dir) {
        if (is_dir && !new_is_dir && new_dir->i_nlink >= max_links) {
            err = -EMLINK;
            goto out;
        }
        if ((flags & RENAME_EXCHANGE) && !is_dir && new_is_dir &&
            old_dir->i_nlink >= max_links) {
            err = -EMLINK;
            goto out;
        }
    }
    if (!is_dir) {
        err = try_break_deleg(source, delegated_inode);
        if (err)
            goto out;
    }
    if (target && !new_is_dir) {
        err = try_break_deleg(target, delegated_inode);
        if (err)
            goto out;
    }
    err = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry, flags);
    if (err)
        goto out;
    if (!(flags & RENAME_EXCHANGE) && target) {
        if (is_dir)
            dentry_dir_gone(new_dentry);
        dentry_no_more_mounts(new_dentry);
    }
    if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_MOVES_DENTRY)) {
        if (!(flags & RENAME_EXCHANGE))
            d_move(old_dentry, new_dentry);
        else
            dentry_exchange(old_dentry, new_dentry);
    }
out:
    if (lock_both)
        unlock_two_nondirectories(source, target);
    else if (target)
        inode_unlock(target);
    if (!err) {
        fsnotify_move(old_dir, new_dir, &old_name.name, is_dir,
                      (flags & RENAME_EXCHANGE) ? nullptr : target, old_dentry);
        if (flags & RENAME_EXCHANGE)
            fsnotify_move(new_dir, old_dir, &old_dentry->d_name, new_is_dir, nullptr, new_dentry);
    }
    release_dentry_name_snapshot(&old_name);
    dput(new_dentry);
    return err;
}

dentry* lock_rename(dentry* p1, dentry* p2)
{
    if (p1 == p2) {
        inode_lock(p1->d_inode);
        return nullptr;
    }
    mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
    dentry* trap = dentry_ancestor(p2, p1);
    if (trap) {
        inode_lock(p2->d_inode);
        inode_lock(p1->d_inode);
        return trap;
    }
    trap = dentry_ancestor(p1, p2);
    inode_lock(p1->d_inode);
    inode_lock(p2->d_inode);
    return trap;
}

void unlock_rename(dentry* p1, dentry* p2)
{
    inode_unlock(p1->d_inode);
    if (p1 != p2) {
        inode_unlock(p2->d_inode);
        mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
    }
}

// ---- link bodies ----

const char* vfs_get_link(dentry* d, delayed_release* done)
{
    inode* in = d->d_inode;
    if (!in || !d_is_symlink(d))
        return ERR_PTR<const char>(-EINVAL);
    return in->i_op->get_link(d, in, done);
}

int readlink_copy(char __user* buffer, int buflen, const char* link)
{
    if (IS_ERR(link))
        return int(PTR_ERR(link));
    int len = int(strlen(link));
    if (len > buflen)
        len = buflen;
    if (user_copy_out(buffer, link, size_t(len)))
        return -EFAULT;
    return len;
}

int vfs_readlink(dentry* d, char __user* buffer, int buflen)
{
    inode* in = d->d_inode;
    if (!(in->i_opflags & INODE_OP_DEFAULT_READLINK)) {
        if (in->i_op->readlink)
            return in->i_op->readlink(d, buffer, buflen);
        if (!d_is_symlink(d))
            return -EINVAL;
        in->i_opflags |= INODE_OP_DEFAULT_READLINK;
    }
    const char* link = in->i_link;
    delayed_release done = {};
    if (!link) {
        link = in->i_op->get_link(d, in, &done);
        if (IS_ERR(link))
            return int(PTR_ERR(link));
    }
    int res = readlink_copy(buffer, buflen, link);
    do_delayed_release(&done);
    return res;
}

}  // namespace varnu
