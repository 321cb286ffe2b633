// Attribute changes: notify_change, the one entry point through which owner, group, mode,
// size and times of an inode change; the checks (setattr_prepare, inode_newsize_ok) and the
// store (setattr_copy) that file systems build their setattr from; and the copies between
// the inodes of a stacked file system.
//
// File locks (and so delegations) are not built yet: their calls go through
// fs/xattr_placeholders.h, which breaks nothing.
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/fsnotify.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/namei.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/stat.h>
#include <varnu/super.h>
#include <varnu/user_namespace.h>

#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/resource.h>

#include "xattr_placeholders.h"

namespace varnu {

namespace {

constexpr int MASK_WRITE = 2;

bool kills_sgid(u16 mode)
{
    return (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP);
}

// What a watcher is told of a change that succeeded; 0 for nothing.
u32 change_event_mask(const inode* ino, u32 valid)
{
    u32 mask = 0;
    if (valid & (ATTR_UID | ATTR_GID | ATTR_MODE))
        mask |= FSN_ATTRIB;
    if (valid & ATTR_SIZE)
        mask |= FSN_MODIFY;
    if ((valid & (ATTR_ATIME | ATTR_MTIME)) == (ATTR_ATIME | ATTR_MTIME))
        mask |= FSN_ATTRIB;
    else if (valid & ATTR_ATIME)
        mask |= FSN_ACCESS;
    else if (valid & ATTR_MTIME)
        mask |= FSN_MODIFY;
    if (mask && inode_is_dir(ino))
        mask |= FSN_ISDIR;
    return mask;
}

// The caller may take the inode as owner: it owns it already and keeps the owner, or has
// CAP_CHOWN over the inode, or the inode has no valid owner and the caller has CAP_CHOWN where
// the superblock belongs.
bool chown_ok(const inode* ino, kuid_t uid)
{
    if (uid_eq(current_fsuid(), ino->i_uid) && uid_eq(uid, ino->i_uid))
        return true;
    if (capable_wrt_inode_uidgid(ino, CAP_CHOWN))
        return true;
    return !uid_valid(ino->i_uid) && ns_capable(ino->i_sb->s_user_ns, CAP_CHOWN);
}

bool chgrp_ok(const inode* ino, kgid_t gid)
{
    if (uid_eq(current_fsuid(), ino->i_uid) && (in_group_p(gid) || gid_eq(gid, ino->i_gid)))
        return true;
    if (capable_wrt_inode_uidgid(ino, CAP_CHOWN))
        return true;
    return !gid_valid(ino->i_gid) && ns_capable(ino->i_sb->s_user_ns, CAP_CHOWN);
}

}  // namespace

int notify_change(dentry* d, iattr* attr, inode** delegated_inode)
{
    inode* ino = d_inode(d);
    u16 mode = ino->i_mode;
    u32 valid = attr->ia_valid;

    WARN_ON_ONCE(!rwsem_is_locked(&ino->i_rwsem));

    if ((valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) &&
        (ino->i_flags & (S_IMMUTABLE | S_APPEND)))
        return -EPERM;
    if (valid & ATTR_TOUCH) {
        if (ino->i_flags & S_IMMUTABLE)
            return -EPERM;
        if (!inode_owner_or_capable(ino)) {
            int err = inode_permission(ino, MASK_WRITE);
            if (err)
                return err;
        }
    }
    // A mode that brings privileges back needs the checks again on the next write.
    if ((valid & ATTR_MODE) && ((attr->ia_mode & S_ISUID) || kills_sgid(attr->ia_mode)))
        ino->i_flags &= ~S_NOSEC;

    timespec64 now = current_time(ino);
    attr->ia_ctime = now;
    attr->ia_atime = (valid & ATTR_ATIME_SET) ? timestamp_truncate(attr->ia_atime, ino) : now;
    attr->ia_mtime = (valid & ATTR_MTIME_SET) ? timestamp_truncate(attr->ia_mtime, ino) : now;

    if (valid & ATTR_KILL_PRIV) {
        int err = cap_inode_has_caps_xattr(d);
        if (err < 0)
            return err;
        if (!err)
            valid &= ~ATTR_KILL_PRIV;
    }

    BUG_ON((valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) && (valid & ATTR_MODE));
    if ((valid & ATTR_KILL_SUID) && (mode & S_ISUID)) {
        valid |= ATTR_MODE;
        attr->ia_mode = u16(mode & ~S_ISUID);
    }
    if ((valid & ATTR_KILL_SGID) && kills_sgid(mode)) {
        if (!(valid & ATTR_MODE)) {
            valid |= ATTR_MODE;
            attr->ia_mode = mode;
        }
        attr->ia_mode = u16(attr->ia_mode & ~S_ISGID);
    }
    attr->ia_valid = valid;
    if (!(valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)))
        return 0;

    // Ids the superblock cannot store, now or after the change, would be written back wrong.
    user_namespace* ns = ino->i_sb->s_user_ns;
    if ((valid & ATTR_UID) && !kuid_has_mapping(ns, attr->ia_uid))
        return -EOVERFLOW;
    if ((valid & ATTR_GID) && !kgid_has_mapping(ns, attr->ia_gid))
        return -EOVERFLOW;
    if (!(valid & ATTR_UID) && !uid_valid(ino->i_uid))
        return -EOVERFLOW;
    if (!(valid & ATTR_GID) && !gid_valid(ino->i_gid))
        return -EOVERFLOW;

    // Delegations are broken without blocking under the caller's lock; the caller waits
    // for a delegation only after unlocking, and then retries.
    int err = break_deleg(ino, O_WRONLY | O_NONBLOCK);
    if (err == -EWOULDBLOCK && delegated_inode) {
        ihold(ino);
        *delegated_inode = ino;
        return err;
    }
    if (err)
        return err;

    err = ino->i_op->setattr ? ino->i_op->setattr(d, attr) : simple_setattr(d, attr);
    if (!err) {
        u32 mask = change_event_mask(ino, valid);
        if (mask)
            fsnotify_attrib_change(d, mask);
    }
    return err;
}

int wait_for_delegation(inode* delegated)
{
    int err = break_deleg(delegated, O_WRONLY);
    iput(delegated);
    return err;
}

int inode_newsize_ok(const inode* ino, s64 offset)
{
    if (ino->i_size < offset) {
        // The task's file-size limit; the signal that goes with exceeding it waits for signal
        // delivery, the error does not.
        unsigned long limit = current->signal->rlim[RLIMIT_FSIZE].rlim_cur;
        if (limit != RLIM_INFINITY && u64(offset) > u64(limit))
            return -EFBIG;
        if (offset > ino->i_sb->s_maxbytes)
            return -EFBIG;
        return 0;
    }
    // An active swap file's blocks are in use by the swapper: it may not shrink.
    if (ino->i_flags & S_SWAPFILE)
        return -ETXTBSY;
    return 0;
}

int setattr_prepare(dentry* d, iattr* attr)
{
    inode* ino = d_inode(d);
    u32 valid = attr->ia_valid;

    // A size the file cannot have is refused even to the kernel's own changes.
    if (valid & ATTR_SIZE) {
        int err = inode_newsize_ok(ino, attr->ia_size);
        if (err)
            return err;
    }
    if (!(valid & ATTR_FORCE)) {
        if ((valid & ATTR_UID) && !chown_ok(ino, attr->ia_uid))
            return -EPERM;
        if ((valid & ATTR_GID) && !chgrp_ok(ino, attr->ia_gid))
            return -EPERM;
        if (valid & ATTR_MODE) {
            if (!inode_owner_or_capable(ino))
                return -EPERM;
            kgid_t group = (valid & ATTR_GID) ? attr->ia_gid : ino->i_gid;
            if (!in_group_p(group) && !capable_wrt_inode_uidgid(ino, CAP_FSETID))
                attr->ia_mode = u16(attr->ia_mode & ~S_ISGID);
        }
        if ((valid & (ATTR_ATIME_SET | ATTR_MTIME_SET | ATTR_TIMES_SET)) &&
            !inode_owner_or_capable(ino))
            return -EPERM;
    }
    if (valid & ATTR_KILL_PRIV) {
        int err = cap_inode_drop_caps_xattr(d);
        if (err)
            return err;
    }
    return 0;
}

void setattr_copy(inode* ino, const iattr* attr)
{
    u32 valid = attr->ia_valid;
    if (valid & ATTR_UID)
        ino->i_uid = attr->ia_uid;
    if (valid & ATTR_GID)
        ino->i_gid = attr->ia_gid;
    if (valid & ATTR_ATIME)
        ino->i_atime = attr->ia_atime;
    if (valid & ATTR_MTIME)
        ino->i_mtime = attr->ia_mtime;
    if (valid & ATTR_CTIME)
        ino->i_ctime = attr->ia_ctime;
    if (valid & ATTR_MODE) {
        u16 mode = attr->ia_mode;
        if (!in_group_p(ino->i_gid) && !capable_wrt_inode_uidgid(ino, CAP_FSETID))
            mode = u16(mode & ~S_ISGID);
        ino->i_mode = mode;
    }
}

// ---- stacked file systems ----

void fsstack_copy_inode_size(inode* dst, inode* src)
{
    i_size_write(dst, i_size_read(src));
    dst->i_blocks = src->i_blocks;
}

void fsstack_copy_attr_all(inode* dst, const inode* src)
{
    dst->i_mode = src->i_mode;
    dst->i_uid = src->i_uid;
    dst->i_gid = src->i_gid;
    dst->i_rdev = src->i_rdev;
    dst->i_atime = src->i_atime;
    dst->i_mtime = src->i_mtime;
    dst->i_ctime = src->i_ctime;
    dst->i_blkbits = src->i_blkbits;
    dst->i_flags = src->i_flags;
    set_nlink(dst, src->i_nlink);
}

}  // namespace varnu
