// The utime calls: each user layout, the "now" and "omit" nanosecond values, who may set
// which times, the descriptor form, and the refusals that come before any lookup.
#include "../stat/attrs_fixture.h"

#include <varnu/timekeeping.h>

namespace varnu::attrs_test {
namespace {

using UtimesTest = attrs_fixture;

// With both times omitted there is nothing to do, so the call returns 0 even for a name that does
// not exist. The seconds 5 and 6 play no part. Omitting just one time leaves work to do, so the
// name is looked up and -ENOENT comes back.
TEST_F(UtimesTest, BothTimesOmittedIsDoneBeforeTheNameIsLookedAt)
{
    // No walk target: any lookup would fail.
    timespec32_record omit[2] = {{5, UTIME_OMIT}, {6, UTIME_OMIT}};
    EXPECT_EQ(utimensat_syscall(AT_FDCWD, "missing", omit, 0), 0);
    timespec64_record omit64[2] = {{5, UTIME_OMIT}, {6, 0x100000000LL | UTIME_OMIT}};
    EXPECT_EQ(utimensat_time64_syscall(AT_FDCWD, "missing", omit64, 0), 0)
        << "only the low 32 bits of the nanoseconds count";
    timespec32_record one[2] = {{5, UTIME_OMIT}, {6, 0}};
    EXPECT_EQ(utimensat_syscall(AT_FDCWD, "missing", one, 0), -ENOENT);
}

TEST_F(UtimesTest, EachLayoutSetsTheTimesItCarries)
{
    node* f = make(S_IFREG | 0644);
    walk_to(f);
    // The calls in this test build on each other: each one overwrites the times left by the one
    // before, except where a time is omitted.
    utime_record u = {-5, 7};
    ASSERT_EQ(utime_syscall("f", &u), 0);
    EXPECT_EQ(f->ino.i_atime.tv_sec, -5) << "seconds are signed";
    EXPECT_EQ(f->ino.i_mtime.tv_sec, 7);
    EXPECT_EQ(f->ino.i_mtime.tv_nsec, 0);

    timeval32_record tv[2] = {{10, 999999}, {11, 1}};
    ASSERT_EQ(utimes_syscall("f", tv), 0);
    // Microseconds are multiplied by 1000 on the way in, so 999999 becomes 999999000 ns and 1
    // becomes 1000 ns.
    EXPECT_EQ(f->ino.i_atime.tv_nsec, 999999000);
    EXPECT_EQ(f->ino.i_mtime.tv_nsec, 1000);

    timespec32_record ts[2] = {{20, 5}, {21, UTIME_OMIT}};
    ASSERT_EQ(utimensat_syscall(AT_FDCWD, "f", ts, 0), 0);
    EXPECT_EQ(f->ino.i_atime.tv_sec, 20);
    EXPECT_EQ(f->ino.i_atime.tv_nsec, 5);
    // 11 was left by the timeval call above, while the 21 given next to UTIME_OMIT must be
    // ignored.
    EXPECT_EQ(f->ino.i_mtime.tv_sec, 11) << "omitted";
    const iattr& last = f->changes.back();
    // The mask leaves out bits this test does not judge. An omitted time must lose both its
    // ATTR_MTIME and its ATTR_MTIME_SET bit, or setattr would still write it.
    EXPECT_EQ(last.ia_valid & (ATTR_ATIME | ATTR_MTIME | ATTR_ATIME_SET | ATTR_MTIME_SET | ATTR_TIMES_SET),
              ATTR_ATIME | ATTR_ATIME_SET | ATTR_TIMES_SET);

    // As a 64-bit number the nanoseconds are negative, yet the low half is 7 and passes the range
    // check. The seconds need more than 32 bits and must arrive whole.
    timespec64_record wide[2] = {{0x100000000LL, s64(0xffffffff00000007ULL)}, {31, 8}};
    ASSERT_EQ(utimensat_time64_syscall(AT_FDCWD, "f", wide, 0), 0);
    EXPECT_EQ(f->ino.i_atime.tv_sec, 0x100000000LL);
    EXPECT_EQ(f->ino.i_atime.tv_nsec, 7);
    EXPECT_EQ(f->ino.i_mtime.tv_sec, 31);
}

TEST_F(UtimesTest, NowForBothTimesIsATouchThatWritePermissionAllows)
{
    node* f = make(S_IFREG | 0666, 2000, 2000);
    f->ino.i_atime = f->ino.i_mtime = {1, 0};
    walk_to(f);
    host::cred_scope as;
    as.playing.fsuid = {1000};
    as.playing.fsgid = {1000};
    as.unprivileged();

    timespec64 before;
    // The clock is read before the call, so that the stamped time cannot be earlier than this
    // value.
    ktime_get_coarse_real_ts64(&before);
    timespec32_record now[2] = {{123, UTIME_NOW}, {456, UTIME_NOW}};
    ASSERT_EQ(utimensat_syscall(AT_FDCWD, "f", now, 0), 0);
    EXPECT_TRUE(f->changes.back().ia_valid & ATTR_TOUCH);
    EXPECT_GE(f->ino.i_mtime.tv_sec, before.tv_sec) << "UTIME_NOW ignores the seconds given";
    EXPECT_EQ(f->ino.i_atime.tv_sec, f->ino.i_mtime.tv_sec);
    EXPECT_EQ(utime_syscall("f", nullptr), 0);
    EXPECT_EQ(utimes_syscall("f", nullptr), 0);

    timespec32_record given[2] = {{5, 0}, {6, 0}};
    EXPECT_EQ(utimensat_syscall(AT_FDCWD, "f", given, 0), -EPERM) << "explicit times need the owner";
    timespec32_record one_now[2] = {{5, UTIME_NOW}, {6, UTIME_OMIT}};
    EXPECT_EQ(utimensat_syscall(AT_FDCWD, "f", one_now, 0), -EPERM) << "only both-now is a touch";
    // Taking write permission from others makes the same touch fail with -EACCES, which shows that
    // it was the mode 0666 that allowed it above.
    f->ino.i_mode = S_IFREG | 0644;
    EXPECT_EQ(utimes_syscall("f", nullptr), -EACCES);
}

TEST_F(UtimesTest, OutOfRangeValuesAndFlagsAreRefused)
{
    node* f = make(S_IFREG | 0644);
    walk_to(f);
    timespec32_record big[2] = {{0, 1000000000}, {0, 0}};
    EXPECT_EQ(utimensat_syscall(AT_FDCWD, "f", big, 0), -EINVAL);
    timespec32_record negative[2] = {{0, 0}, {0, -1}};
    EXPECT_EQ(utimensat_syscall(AT_FDCWD, "f", negative, 0), -EINVAL);
    // 999999999 is the largest nanosecond value in range, so the refusal below is due to the flag
    // 0x200 alone.
    timespec32_record fine[2] = {{0, 999999999}, {0, 0}};
    EXPECT_EQ(utimensat_syscall(AT_FDCWD, "f", fine, 0x200), -EINVAL);
    timeval32_record usec[2] = {{0, 1000000}, {0, 0}};
    EXPECT_EQ(futimesat_syscall(AT_FDCWD, "f", usec), -EINVAL);
    timeval32_record negative_usec[2] = {{0, 0}, {0, -1}};
    EXPECT_EQ(futimesat_syscall(AT_FDCWD, "f", negative_usec), -EINVAL);
    EXPECT_EQ(f->setattr_calls, 0);

    // One unreadable byte at the start of the second record is enough: both records must be copied
    // in before anything is changed. The length of 1 stays in force for the utime record below.
    host::user_unreadable = reinterpret_cast<const char*>(&fine[1]);
    host::user_unreadable_len = 1;
    EXPECT_EQ(utimensat_syscall(AT_FDCWD, "f", fine, 0), -EFAULT);
    utime_record u{};
    host::user_unreadable = reinterpret_cast<const char*>(&u);
    EXPECT_EQ(utime_syscall("f", &u), -EFAULT);

    f->ino.i_flags = S_IMMUTABLE;
    // The records must be readable again, or -EFAULT would hide the refusal that the immutable
    // flag causes. Explicit times and a plain touch are both refused.
    host::user_unreadable = nullptr;
    EXPECT_EQ(utimensat_syscall(AT_FDCWD, "f", fine, 0), -EPERM);
    EXPECT_EQ(utimensat_syscall(AT_FDCWD, "f", nullptr, 0), -EPERM);
    // The flag is cleared first, so that -EROFS can come from the read-only mount alone.
    f->ino.i_flags = 0;
    the_mount.mnt.mnt_flags = MFLAG_READONLY;
    EXPECT_EQ(utimensat_syscall(AT_FDCWD, "f", nullptr, 0), -EROFS);
}

TEST_F(UtimesTest, NoNameMeansTheDescriptorsOwnFile)
{
    node* f = make(S_IFREG | 0644);
    // A descriptor open for reading is enough, since the right to set times comes from the file's
    // owner or mode and not from how it was opened.
    int fd = open_fd(f, O_RDONLY);
    timespec32_record ts[2] = {{40, 0}, {41, 0}};
    ASSERT_EQ(utimensat_syscall(fd, nullptr, ts, 0), 0);
    EXPECT_EQ(f->ino.i_mtime.tv_sec, 41);
    EXPECT_EQ(utimensat_syscall(fd, nullptr, ts, AT_SYMLINK_NOFOLLOW), -EINVAL);
    EXPECT_EQ(utimensat_syscall(99, nullptr, ts, 0), -EBADF);
    close_fd(fd);

    node* g = make(S_IFREG | 0644);
    walk_to(g);
    ASSERT_EQ(utimensat_syscall(AT_FDCWD, "g", ts, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(host::walk_flags_seen, 0u);
    ASSERT_EQ(utimensat_syscall(AT_FDCWD, "g", ts, 0), 0);
    EXPECT_EQ(host::walk_flags_seen, WALK_FOLLOW);
    // With one stale walk result arranged, the call still succeeds and the flags seen include
    // WALK_REVAL: it walks again, revalidating, instead of returning the staleness to the caller.
    host::walk_stale_results = 1;
    EXPECT_EQ(utimensat_syscall(AT_FDCWD, "g", ts, 0), 0);
    EXPECT_TRUE(host::walk_flags_seen & WALK_REVAL);
}

}  // namespace
}  // namespace varnu::attrs_test
