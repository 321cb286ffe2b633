// Per-CPU-cookie lines and NMIs: what each request refuses, the per-CPU enable state and
// trigger, the cookie an event hands the handler, and the NMI set-up and teardown at the chip.
#include "irq_fixture.h"

#include <varnu/cpumask.h>
#include <varnu/errno.h>

namespace {

using namespace varnu;
using irq_test::calls;
using irq_test::IrqTest;
using irq_test::log_capture;
using irq_test::rec;

// Takes per-CPU-cookie lines and NMI lines through request, enable, event, disable and free on the
// fixture's chip, extended with NMI set-up and teardown hooks. The handler and the hooks write
// into the same record as the chip's own operations, so one string comparison checks the order of
// all of them. nmi_setup_result chooses what the set-up hook answers, and seen_cookie keeps the
// last cookie a handler was given. Both are globals because the hooks and the handler are plain
// functions without access to the fixture; SetUp resets them for each test.
int nmi_setup_result;
void* seen_cookie;

irqreturn_t takes(int, void* cookie)
{
    seen_cookie = cookie;
    rec("handler");
    return IRQ_CLAIMED;
}

struct irq_percpu : IrqTest {
    int cookie = 0;
    void SetUp() override
    {
        IrqTest::SetUp();
        nmi_setup_result = 0;
        seen_cookie = nullptr;
        chip.irq_nmi_setup = [](irq_data*) {
            rec("nmi_setup");
            return nmi_setup_result;
        };
        chip.irq_nmi_teardown = [](irq_data*) { rec("nmi_teardown"); };
        // request_nmi refuses a chip without this flag.
        chip.flags = CHIPF_NMI_CAPABLE;
    }
    // Turns the fixture's line into a per-CPU-cookie line with the given flow and forgets the chip
    // calls made on the way. It works once per line, as a second irq_set_percpu_devid returns
    // -EINVAL.
    void percpu_line(irq_flow_handler_t flow = handle_percpu_devid_irq)
    {
        line(flow);
        ASSERT_EQ(irq_set_percpu_devid(irq), 0);
        calls.clear();
    }
    // An NMI line: requestable, not started on request.
    void nmi_line()
    {
        line(handle_fasteoi_nmi);
        irq_set_status_flags(irq, IRQ_NOAUTOEN);
        calls.clear();
    }
};

TEST_F(irq_percpu, percpu_request_checks_cookie_line_and_flags)
{
    // The line starts as an ordinary one, so the first request fails on the line itself; the later
    // ones fail on their arguments.
    line(handle_simple_irq);
    EXPECT_EQ(request_percpu_irq(irq, takes, "pc", &cookie), -EINVAL) << "not a per-CPU-cookie line";
    ASSERT_EQ(irq_set_percpu_devid(irq), 0);
    EXPECT_EQ(irq_set_percpu_devid(irq), -EINVAL) << "already one";
    EXPECT_EQ(request_percpu_irq(irq, takes, "pc", nullptr), -EINVAL) << "no cookie";
    EXPECT_EQ(__request_percpu_irq(irq, IRQA_SHARED, takes, "pc", &cookie), -EINVAL);
    EXPECT_EQ(__request_percpu_irq(irq, IRQA_TIMER, takes, "pc", &cookie), -EINVAL) << "part of the timer set";
    EXPECT_EQ(request_percpu_irq(IRQ_BITMAP_BITS + 1, takes, "pc", &cookie), -EINVAL);
    // The global calls refuse such a line.
    EXPECT_EQ(request_irq(irq, takes, 0, "plain", &cookie), -EINVAL);
    EXPECT_EQ(disable_irq_nosync(irq), -EINVAL);
    EXPECT_EQ(desc()->action, nullptr);

    // IRQA_TIMER_SET is accepted where IRQA_TIMER alone was refused above.
    ASSERT_EQ(__request_percpu_irq(irq, IRQA_TIMER_SET, takes, "timer", &cookie), 0);
    irq_action* a = desc()->action;
    ASSERT_NE(a, nullptr);
    // The request adds IRQA_PERCPU and IRQA_NO_SUSPEND by itself; the caller passed neither.
    EXPECT_EQ(a->flags, IRQA_TIMER_SET | IRQA_PERCPU | IRQA_NO_SUSPEND);
    EXPECT_EQ(a->percpu_dev_id, &cookie);
    EXPECT_EQ(a->thread, nullptr);
    // Not started by the request, and not shared.
    EXPECT_EQ(calls, "");
    EXPECT_EQ(desc()->depth, 1u);
    EXPECT_TRUE(desc()->state_use_accessors & IRQST_PERCPU);
    int other = 0;
    // Even with a different cookie a second action is refused, because such a line holds one
    // action and tells CPUs apart by the cookie.
    EXPECT_EQ(request_percpu_irq(irq, takes, "second", &other), -EBUSY);
    free_percpu_irq(irq, &cookie);
    EXPECT_EQ(desc()->action, nullptr);
}

TEST_F(irq_percpu, enable_and_disable_are_per_cpu_and_program_the_trigger)
{
    percpu_line();
    ASSERT_EQ(request_percpu_irq(irq, takes, "pc", &cookie), 0);
    EXPECT_FALSE(irq_percpu_is_enabled(irq));
    // The trigger is programmed before the unmask, so the line does not go live with the wrong
    // type. The 1 is IRQ_TYPE_EDGE_RISING.
    enable_percpu_irq(irq, IRQ_TYPE_EDGE_RISING);
    EXPECT_EQ(calls, "set_type(1) unmask");
    EXPECT_TRUE(irq_percpu_is_enabled(irq));
    EXPECT_EQ(irqd_get_trigger_type(&desc()->irq_data), IRQ_TYPE_EDGE_RISING);

    // No type: the line keeps (and the chip is given again) the one it has.
    disable_percpu_irq(irq);
    EXPECT_FALSE(irq_percpu_is_enabled(irq));
    calls.clear();
    enable_percpu_irq(irq, IRQ_TYPE_NONE);
    EXPECT_EQ(calls, "set_type(1) unmask");

    // A trigger the chip refuses leaves the line off, with the warning.
    disable_percpu_irq(irq);
    calls.clear();
    irq_test::set_type_result = -EINVAL;
    {
        log_capture log;
        enable_percpu_irq(irq, IRQ_TYPE_LEVEL_HIGH);
        EXPECT_TRUE(log.has("failed to set type for IRQ" + std::to_string(irq))) << log.text();
    }
    // The record ends at set_type(4), the refused IRQ_TYPE_LEVEL_HIGH: no unmask follows, and this
    // CPU is not marked enabled.
    EXPECT_EQ(calls, "set_type(4)");
    EXPECT_FALSE(irq_percpu_is_enabled(irq));
    free_percpu_irq(irq, &cookie);
}

TEST_F(irq_percpu, an_event_hands_the_handler_this_cpus_cookie)
{
    percpu_line();
    ASSERT_EQ(request_percpu_irq(irq, takes, "pc", &cookie), 0);
    enable_percpu_irq(irq, IRQ_TYPE_NONE);
    calls.clear();
    // Compared as a difference, so the test does not depend on the count starting at zero.
    unsigned before = kstat_irqs(irq);
    EXPECT_EQ(generic_handle_irq(irq), 0);
    // On the host the running CPU's copy lies at the very address passed to the request, so the
    // two pointers can be compared directly.
    EXPECT_EQ(seen_cookie, &cookie);
    EXPECT_EQ(calls, "ack handler eoi");
    EXPECT_EQ(kstat_irqs(irq), before + 1);
    disable_percpu_irq(irq);
    free_percpu_irq(irq, &cookie);

    // Without a handler the event is reported and the line shut for this CPU.
    enable_percpu_irq(irq, IRQ_TYPE_NONE);
    calls.clear();
    EXPECT_EQ(generic_handle_irq(irq), 0);
    EXPECT_EQ(calls, "ack mask eoi");
    EXPECT_FALSE(irq_percpu_is_enabled(irq));
}

TEST_F(irq_percpu, freeing_warns_about_a_missing_action_and_a_line_still_enabled)
{
    percpu_line();
    ASSERT_EQ(request_percpu_irq(irq, takes, "pc", &cookie), 0);
    int other = 0;
    {
        log_capture log;
        // This cookie was never requested, so the free warns and the real action stays.
        free_percpu_irq(irq, &other);
        EXPECT_TRUE(log.has("Trying to free already-free IRQ " + std::to_string(irq))) << log.text();
        EXPECT_NE(desc()->action, nullptr);
    }
    enable_percpu_irq(irq, IRQ_TYPE_NONE);
    {
        log_capture log;
        // Unlike the wrong cookie, a CPU that is still enabled does not stop the free: it warns
        // and removes the action all the same.
        free_percpu_irq(irq, &cookie);
        EXPECT_TRUE(log.has("percpu IRQ " + std::to_string(irq) + " still enabled on CPU0!")) << log.text();
        EXPECT_EQ(desc()->action, nullptr);
    }
    // The free only warned about the enabled CPU, so the line is switched off here.
    disable_percpu_irq(irq);
}

TEST_F(irq_percpu, partition_mask_is_copied_out)
{
    line(handle_simple_irq);
    // All bits set beforehand, so reading back exactly 1 shows that the mask was overwritten and
    // not merged.
    cpumask m{~0ul};
    EXPECT_EQ(irq_get_percpu_devid_partition(irq, &m), -EINVAL) << "no per-CPU enabled mask";
    EXPECT_EQ(irq_get_percpu_devid_partition(IRQ_BITMAP_BITS + 1, &m), -EINVAL);
    static const cpumask only0 = {1};
    ASSERT_EQ(irq_set_percpu_devid_partition(irq, &only0), 0);
    // The mask pointer is optional; with nullptr the call only tells whether the line has a
    // partition.
    EXPECT_EQ(irq_get_percpu_devid_partition(irq, nullptr), 0);
    EXPECT_EQ(irq_get_percpu_devid_partition(irq, &m), 0);
    EXPECT_EQ(m.bits, 1ul);
}

TEST_F(irq_percpu, nmi_request_refuses_lines_and_flags_it_cannot_deliver)
{
    nmi_line();
    // An NMI request must carry IRQA_PERCPU and a handler, and must not be shared, pollable or
    // conditionally suspended. Apart from the first row, each one has the per-CPU flag and fails
    // for its own reason.
    struct {
        const char* what;
        unsigned long flags;
        irq_handler_t handler;
    } bad_flags[] = {
        {"not per-CPU", 0, takes},
        {"shared", IRQA_PERCPU | IRQA_SHARED, takes},
        {"pollable", IRQA_PERCPU | IRQA_POLLABLE, takes},
        {"conditional suspend", IRQA_PERCPU | IRQA_COND_SUSPEND, takes},
        {"no handler", IRQA_PERCPU, nullptr},
    };
    for (const auto& c : bad_flags)
        EXPECT_EQ(request_nmi(irq, c.handler, c.flags, "nmi", &cookie), -EINVAL) << c.what;

    // Here the arguments are valid and the line or the chip is spoiled instead, by a function that
    // gets the fixture.
    struct {
        const char* what;
        void (*spoil)(irq_percpu*);
    } bad_lines[] = {
        {"started on request", [](irq_percpu* t) { irq_clear_status_flags(t->irq, IRQ_NOAUTOEN); }},
        {"not requestable", [](irq_percpu* t) { irq_set_status_flags(t->irq, IRQ_NOREQUEST); }},
        {"chip cannot", [](irq_percpu* t) { t->chip.flags = 0; }},
        {"chip behind a bus lock", [](irq_percpu* t) { t->chip.irq_bus_lock = [](irq_data*) {}; }},
        {"per-CPU-cookie line", [](irq_percpu* t) { ASSERT_EQ(irq_set_percpu_devid(t->irq), 0); }},
    };
    for (const auto& c : bad_lines) {
        // The chip and the status flags are saved before each spoil and put back after it, so that
        // faults do not add up. The per-CPU-cookie row comes last because irq_set_percpu_devid
        // also gives the descriptor an enabled mask, which these two values do not restore.
        irq_chip saved = chip;
        u32 status = desc()->status_use_accessors;
        c.spoil(this);
        EXPECT_EQ(request_nmi(irq, takes, IRQA_PERCPU, "nmi", &cookie), -EINVAL) << c.what;
        chip = saved;
        desc()->status_use_accessors = status;
    }
    EXPECT_EQ(desc()->action, nullptr);
    // No refused request got as far as the chip's NMI set-up.
    EXPECT_EQ(calls, "");
}

TEST_F(irq_percpu, nmi_lifecycle_at_the_chip)
{
    nmi_line();
    ASSERT_EQ(request_nmi(irq, takes, IRQA_PERCPU, "watchdog", &cookie), 0);
    irq_desc* d = desc();
    EXPECT_TRUE(d->istate & IRQS_NMI_LINE);
    // The caller passed IRQA_PERCPU only; the request adds the flags that keep the handler out of
    // a thread and the line out of balancing.
    EXPECT_EQ(d->action->flags, IRQA_PERCPU | IRQA_NOTHREAD | IRQA_NOBALANCE);
    EXPECT_EQ(calls, "nmi_setup") << "set up, not started";
    EXPECT_EQ(d->depth, 1u);
    // An NMI line refuses sharing and wake-up.
    int other = 0;
    {
        log_capture log;
        EXPECT_EQ(request_irq(irq, takes, IRQA_SHARED | IRQA_PERCPU, "more", &other), -EINVAL);
        EXPECT_TRUE(log.has("genirq: Invalid attempt to share NMI for more")) << log.text();
    }
    EXPECT_EQ(irq_set_irq_wake(irq, 1), -EINVAL);

    calls.clear();
    enable_nmi(irq);
    EXPECT_EQ(calls, "unmask");
    generic_handle_irq(irq);
    EXPECT_EQ(seen_cookie, &cookie);
    calls.clear();
    // Freed while enabled: disabled first, then torn down and shut.
    EXPECT_STREQ(static_cast<const char*>(free_nmi(irq, &cookie)), "watchdog");
    // The disable leaves no entry of its own in the record; the mask after the teardown comes from
    // shutting the line down.
    EXPECT_EQ(calls, "nmi_teardown mask");
    EXPECT_EQ(d->action, nullptr);
    EXPECT_FALSE(d->istate & IRQS_NMI_LINE);
    EXPECT_FALSE(d->state_use_accessors & (IRQST_STARTED | IRQST_ACTIVE));

    // A chip whose set-up fails gives the line back untouched.
    nmi_setup_result = -EIO;
    calls.clear();
    // The hook fails with -EIO, but request_nmi reports -EINVAL. prepare_percpu_nmi, in contrast,
    // passes the chip's error on.
    EXPECT_EQ(request_nmi(irq, takes, IRQA_PERCPU, "watchdog", &cookie), -EINVAL);
    EXPECT_EQ(d->action, nullptr);
    EXPECT_FALSE(d->istate & IRQS_NMI_LINE);
    // A plain handler may have the line afterwards.
    irq_clear_status_flags(irq, IRQ_NOAUTOEN);
    ASSERT_EQ(request_irq(irq, takes, 0, "plain", &cookie), 0);
    {
        log_capture log;
        EXPECT_EQ(free_nmi(irq, &cookie), nullptr) << "not an NMI line";
        EXPECT_TRUE(log.has("WARNING")) << log.text();
    }
}

TEST_F(irq_percpu, percpu_nmi_is_prepared_by_each_cpu)
{
    line(handle_simple_irq);
    {
        log_capture log;
        EXPECT_EQ(prepare_percpu_nmi(irq), -EINVAL) << "not per-CPU";
    }
    percpu_line(handle_fasteoi_nmi);
    {
        log_capture log;
        // The line is per-CPU by now but has no NMI action yet. The request has to come first,
        // since it sets IRQS_NMI_LINE.
        EXPECT_EQ(prepare_percpu_nmi(irq), -EINVAL);
        EXPECT_TRUE(log.has("prepare_percpu_nmi called for a non-NMI interrupt: irq " + std::to_string(irq)))
            << log.text();
    }
    EXPECT_EQ(request_percpu_nmi(irq, nullptr, "pmu", &cookie), -EINVAL);
    ASSERT_EQ(request_percpu_nmi(irq, takes, "pmu", &cookie), 0);
    EXPECT_TRUE(desc()->istate & IRQS_NMI_LINE);
    EXPECT_EQ(desc()->action->flags, IRQA_PERCPU | IRQA_NO_SUSPEND | IRQA_NOBALANCE | IRQA_NOTHREAD);
    EXPECT_EQ(calls, "") << "the request itself does not set the chip up";
    {
        log_capture log;
        EXPECT_EQ(request_percpu_nmi(irq, takes, "pmu2", &cookie), -EINVAL) << "one NMI action";
        EXPECT_TRUE(log.has("genirq: Invalid attempt to share NMI for pmu2")) << log.text();
    }

    // Each CPU prepares the NMI before it enables it. The request left the chip alone, so
    // nmi_setup first shows up here.
    EXPECT_EQ(prepare_percpu_nmi(irq), 0);
    enable_percpu_nmi(irq, IRQ_TYPE_NONE);
    EXPECT_EQ(calls, "nmi_setup unmask");
    calls.clear();
    nmi_setup_result = -EIO;
    {
        log_capture log;
        EXPECT_EQ(prepare_percpu_nmi(irq), -EIO);
        EXPECT_TRUE(log.has("genirq: Failed to setup NMI delivery: irq " + std::to_string(irq))) << log.text();
    }
    disable_percpu_nmi(irq);
    teardown_percpu_nmi(irq);
    // The first entry is the failed prepare above. After it comes the way down, the reverse of the
    // way up: mask, then teardown, and only then the free.
    EXPECT_EQ(calls, "nmi_setup mask nmi_teardown");
    free_percpu_nmi(irq, &cookie);
    EXPECT_EQ(desc()->action, nullptr);
    EXPECT_FALSE(desc()->istate & IRQS_NMI_LINE);
}

}  // namespace
