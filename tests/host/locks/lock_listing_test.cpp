// The lock listings: the status line of each kind of lock with its fixed columns,
// /proc/locks with the requests blocked on each lock, the pid a lock shows in a namespace,
// and the "lock:" lines of a descriptor's fdinfo.
#include "locks_fixture.h"

#include <varnu/devnum.h>
#include <varnu/pid.h>
#include <varnu/super.h>

namespace varnu::locks_test {
namespace {

constexpr short R = F_RDLCK;
constexpr short W = F_WRLCK;

struct LockListing : locks_fixture {
    // The inode shows number 1234 on device 31:2 for the case.
    u32 saved_ino = 0;
    dev_t saved_dev = 0;
    inode* in = nullptr;

    void SetUp() override
    {
        locks_fixture::SetUp();
        int fd = open_file();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(close(fd), 0);
        in = file_inode_of();
        saved_ino = in->i_ino;
        saved_dev = in->i_sb->s_dev;
        in->i_ino = 1234;
        in->i_sb->s_dev = MKDEV(31, 2);
    }
    void TearDown() override
    {
        in->i_ino = saved_ino;
        in->i_sb->s_dev = saved_dev;
        locks_fixture::TearDown();
    }

    // The whole of /proc/locks as one pass of its sequence operations gives it.
    static std::string proc_locks()
    {
        text_sink out;
        locks_iter iter{};
        out.m.private_ = &iter;
        s64 pos = 0;
        void* v = locks_seq_operations.start(&out.m, &pos);
        while (v) {
            EXPECT_EQ(locks_seq_operations.show(&out.m, v), 0);
            v = locks_seq_operations.next(&out.m, v, &pos);
        }
        locks_seq_operations.stop(&out.m, v);
        return out.text();
    }
    static std::string status(file_lock* fl, s64 id = 1, const char* prefix = "")
    {
        text_sink out;
        lock_print_status(&out.m, fl, id, prefix, &init_pid_ns);
        return out.text();
    }
};

TEST_F(LockListing, EachKindOfLockHasItsColumns)
{
    as('A');
    current->tgid = 321;
    int a = open_file();
    ASSERT_EQ(set(a, W, 0, 10), 0);
    ASSERT_EQ(set(a, R, 100, 0), 0);
    lock_record64 r = wide(R, 50, 5);
    ASSERT_EQ(fcntl64(a, F_DESC_SETLK, &r), 0);
    ASSERT_EQ(sys_flock(unsigned(a), FLOCK_EXCLUSIVE), 0);

    // Newest first, as /proc/locks lists them.
    EXPECT_EQ(proc_locks(),
              "1: FLOCK  ADVISORY  WRITE 321 1f:02:1234 0 EOF\n"
              "2: OFDLCK ADVISORY  READ -1 1f:02:1234 50 54\n"
              "3: POSIX  ADVISORY  READ 321 1f:02:1234 100 EOF\n"
              "4: POSIX  ADVISORY  WRITE 321 1f:02:1234 0 9\n");
}

TEST_F(LockListing, RecordsWithoutAFileAndOfOtherKinds)
{
    struct status_case {
        const char* name;
        u32 flags;
        u8 type;
        const char* line;
    };
    const status_case cases[] = {
        {"a test request", LOCKF_POSIX | LOCKF_ACCESS, W, "1: ACCESS *NOINODE* WRITE 7 <none>:0 3 4\n"},
        {"a mandatory-share flock lock", LOCKF_FLOCK, FLOCK_MAND | FLOCK_MAND_READ,
         "1: FLOCK  MSNFS     READ  7 <none>:0 0 EOF\n"},
        {"a share for both", LOCKF_FLOCK, FLOCK_MAND | FLOCK_MAND_READ | FLOCK_MAND_WRITE,
         "1: FLOCK  MSNFS     RW    7 <none>:0 0 EOF\n"},
        {"a lease breaker", LOCKF_LEASE, W, "1: LEASE  BREAKER   WRITE 7 <none>:0 0 EOF\n"},
        {"a read lease being broken", LOCKF_LEASE | LOCKF_UNLOCK_PENDING, R,
         "1: LEASE  BREAKING  UNLCK 7 <none>:0 0 EOF\n"},
        {"a write lease being downgraded", LOCKF_LEASE | LOCKF_DOWNGRADE_PENDING, W,
         "1: LEASE  BREAKING  READ 7 <none>:0 0 EOF\n"},
        {"a delegation", LOCKF_DELEG, R, "1: DELEG  BREAKER   READ 7 <none>:0 0 EOF\n"},
        {"nothing known", 0, 5, "1: UNKNOWN UNKNOWN  UNLCK 7 <none>:0 0 EOF\n"},
    };
    for (const status_case& c : cases) {
        SCOPED_TRACE(c.name);
        file_lock fl;
        locks_init_lock(&fl);
        fl.fl_flags = c.flags;
        fl.fl_type = c.type;
        fl.fl_pid = 7;
        fl.fl_first = 3;
        fl.fl_last = 4;
        EXPECT_EQ(status(&fl), c.line);
    }
}

TEST_F(LockListing, ABlockedRequestFollowsTheLockItWaitsFor)
{
    as('A');
    int a = open_file();
    ASSERT_EQ(set(a, W, 0, 10), 0);
    as('B');
    int b = open_file();
    file_lock* req = locks_alloc_lock();
    req->fl_owner = table('B');
    req->fl_pid = 301;
    req->fl_filp = file_of(b);
    req->fl_flags = LOCKF_POSIX | LOCKF_SLEEP;
    req->fl_type = W;
    req->fl_first = 5;
    req->fl_last = 5;
    ASSERT_EQ(vfs_lock_file(file_of(b), F_SETLKW_WIDE, req, nullptr), LOCK_DEFERRED);
    ASSERT_EQ(set(b, R, 20, 1), 0);
    EXPECT_EQ(proc_locks(),
              "1: POSIX  ADVISORY  READ 301 1f:02:1234 20 20\n"
              "2: POSIX  ADVISORY  WRITE 300 1f:02:1234 0 9\n"
              "2: -> POSIX  ADVISORY  WRITE 301 1f:02:1234 5 5\n");
    EXPECT_EQ(locks_delete_block(req), 0);
    locks_free_lock(req);
}

TEST_F(LockListing, TheShownPidDependsOnTheNamespace)
{
    file_lock fl;
    locks_init_lock(&fl);
    fl.fl_flags = LOCKF_POSIX;
    fl.fl_pid = 123456;  // no such process
    pid_namespace other{};
    EXPECT_EQ(lock_pid_in_ns(&fl, &init_pid_ns), 123456) << "the initial namespace shows the stored pid";
    EXPECT_EQ(lock_pid_in_ns(&fl, &other), 0) << "a process another namespace cannot see";
    fl.fl_pid = 0;
    EXPECT_EQ(lock_pid_in_ns(&fl, &other), 0);
    fl.fl_flags |= LOCKF_OFD;
    fl.fl_pid = 55;
    EXPECT_EQ(lock_pid_in_ns(&fl, &other), -1);
}

TEST_F(LockListing, FdinfoShowsTheLocksOfTheFileAndItsProcess)
{
    as('A');
    int a = open_file();
    ASSERT_EQ(set(a, W, 0, 10), 0);
    ASSERT_EQ(sys_flock(unsigned(a), FLOCK_SHARED), 0);
    lock_record64 r = wide(R, 50, 0);
    ASSERT_EQ(fcntl64(a, F_DESC_SETLK, &r), 0);
    as('B');
    int b = open_file();
    ASSERT_EQ(set(b, R, 20, 1), 0);
    ASSERT_EQ(sys_flock(unsigned(b), FLOCK_SHARED), 0);

    as('A');
    text_sink out;
    locks_show_fdinfo(&out.m, file_of(a), table('A'));
    EXPECT_EQ(out.text(),
              "lock:\t1: FLOCK  ADVISORY  READ 300 1f:02:1234 0 EOF\n"
              "lock:\t2: POSIX  ADVISORY  WRITE 300 1f:02:1234 0 9\n"
              "lock:\t3: OFDLCK ADVISORY  READ -1 1f:02:1234 50 EOF\n");
    text_sink none;
    locks_show_fdinfo(&none.m, file_of(a), table('B'));
    EXPECT_EQ(none.text(),
              "lock:\t1: FLOCK  ADVISORY  READ 300 1f:02:1234 0 EOF\n"
              "lock:\t2: OFDLCK ADVISORY  READ -1 1f:02:1234 50 EOF\n")
        << "another table's view of the file shows only what the file itself holds";
}

}  // namespace
}  // namespace varnu::locks_test
