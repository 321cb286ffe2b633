// What the verifier's own files call of each other: the walk and its pending branches, the
// arithmetic and branch checks, the memory checks, the call checks, pruning with liveness and
// precision, and the rewrites with function and line information. Private to kernel/bpf;
// the records and the state model are in <varnu/bpf_verifier.h>.
#pragma once

#include <varnu/bpf_verifier.h>

namespace varnu {

// ---- The walk: entry, subprograms, control flow, pending branches (verifier.cpp) -----------

// Verifies a program being loaded (its instructions, type, length and flags set). attr is the
// kernel's copy of the load attribute, uattr the loader's. *prog becomes the verified,
// rewritten program, also on failure once a rewrite has reallocated it. 0 or a negative error.
[[nodiscard]] int bpf_verify_program(bpf_prog** prog, const ::bpf_attr* attr, ::bpf_attr __user* uattr);

// The verifier operations of a program type, NULL for a type not verified here (the table of
// the program-load code, next to bpf_prog_type_ops).
[[nodiscard]] const bpf_verifier_ops* bpf_verifier_type_ops(u32 type);

// Subprograms: registers a start (0, or -EINVAL out of range, -E2BIG past the table; a start
// already known is not an error); the index of the subprogram starting at start, or -ENOENT.
[[nodiscard]] int register_subprog(verifier_env* env, s32 start);
[[nodiscard]] int subprog_index_of(const verifier_env* env, u32 start);
// Registers every subprogram and checks that jumps stay inside theirs: 0 or a negative error.
[[nodiscard]] int find_subprog_starts(verifier_env* env);
// The depth-first check of the control-flow graph; sets insn_aux::is_prune_point.
[[nodiscard]] int check_control_flow(verifier_env* env);
// The walk over every path from the start state: 0 or a negative error.
[[nodiscard]] int walk_program(verifier_env* env);

// Pending branches. push_branch copies the current state into a new pending entry that resumes
// at resume_idx (reached from branch_idx); NULL when it cannot (everything pending is dropped
// and the current state freed; callers answer -EFAULT). pop_branch makes the head entry the
// current state: 0, or -ENOENT when nothing is pending; either out pointer may be NULL.
[[nodiscard]] verifier_state* push_branch(verifier_env* env, u32 resume_idx, u32 branch_idx, bool speculative);
[[nodiscard]] int pop_branch(verifier_env* env, s32* prev_idx, s32* resume_idx);

// ---- Arithmetic, pointer arithmetic and branch refinement (verifier_alu.cpp) ---------------

// ---- Memory-access checks (verifier_mem.cpp) -----------------------------------------------

// ---- Calls: helpers, subprograms, references and locks (verifier_call.cpp) -----------------

// ---- Pruning, liveness and precision (verifier_prune.cpp) ----------------------------------

// ---- Rewrites and fix-ups (verifier_fixup.cpp); function and line information
//      (verifier_info.cpp) --------------------------------------------------------------------

}  // namespace varnu
