// Inode flags: the on-flash bits, the VFS inode flags and user flag words they map to, and the
// flags ioctl of files and directories. The encryption commands are answered with a refusal.
#include "ubifs.h"

#include <uapi/varnu/stat.h>
#include <varnu/file.h>
#include <varnu/mount.h>
#include <varnu/uaccess.h>
#include <varnu/writeback.h>

namespace varnu {

namespace {

// On-flash bit, VFS inode flag (0: none), user flag bit.
struct flag_map {
    int ubifs;
    u32 vfs;
    // Zero for the encryption bit, so reading the flags never reports it and no user word can set
    // it.
    u32 user;
};
// A user word with 0x00000010 sets UBIFS_IMMUTABLE_FL in the UBIFS inode, which then yields
// S_IMMUTABLE in i_flags. Compression has no VFS counterpart.
constexpr flag_map flag_table[] = {
    {UBIFS_COMPR_FL, 0, 0x00000004},
    {UBIFS_SYNC_FL, S_SYNC, 0x00000008},
    {UBIFS_IMMUTABLE_FL, S_IMMUTABLE, 0x00000010},
    {UBIFS_APPEND_FL, S_APPEND, 0x00000020},
    {UBIFS_DIRSYNC_FL, S_DIRSYNC, 0x00010000},
    {UBIFS_CRYPT_FL, S_ENCRYPTED_VFS, 0},
};

enum : unsigned {
    IOC_SET_ENCRYPTION_POLICY = 0x400C6613,
    IOC_GET_ENCRYPTION_POLICY = 0x800C6615,
    IOC_GET_ENCRYPTION_POLICY_EX = 0xC0096616,
    IOC_ADD_ENCRYPTION_KEY = 0xC0506617,
    IOC_REMOVE_ENCRYPTION_KEY = 0xC0406618,
    IOC_REMOVE_ENCRYPTION_KEY_ALL_USERS = 0xC0406619,
    IOC_GET_ENCRYPTION_KEY_STATUS = 0xC080661A,
};

bool inode_is_sync(const inode* i)
{
    return (i->i_sb->s_flags & SB_SYNCHRONOUS) || (i->i_flags & S_SYNC);
}

// Changes the flags under a write hold on the mount and a budget for one dirtied inode. The checks
// before the hold can return directly; later failures must undo what was acquired, in reverse
// order.
int set_flags(filp* file, inode* i, u32 __user* arg)
{
    ubifs_fs* fs = ubifs_fs_of(i);
    ubifs_inode* ui = ubifs_inode_of(i);
    if (sb_rdonly(i->i_sb))
        return -EROFS;
    if (!inode_owner_or_capable(i))
        return -EACCES;
    u32 uflags;
    if (get_user(uflags, arg))
        return -EFAULT;
    if (uflags & ~UBIFS_USER_SETTABLE)
        return -EOPNOTSUPP;
    // The directory-sync bit is silently dropped on anything but a directory, so a word of
    // 0x00010008 becomes 0x00000008 on a regular file.
    if (!S_ISDIR(i->i_mode))
        uflags &= ~0x00010000u;
    int err = mnt_want_write_file(file);
    if (err)
        return err;
    budget_request req{};
    req.dirtied_ino = 1;
    req.dirtied_ino_d = unsigned(ubifs_align8(ui->data_len));
    err = ubifs_budget_claim(fs, &req);
    if (err) {
        mnt_drop_write_file(file);
        return err;
    }
    mutex_lock(&ui->ui_mutex);
    // The current flags are read for the check under ui_mutex, the same lock that covers their
    // replacement, so no other holder can change them in between.
    err = vfs_ioc_setflags_prepare(i, ubifs_flags_to_user(ui->flags), uflags);
    if (err) {
        ubifs_error(fs, "can't modify inode %lu attributes", (unsigned long)i->i_ino);
        mutex_unlock(&ui->ui_mutex);
        ubifs_budget_return(fs, &req);
        mnt_drop_write_file(file);
        return err;
    }
    // Bits outside UBIFS_FL_MASK survive while those inside are replaced; the VFS flags are then
    // rebuilt from the merged result.
    ui->flags = (ui->flags & ~UBIFS_FL_MASK) | ubifs_flags_from_user(uflags);
    ubifs_apply_inode_flags(i);
    i->i_ctime = current_time(i);
    // Sampled before the inode is marked dirty: an inode already dirty holds its own budget, so
    // the one claimed here is surplus and goes back. Otherwise it stays with the inode until its
    // write.
    bool was_dirty = ui->dirty;
    __mark_inode_dirty(i, int(I_DIRTY_SYNC));
    mutex_unlock(&ui->ui_mutex);
    if (was_dirty)
        ubifs_budget_return(fs, &req);
    if (inode_is_sync(i))
        err = write_inode_now(i, 1);
    mnt_drop_write_file(file);
    return err;
}

}  // namespace

u32 ubifs_flags_to_user(int flags)
{
    u32 out = 0;
    for (const flag_map& m : flag_table)
        if (flags & m.ubifs)
            out |= m.user;
    return out;
}

int ubifs_flags_from_user(u32 uflags)
{
    int out = 0;
    for (const flag_map& m : flag_table)
        if (m.user && (uflags & m.user))
            out |= m.ubifs;
    return out;
}

void ubifs_apply_inode_flags(inode* i)
{
    const ubifs_inode* ui = ubifs_inode_of(i);
    // The bits managed here are dropped first, so clearing an on-flash flag also clears its VFS
    // flag; other i_flags bits are kept.
    u32 f = i->i_flags & ~(S_SYNC | S_APPEND | S_IMMUTABLE | S_DIRSYNC | S_ENCRYPTED_VFS);
    for (const flag_map& m : flag_table)
        if (m.vfs && (ui->flags & m.ubifs))
            f |= m.vfs;
    i->i_flags = f;
}

long ubifs_file_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    inode* i = file->f_inode;
    switch (cmd) {
    case UBIFS_IOC_GETFLAGS: {
        u32 uflags = ubifs_flags_to_user(ubifs_inode_of(i)->flags);
        return put_user(uflags, reinterpret_cast<u32 __user*>(arg)) ? -EFAULT : 0;
    }
    case UBIFS_IOC_SETFLAGS:
        return set_flags(file, i, reinterpret_cast<u32 __user*>(arg));
    case IOC_SET_ENCRYPTION_POLICY: {
        // A successful switch still ends in -EOPNOTSUPP, so the caller sees an error in either
        // case.
        int err = ubifs_turn_on_encryption(ubifs_fs_of(i));
        return err ? err : -EOPNOTSUPP;
    }
    case IOC_GET_ENCRYPTION_POLICY:
    case IOC_GET_ENCRYPTION_POLICY_EX:
    case IOC_ADD_ENCRYPTION_KEY:
    case IOC_REMOVE_ENCRYPTION_KEY:
    case IOC_REMOVE_ENCRYPTION_KEY_ALL_USERS:
    case IOC_GET_ENCRYPTION_KEY_STATUS:
        return -EOPNOTSUPP;
    default:
        return -ENOTTY;
    }
}

}  // namespace varnu
