// Simulated interrupt lines: a raised line interrupts in hard-interrupt context, a level
// held high interrupts again after each handler, and a disabled line waits.
#include <asm/processor.h>
#include <asm/time.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/preempt.h>

#include "../ktest.h"
#include "sim_irq.h"

namespace varnu::ktest {

namespace {

constexpr unsigned LINE = 3;

struct watch {
    unsigned calls;
    unsigned in_hardirq;
    unsigned lower_after;  // the handler lowers the level on this call
};

irqreturn_t on_line(int, void* cookie)
{
    auto* w = static_cast<watch*>(cookie);
    w->calls++;
    w->in_hardirq += in_irq() && irqs_disabled();
    if (w->calls >= w->lower_after)
        sim_irq_set(LINE, false);
    return IRQ_CLAIMED;
}

// Waits up to a millisecond of virtual time for `calls` to reach `n`.
bool wait_calls(const watch& w, unsigned n)
{
    u32 start = get_tbl();
    while (READ_ONCE(w.calls) < n && get_tbl() - start < tb_ticks_per_sec / 1000)
        cpu_relax();
    return READ_ONCE(w.calls) >= n;
}

void lines_interrupt_like_devices()
{
    static watch w;
    w = {0, 0, 3};
    unsigned virq = sim_irq_map(LINE);
    if (!KTEST_EXPECT(virq != 0))
        return;
    if (!KTEST_EXPECT(request_irq(virq, on_line, 0, "sim-test", &w) == 0))
        return;
    sim_irq_set(LINE, true);
    KTEST_EXPECT(wait_calls(w, 3));
    KTEST_EXPECT(w.calls == 3);  // held high for two handlers, lowered by the third
    KTEST_EXPECT(w.in_hardirq == w.calls);

    w = {0, 0, 1};
    disable_irq(virq);
    sim_irq_set(LINE, true);
    KTEST_EXPECT(!wait_calls(w, 1));
    enable_irq(virq);
    KTEST_EXPECT(wait_calls(w, 1));
    KTEST_EXPECT(w.calls == 1);
    free_irq(virq, &w);
    sim_irq_set(LINE, false);
}

}  // namespace

extern const test_case sim_irq_cases[] = {
    {"simulated interrupt lines", lines_interrupt_like_devices},
};
extern const unsigned sim_irq_case_count = ARRAY_SIZE(sim_irq_cases);

}  // namespace varnu::ktest
