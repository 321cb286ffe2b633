// Saturating reference counts with their one-time warnings, the decrement-and-lock helpers,
// and run-once call sites.
#include <gtest/gtest.h>

#include <host_console.h>

#include <optional>
#include <string>

#include <varnu/irqflags.h>
#include <varnu/mutex.h>
#include <varnu/once.h>
#include <varnu/printk.h>
#include <varnu/refcount.h>
#include <varnu/start.h>
#include <varnu/workqueue.h>

#include <host_alloc.h>
#include <host_hooks.h>

namespace {

namespace v = varnu;

// Each warning site warns once per process, so every warning kind is provoked by exactly one
// test below.
struct Refcount : ::testing::Test {
    std::string out;
    // Optional, so that capturing starts in SetUp after the workqueues are set up and ends in
    // TearDown.
    std::optional<v::host::console_capture> capture;
    void SetUp() override
    {
        ::varnu::workqueue_host_setup();
        capture.emplace(&out);
    }
    void TearDown() override { capture.reset(); }
    // Counts occurrences, so a shared prefix such as "refcount_t: saturated" adds up the warnings
    // of several sites.
    int count(const std::string& what) const
    {
        int n = 0;
        for (size_t pos = out.find(what); pos != std::string::npos; pos = out.find(what, pos + 1))
            n++;
        return n;
    }
};

constexpr unsigned SAT = v::REFCOUNT_SATURATED;

TEST_F(Refcount, SaturatesOnceAndThenNeverChanges)
{
    v::refcount_t r;
    // 0xfffffffd + 5 would wrap to 2, a small count that could reach zero while references remain;
    // the count sticks at SAT instead.
    v::refcount_set(&r, 0xfffffffd);
    v::refcount_add_checked(5, &r);
    EXPECT_EQ(SAT, v::refcount_read(&r));
    EXPECT_EQ(1, count("refcount_t: saturated; leaking memory.\n"));

    v::refcount_inc_checked(&r);
    v::refcount_dec_checked(&r);
    // Subtracting SAT from SAT would give 0, but a saturated count never reports the last drop, so
    // the object leaks rather than being freed early.
    EXPECT_FALSE(v::refcount_sub_and_test_checked(SAT, &r));
    EXPECT_TRUE(v::refcount_add_not_zero_checked(1, &r));
    EXPECT_TRUE(v::refcount_dec_not_one(&r));
    EXPECT_EQ(SAT, v::refcount_read(&r)) << "a saturated count is never changed again";

    // Saturating again through the same site prints nothing more.
    v::refcount_set(&r, 0xfffffff0);
    v::refcount_add_checked(100, &r);
    EXPECT_EQ(SAT, v::refcount_read(&r));
    EXPECT_EQ(1, count("refcount_t: saturated"));

    // The increment has its own site.
    v::refcount_set(&r, 0xfffffffe);
    // 0xfffffffe + 1 doesn't wrap, yet reaching the largest value already counts as saturation.
    EXPECT_TRUE(v::refcount_inc_not_zero_checked(&r));
    EXPECT_EQ(SAT, v::refcount_read(&r));
    EXPECT_EQ(2, count("refcount_t: saturated"));
    EXPECT_EQ(0, count("use-after-free"));
}

TEST_F(Refcount, IncrementAndAdditionOnZeroWarnOnceAndStayZero)
{
    v::refcount_t r = REFCOUNT_INIT(0);
    // The plain forms warn and leave 0; the not_zero forms report it through a false return. Three
    // rounds show that each warning is printed once.
    for (int i = 0; i < 3; i++) {
        v::refcount_inc_checked(&r);
        v::refcount_add_checked(2, &r);
        EXPECT_FALSE(v::refcount_inc_not_zero_checked(&r));
        EXPECT_FALSE(v::refcount_add_not_zero_checked(4, &r));
    }
    EXPECT_EQ(0u, v::refcount_read(&r));
    EXPECT_EQ(1, count("refcount_t: increment on 0; use-after-free.\n"));
    EXPECT_EQ(1, count("refcount_t: addition on 0; use-after-free.\n"));
}

TEST_F(Refcount, SubtractionUnderflowAndDecrementToZero)
{
    v::refcount_t r = REFCOUNT_INIT(1);
    EXPECT_FALSE(v::refcount_sub_and_test_checked(2, &r));
    EXPECT_EQ(1u, v::refcount_read(&r)) << "an underflow changes nothing";
    EXPECT_EQ(1, count("refcount_t: underflow; use-after-free.\n"));

    // 3 drops to 2, which isn't the last reference, then by 2 to 0, which is.
    v::refcount_set(&r, 3);
    EXPECT_FALSE(v::refcount_dec_and_test_checked(&r));
    EXPECT_TRUE(v::refcount_sub_and_test_checked(2, &r));
    EXPECT_EQ(0u, v::refcount_read(&r));

    // This form can't tell its caller that the count reached 0, so it warns; the second pass
    // repeats it to show one message.
    v::refcount_set(&r, 1);
    v::refcount_dec_checked(&r);
    v::refcount_set(&r, 1);
    v::refcount_dec_checked(&r);
    EXPECT_EQ(0u, v::refcount_read(&r));
    EXPECT_EQ(1, count("refcount_t: decrement hit 0; leaking memory.\n"));
}

TEST_F(Refcount, DecNotOneAndDecIfOne)
{
    // False comes back only for 1, where the caller must take the slow path that drops the last
    // reference. 0 and SAT return true and stay as they are.
    struct Case {
        unsigned before;
        bool ret;
        unsigned after;
    } cases[] = {{1, false, 1}, {2, true, 1}, {7, true, 6}, {SAT, true, SAT}, {0, true, 0}};
    for (const Case& c : cases) {
        v::refcount_t r;
        v::refcount_set(&r, c.before);
        EXPECT_EQ(c.ret, v::refcount_dec_not_one(&r)) << c.before;
        EXPECT_EQ(c.after, v::refcount_read(&r)) << c.before;
    }
    EXPECT_EQ(1, count("refcount_t: underflow; use-after-free.\n")) << "from the count of 0";

    v::refcount_t r = REFCOUNT_INIT(1);
    EXPECT_TRUE(v::refcount_dec_if_one(&r));
    EXPECT_EQ(0u, v::refcount_read(&r));
    v::refcount_set(&r, 2);
    EXPECT_FALSE(v::refcount_dec_if_one(&r));
    EXPECT_EQ(2u, v::refcount_read(&r));
}

TEST(RefcountLock, TakesTheLockOnlyForTheLastDrop)
{
    v::spinlock_t lock;
    v::spin_lock_init(&lock);
    v::refcount_t r = REFCOUNT_INIT(3);
    // 3 to 2 isn't the last drop, so the lock isn't left held; when the count goes from 1 to 0
    // below, the call returns holding it and the caller must unlock.
    EXPECT_FALSE(v::refcount_dec_and_lock(&r, &lock));
    EXPECT_FALSE(v::spin_is_locked(&lock));
    EXPECT_EQ(2u, v::refcount_read(&r));

    v::refcount_set(&r, 1);
    EXPECT_TRUE(v::refcount_dec_and_lock(&r, &lock));
    EXPECT_TRUE(v::spin_is_locked(&lock));
    EXPECT_EQ(0u, v::refcount_read(&r));
    v::spin_unlock(&lock);

    v::refcount_set(&r, 1);
    unsigned long flags = 0;
    ASSERT_FALSE(v::irqs_disabled());
    EXPECT_TRUE(v::refcount_dec_and_lock_irqsave(&r, &lock, &flags));
    EXPECT_TRUE(v::irqs_disabled()) << "interrupts stay off with the lock";
    v::spin_unlock_irqrestore(&lock, flags);
    EXPECT_FALSE(v::irqs_disabled());

    v::mutex m;
    v::mutex_init(&m);
    // Starting from 2 shows both outcomes in a row: 2 to 1 leaves the mutex free, 1 to 0 returns
    // with it held.
    v::refcount_set(&r, 2);
    EXPECT_FALSE(v::refcount_dec_and_mutex_lock(&r, &m));
    EXPECT_FALSE(v::mutex_is_locked(&m));
    EXPECT_TRUE(v::refcount_dec_and_mutex_lock(&r, &m));
    EXPECT_TRUE(v::mutex_is_locked(&m));
    v::mutex_unlock(&m);
}

// One call site, reached many times. Its state lasts as long as the process, as a boot's
// does, so the counts are never reset: a repeated run of the case finds the site done and
// must still count one run and one caller that saw true.
int once_runs;
int once_first_callers;
// Adding 5 shows that the argument arrived and that the body ran once: a second run would make 10.
void once_body(int add) { once_runs += add; }
// The once state belongs to the place where DO_ONCE is expanded, so both loops of the test go
// through this function to reach the same one.
bool once_site() { return DO_ONCE(once_body, 5); }

TEST(DoOnce, RunsOnceAcrossCalls)
{
    v::workqueue_host_setup();
    // Switching a key off before this flag is set prints a warning, as the last test shows; it's
    // global, so it is put back at the end.
    v::static_key_initialized = true;
    for (int i = 0; i < 4; i++)
        once_first_callers += once_site() ? 1 : 0;
    EXPECT_EQ(5, once_runs);
    EXPECT_EQ(1, once_first_callers) << "only the caller that ran the code sees true";
    v::workqueue_host_run_pending();  // switches the site's key off
    for (int i = 0; i < 2; i++)
        EXPECT_FALSE(once_site());
    EXPECT_EQ(5, once_runs);
    v::static_key_initialized = false;
}

TEST(DoOnce, KeyIsSwitchedOffFromTheWorkqueue)
{
    v::workqueue_host_setup();
    v::static_key_initialized = true;
    bool done = false;
    v::static_key key = STATIC_KEY_INIT_TRUE;
    unsigned long flags;
    ASSERT_TRUE(v::__do_once_start(&done, &flags));
    EXPECT_TRUE(v::irqs_disabled()) << "the once lock is held";
    // Start returned true with the once lock held and interrupts off, so this call must follow: it
    // records done, releases the lock and queues the work that disables the key.
    v::__do_once_done(&done, &key, &flags, nullptr);
    EXPECT_FALSE(v::irqs_disabled());
    EXPECT_FALSE(v::__do_once_start(&done, &flags)) << "done before the key is off";
    EXPECT_FALSE(v::irqs_disabled());
    EXPECT_TRUE(v::static_key_enabled(&key));
    v::workqueue_host_run_pending();
    EXPECT_FALSE(v::static_key_enabled(&key));
    v::static_key_initialized = false;
}

TEST(DoOnce, WithoutMemoryTheDoneFlagStillHolds)
{
    v::workqueue_host_setup();
    bool done = false;
    v::static_key key = STATIC_KEY_INIT_TRUE;
    unsigned long flags;
    long live = v::host::alloc_live;
    ASSERT_TRUE(v::__do_once_start(&done, &flags));
    // The work item that would switch the key off can't be allocated, so the key stays on and each
    // later caller is turned away by done alone.
    v::host::alloc_fail_after = 0;
    v::__do_once_done(&done, &key, &flags, nullptr);
    v::host::alloc_fail_after = -1;
    v::workqueue_host_run_pending();
    EXPECT_TRUE(v::static_key_enabled(&key));
    EXPECT_FALSE(v::__do_once_start(&done, &flags));
    EXPECT_EQ(live, v::host::alloc_live);
}

TEST_F(Refcount, OnceKeyDisableReportsEarlyUseAndSharedKeys)
{
    v::static_key_initialized = false;
    bool done = false;
    v::static_key key;
    v::atomic_set(&key.enabled, 2);  // someone else enabled it too
    unsigned long flags;
    ASSERT_TRUE(v::__do_once_start(&done, &flags));
    v::__do_once_done(&done, &key, &flags, nullptr);
    v::workqueue_host_run_pending();
    EXPECT_EQ(2, v::static_key_count(&key)) << "a count other than 1 is left alone";
    // Whatever identifies the key stands between the two parts of the message, so each part is
    // looked for on its own.
    EXPECT_EQ(1, count("static_key_disable(): static key '"));
    EXPECT_EQ(1, count("' used before call to jump_label_init()"));
}

}  // namespace
