// The stat family: a file system fills a kstat through its getattr operation (or the generic
// fill from the inode), and the calls convert it into one of four user records: the old
// 32-byte one, the 72-byte one, the 104-byte 64-bit one and the 256-byte one of statx. Also
// readlink, and the inode's byte accounting (512-byte blocks plus the bytes of a partial one).
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/kdev_t.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>
#include <varnu/stat.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>

namespace varnu {

// Answers the stat calls in two steps: a path or descriptor is resolved and its attributes
// gathered into a kstat, then one converter checks and narrows that kstat into the record the
// caller asked for. The thin system calls at the end differ in walk flags and converter only.
// Readlink uses the same pattern of retrying a stale path once. The byte accounting stands apart
// and keeps an inode's size on disk as a pair of fields under one lock. The assertions pin the
// record layouts that user programs rely on.
IMAGE_LAYOUT_ASSERT(sizeof(stat_old_record) == 32);
IMAGE_LAYOUT_ASSERT(sizeof(stat_record) == 72);
IMAGE_LAYOUT_ASSERT(sizeof(stat64_record) == 104);
IMAGE_LAYOUT_ASSERT(__builtin_offsetof(stat64_record, blocks) == 64);
IMAGE_LAYOUT_ASSERT(sizeof(statx_record) == 256);
IMAGE_LAYOUT_ASSERT(__builtin_offsetof(statx_record, atime) == 64);
IMAGE_LAYOUT_ASSERT(__builtin_offsetof(statx_record, rdev_major) == 128);

namespace {

// Without access times the superblock cannot report one that means anything.
constexpr u32 SB_NO_ATIME_FLAGS = SB_RDONLY | SB_NOATIME;

// Only the byte counts share this lock; the inode record has no spinlock of its own.
DEFINE_SPINLOCK(inode_bytes_lock);

// The old record's warning is printed for the first five callers in the life of the system.
int old_stat_warnings = 5;

// Walk flags of the at-variants' AT_ flags.
unsigned statx_lookup_flags(unsigned flags)
{
    // Starts from the stat defaults, following a final link and triggering automounts; two flags
    // take these away and AT_EMPTY_PATH adds the empty name.
    unsigned lookup = WALK_FOLLOW | WALK_AUTOMOUNT;
    if (flags & AT_SYMLINK_NOFOLLOW)
        lookup &= ~WALK_FOLLOW;
    if (flags & AT_NO_AUTOMOUNT)
        lookup &= ~WALK_AUTOMOUNT;
    if (flags & AT_EMPTY_PATH)
        lookup |= WALK_EMPTY;
    return lookup;
}

// Device numbers as the old records encode them: (major × 256) + minor; only small numbers
// survive it whole.
constexpr u32 old_encode_dev(dev_t dev)
{
    // The minor is not masked, so a large one runs into the major: major 8, minor 256 gives 0x900,
    // the same as major 9, minor 0. old_valid_dev tells such numbers apart.
    return (MAJOR(dev) << 8) | MINOR(dev);
}
constexpr bool old_valid_dev(dev_t dev)
{
    return MAJOR(dev) < 256 && MINOR(dev) < 256;
}
// The 64-bit record's: the low minor byte, the major above it, the rest of the minor above that.
constexpr u64 new_encode_dev(dev_t dev)
{
    // Major 8, minor 257 gives 0x01 | 0x800 | 0x100000 = 0x100801. Widening first keeps the
    // shifted minor bits from falling off a 32-bit value.
    u64 major = MAJOR(dev);
    u64 minor = MINOR(dev);
    return (minor & 0xff) | (major << 8) | ((minor & ~u64(0xff)) << 12);
}

u32 user_uid(kuid_t uid)
{
    // The munged form never fails: an id without a mapping in the caller's namespace comes back as
    // the overflow id.
    return from_kuid_munged(current_user_ns(), uid);
}
u32 user_gid(kgid_t gid)
{
    return from_kgid_munged(current_user_ns(), gid);
}

void warn_old_stat()
{
    // The counter is changed without a lock. Two callers that both see 1 can take it to -1, and
    // the second branch brings it back to 0.
    if (old_stat_warnings > 0) {
        old_stat_warnings--;
        pr_warn("VFS: Warning: %s using old stat() call. Recompile your binary.\n", current->comm);
    } else if (old_stat_warnings < 0) {
        old_stat_warnings = 0;
    }
}

template <typename Record>
int copy_record_out(Record __user* out, const Record& rec)
{
    // user_copy_out returns nonzero when part of the record could not be written.
    return user_copy_out(out, &rec, sizeof(rec)) ? -EFAULT : 0;
}

// The basic set of the older calls, by name or by descriptor.
int stat_by_name(int dfd, const char __user* name, unsigned flags, kstat* stat)
{
    // The older calls never trigger an automount at the final component; statx leaves that choice
    // to its caller.
    return vfs_statx(dfd, name, flags | AT_NO_AUTOMOUNT, stat, STATX_BASIC_STATS);
}

}  // namespace

// ---- attributes ----

void generic_fillattr(inode* in, kstat* stat)
{
    // Leaves result_mask, attributes and btime alone, so they keep what the caller put there.
    stat->dev = in->i_sb->s_dev;
    stat->ino = in->i_ino;
    stat->mode = in->i_mode;
    stat->nlink = in->i_nlink;
    stat->uid = in->i_uid;
    stat->gid = in->i_gid;
    stat->rdev = in->i_rdev;
    // i_size_read yields a consistent size even where a 64-bit load takes two steps.
    stat->size = i_size_read(in);
    stat->atime = in->i_atime;
    stat->mtime = in->i_mtime;
    stat->ctime = in->i_ctime;
    // The block size is stored as a power: 12 bits give 4096.
    stat->blksize = 1u << in->i_blkbits;
    stat->blocks = in->i_blocks;
}

// Clears the record and sets the default mask before calling the file system, so a getattr
// operation can add or remove bits and whatever it leaves unset reads as zero.
int vfs_getattr_nosec(const path* p, kstat* stat, u32 request_mask, unsigned query_flags)
{
    inode* in = d_inode(p->dentry);
    memset(stat, 0, sizeof(*stat));
    stat->result_mask = STATX_BASIC_STATS;
    if (in->i_sb->s_flags & SB_NO_ATIME_FLAGS)
        stat->result_mask &= ~u32(STATX_ATIME);
    if (in->i_flags & S_AUTOMOUNT)
        stat->attributes |= STATX_ATTR_AUTOMOUNT;
    // Only known request bits reach the file system. vfs_statx passes its whole flag word down, so
    // the walk flags are dropped here and the sync type stays.
    request_mask &= STATX_ALL;
    query_flags &= STATX_SYNC_TYPE;
    if (in->i_op->getattr)
        return in->i_op->getattr(p, stat, request_mask, query_flags);
    generic_fillattr(in, stat);
    return 0;
}

int vfs_getattr(const path* p, kstat* stat, u32 request_mask, unsigned query_flags)
{
    return vfs_getattr_nosec(p, stat, request_mask, query_flags);
}

// Resolves the name and reads the attributes, at most twice: a first -ESTALE repeats the walk with
// WALK_REVAL, which distrusts cached entries, and a second one is returned. The path is released
// in each round before the decision.
int vfs_statx(int dfd, const char __user* name, unsigned flags, kstat* stat, u32 request_mask)
{
    if (flags & ~STATX_AT_FLAGS)
        return -EINVAL;
    unsigned lookup = statx_lookup_flags(flags);
    for (;;) {
        path p;
        int err = user_path_at_empty(dfd, name, lookup, &p, nullptr);
        if (!err) {
            err = vfs_getattr(&p, stat, request_mask, flags);
            path_put(&p);
        }
        if (err != -ESTALE || (lookup & WALK_REVAL))
            return err;
        lookup |= WALK_REVAL;
    }
}

int vfs_statx_fd(unsigned fd, kstat* stat, u32 request_mask, unsigned query_flags)
{
    if (query_flags & ~STATX_SYNC_TYPE)
        return -EINVAL;
    // The raw lookup also accepts descriptors opened with O_PATH. The file reference has to last
    // until the attributes are read, since the path belongs to the file.
    fd_ref f = fd_ref_from_word(fdget_raw_light(fd));
    if (!f.file)
        return -EBADF;
    int err = vfs_getattr(&f.file->f_path, stat, request_mask, query_flags);
    fdput(f);
    return err;
}

// ---- the user records ----

int copy_stat_old_to_user(const kstat* stat, stat_old_record __user* out)
{
    // Counts every call that reaches the conversion, including those refused for overflow just
    // below.
    warn_old_stat();
    // The record has 16 bits for the inode number and link count; unchecked, inode 65536 would be
    // reported as 0. Sizes above 2 GiB - 1 are refused as well.
    if (stat->ino > 0xffff || stat->nlink > 0xffff || stat->size > 0x7fffffff)
        return -EOVERFLOW;
    // Value-initialised so that members not assigned below reach the user as zero rather than as
    // old stack contents; the other converters do the same.
    stat_old_record rec{};
    rec.dev = u16(old_encode_dev(stat->dev));
    rec.ino = u16(stat->ino);
    rec.mode = stat->mode;
    rec.nlink = u16(stat->nlink);
    rec.uid = u16(user_uid(stat->uid));
    rec.gid = u16(user_gid(stat->gid));
    rec.rdev = u16(old_encode_dev(stat->rdev));
    rec.size = u32(stat->size);
    rec.atime = u32(stat->atime.tv_sec);
    rec.mtime = u32(stat->mtime.tv_sec);
    rec.ctime = u32(stat->ctime.tv_sec);
    return copy_record_out(out, rec);
}

int copy_stat_to_user(const kstat* stat, stat_record __user* out)
{
    // Both device numbers need a major and a minor below 256, or their encoding would be
    // ambiguous.
    if (!old_valid_dev(stat->dev) || !old_valid_dev(stat->rdev))
        return -EOVERFLOW;
    // A file of 3 GiB fails here with -EOVERFLOW, while copy_stat64_to_user reports it.
    if (stat->size > 0x7fffffff || stat->ino > 0xffffffffu || stat->nlink > 0xffff)
        return -EOVERFLOW;
    stat_record rec{};
    rec.dev = old_encode_dev(stat->dev);
    rec.ino = u32(stat->ino);
    rec.mode = stat->mode;
    rec.nlink = u16(stat->nlink);
    rec.uid = user_uid(stat->uid);
    rec.gid = user_gid(stat->gid);
    rec.rdev = old_encode_dev(stat->rdev);
    rec.size = u32(stat->size);
    rec.blksize = stat->blksize;
    rec.blocks = u32(stat->blocks);
    rec.atime = u32(stat->atime.tv_sec);
    rec.atime_nsec = u32(stat->atime.tv_nsec);
    rec.mtime = u32(stat->mtime.tv_sec);
    rec.mtime_nsec = u32(stat->mtime.tv_nsec);
    rec.ctime = u32(stat->ctime.tv_sec);
    rec.ctime_nsec = u32(stat->ctime.tv_nsec);
    return copy_record_out(out, rec);
}

int copy_stat64_to_user(const kstat* stat, stat64_record __user* out)
{
    // There is no overflow exit here, so a failed copy is the only error. Seconds are still cut to
    // 32 bits.
    stat64_record rec{};
    rec.dev = new_encode_dev(stat->dev);
    rec.ino = stat->ino;
    rec.mode = stat->mode;
    rec.nlink = stat->nlink;
    rec.uid = user_uid(stat->uid);
    rec.gid = user_gid(stat->gid);
    rec.rdev = new_encode_dev(stat->rdev);
    rec.size = stat->size;
    rec.blksize = stat->blksize;
    rec.blocks = stat->blocks;
    rec.atime = u32(stat->atime.tv_sec);
    rec.atime_nsec = u32(stat->atime.tv_nsec);
    rec.mtime = u32(stat->mtime.tv_sec);
    rec.mtime_nsec = u32(stat->mtime.tv_nsec);
    rec.ctime = u32(stat->ctime.tv_sec);
    rec.ctime_nsec = u32(stat->ctime.tv_nsec);
    return copy_record_out(out, rec);
}

int copy_statx_to_user(const kstat* stat, statx_record __user* out)
{
    auto time = [](const timespec64& t) {
        statx_time st{};
        st.sec = t.tv_sec;
        st.nsec = u32(t.tv_nsec);
        return st;
    };
    statx_record rec{};
    // Tells the caller which fields count: on a read-only mount the default mask lacks
    // STATX_ATIME, although atime is still copied below.
    rec.mask = stat->result_mask;
    rec.blksize = stat->blksize;
    rec.attributes = stat->attributes;
    rec.nlink = stat->nlink;
    rec.uid = user_uid(stat->uid);
    rec.gid = user_gid(stat->gid);
    rec.mode = stat->mode;
    rec.ino = stat->ino;
    rec.size = u64(stat->size);
    rec.blocks = stat->blocks;
    rec.attributes_mask = stat->attributes_mask;
    rec.atime = time(stat->atime);
    rec.btime = time(stat->btime);
    rec.ctime = time(stat->ctime);
    rec.mtime = time(stat->mtime);
    // Major and minor travel separately, so no packing limits them.
    rec.rdev_major = MAJOR(stat->rdev);
    rec.rdev_minor = MINOR(stat->rdev);
    rec.dev_major = MAJOR(stat->dev);
    rec.dev_minor = MINOR(stat->dev);
    return copy_record_out(out, rec);
}

// ---- the system calls ----

namespace {

// The three forms of each old stat call differ only in the record they fill.
template <typename Record>
long stat_name_out(const char __user* name, int flags, Record __user* out,
                   int (*copy)(const kstat*, Record __user*))
{
    // Left uninitialised: the attribute code clears it, and copy runs only on success, so a failed
    // call leaves the user's record untouched.
    kstat stat;
    int err = stat_by_name(AT_FDCWD, name, flags, &stat);
    return err ? err : copy(&stat, out);
}

template <typename Record>
long stat_fd_out(unsigned fd, Record __user* out, int (*copy)(const kstat*, Record __user*))
{
    kstat stat;
    int err = vfs_statx_fd(fd, &stat, STATX_BASIC_STATS, 0);
    return err ? err : copy(&stat, out);
}

}  // namespace

long sys_stat_old(const char __user* name, stat_old_record __user* out)
{
    return stat_name_out(name, 0, out, copy_stat_old_to_user);
}

long sys_lstat_old(const char __user* name, stat_old_record __user* out)
{
    // AT_SYMLINK_NOFOLLOW makes the l-variants describe a final link itself instead of its target.
    return stat_name_out(name, AT_SYMLINK_NOFOLLOW, out, copy_stat_old_to_user);
}

long sys_fstat_old(unsigned fd, stat_old_record __user* out)
{
    return stat_fd_out(fd, out, copy_stat_old_to_user);
}

long sys_stat(const char __user* name, stat_record __user* out)
{
    return stat_name_out(name, 0, out, copy_stat_to_user);
}

long sys_lstat(const char __user* name, stat_record __user* out)
{
    return stat_name_out(name, AT_SYMLINK_NOFOLLOW, out, copy_stat_to_user);
}

long sys_fstat(unsigned fd, stat_record __user* out)
{
    return stat_fd_out(fd, out, copy_stat_to_user);
}

long sys_stat64(const char __user* name, stat64_record __user* out)
{
    return stat_name_out(name, 0, out, copy_stat64_to_user);
}

long sys_lstat64(const char __user* name, stat64_record __user* out)
{
    return stat_name_out(name, AT_SYMLINK_NOFOLLOW, out, copy_stat64_to_user);
}

long sys_fstat64(unsigned fd, stat64_record __user* out)
{
    return stat_fd_out(fd, out, copy_stat64_to_user);
}

long sys_fstatat64(int dfd, const char __user* name, stat64_record __user* out, int flags)
{
    kstat stat;
    // The caller's flags go through unfiltered; vfs_statx refuses the bits it does not know.
    int err = stat_by_name(dfd, name, unsigned(flags), &stat);
    return err ? err : copy_stat64_to_user(&stat, out);
}

long sys_statx(int dfd, const char __user* name, unsigned flags, unsigned mask,
               statx_record __user* out)
{
    if (mask & STATX_RESERVED)
        return -EINVAL;
    // The two sync bits demand opposite things, forcing a refresh and avoiding one, so setting
    // both is an error.
    if ((flags & STATX_SYNC_TYPE) == STATX_SYNC_TYPE)
        return -EINVAL;
    kstat stat;
    int err = vfs_statx(dfd, name, flags, &stat, mask);
    return err ? err : copy_statx_to_user(&stat, out);
}

// ---- readlink ----

long readlink_at(int dfd, const char __user* name, char __user* buffer, int size)
{
    if (size <= 0)
        return -EINVAL;
    // Without WALK_FOLLOW the walk stops at the link itself. WALK_EMPTY lets an empty name stand
    // for the object behind dfd.
    unsigned lookup = WALK_EMPTY;
    for (;;) {
        path p;
        int empty = 0;
        long err = user_path_at_empty(dfd, name, lookup, &p, &empty);
        if (!err) {
            inode* in = d_inode(p.dentry);
            // An inode that is no symbolic link is still accepted if it brings its own readlink
            // operation.
            if (d_is_symlink(p.dentry) || (in && in->i_op->readlink)) {
                touch_atime(&p);
                err = vfs_readlink(p.dentry, buffer, size);
            } else {
                // An empty name that leads to something unreadable as a link counts as a missing
                // name; a real name gives -EINVAL.
                err = empty ? -ENOENT : -EINVAL;
            }
            path_put(&p);
        }
        // On success err holds the byte count. A stale handle reported by vfs_readlink is retried
        // just like one from the walk.
        if (err != -ESTALE || (lookup & WALK_REVAL))
            return err;
        lookup |= WALK_REVAL;
    }
}

long sys_readlink(const char __user* name, char __user* buffer, int size)
{
    return readlink_at(AT_FDCWD, name, buffer, size);
}

long sys_readlinkat(int dfd, const char __user* name, char __user* buffer, int size)
{
    return readlink_at(dfd, name, buffer, size);
}

// ---- byte accounting ----

void __inode_add_bytes(inode* in, s64 bytes)
{
    // Keeps i_bytes below 512, so the sum is at most 1022 and one carry is enough. Adding 1000 to
    // 0 blocks and 300 bytes adds 1 block and 488 bytes; 788 carries once, leaving 2 blocks and
    // 276 bytes. The amount must not be negative, as the unsigned shift would make it a huge block
    // count.
    in->i_blocks += u64(bytes) >> 9;
    unsigned rest = in->i_bytes + unsigned(bytes & 511);
    if (rest >= 512) {
        in->i_blocks++;
        rest -= 512;
    }
    in->i_bytes = u16(rest);
}

void inode_add_bytes(inode* in, s64 bytes)
{
    // This lock is private to the code here, so direct callers of the underscore forms must
    // serialise by their own means.
    spin_lock_guard g(&inode_bytes_lock);
    __inode_add_bytes(in, bytes);
}

void __inode_sub_bytes(inode* in, s64 bytes)
{
    // Mirrors the addition with a borrow: 2 blocks and 276 bytes less 1000 drops 1 block, then
    // borrows another since 276 < 488, leaving 0 blocks and 300 bytes. Nothing checks that the
    // inode holds that much.
    in->i_blocks -= u64(bytes) >> 9;
    unsigned part = unsigned(bytes & 511);
    unsigned have = in->i_bytes;
    if (have < part) {
        in->i_blocks--;
        have += 512;
    }
    in->i_bytes = u16(have - part);
}

void inode_sub_bytes(inode* in, s64 bytes)
{
    spin_lock_guard g(&inode_bytes_lock);
    __inode_sub_bytes(in, bytes);
}

s64 inode_get_bytes(inode* in)
{
    // Both fields must be read as a pair: between a carry into i_blocks and the store to i_bytes
    // the sum would be 512 too high.
    spin_lock_guard g(&inode_bytes_lock);
    return s64((in->i_blocks << 9) + in->i_bytes);
}

void inode_set_bytes(inode* in, s64 bytes)
{
    // Takes no lock, unlike the functions above, so it needs an inode whose bytes nobody else is
    // counting at that moment. 1300 bytes become 2 blocks and 276 bytes.
    in->i_blocks = u64(bytes) >> 9;
    in->i_bytes = u16(bytes & 511);
}

}  // namespace varnu
