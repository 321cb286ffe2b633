// Attribute changes: notify_change, the one entry point through which owner, group, mode,
// size and times of an inode change.
//
// Built as far as writers need it to strip privileges: file locks (and so delegations) and
// change notifications do not exist yet, so no delegation is broken and nobody is told.
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/namei.h>
#include <varnu/rwsem.h>
#include <varnu/super.h>
#include <varnu/user_namespace.h>

namespace varnu {

namespace {

constexpr int MASK_WRITE = 2;

bool kills_sgid(u16 mode)
{
    return (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP);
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

    if (ino->i_op->setattr)
        return ino->i_op->setattr(d, attr);
    return simple_setattr(d, attr);
}

}  // namespace varnu
