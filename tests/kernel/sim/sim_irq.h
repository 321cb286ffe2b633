// Simulated interrupt lines for the register models of the test image: a model sets its
// line's level as its device would (events AND mask), and the line's interrupt arrives the
// way a device's does, in hard-interrupt context once the processor takes interrupts again,
// and again after each handler while the level stays high and the line is unmasked.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct irq_domain;
struct of_node;

namespace ktest {

constexpr unsigned SIM_IRQ_LINES = 16;

// The controller, made on first use; `node`, when given the first time, is the tree node
// whose "interrupts" specifiers (one cell: the line) name these lines.
irq_domain* sim_irq_domain(of_node* node = nullptr);
// The interrupt number of a line (0 when it cannot be mapped).
unsigned sim_irq_map(unsigned line);
// Sets the line's level.
void sim_irq_set(unsigned line, bool level);
// How often the line's interrupt has been delivered.
unsigned long sim_irq_delivered(unsigned line);

}  // namespace ktest

}  // namespace varnu
