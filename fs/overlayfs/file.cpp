// Open overlay regular files: a thin shell around an open real file. A file opened read-only
// on a lower layer may be copied up by another opener while it stays open, so every call
// checks that its real file is still on the right inode and otherwise opens the right one
// for the duration of the call.
//
// Writes, splice writes, seeks and flag changes hold the overlay inode's lock; reads do not.
#include "overlayfs.h"

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/fs.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mm_region.h>
#include <varnu/mount.h>
#include <varnu/read_write.h>
#include <varnu/readahead.h>
#include <varnu/slab.h>
#include <varnu/splice.h>
#include <varnu/stat.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>
#include <varnu/writeback.h>

namespace varnu {

namespace {

// The flags that may still change after open and are passed on to an open real file. A difference
// in any other flag, apart from the two that ovl_open_realfile adds, makes ovl_real_file fail with
// -EIO.
constexpr u32 OVL_SETFL_MASK = O_APPEND | O_NONBLOCK | OF_DIRECT;

// Opens realinode with the mounter's credentials, since the caller may have no rights of its own
// on the layer. Failure comes back as an ERR_PTR. The reference is dropped by ovl_file_release for
// the stored file and by real_file_ref for a temporary one.
filp* ovl_open_realfile(filp* file, inode* realinode)
{
    const cred* old = ovl_override_creds(file->f_inode->i_sb);
    // OF_NOATIME stops the real file from updating access times, because ovl_note_access does that
    // through the overlay path. The creation flags belong to the opening of the overlay file and
    // must not act again on an inode that already exists.
    int flags = int(file->f_flags | OF_NOATIME | FM_NONOTIFY) & ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    // The real file carries the overlay's path, so that what names the open file (its
    // descriptor links, the mappings of it) names the overlay's object.
    filp* real = open_with_fake_path(&file->f_path, flags, realinode, current_cred());
    revert_creds(old);
    return real;
}

// Brings the real file's flags in line with those of its overlay file. Every test comes before the
// assignment, so a refused change leaves f_flags as it was.
int ovl_change_flags(filp* file, u32 flags)
{
    inode* in = file->f_inode;
    // The XOR finds a change in either direction: on an append-only inode O_APPEND can be neither
    // added nor removed, while passing it unchanged is accepted.
    if (((flags ^ file->f_flags) & O_APPEND) && (in->i_flags & S_APPEND))
        return -EPERM;
    if ((flags & OF_DIRECT) && (!file->f_mapping->a_ops || !file->f_mapping->a_ops->direct_IO))
        return -EINVAL;
    if (file->f_op->check_flags) {
        int err = file->f_op->check_flags(int(flags));
        if (err)
            return err;
    }
    // The lock keeps two updates of f_flags from losing each other's bits. Only bits in the mask
    // are replaced: a file with O_APPEND that is given just O_NONBLOCK ends with O_NONBLOCK alone,
    // and its access mode stays.
    spin_lock(&file->f_lock);
    file->f_flags = (file->f_flags & ~OVL_SETFL_MASK) | (flags & OVL_SETFL_MASK);
    spin_unlock(&file->f_lock);
    return 0;
}

// The real file for one call: *owned tells whether the caller must drop it afterwards.
filp* ovl_real_file(filp* file, bool allow_meta, bool* owned)
{
    inode* in = file->f_inode;
    // Calls that deal with attributes or flags accept a real inode whose data still lies
    // elsewhere. Calls that touch data pass false and get the inode that holds the data.
    inode* realinode = allow_meta ? ovl_real_inode_of(in) : ovl_realdata_inode_of(in);
    auto* real = static_cast<filp*>(file->private_data);
    *owned = false;
    // After a copy up the stored file is still on the lower inode. It is not replaced, because
    // other calls may be using private_data without a lock; a temporary file is opened and *owned
    // tells the caller to drop it.
    if (real->f_inode != realinode) {
        filp* fresh = ovl_open_realfile(file, realinode);
        if (!IS_ERR(fresh))
            *owned = true;
        return fresh;
    }
    constexpr u32 ignored = OF_NOATIME | FM_NONOTIFY;
    // The real file was opened with the two ignored flags added, so they may differ for good.
    // Whatever else differs stems from a later flag change on the overlay file and is carried over
    // here, at the next use.
    if ((file->f_flags ^ real->f_flags) & ~ignored) {
        if (WARN_ON((file->f_flags ^ real->f_flags) & ~(ignored | OVL_SETFL_MASK)))
            return ERR_PTR<filp>(-EIO);
        int err = ovl_change_flags(real, file->f_flags);
        if (err)
            return ERR_PTR<filp>(err);
    }
    return real;
}

// Drops a temporary real file on every way out of a scope. When the lookup failed, file holds an
// ERR_PTR, so owned must be false or the destructor would pass that pointer to fput.
struct real_file_ref {
    filp* file = nullptr;
    bool owned = false;
    ~real_file_ref()
    {
        if (owned)
            fput(file);
    }
};

int ovl_file_open(inode* in, filp* file)
{
    // The copy up has to come first: it decides which inode ovl_realdata_inode_of returns below,
    // and a file opened for writing must get the upper one.
    int err = ovl_copy_up_on_open(file->f_path.dentry, int(file->f_flags));
    if (err)
        return err;
    // The real file is opened without these flags. Left here, they would show up as a difference
    // in ovl_real_file, which would then answer each call with -EIO.
    file->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    filp* real = ovl_open_realfile(file, ovl_realdata_inode_of(in));
    if (IS_ERR(real))
        return int(PTR_ERR(real));
    file->private_data = real;
    return 0;
}

int ovl_file_release(inode*, filp* file)
{
    fput(static_cast<filp*>(file->private_data));
    return 0;
}

// touch_atime on the overlay path ends in ovl_touch_time, which updates the upper inode. With no
// upper inode there is nowhere to record the access, so nothing is done.
void ovl_note_access(filp* file)
{
    if (file->f_flags & OF_NOATIME)
        return;
    inode* in = file->f_inode;
    inode* upper = ovl_upper_inode_of(in);
    if (!upper)
        return;
    // Writes through a mapping reach the upper inode without passing the overlay inode. Relative
    // atime rules compare atime with mtime and ctime, so these are refreshed before touch_atime
    // decides.
    if (upper->i_mtime.tv_sec != in->i_mtime.tv_sec || upper->i_mtime.tv_nsec != in->i_mtime.tv_nsec ||
        upper->i_ctime.tv_sec != in->i_ctime.tv_sec || upper->i_ctime.tv_nsec != in->i_ctime.tv_nsec) {
        in->i_mtime = upper->i_mtime;
        in->i_ctime = upper->i_ctime;
    }
    touch_atime(&file->f_path);
}

// The two sets of flags have separate bit values, so each is translated singly. A kiocb flag
// without a branch here does not reach the real file.
int ovl_iocb_call_flags(u32 ki_flags)
{
    int flags = 0;
    if (ki_flags & KI_NOWAIT)
        flags |= RW_CALL_NOWAIT;
    if (ki_flags & KI_HIPRI)
        flags |= RW_CALL_HIPRI;
    if (ki_flags & KI_DSYNC)
        flags |= RW_CALL_DSYNC;
    if (ki_flags & KI_SYNC)
        flags |= RW_CALL_SYNC;
    return flags;
}

ssize_t ovl_file_read(kiocb* iocb, iov_iter* iter)
{
    filp* file = iocb->ki_filp;
    if (!iov_iter_count(iter))
        return 0;
    real_file_ref real;
    real.file = ovl_real_file(file, false, &real.owned);
    if (IS_ERR(real.file)) {
        real.owned = false;
        return PTR_ERR(real.file);
    }
    const cred* old = ovl_override_creds(file->f_inode->i_sb);
    // The position is passed by address, so the real read advances the overlay's position directly
    // and the real file's own f_pos plays no part.
    ssize_t ret = vfs_iter_read(real.file, iter, &iocb->ki_pos, ovl_iocb_call_flags(iocb->ki_flags));
    revert_creds(old);
    ovl_note_access(file);
    return ret;
}

namespace {

// A write through the overlay: under the overlay inode's lock, privileges dropped, the real
// file (copied up by now) written with the mounter's credentials by `write`, and the real
// inode's attributes taken over afterwards.
template <typename Write>
ssize_t ovl_write_to_real(filp* file, Write write)
{
    inode* in = file->f_inode;
    inode_lock(in);
    ssize_t ret;
    real_file_ref real;
    ovl_copy_attrs(ovl_real_inode_of(in), in);
    // This runs before the credentials are switched, because the mounter may hold capabilities
    // that would let setuid and setgid bits survive the write. The attributes are refreshed first
    // so that it judges the current mode.
    ret = file_remove_privs(file);
    if (ret)
        goto out_unlock;
    real.file = ovl_real_file(file, false, &real.owned);
    if (IS_ERR(real.file)) {
        ret = PTR_ERR(real.file);
        real.owned = false;
        goto out_unlock;
    }
    {
        const cred* old = ovl_override_creds(in->i_sb);
        ret = write(real.file);
        revert_creds(old);
    }
    // Done whatever the write returned, since a write that failed late may already have changed
    // the size or times of the real inode.
    ovl_copy_attrs(ovl_real_inode_of(in), in);
out_unlock:
    // The destructor of real runs after this, at the return, so a temporary file is not dropped
    // under the inode lock.
    inode_unlock(in);
    return ret;
}

}  // namespace

ssize_t ovl_file_write(kiocb* iocb, iov_iter* iter)
{
    if (!iov_iter_count(iter))
        return 0;
    return ovl_write_to_real(iocb->ki_filp, [&](filp* real) {
        bool reg = S_ISREG(real->f_inode->i_mode);
        // Holds off a freeze of the real filesystem for the length of the write. The start and end
        // calls must stay paired, hence the single test kept in reg.
        if (reg)
            sb_start_write(real->f_inode->i_sb);
        ssize_t ret = vfs_iter_write(real, iter, &iocb->ki_pos, ovl_iocb_call_flags(iocb->ki_flags));
        if (reg)
            sb_end_write(real->f_inode->i_sb);
        return ret;
    });
}

ssize_t ovl_file_splice_write(pipe* p, filp* out, s64* ppos, size_t len, unsigned flags)
{
    return ovl_write_to_real(out, [&](filp* real) {
        sb_start_write(real->f_inode->i_sb);
        ssize_t ret = iter_file_splice_write(p, real, ppos, len, flags);
        sb_end_write(real->f_inode->i_sb);
        return ret;
    });
}

s64 ovl_file_llseek(filp* file, s64 offset, int whence)
{
    inode* in = file->f_inode;
    // These two cases need nothing from the real file: whence 1 just reports the position and
    // whence 0 rewinds it. Other seeks may depend on the real file's size or layout.
    if (offset == 0) {
        if (whence == 1)
            return file->f_pos;
        if (whence == 0)
            return vfs_setpos(file, 0, 0);
    }
    real_file_ref real;
    real.file = ovl_real_file(file, false, &real.owned);
    if (IS_ERR(real.file)) {
        real.owned = false;
        return PTR_ERR(real.file);
    }
    // The overlay file's position is the master copy.
    inode_lock(in);
    real.file->f_pos = file->f_pos;
    const cred* old = ovl_override_creds(in->i_sb);
    s64 ret = vfs_llseek(real.file, offset, whence);
    revert_creds(old);
    file->f_pos = real.file->f_pos;
    inode_unlock(in);
    return ret;
}

int ovl_file_fsync(filp* file, s64 start, s64 end, int datasync)
{
    real_file_ref real;
    // A full sync must also store metadata, so it takes the inode that holds the attributes; a
    // data-only sync takes the one that holds the data.
    real.file = ovl_real_file(file, !datasync, &real.owned);
    if (IS_ERR(real.file)) {
        real.owned = false;
        return int(PTR_ERR(real.file));
    }
    // A lower file is never synced.
    if (real.file->f_inode != ovl_upper_inode_of(file->f_inode))
        return 0;
    const cred* old = ovl_override_creds(file->f_inode->i_sb);
    int ret = vfs_fsync_range(real.file, start, end, datasync);
    revert_creds(old);
    return ret;
}

int ovl_file_mmap(filp* file, vm_area_struct* vma)
{
    auto* real = static_cast<filp*>(file->private_data);
    if (!real->f_op->mmap)
        return -ENODEV;
    if (WARN_ON(file != vma->vm_file))
        return -EIO;
    // The region owns one reference, on whichever file vm_file names. On success the reference to
    // the overlay file is given up, on failure the one just taken on the real file, so one remains
    // either way.
    vma->vm_file = get_file(real);
    const cred* old = ovl_override_creds(file->f_inode->i_sb);
    int ret = real->f_op->mmap(real, vma);
    revert_creds(old);
    if (ret) {
        // The region keeps its reference to the overlay file.
        vma->vm_file = file;
        fput(real);
    } else {
        fput(file);
    }
    ovl_note_access(file);
    return ret;
}

long ovl_file_fallocate(filp* file, int mode, s64 offset, s64 len)
{
    inode* in = file->f_inode;
    real_file_ref real;
    real.file = ovl_real_file(file, false, &real.owned);
    if (IS_ERR(real.file)) {
        real.owned = false;
        return PTR_ERR(real.file);
    }
    const cred* old = ovl_override_creds(in->i_sb);
    long ret = vfs_fallocate(real.file, mode, offset, len);
    revert_creds(old);
    // Allocation can change size, block count and times on the real inode, and may do so in part
    // before failing, so the attributes are taken over in both cases.
    ovl_copy_attrs(ovl_real_inode_of(in), in);
    return ret;
}

int ovl_file_fadvise(filp* file, s64 offset, s64 len, int advice)
{
    real_file_ref real;
    real.file = ovl_real_file(file, false, &real.owned);
    if (IS_ERR(real.file)) {
        real.owned = false;
        return int(PTR_ERR(real.file));
    }
    const cred* old = ovl_override_creds(file->f_inode->i_sb);
    // Advice is about cached pages, and those belong to the real inode.
    int ret = vfs_fadvise(real.file, offset, len, advice);
    revert_creds(old);
    return ret;
}

enum class ovl_copy_kind { copy, clone, dedupe };

s64 ovl_copy_between(filp* in, s64 pos_in, filp* out, s64 pos_out, s64 len, unsigned flags,
                     ovl_copy_kind kind)
{
    real_file_ref rin, rout;
    rout.file = ovl_real_file(out, false, &rout.owned);
    if (IS_ERR(rout.file)) {
        rout.owned = false;
        return PTR_ERR(rout.file);
    }
    // If this second lookup fails, the destructor of rout still drops a temporary destination
    // file.
    rin.file = ovl_real_file(in, false, &rin.owned);
    if (IS_ERR(rin.file)) {
        rin.owned = false;
        return PTR_ERR(rin.file);
    }
    const cred* old = ovl_override_creds(out->f_inode->i_sb);
    s64 ret;
    switch (kind) {
    case ovl_copy_kind::copy:
        ret = vfs_copy_file_range(rin.file, pos_in, rout.file, pos_out, size_t(len), flags);
        break;
    case ovl_copy_kind::clone:
        ret = vfs_clone_file_range(rin.file, pos_in, rout.file, pos_out, len, flags);
        break;
    default:
        ret = vfs_dedupe_file_range_one(rin.file, pos_in, rout.file, pos_out, len, flags);
        break;
    }
    revert_creds(old);
    // Only the destination is refreshed, as the source's contents do not change.
    ovl_copy_attrs(ovl_real_inode_of(out->f_inode), out->f_inode);
    return ret;
}

ssize_t ovl_file_copy_range(filp* in, s64 pos_in, filp* out, s64 pos_out, size_t len,
                            unsigned flags)
{
    return ssize_t(ovl_copy_between(in, pos_in, out, pos_out, s64(len), flags, ovl_copy_kind::copy));
}

s64 ovl_file_remap_range(filp* in, s64 pos_in, filp* out, s64 pos_out, s64 len,
                         unsigned remap_flags)
{
    if (remap_flags & ~(REMAP_FILE_DEDUP | REMAP_FILE_CAN_SHORTEN))
        return -EINVAL;
    ovl_copy_kind kind = (remap_flags & REMAP_FILE_DEDUP) ? ovl_copy_kind::dedupe : ovl_copy_kind::clone;
    // Deduplication must not copy anything up.
    if (kind == ovl_copy_kind::dedupe &&
        (!ovl_upper_inode_of(in->f_inode) || !ovl_upper_inode_of(out->f_inode)))
        return -EPERM;
    return ovl_copy_between(in, pos_in, out, pos_out, len, remap_flags, kind);
}

constexpr unsigned OVL_IOC_GETFLAGS = 0x40046601;
constexpr unsigned OVL_IOC_SETFLAGS = 0x80046602;
constexpr unsigned OVL_IOC_FSGETXATTR = 0x401C581F;
constexpr unsigned OVL_IOC_FSSETXATTR = 0x801C5820;

long ovl_real_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    real_file_ref real;
    real.file = ovl_real_file(file, true, &real.owned);
    if (IS_ERR(real.file)) {
        real.owned = false;
        return PTR_ERR(real.file);
    }
    const cred* old = ovl_override_creds(file->f_inode->i_sb);
    long ret = vfs_ioctl(real.file, cmd, arg);
    revert_creds(old);
    return ret;
}

long ovl_ioctl_set_flags(filp* file, unsigned cmd, unsigned long arg, u32 iflags)
{
    inode* in = file->f_inode;
    if (!inode_owner_or_capable(in))
        return -EACCES;
    long ret = mnt_want_write_file(file);
    if (ret)
        return ret;
    inode_lock(in);
    constexpr u32 guarded = S_APPEND | S_IMMUTABLE;
    // The XOR catches both setting and clearing of a guarded bit. The test stands before the copy
    // up, so a refused request leaves no upper copy behind.
    if (((iflags ^ in->i_flags) & guarded) && !capable(CAP_VARNU_IMMUTABLE)) {
        ret = -EPERM;
        goto unlock;
    }
    ret = ovl_copy_up_for_flags(file->f_path.dentry, O_WRONLY);
    if (ret)
        goto unlock;
    ret = ovl_real_ioctl(file, cmd, arg);
    // Runs after a failed ioctl too, and takes the flags the real inode has now instead of those
    // requested.
    ovl_copyflags(ovl_real_inode_of(in), in);
unlock:
    inode_unlock(in);
    mnt_drop_write_file(file);
    return ret;
}

long ovl_file_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    switch (cmd) {
    case OVL_IOC_GETFLAGS:
    case OVL_IOC_FSGETXATTR:
        return ovl_real_ioctl(file, cmd, arg);
    case OVL_IOC_SETFLAGS: {
        int flags;
        if (user_copy_in(&flags, reinterpret_cast<const void __user*>(arg), sizeof(flags)))
            return -EFAULT;
        // Translates the user's bits into S_ flags so that they can be compared with i_flags. For
        // example 0x30 gives S_APPEND | S_IMMUTABLE.
        u32 iflags = 0;
        if (flags & 0x8)
            iflags |= S_SYNC;
        if (flags & 0x20)
            iflags |= S_APPEND;
        if (flags & 0x10)
            iflags |= S_IMMUTABLE;
        if (flags & 0x80)
            iflags |= S_NOATIME;
        return ovl_ioctl_set_flags(file, cmd, arg, iflags);
    }
    case OVL_IOC_FSSETXATTR: {
        u32 rec[7];
        if (user_copy_in(rec, reinterpret_cast<const void __user*>(arg), sizeof(rec)))
            return -EFAULT;
        // The first word carries the flags, but with other bit positions than OVL_IOC_SETFLAGS:
        // 0x30 means S_SYNC | S_APPEND here, so the two translations cannot be shared.
        u32 x = rec[0];
        u32 iflags = 0;
        if (x & 0x20)
            iflags |= S_SYNC;
        if (x & 0x10)
            iflags |= S_APPEND;
        if (x & 0x8)
            iflags |= S_IMMUTABLE;
        if (x & 0x40)
            iflags |= S_NOATIME;
        return ovl_ioctl_set_flags(file, cmd, arg, iflags);
    }
    default:
        return -ENOTTY;
    }
}

long ovl_file_compat_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    if (cmd == OVL_IOC_GETFLAGS || cmd == OVL_IOC_SETFLAGS)
        return ovl_file_ioctl(file, cmd, arg);
    return -515;
}

}  // namespace

// Splice reads use the generic routine, which goes through read_iter and so gets the real-file
// lookup and credentials of ovl_file_read.
const file_operations ovl_file_operations = {
    .llseek = ovl_file_llseek,
    .read_iter = ovl_file_read,
    .write_iter = ovl_file_write,
    .unlocked_ioctl = ovl_file_ioctl,
    .compat_ioctl = ovl_file_compat_ioctl,
    .mmap = ovl_file_mmap,
    .open = ovl_file_open,
    .release = ovl_file_release,
    .fsync = ovl_file_fsync,
    .splice_write = ovl_file_splice_write,
    .splice_read = generic_file_splice_read,
    .fallocate = ovl_file_fallocate,
    .copy_file_range = ovl_file_copy_range,
    .remap_file_range = ovl_file_remap_range,
    .fadvise = ovl_file_fadvise,
};

}  // namespace varnu
