// Interrupts of GPIO lines through the core's domain on the running board: a chip over one
// RAM word whose irq_chip the core wraps. A threaded request locks its line, the handler thread
// runs on the real scheduler, the line refuses to become an output while the interrupt is
// enabled and is free again once it is freed; a chip of nested threaded interrupts runs its
// handlers in the caller of the nested dispatch.
#include <varnu/bitops.h>
#include <varnu/completion.h>
#include <varnu/errno.h>
#include <varnu/gpio/consumer.h>
#include <varnu/gpio/driver.h>
#include <varnu/interrupt.h>
#include <varnu/irqdesc.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/string.h>

#include "../../../drivers/gpio/gpiolib.h"
#include "../ktest.h"

namespace varnu::ktest {

namespace {

struct ram_chip {
    gpiochip chip;
    irq_chip irqc;
    u32 level;
    u32 out;  // bit n: line n is an output
    unsigned masks;
    unsigned unmasks;
};

ram_chip* ram_of(gpiochip* c) { return container_of(c, &ram_chip::chip); }
ram_chip* ram_of_irq(irq_data* d) { return ram_of(static_cast<gpiochip*>(irq_data_get_irq_chip_data(d))); }

void make_ram_chip(ram_chip* r, const char* label, bool threaded)
{
    memset(r, 0, sizeof(*r));
    r->chip.label = label;
    r->chip.base = -1;
    r->chip.ngpio = 8;
    r->chip.get_direction = [](gpiochip* c, unsigned o) { return (ram_of(c)->out >> o) & 1 ? 0 : 1; };
    r->chip.direction_input = [](gpiochip* c, unsigned o) {
        ram_of(c)->out &= ~(1u << o);
        return 0;
    };
    r->chip.direction_output = [](gpiochip* c, unsigned o, int v) {
        ram_chip* rc = ram_of(c);
        rc->out |= 1u << o;
        rc->level = v ? rc->level | (1u << o) : rc->level & ~(1u << o);
        return 0;
    };
    r->chip.get = [](gpiochip* c, unsigned o) { return int((ram_of(c)->level >> o) & 1); };
    r->chip.set = [](gpiochip* c, unsigned o, int v) {
        ram_chip* rc = ram_of(c);
        rc->level = v ? rc->level | (1u << o) : rc->level & ~(1u << o);
    };
    r->irqc.name = "ktest-gpio";
    r->irqc.irq_mask = [](irq_data* d) { ram_of_irq(d)->masks++; };
    r->irqc.irq_unmask = [](irq_data* d) { ram_of_irq(d)->unmasks++; };
    r->irqc.irq_set_type = [](irq_data*, u32) { return IRQ_SET_MASK_OK; };
    r->chip.irq.chip = &r->irqc;
    r->chip.irq.handler = handle_simple_irq;
    r->chip.irq.threaded = threaded;
}

struct event_seen {
    completion done;
    unsigned threads;
};

irqreturn_t wake_thread(int, void*) { return IRQ_WAKE_THREAD; }
irqreturn_t count_thread(int, void* p)
{
    auto* seen = static_cast<event_seen*>(p);
    seen->threads++;
    complete(&seen->done);
    return IRQ_CLAIMED;
}

bool line_flag(ram_chip* r, unsigned offset, unsigned bit)
{
    return test_bit(bit, &r->chip.gpiodev->descs[offset].flags);
}

void threaded_interrupt_locks_its_line()
{
    static ram_chip r;
    make_ram_chip(&r, "ktest-gpio-irq", false);
    if (!KTEST_EXPECT(gpiochip_register(&r.chip, &r) == 0))
        return;
    gpio_desc* d = gpiochip_get_desc(&r.chip, 2);
    int irq = gpiod_to_irq(d);
    KTEST_EXPECT(irq > 0);
    static event_seen seen;
    init_completion(&seen.done);
    seen.threads = 0;
    if (irq > 0 &&
        KTEST_EXPECT(request_threaded_irq(unsigned(irq), wake_thread, count_thread, IRQA_ONESHOT |
                                          IRQ_TYPE_EDGE_RISING, "ktest-gpio", &seen) == 0)) {
        KTEST_EXPECT(line_flag(&r, 2, GPIOD_USED_AS_IRQ));
        KTEST_EXPECT(line_flag(&r, 2, GPIOD_IRQ_IS_ENABLED));
        KTEST_EXPECT(r.unmasks > 0);  // the core's enable wrapper falls back to the unmask

        local_irq_disable();
        KTEST_EXPECT(generic_handle_irq(unsigned(irq)) == 0);
        local_irq_enable();
        KTEST_EXPECT(wait_for_completion_timeout(&seen.done, HZ) > 0);
        KTEST_EXPECT(seen.threads == 1);

        KTEST_EXPECT(gpiod_direction_output(d, 1) == -EIO);
        disable_irq(unsigned(irq));
        KTEST_EXPECT(!line_flag(&r, 2, GPIOD_IRQ_IS_ENABLED));
        KTEST_EXPECT(gpiod_direction_output(d, 1) == 0);
        KTEST_EXPECT(gpiod_direction_input(d) == 0);
        enable_irq(unsigned(irq));
        KTEST_EXPECT(line_flag(&r, 2, GPIOD_IRQ_IS_ENABLED));
        (void)free_irq(unsigned(irq), &seen);
        KTEST_EXPECT(!line_flag(&r, 2, GPIOD_USED_AS_IRQ));
    }
    gpiochip_remove(&r.chip);
    KTEST_EXPECT(r.irqc.irq_enable == nullptr);  // the chip's own (none) came back
}

void nested_interrupts_run_in_the_caller()
{
    static ram_chip r;
    make_ram_chip(&r, "ktest-gpio-nested", true);
    if (!KTEST_EXPECT(gpiochip_register(&r.chip, &r) == 0))
        return;
    int irq = gpiod_to_irq(gpiochip_get_desc(&r.chip, 5));
    KTEST_EXPECT(irq > 0);
    static event_seen seen;
    init_completion(&seen.done);
    seen.threads = 0;
    if (irq > 0) {
        KTEST_EXPECT(request_threaded_irq(unsigned(irq), wake_thread, nullptr, 0, "ktest-gpio", &seen) == -EINVAL);
        if (KTEST_EXPECT(request_threaded_irq(unsigned(irq), nullptr, count_thread, IRQA_ONESHOT, "ktest-gpio",
                                              &seen) == 0)) {
            handle_nested_irq(unsigned(irq));
            KTEST_EXPECT(seen.threads == 1);  // already, without a thread switch
            (void)free_irq(unsigned(irq), &seen);
        }
    }
    gpiochip_remove(&r.chip);
}

}  // namespace

extern const test_case gpio_irq_cases[] = {
    {"gpio: a threaded interrupt locks its line", threaded_interrupt_locks_its_line},
    {"gpio: nested interrupts run in the caller", nested_interrupts_run_in_the_caller},
};
extern const unsigned gpio_irq_case_count = sizeof(gpio_irq_cases) / sizeof(gpio_irq_cases[0]);

}  // namespace varnu::ktest
