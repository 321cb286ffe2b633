// Bit and variable waits: the clear-bit fast path, wake-ups keyed by word and bit on a shared
// head, bit locks handed to one waiter at a time, the timed and interruptible actions, and
// variable waits.
#include "wait_fixture.h"

namespace schedtest {
namespace {

class WaitBitTest : public WaitTest {};

TEST_F(WaitBitTest, ClearBitPassesAtOnceAndSetBitWaitsForTheClear)
{
    unsigned long word = 0;
    EXPECT_EQ(out_of_line_wait_on_bit(&word, 3, bit_wait, TASK_UNINTERRUPTIBLE), 0);
    EXPECT_FALSE(waitqueue_active(bit_waitqueue(&word, 3)));  // queued and removed again
    EXPECT_EQ(current->state, TASK_RUNNING);
    EXPECT_EQ(host_sched.switches, 0);

    word = 1ul << 3;
    int ret = -1;
    test_task* t = spawn("bit", [&] { ret = wait_on_bit(&word, 3, TASK_UNINTERRUPTIBLE); });
    run();
    EXPECT_TRUE(asleep(t));
    wake_up_bit(&word, 3);  // the bit is still set: the callback declines
    run();
    EXPECT_TRUE(asleep(t));
    clear_and_wake_up_bit(3, &word);
    run();
    EXPECT_TRUE(t->finished);
    EXPECT_EQ(ret, 0);
    EXPECT_FALSE(waitqueue_active(bit_waitqueue(&word, 3)));
}

// Two (word, bit) pairs on one head: a wake-up for one passes over the other's waiter and
// goes on to an exclusive waiter of its own.
TEST_F(WaitBitTest, CollidingKeysAreFilteredOnTheSharedHead)
{
    static unsigned long words[1024];
    unsigned long *w1 = &words[0], *w2 = nullptr;
    for (unsigned long& w : words)
        if (&w != w1 && bit_waitqueue(&w, 0) == bit_waitqueue(w1, 0)) {
            w2 = &w;
            break;
        }
    ASSERT_NE(w2, nullptr);
    *w1 = *w2 = 1;
    int r1 = -1, r2 = -1;
    test_task* a = spawn("w1", [&] { r1 = wait_on_bit(w1, 0, TASK_UNINTERRUPTIBLE); });
    test_task* b = spawn("w2", [&] { r2 = wait_on_bit_lock(w2, 0, TASK_UNINTERRUPTIBLE); });
    run();
    ASSERT_TRUE(asleep(a) && asleep(b));
    *w1 = 0;
    *w2 = 0;
    wake_up_bit(w2, 0);
    run();
    EXPECT_TRUE(b->finished);
    EXPECT_EQ(r2, 0);
    EXPECT_EQ(*w2, 1ul);  // b owns the bit now
    EXPECT_TRUE(asleep(a));  // its bit is clear, but nobody woke its key
    wake_up_bit(w1, 0);
    run();
    EXPECT_EQ(r1, 0);
}

// Bit-lock waiters are exclusive: each release hands the bit to the oldest waiter only.
TEST_F(WaitBitTest, BitLockGoesToOneWaiterPerRelease)
{
    unsigned long word = 1;
    std::string owners;
    for (char n : {'a', 'b'})
        spawn("lock", [&, n] {
            EXPECT_EQ(wait_on_bit_lock(&word, 0, TASK_UNINTERRUPTIBLE), 0);
            owners += n;
        });
    run();
    clear_and_wake_up_bit(0, &word);
    run();
    EXPECT_EQ(owners, "a");
    EXPECT_EQ(word, 1ul);
    clear_and_wake_up_bit(0, &word);
    run();
    EXPECT_EQ(owners, "ab");
}

TEST_F(WaitBitTest, TimedWaitsGiveUpWithEagain)
{
    unsigned long word = 1;
    // A deadline already passed: no sleep at all.
    bit_wait_key past = {&word, 0, jiffies - 1};
    EXPECT_EQ(bit_wait_timeout(&past, TASK_UNINTERRUPTIBLE), -EAGAIN);
    EXPECT_EQ(host_timed_sleeps, 0);

    int ret = 1;
    test_task* t = spawn("timed", [&] { ret = wait_on_bit_timeout(&word, 0, TASK_UNINTERRUPTIBLE, 5); });
    run();
    EXPECT_TRUE(asleep(t));
    jiffies += 5;
    EXPECT_EQ(host_timeouts_expire(), 1);
    run();
    EXPECT_EQ(ret, -EAGAIN);
    EXPECT_FALSE(waitqueue_active(bit_waitqueue(&word, 0)));
}

// A signal ends an interruptible bit-lock wait with -EINTR unless the bit is free by then:
// then the waiter owns it and reports success.
TEST_F(WaitBitTest, InterruptedBitLockFailsUnlessTheBitWasFree)
{
    for (bool freed : {false, true}) {
        SCOPED_TRACE(freed);
        unsigned long word = 1;
        int ret = 1;
        test_task* t = spawn("intr", [&] {
            ret = out_of_line_wait_on_bit_lock(&word, 0, bit_wait, TASK_INTERRUPTIBLE);
        });
        run();
        ASSERT_TRUE(asleep(t));
        if (freed)
            word = 0;
        send_signal(t);
        run();
        EXPECT_EQ(ret, freed ? 0 : -EINTR);
        EXPECT_EQ(word, 1ul);
        EXPECT_FALSE(waitqueue_active(bit_waitqueue(&word, 0)));
        clear_tsk_thread_flag(&t->task, _TIF_SIGPENDING);
    }
}

TEST_F(WaitBitTest, VariableWaitsMatchOnlyVariableKeys)
{
    int var = 0;
    bit_wait_entry e;
    init_wait_var_entry(&e, &var, 0x5a);
    EXPECT_EQ(e.key.bit, -1);
    EXPECT_EQ(e.wait.flags, 0u);
    current->state = TASK_UNINTERRUPTIBLE;
    add_wait_queue(__var_waitqueue(&var), &e.wait);
    bit_wait_key bit_key = {&var, 0, 0};
    EXPECT_EQ(var_wake_callback(&e.wait, TASK_NORMAL, 0, &bit_key), 0);
    bit_wait_key other = {&e, -1, 0};
    EXPECT_EQ(var_wake_callback(&e.wait, TASK_NORMAL, 0, &other), 0);
    bit_wait_key var_key = {&var, -1, 0};
    EXPECT_EQ(var_wake_callback(&e.wait, TASK_NORMAL, 0, &var_key), 1);
    EXPECT_TRUE(wait_entry_unqueued(&e.wait));
    EXPECT_EQ(current->state, TASK_RUNNING);

    bool done = false;
    test_task* t = spawn("var", [&] { wait_var_event(&var, [&] { return var == 2; }); done = true; });
    run();
    var = 1;
    wake_up_var(&var);  // woken, but the condition is false: back to sleep
    run();
    EXPECT_TRUE(asleep(t));
    var = 2;
    wake_up_var(&var);
    run();
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace schedtest
