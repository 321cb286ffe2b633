// Leases through fcntl: who may take which lease, the breaks that opens make (signal, pending
// marks, non-blocking refusal), a breaker that waits until the holder gives the lease up or
// until its deadline passes, and the release of a lease with its file.
#include "locks_fixture.h"

#include <host_cred.h>
#include <host_hooks.h>
#include <host_waits.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <varnu/jiffies.h>
#include <varnu/pid.h>

namespace varnu::locks_test {
namespace {

// Typed long because set_lease takes and get_lease returns a long, so the expectations compare
// equal types.
constexpr long R = F_RDLCK;
constexpr long W = F_WRLCK;
constexpr long U = F_UNLCK;

// Saves the lease settings and the clock before each test and puts them back afterwards, so a test
// may change leases_enable, lease_break_time or jiffies_64 and leave early on a failed ASSERT
// without affecting the next one. It also catches the holder's SIGIO and can replace a breaker's
// sleep with code that plays the holder.
struct Leases : locks_fixture {
    int saved_enable = 0;
    int saved_break_time = 0;
    u64 saved_jiffies = 0;
    // The holder's signals, and the SIGIOs it was sent since the count was last reset.
    std::optional<host::signal_catcher> caught;
    int sigio_seen = 0;

    // The holder's signals go to its thread group: the boot task's pid record names it.
    static void SetUpTestSuite()
    {
        // The static local makes the boot step run once per program, even if the suite is set up
        // again, as with repeated runs. The comma expression drops the call's result and yields
        // true.
        static bool booted = (pid_boot_init(), true);
        (void)booted;
    }

    void SetUp() override
    {
        locks_fixture::SetUp();
        saved_enable = leases_enable;
        saved_break_time = lease_break_time;
        saved_jiffies = jiffies_64;
        // Has to follow the base SetUp, since it attaches to whatever task is current at this
        // point.
        caught.emplace(current, std::initializer_list<int>{SIGIO});
        sigio_seen = 0;
    }
    void TearDown() override
    {
        // The hook goes first: its act may capture locals of the test body by reference, and those
        // are gone by the time TearDown runs.
        host_schedule_timeout = nullptr;
        hook = sleep_hook{};
        leases_enable = saved_enable;
        lease_break_time = saved_break_time;
        jiffies_64 = saved_jiffies;
        caught.reset();
        locks_fixture::TearDown();
    }

    static long set_lease(int fd, long type) { return sys_fcntl(unsigned(fd), F_SET_LEASE, (unsigned long)type); }
    static long get_lease(int fd) { return sys_fcntl(unsigned(fd), F_GET_LEASE, 0); }
    // Adds the signals caught since the last call to a running total. Two calls with nothing new
    // between them therefore return the same number, which is how a test shows that the holder was
    // not told twice.
    int sigio_count()
    {
        for (const host::caught_signal& c : caught->take())
            sigio_seen += c.sig == SIGIO;
        return sigio_seen;
    }
    void sigio_reset()
    {
        (void)caught->take();
        sigio_seen = 0;
    }

    // What the holder does while a breaker sleeps: run once, in place of the sleep.
    struct sleep_hook {
        // Receives the timeout the breaker asked for and returns the ticks left: 0 means the time
        // ran out, anything above it an early wake-up.
        std::function<long(long)> act;
        int sleeps;
    };
    // Static because hooked_sleep is a static function and has no fixture object to reach it
    // through. It therefore outlives a test and must be reset in TearDown.
    static inline sleep_hook hook{};
    static long hooked_sleep(long timeout)
    {
        hook.sleeps++;
        // No real sleep or wake-up happens here, so the task's state is set back to running by
        // hand, as it would be after a real sleep.
        current->state = TASK_RUNNING;
        return hook.act ? hook.act(timeout) : timeout;
    }
};

// Each row opens the file afresh, asks for one lease and then closes. A refused request must leave
// no lease, and F_GET_LEASE must then answer F_UNLCK.
TEST_F(Leases, WhoMayTakeWhichLease)
{
    struct grant_case {
        const char* name;
        int holder_flags;
        // Zero cannot stand for "no other open", because O_RDONLY is 0.
        int other_flags;  // -1: no other open
        long type;
        long result;
    };
    const grant_case cases[] = {
        {"a write lease on the only open", O_RDONLY, -1, W, 0},
        {"a write lease on the only open, for writing", O_RDWR, -1, W, 0},
        {"a write lease while another reads", O_RDONLY, O_RDONLY, W, -EAGAIN},
        {"a write lease while another writes", O_RDONLY, O_WRONLY, W, -EAGAIN},
        {"a read lease while others read", O_RDONLY, O_RDONLY, R, 0},
        {"a read lease while another writes", O_RDONLY, O_WRONLY, R, -EAGAIN},
        {"a read lease on a file open for writing", O_RDWR, -1, R, -EAGAIN},
        {"an unknown type", O_RDONLY, -1, 3, -EINVAL},
        {"removing a lease never taken", O_RDONLY, -1, U, -EAGAIN},
    };
    for (const grant_case& c : cases) {
        SCOPED_TRACE(c.name);
        as('A');
        int a = open_file("f", c.holder_flags);
        int other = -1;
        if (c.other_flags >= 0) {
            as('B');
            other = open_file("f", c.other_flags);
            // A descriptor number means something only in its own table, so A must be current
            // again before its descriptor is used.
            as('A');
        }
        EXPECT_EQ(set_lease(a, c.type), c.result);
        // The condition groups as (result or unlock) ? U : type. The refused write lease has
        // result -EAGAIN, so U is expected; the granted one has result 0, so W is.
        EXPECT_EQ(get_lease(a), c.result || c.type == U ? U : c.type);
        EXPECT_EQ(leases(file_inode_of()), c.result || c.type == U ? 0u : 1u);
        ASSERT_EQ(close(a), 0);
        EXPECT_EQ(leases(file_inode_of()), 0u) << "the final release drops the lease";
        if (other >= 0) {
            as('B');
            ASSERT_EQ(close(other), 0);
        }
        // Comparing with the count at the start also catches a record kept by a refused request,
        // which the lease list would not show.
        EXPECT_EQ(host::file_locks_live(), locks_at_start);
    }
}

TEST_F(Leases, LeasesNeedOwnershipARegularFileAndTheSetting)
{
    int dir_fd = -1;
    {
        path p = {mnt, root};
        // Opened by hand because the test needs a directory. Once installed, the file belongs to
        // the descriptor table, so there is no fput here.
        filp* f = dentry_open(&p, O_RDONLY | O_DIRECTORY, current_cred());
        ASSERT_FALSE(IS_ERR(f));
        dir_fd = get_unused_fd_flags(0);
        fd_install(unsigned(dir_fd), f);
    }
    EXPECT_EQ(set_lease(dir_fd, R), -EINVAL);
    int a = open_file("f", O_RDONLY);
    leases_enable = 0;
    EXPECT_EQ(set_lease(a, R), -EINVAL);
    leases_enable = 1;
    {
        // The block limits the borrowed credentials to one call; the same request succeeds right
        // after it. Both changes count: the fsuid makes the caller a non-owner, and dropping
        // privilege takes away the right to lease other users' files.
        host::cred_scope other;
        other.playing.fsuid = kuid_t{1000};
        other.unprivileged();
        EXPECT_EQ(set_lease(a, R), -EACCES);
    }
    EXPECT_EQ(set_lease(a, R), 0);
    // With leases disabled an existing lease can still change and go.
    leases_enable = 0;
    EXPECT_EQ(set_lease(a, W), 0);
    EXPECT_EQ(get_lease(a), W);
    EXPECT_EQ(set_lease(a, U), 0);
    EXPECT_EQ(leases(file_inode_of()), 0u);
    EXPECT_EQ(host::file_locks_live(), locks_at_start);
}

TEST_F(Leases, ANonBlockingConflictingOpenMarksTheLeaseAndFails)
{
    struct break_case {
        const char* name;
        long lease;
        int open_flags;
        // The type the lease is to be broken to, not the one still on the list. A write lease hit
        // by a read open reports F_RDLCK although the holder has not yet agreed.
        long reported;  // what the holder's F_GET_LEASE says afterwards
    };
    const break_case cases[] = {
        {"a read open breaks a write lease to read", W, O_RDONLY, R},
        {"a write open breaks a write lease to nothing", W, O_WRONLY, U},
        {"a write open breaks a read lease to nothing", R, O_WRONLY, U},
    };
    for (const break_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The count runs on across rows: without the reset the second row would see 2 signals
        // instead of 1.
        sigio_reset();
        as('A');
        int a = open_file("f", O_RDONLY);
        ASSERT_EQ(set_lease(a, c.lease), 0);
        as('B');
        EXPECT_EQ(open_filp("f", c.open_flags | O_NONBLOCK), nullptr);
        EXPECT_EQ(sigio_count(), 1) << "the holder is told";
        as('A');
        EXPECT_EQ(get_lease(a), c.reported);
        // The same break again: still refused, but the holder is not told twice.
        as('B');
        EXPECT_EQ(open_filp("f", c.open_flags | O_NONBLOCK), nullptr);
        EXPECT_EQ(sigio_count(), 1);
        as('A');
        // The break only marks the lease; it stays on the list until the holder acts, the deadline
        // passes or the file is closed.
        EXPECT_EQ(leases(file_inode_of()), 1u);
        ASSERT_EQ(close(a), 0);
        EXPECT_EQ(leases(file_inode_of()), 0u);
    }
    // A read open leaves a read lease alone.
    int a = open_file("f", O_RDONLY);
    ASSERT_EQ(set_lease(a, R), 0);
    as('B');
    // With O_NONBLOCK a wrongly started break would show up as a failed open instead of a wait.
    filp* f = open_filp("f", O_RDONLY | O_NONBLOCK);
    EXPECT_NE(f, nullptr);
    if (f)
        fput(f);
    as('A');
    EXPECT_EQ(get_lease(a), R);
}

TEST_F(Leases, ABreakerWaitsUntilTheHolderGivesTheLeaseUp)
{
    int a = open_file("f", O_RDONLY);
    ASSERT_EQ(set_lease(a, R), 0);
    // Fetched before the switch to B, so that the hook can act as the holder later.
    files_table* holder = table('A');
    hook.act = [&](long timeout) {
        // The hook runs as the breaker, whose table does not hold this descriptor. The holder's
        // table is swapped in for the two calls and out again before the open resumes.
        files_table* breaker = current->files;
        current->files = holder;
        EXPECT_EQ(get_lease(a), U) << "the holder sees the lease being broken";
        EXPECT_EQ(set_lease(a, U), 0);
        current->files = breaker;
        return timeout;
    };
    host_schedule_timeout = hooked_sleep;
    as('B');
    filp* f = open_filp("f", O_WRONLY);
    EXPECT_NE(f, nullptr) << "the open goes on once the lease is gone";
    // One sleep only: the breaker must notice at its first recheck that the lease is gone.
    EXPECT_EQ(hook.sleeps, 1);
    if (f)
        fput(f);
    EXPECT_EQ(leases(file_inode_of()), 0u);
}

TEST_F(Leases, ABreakerGoesOnWhenTheDeadlinePasses)
{
    struct deadline_case {
        const char* name;
        long lease;
        int open_flags;
        size_t leases_after;
        long type_after;
    };
    const deadline_case cases[] = {
        {"a write lease becomes a read lease", W, O_RDONLY, 1, R},
        {"a read lease is removed", R, O_WRONLY, 0, U},
    };
    for (const deadline_case& c : cases) {
        SCOPED_TRACE(c.name);
        as('A');
        int a = open_file("f", O_RDONLY);
        ASSERT_EQ(set_lease(a, c.lease), 0);
        // Clears the sleep count too, so the check below cannot pass on the previous row's sleeps.
        hook = sleep_hook{};
        // The break time is in seconds, so HZ turns it into ticks; the extra tick moves the clock
        // past the deadline rather than onto it. Returning 0 reports a sleep that ran its full
        // length.
        hook.act = [](long) {
            // The holder never reacts: the break time passes.
            jiffies_64 += u64(lease_break_time) * HZ + 1;
            return 0L;
        };
        host_schedule_timeout = hooked_sleep;
        as('B');
        filp* f = open_filp("f", c.open_flags);
        EXPECT_NE(f, nullptr);
        EXPECT_GE(hook.sleeps, 1);
        // Unhooked before the clean-up, so no later sleep in this row can move the clock again.
        host_schedule_timeout = nullptr;
        if (f)
            fput(f);
        // Lets the release of the breaker's file finish before the leases are counted.
        settle_files();
        as('A');
        EXPECT_EQ(leases(file_inode_of()), c.leases_after);
        EXPECT_EQ(get_lease(a), c.type_after);
        ASSERT_EQ(close(a), 0);
    }
}

TEST_F(Leases, ASignalEndsTheBreakersWaitAndTheLeaseStaysMarked)
{
    int a = open_file("f", O_RDONLY);
    ASSERT_EQ(set_lease(a, W), 0);
    as('B');
    // The signal is pending before the open starts, so the blocking wait ends by itself and needs
    // no sleep hook.
    signal_pending_now();
    EXPECT_EQ(open_filp("f", O_RDONLY), nullptr);
    file_lock_ctx* ctx = inode_lock_ctx(file_inode_of());
    file_lock* lease = list_first_entry(&ctx->lc_leases, &file_lock::fl_ctx_entry);
    EXPECT_TRUE(list_empty(&lease->fl_waiters)) << "the breaker left the queue";
    EXPECT_TRUE(lease->fl_flags & LOCKF_DOWNGRADE_PENDING);
    // The one extra record is the lease itself; the record the breaker queued must be freed.
    EXPECT_EQ(host::file_locks_live(), locks_at_start + 1);
}

}  // namespace
}  // namespace varnu::locks_test

#include <varnu/notifier.h>

namespace varnu::locks_test {
namespace {

// The lease requests a file server hears of: every request but an unlock, with the record.
TEST_F(Leases, TheNotifierChainHearsEveryLeaseRequestButUnlocks)
{
    // Static so that the lambda can reach it without a capture, which it needs to convert to a
    // plain function pointer. It survives repeated runs, hence the clear.
    static std::vector<std::pair<unsigned long, u32>> heard;
    heard.clear();
    notifier_block nb{};
    nb.notifier_call = [](notifier_block*, unsigned long type, void* data) {
        heard.emplace_back(type, static_cast<file_lock*>(data)->fl_flags);
        return 0;
    };
    ASSERT_EQ(lease_register_notifier(&nb), 0);
    int a = open_file("f", O_RDONLY);
    EXPECT_EQ(set_lease(a, R), 0);
    EXPECT_EQ(set_lease(a, W), 0);
    EXPECT_EQ(set_lease(a, U), 0);
    as('B');
    int b = open_file("f", O_RDONLY);
    // Refused because A still has the file open, even though its lease is gone.
    EXPECT_EQ(set_lease(b, W), -EAGAIN) << "refused requests are heard too";
    lease_unregister_notifier(&nb);
    // Succeeds but goes unheard, since the block is already off the chain; the expected list
    // therefore ends with B's refused request.
    EXPECT_EQ(set_lease(b, R), 0);
    const std::vector<std::pair<unsigned long, u32>> want = {
        {R, LOCKF_LEASE}, {W, LOCKF_LEASE}, {W, LOCKF_LEASE}};
    EXPECT_EQ(heard, want);
}

}  // namespace
}  // namespace varnu::locks_test

namespace varnu::locks_test {
namespace {

TEST_F(Leases, WithoutABreakTimeTheBreakerRechecksEveryTick)
{
    lease_break_time = 0;
    int a = open_file("f", O_RDONLY);
    ASSERT_EQ(set_lease(a, W), 0);
    files_table* holder = table('A');
    static std::vector<long> timeouts;
    timeouts.clear();
    hook.act = [&](long timeout) {
        timeouts.push_back(timeout);
        // The size is taken after the push: calls 1 and 2 let a tick pass, and call 3 gives the
        // lease up.
        if (timeouts.size() < 3) {
            jiffies_64 += u64(timeout);
            return 0L;  // a tick passed and nothing changed
        }
        files_table* breaker = current->files;
        current->files = holder;
        EXPECT_EQ(set_lease(a, U), 0);
        current->files = breaker;
        return timeout;
    };
    host_schedule_timeout = hooked_sleep;
    as('B');
    filp* f = open_filp("f", O_RDONLY);
    EXPECT_NE(f, nullptr);
    if (f)
        fput(f);
    // Three sleeps of one tick each: with no deadline the breaker neither waits for long nor
    // breaks the lease by itself.
    EXPECT_EQ(timeouts, (std::vector<long>{1, 1, 1}));
    EXPECT_EQ(leases(file_inode_of()), 0u);
}

}  // namespace
}  // namespace varnu::locks_test
