// Softirqs: run order, the restart limit, bottom-half nesting, interrupt exit, the thread
// hand-off and the statistics text.
#include "softirq_fixture.h"

#include <varnu/seq_file.h>

using namespace varnu;
using namespace softirq_test;

namespace {

// Address of the vector's slot 0, learned in SetUp. A handler gets only a pointer to its slot, and
// the distance from here is its number.
softirq_action* slot0;

unsigned slot_nr(softirq_action* h)
{
    // Handlers learn their number from the slot's place in the vector.
    return unsigned(h - slot0);
}

void record(softirq_action* h)
{
    ran.push_back(slot_nr(h));
    // Handlers run with interrupts on, serving a softirq.
    EXPECT_FALSE(irqs_disabled());
    EXPECT_TRUE(in_serving_softirq());
    EXPECT_TRUE(in_interrupt());
    EXPECT_FALSE(in_irq());
}

// Sets its own bit again on every call, so the pending mask is never empty after a pass and only
// the pass limit can end the burst.
void reraise(softirq_action* h)
{
    ran.push_back(slot_nr(h));
    softirq_raise(slot_nr(h));
}

void reraise_slowly(softirq_action* h)
{
    ran.push_back(slot_nr(h));
    // Moves the clock one jiffy per call, so the time limit ends the burst after its first pass.
    jiffies++;
    softirq_raise(slot_nr(h));
}

void unbalanced(softirq_action* h)
{
    ran.push_back(slot_nr(h));
    // Returns with the count one higher than on entry, on purpose: the softirq core has to notice
    // and restore it.
    preempt_disable();
}

struct SoftirqRun : SoftirqTest {
    void SetUp() override
    {
        SoftirqTest::SetUp();
        // Find slot 0 through a handler that reports its own slot.
        softirq_register_action(0, [](softirq_action* h) { slot0 = h; });
        // The probe must run before record is registered, since record works out its number from
        // slot0.
        local_irq_disable();
        softirq_set_pending_bit(0);
        softirq_handle_pending();
        local_irq_enable();
        for (unsigned nr = 0; nr < NR_SOFTIRQS; nr++)
            softirq_register_action(nr, record);
        ran.clear();
    }
    // One interrupt that raises the given softirqs.
    void interrupt_raising(std::initializer_list<unsigned> nrs)
    {
        local_irq_disable();
        hardirq_enter();
        for (unsigned nr : nrs)
            softirq_raise_irqoff(nr);
        // The exit from the outermost interrupt runs the handlers, with interrupts turned on for
        // them and off again on return, which is why the enable follows it.
        hardirq_exit();
        local_irq_enable();
    }
};

TEST_F(SoftirqRun, InterruptExitRunsPendingByAscendingNumber)
{
    // Raising 1 twice sets the same bit, so it runs and counts once. The mask is scanned from the
    // lowest bit, whatever the order of the raises.
    interrupt_raising({8, 1, 3, 1});
    EXPECT_EQ(ran, (std::vector<unsigned>{1, 3, 8}));
    EXPECT_EQ(local_softirq_pending(), 0u);
    EXPECT_EQ(kstat_softirqs[1], 1u);
    EXPECT_EQ(kstat_softirqs[3], 1u);
    EXPECT_EQ(kstat_softirqs[8], 1u);
    EXPECT_EQ(kstat_softirqs[2], 0u);
    EXPECT_EQ(preempt_count(), 0);
    EXPECT_FALSE(irqs_disabled());
}

TEST_F(SoftirqRun, NestedInterruptExitLeavesThemForTheOutermost)
{
    local_irq_disable();
    hardirq_enter();
    EXPECT_TRUE(in_irq());
    hardirq_enter();
    softirq_raise_irqoff(4);
    // One interrupt level is still counted after this exit, so softirq 4 must stay pending until
    // the second exit.
    hardirq_exit();
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(in_irq());
    hardirq_exit();
    EXPECT_EQ(ran, (std::vector<unsigned>{4}));
    EXPECT_TRUE(irqs_disabled());
    local_irq_enable();
}

TEST_F(SoftirqRun, InterruptExitWithBottomHalvesOffDefersToTheEnable)
{
    local_bh_disable();
    interrupt_raising({2});
    EXPECT_TRUE(ran.empty());
    local_bh_enable();
    EXPECT_EQ(ran, (std::vector<unsigned>{2}));
    EXPECT_EQ(preempt_count(), 0);
}

TEST_F(SoftirqRun, BottomHalfEnableRunsOnlyAtTheOutermostLevel)
{
    local_bh_disable();
    local_bh_disable();
    EXPECT_TRUE(in_softirq());
    EXPECT_FALSE(in_serving_softirq());
    softirq_raise(7);
    local_bh_enable();
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(local_softirq_pending(), 1u << 7);
    local_bh_enable();
    EXPECT_EQ(ran, (std::vector<unsigned>{7}));
    EXPECT_EQ(preempt_count(), 0);
    EXPECT_FALSE(in_interrupt());
}

TEST_F(SoftirqRun, EnableWithoutRunningLeavesThemPending)
{
    local_bh_disable();
    softirq_raise(5);
    // This variant only drops the count and does not look at the pending mask, so softirq 5 needs
    // the explicit run below.
    _local_bh_enable();
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(local_softirq_pending(), 1u << 5);
    EXPECT_EQ(preempt_count(), 0);
    softirq_run_pending();
    EXPECT_EQ(ran, (std::vector<unsigned>{5}));
}

TEST_F(SoftirqRun, RunPendingDoesNothingInInterrupt)
{
    softirq_raise(1);
    // The count is raised by hand instead of through hardirq_enter, so no exit path runs the
    // softirq and only the check inside softirq_run_pending is exercised.
    preempt_count_add(HARDIRQ_OFFSET);
    softirq_run_pending();
    preempt_count_sub(HARDIRQ_OFFSET);
    EXPECT_TRUE(ran.empty());
    softirq_run_pending();
    EXPECT_EQ(ran, (std::vector<unsigned>{1}));
}

// A burst is cut off after ten passes or one jiffy; the rest goes to the thread.
TEST_F(SoftirqRun, RestartLimitHandsTheRestToTheThread)
{
    struct {
        void (*handler)(softirq_action*);
        size_t runs;
    } cases[] = {{reraise, 10}, {reraise_slowly, 1}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.runs);
        ran.clear();
        // Put to sleep by hand each round: the second starts with the thread awake from the first,
        // and a wake could not be told from that.
        thread.state = 1;
        ksoftirqd = &thread;
        softirq_register_action(TIMER_SOFTIRQ, c.handler);
        interrupt_raising({TIMER_SOFTIRQ});
        EXPECT_EQ(ran.size(), c.runs);
        EXPECT_EQ(local_softirq_pending(), 1u << TIMER_SOFTIRQ);
        EXPECT_EQ(thread.state, 0) << "ksoftirqd was not woken";
        EXPECT_EQ(preempt_count(), 0);

        // The woken thread is picked, and its step drains one more burst.
        schedule();
        ASSERT_EQ(current, &thread);
        EXPECT_NE(ksoftirqd_should_run(0), 0);
        ran.clear();
        run_ksoftirqd(0);
        // One step of the thread is held to the same limit as the interrupt exit, ten passes or
        // one, and leaves the softirq pending again.
        EXPECT_EQ(ran.size(), c.runs);
        EXPECT_FALSE(irqs_disabled());
        // The handler re-raises itself without end, so its bit is removed by hand; otherwise the
        // check after the loop would still find work.
        set_softirq_pending(0);
    }
    EXPECT_EQ(ksoftirqd_should_run(0), 0);
    run_ksoftirqd(0);
    EXPECT_FALSE(irqs_disabled());
}

TEST_F(SoftirqRun, RaiseWakesTheThreadOnlyFromTaskContext)
{
    thread.state = 1;
    ksoftirqd = &thread;
    local_irq_disable();
    hardirq_enter();
    // No wake is needed here, because the exit from this interrupt will run the softirq itself.
    // The raise from task context below has no such exit to come, so it must wake the thread.
    softirq_raise_irqoff(3);
    EXPECT_EQ(thread.state, 1);
    hardirq_exit();
    local_irq_enable();
    softirq_raise(3);
    EXPECT_EQ(thread.state, 0);
    // Woken through the scheduler: queued to run, not only marked running.
    EXPECT_EQ(thread.on_rq, TASK_ON_RQ_QUEUED);
    EXPECT_EQ(this_rq()->nr_running, 1u);
}

TEST_F(SoftirqRun, BusyThreadKeepsAllButTasklets)
{
    thread.state = 0;  // running
    ksoftirqd = &thread;
    interrupt_raising({9});
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(local_softirq_pending(), 1u << 9);
    // Tasklets are always run inline.
    interrupt_raising({TASKLET_SOFTIRQ});
    // The 9 is left over from the first interrupt. Once the tasklet bit makes the exit run
    // softirqs, it takes the whole mask, 6 and then 9.
    EXPECT_EQ(ran, (std::vector<unsigned>{6, 9}));
}

TEST_F(SoftirqRun, ForcedThreadsRunNothingOnInterruptExit)
{
    thread.state = 1;
    ksoftirqd = &thread;
    force_irqthreads = true;
    interrupt_raising({1});
    EXPECT_TRUE(ran.empty());
    // The exit hands the softirq over by waking the thread and leaves the bit set for it.
    EXPECT_EQ(thread.state, 0);
    EXPECT_EQ(local_softirq_pending(), 1u << 1);
}

TEST_F(SoftirqRun, UnbalancedHandlerIsReportedAndRepaired)
{
    softirq_register_action(HRTIMER_SOFTIRQ, unbalanced);
    softirq_raise(HRTIMER_SOFTIRQ);
    softirq_run_pending();
    EXPECT_EQ(ran, (std::vector<unsigned>{8}));
    // The handler entered at 0x100, the softirq count, and left at 0x101. Without the repair the
    // stray 1 would remain here.
    EXPECT_EQ(preempt_count(), 0);
    EXPECT_NE(log.find("softirq: huh, entered softirq 8 HRTIMER "), std::string::npos) << log;
    EXPECT_NE(log.find("with preempt_count 00000100, exited with 00000101?"), std::string::npos) << log;
}

TEST_F(SoftirqRun, UnopenedNumberIsSkipped)
{
    softirq_register_action(IRQ_POLL_SOFTIRQ, nullptr);
    softirq_raise(IRQ_POLL_SOFTIRQ);
    softirq_raise(SCHED_SOFTIRQ);
    softirq_run_pending();
    // The bit of the empty slot is consumed without a call or a count, and the scan goes on to 7.
    EXPECT_EQ(ran, (std::vector<unsigned>{7}));
    EXPECT_EQ(local_softirq_pending(), 0u);
    EXPECT_EQ(kstat_softirqs[IRQ_POLL_SOFTIRQ], 0u);
}

TEST_F(SoftirqTest, StatisticsText)
{
    kstat_softirqs[TIMER_SOFTIRQ] = 42;
    // The largest 32-bit value fills the ten-digit column exactly and would come out negative if
    // printed as signed.
    kstat_softirqs[RCU_SOFTIRQ] = 4294967295u;
    char buf[1024];
    seq_file m = {buf, sizeof(buf), 0, 0};
    EXPECT_EQ(softirqs_show(&m, nullptr), 0);
    std::string text(buf, m.count);
    std::string want = std::string(20, ' ') + "CPU0       \n" +
                       "          HI:          0\n"
                       "       TIMER:         42\n"
                       "      NET_TX:          0\n"
                       "      NET_RX:          0\n"
                       "       BLOCK:          0\n"
                       "    IRQ_POLL:          0\n"
                       "     TASKLET:          0\n"
                       "       SCHED:          0\n"
                       "     HRTIMER:          0\n"
                       "         RCU: 4294967295\n";
    EXPECT_EQ(text, want);
}

}  // namespace
