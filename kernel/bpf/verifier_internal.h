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

// What the checks of one helper call learn about it, zeroed for every call. check_helper_memory
// (verifier_mem.cpp) reads helper_writes and, for memory that the helper only writes (raw
// mode, constant offset), records mem_reg and mem_size instead of demanding initialised bytes.
struct helper_call_record {
    bpf_map* map;        // the map of the ARG_MAP_PTR argument
    bool helper_writes;  // the memory argument being checked is only written by the helper
    bool packet_access;  // from the prototype
    int mem_reg;         // raw-mode memory: register and bytes (0 bytes: none)
    int mem_size;
    u64 msize_max;       // umax of the last size argument
    u32 ref_obj_id;      // the reference an ARG_SOCK_COMMON argument carries
    s32 helper_id;
};

// A helper call (0x85, source-register field 0) at env->cur_idx, immediate = helper id: the
// prototype's argument checks, R0-R5 after the call, references, locks and map pairing.
// 0 or a negative error number (the message is in the log). The path goes on at
// env->cur_idx + 1.
[[nodiscard]] int check_helper_call(verifier_env* env, const bpf_insn* insn);

// A subprogram call (0x85, source-register field 1) at env->cur_idx: pushes the callee's
// frame. On success *next_idx is the index the path checks next (the callee's first).
[[nodiscard]] int check_subprog_call(verifier_env* env, const bpf_insn* insn, s32* next_idx);

// An exit in a called subprogram (top_frame above 0): hands R0 and the held references back
// to the caller and frees the callee's frame. On success *next_idx is the index the path
// checks next (the one after the call).
[[nodiscard]] int return_from_callee(verifier_env* env, s32* next_idx);

// After a successful walk: the stack use of every call chain from the main program, and
// tail calls below deep stacks. 0, -E2BIG, -EACCES or -EFAULT.
[[nodiscard]] int check_max_stack_depth(verifier_env* env);

// Every reference still held by the active frame is logged as "Unreleased reference
// id=%d alloc_insn=%d\n": -EINVAL when there was one, else 0. For the main program's exit,
// tail calls and legacy packet loads.
[[nodiscard]] int check_reference_leak(verifier_env* env);

// Releases reference `ref_obj_id` from the active frame and turns every register and
// spilled register of every frame that carries it into an unknown scalar; -EINVAL when the
// active frame does not hold it.
[[nodiscard]] int release_reference(verifier_env* env, u32 ref_obj_id);


// ---- Pruning, liveness and precision (verifier_prune.cpp) ----------------------------------

// ---- Rewrites and fix-ups (verifier_fixup.cpp); function and line information
//      (verifier_info.cpp) --------------------------------------------------------------------

}  // namespace varnu
