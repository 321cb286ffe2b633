// Requesting and freeing handlers: argument checks, shared lines and their compatibility,
// oneshot bits, trigger programming, the enable/disable nesting and wake-up sources.
#include "irq_fixture.h"

#include <varnu/errno.h>

#include "../../../kernel/irq/internals.h"

namespace {

using namespace varnu;
using irq_test::calls;
using irq_test::IrqTest;
using irq_test::log_capture;

// Checks requests, frees and line controls at three places after each step: the return code, the
// fields of the irq_desc, and the chip operations recorded in order in calls. A case usually calls
// line() first to give the descriptor its chip and flow handler, then requests an action and
// drives the line. The three handlers each append one letter to the shared string ran, so a test
// can read which ran and in what order. The addresses of a, b and c serve only as distinct dev
// cookies.
struct irq_manage : IrqTest {
    static inline std::string ran;
    static irqreturn_t claims(int, void* dev)
    {
        ran += "c";
        return IRQ_CLAIMED;
    }
    static irqreturn_t declines(int, void* dev)
    {
        ran += "d";
        return IRQ_UNCLAIMED;
    }
    static irqreturn_t wakes(int, void* dev)
    {
        ran += "w";
        return IRQ_WAKE_THREAD;
    }
    int a, b, c;
    void SetUp() override
    {
        IrqTest::SetUp();
        // The string is static and outlives the fixture object, so letters from an earlier test
        // would otherwise show up here.
        ran.clear();
    }
};

TEST_F(irq_manage, bad_requests_are_refused)
{
    line(handle_simple_irq);
    // Each row spoils one thing in a request. A shared action needs a cookie because free_irq
    // finds it by dev, and conditional suspend needs IRQA_SHARED and excludes IRQA_NO_SUSPEND. An
    // unconnected number has its own code, -ENOTCONN, so callers can tell it from a bad argument.
    struct {
        const char* what;
        unsigned irq;
        irq_handler_t handler;
        irq_handler_t thread_handler;
        unsigned long flags;
        void* dev;
        int rc;
    } cases[] = {
        {"not connected", IRQ_NOTCONNECTED, claims, nullptr, 0, &a, -ENOTCONN},
        {"shared without cookie", irq, claims, nullptr, IRQA_SHARED, nullptr, -EINVAL},
        {"conditional suspend unshared", irq, claims, nullptr, IRQA_COND_SUSPEND, &a, -EINVAL},
        {"conditional and no suspend", irq, claims, nullptr, IRQA_SHARED | IRQA_COND_SUSPEND | IRQA_NO_SUSPEND, &a,
         -EINVAL},
        {"no descriptor", IRQ_BITMAP_BITS + 1, claims, nullptr, 0, &a, -EINVAL},
        {"no handlers at all", irq, nullptr, nullptr, 0, &a, -EINVAL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request_threaded_irq(c.irq, c.handler, c.thread_handler, c.flags, "dev", c.dev), c.rc) << c.what;
        // desc() is the fixture's line even for rows that pass another number, so this shows that
        // no refusal left an action behind.
        EXPECT_EQ(desc()->action, nullptr) << c.what;
    }
    // The arguments below are valid, so the status flag alone causes the refusal.
    irq_set_status_flags(irq, IRQ_NOREQUEST);
    EXPECT_EQ(request_irq(irq, claims, 0, "dev", &a), -EINVAL);
}

TEST_F(irq_manage, first_request_starts_the_line_and_free_returns_the_name)
{
    line(handle_fasteoi_irq);
    ASSERT_EQ(request_irq(irq, claims, 0, "uart", &a), 0);
    irq_desc* d = desc();
    // Depth counts outstanding disables: an idle line rests at 1, the first request takes it to 0,
    // and the last free puts it back to 1.
    EXPECT_EQ(d->depth, 0u);
    EXPECT_TRUE(d->state_use_accessors & IRQST_STARTED);
    EXPECT_TRUE(d->state_use_accessors & IRQST_ACTIVE);
    EXPECT_FALSE(d->state_use_accessors & (IRQST_DISABLED | IRQST_MASKED));
    EXPECT_EQ(calls, "unmask");
    calls.clear();
    EXPECT_STREQ(static_cast<const char*>(free_irq(irq, &a)), "uart");
    // The last free shuts the line down.
    EXPECT_EQ(calls, "mask");
    EXPECT_EQ(d->depth, 1u);
    EXPECT_FALSE(d->state_use_accessors & (IRQST_STARTED | IRQST_ACTIVE));
}

TEST_F(irq_manage, noautoen_line_stays_disabled_until_enabled)
{
    line(handle_fasteoi_irq);
    // Must be set before the request, since it is the request that would otherwise start the line.
    // The action is then installed with depth still 1 and the chip untouched until enable_irq.
    irq_set_status_flags(irq, IRQ_NOAUTOEN);
    ASSERT_EQ(request_irq(irq, claims, 0, "dev", &a), 0);
    EXPECT_EQ(desc()->depth, 1u);
    EXPECT_EQ(calls, "");
    enable_irq(irq);
    EXPECT_EQ(desc()->depth, 0u);
    EXPECT_EQ(calls, "unmask");
}

TEST_F(irq_manage, shared_actions_all_run_and_their_results_are_ored)
{
    line(handle_simple_irq);
    ASSERT_EQ(request_irq(irq, declines, IRQA_SHARED, "one", &a), 0);
    ASSERT_EQ(request_irq(irq, claims, IRQA_SHARED, "two", &b), 0);
    ASSERT_EQ(request_irq(irq, declines, IRQA_SHARED, "three", &c), 0);
    irq_desc* d = desc();
    u32 flags = 0;
    // Called directly because generic_handle_irq does not return the handlers' combined result.
    // Unclaimed results add nothing to it, so one claim among three gives IRQ_CLAIMED.
    EXPECT_EQ(__handle_irq_event_percpu(d, &flags), IRQ_CLAIMED);
    EXPECT_EQ(ran, "dcd");  // in request order
    // Only claiming actions contribute their flags.
    EXPECT_EQ(flags, IRQA_SHARED);

    // Freeing the middle one keeps the others, in order.
    EXPECT_STREQ(static_cast<const char*>(free_irq(irq, &b)), "two");
    ran.clear();
    generic_handle_irq(irq);
    EXPECT_EQ(ran, "dd");
}

TEST_F(irq_manage, sharing_needs_matching_flags)
{
    line(handle_simple_irq);
    ASSERT_EQ(request_irq(irq, claims, IRQA_SHARED | IRQ_TYPE_LEVEL_HIGH, "first", &a), 0);
    // Every row fails with -EBUSY; reported tells whether the mismatch is also logged.
    // IRQA_SHARE_PROBE silences the message but does not make the request succeed.
    struct {
        const char* what;
        unsigned long flags;
        bool reported;
    } cases[] = {
        {"not shared", IRQ_TYPE_LEVEL_HIGH, true},
        {"other trigger", IRQA_SHARED | IRQ_TYPE_EDGE_RISING, true},
        {"oneshot differs", IRQA_SHARED | IRQA_ONESHOT | IRQ_TYPE_LEVEL_HIGH, true},
        {"probe expects it", IRQA_SHARE_PROBE | IRQ_TYPE_LEVEL_HIGH, false},
    };
    for (const auto& c : cases) {
        // Opened inside the loop so that each row is judged by its own messages only.
        log_capture log;
        EXPECT_EQ(request_irq(irq, claims, c.flags, "second", &b), -EBUSY) << c.what;
        EXPECT_EQ(log.has("genirq: Flags mismatch irq"), c.reported) << c.what << log.text();
    }
    // A shared request without a trigger takes the line's.
    EXPECT_EQ(request_irq(irq, claims, IRQA_SHARED, "second", &b), 0);
    // The second request passed no trigger bits, so the level type in its stored flags can only
    // come from the line.
    EXPECT_EQ(desc()->action->next->flags & IRQA_TRIGGER_MASK, IRQ_TYPE_LEVEL_HIGH);
}

TEST_F(irq_manage, thirty_two_oneshot_actions_at_most)
{
    line(handle_simple_irq);
    // One cookie more than there are oneshot bits: 0 to 31 fill them and 32 is the one that finds
    // none left.
    static int cookies[33];
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(request_irq(irq, claims, IRQA_SHARED | IRQA_ONESHOT, "os", &cookies[i]), 0) << i;
    EXPECT_EQ(desc()->action->thread_mask, 1ul);
    EXPECT_EQ(request_irq(irq, claims, IRQA_SHARED | IRQA_ONESHOT, "os", &cookies[32]), -EBUSY);
    // A freed bit is taken again.
    ASSERT_NE(free_irq(irq, &cookies[5]), nullptr);
    ASSERT_EQ(request_irq(irq, claims, IRQA_SHARED | IRQA_ONESHOT, "os", &cookies[32]), 0);
    // New actions go to the end of the list whichever bit they get. Here cookies[32] is last in
    // the list but holds bit 5, the one cookies[5] gave up, so list position and bit must not be
    // taken for each other.
    irq_action* last = desc()->action;
    while (last->next)
        last = last->next;
    EXPECT_EQ(last->thread_mask, 1ul << 5);
    EXPECT_TRUE(desc()->istate & IRQS_THREAD_MASKED);
}

TEST_F(irq_manage, wake_thread_without_thread_function_warns_once_per_action)
{
    line(handle_simple_irq);
    ASSERT_EQ(request_irq(irq, wakes, IRQA_SHARED, "w1", &a), 0);
    ASSERT_EQ(request_irq(irq, wakes, IRQA_SHARED, "w2", &b), 0);
    log_capture log;
    // Two events through two actions give four IRQ_WAKE_THREAD results but only two messages, as
    // each action is reported once.
    generic_handle_irq(irq);
    generic_handle_irq(irq);
    EXPECT_EQ(log.count("returned IRQ_WAKE_THREAD but no thread function available."), 2) << log.text();
    EXPECT_TRUE(log.has("device w1 returned") && log.has("device w2 returned"));
}

TEST_F(irq_manage, free_of_a_missing_handler_warns_and_changes_nothing)
{
    line(handle_simple_irq);
    ASSERT_EQ(request_irq(irq, claims, 0, "dev", &a), 0);
    log_capture log;
    // The line has an action, but none with this cookie. The lookup must not fall back to the one
    // that is there.
    EXPECT_EQ(free_irq(irq, &b), nullptr);
    EXPECT_TRUE(log.has("Trying to free already-free IRQ " + std::to_string(irq)));
    EXPECT_NE(desc()->action, nullptr);
    EXPECT_TRUE(desc()->state_use_accessors & IRQST_STARTED);
    EXPECT_EQ(free_irq(IRQ_BITMAP_BITS + 1, &a), nullptr);
}

TEST_F(irq_manage, disable_nests_and_unbalanced_enable_warns)
{
    line(handle_simple_irq);
    ASSERT_EQ(request_irq(irq, claims, 0, "dev", &a), 0);
    // Depth goes 0, 1, 2, then 1 and 0 on the way back; only the step to 0 clears IRQST_DISABLED.
    // One enable too many warns and leaves the unsigned count at 0 instead of wrapping.
    disable_irq(irq);
    disable_irq(irq);
    EXPECT_EQ(desc()->depth, 2u);
    enable_irq(irq);
    EXPECT_TRUE(desc()->state_use_accessors & IRQST_DISABLED);  // still one level down
    enable_irq(irq);
    EXPECT_EQ(desc()->depth, 0u);
    EXPECT_FALSE(desc()->state_use_accessors & IRQST_DISABLED);
    log_capture log;
    enable_irq(irq);
    EXPECT_TRUE(log.has("Unbalanced enable for IRQ " + std::to_string(irq)));
    EXPECT_EQ(desc()->depth, 0u);
    EXPECT_EQ(disable_irq_nosync(IRQ_BITMAP_BITS + 1), -EINVAL);
}

TEST_F(irq_manage, eager_mask_lines_are_masked_at_disable)
{
    line(handle_simple_irq);
    irq_set_status_flags(irq, IRQ_EAGER_MASK);
    ASSERT_EQ(request_irq(irq, claims, 0, "dev", &a), 0);
    calls.clear();
    // With the flag set, the disable itself reaches the chip.
    disable_irq_nosync(irq);
    EXPECT_EQ(calls, "mask");
    (void)free_irq(irq, &a);
    // Freeing the last action drops the flag, so the next user of the line has to ask for it
    // again.
    EXPECT_FALSE(desc()->status_use_accessors & IRQ_EAGER_MASK);
}

TEST_F(irq_manage, enable_before_setup_is_refused)
{
    // line() is left out on purpose: the descriptor must still have no real chip for the enable to
    // be refused.
    log_capture log;
    enable_irq(irq);  // still on none_chip
    EXPECT_TRUE(log.has("enable_irq before setup/request_irq: irq " + std::to_string(irq)));
    EXPECT_EQ(desc()->depth, 1u);
}

TEST_F(irq_manage, trigger_programming_results)
{
    // The chip's result decides what is stored. For the first two results the core records the
    // requested type; for IRQ_SET_MASK_OK_NOCOPY it relies on what the chip stored, which is
    // nothing here, so the trigger stays IRQ_TYPE_NONE although the call returns 0. The level bits
    // follow the stored type, not the requested one.
    struct {
        const char* what;
        int chip_result;
        u32 type;
        int rc;
        u32 state_trigger;
        bool level;
    } cases[] = {
        {"copied", IRQ_SET_MASK_OK, IRQ_TYPE_LEVEL_LOW, 0, IRQ_TYPE_LEVEL_LOW, true},
        {"done", IRQ_SET_MASK_OK_DONE, IRQ_TYPE_EDGE_RISING, 0, IRQ_TYPE_EDGE_RISING, false},
        {"chip stored nothing", IRQ_SET_MASK_OK_NOCOPY, IRQ_TYPE_LEVEL_HIGH, 0, IRQ_TYPE_NONE, false},
        {"refused", -EINVAL, IRQ_TYPE_LEVEL_HIGH, -EINVAL, IRQ_TYPE_NONE, false},
    };
    for (const auto& c : cases) {
        line(handle_simple_irq);
        irq_desc* d = desc();
        // All rows share one descriptor. The second leaves IRQ_TYPE_EDGE_RISING on it, and the
        // later rows expect IRQ_TYPE_NONE, so the old trigger is wiped first.
        d->state_use_accessors &= ~IRQST_TRIGGER_MASK;
        d->status_use_accessors &= ~(IRQ_LEVEL | IRQ_TYPE_SENSE_MASK);
        irq_test::set_type_result = c.chip_result;
        log_capture log;
        EXPECT_EQ(irq_set_irq_type(irq, c.type), c.rc) << c.what;
        EXPECT_EQ(calls, "set_type(" + std::to_string(c.type) + ")") << c.what;
        EXPECT_EQ(irqd_get_trigger_type(&d->irq_data), c.state_trigger) << c.what;
        EXPECT_EQ(d->status_use_accessors & IRQ_TYPE_SENSE_MASK, c.rc ? 0 : c.state_trigger) << c.what;
        EXPECT_EQ(bool(d->status_use_accessors & IRQ_LEVEL), c.level) << c.what;
        EXPECT_EQ(bool(d->state_use_accessors & IRQST_LEVEL), c.level) << c.what;
        EXPECT_EQ(log.has("genirq: Setting trigger mode"), c.rc != 0) << c.what;
    }
}

TEST_F(irq_manage, chip_that_wants_it_is_masked_around_set_type)
{
    chip.flags = CHIPF_MASK_FOR_TYPE;
    line(handle_simple_irq);
    ASSERT_EQ(request_irq(irq, claims, 0, "dev", &a), 0);  // started: unmasked, enabled
    calls.clear();
    EXPECT_EQ(irq_set_irq_type(irq, IRQ_TYPE_EDGE_FALLING), 0);
    // The line was running, so it is masked before the new type is written and unmasked after it.
    // The 2 is IRQ_TYPE_EDGE_FALLING.
    EXPECT_EQ(calls, "mask set_type(2) unmask");
}

TEST_F(irq_manage, wake_sources_nest_and_a_chip_without_the_slot_refuses)
{
    line(handle_simple_irq);
    // With no wake slot in the chip the call fails, and the depth has to go back to 0 or a later
    // disable would count a wake-up that was never armed.
    EXPECT_EQ(irq_set_irq_wake(irq, 1), -ENXIO);
    EXPECT_EQ(desc()->wake_depth, 0u);
    // The flag turns the missing slot into success. Two enables and two disables then take the
    // depth through 1, 2, 1, 0, and the line stays a wake source until the last step.
    chip.flags = CHIPF_NO_SET_WAKE;
    EXPECT_EQ(irq_set_irq_wake(irq, 1), 0);
    EXPECT_EQ(irq_set_irq_wake(irq, 1), 0);
    EXPECT_TRUE(desc()->state_use_accessors & IRQST_WAKE_SOURCE);
    EXPECT_EQ(irq_set_irq_wake(irq, 0), 0);
    EXPECT_TRUE(desc()->state_use_accessors & IRQST_WAKE_SOURCE);
    EXPECT_EQ(irq_set_irq_wake(irq, 0), 0);
    EXPECT_FALSE(desc()->state_use_accessors & IRQST_WAKE_SOURCE);
    log_capture log;
    // An unbalanced disable only warns; it still returns 0.
    EXPECT_EQ(irq_set_irq_wake(irq, 0), 0);
    EXPECT_TRUE(log.has("Unbalanced IRQ " + std::to_string(irq) + " wake disable"));
}

TEST_F(irq_manage, synchronize_asks_the_chip_whether_the_line_is_active)
{
    line(handle_simple_irq);
    EXPECT_TRUE(synchronize_hardirq(irq));
    EXPECT_TRUE(synchronize_hardirq(IRQ_BITMAP_BITS + 1));
    // Preset to true, so that false afterwards shows the call wrote the answer.
    bool active = true;
    EXPECT_EQ(irq_get_irqchip_state(irq, IRQCHIP_STATE_ACTIVE, &active), 0);
    EXPECT_FALSE(active);
    EXPECT_EQ(irq_set_irqchip_state(irq, IRQCHIP_STATE_ACTIVE, true), -EINVAL);  // no slot
    EXPECT_EQ(irq_set_vcpu_affinity(irq, nullptr), -ENOSYS);
}

TEST_F(irq_manage, any_context_request_threads_nested_lines)
{
    line(handle_simple_irq);
    EXPECT_EQ(request_any_context_irq(irq, claims, 0, "plain", &a), 0);
    (void)free_irq(irq, &a);
    // A nested line runs its handlers from the demultiplexing thread, as thread functions.
    irq_set_status_flags(irq, IRQ_NESTED);
    // Success is 0 for a plain line and 1 for a nested one, so callers must test for a negative
    // value, not for nonzero.
    EXPECT_EQ(request_any_context_irq(irq, claims, 0, "nested", &a), 1);
    handle_nested_irq(irq);
    EXPECT_EQ(ran, "c");
    EXPECT_EQ(request_any_context_irq(IRQ_NOTCONNECTED, claims, 0, "x", &b), -ENOTCONN);
}

}  // namespace
