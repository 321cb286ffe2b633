// Helpers for the interrupt-core tests: a chip that records every operation called on it,
// a line made for each test on that chip, and the text logged meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <host_console.h>

#include <varnu/interrupt.h>
#include <varnu/irqdesc.h>
#include <varnu/radix-tree.h>

#include "../../../kernel/printk/internal.h"

namespace irq_test {

// Everything logged while it exists.
using log_capture = varnu::host::console_capture;

// The chip's calls, in order, as "op op(arg) ...".
inline std::string calls;
inline int set_type_result;
inline bool chip_active;

inline void rec(const char* what) { calls += std::string(calls.empty() ? "" : " ") + what; }

inline varnu::irq_chip make_recording_chip()
{
    varnu::irq_chip c{};
    c.name = "rec";
    c.irq_ack = [](varnu::irq_data*) { rec("ack"); };
    c.irq_mask = [](varnu::irq_data*) { rec("mask"); };
    c.irq_unmask = [](varnu::irq_data*) { rec("unmask"); };
    c.irq_eoi = [](varnu::irq_data*) { rec("eoi"); };
    c.irq_retrigger = [](varnu::irq_data*) {
        rec("retrigger");
        return 1;
    };
    c.irq_set_type = [](varnu::irq_data*, varnu::u32 type) {
        rec(("set_type(" + std::to_string(type) + ")").c_str());
        return set_type_result;
    };
    c.irq_get_irqchip_state = [](varnu::irq_data*, int, bool* state) {
        *state = chip_active;
        return 0;
    };
    return c;
}

// A fresh line on its own copy of the recording chip, ready for requests.
struct IrqTest : ::testing::Test {
    varnu::irq_chip chip = make_recording_chip();
    unsigned irq = 0;

    static void SetUpTestSuite()
    {
        static bool started;
        if (!started) {
            varnu::radix_tree_cache_init();
            varnu::irq_desc_boot_init();
            started = true;
        }
    }
    void SetUp() override
    {
        calls.clear();
        set_type_result = varnu::IRQ_SET_MASK_OK;
        chip_active = false;
        // Flow handlers run with external interrupts off and check that handlers keep them so.
        varnu::local_irq_disable();
        int n = varnu::irq_alloc_descs(-1, 100, 1, 0);
        ASSERT_GE(n, 100);
        irq = unsigned(n);
    }
    void TearDown() override
    {
        varnu::irq_desc* d = desc();
        while (d && d->action && d->action->dev_id)
            (void)varnu::free_irq(irq, d->action->dev_id);
        varnu::irq_free_desc(irq);
        varnu::local_irq_enable();
    }
    varnu::irq_desc* desc() const { return varnu::irq_to_desc(irq); }
    // Chip and flow handler installed, requests allowed; the set-up's own calls forgotten.
    void line(varnu::irq_flow_handler_t flow)
    {
        varnu::irq_set_chip_and_handler_name(irq, &chip, flow, "test");
        varnu::irq_clear_status_flags(irq, varnu::IRQ_NOREQUEST);
        calls.clear();
    }
};

}  // namespace irq_test
