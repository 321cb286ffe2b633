// File-system statistics: the core that calls a superblock's statfs operation and adds the
// mount's and superblock's flags, and the calls that hand the result to user space in the
// narrow (32-bit counters) and wide (64-bit counters) layouts, plus ustat by device number.
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/kdev_t.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/statfs.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/statfs.h>

namespace varnu {

IMAGE_LAYOUT_ASSERT(sizeof(statfs_record) == 64);
IMAGE_LAYOUT_ASSERT(sizeof(statfs64_record) == 88);
IMAGE_LAYOUT_ASSERT(sizeof(ustat_record) == 20);
IMAGE_LAYOUT_ASSERT(sizeof(kstatfs) == 88);

namespace {

s32 mount_st_flags(const vfsmount* mnt)
{
    static constexpr struct {
        u32 mnt;
        s32 st;
    } map[] = {
        {MFLAG_READONLY, ST_RDONLY},    {MFLAG_NOSUID, ST_NOSUID},
        {MFLAG_NODEV, ST_NODEV},        {MFLAG_NOEXEC, ST_NOEXEC},
        {MFLAG_NOATIME, ST_NOATIME},    {MFLAG_NODIRATIME, ST_NODIRATIME},
        {MFLAG_RELATIME, ST_RELATIME},
    };
    s32 flags = 0;
    for (const auto& m : map)
        if (mnt->mnt_flags & m.mnt)
            flags |= m.st;
    return flags;
}

s32 super_st_flags(const superblock* sb)
{
    s32 flags = 0;
    if (sb->s_flags & SB_RDONLY)
        flags |= ST_RDONLY;
    if (sb->s_flags & SB_SYNCHRONOUS)
        flags |= ST_SYNCHRONOUS;
    if (sb->s_flags & SB_MANDLOCK)
        flags |= ST_MANDLOCK;
    return flags;
}

// An inode count fits 32 bits when its upper half is clear, or when it is all ones (the file
// system does not count inodes), which reads as 0xffffffff.
bool count_fits(u64 n)
{
    return (n >> 32) == 0 || n == ~u64(0);
}

int copy_statfs64_to_user(const kstatfs* st, statfs64_record __user* out)
{
    // The kernel record is the wide layout; the padding goes out zeroed.
    statfs64_record rec{};
    static_assert(sizeof(rec) >= sizeof(*st));
    memcpy(&rec, st, sizeof(*st));
    return user_copy_out(out, &rec, sizeof(rec)) ? -EFAULT : 0;
}

}  // namespace

int statfs_by_dentry(dentry* d, kstatfs* buf)
{
    superblock* sb = d->d_sb;
    if (!sb->s_op->statfs)
        return -ENOSYS;
    memset(buf, 0, sizeof(*buf));
    int err = sb->s_op->statfs(d, buf);
    if (err == 0 && buf->f_frsize == 0)
        buf->f_frsize = buf->f_bsize;
    return err;
}

int vfs_statfs(const path* p, kstatfs* buf)
{
    int err = statfs_by_dentry(p->dentry, buf);
    if (err == 0)
        buf->f_flags = ST_VALID | mount_st_flags(p->mnt) | super_st_flags(p->dentry->d_sb);
    return err;
}

int vfs_get_fsid(dentry* d, s32 fsid[2])
{
    kstatfs st;
    int err = statfs_by_dentry(d, &st);
    if (err)
        return err;
    fsid[0] = st.f_fsid[0];
    fsid[1] = st.f_fsid[1];
    return 0;
}

int user_statfs(const char __user* name, kstatfs* st)
{
    unsigned lookup = WALK_FOLLOW | WALK_AUTOMOUNT;
    for (;;) {
        path p;
        int err = user_path_at_empty(AT_FDCWD, name, lookup, &p, nullptr);
        if (!err) {
            err = vfs_statfs(&p, st);
            path_put(&p);
        }
        if (err != -ESTALE || (lookup & WALK_REVAL))
            return err;
        lookup |= WALK_REVAL;
    }
}

int fd_statfs(unsigned fd, kstatfs* st)
{
    fd_ref f = fd_ref_from_word(fdget_raw_light(fd));
    if (!f.file)
        return -EBADF;
    int err = vfs_statfs(&f.file->f_path, st);
    fdput(f);
    return err;
}

int copy_statfs_to_user(const kstatfs* st, statfs_record __user* out)
{
    if ((st->f_blocks | st->f_bfree | st->f_bavail) >> 32)
        return -EOVERFLOW;
    if (st->f_bsize < 0 || st->f_frsize < 0)
        return -EOVERFLOW;
    if (!count_fits(st->f_files) || !count_fits(st->f_ffree))
        return -EOVERFLOW;
    statfs_record rec{};
    rec.type = st->f_type;
    rec.bsize = st->f_bsize;
    rec.blocks = u32(st->f_blocks);
    rec.bfree = u32(st->f_bfree);
    rec.bavail = u32(st->f_bavail);
    rec.files = u32(st->f_files);
    rec.ffree = u32(st->f_ffree);
    rec.fsid[0] = st->f_fsid[0];
    rec.fsid[1] = st->f_fsid[1];
    rec.namelen = st->f_namelen;
    rec.frsize = st->f_frsize;
    rec.flags = st->f_flags;
    return user_copy_out(out, &rec, sizeof(rec)) ? -EFAULT : 0;
}

long statfs_syscall(const char __user* name, statfs_record __user* out)
{
    kstatfs st;
    int err = user_statfs(name, &st);
    return err ? err : copy_statfs_to_user(&st, out);
}

long fstatfs_syscall(unsigned fd, statfs_record __user* out)
{
    kstatfs st;
    int err = fd_statfs(fd, &st);
    return err ? err : copy_statfs_to_user(&st, out);
}

long statfs64_syscall(const char __user* name, size_t size, statfs64_record __user* out)
{
    if (size != sizeof(statfs64_record))
        return -EINVAL;
    kstatfs st;
    int err = user_statfs(name, &st);
    return err ? err : copy_statfs64_to_user(&st, out);
}

long fstatfs64_syscall(unsigned fd, size_t size, statfs64_record __user* out)
{
    if (size != sizeof(statfs64_record))
        return -EINVAL;
    kstatfs st;
    int err = fd_statfs(fd, &st);
    return err ? err : copy_statfs64_to_user(&st, out);
}

long ustat_syscall(unsigned dev, ustat_record __user* out)
{
    // The old encoding: major in bits 8-19, minor in bits 0-7 with bits 20-31 above them.
    unsigned major = (dev >> 8) & 0xfff;
    unsigned minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    superblock* sb = user_get_super(MKDEV(major, minor));
    if (!sb)
        return -EINVAL;
    kstatfs st;
    int err = statfs_by_dentry(sb->s_root, &st);
    drop_super(sb);
    if (err)
        return err;
    ustat_record rec{};
    rec.tfree = s32(st.f_bfree);
    rec.tinode = u32(st.f_ffree);
    return user_copy_out(out, &rec, sizeof(rec)) ? -EFAULT : 0;
}

}  // namespace varnu
