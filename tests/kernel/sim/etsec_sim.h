// Two eTSEC controllers for the test image, wired back to back: the register models of
// tests/models/etsec behind trapped device windows (asm/mmio_sim.h) and the simulated
// interrupt lines (sim_irq.h). The runner's --sim-etsec gives the tree a "varnu,sim-irq"
// controller and two "gianfar" nodes whose registers lie at addresses no device uses and
// whose three interrupts each (transmit, receive, error) are that controller's lines; the
// arch-level start-up below makes the controller's domain for its node and attaches a model
// at each node's register block, so that the driver probes them at the device level as it
// would the SoC's controllers. Without those nodes nothing is attached.
#pragma once

#include <varnu/mmio_window.h>
#include <varnu/types.h>

#include "../../models/etsec/etsec_hw.h"

namespace varnu {

struct of_node;

namespace ktest {

constexpr unsigned ETSEC_SIM_UNITS = 2;

// One register access a recording saw (for the benchmarks' replay of the model's work).
struct etsec_sim_access {
    u16 offset;
    u8 width;
    bool write;
    u32 value;  // what was stored (a write)
    // The transmit descriptors the access had the model send, [tx_from, tx_to) (a kick).
    u16 tx_from, tx_to;
};

struct etsec_sim_unit {
    models::etsec_hw hw;
    mmio_window window;
    of_node* node;
    unsigned long phys;
    unsigned first_line;  // its transmit line; receive and error follow
    // While `log` is set, every access to this unit is appended (up to log_cap), and the
    // status word of each transmit descriptor a logged kick sent is kept as the model left it
    // (the driver's bits but the ready bit; its reclaim clears them later).
    etsec_sim_access* log;
    u32 log_len, log_cap;
    u32 tx_sent_status[256];
};

// The attached unit `i`, or null when the tree has none.
etsec_sim_unit* etsec_sim(unsigned i);
// The simulated interrupt controller's node, or null.
of_node* etsec_sim_irq_node();
// A third unit with no node and no driver, attached on first use beside the two (its lines
// 13-15 are never mapped): the benchmarks replay there what a driver made a model do.
etsec_sim_unit* etsec_sim_scratch();

// The model's bus cycles as the trapped window delivers them (interrupts off around the
// model, which a peer's transmit enters from the other unit's driver).
void etsec_sim_before_read(void* unit, size_t offset, unsigned width);
void etsec_sim_after_write(void* unit, size_t offset, unsigned width);

}  // namespace ktest

}  // namespace varnu
