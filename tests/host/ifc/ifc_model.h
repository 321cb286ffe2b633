// A register-level model of the Integrated Flash Controller with one NAND chip model on one
// bank, behind the IFC driver's host tests.
//
// It follows the register fields, instruction opcodes, SRAM buffers and events of the IFC
// Parts. Where they leave the hardware open it chose:
// - Register block: the global registers at 0 and the runtime (NAND) ones at +0x1000, or
//   +0x10000 from version 2.0, held big-endian in memory as the bus shows them. Stores that
//   matter are acted on at once: NAND_SEQ_START runs the programmed sequence to the end,
//   the event status registers clear the bits written with 1, NAND_CONFIG's SRAM-init bit
//   clears itself (unless `sram_stuck`).
// - The sequence moves page data between the chip model and the SRAM buffer of the page
//   (buffer = page AND the buffer mask the page size in CS_OPTION implies, twice the page
//   size each) at the column (the spare area after the page when the column's spare bit is
//   set); a byte count of 0 means page and spare.
// - After a sequence the complete event is set (plus the ECC error event when the test put an
//   uncorrectable count into an ECC status word) and, unless `no_interrupt`, the NAND
//   interrupt is raised: the model calls the driver's handler.
// - ECC: the model computes none; a test writes the per-sector ECC status words itself.
#pragma once

#include <varnu/fsl_ifc.h>
#include <varnu/types.h>

#include <asm/io.h>

#include "../../kernel/mtd/models/nand_model.h"

namespace varnu::test {

struct ifc_model {
    u8 regs[0x20000];
    u8 sram[0x20000];
    u32 runtime_base;
    int version;
    nand_model* chip;
    u32 sequences;
    bool no_interrupt;
    bool sram_stuck;
    u32 nand_event;  // the event status as the hardware holds it
    u32 cm_event;
    host::mmio_window window;
    ifc_controller* ctrl;  // whose handler the interrupt reaches
};

void ifc_model_init(ifc_model* m, int version, nand_model* chip);
void ifc_model_release(ifc_model* m);
// Register values as the driver sees them (big-endian in memory).
u32 ifc_model_get(const ifc_model* m, u32 offset);
void ifc_model_set(ifc_model* m, u32 offset, u32 value);

}  // namespace varnu::test
