// A register-level model of the enhanced local bus controller behind the driver's host tests:
// twelve BR/OR bank pairs, the UPM address and mode registers, the transfer-error registers
// and LBCR, held big-endian as the bus shows them, plus one bank window whose bus cycles run a
// UPM pattern.
//
// Where the controller's description leaves the hardware open it chose:
// - LTESR is held by the model (`ltesr`): a store clears the bits written with 1; `raise`
//   sets event bits and, when LTEIR enables one of them and a line is wired (`irq`), raises
//   that interrupt at once.
// - A store of any width into the bank window is the cycle that runs the UPM pattern: the
//   model records the MAR value at that moment, the width, the value stored and whether
//   external interrupts were off.
#pragma once

#include <varnu/fsl_lbc.h>
#include <varnu/types.h>

#include <asm/io.h>

#include <vector>

namespace varnu::test {

struct upm_run {
    u32 mar;
    unsigned width;  // bytes
    u32 value;
    bool irqs_off;
};

struct lbc_model {
    u8 regs[0x100];
    u8 bank[0x100];
    u32 ltesr;
    unsigned irq;  // the line the model raises, 0: none
    std::vector<upm_run> runs;
    host::mmio_window reg_window;
    host::mmio_window bank_window;
};

void lbc_model_init(lbc_model* m);
void lbc_model_release(lbc_model* m);
u32 lbc_model_get(const lbc_model* m, u32 offset);
void lbc_model_set(lbc_model* m, u32 offset, u32 value);
void lbc_model_raise(lbc_model* m, u32 events);

}  // namespace varnu::test
