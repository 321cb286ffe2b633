// The clock's time for an inode's times, and the tests of a read's access time and a write's
// modification times: in line for the pipe's read and write, which make them on every call
// (fs/inode.cpp holds the updates themselves).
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

// The coarse clock's reading as it is, before the file system's truncation.
__always_inline timespec64 inode_clock_reading()
{
    timespec64 now;
    ktime_get_coarse_real_ts64(&now);
    return now;
}

// The reading as the inode's file system keeps it. A time strictly inside the range of a file
// system that keeps nanoseconds is already what timestamp_truncate would make of it. Any other
// reads the clock again in the step above (a reading as current as the first), so that this
// one's time never leaves registers.
__always_inline timespec64 inode_time_of(inode* ino, const timespec64& now)
{
    superblock* sb = ino->i_sb;
    if (unlikely(!sb || sb->s_time_gran != 1 || now.tv_sec <= sb->s_time_min ||
                 now.tv_sec >= sb->s_time_max))
        return inode_time_truncated(ino);
    return now;
}

__always_inline timespec64 inode_time_now(inode* ino) { return inode_time_of(ino, inode_clock_reading()); }

// Whether a stored time already equals the clock's reading, untruncated: an update now would
// then store that same time, whatever the file system's granularity and range. A stored time
// is always one its file system keeps (current_time's, timestamp_truncate's, or its medium's),
// so a reading equal to it is at the granularity and inside the range, its own truncation.
// Most reads and writes land within the coarse clock's tick of the one before: this test ends
// them before the superblock is looked at; only a time that differs needs the truncated clock
// to tell whether it is stale.
inline bool inode_time_is(const timespec64& stored, const timespec64& reading)
{
    return timespec64_equal(stored, reading);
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

// Whether file_update_time may change something now (a writer that must open a section of its
// superblock for the update opens it only then): no when the inode keeps no change times, or
// when both times equal the clock's reading and the change counter was not looked at since the
// last change. Any other answer is yes, and file_update_time makes the full test.
[[nodiscard]] __always_inline bool file_times_stale(filp* file)
{
    inode* ino = file->f_inode;
    if (ino->i_flags & S_NOCMTIME)
        return false;
    timespec64 now = inode_clock_reading();
    return !inode_time_is(ino->i_mtime, now) || !inode_time_is(ino->i_ctime, now) ||
           version_wanted(ino);
}

// Whether touch_atime would leave the access time as it is, found without a call: the inode
// keeps no access time, or it holds the clock's reading already. A read that finds neither
// calls touch_atime for the whole test.
[[nodiscard]] __always_inline bool atime_is_current(const inode* ino)
{
    return (ino->i_flags & S_NOATIME) || inode_time_is(ino->i_atime, inode_clock_reading());
}

}  // namespace varnu
