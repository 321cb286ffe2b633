// The five calls that set a file's access and modification times. Each reads its own user
// layout, and all meet in set_file_times_at: "now" for both times needs only write permission
// (ATTR_TOUCH), explicit times need ownership (ATTR_TIMES_SET), and UTIME_OMIT leaves a time
// alone.
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/stat.h>
#include <varnu/time64.h>
#include <varnu/uaccess.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>


namespace varnu {

// These records are filled by one raw copy from user memory, so their sizes are part of the call
// interface: stray padding would shift the second entry of each pair and make the copy read too
// much.
IMAGE_LAYOUT_ASSERT(sizeof(utime_record) == 8);
IMAGE_LAYOUT_ASSERT(sizeof(timeval32_record) == 8);
IMAGE_LAYOUT_ASSERT(sizeof(timespec32_record) == 8);
IMAGE_LAYOUT_ASSERT(sizeof(timespec64_record) == 16);

namespace {

constexpr s64 NSEC_LIMIT = 1000000000;

// The two markers pass beside the ordinary range: 999999999 is accepted, while 1000000000 would be
// a whole second and is not.
bool nsec_valid(s64 nsec)
{
    return nsec == UTIME_NOW || nsec == UTIME_OMIT || (nsec >= 0 && nsec < NSEC_LIMIT);
}

}  // namespace

// The caller keeps p referenced throughout and passes either null or two checked entries, access
// time first. Once write access to the mount is taken, every path leaves through the single drop
// at the end.
int utimes_common(const path* p, timespec64* times)
{
    int err = mnt_want_write(p->mnt);
    if (err)
        return err;
    inode* in = d_inode(p->dentry);

    // A pair of "now" markers becomes the null case, so it gets the weaker permission check. One
    // marker beside an explicit time does not.
    if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
        times = nullptr;

    iattr attr{};
    // Omitting a time removes its bit, an explicit time adds its _SET bit, and "now" leaves the
    // plain bit with no value. Access omitted and modification 5 s thus gives CTIME, MTIME,
    // MTIME_SET and TIMES_SET; the change time is requested in every case.
    attr.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
    if (times) {
        if (times[0].tv_nsec == UTIME_OMIT) {
            attr.ia_valid &= ~ATTR_ATIME;
        } else if (times[0].tv_nsec != UTIME_NOW) {
            attr.ia_atime = times[0];
            attr.ia_valid |= ATTR_ATIME_SET;
        }
        if (times[1].tv_nsec == UTIME_OMIT) {
            attr.ia_valid &= ~ATTR_MTIME;
        } else if (times[1].tv_nsec != UTIME_NOW) {
            attr.ia_mtime = times[1];
            attr.ia_valid |= ATTR_MTIME_SET;
        }
        // This covers "now" paired with an omitted time too, although neither carries a value.
        attr.ia_valid |= ATTR_TIMES_SET;
    } else {
        attr.ia_valid |= ATTR_TOUCH;
    }

    for (;;) {
        // notify_change rewrites the times it fills in: each attempt starts from the request.
        iattr attempt = attr;
        // Reset for each attempt, because a non-null value afterwards is what asks for another
        // turn.
        inode* delegated = nullptr;
        inode_lock(in);
        err = notify_change(p->dentry, &attempt, &delegated);
        inode_unlock(in);
        if (!delegated)
            break;
        // The delegation is waited for only now that the inode lock is released.
        int wait = wait_for_delegation(delegated);
        // A failed wait replaces the error of the attempt and ends the retries.
        if (wait) {
            err = wait;
            break;
        }
    }
    mnt_drop_write(p->mnt);
    return err;
}

long set_file_times_at(int dfd, const char __user* name, timespec64* times, int flags)
{
    if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec)))
        return -EINVAL;
    if (flags & ~AT_SYMLINK_NOFOLLOW)
        return -EINVAL;

    // A null name means the open file itself; with AT_FDCWD there is no such file, so that case
    // goes on to the path lookup.
    if (!name && dfd != AT_FDCWD) {
        if (flags & AT_SYMLINK_NOFOLLOW)
            return -EINVAL;
        fd_ref f = fd_ref_from_word(__fdget(unsigned(dfd)));
        if (!f.file)
            return -EBADF;
        int err = utimes_common(&f.file->f_path, times);
        // Dropped only after the update, which works on the path inside the file.
        fdput(f);
        return err;
    }

    unsigned lookup = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
    for (;;) {
        path p;
        int err = user_path_at_empty(dfd, name, lookup, &p, nullptr);
        if (!err) {
            err = utimes_common(&p, times);
            path_put(&p);
        }
        // A stale result from the lookup or the update earns one retry with WALK_REVAL; a second
        // one is returned, so the loop runs at most twice.
        if (err != -ESTALE || (lookup & WALK_REVAL))
            return err;
        lookup |= WALK_REVAL;
    }
}

long utime_syscall(const char __user* name, const utime_record __user* times)
{
    if (!times)
        return set_file_times_at(AT_FDCWD, name, nullptr, 0);
    utime_record rec;
    if (user_copy_in(&rec, times, sizeof(rec)))
        return -EFAULT;
    // This layout has whole seconds only, so the nanoseconds are 0.
    timespec64 t[2] = {{rec.actime, 0}, {rec.modtime, 0}};
    return set_file_times_at(AT_FDCWD, name, t, 0);
}

long futimesat_syscall(int dfd, const char __user* name, const timeval32_record __user* times)
{
    if (!times)
        return set_file_times_at(dfd, name, nullptr, 0);
    timeval32_record rec[2];
    if (user_copy_in(rec, times, sizeof(rec)))
        return -EFAULT;
    timespec64 t[2];
    for (int i = 0; i < 2; i++) {
        // Unsigned, so that a negative count is out of range too.
        if (u32(rec[i].usec) >= 1000000)
            return -EINVAL;
        // The largest accepted count, 999999, becomes 999999000, which fits in 32 bits and stays
        // below NSEC_LIMIT.
        t[i] = {rec[i].sec, s32(rec[i].usec * 1000)};
    }
    return set_file_times_at(dfd, name, t, 0);
}

long utimes_syscall(const char __user* name, const timeval32_record __user* times)
{
    return futimesat_syscall(AT_FDCWD, name, times);
}

long utimensat_syscall(int dfd, const char __user* name, const timespec32_record __user* times,
                       int flags)
{
    if (!times)
        return set_file_times_at(dfd, name, nullptr, flags);
    timespec32_record rec[2];
    if (user_copy_in(rec, times, sizeof(rec)))
        return -EFAULT;
    // Nothing to change: done before the name is even looked at.
    if (rec[0].nsec == UTIME_OMIT && rec[1].nsec == UTIME_OMIT)
        return 0;
    timespec64 t[2] = {{rec[0].sec, rec[0].nsec}, {rec[1].sec, rec[1].nsec}};
    return set_file_times_at(dfd, name, t, flags);
}

long utimensat_time64_syscall(int dfd, const char __user* name,
                              const timespec64_record __user* times, int flags)
{
    if (!times)
        return set_file_times_at(dfd, name, nullptr, flags);
    timespec64_record rec[2];
    if (user_copy_in(rec, times, sizeof(rec)))
        return -EFAULT;
    // Only the low 32 bits of the nanoseconds count.
    s32 ansec = s32(u32(rec[0].nsec));
    s32 mnsec = s32(u32(rec[1].nsec));
    // Compared after the cut to 32 bits, so set upper bits cannot hide the marker.
    if (ansec == UTIME_OMIT && mnsec == UTIME_OMIT)
        return 0;
    timespec64 t[2] = {{rec[0].sec, ansec}, {rec[1].sec, mnsec}};
    return set_file_times_at(dfd, name, t, flags);
}

}  // namespace varnu
