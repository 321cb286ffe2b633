// The record and replay of a chip's model-side work (nand_replay.h).
#include "nand_replay.h"

#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

namespace varnu::test {

namespace {

// Records the instructions and ECC calls made on a chip as a flat list of steps, then rebuilds and
// runs them on a one-block scratch model. During recording the controller and two ECC wrappers
// append to the same log, which keeps their relative order. Stopping puts the original hooks back
// but keeps the steps, so replays can follow until the recorder is released. The cost is the time
// of a full pass less that of a pass which only rebuilds the operations.
constexpr u32 MAX_INSTRS = 16;
constexpr u32 MAX_ADDRS = 32;

void put(nand_op_log* log, u8 kind, u8 byte, u32 len)
{
    // A full log drops the step and remembers that it did; scratch_init and run refuse an
    // overflowed log.
    if (log->len == log->cap) {
        log->overflow = true;
        return;
    }
    log->steps[log->len++] = {kind, byte, len};
}

// Works only while the controller's log pointer refers to the log inside a nand_recorder, as
// nand_recorder_start arranges.
nand_recorder* recorder_of(nand_chip* chip)
{
    nand_model_ctrl* c = container_of(chip->controller, &nand_model_ctrl::base);
    return container_of(c->log, &nand_recorder::log);
}

// Only the fact of the call is logged, not the data, so a replay computes over whatever its own
// buffer holds.
int recording_calculate(nand_chip* chip, const u8* dat, u8* ecc_code)
{
    nand_recorder* r = recorder_of(chip);
    put(&r->log, 'c', 0, 0);
    return r->calculate(chip, dat, ecc_code);
}

int recording_correct(nand_chip* chip, u8* dat, u8* read_ecc, u8* calc_ecc)
{
    nand_recorder* r = recorder_of(chip);
    put(&r->log, 'x', 0, 0);
    return r->correct(chip, dat, read_ecc, calc_ecc);
}

bool alloc_log(nand_op_log* log, u32 cap)
{
    log->steps = static_cast<nand_replay_step*>(kvmalloc(size_t(cap) * sizeof(nand_replay_step), GFP_KERNEL));
    log->len = 0;
    // A failed allocation leaves a capacity of 0, so put() would flag an overflow instead of
    // writing through null.
    log->cap = log->steps ? cap : 0;
    log->overflow = false;
    return log->steps != nullptr;
}

void free_log(nand_op_log* log)
{
    kvfree(log->steps);
    *log = {};
}

// The replay's own chip: one block of the recorded chip's geometry, its controller, a
// record of its own and a data buffer of a page with its spare bytes. Too large for the
// stack, it comes zeroed from the heap (every member is plain data).
struct scratch {
    nand_model model;
    nand_model_ctrl ctrl;
    // Either the ctrl member above or a caller's controller, which outlives this struct.
    nand_model_ctrl* run_ctrl;
    nand_op_log log;
    // Shared by data transfers in both directions and by the ECC calls.
    u8* buf;
    u32 buf_len;
};

bool scratch_init(scratch* s, nand_recorder* r, nand_model_ctrl* traced)
{
    const nand_model* real = r->ctrl ? r->ctrl->targets[0] : nullptr;
    if (!real || r->log.overflow)
        return false;
    if (!nand_model_init(&s->model, real->pagesize, real->oobsize, real->pages_per_block, 1, real->id))
        return false;
    // nand_model_init picks two row cycles for so small a chip. Without the recorded count, a
    // five-cycle program address would not match the length nand_model_addr waits for.
    s->model.row_cycles = real->row_cycles;
    // Recorded rows reach far past one block: with 64 pages, row 130 lands on page 2.
    s->model.wrap_rows = true;
    s->run_ctrl = traced ? traced : &s->ctrl;
    // With the same model in all four slots, the chip selects in the record find a target.
    for (auto*& t : s->run_ctrl->targets)
        t = &s->model;
    s->run_ctrl->ntrace = 0;
    s->run_ctrl->operations = 0;
    s->buf_len = real->pagesize + real->oobsize;
    s->buf = static_cast<u8*>(kmalloc(s->buf_len, GFP_KERNEL));
    // A replay logs one step per recorded step, so this is enough; the extra one keeps the size
    // above zero for an empty record.
    if (!s->buf || !alloc_log(&s->log, r->log.len + 1)) {
        kfree(s->buf);
        nand_model_release(&s->model);
        return false;
    }
    s->run_ctrl->log = &s->log;
    return true;
}

void scratch_release(scratch* s)
{
    // Detached before the log is freed, because a traced controller lives on after this.
    s->run_ctrl->log = nullptr;
    free_log(&s->log);
    kfree(s->buf);
    nand_model_release(&s->model);
}

// One pass over the record: each operation rebuilt and run on the scratch chip, each code
// computed and checked on its buffer; with `walk_only` the operations are rebuilt only.
bool run(nand_recorder* r, scratch* s, bool walk_only)
{
    nand_op_instr instrs[MAX_INSTRS];
    u8 addrs[MAX_ADDRS];
    u8 code[16] = {};
    const nand_replay_step* step = r->log.steps;
    const nand_replay_step* end = step + r->log.len;
    while (step < end) {
        if (step->kind == 'c' || step->kind == 'x') {
            if (!walk_only) {
                // The original ECC functions are called directly here, so the step their wrappers
                // would have logged is added by hand.
                put(&s->log, step->kind, 0, 0);
                if (step->kind == 'c')
                    (void)r->calculate(r->chip, s->buf, code);
                else if (r->correct(r->chip, s->buf, code, code) < 0)
                    return false;
            }
            step++;
            continue;
        }
        if (step->kind != 'O')
            return false;
        // An 'O' step carries the chip select in its len field.
        nand_operation op = {step->len, instrs, 0};
        u32 naddrs = 0;
        // Stops at the start of the next operation or at an ECC step, which the outer loop then
        // handles.
        for (step++; step < end && step->kind != 'O' && step->kind != 'c' && step->kind != 'x'; step++) {
            if (op.ninstrs == MAX_INSTRS)
                return false;
            nand_op_instr* in = &instrs[op.ninstrs];
            *in = {};
            switch (step->kind) {
            case 'C':
                in->type = NAND_INSTR_CMD;
                in->ctx.cmd.opcode = step->byte;
                break;
            case 'A':
                if (naddrs == MAX_ADDRS)
                    return false;
                in->type = NAND_INSTR_ADDR;
                in->ctx.addr.addrs = addrs + naddrs;
                // The cycles of one instruction were recorded one after the other.
                for (; step < end && step->kind == 'A' && naddrs < MAX_ADDRS; step++) {
                    // Consecutive cycles join into one instruction: steps A 00, A 08, A 05 become
                    // a single address instruction with naddrs 3.
                    addrs[naddrs++] = step->byte;
                    in->ctx.addr.naddrs++;
                }
                // The inner loop has already moved past the last cycle; without this step back,
                // the outer increment would skip the step that follows.
                step--;
                break;
            case 'R':
            case 'W':
                // The buffer holds one page with its OOB bytes, so a longer transfer ends the
                // replay.
                if (step->len > s->buf_len)
                    return false;
                in->type = step->kind == 'R' ? NAND_INSTR_DATA_IN : NAND_INSTR_DATA_OUT;
                in->ctx.data.len = step->len;
                in->ctx.data.buf.in = s->buf;
                break;
            case 'B':
                in->type = NAND_INSTR_WAITRDY;
                in->ctx.waitrdy.timeout_ms = step->len;
                break;
            default:
                return false;
            }
            op.ninstrs++;
        }
        if (!walk_only && nand_model_ctrl_run(s->run_ctrl, &op))
            return false;
    }
    return !s->log.overflow;
}

}  // namespace

// Address cycles take one step apiece: a read of 00, five cycles, 30, a wait and one data transfer
// uses 10 steps, which matters when choosing max_steps.
void nand_op_log_operation(nand_op_log* log, const nand_operation* op)
{
    put(log, 'O', 0, op->cs);
    for (u32 i = 0; i < op->ninstrs; i++) {
        const nand_op_instr* in = &op->instrs[i];
        switch (in->type) {
        case NAND_INSTR_CMD:
            put(log, 'C', in->ctx.cmd.opcode, 0);
            break;
        case NAND_INSTR_ADDR:
            for (u32 j = 0; j < in->ctx.addr.naddrs; j++)
                put(log, 'A', in->ctx.addr.addrs[j], 0);
            break;
        case NAND_INSTR_DATA_IN:
            put(log, 'R', 0, in->ctx.data.len);
            break;
        case NAND_INSTR_DATA_OUT:
            put(log, 'W', 0, in->ctx.data.len);
            break;
        case NAND_INSTR_WAITRDY:
            put(log, 'B', 0, in->ctx.waitrdy.timeout_ms);
            break;
        }
    }
}

bool nand_recorder_start(nand_recorder* r, nand_chip* chip, nand_model_ctrl* ctrl, u32 max_steps)
{
    // Ends any earlier recording first, so the recorder must be zeroed or previously used, not
    // uninitialised.
    nand_recorder_release(r);
    if (!alloc_log(&r->log, max_steps))
        return false;
    r->chip = chip;
    r->ctrl = ctrl;
    // The originals are saved before the hooks are replaced, because the wrappers call them and
    // nand_recorder_stop restores them. A null hook stays null.
    r->calculate = chip->ecc.calculate;
    r->correct = chip->ecc.correct;
    if (r->calculate)
        chip->ecc.calculate = recording_calculate;
    if (r->correct)
        chip->ecc.correct = recording_correct;
    ctrl->log = &r->log;
    r->recording = true;
    return true;
}

void nand_recorder_stop(nand_recorder* r)
{
    // Makes a second stop harmless, so release can call it unconditionally.
    if (!r->recording)
        return;
    r->ctrl->log = nullptr;
    if (r->calculate)
        r->chip->ecc.calculate = r->calculate;
    if (r->correct)
        r->chip->ecc.correct = r->correct;
    r->recording = false;
}

void nand_recorder_release(nand_recorder* r)
{
    // Stopping first detaches the controller, which would otherwise go on writing into the freed
    // log.
    nand_recorder_stop(r);
    free_log(&r->log);
}

namespace {

scratch* scratch_alloc(nand_recorder* r, nand_model_ctrl* traced)
{
    auto* s = static_cast<scratch*>(kzalloc(sizeof(scratch), GFP_KERNEL));
    // scratch_init undoes its own partial work on failure, so only the struct is left to free.
    if (s && !scratch_init(s, r, traced)) {
        kfree(s);
        return nullptr;
    }
    return s;
}

void scratch_free(scratch* s)
{
    scratch_release(s);
    kfree(s);
}

}  // namespace

bool nand_replay(nand_recorder* r, bool walk_only, nand_model_ctrl* traced)
{
    scratch* s = scratch_alloc(r, traced);
    if (!s)
        return false;
    bool ok = run(r, s, walk_only);
    scratch_free(s);
    return ok;
}

s64 nand_replay_cost(nand_recorder* r)
{
    // Each pass on a fresh scratch chip; the least of a few of each kind, so that a timer
    // tick falling into one of them does not move the difference.
    constexpr int ROUNDS = 3;
    // Index 0 holds the full pass and index 1 the walk-only pass; both start at the largest value
    // so that the first measurement replaces it.
    u64 best[2] = {~u64(0), ~u64(0)};
    for (int i = 0; i < ROUNDS; i++) {
        for (int walk_only = 0; walk_only < 2; walk_only++) {
            scratch* s = scratch_alloc(r, nullptr);
            if (!s)
                return -1;
            u64 t0 = ktime_get_ns();
            bool ok = run(r, s, walk_only);
            u64 t1 = ktime_get_ns();
            scratch_free(s);
            if (!ok)
                return -1;
            best[walk_only] = min(best[walk_only], t1 - t0);
        }
    }
    // The subtraction is unsigned and would wrap if the walk took longer, so that case is reported
    // as -1. With 900 ns against 200 ns the cost is 700.
    if (best[0] < best[1])
        return -1;
    return s64(best[0] - best[1]);
}

// Counts steps, not instructions: a five-cycle address adds five to the count for 'A'.
u32 nand_replay_count(const nand_recorder* r, u8 kind)
{
    u32 n = 0;
    for (u32 i = 0; i < r->log.len; i++)
        if (r->log.steps[i].kind == kind)
            n++;
    return n;
}

}  // namespace varnu::test
