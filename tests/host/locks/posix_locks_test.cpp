// POSIX byte-range locks as the lists of an inode show them: locks already held x a request
// -> the resulting list or error (merging, splitting, replacing, owners kept contiguous),
// the wake-ups of blocked requests when the lock they wait for changes, deadlock detection
// and OFD locks that wait instead.
#include "locks_fixture.h"

#include <vector>
#include <host_hooks.h>

namespace varnu::locks_test {
namespace {

struct step {
    char owner;
    short type;
    s64 start;
    s64 len;  // 0: to the end of the file
};

struct range_case {
    const char* name;
    std::vector<step> held;
    step request;
    long result;
    const char* list;
};

constexpr short R = F_RDLCK;
constexpr short W = F_WRLCK;
constexpr short U = F_UNLCK;

const range_case range_cases[] = {
    {"read inside a write lock splits it in three", {{'A', W, 0, 100}}, {'A', R, 40, 20}, 0,
     "A:W0-39 A:R40-59 A:W60-99"},
    {"a one-byte read joins two touching read locks", {{'A', R, 0, 10}, {'A', R, 11, 10}},
     {'A', R, 10, 1}, 0, "A:R0-20"},
    {"a lock touching one of the same type merges", {{'A', W, 0, 10}}, {'A', W, 10, 10}, 0,
     "A:W0-19"},
    {"a gap of one byte keeps two locks", {{'A', W, 0, 10}}, {'A', W, 11, 10}, 0,
     "A:W0-9 A:W11-20"},
    {"unlocking the middle splits a lock", {{'A', W, 0, 100}}, {'A', U, 20, 10}, 0,
     "A:W0-19 A:W30-99"},
    {"an overlapping lock of the other type trims the old one", {{'A', R, 0, 10}},
     {'A', W, 5, 10}, 0, "A:R0-4 A:W5-14"},
    {"a covering lock replaces the locks inside it", {{'A', R, 10, 10}, {'A', R, 22, 3}},
     {'A', W, 0, 30}, 0, "A:W0-29"},
    {"a read across reads and a write merges and trims",
     {{'A', R, 0, 10}, {'A', R, 20, 10}, {'A', W, 40, 10}}, {'A', R, 5, 40}, 0,
     "A:R0-44 A:W45-49"},
    {"an owner's new lock stays beside its others", {{'A', W, 0, 10}, {'B', W, 20, 10}},
     {'A', W, 30, 10}, 0, "A:W0-9 A:W30-39 B:W20-29"},
    {"a write over another owner's read conflicts", {{'A', R, 0, 10}}, {'B', W, 5, 1}, -EAGAIN,
     "A:R0-9"},
    {"reads of two owners share", {{'A', R, 0, 10}}, {'B', R, 5, 1}, 0, "A:R0-9 B:R5-5"},
    {"an unlock by another owner changes nothing", {{'A', W, 0, 10}}, {'B', U, 0, 0}, 0,
     "A:W0-9"},
    {"unlocking everything with nothing held", {}, {'A', U, 0, 0}, 0, ""},
    {"unlocking from 100 to the end trims a lock to the end", {{'A', W, 0, 0}},
     {'A', U, 100, 0}, 0, "A:W0-99"},
    {"a read inside a lock to the end keeps the end", {{'A', W, 0, 0}}, {'A', R, 50, 10}, 0,
     "A:W0-49 A:R50-59 A:W60-EOF"},
    {"a write beyond another owner's lock does not conflict", {{'B', W, 0, 10}},
     {'A', W, 10, 0}, 0, "B:W0-9 A:W10-EOF"},
};

struct PosixLocks : locks_fixture {
    std::map<char, int> fds;
    int fd(char owner)
    {
        as(owner);
        auto it = fds.find(owner);
        if (it == fds.end())
            it = fds.emplace(owner, open_file()).first;
        return it->second;
    }
};

TEST_F(PosixLocks, HeldLocksAndARequestGiveTheListOfThePart)
{
    for (const range_case& c : range_cases) {
        SCOPED_TRACE(c.name);
        for (const step& s : c.held)
            ASSERT_EQ(set(fd(s.owner), s.type, s.start, s.len), 0);
        EXPECT_EQ(set(fd(c.request.owner), c.request.type, c.request.start, c.request.len), c.result);
        EXPECT_EQ(posix_list(file_inode_of()), c.list);
        // Clear the case: every owner unlocks everything.
        for (auto& [owner, f] : fds)
            ASSERT_EQ(set(fd(owner), U, 0, 0), 0);
        EXPECT_EQ(posix_list(file_inode_of()), "");
        EXPECT_EQ(host::file_locks_live(), locks_at_start);
    }
}

// A request of owner with sleeping allowed, applied without the wait loop.
file_lock* queue_request(filp* f, void* owner, short type, s64 first, s64 last, u32 extra = 0)
{
    file_lock* fl = locks_alloc_lock();
    fl->fl_owner = owner;
    fl->fl_pid = lock_caller_pid();
    fl->fl_filp = f;
    fl->fl_flags = LOCKF_POSIX | LOCKF_SLEEP | extra;
    fl->fl_type = u8(type);
    fl->fl_first = first;
    fl->fl_last = last;
    return fl;
}

TEST_F(PosixLocks, ChangingALockWakesTheRequestsBlockedOnIt)
{
    struct change_case {
        const char* name;
        step change;  // by A, over A's read lock 10..19 that B waits for
        long retry;   // B's write of 15 afterwards
    };
    const change_case cases[] = {
        {"unlock", {'A', U, 0, 0}, 0},
        {"covered by a new lock", {'A', W, 0, 30}, -EAGAIN},
        {"trimmed", {'A', U, 15, 10}, 0},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(set(fd('A'), R, 10, 10), 0);
        int b = fd('B');
        file_lock* req = queue_request(file_of(b), table('B'), W, 15, 15);
        ASSERT_EQ(vfs_lock_file(file_of(b), F_SETLKW_WIDE, req, nullptr), LOCK_DEFERRED);
        EXPECT_FALSE(list_empty(&req->fl_waiter_entry));
        EXPECT_NE(req->fl_waiting_for, nullptr);

        ASSERT_EQ(set(fd(c.change.owner), c.change.type, c.change.start, c.change.len), 0);
        EXPECT_TRUE(list_empty(&req->fl_waiter_entry)) << "the waiter was not woken";
        EXPECT_EQ(req->fl_waiting_for, nullptr);
        req->fl_flags &= ~LOCKF_SLEEP;
        EXPECT_EQ(vfs_lock_file(file_of(b), F_SETLK_WIDE, req, nullptr), c.retry);
        EXPECT_EQ(locks_delete_block(req), -ENOENT);
        locks_free_lock(req);
        for (auto& [owner, f] : fds)
            ASSERT_EQ(set(fd(owner), U, 0, 0), 0);
    }
}

TEST_F(PosixLocks, ACycleOfWaitingOwnersIsADeadlock)
{
    ASSERT_EQ(set(fd('A'), W, 0, 10), 0);
    ASSERT_EQ(set(fd('B'), W, 20, 10), 0);
    // A waits for B's lock...
    int a = fd('A');
    file_lock* req = queue_request(file_of(a), table('A'), W, 20, 29);
    ASSERT_EQ(vfs_lock_file(file_of(a), F_SETLKW_WIDE, req, nullptr), LOCK_DEFERRED);
    // ...so B waiting for A's would never end.
    int b = fd('B');
    EXPECT_EQ(set(b, W, 0, 10, F_SETLKW_WIDE), -EDEADLK);
    // A third owner waiting for A is no cycle: it is queued, not refused.
    int c = fd('C');
    file_lock* req_c = queue_request(file_of(c), table('C'), W, 0, 9);
    EXPECT_EQ(vfs_lock_file(file_of(c), F_SETLKW_WIDE, req_c, nullptr), LOCK_DEFERRED);

    EXPECT_EQ(locks_delete_block(req_c), 0);
    EXPECT_EQ(locks_delete_block(req), 0);
    locks_free_lock(req_c);
    locks_free_lock(req);
    for (auto& [owner, f] : fds)
        ASSERT_EQ(set(fd(owner), U, 0, 0), 0);
}

TEST_F(PosixLocks, TheDeadlockWalkFollowsAChainOfOwners)
{
    // Owners B..F each hold one byte and each waits for the next one's byte; A holds the
    // last byte. A asking for B's byte closes the cycle five owners away.
    const char owners[] = {'B', 'C', 'D', 'E', 'F'};
    ASSERT_EQ(set(fd('A'), W, 5, 1), 0);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(set(fd(owners[i]), W, i, 1), 0);
    std::vector<file_lock*> reqs;
    for (int i = 0; i < 5; i++) {
        int f = fd(owners[i]);
        reqs.push_back(queue_request(file_of(f), table(owners[i]), W, i + 1, i + 1));
        ASSERT_EQ(vfs_lock_file(file_of(f), F_SETLKW_WIDE, reqs.back(), nullptr), LOCK_DEFERRED);
    }
    EXPECT_EQ(set(fd('A'), W, 0, 1, F_SETLKW_WIDE), -EDEADLK);
    for (file_lock* r : reqs) {
        EXPECT_EQ(locks_delete_block(r), 0);
        locks_free_lock(r);
    }
    for (auto& [owner, f] : fds)
        ASSERT_EQ(set(fd(owner), U, 0, 0), 0);
}

TEST_F(PosixLocks, OfdLocksInACycleWaitInstead)
{
    lock_record64 r = wide(W, 0, 10);
    ASSERT_EQ(fcntl64(fd('A'), F_DESC_SETLK, &r), 0);
    filp* fa = file_of(fd('A'));
    r = wide(W, 20, 10);
    ASSERT_EQ(fcntl64(fd('B'), F_DESC_SETLK, &r), 0);
    filp* fb = file_of(fd('B'));
    EXPECT_EQ(posix_list(file_inode_of()), "o:W0-9 o:W20-29");
    file_lock* ra = queue_request(fa, fa, W, 20, 29, LOCKF_OFD);
    file_lock* rb = queue_request(fb, fb, W, 0, 9, LOCKF_OFD);
    EXPECT_EQ(vfs_lock_file(fa, F_SETLKW_WIDE, ra, nullptr), LOCK_DEFERRED);
    EXPECT_EQ(vfs_lock_file(fb, F_SETLKW_WIDE, rb, nullptr), LOCK_DEFERRED);
    EXPECT_EQ(locks_delete_block(ra), 0);
    EXPECT_EQ(locks_delete_block(rb), 0);
    locks_free_lock(ra);
    locks_free_lock(rb);
}

TEST_F(PosixLocks, AWaitEndedByASignalLeavesNoRequestQueued)
{
    ASSERT_EQ(set(fd('A'), W, 0, 10), 0);
    int b = fd('B');
    signal_pending_now();
    EXPECT_EQ(set(b, W, 5, 1, F_SETLKW_WIDE), -ERESTARTSYS);
    file_lock_ctx* ctx = inode_lock_ctx(file_inode_of());
    file_lock* held = list_first_entry(&ctx->lc_posix, &file_lock::fl_ctx_entry);
    EXPECT_TRUE(list_empty(&held->fl_waiters));
    EXPECT_EQ(posix_list(file_inode_of()), "A:W0-9");
}

}  // namespace
}  // namespace varnu::locks_test
