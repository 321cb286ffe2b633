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
// given, with NULL for a stack pointer); call holds helper_writes and receives the raw-mode
// register and size (mem_reg, mem_size).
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
[[nodiscard]] int check_ctx_start(verifier_env* env, const verifier_reg* reg, u32 regno);
// Alignment of size bytes at off through reg (strict_once: strict for this access).
[[nodiscard]] int check_access_alignment(verifier_env* env, const verifier_reg* reg, s32 off,
                                         s32 size, bool strict_once);
// Program types whose programs may store into packet data directly.
[[nodiscard]] bool prog_type_writes_packet(u32 prog_type);

// ---- Calls: helpers, subprograms, references and locks (verifier_call.cpp) -----------------

// ---- Pruning, liveness and precision (verifier_prune.cpp) ----------------------------------

// ---- Rewrites and fix-ups (verifier_fixup.cpp); function and line information
//      (verifier_info.cpp) --------------------------------------------------------------------

}  // namespace varnu
