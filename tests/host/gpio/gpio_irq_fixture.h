// Model chips with interrupts through the core: a recording irq_chip of the case's own (the
// core rewrites its hooks, so no case shares one), the interrupt core started once per binary,
// and the lines' interrupt flags at hand.
#pragma once

#include <string>

#include <varnu/interrupt.h>
#include <varnu/irqdesc.h>
#include <varnu/irqdomain.h>
#include <varnu/radix-tree.h>

#include "gpio_fixture.h"

namespace varnu::test {

// The irq_chip's calls, in order: "enable 3", "disable 3", "mask 3", "unmask 3", "type 3=1".
inline std::string irq_calls;

inline void irq_rec(const char* what, irq_data* d)
{
    irq_calls += std::string(irq_calls.empty() ? "" : " ") + what + " " + std::to_string(d->hwirq);
}

inline irq_chip make_gpio_irq_chip()
{
    irq_chip c{};
    c.name = "model-irq";
    c.irq_enable = [](irq_data* d) { irq_rec("enable", d); };
    c.irq_disable = [](irq_data* d) { irq_rec("disable", d); };
    c.irq_mask = [](irq_data* d) { irq_rec("mask", d); };
    c.irq_unmask = [](irq_data* d) { irq_rec("unmask", d); };
    c.irq_set_type = [](irq_data* d, u32 type) {
        irq_rec(("type=" + std::to_string(type)).c_str(), d);
        return IRQ_SET_MASK_OK;
    };
    return c;
}

class GpioIrqTest : public GpioTest {
protected:
    irq_chip irqchip = make_gpio_irq_chip();

    void SetUp() override
    {
        GpioTest::SetUp();
        static bool started;
        if (!started) {
            radix_tree_cache_init();
            irq_desc_boot_init();
            started = true;
        }
        irq_calls.clear();
    }
    // A model whose lines interrupt through the core's simple domain.
    gpio_model& irq_model(unsigned n, bool threaded = false, const char* label = "model")
    {
        gpio_model& m = model(n, -1, label);
        m.chip.irq.chip = &irqchip;
        m.chip.irq.handler = handle_simple_irq;
        m.chip.irq.threaded = threaded;
        return m;
    }
};

}  // namespace varnu::test
