// What the verifier's own files call of each other: the walk and its pending branches, the
// arithmetic and branch checks, the memory checks, the call checks, pruning with liveness and
// precision, and the rewrites with function and line information. Private to kernel/bpf;
// the records and the state model are in <varnu/bpf_verifier.h>.
#pragma once

#include <varnu/bpf_verifier.h>

namespace varnu {

// ---- The walk: entry, subprograms, control flow, pending branches (verifier.cpp) -----------

// ---- Arithmetic, pointer arithmetic and branch refinement (verifier_alu.cpp) ---------------

// ---- Memory-access checks (verifier_mem.cpp) -----------------------------------------------

// ---- Calls: helpers, subprograms, references and locks (verifier_call.cpp) -----------------

// ---- Pruning, liveness and precision (verifier_prune.cpp) ----------------------------------

// The state search at a prune point, run by the walk before it checks instruction insn_idx
// (env->cur_idx and env->prev_idx set): 1 when an explored state covers the current one (the
// path is finished), 0 to go on checking the instruction, or a negative error number.
[[nodiscard]] int is_state_visited(verifier_env* env, u32 insn_idx);

// A read of reg (a register of the current state or a stack slot's spilled_reg) marks the
// value it read in the states before: parent is normally reg->parent. flag is LIVE_READ64 or
// LIVE_READ32. 0, or -EFAULT when a completely explored state is reached (logged).
[[nodiscard]] int mark_read_up(verifier_env* env, const verifier_reg* reg, verifier_reg* parent, u32 flag);

// A path has ended (exit or prune): one continuation fewer along st's parent chain.
void update_branch_counts(verifier_env* env, verifier_state* st);

// The exact bounds of scalar register regno (active frame of the current state), or of the
// scalar spilled in stack slot `slot` (-8(slot + 1) from the frame pointer, active frame),
// decided safety: mark it precise here and in the instructions and states that produced it.
// Nothing to do for unprivileged verifications. 0 or -EFAULT (misuse, logged).
[[nodiscard]] int mark_precise_chain(verifier_env* env, u32 regno);
[[nodiscard]] int mark_precise_chain_slot(verifier_env* env, u32 slot);

// Appends (env->cur_idx, env->prev_idx) to st's jump history: 0 or -ENOMEM.
[[nodiscard]] int record_jump(verifier_env* env, verifier_state* st);

// Liveness of a pruned path: the read marks of the explored state old flow into cur and up
// cur's parent chain. 0 or -EFAULT.
[[nodiscard]] int propagate_live(verifier_env* env, const verifier_state* old, verifier_state* cur);

// Whether old (explored, cleaned) covers register cur; idmap holds VERIFIER_ID_PAIRS pairs.
[[nodiscard]] bool reg_covers(verifier_env* env, const verifier_reg* old, const verifier_reg* cur, id_map_pair* idmap);
[[nodiscard]] bool ids_correspond(u32 old_id, u32 cur_id, id_map_pair* idmap);
// Whether the explored state old covers the current state cur (uses env->id_map).
[[nodiscard]] bool states_covered(verifier_env* env, const verifier_state* old, const verifier_state* cur);

// The end of a verification: frees every explored state, on the lists and on `retired`
// (env->explored itself stays for the caller to free). Safe on a NULL `explored`.
void free_explored_states(verifier_env* env);

// ---- Rewrites and fix-ups (verifier_fixup.cpp); function and line information
//      (verifier_info.cpp) --------------------------------------------------------------------

}  // namespace varnu
