// The global timer's figure of `make bench` (test image, "ktest.bench"): a one-second timer's
// way from its expiry to the requester's handler and on to the end of interrupt, that is the
// external-interrupt entry, the acknowledge, the dispatch, the interrupt core's accounting
// after the handler and the EOI, the handler's own work left out; and the part up to the
// handler alone. Under the emulator's `-icount shift=0` a nanosecond is one guest
// instruction. The expiry is the start plus 10^9 ns; the time base is stamped after the
// start, at the handler's entry and return, and by a wrapper around the timer chip's EOI for
// the run of the case (a stamp is one mftb: 2.5 ns of resolution). The CPU waits busy, as one
// at work does: an idle one would add its wake-up, and the entropy pool's once-a-second mix
// would fall on every sample after a quiet second.
#include <varnu/compiler.h>
#include <varnu/irq.h>
#include <varnu/kernel.h>
#include <varnu/preempt.h>

#include <asm/time.h>

#include "../../../arch/powerpc/sysdev/mpic.h"
#include "../../../arch/powerpc/sysdev/mpic_timer.h"
#include "../ktest.h"

namespace varnu::ktest {

namespace {

struct sample {
    mpic_gtimer* timer;
    u32 entered_tb;
    u32 left_tb;
    u32 ended_tb;
    bool handled;
    bool ended;
};

sample* current_sample;
void (*chip_eoi)(irq_data*);

void stamped_eoi(irq_data* d)
{
    chip_eoi(d);
    sample* s = current_sample;
    if (s && s->handled && !s->ended) {
        s->ended_tb = get_tbl();
        s->ended = true;
    }
}

irqreturn_t on_expiry(int, void* cookie)
{
    u32 entered = get_tbl();
    auto* s = static_cast<sample*>(cookie);
    mpic_stop_timer(s->timer);
    s->handled = true;
    s->entered_tb = entered;
    s->left_tb = get_tbl();
    return IRQ_CLAIMED;
}

void global_timer_expiry_cost()
{
    constexpr unsigned SAMPLES = 8;
    constexpr u64 SECOND_NS = 1000000000;
    static sample s;
    if (!KTEST_EXPECT(mpic_main != nullptr))
        return;
    irq_chip* chip = &mpic_main->timer_chip;
    chip_eoi = chip->irq_eoi;
    chip->irq_eoi = stamped_eoi;
    u64 to_handler = 0, after_handler = 0;
    unsigned got = 0;
    for (unsigned i = 0; i < SAMPLES; i++) {
        s = {};
        s.timer = mpic_request_timer(on_expiry, &s, 1);
        if (!KTEST_EXPECT(s.timer != nullptr))
            break;
        current_sample = &s;
        mpic_start_timer(s.timer);
        u32 start = get_tbl();
        while (!READ_ONCE(s.ended) && get_tbl() - start < 3 * tb_ticks_per_sec)
            cpu_relax();
        bool ok = KTEST_EXPECT(READ_ONCE(s.ended));
        current_sample = nullptr;
        mpic_free_timer(s.timer);
        u64 waited = tb_to_ns(s.entered_tb - start);
        if (!ok || !KTEST_EXPECT(waited > SECOND_NS && waited < SECOND_NS + 100000))
            break;
        to_handler += waited - SECOND_NS;
        after_handler += tb_to_ns(s.ended_tb - s.left_tb);
        got++;
    }
    chip->irq_eoi = chip_eoi;
    if (got == SAMPLES) {
        printk(KERN_INFO "bench: global timer expiry to its handler and EOI: %llu instructions\n",
               (unsigned long long)((to_handler + after_handler) / SAMPLES));
        printk(KERN_INFO "bench: global timer expiry to its handler: %llu instructions\n",
               (unsigned long long)(to_handler / SAMPLES));
    }
}

}  // namespace

extern const test_case mpic_timer_bench_cases[] = {
    {"global timer expiry cost", global_timer_expiry_cost},
};
extern const unsigned mpic_timer_bench_case_count = ARRAY_SIZE(mpic_timer_bench_cases);

}  // namespace varnu::ktest
