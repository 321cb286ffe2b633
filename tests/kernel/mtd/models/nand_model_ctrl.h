// A test-only NAND controller with exec_op in front of the chip model: every instruction of an
// operation goes to the model of the selected target as the bus would carry it, and the bus
// trace is kept for the tests that check what an operation sent.
#pragma once

#include <varnu/mtd/rawnand.h>

#include "nand_model.h"

namespace varnu::test {

// One traced bus event.
struct bus_event {
    u8 kind;  // 'C' command, 'A' address cycle, 'R' data in (value = bytes), 'W' data out, 'B' wait
    u32 value;
};

struct nand_op_log;

struct nand_model_ctrl {
    nand_controller base;
    nand_model* targets[4];
    bus_event trace[512];
    u32 ntrace;
    u32 operations;  // exec_op calls that ran
    nand_op_log* log;  // when set, every operation's instructions are written to it (nand_replay.h)

    nand_model_ctrl() = default;
    NONCOPYABLE(nand_model_ctrl);
};

// Sets up the controller for a chip record and the chip's models (one per target).
void nand_model_ctrl_init(nand_model_ctrl* ctrl, nand_chip* chip, nand_model* const* targets, int ntargets);
// Carries one operation to its target's model, as exec_op does: 0, -EINVAL for a target
// that is not there, -ETIMEDOUT when the chip is not ready at a wait.
int nand_model_ctrl_run(nand_model_ctrl* ctrl, const nand_operation* op);

}  // namespace varnu::test
