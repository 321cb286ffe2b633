// What the verifier's own files call of each other: the walk and its pending branches, the
// arithmetic and branch checks, the memory checks, the call checks, pruning with liveness and
// precision, and the rewrites with function and line information. Private to kernel/bpf;
// the records and the state model are in <varnu/bpf_verifier.h>.
#pragma once

#include <varnu/bpf_verifier.h>

namespace varnu {

// ---- The walk: entry, subprograms, control flow, pending branches (verifier.cpp) -----------

// ---- Arithmetic, pointer arithmetic and branch refinement (verifier_alu.cpp) ---------------

// An arithmetic instruction (classes 4 and 7) at env->cur_idx: field checks, then the
// destination's new state; 0 or a negative error number (the message is in the log).
[[nodiscard]] int check_alu_op(verifier_env* env, const bpf_insn* insn);

// A conditional jump (classes 5 and 6, not ja, call or exit) at env->cur_idx. On success
// *next_idx is the index of the next instruction the current path checks (the fall-through
// or the target); a branch that cannot be decided leaves the other side pending.
[[nodiscard]] int check_cond_jmp_op(verifier_env* env, const bpf_insn* insn, s32* next_idx);

// Keeps the low `size` bytes (1, 2, 4 or 8) of a scalar's tracked number and bounds.
void truncate_reg(verifier_reg* reg, u32 size);


// ---- Memory-access checks (verifier_mem.cpp) -----------------------------------------------

// ---- Calls: helpers, subprograms, references and locks (verifier_call.cpp) -----------------

// ---- Pruning, liveness and precision (verifier_prune.cpp) ----------------------------------

// ---- Rewrites and fix-ups (verifier_fixup.cpp); function and line information
//      (verifier_info.cpp) --------------------------------------------------------------------

}  // namespace varnu
