// What the test controller, the chip model and the software ECC engine did for a chip, and
// the same work done again on the model alone.
//
// The emulated board's chip sits behind the test exec_op controller, which has no ECC of its
// own, so the raw NAND core computes and checks Hamming codes in software for every page;
// the board's IFC controller does that in hardware, and its chip is not a model in memory.
// A benchmark records what an operation of the code it measures made the controller, the
// model and the ECC engine do (every exec_op's instructions, every code computed and
// checked), then replays that record on a scratch model of one block of the same geometry
// (rows wrap) through the same controller and ECC routines. The time of the replay, less the
// time of walking the record, is the part of its figure that is neither the kernel's flash
// stack nor anything the board would run, and is taken off.
#pragma once

#include <varnu/mtd/rawnand.h>
#include <varnu/types.h>

#include "nand_model.h"
#include "nand_model_ctrl.h"

namespace varnu::test {

// One recorded event.
struct nand_replay_step {
    u8 kind;  // 'O' operation start (len = target), 'C' command, 'A' address cycle, 'R' data in,
              // 'W' data out, 'B' wait (len = time-out), 'c' code computed, 'x' code checked
    u8 byte;  // the command or address byte
    u32 len;  // bytes of data, the wait's time-out or the operation's target
};

struct nand_op_log {
    nand_replay_step* steps;
    u32 len;
    u32 cap;
    bool overflow;  // more steps came than `cap`: the record is not whole
};

// Appends one operation's instructions (the controller calls it for each exec_op).
void nand_op_log_operation(nand_op_log* log, const nand_operation* op);

struct nand_recorder {
    nand_chip* chip = nullptr;
    nand_model_ctrl* ctrl = nullptr;
    nand_op_log log = {};
    // The ECC engine's routines, called by the recording ones put in their place.
    int (*calculate)(nand_chip* chip, const u8* dat, u8* ecc_code) = nullptr;
    int (*correct)(nand_chip* chip, u8* dat, u8* read_ecc, u8* calc_ecc) = nullptr;
    bool recording = false;
};

// Starts recording the chip's operations and ECC work into a fresh record of at most
// `max_steps` steps; false when memory ran out (nothing is recorded then).
[[nodiscard]] bool nand_recorder_start(nand_recorder* r, nand_chip* chip, nand_model_ctrl* ctrl, u32 max_steps);
// Stops recording; the record stays for the replay.
void nand_recorder_stop(nand_recorder* r);
void nand_recorder_release(nand_recorder* r);

// Replays the record on a scratch model of one block of the chip's geometry, with a
// controller of its own that records into a throw-away record as the chip's did; `traced`,
// when given, is that controller (its trace shows the bus the replay drove, its targets are
// set here). With `walk_only` the record is walked and nothing is run. False when the
// record is not whole, memory ran out or the scratch chip failed an operation.
[[nodiscard]] bool nand_replay(nand_recorder* r, bool walk_only, nand_model_ctrl* traced = nullptr);

// The instructions of the model-only run of the record: the least of three replays less the
// least of three walks, each on a fresh scratch chip; -1 when the replay could not run.
s64 nand_replay_cost(nand_recorder* r);

// Counts of the recorded events of one kind.
u32 nand_replay_count(const nand_recorder* r, u8 kind);

}  // namespace varnu::test

namespace varnu::test {

// The steps a benchmark's record may take: enough for every page of a 64 MiB chip read once
// with its codes computed and checked.
constexpr u32 BENCH_REPLAY_STEPS = 1u << 20;

// The words that the flash benchmarks' lines give to what they took off.
#define NAND_MODEL_SHARE_TEXT "the chip model's, test controller's and software ECC's work"

}  // namespace varnu::test
