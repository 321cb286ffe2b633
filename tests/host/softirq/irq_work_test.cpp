// IRQ work: claiming, the raised and lazy lists, and re-queueing from the function.
#include <gtest/gtest.h>

#include <vector>

#include <asm/irq_work.h>
#include <varnu/irq_work.h>
#include <varnu/irqflags.h>

using namespace varnu;

namespace {

// Filled by the work functions in call order. It is global because a function gets only its own
// irq_work pointer, so SetUp must empty it between tests.
std::vector<irq_work*> ran;
void note(irq_work* w) { ran.push_back(w); }

int requeues_left;
void requeue_self(irq_work* w)
{
    ran.push_back(w);
    // Pending is already clear, busy still set.
    EXPECT_EQ(u32(atomic_read(&w->flags)), IRQ_WORK_BUSY);
    // The post-decrement bounds the requeueing: with 1 the first call queues the work again, the
    // second sees 0 and stops.
    if (requeues_left-- > 0)
        EXPECT_TRUE(irq_work_queue(w));
}

struct IrqWorkTest : ::testing::Test {
    irq_work a{}, b{}, c{};
    void SetUp() override
    {
        ran.clear();
        init_irq_work(&a, note);
        init_irq_work(&b, note);
        init_irq_work(&c, note);
        host_irq_work_raises = 0;
    }
    void run()
    {
        local_irq_disable();
        irq_work_run();
        local_irq_enable();
    }
    void tick()
    {
        local_irq_disable();
        irq_work_tick();
        local_irq_enable();
    }
    void TearDown() override
    {
        // The works are members of the fixture, so one still queued here, as c is after the raise
        // test, would leave the list pointing at a destroyed object.
        run();
        local_irq_enable();
    }
};

TEST_F(IrqWorkTest, QueueingAPendingWorkIsRefusedAndRunsOnce)
{
    EXPECT_TRUE(irq_work_queue(&a));
    EXPECT_EQ(u32(atomic_read(&a.flags)), IRQ_WORK_CLAIMED);
    EXPECT_FALSE(irq_work_queue(&a));
    EXPECT_TRUE(irq_work_needs_cpu());
    run();
    EXPECT_EQ(ran, (std::vector<irq_work*>{&a}));
    EXPECT_EQ(atomic_read(&a.flags), 0);
    EXPECT_FALSE(irq_work_needs_cpu());
    irq_work_sync(&a);
    // Idle again: queueable anew.
    EXPECT_TRUE(irq_work_queue(&a));
    run();
    EXPECT_EQ(ran.size(), 2u);
}

TEST_F(IrqWorkTest, OnlyTheFirstOnAnEmptyListRaises)
{
    EXPECT_TRUE(irq_work_queue(&a));
    EXPECT_EQ(host_irq_work_raises, 1);
    EXPECT_TRUE(irq_work_queue(&b));
    EXPECT_EQ(host_irq_work_raises, 1);
    // Running empties the list, so c is once more the first entry and has to raise.
    run();
    EXPECT_TRUE(irq_work_queue(&c));
    EXPECT_EQ(host_irq_work_raises, 2);
}

TEST_F(IrqWorkTest, RunsTheMostRecentlyQueuedFirst)
{
    irq_work_queue(&a);
    irq_work_queue(&b);
    irq_work_queue(&c);
    run();
    EXPECT_EQ(ran, (std::vector<irq_work*>{&c, &b, &a}));
}

TEST_F(IrqWorkTest, WorkQueuedFromItsFunctionRunsOnTheNextRaiseAndStaysBusy)
{
    init_irq_work(&a, requeue_self);
    requeues_left = 1;
    irq_work_queue(&a);
    // Zeroed after the outer queueing, so the 1 expected below comes from the requeue inside the
    // function alone.
    host_irq_work_raises = 0;
    run();
    EXPECT_EQ(ran.size(), 1u);
    // The end of the first run must not wipe out the claim that the function made while it was
    // running.
    EXPECT_EQ(u32(atomic_read(&a.flags)), IRQ_WORK_CLAIMED);
    EXPECT_EQ(host_irq_work_raises, 1);
    run();
    EXPECT_EQ(ran.size(), 2u);
    EXPECT_EQ(atomic_read(&a.flags), 0);
}

TEST_F(IrqWorkTest, LazyWorkWaitsForTheTickWithoutRaising)
{
    atomic_set(&b.flags, int(IRQ_WORK_LAZY));
    EXPECT_TRUE(irq_work_queue(&b));
    EXPECT_EQ(host_irq_work_raises, 0);
    EXPECT_FALSE(irq_work_queue(&b));
    EXPECT_TRUE(irq_work_queue(&a));
    EXPECT_EQ(host_irq_work_raises, 1);
    // The tick runs only the lazy list: the raised one has its raise step.
    tick();
    EXPECT_EQ(ran, (std::vector<irq_work*>{&b}));
    // Only the claim is dropped after a run; the lazy bit stays, so the next queueing is lazy as
    // well.
    EXPECT_EQ(u32(atomic_read(&b.flags)), IRQ_WORK_LAZY);
    EXPECT_TRUE(irq_work_needs_cpu());
    EXPECT_TRUE(irq_work_queue(&b));
    run();
    // The full run takes both lists, the raised one first: b from the tick, then a, then b again.
    EXPECT_EQ(ran, (std::vector<irq_work*>{&b, &a, &b}));
    EXPECT_FALSE(irq_work_needs_cpu());
}

}  // namespace
