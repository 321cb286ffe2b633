// Lock-protected reference counts and the lock-debugging switch.
#include <gtest/gtest.h>

#include <varnu/debug_locks.h>
#include <varnu/lockref.h>
#include <varnu/panic.h>
#include <varnu/printk.h>

namespace {

namespace v = varnu;

// Tests how lock-protected counts move and who holds the lock afterwards, then the global
// lock-debugging state. A table drives the conditional operations through a shared function
// pointer type, and a second test walks one object through the forms that may return with the lock
// held. The later tests change global variables, so the fixture sets them before each test and
// puts them back after it.
struct Op {
    const char* name;
    bool (*fn)(v::lockref*);
};

TEST(Lockref, ConditionalOperationsTable)
{
    const Op get_not_zero{"get_not_zero", v::lockref_get_not_zero};
    const Op get_not_dead{"get_not_dead", v::lockref_get_not_dead};
    const Op put_not_zero{"put_not_zero", v::lockref_put_not_zero};
    struct Case {
        Op op;
        int before;
        bool ret;
        int after;
    } cases[] = {
        {get_not_zero, 0, false, 0},   {get_not_zero, 2, true, 3},
        {get_not_zero, -128, false, -128},
        {get_not_dead, 0, true, 1},    {get_not_dead, -128, false, -128},
        {get_not_dead, -1, false, -1}, {get_not_dead, 4, true, 5},
        {put_not_zero, 1, false, 1},   {put_not_zero, 2, true, 1},
        {put_not_zero, 0, false, 0},
    };
    for (const Case& c : cases) {
        v::lockref lr;
        v::spin_lock_init(&lr.lock);
        // The count is written straight into the object, so a case can start from a state such as
        // -128 without marking it dead first.
        lr.count = c.before;
        EXPECT_EQ(c.ret, c.op.fn(&lr)) << c.op.name << " on " << c.before;
        EXPECT_EQ(c.after, lr.count) << c.op.name << " on " << c.before;
        EXPECT_FALSE(v::spin_is_locked(&lr.lock)) << c.op.name << " releases the lock";
    }
}

TEST(Lockref, OrLockFormsKeepTheLockOnFailure)
{
    v::lockref lr;
    v::spin_lock_init(&lr.lock);
    lr.count = 1;
    EXPECT_FALSE(v::lockref_put_or_lock(&lr));
    EXPECT_TRUE(v::spin_is_locked(&lr.lock));
    EXPECT_EQ(1, lr.count);
    // The failed put above left the lock held, so marking dead happens under it, and the test
    // itself must unlock afterwards.
    v::lockref_mark_dead(&lr);
    EXPECT_EQ(v::LOCKREF_DEAD, lr.count);
    v::spin_unlock(&lr.lock);

    EXPECT_FALSE(v::lockref_get_or_lock(&lr));
    EXPECT_TRUE(v::spin_is_locked(&lr.lock));
    v::spin_unlock(&lr.lock);

    // Overwriting the dead count revives the object for the success path: 2 drops to 1, then
    // climbs to 2 and 3, with the lock free after each conditional call.
    lr.count = 2;
    EXPECT_TRUE(v::lockref_put_or_lock(&lr));
    EXPECT_FALSE(v::spin_is_locked(&lr.lock));
    EXPECT_EQ(1, lr.count);
    EXPECT_TRUE(v::lockref_get_or_lock(&lr));
    EXPECT_FALSE(v::spin_is_locked(&lr.lock));
    EXPECT_EQ(2, lr.count);
    v::lockref_get(&lr);
    EXPECT_EQ(3, lr.count);
    // A result of -1 here means nothing was dropped, as the count staying at 3 confirms.
    EXPECT_EQ(-1, v::lockref_put_return(&lr));
    EXPECT_EQ(3, lr.count);
}

// The switch is global: each test restores it.
struct DebugLocks : ::testing::Test {
    int saved_level;
    void SetUp() override
    {
        saved_level = console_loglevel;
        v::debug_locks = 1;
        v::debug_locks_silent = 0;
    }
    void TearDown() override
    {
        console_loglevel = saved_level;
        v::debug_locks = 1;
        v::debug_locks_silent = 0;
    }
};

TEST_F(DebugLocks, OnlyTheFirstCallReports)
{
    console_loglevel = 4;
    EXPECT_TRUE(v::debug_locks_off());
    EXPECT_EQ(0, v::debug_locks);
    EXPECT_EQ(15, console_loglevel) << "every message reaches the console";
    EXPECT_FALSE(v::debug_locks_off());
}

TEST_F(DebugLocks, SilentClearsWithoutReporting)
{
    console_loglevel = 4;
    v::debug_locks_silent = 1;
    // Silent mode changes the return value and leaves the console level alone, yet the switch
    // itself is still cleared.
    EXPECT_FALSE(v::debug_locks_off());
    EXPECT_EQ(0, v::debug_locks);
    EXPECT_EQ(4, console_loglevel);
}

TEST_F(DebugLocks, QuietConsoleStaysQuiet)
{
    console_loglevel = 0;
    // The call still reports true; a level of 0 is simply not raised to 15.
    EXPECT_TRUE(v::debug_locks_off());
    EXPECT_EQ(0, console_loglevel);
}

TEST(OopsInProgress, AdjustCountsUpAndDown)
{
    int before = v::oops_in_progress;
    v::oops_in_progress_adjust(1);
    v::oops_in_progress_adjust(1);
    EXPECT_EQ(before + 2, v::oops_in_progress);
    // The argument is a direction, not an amount: 0 takes one off, so two calls undo the two
    // increments.
    v::oops_in_progress_adjust(0);
    v::oops_in_progress_adjust(0);
    EXPECT_EQ(before, v::oops_in_progress);
}

}  // namespace
