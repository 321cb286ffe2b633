// Program records and the interpreter of internal (64-bit, eleven-register) filter programs
// (kernel/bpf/core.cpp). Converted classic programs (net/core/filter.cpp) are the only
// programs built here: no loading system call, no maps, no compiler.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

struct classic_insn;

namespace varnu {

// One internal instruction, 8 bytes: opcode, destination register in the high nibble and
// source register in the low nibble of byte 1, signed offset, signed immediate.
struct bpf_insn {
    u8 code;
    u8 regs;
    s16 off;
    s32 imm;
};
IMAGE_LAYOUT_ASSERT(sizeof(bpf_insn) == 8);

constexpr u8 bpf_dst(const bpf_insn& i) { return u8(i.regs >> 4); }
constexpr u8 bpf_src(const bpf_insn& i) { return u8(i.regs & 0x0f); }
constexpr bpf_insn bpf_make(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
    return bpf_insn{code, u8((dst << 4) | (src & 0x0f)), off, imm};
}

// Opcode fields: class in the low three bits.
constexpr u8 BPF_CLASS_LD = 0x00;
constexpr u8 BPF_CLASS_LDX = 0x01;
constexpr u8 BPF_CLASS_ST = 0x02;
constexpr u8 BPF_CLASS_STX = 0x03;
constexpr u8 BPF_CLASS_ALU = 0x04;
constexpr u8 BPF_CLASS_JMP = 0x05;
constexpr u8 BPF_CLASS_JMP32 = 0x06;
constexpr u8 BPF_CLASS_ALU64 = 0x07;
// Operand source of arithmetic and jumps.
constexpr u8 BPF_SRC_K = 0x00;
constexpr u8 BPF_SRC_X = 0x08;
// Sizes and modes of loads and stores.
constexpr u8 BPF_SZ_W = 0x00;
constexpr u8 BPF_SZ_H = 0x08;
constexpr u8 BPF_SZ_B = 0x10;
constexpr u8 BPF_SZ_DW = 0x18;
constexpr u8 BPF_MODE_IMM = 0x00;
constexpr u8 BPF_MODE_ABS = 0x20;
constexpr u8 BPF_MODE_IND = 0x40;
constexpr u8 BPF_MODE_MEM = 0x60;
constexpr u8 BPF_MODE_ATOMIC = 0xc0;
// Arithmetic operations.
constexpr u8 BPF_OP_ADD = 0x00, BPF_OP_SUB = 0x10, BPF_OP_MUL = 0x20, BPF_OP_DIV = 0x30,
             BPF_OP_OR = 0x40, BPF_OP_AND = 0x50, BPF_OP_LSH = 0x60, BPF_OP_RSH = 0x70,
             BPF_OP_NEG = 0x80, BPF_OP_MOD = 0x90, BPF_OP_XOR = 0xa0, BPF_OP_MOV = 0xb0,
             BPF_OP_ARSH = 0xc0, BPF_OP_END = 0xd0;
// Jump operations.
constexpr u8 BPF_OP_JA = 0x00, BPF_OP_JEQ = 0x10, BPF_OP_JGT = 0x20, BPF_OP_JGE = 0x30,
             BPF_OP_JSET = 0x40, BPF_OP_JNE = 0x50, BPF_OP_JSGT = 0x60, BPF_OP_JSGE = 0x70,
             BPF_OP_CALL = 0x80, BPF_OP_EXIT = 0x90, BPF_OP_JLT = 0xa0, BPF_OP_JLE = 0xb0,
             BPF_OP_JSLT = 0xc0, BPF_OP_JSLE = 0xd0, BPF_OP_CALL_ARGS = 0xe0, BPF_OP_TAIL_CALL = 0xf0;

// Registers: R0 result, R1..R5 arguments, R6..R9 preserved, R10 frame pointer, AX hidden.
constexpr u8 BPF_R0 = 0, BPF_R1 = 1, BPF_R2 = 2, BPF_R3 = 3, BPF_R4 = 4, BPF_R5 = 5,
             BPF_R6 = 6, BPF_R7 = 7, BPF_R8 = 8, BPF_R9 = 9, BPF_R10 = 10, BPF_AX = 11;
// The interpreter's register file covers every four-bit register number.
constexpr unsigned BPF_REG_COUNT = 16;
constexpr unsigned BPF_STACK_MAX = 512;

struct bpf_prog;
using bpf_run_fn = u32 (*)(const void* ctx, const bpf_insn* insn);

// What a program needs besides its instructions.
struct bpf_prog_auxiliary {
    atomic_t refcnt;
    u32 stack_depth;  // bytes of stack the program uses
    bpf_prog* prog;   // back pointer
};

// Flag bits of bpf_prog::flags.
constexpr u16 BPF_PROG_COMPILED = 0x8000;

// A program record: the header, then `len` instructions; whole zeroed pages.
struct classic_prog_copy;
struct bpf_prog {
    u16 pages;
    u16 flags;
    u32 type;  // 0 for a converted classic program
    u32 expected_attach_type;
    u32 len;   // instructions
    u32 jited_len;
    u8 tag[8];
    bpf_prog_auxiliary* aux;
    classic_prog_copy* orig_prog;  // saved classic source, or none
    bpf_run_fn bpf_func;
    union {
        bpf_insn insnsi[0];
        ::classic_insn* classic_unused;  // keeps the union's alignment on both builds
    };
    // Classic instructions before conversion share the same storage.
    ::classic_insn* classic() { return reinterpret_cast<::classic_insn*>(insnsi); }
    bpf_insn* insns() { return insnsi; }
};

// Bytes of a record of n 8-byte instructions (before rounding to pages).
constexpr unsigned long bpf_prog_size(unsigned n) { return sizeof(bpf_prog) + 8ul * n; }

// A zeroed record for at least `size` bytes with its auxiliary record (count 1), or null.
[[nodiscard]] bpf_prog* bpf_prog_alloc(unsigned long size, unsigned gfp_extra);
// Frees a record that never ran: the auxiliary record, then the block.
void bpf_prog_free_memory(bpf_prog* prog);
// Frees a prepared program.
void bpf_prog_free(bpf_prog* prog);
// Grows `prog` to `size` bytes: the new record (the old one is gone), or null with the old
// one still valid. A record that is already large enough is returned as it is.
[[nodiscard]] bpf_prog* bpf_prog_resize(bpf_prog* prog, unsigned long size, unsigned gfp_extra);
// Chooses the interpreter entry for the program's stack depth; returns the program and sets
// *err to 0 (no compiler exists, so nothing can fail here besides a bad stack depth).
bpf_prog* bpf_prog_select_runtime(bpf_prog* prog, int* err);

// What a call instruction (0x85) calls: five 64-bit arguments, a 64-bit result. Its immediate
// is the target's distance from __bpf_call_base.
using bpf_helper_fn = u64 (*)(u64, u64, u64, u64, u64);
u64 __bpf_call_base(u64, u64, u64, u64, u64);
template <typename F>
[[nodiscard]] s32 bpf_call_distance(F* fn)
{
    return s32(intptr_t(reinterpret_cast<uintptr_t>(fn) - reinterpret_cast<uintptr_t>(&__bpf_call_base)));
}
// A subprogram's entry (call with arguments, 0xe5): R1..R5 and its first instruction.
using bpf_args_entry_fn = u64 (*)(u64, u64, u64, u64, u64, const bpf_insn*);
// Turns a call of a subprogram (immediate: distance to the callee) into a call of the
// argument entry for `stack_depth`.
void bpf_call_to_args_entry(bpf_insn* insn, u32 stack_depth);
// Opcodes a loaded program may hold (the kernel's own rewrites add the others).
[[nodiscard]] bool bpf_opcode_in_table(u8 code);

// The common body of the interpreter entries: runs from `insn` with the register file `regs`
// (BPF_REG_COUNT entries, R1 and R10 set by the caller) and returns R0.
u64 bpf_interp_exec(u64* regs, const bpf_insn* insn);

// Runs a program on `ctx`: the low 32 bits of R0 at exit.
inline u32 bpf_prog_run(const bpf_prog* prog, const void* ctx)
{
    return prog->bpf_func(ctx, prog->insnsi);
}

// The compiler's switch (0 off, 1 on) and the memory limit for compiled images with its
// ceiling, the size of the vmalloc window (the "net/core" sysctls set them).
struct bpf_jit_settings_t {
    int enable;
    long limit;
    long limit_max;
};
extern bpf_jit_settings_t bpf_jit_settings;

}  // namespace varnu
