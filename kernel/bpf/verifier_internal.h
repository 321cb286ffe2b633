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
[[nodiscard]] int subprog_index_of(const verifier_env* env, s32 start);
// Registers every subprogram and checks that jumps stay inside theirs: 0 or a negative error.
[[nodiscard]] int find_subprog_starts(verifier_env* env);
// The depth-first check of the control-flow graph; sets insn_aux::is_prune_point.
[[nodiscard]] int check_control_flow(verifier_env* env);
// The walk over every path from the start state: 0 or a negative error (-EAGAIN when a
// signal is pending for the loading task). Checks called from it leave the index of the next
// instruction to check in their next_idx argument; the walk keeps env->cur_idx.
[[nodiscard]] int walk_program(verifier_env* env);
// The return-code rules of the program's type at the main program's exit (R0 of the active
// frame): 0 or -EINVAL; marks the program when its results need the expected attach type.
[[nodiscard]] int check_return_code(verifier_env* env);

// Pending branches. push_branch copies the current state into a new pending entry that resumes
// at resume_idx (reached from branch_idx); NULL when it cannot (everything pending is dropped
// and the current state freed; callers answer -EFAULT). pop_branch makes the head entry the
// current state: 0, or -ENOENT when nothing is pending; either out pointer may be NULL.
[[nodiscard]] verifier_state* push_branch(verifier_env* env, s32 resume_idx, s32 branch_idx, bool speculative);
[[nodiscard]] int pop_branch(verifier_env* env, s32* prev_idx, s32* resume_idx);

// ---- Arithmetic, pointer arithmetic and branch refinement (verifier_alu.cpp) ---------------

// An arithmetic instruction (classes 4 and 7) at env->cur_idx: field checks, then the
// destination's new state; 0 or a negative error number (the message is in the log).
[[nodiscard]] int verify_alu_insn(verifier_env* env, const bpf_insn* insn);

// A conditional jump (classes 5 and 6, not ja, call or exit) at env->cur_idx, in
// verifier_branch.cpp. On success *next_idx is the index of the next instruction the current
// path checks (the fall-through or the target); a branch that cannot be decided leaves the
// other side pending.
[[nodiscard]] int verify_cond_jump(verifier_env* env, const bpf_insn* insn, s32* next_idx);

// Keeps the low `size` bytes (1, 2 or 4) of a scalar's tracked number and bounds; 8 keeps all.
void truncate_reg(verifier_reg* reg, u32 size);


// ---- Memory-access checks (verifier_mem.cpp) -----------------------------------------------

// Operand kinds of check_reg_operand.
enum reg_operand_kind : u32 {
    OPERAND_SRC = 0,       // read: must be initialised; records the read
    OPERAND_DST = 1,       // written: becomes an unknown scalar
    OPERAND_DST_KEEP = 2,  // written, its state left for the caller to set
};
// Register regno (0-10) as an operand of the current instruction (env->cur_idx): 0, -EINVAL
// for a register number above 10, -EACCES for a read of an uninitialised register or a write
// of R10; records liveness, 32-bit definitions and zero-extension needs.
[[nodiscard]] int check_reg_operand(verifier_env* env, u32 regno, reg_operand_kind kind);
// Whether insn uses register regno (state reg, may be NULL for a destination) as 64 bits.
[[nodiscard]] bool insn_uses_reg64(const bpf_insn* insn, u32 regno, const verifier_reg* reg,
                                   reg_operand_kind kind);
// Whether insn defines only the low 32 bits of a destination (32-bit arithmetic, loads of
// fewer than 8 bytes, legacy packet loads); jumps and stores define nothing.
[[nodiscard]] bool insn_defines_low32(const bpf_insn* insn);
// A register whose value is a pointer (anything but a scalar), which unprivileged programs
// may not leak.
[[nodiscard]] bool is_pointer_value(verifier_env* env, u32 regno);

// A load, store or atomic add through register regno of the active frame at instruction
// insn_idx: off is the instruction's offset, size_code the opcode's size field (BPF_SZ_W,
// BPF_SZ_H, BPF_SZ_B, BPF_SZ_DW), value_regno the register loaded or stored (-1 = none),
// strict_once asks for strict alignment for this access only. 0 or a negative error number.
[[nodiscard]] int check_memory_access(verifier_env* env, u32 insn_idx, u32 regno, s32 off,
                                      u32 size_code, ctx_access_type type, s32 value_regno,
                                      bool strict_once);
// The atomic add (register store with mode BPF_MODE_ATOMIC) at insn_idx.
[[nodiscard]] int check_atomic_add(verifier_env* env, u32 insn_idx, const bpf_insn* insn);
// A legacy packet load (class BPF_CLASS_LD, mode BPF_MODE_ABS or BPF_MODE_IND).
[[nodiscard]] int check_legacy_pkt_load(verifier_env* env, const bpf_insn* insn);

// A helper's memory argument: size bytes at register regno (zero_size_ok: 0 bytes may be
// given, with NULL for a stack pointer); call (may be NULL: not raw mode) holds helper_writes
// and receives the raw-mode register and size (mem_reg, mem_size).
struct helper_call_record;
[[nodiscard]] int check_helper_memory(verifier_env* env, u32 regno, s32 size, bool zero_size_ok,
                                      helper_call_record* call);

// The map-value range check of size bytes at off (fixed part included) through register
// regno of the active frame, with its variable part: 0 or -EACCES.
[[nodiscard]] int check_map_value_range(verifier_env* env, u32 regno, s32 off, s32 size,
                                        bool zero_size_ok);
// The map's program access rights for an access at off: 0 or -EACCES.
[[nodiscard]] int check_map_access_rights(verifier_env* env, u32 regno, s32 off, s32 size,
                                          ctx_access_type type);
// The packet range check of size bytes at off (fixed part included) through register regno:
// 0 or -EACCES; raises the program's packet maximum.
[[nodiscard]] int check_pkt_range(verifier_env* env, u32 regno, s32 off, s32 size,
                                  bool zero_size_ok);
// A stack pointer reg accessed at off (fixed and variable part included): constant variable
// part and -512 <= off < 0, else -EACCES.
[[nodiscard]] int check_stack_access(verifier_env* env, const verifier_reg* reg, s32 off,
                                     s32 size);
// A context pointer must point exactly at the context start: 0 or -EACCES.
[[nodiscard]] int check_ctx_reg(verifier_env* env, const verifier_reg* reg, u32 regno);
// Alignment of size bytes at off through reg (strict_once: strict for this access).
[[nodiscard]] int check_access_alignment(verifier_env* env, const verifier_reg* reg, s32 off,
                                         s32 size, bool strict_once);
// Program types whose programs may store into packet data directly.
[[nodiscard]] bool prog_type_writes_packet(u32 prog_type);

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
[[nodiscard]] int verify_helper_call(verifier_env* env, const bpf_insn* insn);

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

// After a helper that may move packet data: every packet pointer (and end marker) in a
// register or spilled register of any frame becomes an unknown scalar.
void clear_all_pkt_pointers(verifier_env* env);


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
