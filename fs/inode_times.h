// The clock's time for an inode's times, and the write's test of its modification times: in
// line for the pipe's write, which makes that test on every call (fs/inode.cpp holds the
// updates themselves).
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/fs.h>
#include <varnu/inode.h>
#include <varnu/super.h>
#include <varnu/time64.h>
#include <varnu/timekeeping.h>

namespace varnu {

// The clock's time as the inode's file system keeps it, in full: truncated to its granularity
// and range (fs/inode.cpp).
timespec64 inode_time_truncated(inode* ino);

// A time strictly inside the range of a file system that keeps nanoseconds is already what
// timestamp_truncate would make of it. Any other reads the clock again in the step above (a
// reading as current as the first), so that this one's time never leaves registers. Inlined
// into the access-time check, which every read of a pipe or a socket makes, and into the
// write's test of the modification times.
__always_inline timespec64 inode_time_now(inode* ino)
{
    timespec64 now;
    ktime_get_coarse_real_ts64(&now);
    superblock* sb = ino->i_sb;
    if (unlikely(!sb || sb->s_time_gran != 1 || now.tv_sec <= sb->s_time_min ||
                 now.tv_sec >= sb->s_time_max))
        return inode_time_truncated(ino);
    return now;
}

// Whether a change must also count in the version: someone looked at it since the last.
inline bool version_wanted(inode* ino)
{
    return (ino->i_sb->s_flags & SB_I_VERSION) && (atomic64_read(&ino->i_version) & I_VERSION_QUERIED);
}

// Whether an update at `now` (inode_time_now's reading, at the file system's granularity)
// would change a stored time: any difference counts, a time ahead of the clock too.
inline bool inode_time_stale(const timespec64& stored, const timespec64& now)
{
    return !timespec64_equal(stored, now);
}

// Whether file_update_time would change a time now (a writer that must open a section of its
// superblock for the update opens it only then), ending at the first stale time.
[[nodiscard]] __always_inline bool file_times_stale(filp* file)
{
    inode* ino = file->f_inode;
    if (ino->i_flags & S_NOCMTIME)
        return false;
    timespec64 now = inode_time_now(ino);
    return inode_time_stale(ino->i_mtime, now) || inode_time_stale(ino->i_ctime, now) ||
           version_wanted(ino);
}

}  // namespace varnu
