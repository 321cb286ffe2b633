// The spurious-interrupt detector: which windows of 100,000 events disable a line, how
// threaded events are judged, what a bogus handler result and "noirqdebug" do, and the
// misrouted fixup that offers an unclaimed event to the other shared lines.
#include "irq_fixture.h"

#include <varnu/jiffies.h>

#include "../../../kernel/irq/internals.h"

namespace {

using namespace varnu;
using irq_test::IrqTest;

constexpr u32 WINDOW = 100000;

struct irq_spurious : IrqTest {
    static inline irqreturn_t result;
    static inline int runs;
    static irqreturn_t answers(int, void*)
    {
        runs++;
        return result;
    }
    unsigned long saved_jiffies = 0;
    std::string log;
    void SetUp() override
    {
        IrqTest::SetUp();
        saved_jiffies = jiffies;
        runs = 0;
        result = IRQ_CLAIMED;
        line(handle_simple_irq);
        ASSERT_EQ(request_irq(irq, answers, IRQA_SHARED, "dev", this), 0);
    }
    void TearDown() override
    {
        jiffies = saved_jiffies;
        noirqdebug = false;
        irqfixup = 0;
        IrqTest::TearDown();
    }
    // `n` events through the line's flow, each answered with `r`, `step` jiffies apart.
    void events(u32 n, irqreturn_t r, unsigned long step = 0)
    {
        result = r;
        for (u32 i = 0; i < n; i++) {
            ASSERT_EQ(generic_handle_irq(irq), 0);
            jiffies += step;
        }
    }
    bool disabled() const { return desc()->istate & IRQS_SPURIOUS_OFF; }
};

TEST_F(irq_spurious, a_window_of_unclaimed_events_disables_the_line)
{
    struct {
        const char* name;
        u32 unclaimed;        // of the window's 100,000 events, the last ones
        unsigned long apart;  // jiffies between two events
        bool debug_off;       // "noirqdebug"
        bool disables;
        bool claimed_last = false;  // the unclaimed events first: a claimed one ends the window
    } cases[] = {
        {"99,901 unclaimed", 99901, 0, false, true},
        {"99,900 unclaimed", 99900, 0, false, false},
        {"99,901 unclaimed, then the window's claimed ones", 99901, 0, false, true, true},
        {"unclaimed events further apart than 25 jiffies", WINDOW, 26, false, false},
        {"unclaimed events 25 jiffies apart", WINDOW, 25, false, true},
        {"with noirqdebug", WINDOW, 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        irq_test::log_capture log_scope(&log, 8);
        noirqdebug = c.debug_off;
        u32 depth = desc()->depth;
        if (c.claimed_last) {
            events(c.unclaimed, IRQ_UNCLAIMED, c.apart);
            events(WINDOW - c.unclaimed, IRQ_CLAIMED);
        } else {
            events(WINDOW - c.unclaimed, IRQ_CLAIMED);
            events(c.unclaimed, IRQ_UNCLAIMED, c.apart);
        }
        EXPECT_EQ(disabled(), c.disables);
        EXPECT_EQ(desc()->depth, depth + (c.disables ? 1 : 0));
        EXPECT_EQ(log.find("Disabling IRQ #" + std::to_string(irq) + "\n") != std::string::npos, c.disables) << log;
        if (c.disables) {
            EXPECT_NE(log.find("irq " + std::to_string(irq) + ": nobody cared (try booting with the \"irqpoll\" option)"),
                      std::string::npos);
            EXPECT_NE(log.find("handlers:\n"), std::string::npos);
        }
        EXPECT_EQ(desc()->irq_count, 0u) << "a new window starts";
        EXPECT_EQ(desc()->irqs_unhandled, 0u);
        // The next case starts with the line as it was.
        (void)free_irq(irq, this);
        log.clear();
        ASSERT_EQ(request_irq(irq, answers, IRQA_SHARED, "dev", this), 0);
    }
}

TEST_F(irq_spurious, a_threaded_event_is_judged_by_what_the_threads_handled)
{
    irq_desc* d = desc();
    // The first event only arms the deferred check.
    note_interrupt(d, IRQ_WAKE_THREAD);
    EXPECT_EQ(d->irq_count, 0u);
    EXPECT_EQ(d->irqs_unhandled, 0u);
    // The threads handled nothing since: unclaimed, from the second event on.
    note_interrupt(d, IRQ_WAKE_THREAD);
    note_interrupt(d, IRQ_WAKE_THREAD);
    EXPECT_EQ(d->irqs_unhandled, 2u);
    // A thread that handled one makes the next event a claimed one.
    atomic_inc(&d->threads_handled);
    note_interrupt(d, IRQ_WAKE_THREAD);
    EXPECT_EQ(d->irqs_unhandled, 2u);
    EXPECT_EQ(d->irq_count, 3u);
    // Claimed and woken together: judged as it stands, and the check starts over.
    note_interrupt(d, irqreturn_t(IRQ_CLAIMED | IRQ_WAKE_THREAD));
    note_interrupt(d, IRQ_WAKE_THREAD);
    EXPECT_EQ(d->irq_count, 4u) << "the deferred check was armed again";
}

TEST_F(irq_spurious, a_bogus_result_is_reported_and_not_counted)
{
    irq_test::log_capture log_scope(&log, 8);
    note_interrupt(desc(), irqreturn_t(5));
    EXPECT_NE(log.find("irq event " + std::to_string(irq) + ": bogus return value 5\n"), std::string::npos) << log;
    EXPECT_EQ(desc()->irq_count, 0u);
    EXPECT_EQ(desc()->irqs_unhandled, 0u);
}

TEST_F(irq_spurious, with_irqfixup_another_shared_line_may_claim_the_event)
{
    int other = irq_alloc_descs(-1, 100, 1, 0);
    ASSERT_GE(other, 100);
    irq_set_chip_and_handler_name(unsigned(other), &chip, handle_simple_irq, "test");
    irq_clear_status_flags(unsigned(other), IRQ_NOREQUEST);
    static int other_runs;
    other_runs = 0;
    auto other_claims = [](int, void*) -> irqreturn_t {
        other_runs++;
        return IRQ_CLAIMED;
    };
    ASSERT_EQ(request_irq(unsigned(other), other_claims, IRQA_SHARED, "other", &other_runs), 0);

    events(1, IRQ_UNCLAIMED);
    EXPECT_EQ(other_runs, 0) << "without irqfixup nothing else runs";
    EXPECT_EQ(desc()->irqs_unhandled, 1u);

    irqfixup = 1;
    events(1, IRQ_UNCLAIMED);
    EXPECT_EQ(other_runs, 1) << "the other line's handler ran";
    EXPECT_EQ(desc()->irqs_unhandled, 1u) << "the event it claimed is not counted";
    events(1, IRQ_CLAIMED);
    EXPECT_EQ(other_runs, 1) << "a claimed event is not offered around";
    // With irqpoll the claimed events of a pollable line are offered around too.
    irqfixup = 2;
    desc()->action->flags |= IRQA_POLLABLE;
    events(1, IRQ_CLAIMED);
    EXPECT_EQ(other_runs, 2) << "a claimed event of a pollable line is offered around";
    desc()->action->flags &= ~IRQA_POLLABLE;
    events(1, IRQ_CLAIMED);
    EXPECT_EQ(other_runs, 2) << "not that of another line";

    (void)free_irq(unsigned(other), &other_runs);
    irq_free_desc(unsigned(other));
}

}  // namespace
