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

// ---- Rewrites and fix-ups (verifier_fixup.cpp); function and line information
//      (verifier_info.cpp) --------------------------------------------------------------------

// Patching: both keep insn_aux, the subprogram table and the line information in step.
// The patched program (env->prog is NOT updated: the caller sets it), or NULL on -ERANGE
// (logged) or -ENOMEM; callers answer NULL with -ENOMEM.
[[nodiscard]] bpf_prog* patch_insns(verifier_env* env, u32 pos, const bpf_insn* patch, u32 count);
// Removes count instructions at pos: 0 or a negative error.
[[nodiscard]] int remove_insns(verifier_env* env, u32 pos, u32 count);

// Before the walk: checks the reserved fields of loads and stores, resolves the map references
// of 64-bit immediate loads (taking map references into env->maps, setting insn_aux::map_slot
// and value_off on the first slot) and refuses unknown opcodes. 0 or a negative error.
[[nodiscard]] int resolve_map_loads(verifier_env* env);
// After success, once the program owns the maps: every map load becomes a plain 64-bit
// constant load (source-register field 0).
void clear_map_load_markers(verifier_env* env);
// When the program did not take the maps: undoes the cgroup-storage bindings and drops the
// references resolve_map_loads took (map_count becomes 0).
void release_verifier_maps(verifier_env* env);

// The rewrites after a successful walk, in the order the entry runs them. Each returns 0 or a
// negative error that becomes the verification's result.
// Privileged callers:
void hardwire_dead_branches(verifier_env* env);
[[nodiscard]] int remove_dead_code(verifier_env* env);
[[nodiscard]] int remove_nops(verifier_env* env);
// Unprivileged callers: unreached instructions become jumps to themselves.
void sanitize_dead_code(verifier_env* env);
// Everyone:
[[nodiscard]] int rewrite_ctx_accesses(verifier_env* env);
[[nodiscard]] int fixup_calls(verifier_env* env);
// Not for device-bound programs. randomize_hi32: load flag bit 2.
[[nodiscard]] int fixup_zext(verifier_env* env, bool randomize_hi32);
[[nodiscard]] int prepare_subprog_calls(verifier_env* env);

// Function and line information (verifier_info.cpp). check_btf_info is the entry's one step
// (after the subprograms are found, before the control-flow check): takes the BTF object when
// either count is non-zero, then verify_func_info and verify_line_info. attr is the kernel's
// copy of the load attribute, uattr the loader's (record sizes are written back there).
[[nodiscard]] int check_btf_info(verifier_env* env, const ::bpf_attr* attr, ::bpf_attr __user* uattr);
[[nodiscard]] int verify_func_info(verifier_env* env, const ::bpf_attr* attr, ::bpf_attr __user* uattr);
[[nodiscard]] int verify_line_info(verifier_env* env, const ::bpf_attr* attr, ::bpf_attr __user* uattr);
// After success: every function record's insn_off becomes its subprogram's final start.
void align_func_info(verifier_env* env);

// The log (log.cpp): the source line of instruction idx, preceded by prefix (formatted with
// the arguments), once per run of instructions sharing a line record; e.g. (env, idx, "; ").
void log_source_line(verifier_env* env, u32 idx, const char* prefix_fmt, ...) __printf(3, 4);

}  // namespace varnu
