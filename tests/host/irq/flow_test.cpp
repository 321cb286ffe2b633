// Flow handlers against a chip that records its calls: what each style masks, acknowledges
// and ends, what happens to events on disabled or handler-less lines, and their replay.
#include "irq_fixture.h"

#include <varnu/errno.h>

namespace {

using namespace varnu;
using irq_test::calls;
using irq_test::IrqTest;

// The handler is passed as a plain function pointer and can't capture anything, so its run count
// and its return value are static and shared by the tests. SetUp resets both, which keeps one
// test's runs from leaking into the next.
struct irq_flow : IrqTest {
    static inline int runs;
    static inline irqreturn_t result;
    static irqreturn_t counting(int, void*)
    {
        runs++;
        return result;
    }
    void SetUp() override
    {
        IrqTest::SetUp();
        runs = 0;
        result = IRQ_CLAIMED;
    }
    // The action is registered with the fixture as its dev_id, so a test that frees it early must
    // pass the same pointer. Clearing the record last drops whatever the installation and the
    // request made the chip log, and later comparisons see only the event.
    void requested(irq_flow_handler_t flow, u32 flags = 0)
    {
        line(flow);
        ASSERT_EQ(request_irq(irq, counting, flags, "dev", this), 0);
        calls.clear();
    }
};

TEST_F(irq_flow, each_style_calls_the_chip_in_its_order)
{
    struct {
        const char* name;
        irq_flow_handler_t flow;
        const char* expected;
    } cases[] = {
        {"level", handle_level_irq, "mask ack unmask"},
        {"edge", handle_edge_irq, "ack"},
        {"fasteoi", handle_fasteoi_irq, "eoi"},
        {"simple", handle_simple_irq, ""},
        {"untracked", handle_untracked_irq, ""},
    };
    for (const auto& c : cases) {
        requested(c.flow);
        ASSERT_EQ(generic_handle_irq(irq), 0);
        // The recorder joins calls with single spaces, so one string comparison checks the
        // operations, their order and the absence of extra ones.
        EXPECT_EQ(calls, c.expected) << c.name;
        EXPECT_EQ(runs, 1) << c.name;
        // A flag left set here would make the next event count as one arriving during a run, and
        // the actions would be skipped.
        EXPECT_FALSE(desc()->state_use_accessors & IRQST_RUNNING) << c.name;
        (void)free_irq(irq, this);
        // SetUp runs once per test, not per row, so the count has to be reset by hand.
        runs = 0;
    }
}

TEST_F(irq_flow, events_are_counted_on_the_line)
{
    requested(handle_fasteoi_irq);
    // The sum covers all lines and earlier tests have added to it, so only its growth can be
    // checked; the line's own count starts at zero with its fresh descriptor.
    u64 sum = kstat_irqs_sum;
    generic_handle_irq(irq);
    generic_handle_irq(irq);
    EXPECT_EQ(kstat_irqs(irq), 2u);
    EXPECT_EQ(kstat_irqs_sum, sum + 2);
    // The untracked style runs the actions without counting.
    (void)free_irq(irq, this);
    requested(handle_untracked_irq);
    generic_handle_irq(irq);
    // Still 2 from the fasteoi events: the count belongs to the descriptor and outlives free_irq,
    // and the untracked event added nothing.
    EXPECT_EQ(kstat_irqs(irq), 2u);
}

TEST_F(irq_flow, event_on_a_disabled_line_is_kept_pending_and_masked)
{
    struct {
        const char* name;
        irq_flow_handler_t flow;
        const char* expected;
    } cases[] = {
        {"level", handle_level_irq, "mask ack"},
        {"edge", handle_edge_irq, "mask ack"},
        {"fasteoi", handle_fasteoi_irq, "mask eoi"},
        {"simple", handle_simple_irq, ""},
    };
    for (const auto& c : cases) {
        requested(c.flow);
        disable_irq_nosync(irq);  // lazily: nothing masked yet
        EXPECT_EQ(calls, "") << c.name;
        generic_handle_irq(irq);
        EXPECT_EQ(runs, 0) << c.name;
        // No row unmasks, because the line is disabled. The edge flow masks here although it
        // doesn't on an enabled line, and fasteoi still sends its eoi.
        EXPECT_EQ(calls, c.expected) << c.name;
        EXPECT_TRUE(desc()->istate & IRQS_PENDING) << c.name;
        // Enabling can log calls of its own, such as the edge row's unmask and retrigger;
        // requested() forgets them at the start of the next row.
        enable_irq(irq);
        (void)free_irq(irq, this);
    }
}

TEST_F(irq_flow, enable_replays_a_lost_edge_through_the_chip)
{
    requested(handle_edge_irq);
    disable_irq_nosync(irq);
    generic_handle_irq(irq);
    calls.clear();
    enable_irq(irq);
    // The recording chip only notes the retrigger and returns 1, so no event arrives by itself.
    // The pending mark has become a replay mark, and the test delivers the event below.
    EXPECT_EQ(calls, "unmask retrigger");
    EXPECT_TRUE(desc()->istate & IRQS_REPLAY);
    EXPECT_FALSE(desc()->istate & IRQS_PENDING);
    // The replayed event runs and ends the replay.
    calls.clear();
    generic_handle_irq(irq);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(desc()->istate & IRQS_REPLAY);
}

TEST_F(irq_flow, enable_of_a_level_line_drops_the_pending_event)
{
    requested(handle_level_irq, IRQ_TYPE_LEVEL_HIGH);
    disable_irq_nosync(irq);
    generic_handle_irq(irq);
    calls.clear();
    enable_irq(irq);
    // The line asserts again on its own: no retrigger.
    EXPECT_EQ(calls, "unmask");
    EXPECT_FALSE(desc()->istate & (IRQS_PENDING | IRQS_REPLAY));
}

TEST_F(irq_flow, level_line_with_a_running_oneshot_thread_stays_masked)
{
    requested(handle_level_irq);
    // A non-zero mask stands for a handler thread that hasn't finished; no real thread exists
    // here, so the test also clears it by hand before tear-down.
    desc()->threads_oneshot = 1;
    generic_handle_irq(irq);
    EXPECT_EQ(calls, "mask ack");
    EXPECT_TRUE(desc()->state_use_accessors & IRQST_MASKED);
    desc()->threads_oneshot = 0;
}

TEST_F(irq_flow, fasteoi_ends_an_unhandled_event_unless_the_chip_says_not_to)
{
    for (bool if_handled : {false, true}) {
        chip.flags = if_handled ? CHIPF_EOI_IF_HANDLED : 0;
        // Only line() is used, not requested(), because the event must find no action. It also
        // clears the record between the two passes.
        line(handle_fasteoi_irq);
        generic_handle_irq(irq);  // no action; a fresh line is masked already
        EXPECT_EQ(calls, if_handled ? "" : "eoi") << if_handled;
        EXPECT_TRUE(desc()->istate & IRQS_PENDING);
    }
}

TEST_F(irq_flow, chips_without_ack_or_eoi_slots_are_not_called_through_null)
{
    // The edge flow on a chip without ack, the fasteoi flow on one without eoi.
    struct {
        irq_flow_handler_t flow;
        // A pointer to member lets each row name the slot to be emptied.
        void (*irq_chip::*slot)(irq_data*);
    } cases[] = {{handle_edge_irq, &irq_chip::irq_ack}, {handle_fasteoi_irq, &irq_chip::irq_eoi}};
    for (const auto& c : cases) {
        // A new copy brings back the slot that the previous row set to null.
        chip = irq_test::make_recording_chip();
        chip.*c.slot = nullptr;
        requested(c.flow);
        generic_handle_irq(irq);
        EXPECT_EQ(runs, 1);
        (void)free_irq(irq, this);
        runs = 0;
    }
}

TEST_F(irq_flow, running_line_does_not_run_again)
{
    requested(handle_fasteoi_irq);
    // Set by hand to look like a flow already in progress. The event still gets its eoi, but the
    // actions don't run a second time.
    desc()->state_use_accessors |= IRQST_RUNNING;
    generic_handle_irq(irq);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(calls, "eoi");
    desc()->state_use_accessors &= ~IRQST_RUNNING;
}

TEST_F(irq_flow, handler_that_enables_interrupts_is_caught)
{
    static irq_test::log_capture* log;
    irq_test::log_capture capture;
    log = &capture;
    line(handle_simple_irq);
    ASSERT_EQ(request_irq(irq, [](int, void*) -> irqreturn_t {
        local_irq_enable();
        return IRQ_CLAIMED;
    }, 0, "rude", this), 0);
    generic_handle_irq(irq);
    // The fixture turned interrupts off before the event and the handler turned them on, so this
    // holds only if the core turned them off again.
    EXPECT_TRUE(irqs_disabled());
    EXPECT_TRUE(log->has("handler") && log->has("enabled interrupts")) << log->text();
}

TEST_F(irq_flow, chained_handler_takes_the_line_for_itself)
{
    static int demux;
    demux = 0;
    line(handle_level_irq);
    irq_set_chained_handler_and_data(irq, [](irq_desc* d) { demux++; }, &demux);
    irq_desc* d = desc();
    EXPECT_EQ(d->handler_data, &demux);
    EXPECT_TRUE(d->state_use_accessors & IRQST_STARTED);
    EXPECT_TRUE(d->status_use_accessors & IRQ_NOREQUEST);
    // line() had allowed requests; installing the chained handler set IRQ_NOREQUEST again, and
    // that refuses this one.
    EXPECT_EQ(request_irq(irq, counting, 0, "dev", this), -EINVAL);
    generic_handle_irq(irq);
    EXPECT_EQ(demux, 1);
    // Removing it leaves a disabled line without actions.
    irq_set_chained_handler_and_data(irq, nullptr, nullptr);
    EXPECT_EQ(d->handle_irq, handle_bad_irq);
    EXPECT_EQ(d->action, nullptr);
    EXPECT_EQ(d->depth, 1u);
}

TEST_F(irq_flow, a_flow_handler_needs_a_chip)
{
    irq_test::log_capture log;
    // The capture above must exist before this call to see the warning. Without line() the
    // descriptor still has the chip it was allocated with, so the flow handler is refused and
    // handle_bad_irq stays.
    __irq_set_handler(irq, handle_level_irq, false, nullptr);  // still on none_chip
    EXPECT_EQ(desc()->handle_irq, handle_bad_irq);
    EXPECT_TRUE(log.has("WARNING"));
}

}  // namespace
