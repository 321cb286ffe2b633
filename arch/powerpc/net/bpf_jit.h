// The classic filter compiler's private half: register use, instruction encodings, the
// code-generation context, and the load helpers' entries (arch/powerpc/net/bpf_jit_asm.S).
//
// Register use of generated code: r3 the socket buffer (or context record) on entry and the
// result on return; r4 A; r5 X; r6 the packet offset handed to a load helper; r7 and r8
// scratch; r14 the linear data pointer; r15 the linear data length; r16 + i scratch word
// M[i]. r14 to r31 belong to the caller and are saved in the frame before use.
#pragma once

#include <varnu/types.h>

struct classic_insn;

namespace varnu {

struct bpf_prog;

namespace ppc {

constexpr unsigned R0 = 0, R1 = 1, R3 = 3, R4 = 4, R5 = 5, R6 = 6, R7 = 7, R8 = 8;
constexpr unsigned R_SKB = R3, R_RET = R3, R_A = R4, R_X = R5, R_OFF = R6;
constexpr unsigned R_TMP = R7, R_TMP2 = R8;
constexpr unsigned R_DATA = 14, R_HEADLEN = 15;
constexpr unsigned r_mem(unsigned i) { return 16 + i; }

// Bits of the condition register field 0 and the branch options used with them.
constexpr unsigned CR0_LT = 0, CR0_GT = 1, CR0_EQ = 2;
constexpr unsigned BO_TRUE = 12, BO_FALSE = 4;

constexpr u32 d_form(unsigned op, unsigned rt, unsigned ra, u32 imm)
{
    return (op << 26) | (rt << 21) | (ra << 16) | (imm & 0xffff);
}
constexpr u32 x_form(unsigned rt, unsigned ra, unsigned rb, unsigned xo, unsigned rc = 0)
{
    return (31u << 26) | (rt << 21) | (ra << 16) | (rb << 11) | (xo << 1) | rc;
}

constexpr u32 addi(unsigned rd, unsigned ra, s32 imm) { return d_form(14, rd, ra, u32(imm)); }
constexpr u32 addis(unsigned rd, unsigned ra, s32 imm) { return d_form(15, rd, ra, u32(imm)); }
constexpr u32 li(unsigned rd, s32 imm) { return addi(rd, 0, imm); }
constexpr u32 lis(unsigned rd, s32 imm) { return addis(rd, 0, imm); }
constexpr u32 mulli(unsigned rd, unsigned ra, s32 imm) { return d_form(7, rd, ra, u32(imm)); }
constexpr u32 cmplwi(unsigned ra, u32 imm) { return d_form(10, 0, ra, imm); }
constexpr u32 ori(unsigned ra, unsigned rs, u32 imm) { return d_form(24, rs, ra, imm); }
constexpr u32 oris(unsigned ra, unsigned rs, u32 imm) { return d_form(25, rs, ra, imm); }
constexpr u32 xori(unsigned ra, unsigned rs, u32 imm) { return d_form(26, rs, ra, imm); }
constexpr u32 xoris(unsigned ra, unsigned rs, u32 imm) { return d_form(27, rs, ra, imm); }
constexpr u32 andi_dot(unsigned ra, unsigned rs, u32 imm) { return d_form(28, rs, ra, imm); }
constexpr u32 lwz(unsigned rd, unsigned ra, s32 off) { return d_form(32, rd, ra, u32(off)); }
constexpr u32 lbz(unsigned rd, unsigned ra, s32 off) { return d_form(34, rd, ra, u32(off)); }
constexpr u32 stw(unsigned rs, unsigned ra, s32 off) { return d_form(36, rs, ra, u32(off)); }
constexpr u32 stwu(unsigned rs, unsigned ra, s32 off) { return d_form(37, rs, ra, u32(off)); }
constexpr u32 lhz(unsigned rd, unsigned ra, s32 off) { return d_form(40, rd, ra, u32(off)); }

constexpr u32 cmplw(unsigned ra, unsigned rb) { return x_form(0, ra, rb, 32); }
constexpr u32 add(unsigned rd, unsigned ra, unsigned rb) { return x_form(rd, ra, rb, 266); }
constexpr u32 subf(unsigned rd, unsigned ra, unsigned rb) { return x_form(rd, ra, rb, 40); }  // rb - ra
constexpr u32 mullw(unsigned rd, unsigned ra, unsigned rb) { return x_form(rd, ra, rb, 235); }
constexpr u32 divwu(unsigned rd, unsigned ra, unsigned rb) { return x_form(rd, ra, rb, 459); }
constexpr u32 neg(unsigned rd, unsigned ra) { return x_form(rd, ra, 0, 104); }
// The logical forms name the target second: and ra,rs,rb is x_form(rs, ra, rb).
constexpr u32 and_(unsigned ra, unsigned rs, unsigned rb) { return x_form(rs, ra, rb, 28); }
constexpr u32 and_dot(unsigned ra, unsigned rs, unsigned rb) { return x_form(rs, ra, rb, 28, 1); }
constexpr u32 or_(unsigned ra, unsigned rs, unsigned rb) { return x_form(rs, ra, rb, 444); }
constexpr u32 xor_(unsigned ra, unsigned rs, unsigned rb) { return x_form(rs, ra, rb, 316); }
constexpr u32 slw(unsigned ra, unsigned rs, unsigned rb) { return x_form(rs, ra, rb, 24); }
constexpr u32 srw(unsigned ra, unsigned rs, unsigned rb) { return x_form(rs, ra, rb, 536); }
constexpr u32 mr(unsigned ra, unsigned rs) { return or_(ra, rs, rs); }
constexpr u32 rlwinm(unsigned ra, unsigned rs, unsigned sh, unsigned mb, unsigned me)
{
    return (21u << 26) | (rs << 21) | (ra << 16) | (sh << 11) | (mb << 6) | (me << 1);
}
constexpr u32 slwi(unsigned ra, unsigned rs, unsigned n) { return rlwinm(ra, rs, n, 0, 31 - n); }
constexpr u32 srwi(unsigned ra, unsigned rs, unsigned n) { return rlwinm(ra, rs, 32 - n, n, 31); }
constexpr u32 mflr(unsigned rd) { return x_form(rd, 8, 0, 339); }
constexpr u32 mtlr(unsigned rs) { return x_form(rs, 8, 0, 467); }
constexpr u32 BLR = 0x4e800020;
constexpr u32 BLRL = 0x4e800021;
constexpr u32 NOP = 0x60000000;
// Branches relative to their own address: ±32 MB, and ±32 KB for the conditional form.
constexpr u32 b(s32 dist) { return (18u << 26) | (u32(dist) & 0x03fffffc); }
constexpr u32 bc(unsigned bo, unsigned bi, s32 dist) { return (16u << 26) | (bo << 21) | (bi << 16) | (u32(dist) & 0xfffc); }

}  // namespace ppc

// Seen flags: which registers and features a filter uses (bit i: scratch word M[i]).
constexpr u32 SEEN_MEM_MASK = 0xffff;
constexpr u32 SEEN_DATA = 0x10000;  // packet data (a load helper is called)
constexpr u32 SEEN_XREG = 0x20000;
constexpr u32 SEEN_MEM = 0x40000;

// The frame built when packet data or scratch words are used. The ABI has no red zone
// (an interrupt taken in the kernel pushes its frame right below r1), so the frame is
// allocated first and every register is saved at a positive offset inside it: the back
// chain at 0, the link-register word of the helpers we call at 4, then our own saves.
constexpr s32 JIT_FRAME = 144;
constexpr s32 JIT_SAVE_LR = JIT_FRAME - 76;
constexpr s32 JIT_SAVE_R14 = JIT_FRAME - 72;
constexpr s32 JIT_SAVE_R15 = JIT_FRAME - 68;
constexpr s32 jit_save_mem(unsigned i) { return JIT_FRAME - 64 + s32(4 * i); }

// Code generation state of one compilation.
struct codegen_context {
    u32 seen;
    u32 idx;          // words emitted so far in this pass
    int pc_ret0;      // the first instruction that returns 0, or -1
};

// The ancillary load opcodes the compiler gives absolute loads of metadata: 0x8000 + n.
constexpr u16 ANC_OPCODE = 0x8000;

// Writes the body's code for `len` classic instructions into `image` (none: count only),
// recording each instruction's byte offset in addrs (len + 1 entries): 0, or -ENOTSUPP /
// -ERANGE with the cause logged.
[[nodiscard]] int bpf_jit_build_body(const ::classic_insn* filter, unsigned len, u32* image,
                                     codegen_context* ctx, u32* addrs);
void bpf_jit_build_prologue(const ::classic_insn* filter, u32* image, codegen_context* ctx);
void bpf_jit_build_epilogue(u32* image, codegen_context* ctx);

}  // namespace varnu

// The load helpers (called only by generated code; see bpf_jit_asm.S for their convention):
// each has a general entry, one for offsets known to be positive and one for negative ones.
extern "C" {
void bpf_jit_load_word();
void bpf_jit_load_word_positive_offset();
void bpf_jit_load_word_negative_offset();
void bpf_jit_load_half();
void bpf_jit_load_half_positive_offset();
void bpf_jit_load_half_negative_offset();
void bpf_jit_load_byte();
void bpf_jit_load_byte_positive_offset();
void bpf_jit_load_byte_negative_offset();
void bpf_jit_load_iphdr_len();
void bpf_jit_load_iphdr_len_positive_offset();
void bpf_jit_load_iphdr_len_negative_offset();
}
