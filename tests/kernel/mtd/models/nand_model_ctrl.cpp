// The exec_op controller in front of the NAND chip model (nand_model_ctrl.h).
#include "nand_model_ctrl.h"

#include "nand_replay.h"

#include <varnu/errno.h>

namespace varnu::test {

namespace {

// Connects the raw NAND layer to the chip models: the exec_op hook finds the nand_model_ctrl
// around the chip's controller, and nand_model_ctrl_run passes the instructions on in order,
// noting them in the trace as it goes. nand_model_ctrl_init has to run first, since it installs
// the hook and fills the target table used to look up the chip select.
nand_model_ctrl* ctrl_of(nand_chip* chip) { return container_of(chip->controller, &nand_model_ctrl::base); }

void note(nand_model_ctrl* c, u8 kind, u32 value)
{
    // A full trace keeps its first 512 events and drops the rest; the operation itself goes on.
    if (c->ntrace < sizeof(c->trace) / sizeof(c->trace[0]))
        c->trace[c->ntrace++] = {kind, value};
}

int model_exec_op(nand_chip* chip, const nand_operation* op, bool check_only)
{
    // A check accepts any operation and leaves the model, the trace and the counters untouched.
    if (check_only)
        return 0;
    return nand_model_ctrl_run(ctrl_of(chip), op);
}

const nand_controller_ops model_ctrl_ops = {.exec_op = model_exec_op};

}  // namespace

int nand_model_ctrl_run(nand_model_ctrl* c, const nand_operation* op)
{
    nand_model* m = op->cs < 4 ? c->targets[op->cs] : nullptr;
    if (!m)
        return -EINVAL;
    c->operations++;
    // Logging comes before execution, so an operation that times out is recorded whole.
    if (c->log)
        nand_op_log_operation(c->log, op);
    for (u32 i = 0; i < op->ninstrs; i++) {
        const nand_op_instr* in = &op->instrs[i];
        switch (in->type) {
        case NAND_INSTR_CMD:
            note(c, 'C', in->ctx.cmd.opcode);
            nand_model_cmd(m, in->ctx.cmd.opcode);
            break;
        case NAND_INSTR_ADDR:
            for (u32 j = 0; j < in->ctx.addr.naddrs; j++) {
                note(c, 'A', in->ctx.addr.addrs[j]);
                nand_model_addr(m, in->ctx.addr.addrs[j]);
            }
            break;
        case NAND_INSTR_DATA_IN:
            note(c, 'R', in->ctx.data.len);
            nand_model_read(m, static_cast<u8*>(in->ctx.data.buf.in), in->ctx.data.len);
            break;
        case NAND_INSTR_DATA_OUT:
            note(c, 'W', in->ctx.data.len);
            nand_model_write(m, static_cast<const u8*>(in->ctx.data.buf.out), in->ctx.data.len);
            break;
        case NAND_INSTR_WAITRDY:
            note(c, 'B', in->ctx.waitrdy.timeout_ms);
            // A dead chip ends the operation here: the wait is already in the trace, but the
            // instructions after it are not sent.
            if (!nand_model_ready(m))
                return -ETIMEDOUT;
            break;
        }
    }
    return 0;
}

void nand_model_ctrl_init(nand_model_ctrl* ctrl, nand_chip* chip, nand_model* const* targets, int ntargets)
{
    nand_controller_init(&ctrl->base);
    ctrl->base.ops = &model_ctrl_ops;
    // Unused slots become null, which nand_model_ctrl_run answers with -EINVAL; targets beyond the
    // fourth are ignored.
    for (int i = 0; i < 4; i++)
        ctrl->targets[i] = i < ntargets ? targets[i] : nullptr;
    ctrl->ntrace = 0;
    ctrl->operations = 0;
    ctrl->log = nullptr;
    chip->controller = &ctrl->base;
}

}  // namespace varnu::test
