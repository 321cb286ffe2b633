// A register-level model of the SoC's 32-line GPIO block behind the "gpio-mpc8xxx" tests:
// direction, open drain, data, interrupt event, mask and control, and the register at 0x18
// (input buffer enable or second control word), with line n at register bit 31 - n.
//
// Where the driver's description leaves the hardware open it chose:
// - Registers live in memory in the block's byte order (big-endian, or little-endian for a
//   "little-endian" node) and hold what was last stored, except data and event.
// - Data reads show the pin level of input lines (`pins`, set by the test) and the output
//   latch of output lines; with `outputs_read_zero` (the MPC8572 family) output lines read 0.
// - The event register is held by the model (`ier`); a store clears the bits written with 1.
// - An input line whose level changes records an event when the control bit allows it (set:
//   falling edges only; clear: both edges). Whenever an event is pending under the mask and a
//   parent line is wired (`parent_irq`), the model raises it, with interrupts off as the
//   processor takes it.
#pragma once

#include <varnu/types.h>

#include <asm/io.h>

namespace varnu::test {

struct mpc_gpio_model {
    u8 regs[0x20];
    bool little_endian;
    bool outputs_read_zero;
    u32 pins;
    u32 latch;
    u32 ier;
    unsigned parent_irq;
    host::mmio_window window;
};

void mpc_gpio_model_init(mpc_gpio_model* m, bool little_endian = false);
void mpc_gpio_model_release(mpc_gpio_model* m);
// Register values as the block holds them.
u32 mpc_gpio_model_get(const mpc_gpio_model* m, u32 offset);
void mpc_gpio_model_set(mpc_gpio_model* m, u32 offset, u32 value);
// The external level of line `line`.
void mpc_gpio_model_drive(mpc_gpio_model* m, unsigned line, bool high);
// Raises the parent line while an unmasked event is pending; the number of times it did.
int mpc_gpio_model_interrupt(mpc_gpio_model* m);

}  // namespace varnu::test
