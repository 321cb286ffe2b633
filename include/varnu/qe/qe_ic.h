// The QUICC Engine's interrupt controller (QEIC): up to 44 sources of the engine's controllers,
// timers and RISC gathered into two outputs to the MPIC, a low-priority and a high-priority
// one. A board with an engine creates it from the controller's tree node with qeic_setup and
// gives the handlers that run on the two MPIC interrupts; the controller's own interrupts are
// then mapped through its domain like any other tree interrupt.
#pragma once

#include <varnu/irq.h>
#include <varnu/irqdomain.h>
#include <varnu/of.h>
#include <varnu/types.h>

namespace varnu {

struct irq_desc;

// Hardware source numbers run from 0 to this; the vector registers can name up to 63.
constexpr unsigned QEIC_MAX_SOURCE = 43;
constexpr unsigned QEIC_DOMAIN_SIZE = 64;

// Set-up flags of qeic_setup, each turning on one configuration bit of the controller: the
// grouping bits (0x1 to 0x20) and the high-priority signalling of the high output (0x200).
constexpr u32 QEIC_SETUP_HIGH_SIGNAL = 0x200;

struct qeic_controller {
    void* regs;          // the mapped register window
    irq_domain* domain;  // 64 linear entries, one per vector value
    irq_chip chip;       // this controller's copy of the "QEIC" chip
    unsigned high_irq;   // the MPIC interrupt of the high output (0: none)
    unsigned low_irq;    // and of the low output
};

void qeic_mask(irq_data* d);
void qeic_unmask(irq_data* d);
int qeic_domain_match(irq_domain* d, of_node* node, irq_domain_bus_token bus_token);
[[nodiscard]] int qe_ic_host_map(irq_domain* d, unsigned virq, unsigned long hw);

// The interrupt of the source a vector register names, or 0 when none is pending (or the
// source has no interrupt mapped).
unsigned qeic_read_low_vector(qeic_controller* qe_ic);
unsigned qeic_read_high_vector(qeic_controller* qe_ic);

// Priority 1..8 of a QEIC interrupt within its group; 0 or -EINVAL. Meant for set-up time:
// neither takes the controller's lock.
[[nodiscard]] int qe_ic_set_priority(unsigned virq, unsigned priority);
// Routes one of the two highest priorities (1..2) of the interrupt's group to the high output
// (high true) or back to the low one; 0 or -EINVAL.
[[nodiscard]] int qe_ic_set_high_priority(unsigned virq, unsigned priority, bool high);

// Creates the controller of `node` and chains low_handler (and high_handler, when the node has
// a distinct high output) onto its MPIC interrupts, with the controller as handler data.
// Without a register address it does nothing.
void qeic_setup(of_node* node, u32 flags, irq_flow_handler_t low_handler, irq_flow_handler_t high_handler);
// The chained handlers for an MPIC parent: the pending source of the output runs, then the
// parent interrupt ends.
void qeic_low_output_handler(irq_desc* desc);
void qeic_high_output_handler(irq_desc* desc);

// The system subsystem "qe_ic" and its device qe_ic0 (a subsys initcall): 0 or -ENODEV.
int qeic_sysfs_register();

}  // namespace varnu
