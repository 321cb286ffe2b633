// The fcntl lock commands and flock as user space sees them: the conversion of the user's
// range, the errors of each command (none of which may leave a lock record behind), the
// reports of the test commands in both record sizes, and the clean-up at close and at the
// final release.
#include "locks_fixture.h"

#include <varnu/read_write.h>
#include <varnu/stat.h>

namespace varnu::locks_test {
namespace {

using LockCommands = locks_fixture;

// Typed short, as the lock records' l_type is filled from them.
constexpr short R = F_RDLCK;
constexpr short W = F_WRLCK;
constexpr short U = F_UNLCK;

// With size 50 and position 100, whence 1 and start -10 give byte 90, and length 5 ends at 94.
// Length -5 at start 10 covers 5 to 9, but at start 3 it would begin at -2. Whence 2 with start
// -51 gives -1, also -EINVAL. Start 10 with the largest length would end 9 bytes past the last
// offset, which is -EOVERFLOW.
TEST_F(LockCommands, TheUserRangeBecomesTheLockRangeOrTheError)
{
    struct conv_case {
        const char* name;
        short type;
        short whence;
        s64 start;
        s64 len;
        long result;
        // What posix_list prints: owner, type letter, first and last byte. A lock whose last byte
        // is LOCK_EOF_OFFSET prints as EOF, so locking just that byte looks the same as locking to
        // the end.
        const char* list;
    };
    // The file holds 50 bytes and its position is 100.
    const conv_case cases[] = {
        {"from the start", W, 0, 10, 5, 0, "A:W10-14"},
        {"from the position", W, 1, -10, 5, 0, "A:W90-94"},
        {"from the end, to the end", W, 2, 0, 0, 0, "A:W50-EOF"},
        {"a negative length names the bytes before", W, 0, 10, -5, 0, "A:W5-9"},
        {"a negative length before byte 0", W, 0, 3, -5, -EINVAL, ""},
        {"a start before byte 0", W, 2, -51, 1, -EINVAL, ""},
        {"an unknown whence", W, 3, 0, 1, -EINVAL, ""},
        {"a start past the last offset", W, 2, LOCK_EOF_OFFSET - 10, 1, -EOVERFLOW, ""},
        {"a length past the last offset", W, 0, 10, LOCK_EOF_OFFSET, -EOVERFLOW, ""},
        {"the last byte exactly", W, 0, LOCK_EOF_OFFSET, 1, 0, "A:W9223372036854775807-EOF"},
        {"an unknown type", 3, 0, 0, 1, -EINVAL, ""},
    };
    int fd = open_file();
    // The size gives whence 2 its base and the position set next gives whence 1 its own; they
    // differ so that mixing them up would show.
    ASSERT_EQ(sys_ftruncate64(unsigned(fd), 50), 0);
    ASSERT_EQ(sys_lseek(unsigned(fd), 100, 0), 100);
    for (const conv_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The argument order differs from the table: wide takes the whence after the length, with
        // a default, while the table keeps it before the start.
        lock_record64 r = wide(c.type, c.start, c.len, c.whence);
        EXPECT_EQ(fcntl64(fd, F_SETLK_WIDE, &r), c.result);
        EXPECT_EQ(posix_list(file_inode_of()), c.list);
        EXPECT_EQ(host::file_locks_live(), locks_at_start + (c.result ? 0 : 1)) << "a record leaked";
        // Start 0 with length 0 reaches from the first byte to the end, so the next row begins
        // with an empty list.
        ASSERT_EQ(set(fd, U, 0, 0), 0);
    }
}

TEST_F(LockCommands, FailedCommandsLeaveNoRecordBehind)
{
    int ro = open_file("f", O_RDONLY);
    int wo = open_file("f", O_WRONLY);
    as('B');
    int b = open_file("f", O_RDWR);
    ASSERT_EQ(set(b, W, 0, 10), 0);
    // The baseline includes B's lock on bytes 0 to 9, the one the conflict rows run into. The pid
    // rows use byte 50, which is free, so only the pid can be what fails them.
    long held = host::file_locks_live();
    as('A');
    struct fail_case {
        const char* name;
        int fd;
        unsigned cmd;
        lock_record64 rec;
        long result;
    };
    const fail_case cases[] = {
        {"a read lock on a file not open for reading", wo, F_SETLK_WIDE, wide(R, 0, 1), -EBADF},
        {"a write lock on a file not open for writing", ro, F_SETLK_WIDE, wide(W, 0, 1), -EBADF},
        {"a conflict without waiting", wo, F_SETLK_WIDE, wide(W, 5, 1), -EAGAIN},
        {"an OFD conflict without waiting", wo, F_DESC_SETLK, wide(W, 5, 1), -EAGAIN},
        {"an OFD set with a pid", wo, F_DESC_SETLK, wide(W, 50, 1, 0, 7), -EINVAL},
        {"an OFD test with a pid", ro, F_DESC_GETLK, wide(R, 50, 1, 0, 7), -EINVAL},
        {"a test of an unlock", ro, F_GETLK_WIDE, wide(U, 0, 1), -EINVAL},
        {"a test with a bad whence", ro, F_GETLK_WIDE, wide(R, 0, 1, 5), -EINVAL},
        {"a set with a bad whence", wo, F_SETLK_WIDE, wide(W, 0, 1, 5), -EINVAL},
        {"a set past the last offset", wo, F_SETLK_WIDE, wide(W, 10, LOCK_EOF_OFFSET), -EOVERFLOW},
    };
    for (const fail_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, since the table is const and the commands take a pointer they may write
        // through.
        lock_record64 r = c.rec;
        EXPECT_EQ(fcntl64(c.fd, c.cmd, &r), c.result);
        EXPECT_EQ(host::file_locks_live(), held);
    }
    EXPECT_EQ(posix_list(file_inode_of()), "B:W0-9");
    // Unlocking needs neither access mode.
    EXPECT_EQ(set(ro, U, 0, 0), 0);
}

TEST_F(LockCommands, TheTestCommandsReportTheConflictingLock)
{
    as('B');
    int b = open_file();
    ASSERT_EQ(set(b, W, 100, 10), 0);
    // Length 0 makes this lock run from byte 300 to the end. It belongs to B's open file, while
    // the lock above belongs to the process.
    lock_record64 ofd = wide(R, 300, 0);
    ASSERT_EQ(fcntl64(b, F_DESC_SETLK, &ofd), 0);
    as('A');
    int a = open_file();

    // Asks about bytes 0 to 104, which overlap B's lock only from 100 to 104. The report still
    // gives the whole lock, start 100 and length 10, not the shared part.
    lock_record64 r = wide(R, 0, 105);
    ASSERT_EQ(fcntl64(a, F_GETLK_WIDE, &r), 0);
    EXPECT_EQ(r.l_type, W);
    EXPECT_EQ(r.l_whence, 0);
    EXPECT_EQ(r.l_start, 100);
    EXPECT_EQ(r.l_len, 10);
    EXPECT_EQ(r.l_pid, 301);

    r = wide(R, 0, 50);
    ASSERT_EQ(fcntl64(a, F_GETLK_WIDE, &r), 0);
    EXPECT_EQ(r.l_type, U);
    EXPECT_EQ(r.l_start, 0) << "a free range leaves the record but its type";

    // The OFD lock to the end: pid -1 and length 0.
    r = wide(W, 400, 1);
    // The test asks for a write lock because the lock in the way is a read lock, and two read
    // locks do not conflict.
    ASSERT_EQ(fcntl64(a, F_DESC_GETLK, &r), 0);
    EXPECT_EQ(r.l_type, R);
    EXPECT_EQ(r.l_pid, -1);
    EXPECT_EQ(r.l_start, 300);
    EXPECT_EQ(r.l_len, 0);

    // The 32-bit record through both calls.
    lock_record32 s{};
    s.l_type = W;
    s.l_start = 0;
    // Covers bytes 0 to 100, so it touches B's lock at its first byte only; a length of 100 would
    // find the range free.
    s.l_len = 101;
    ASSERT_EQ(fcntl32(a, F_GETLK, &s), 0);
    EXPECT_EQ(s.l_type, W);
    EXPECT_EQ(s.l_start, 100);
    EXPECT_EQ(s.l_len, 10);
    s = {};
    s.l_type = W;
    s.l_start = 350;
    // The record size follows from the command, not the call: F_GETLK through fcntl64 still takes
    // the 32-bit record. With l_len left at 0 the range runs from 350 to the end and meets the OFD
    // lock.
    ASSERT_EQ(sys_fcntl64(unsigned(a), F_GETLK, reinterpret_cast<unsigned long>(&s)), 0);
    EXPECT_EQ(s.l_start, 300);
    EXPECT_EQ(s.l_len, 0) << "a lock to the end is reported with length 0";
    // Only B's two locks remain: a test command frees the record it worked with.
    EXPECT_EQ(host::file_locks_live(), locks_at_start + 2);
}

// Both ends of the lock must fit in 31 bits. A start of 0x7ffffff0 fits, but with length 0x20 the
// last byte is 0x8000000f, which does not. Start 0x10 with length 0x7ffffff0 ends at 0x7fffffff
// exactly and is reported.
TEST_F(LockCommands, ThirtyTwoBitReportsOfFarLocksOverflow)
{
    struct far_case {
        const char* name;
        s64 start;
        s64 len;
        long result;
        int reported_len;
    };
    const far_case cases[] = {
        {"a lock starting at 2^31", 0x80000000LL, 1, -EOVERFLOW, 0},
        {"a lock ending past 2^31 - 1", 0x7ffffff0LL, 0x20, -EOVERFLOW, 0},
        {"a lock ending at 2^31 - 1", 0x10, 0x7ffffff0LL, 0, 0x7ffffff0},
    };
    as('B');
    int b = open_file();
    as('A');
    int a = open_file();
    for (const far_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lock and the test must come from different processes, as a process never conflicts
        // with its own POSIX locks.
        as('B');
        ASSERT_EQ(set(b, W, c.start, c.len), 0);
        as('A');
        lock_record32 s{};
        s.l_type = R;
        // Length 0 asks about the whole file, so the test meets the lock wherever the row put it.
        s.l_len = 0;
        EXPECT_EQ(fcntl32(a, F_GETLK, &s), c.result);
        if (!c.result)
            EXPECT_EQ(s.l_len, c.reported_len);
        // The wide record reports any of them.
        lock_record64 r = wide(R, 0, 0);
        ASSERT_EQ(fcntl64(a, F_GETLK_WIDE, &r), 0);
        EXPECT_EQ(r.l_start, c.start);
        EXPECT_EQ(host::file_locks_live(), locks_at_start + 1);
        as('B');
        ASSERT_EQ(set(b, U, 0, 0), 0);
    }
}

TEST_F(LockCommands, WideCommandsAreFcntl64Only)
{
    int a = open_file();
    for (unsigned cmd : {F_GETLK_WIDE, F_SETLK_WIDE, F_SETLKW_WIDE, F_DESC_GETLK, F_DESC_SETLK, F_DESC_SETLKW}) {
        // The record and the descriptor's access mode would both suit a write lock, so -EINVAL can
        // only be about the command.
        lock_record64 r = wide(W, 0, 1);
        EXPECT_EQ(sys_fcntl(unsigned(a), cmd, reinterpret_cast<unsigned long>(&r)), -EINVAL) << cmd;
    }
    EXPECT_EQ(posix_list(file_inode_of()), "");
    EXPECT_EQ(host::file_locks_live(), locks_at_start);
}

TEST_F(LockCommands, ALockSetThroughAClosedDescriptorIsUndone)
{
    int a = open_file();
    // The extra reference keeps the open file alive after the close, as it would be for a command
    // that had looked it up beforehand.
    filp* f = get_file(file_of(a));
    ASSERT_EQ(close(a), 0);
    // The descriptor was closed while the command ran: its number holds another file now.
    int other = open_file("g");
    // Relies on the lowest free number being handed out again; otherwise the stale descriptor
    // would be empty instead of naming another file.
    ASSERT_EQ(other, a);
    lock_record64 r = wide(W, 0, 10);
    // The close has already dropped the process's locks on this file, so a lock set after it would
    // have nothing left to clean it up. The command therefore checks that the number still names
    // its file, removes the lock and returns -EBADF.
    EXPECT_EQ(lock_cmd_set64(unsigned(a), f, F_SETLK_WIDE, &r), -EBADF);
    EXPECT_EQ(posix_list(f->f_inode), "");
    // An OFD lock belongs to the open file, not to the descriptor: it stays.
    r = wide(W, 0, 10);
    EXPECT_EQ(lock_cmd_set64(unsigned(a), f, F_DESC_SETLK, &r), 0);
    EXPECT_EQ(posix_list(f->f_inode), "o:W0-9");
    fput(f);
    settle_files();
    EXPECT_EQ(posix_list(file_inode_of()), "") << "the final release keeps no OFD lock";
}

TEST_F(LockCommands, ClosingAnyDescriptorOfTheFileDropsTheProcessLocks)
{
    int a1 = open_file();
    int a2 = open_file();
    as('B');
    int b = open_file();
    ASSERT_EQ(set(b, R, 50, 10), 0);
    as('A');
    ASSERT_EQ(set(a1, W, 0, 10), 0);
    // The lock was set through a1, which stays open; closing the other descriptor is enough,
    // because POSIX locks belong to the process and the inode, not to a descriptor.
    ASSERT_EQ(close(a2), 0);
    EXPECT_EQ(posix_list(file_inode_of()), "B:R50-59") << "the other process keeps its lock";
    as('B');
    ASSERT_EQ(close(b), 0);
    EXPECT_EQ(posix_list(file_inode_of()), "");
}

TEST_F(LockCommands, AnOfdLockGoesWithTheLastDescriptorOfItsFile)
{
    int a = open_file();
    // The copy shares the open file, and with it the OFD lock; a second open_file would make a
    // separate owner.
    int dup = int(sys_dup(unsigned(a)));
    ASSERT_GE(dup, 0);
    lock_record64 r = wide(W, 0, 10);
    ASSERT_EQ(fcntl64(a, F_DESC_SETLK, &r), 0);
    ASSERT_EQ(set(a, R, 20, 10), 0);
    // One close, two outcomes: the process lock on 20 to 29 goes, as with any close of this file,
    // while the OFD lock stays because the copy still holds the open file.
    ASSERT_EQ(close(a), 0);
    EXPECT_EQ(posix_list(file_inode_of()), "o:W0-9");
    ASSERT_EQ(close(dup), 0);
    EXPECT_EQ(posix_list(file_inode_of()), "");
}

TEST_F(LockCommands, AnExitingProcessLeavesNoLockBehind)
{
    as('B');
    int b = open_file();
    ASSERT_EQ(set(b, R, 0, 10), 0);
    as('A');
    int a = open_file();
    // A ends up with one lock of each kind: a process lock from 20 to the end, an OFD lock on byte
    // 5 next to B's read lock, and a flock lock. The exit has to clear all three.
    ASSERT_EQ(set(a, W, 20, 0), 0);
    lock_record64 r = wide(R, 5, 1);
    ASSERT_EQ(fcntl64(a, F_DESC_SETLK, &r), 0);
    ASSERT_EQ(sys_flock(unsigned(a), FLOCK_SHARED), 0);
    exit_task_files(current);
    // The exit has given up the table, so the fixture must forget it too and not use it again.
    tables.erase('A');
    settle_files();
    EXPECT_EQ(posix_list(file_inode_of()), "B:R0-9");
    EXPECT_EQ(flocks(file_inode_of()), 0u);
    EXPECT_EQ(host::file_locks_live(), locks_at_start + 1);
}

// The rows run in order and each starts from the locks the previous ones left. After both files
// share (2 held), the failed upgrade of a1 costs it its shared lock, leaving 1; only then can a2
// become exclusive.
TEST_F(LockCommands, FlockLocksOfOpenFiles)
{
    int a1 = open_file();
    int a2 = open_file();
    // Access mode 3 gives neither right, so locking is refused, yet unlocking is allowed.
    int none = open_file("f", 3);  // neither reading nor writing
    inode* in = file_inode_of();
    struct flock_case {
        const char* name;
        int fd;
        unsigned cmd;
        long result;
        size_t held;
    };
    const flock_case cases[] = {
        {"shared", a1, FLOCK_SHARED, 0, 1},
        {"shared by a second file", a2, FLOCK_SHARED | FLOCK_NONBLOCK, 0, 2},
        {"again the same type", a2, FLOCK_SHARED, 0, 2},
        {"exclusive while another file shares: the shared lock is dropped first", a1,
         FLOCK_EXCLUSIVE | FLOCK_NONBLOCK, -EAGAIN, 1},
        {"exclusive once alone", a2, FLOCK_EXCLUSIVE | FLOCK_NONBLOCK, 0, 1},
        {"shared against it", a1, FLOCK_SHARED | FLOCK_NONBLOCK, -EAGAIN, 1},
        {"a shared-and-exclusive command", a1, 3, -EINVAL, 1},
        {"command 16", a1, 16, -EINVAL, 1},
        {"a file open for neither", none, FLOCK_SHARED, -EBADF, 1},
        {"unlock through a file open for neither", none, FLOCK_UNLOCK, 0, 1},
        {"unlock", a2, FLOCK_UNLOCK, 0, 0},
        {"unlock with nothing held", a2, FLOCK_UNLOCK, 0, 0},
        {"a bad descriptor", 99, FLOCK_SHARED, -EBADF, 0},
    };
    for (const flock_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sys_flock(unsigned(c.fd), c.cmd), c.result);
        EXPECT_EQ(flocks(in), c.held);
        // One live record per lock held, so a refused or repeated request must have freed the one
        // it brought.
        EXPECT_EQ(host::file_locks_live(), locks_at_start + long(c.held));
    }
    ASSERT_EQ(sys_flock(unsigned(a1), FLOCK_EXCLUSIVE), 0);
    ASSERT_EQ(close(a1), 0);
    EXPECT_EQ(flocks(in), 0u) << "the final release drops the flock lock";
}

TEST_F(LockCommands, AFlockWaitEndedByASignalLeavesNothingQueued)
{
    int a1 = open_file();
    int a2 = open_file();
    ASSERT_EQ(sys_flock(unsigned(a1), FLOCK_EXCLUSIVE), 0);
    // Set before the blocking call, which would otherwise wait on a1's lock with nobody to release
    // it.
    signal_pending_now();
    EXPECT_EQ(sys_flock(unsigned(a2), FLOCK_SHARED), -ERESTARTSYS);
    file_lock_ctx* ctx = inode_lock_ctx(file_inode_of());
    file_lock* held = list_first_entry(&ctx->lc_flocks, &file_lock::fl_ctx_entry);
    // The refused request must have unlinked itself from the holder's waiters, or a later unlock
    // would find an entry for a call that has already returned.
    EXPECT_TRUE(list_empty(&held->fl_waiters));
    EXPECT_EQ(flocks(file_inode_of()), 1u);
}

}  // namespace
}  // namespace varnu::locks_test

namespace varnu::locks_test {
namespace {

// Out of records: every command fails with its own error and nothing changes.
TEST_F(LockCommands, WithoutRecordsNothingChanges)
{
    struct nomem_case {
        const char* name;
        // The last row needs the most records: a read lock on 40 to 59 inside the write lock on 0
        // to 99 leaves three pieces, 0-39, 40-59 and 60-99.
        long allocations;  // that succeed before the rest fail
        unsigned cmd;
        lock_record64 rec;
        long result;
    };
    const nomem_case cases[] = {
        {"no record for a set", 0, F_SETLK_WIDE, wide(W, 200, 1), -ENOLCK},
        {"no record for a test", 0, F_GETLK_WIDE, wide(W, 200, 1), -ENOMEM},
        {"no spare for a new lock", 1, F_SETLK_WIDE, wide(W, 200, 1), -ENOLCK},
        {"no second spare to split a lock", 2, F_SETLK_WIDE, wide(R, 40, 20), -ENOLCK},
    };
    int a = open_file();
    ASSERT_EQ(set(a, W, 0, 100), 0);
    for (const nomem_case& c : cases) {
        SCOPED_TRACE(c.name);
        lock_record64 r = c.rec;
        host::alloc_fail_after = c.allocations;
        long result = fcntl64(a, c.cmd, &r);
        // Switched off before the checks, so the failure applies to the one command only.
        host::alloc_fail_after = -1;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(posix_list(file_inode_of()), "A:W0-99");
        EXPECT_EQ(host::file_locks_live(), locks_at_start + 1);
    }
    // The first allocation succeeds and the next one fails. Unlike the fcntl set commands, flock
    // reports this as -ENOMEM and not as -ENOLCK.
    host::alloc_fail_after = 1;
    long result = sys_flock(unsigned(a), FLOCK_SHARED);
    host::alloc_fail_after = -1;
    EXPECT_EQ(result, -ENOMEM);
    EXPECT_EQ(flocks(file_inode_of()), 0u);
    EXPECT_EQ(host::file_locks_live(), locks_at_start + 1);
}

}  // namespace
}  // namespace varnu::locks_test

#include <host_console.h>
#include <host_hooks.h>

#include <varnu/kdev_t.h>
#include <varnu/super.h>

namespace varnu::locks_test {
namespace {

// A lock that nothing removes: the final release of its file and the destruction of the
// inode report it, and the context goes with the inode.
TEST_F(LockCommands, LeakedLocksAreReportedAtReleaseAndAtInodeDestruction)
{
    // Only its address matters: it is no process's table and no open file, so neither the close
    // nor the final release takes the lock for its own and removes it.
    static int stray_owner;
    int a = open_file("leak");
    filp* f = file_of(a);
    inode* in = f->f_inode;
    file_lock_ctx* ctx = lock_ctx_get(in, F_WRLCK);
    ASSERT_NE(ctx, nullptr);
    file_lock* fl = locks_alloc_lock();
    fl->fl_owner = &stray_owner;
    fl->fl_flags = LOCKF_POSIX;
    fl->fl_type = F_WRLCK;
    fl->fl_pid = 300;
    fl->fl_filp = f;
    fl->fl_last = 9;
    // The context's list is changed only with lc_lock held, also here where the record is inserted
    // by hand.
    spin_lock(&ctx->lc_lock);
    lock_insert(fl, &ctx->lc_posix);
    spin_unlock(&ctx->lc_lock);

    char at_release[200];
    char at_destroy[200];
    char entry[160];
    // The expected texts are built before the close, while the inode can still be read; it is
    // destroyed inside the capture below.
    unsigned major = MAJOR(in->i_sb->s_dev), minor = MINOR(in->i_sb->s_dev);
    snprintf(at_release, sizeof(at_release),
             "Leaked POSIX lock on dev=0x%x:0x%x ino=0x%lx  fl_owner=%p fl_flags=0x1 fl_type=0x1 fl_pid=300\n",
             major, minor, (unsigned long)in->i_ino, static_cast<void*>(&stray_owner));
    snprintf(at_destroy, sizeof(at_destroy), "Leaked locks on dev=0x%x:0x%x ino=0x%lx:\n", major, minor,
             (unsigned long)in->i_ino);
    snprintf(entry, sizeof(entry), "POSIX: fl_owner=%p fl_flags=0x1 fl_type=0x1 fl_pid=300\n",
             static_cast<void*>(&stray_owner));
    std::string log;
    {
        host::console_capture capture(&log);
        ASSERT_EQ(close(a), 0);
        EXPECT_NE(log.find(at_release), std::string::npos) << log;
        EXPECT_EQ(log.find("Leaked locks"), std::string::npos) << "the inode is still there";
        // Closing leaves the inode reachable by its name. Removing the name and letting the
        // pending work finish destroys it, which brings the second report.
        ASSERT_EQ(unlink(root, "leak"), 0);
        settle_files();
    }
    // The two strings are joined, so the lock's own line must directly follow the heading for its
    // inode.
    EXPECT_NE(log.find(std::string(at_destroy) + entry), std::string::npos) << log;
    // The record was left in place: take it off the global list and free it here.
    hlist_unlink_init(&fl->fl_global_entry);
    // Initialised rather than unlinked: the list it was on lay in the context, which went with the
    // inode, and unlinking would write to that memory.
    list_init(&fl->fl_ctx_entry);
    locks_free_lock(fl);
}

}  // namespace
}  // namespace varnu::locks_test
