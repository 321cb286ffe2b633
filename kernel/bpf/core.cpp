// Program records and the interpreter of extended programs.
//
// The interpreter trusts what it runs: programs come from the verifier or from the classic
// conversion, which already proved every jump in range, every stack slot written before it is
// read and every division guarded. It checks nothing but keeps its own results defined where
// the machine's would not be (shift counts are masked, a division by zero gives 0).
//
// Records are freed in two steps: the last reference drops the maps and the memory charge
// after a grace period (running programs may still hold the record under RCU), and a work
// item frees the image and the records, so a program may be released where sleeping is not
// allowed.

#include <asm/bpf_interp.h>
#include <asm/bpf_jit.h>
#include <uapi/varnu/resource.h>
#include <varnu/bpf.h>
#include <varnu/bpf_cgroup_storage.h>
#include <varnu/bpf_offload.h>
#include <varnu/bpf_helpers.h>
#include <varnu/btf.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/crypto/sha1.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/jump_label.h>
#include <varnu/kernel.h>
#include <varnu/percpu.h>
#include <varnu/prandom.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/sched_clock.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/user_record.h>
#include <varnu/vmalloc.h>
#include <varnu/workqueue.h>

namespace varnu {

// Calls from programs name their target as a distance from this function.
u64 __bpf_call_base(u64, u64, u64, u64, u64)
{
    return 0;
}

namespace {

unsigned long prog_block_size(unsigned long size)
{
    if (size < sizeof(bpf_prog))
        size = sizeof(bpf_prog);
    return (size + PAGE_SIZE - 1) & PAGE_MASK;
}

// One entry per stack size: each run reserves only the stack its program needs.
template <unsigned S>
u32 interp_run(const void* ctx, const bpf_cell* cells)
{
    alignas(8) u8 stack[S];
    // Not cleared: the verifier refuses a read of a register before its first write, and
    // converted classic programs clear A and X themselves.
    u64 regs[BPF_REG_COUNT];
    regs[BPF_R1] = reinterpret_cast<uintptr_t>(ctx);
    regs[BPF_R10] = reinterpret_cast<uintptr_t>(stack + S);
    return u32(bpf_interp_exec_cells(regs, cells));
}

// The entries that run a subprogram: arguments in R1..R5, their own frame and stack.
template <unsigned S>
u64 interp_call(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const bpf_cell* cells)
{
    alignas(8) u8 stack[S];
    u64 regs[BPF_REG_COUNT] = {};
    regs[BPF_R1] = r1;
    regs[BPF_R2] = r2;
    regs[BPF_R3] = r3;
    regs[BPF_R4] = r4;
    regs[BPF_R5] = r5;
    regs[BPF_R10] = reinterpret_cast<uintptr_t>(stack + S);
    return bpf_interp_exec_cells(regs, cells);
}

constexpr bpf_args_entry_fn interp_call_entries[BPF_STACK_MAX / 32] = {
    interp_call<32>,  interp_call<64>,  interp_call<96>,  interp_call<128>,
    interp_call<160>, interp_call<192>, interp_call<224>, interp_call<256>,
    interp_call<288>, interp_call<320>, interp_call<352>, interp_call<384>,
    interp_call<416>, interp_call<448>, interp_call<480>, interp_call<512>,
};

constexpr bpf_run_fn interp_entries[BPF_STACK_MAX / 32] = {
    interp_run<32>,  interp_run<64>,  interp_run<96>,  interp_run<128>,
    interp_run<160>, interp_run<192>, interp_run<224>, interp_run<256>,
    interp_run<288>, interp_run<320>, interp_run<352>, interp_run<384>,
    interp_run<416>, interp_run<448>, interp_run<480>, interp_run<512>,
};

// Entry number for a stack depth: 0 counts as 1, rounded up to 32 bytes.
unsigned stack_entry_index(u32 depth)
{
    if (!depth)
        depth = 1;
    return (depth + 31) / 32 - 1;
}

// Source-register values of the kernel's own forms: a map load by descriptor or by value
// (0x18) and a call of a subprogram (0x85).
constexpr u8 PSEUDO_MAP_FD = 1;
constexpr u8 PSEUDO_MAP_VALUE = 2;
constexpr u8 PSEUDO_CALL = 1;

// The roles of an arithmetic cell (rows of the handler table): alone, or first, inside or
// last of a run of arithmetic on one destination register.
// Two last rows hold shortcuts of particular cells (the map lookup helper's call, the guarded
// packet loads; the indexed guarded loads by the code of their load).
enum cell_role : unsigned {
    CELL_ALONE,
    CELL_RUN_FIRST,
    CELL_RUN_MID,
    CELL_RUN_LAST,
    CELL_SHORTCUT,
    CELL_SHORTCUT_INDEXED,
    CELL_ROLES
};

// Whether insn is arithmetic with a handler in every row: the twelve two-operand operations
// of either width and operand source.
bool cell_arith(const bpf_insn& insn)
{
    const u8 cls = insn.code & 0x07;
    const u8 op = insn.code & 0xf0;
    return (cls == BPF_CLASS_ALU || cls == BPF_CLASS_ALU64) && op != BPF_OP_NEG && op != BPF_OP_END &&
           op <= BPF_OP_ARSH;
}

// Where a jump or a call of a subprogram at `i` goes, or -1.
s64 cell_branch_target(const bpf_insn& insn, u32 i)
{
    const u8 cls = insn.code & 0x07;
    if (cls != BPF_CLASS_JMP && cls != BPF_CLASS_JMP32)
        return -1;
    const u8 op = insn.code & 0xf0;
    if (op == BPF_OP_EXIT || op == BPF_OP_TAIL_CALL || (op == BPF_OP_CALL && cls == BPF_CLASS_JMP))
        return -1;
    return s64(i) + insn.off + 1;  // conditional jumps, JA and calls with arguments
}

// The end of a guarded load from its load at `ld`: the load's size when it is a byte, half word
// or word load, for a wider load followed by its turn to big-endian at the load's width, and
// then by a jump (over the slow path); else 0.
unsigned guarded_load_tail(const bpf_insn* insn, u32 ld, u32 len)
{
    unsigned size;
    switch (insn[ld].code) {
    case BPF_CLASS_LDX | BPF_MODE_MEM | BPF_SZ_B: size = 1; break;
    case BPF_CLASS_LDX | BPF_MODE_MEM | BPF_SZ_H: size = 2; break;
    case BPF_CLASS_LDX | BPF_MODE_MEM | BPF_SZ_W: size = 4; break;
    default: return 0;
    }
    u32 ja = ld + 1;
    if (size > 1) {
        if (ja >= len)
            return 0;
        const bpf_insn& end = insn[ja];
        if (end.code != (BPF_CLASS_ALU | BPF_OP_END | BPF_SRC_X) || bpf_dst(end) != bpf_dst(insn[ld]) ||
            end.imm != s32(size * 8))
            return 0;
        ja++;
    }
    if (ja >= len || insn[ja].code != (BPF_CLASS_JMP | BPF_OP_JA))
        return 0;
    return size;
}

// The guarded packet load that the classic conversion writes for an absolute load: R = S
// (64-bit), R -= k, if R < n (signed) jump to the slow path, D = the load at B + off, for a
// wider load D to big-endian at the load's width, and a jump over the slow path. Its size
// in bytes when the instructions at i are one (run as one cell then), else 0.
unsigned guarded_load_at(const bpf_insn* insn, u32 i, u32 len)
{
    if (len < 5 || i > len - 5)
        return 0;
    const bpf_insn& mov = insn[i];
    const bpf_insn& sub = insn[i + 1];
    const bpf_insn& jmp = insn[i + 2];
    if (mov.code != (BPF_CLASS_ALU64 | BPF_OP_MOV | BPF_SRC_X) || sub.code != (BPF_CLASS_ALU64 | BPF_OP_SUB | BPF_SRC_K) ||
        jmp.code != (BPF_CLASS_JMP | BPF_OP_JSLT | BPF_SRC_K) || bpf_dst(sub) != bpf_dst(mov) ||
        bpf_dst(jmp) != bpf_dst(mov))
        return 0;
    return guarded_load_tail(insn, i + 3, len);
}

// The guarded indexed packet load of the classic conversion: A = X, A += k (32-bit), B = L
// (64-bit), B -= A, if B < n (signed) jump to the slow path, A += D, the load at A + off into
// a register, for a wider load that register to big-endian at the load's width, and a jump over
// the slow path. The registers are such that the steps can be run from values held in
// machine registers: A and B differ, L is not A, and D is neither A nor B. Its size in bytes
// when the instructions at i are one (run as one cell then), else 0.
unsigned guarded_indexed_load_at(const bpf_insn* insn, u32 i, u32 len)
{
    if (len < 8 || i > len - 8)
        return 0;
    const bpf_insn* in = insn + i;
    const u8 a = bpf_dst(in[0]), b = bpf_dst(in[2]);
    if (in[0].code != (BPF_CLASS_ALU | BPF_OP_MOV | BPF_SRC_X) || in[1].code != (BPF_CLASS_ALU | BPF_OP_ADD | BPF_SRC_K) ||
        in[2].code != (BPF_CLASS_ALU64 | BPF_OP_MOV | BPF_SRC_X) ||
        in[3].code != (BPF_CLASS_ALU64 | BPF_OP_SUB | BPF_SRC_X) ||
        in[4].code != (BPF_CLASS_JMP | BPF_OP_JSLT | BPF_SRC_K) ||
        in[5].code != (BPF_CLASS_ALU64 | BPF_OP_ADD | BPF_SRC_X))
        return 0;
    if (bpf_dst(in[1]) != a || bpf_src(in[3]) != a || bpf_dst(in[5]) != a || bpf_src(in[6]) != a ||
        bpf_dst(in[3]) != b || bpf_dst(in[4]) != b || a == b || bpf_src(in[2]) == a || bpf_src(in[5]) == a ||
        bpf_src(in[5]) == b)
        return 0;
    return guarded_load_tail(insn, i + 6, len);
}

// One run follows at most this many tail calls (the counter is compared before it grows).
constexpr u32 MAX_TAIL_CALLS = 32;

uintptr_t bpf_call_address(s32 imm)
{
    return reinterpret_cast<uintptr_t>(&__bpf_call_base) + uintptr_t(intptr_t(imm));
}

[[noreturn]] void unknown_opcode(u8 code)
{
    pr_warn("BPF interpreter: unknown opcode %02x\n", code);
    BUG();
    __builtin_unreachable();
}

// One 32-bit half of a register, `off` bytes past a base (register number times 8).
inline u32 half_at(const u8* base, u32 off)
{
    u32 v;
    memcpy(&v, base + off, sizeof(v));
    return v;
}

inline void set_half(u8* base, u32 off, u32 v)
{
    memcpy(base + off, &v, sizeof(v));
}

inline u64& reg_at(u64* regs, u32 off)
{
    return *reinterpret_cast<u64*>(reinterpret_cast<u8*>(regs) + off);
}

// The low `width` bits of v in big- or little-endian order, zero-extended. A width other than
// 16, 32 or 64 leaves the value as it is.
template <bool to_big_endian>
u64 byte_order(u64 v, s32 width)
{
    switch (width) {
    case 16: return to_big_endian ? cpu_to_be16(u16(v)) : cpu_to_le16(u16(v));
    case 32: return to_big_endian ? cpu_to_be32(u32(v)) : cpu_to_le32(u32(v));
    case 64: return to_big_endian ? cpu_to_be64(v) : cpu_to_le64(v);
    }
    return v;
}

template <typename T>
T load_at(uintptr_t addr)
{
    T v;
    memcpy(&v, reinterpret_cast<const void*>(addr), sizeof(T));
    return v;
}

template <typename T>
void store_at(uintptr_t addr, T v)
{
    memcpy(reinterpret_cast<void*>(addr), &v, sizeof(T));
}

}  // namespace

// One dispatch per instruction: every opcode the interpreter knows has its own handler, and
// the cell of an instruction names it, so the operation, operand source and width are decided
// by a single indirect jump, and every handler ends with the dispatch of the next cell (no
// return to a common loop head). Register offsets come from four-bit register numbers and
// the register file has sixteen entries, so no offset can leave it. Shift counts are masked to
// the operand width: programs may not rely on larger counts, and the machine's shift must not
// see them. Division by zero gives 0 and the remainder of a division by zero leaves the
// dividend.
//
// Called with no register file, it returns its handler table (indexed by opcode) for the
// building of cells.
u64 bpf_interp_exec_cells(u64* regs, const bpf_cell* cell)
{
    // One row per role of an arithmetic cell in a run (see bpf_cells_build), indexed by
    // opcode; rows other than the first hold arithmetic handlers only. Filled on the first
    // call, entry 0 of the first row last: a call that finds it set finds every entry set. A
    // call that interrupts the filling fills the table itself, with the same values.
    static const void* table[CELL_ROLES][256];
    u32 tail_calls = 0;
    // The destination of a run of arithmetic on one register, while the run lasts.
    u32 acc_hi = 0, acc_lo = 0;

#define DST reg_at(regs, cell->dst)
#define SRC reg_at(regs, cell->src)
#define GET_LO(off) half_at(lo_base, off)
#define GET64(off) ((u64(half_at(hi_base, off)) << 32) | half_at(lo_base, off))
#define SET_LO32(off, v) (set_half(lo_base, off, v), set_half(hi_base, off, zero))
#define SET64(off, v) (set_half(lo_base, off, u32(v)), set_half(hi_base, off, u32((v) >> 32)))
#define IMM64 ((u64(cell->k.hi) << 32) | cell->k.lo)
#define IMM32 (cell->k.lo)
#define DISPATCH() goto* cell->handler
#define NEXT() goto* bpf_cell_step(cell)

#define ALU_OPS(X)                                                  \
    X(add, BPF_OP_ADD, a + b, a + b)                                \
    X(sub, BPF_OP_SUB, a - b, a - b)                                \
    X(mul, BPF_OP_MUL, a * b, a * b)                                \
    X(div, BPF_OP_DIV, b ? a / b : 0, b ? a / b : 0)                \
    X(or, BPF_OP_OR, a | b, a | b)                                  \
    X(and, BPF_OP_AND, a & b, a & b)                                \
    X(lsh, BPF_OP_LSH, a << (b & m64), a << (b & m32))              \
    X(rsh, BPF_OP_RSH, a >> (b & m64), a >> (b & m32))              \
    X(mod, BPF_OP_MOD, b ? a % b : a, b ? a % b : a)                \
    X(xor, BPF_OP_XOR, a ^ b, a ^ b)                                \
    X(mov, BPF_OP_MOV, (void(a), b), (void(a), b))                  \
    X(arsh, BPF_OP_ARSH, u64(s64(a) >> (b & m64)), u32(s32(a) >> (b & m32)))
#define JMP_OPS(X)                                                  \
    X(jeq, BPF_OP_JEQ, a == b, a == b)                              \
    X(jgt, BPF_OP_JGT, a > b, a > b)                                \
    X(jge, BPF_OP_JGE, a >= b, a >= b)                              \
    X(jset, BPF_OP_JSET, (a & b) != 0, (a & b) != 0)                \
    X(jne, BPF_OP_JNE, a != b, a != b)                              \
    X(jsgt, BPF_OP_JSGT, s64(a) > s64(b), s32(a) > s32(b))          \
    X(jsge, BPF_OP_JSGE, s64(a) >= s64(b), s32(a) >= s32(b))        \
    X(jlt, BPF_OP_JLT, a < b, a < b)                                \
    X(jle, BPF_OP_JLE, a <= b, a <= b)                              \
    X(jslt, BPF_OP_JSLT, s64(a) < s64(b), s32(a) < s32(b))          \
    X(jsle, BPF_OP_JSLE, s64(a) <= s64(b), s32(a) <= s32(b))
#define MEM_SIZES(X) X(b, BPF_SZ_B, u8) X(h, BPF_SZ_H, u16) X(w, BPF_SZ_W, u32) X(dw, BPF_SZ_DW, u64)

    if (unlikely(!table[0][0])) {
        for (unsigned r = 0; r < CELL_ROLES; r++)
            for (unsigned i = r ? 0 : 1; i < 256; i++)
                table[r][i] = &&unknown;
#define ALU_ENTRIES_ROLE(ROLE, SUFFIX, NAME, OP)                                   \
        table[ROLE][BPF_CLASS_ALU64 | OP | BPF_SRC_K] = &&alu64_k_##NAME##SUFFIX; \
        table[ROLE][BPF_CLASS_ALU64 | OP | BPF_SRC_X] = &&alu64_x_##NAME##SUFFIX; \
        table[ROLE][BPF_CLASS_ALU | OP | BPF_SRC_K] = &&alu32_k_##NAME##SUFFIX;   \
        table[ROLE][BPF_CLASS_ALU | OP | BPF_SRC_X] = &&alu32_x_##NAME##SUFFIX;
#define ALU_ENTRIES(NAME, OP, E64, E32)                 \
        ALU_ENTRIES_ROLE(CELL_ALONE, , NAME, OP)        \
        ALU_ENTRIES_ROLE(CELL_RUN_FIRST, _first, NAME, OP) \
        ALU_ENTRIES_ROLE(CELL_RUN_MID, _mid, NAME, OP)  \
        ALU_ENTRIES_ROLE(CELL_RUN_LAST, _last, NAME, OP)
#define JMP_ENTRIES(NAME, OP, E64, E32)                          \
        table[0][BPF_CLASS_JMP | OP | BPF_SRC_K] = &&jmp_k_##NAME;     \
        table[0][BPF_CLASS_JMP | OP | BPF_SRC_X] = &&jmp_x_##NAME;     \
        table[0][BPF_CLASS_JMP32 | OP | BPF_SRC_K] = &&jmp32_k_##NAME; \
        table[0][BPF_CLASS_JMP32 | OP | BPF_SRC_X] = &&jmp32_x_##NAME;
#define MEM_ENTRIES(NAME, SZ, T)                                 \
        table[0][BPF_CLASS_LDX | BPF_MODE_MEM | SZ] = &&ldx_##NAME;    \
        table[0][BPF_CLASS_ST | BPF_MODE_MEM | SZ] = &&st_##NAME;      \
        table[0][BPF_CLASS_STX | BPF_MODE_MEM | SZ] = &&stx_##NAME;
        ALU_OPS(ALU_ENTRIES)
        JMP_OPS(JMP_ENTRIES)
        MEM_SIZES(MEM_ENTRIES)
#undef MEM_ENTRIES
#undef JMP_ENTRIES
#undef ALU_ENTRIES
#undef ALU_ENTRIES_ROLE
        table[0][BPF_CLASS_ALU64 | BPF_OP_NEG] = &&alu64_neg;
        table[0][BPF_CLASS_ALU | BPF_OP_NEG] = &&alu32_neg;
        table[0][BPF_CLASS_ALU | BPF_OP_END | BPF_SRC_K] = &&to_le;
        table[0][BPF_CLASS_ALU | BPF_OP_END | BPF_SRC_X] = &&to_be;
        table[0][BPF_CLASS_JMP | BPF_OP_JA] = &&jmp_always;
        table[0][BPF_CLASS_JMP | BPF_OP_CALL] = &&call_helper;
        table[CELL_SHORTCUT][BPF_CLASS_JMP | BPF_OP_CALL] = &&call_map_lookup;
        table[CELL_SHORTCUT][BPF_CLASS_LDX | BPF_MODE_MEM | BPF_SZ_B] = &&guarded_load_b;
        table[CELL_SHORTCUT][BPF_CLASS_LDX | BPF_MODE_MEM | BPF_SZ_H] = &&guarded_load_h;
        table[CELL_SHORTCUT][BPF_CLASS_LDX | BPF_MODE_MEM | BPF_SZ_W] = &&guarded_load_w;
        table[CELL_SHORTCUT_INDEXED][BPF_CLASS_LDX | BPF_MODE_MEM | BPF_SZ_B] = &&guarded_indexed_load_b;
        table[CELL_SHORTCUT_INDEXED][BPF_CLASS_LDX | BPF_MODE_MEM | BPF_SZ_H] = &&guarded_indexed_load_h;
        table[CELL_SHORTCUT_INDEXED][BPF_CLASS_LDX | BPF_MODE_MEM | BPF_SZ_W] = &&guarded_indexed_load_w;
        table[0][BPF_CLASS_JMP | BPF_OP_CALL_ARGS] = &&call_args;
        table[0][BPF_CLASS_JMP | BPF_OP_TAIL_CALL] = &&tail_call;
        table[0][BPF_CLASS_JMP | BPF_OP_EXIT] = &&exit;
        table[0][BPF_CLASS_LD | BPF_SZ_DW | BPF_MODE_IMM] = &&ld_imm64;
        table[0][BPF_CLASS_ST | BPF_MODE_ATOMIC] = &&barrier;
        table[0][BPF_CLASS_STX | BPF_MODE_ATOMIC | BPF_SZ_W] = &&atomic_add_w;
        table[0][BPF_CLASS_STX | BPF_MODE_ATOMIC | BPF_SZ_DW] = &&atomic_add_dw;
        WRITE_ONCE(table[0][0], &&unknown);
    }
    if (unlikely(!regs))
        return reinterpret_cast<uintptr_t>(&table[0][0]);
    // Arithmetic and jumps reach the registers by halves, through two bases kept in machine
    // registers and the byte offset of the register.
    u8* hi_base = reinterpret_cast<u8*>(regs) + (cpu_is_big_endian ? 0 : 4);
    u8* lo_base = reinterpret_cast<u8*>(regs) + (cpu_is_big_endian ? 4 : 0);
    u32 zero = 0;
    asm("" : "+r"(hi_base), "+r"(lo_base), "+r"(zero));
    DISPATCH();

    // Arithmetic: alone, the destination is read and written in the register file; in a run
    // of cells on one destination, the first reads it there, the last writes it back, and
    // between them it stays in acc_hi:acc_lo.
#define ACC64 ((u64(acc_hi) << 32) | acc_lo)
// Shift counts are masked to the width (m64, m32): register counts here, immediate counts
// when the cell is built.
#define SHIFT_MASKS_K constexpr u64 m64 = ~0ull; constexpr u32 m32 = ~0u; (void)m64; (void)m32
#define SHIFT_MASKS_X constexpr u64 m64 = 63; constexpr u32 m32 = 31; (void)m64; (void)m32
#define ALU_HANDLERS_ROLE(SUFFIX, GET_A64, GET_A32, PUT64, PUT32, NAME, E64, E32)                                 \
alu64_k_##NAME##SUFFIX: { SHIFT_MASKS_K; const u32 d = cell->dst; const u64 a = GET_A64, b = IMM64, r = (E64); PUT64(r); NEXT(); } \
alu64_x_##NAME##SUFFIX: { SHIFT_MASKS_X; const u32 d = cell->dst; const u64 a = GET_A64, b = GET64(cell->src), r = (E64); PUT64(r); NEXT(); } \
alu32_k_##NAME##SUFFIX: { SHIFT_MASKS_K; const u32 d = cell->dst; const u32 a = GET_A32, b = IMM32; PUT32(u32(E32)); NEXT(); } \
alu32_x_##NAME##SUFFIX: { SHIFT_MASKS_X; const u32 d = cell->dst; const u32 a = GET_A32, b = GET_LO(cell->src); PUT32(u32(E32)); NEXT(); }
#define PUT_MEM64(r) (void(d), SET64(d, r))
#define PUT_MEM32(r) (void(d), SET_LO32(d, r))
// A 32-bit result leaves acc_hi as it was: no 64-bit cell follows a 32-bit one in a run, and
// the run's last cell writes the high half as zero.
#define PUT_ACC64(r) (void(d), acc_lo = u32(r), acc_hi = u32((r) >> 32))
#define PUT_ACC32(r) (void(d), acc_lo = (r))
#define ALU_HANDLERS(NAME, OP, E64, E32)                                                                          \
    ALU_HANDLERS_ROLE(, GET64(d), GET_LO(d), PUT_MEM64, PUT_MEM32, NAME, E64, E32)                                \
    ALU_HANDLERS_ROLE(_first, GET64(d), GET_LO(d), PUT_ACC64, PUT_ACC32, NAME, E64, E32)                          \
    ALU_HANDLERS_ROLE(_mid, ACC64, acc_lo, PUT_ACC64, PUT_ACC32, NAME, E64, E32)                                  \
    ALU_HANDLERS_ROLE(_last, ACC64, acc_lo, PUT_MEM64, PUT_MEM32, NAME, E64, E32)
    ALU_OPS(ALU_HANDLERS)
#undef ALU_HANDLERS
#undef PUT_ACC32
#undef PUT_ACC64
#undef PUT_MEM32
#undef PUT_MEM64
#undef ALU_HANDLERS_ROLE
#undef SHIFT_MASKS_X
#undef SHIFT_MASKS_K
#undef ACC64
    // Negation has only the immediate form; its register forms stay unknown.
alu64_neg:
    DST = u64(0) - DST;
    NEXT();
alu32_neg:
    DST = u32(u32(0) - u32(DST));
    NEXT();

    // Byte order: on this big-endian system "to big-endian" only narrows.
to_le:
    DST = byte_order<false>(DST, s32(IMM32));
    NEXT();
to_be:
    DST = byte_order<true>(DST, s32(IMM32));
    NEXT();

#define JMP_HANDLERS(NAME, OP, E64, E32)                                                               \
jmp_k_##NAME: { const u64 a = GET64(cell->dst), b = IMM64; if (E64) cell += cell->off; NEXT(); }       \
jmp_x_##NAME: { const u64 a = GET64(cell->dst), b = GET64(cell->src); if (E64) cell += cell->off; NEXT(); } \
jmp32_k_##NAME: { const u32 a = GET_LO(cell->dst), b = IMM32; if (E32) cell += cell->off; NEXT(); }    \
jmp32_x_##NAME: { const u32 a = GET_LO(cell->dst), b = GET_LO(cell->src); if (E32) cell += cell->off; NEXT(); }
    JMP_OPS(JMP_HANDLERS)
#undef JMP_HANDLERS

jmp_always:
    cell += cell->off;
    NEXT();
exit:
    return regs[BPF_R0];
call_helper:
    regs[BPF_R0] = reinterpret_cast<bpf_helper_fn>(cell->target)(regs[BPF_R1], regs[BPF_R2], regs[BPF_R3],
                                                                  regs[BPF_R4], regs[BPF_R5]);
    NEXT();
    // The map lookup helper's own work without its frame and its five arguments: the map's
    // lookup on R1 and R2 (bpf_map_lookup_elem does exactly this).
call_map_lookup: {
    auto* map = reinterpret_cast<bpf_map*>(uintptr_t(regs[BPF_R1]));
    regs[BPF_R0] = reinterpret_cast<uintptr_t>(map->ops->lookup(map, reinterpret_cast<void*>(uintptr_t(regs[BPF_R2]))));
    NEXT();
}
call_args:
    regs[BPF_R0] = reinterpret_cast<bpf_args_entry_fn>(cell->target)(regs[BPF_R1], regs[BPF_R2], regs[BPF_R3],
                                                                     regs[BPF_R4], regs[BPF_R5], cell + cell->off + 1);
    NEXT();
tail_call: {
    // R2: a program array, R3: the index. Every way out but a followed call goes on with the
    // next instruction; a followed call keeps the frame and the counter.
    auto* array = container_of(reinterpret_cast<bpf_map*>(uintptr_t(regs[BPF_R2])), &bpf_array::map);
    const u32 index = u32(regs[BPF_R3]);
    if (index >= array->map.max_entries || tail_calls > MAX_TAIL_CALLS)
        NEXT();
    tail_calls++;
    auto* next = static_cast<const bpf_prog*>(READ_ONCE(array->ptrs[index]));
    if (!next)
        NEXT();
    cell = next->cells;
    DISPATCH();
}

ld_imm64:
    DST = IMM64;
    cell += 2;
    DISPATCH();

#define MEM_HANDLERS(NAME, SZ, T)                                              \
ldx_##NAME: DST = load_at<T>(uintptr_t(SRC + cell->off)); NEXT();            \
st_##NAME: store_at<T>(uintptr_t(DST + cell->off), T(IMM64)); NEXT();        \
stx_##NAME: store_at<T>(uintptr_t(DST + cell->off), T(SRC)); NEXT();
    MEM_SIZES(MEM_HANDLERS)
#undef MEM_HANDLERS

    // A guarded packet load (guarded_load_at) from its first cell, each step as its own cell
    // does it, the operands read from those cells.
#define GUARDED_LOAD_HANDLER(NAME, T, TO_BE, CELLS)                                      \
guarded_load_##NAME: {                                                                   \
    const bpf_cell* const jmp = cell + 2;                                                \
    const bpf_cell* const ld = cell + 3;                                                 \
    const u64 r = GET64(cell->src) - ((u64(cell[1].k.hi) << 32) | cell[1].k.lo);         \
    SET64(cell->dst, r);                                                                 \
    if (s64(r) < s64((u64(jmp->k.hi) << 32) | jmp->k.lo)) {                              \
        cell = jmp + jmp->off;                                                           \
        NEXT();                                                                          \
    }                                                                                    \
    reg_at(regs, ld->dst) = TO_BE(load_at<T>(uintptr_t(reg_at(regs, ld->src) + ld->off))); \
    cell += CELLS;                                                                       \
    cell += cell->off;                                                                   \
    NEXT();                                                                              \
}
#define BYTE_AS_IT_IS(v) (v)
    GUARDED_LOAD_HANDLER(b, u8, BYTE_AS_IT_IS, 4)
    GUARDED_LOAD_HANDLER(h, u16, cpu_to_be16, 5)
    GUARDED_LOAD_HANDLER(w, u32, cpu_to_be32, 5)

    // A guarded indexed load (guarded_indexed_load_at) from its first cell: A and B held in
    // machine registers and written back as the steps leave them.
#define GUARDED_INDEXED_LOAD_HANDLER(NAME, T, TO_BE, CELLS)                                     \
guarded_indexed_load_##NAME: {                                                                  \
    const bpf_cell* const jmp = cell + 4;                                                       \
    const bpf_cell* const ld = cell + 6;                                                        \
    u64 a = u32(GET_LO(cell->src) + cell[1].k.lo);                                             \
    const u64 b = GET64(cell[2].src) - a;                                                       \
    SET64(jmp->dst, b);                                                                         \
    if (s64(b) < s64((u64(jmp->k.hi) << 32) | jmp->k.lo)) {                                     \
        SET64(cell->dst, a);                                                                    \
        cell = jmp + jmp->off;                                                                  \
        NEXT();                                                                                 \
    }                                                                                           \
    a += GET64(cell[5].src);                                                                    \
    SET64(cell->dst, a);                                                                        \
    reg_at(regs, ld->dst) = TO_BE(load_at<T>(uintptr_t(a + ld->off)));                          \
    cell += CELLS;                                                                              \
    cell += cell->off;                                                                          \
    NEXT();                                                                                     \
}
    GUARDED_INDEXED_LOAD_HANDLER(b, u8, BYTE_AS_IT_IS, 7)
    GUARDED_INDEXED_LOAD_HANDLER(h, u16, cpu_to_be16, 8)
    GUARDED_INDEXED_LOAD_HANDLER(w, u32, cpu_to_be32, 8)
#undef GUARDED_INDEXED_LOAD_HANDLER
#undef BYTE_AS_IT_IS
#undef GUARDED_LOAD_HANDLER

barrier:
    NEXT();  // speculation barrier: nothing to do here
atomic_add_w:
    word_fetch_add(reinterpret_cast<u32*>(uintptr_t(DST + cell->off)), u32(SRC));
    NEXT();
atomic_add_dw: {
    u64* p = reinterpret_cast<u64*>(uintptr_t(DST + cell->off));
    *p += SRC;  // one processor: a plain read-modify-write with nothing between
    NEXT();
}

unknown:
    unknown_opcode(u8(IMM32));

#undef MEM_SIZES
#undef JMP_OPS
#undef ALU_OPS
#undef NEXT
#undef DISPATCH
#undef SET64
#undef SET_LO32
#undef GET64
#undef GET_LO
#undef IMM32
#undef IMM64
#undef SRC
#undef DST
}

// Arithmetic cells on one destination that follow each other form a run, whose destination
// stays in machine registers from the first cell to the last. A run never takes in a cell
// that a jump or call reaches (the run's value would not be there), one that reads the
// destination as its source (the register file's copy is stale inside the run), nor a 64-bit
// cell after a 32-bit one (32-bit cells keep only the low half of the held value). Jump targets
// are marked in the cells' handler words before the handlers are written.
bpf_cell* bpf_cells_build(const bpf_insn* insn, u32 len)
{
    auto* cells = static_cast<bpf_cell*>(kvzalloc(sizeof(bpf_cell) * (len ? len : 1), GFP_KERNEL));
    if (!cells)
        return nullptr;
    const auto* table = reinterpret_cast<const void* const*>(uintptr_t(bpf_interp_exec_cells(nullptr, nullptr)));
    const void* const unknown = table[0];
    const void* const target_mark = &cells[0];
    for (u32 i = 0; i < len; i++) {
        const s64 t = cell_branch_target(insn[i], i);
        if (t >= 0 && t < s64(len))
            cells[t].handler = target_mark;
    }
    // Whether the cell at j continues a run from the cell before it.
    auto continues = [&](u32 j) {
        if (!j || j >= len || cells[j].handler == target_mark)
            return false;
        const bpf_insn& prev = insn[j - 1];
        const bpf_insn& cur = insn[j];
        const bool wide_after_narrow = (prev.code & 0x07) == BPF_CLASS_ALU && (cur.code & 0x07) == BPF_CLASS_ALU64;
        return cell_arith(prev) && cell_arith(cur) && bpf_dst(prev) == bpf_dst(cur) && !wide_after_narrow &&
               (!(cur.code & BPF_SRC_X) || bpf_src(cur) != bpf_dst(cur));
    };
    bool in_run = false;  // the cell before continues into this one
    for (u32 i = 0; i < len; i++) {
        const bpf_insn& in = insn[i];
        bpf_cell& c = cells[i];
        const bool run_goes_on = cell_arith(in) && continues(i + 1);
        const unsigned role = !cell_arith(in) ? CELL_ALONE
                              : in_run        ? (run_goes_on ? CELL_RUN_MID : CELL_RUN_LAST)
                                              : (run_goes_on ? CELL_RUN_FIRST : CELL_ALONE);
        in_run = run_goes_on;
        c.handler = table[role * 256 + in.code];
        // A guarded load runs as one cell unless a jump enters it after its first (the
        // marks of the cells after this one are still in place), up to its jump over the
        // slow path at `last`.
        auto entered_between = [&](u32 last) {
            bool entered = false;
            for (u32 j = i + 1; j <= last; j++)
                entered |= cells[j].handler == target_mark;
            return entered;
        };
        if (const unsigned size = guarded_load_at(insn, i, len)) {
            if (!entered_between(i + (size > 1 ? 5 : 4)))
                c.handler = table[CELL_SHORTCUT * 256 + insn[i + 3].code];
        } else if (const unsigned isize = guarded_indexed_load_at(insn, i, len)) {
            if (!entered_between(i + (isize > 1 ? 8 : 7)))
                c.handler = table[CELL_SHORTCUT_INDEXED * 256 + insn[i + 6].code];
        }
        c.dst = u8(bpf_dst(in) * 8);
        c.src = u8(bpf_src(in) * 8);
        c.off = in.off;
        if (c.handler == unknown) {
            c.k.lo = in.code;  // for the report
            continue;
        }
        const u64 k = u64(s64(in.imm));
        switch (in.code) {
        case BPF_CLASS_JMP | BPF_OP_CALL:
        case BPF_CLASS_JMP | BPF_OP_CALL_ARGS:
            c.target = bpf_call_address(in.imm);
            if (in.code == (BPF_CLASS_JMP | BPF_OP_CALL) && c.target == reinterpret_cast<uintptr_t>(&bpf_map_lookup_elem))
                c.handler = table[CELL_SHORTCUT * 256 + in.code];
            break;
        case BPF_CLASS_LD | BPF_SZ_DW | BPF_MODE_IMM:
            c.k.lo = u32(in.imm);
            c.k.hi = i + 1 < len ? u32(insn[i + 1].imm) : 0;
            if (i + 1 < len) {
                i++;  // the second slot is never run
                cells[i].handler = unknown;
                cells[i].k.lo = insn[i].code;
            }
            break;
        default:
            c.k.lo = u32(k);
            c.k.hi = u32(k >> 32);
            if (cell_arith(in) && !(in.code & BPF_SRC_X)) {
                const u8 op = in.code & 0xf0;
                if (op == BPF_OP_LSH || op == BPF_OP_RSH || op == BPF_OP_ARSH) {
                    c.k.lo &= (in.code & 0x07) == BPF_CLASS_ALU64 ? 63 : 31;
                    c.k.hi = 0;
                }
            }
        }
    }
    return cells;
}

u64 bpf_interp_exec(u64* regs, const bpf_insn* insn, u32 len)
{
    bpf_cell* cells = bpf_cells_build(insn, len);
    if (!cells)
        return 0;
    const u64 r0 = bpf_interp_exec_cells(regs, cells);
    kvfree(cells);
    return r0;
}

// ---- allocation ----

bpf_prog* bpf_prog_alloc_bare(unsigned long size, unsigned gfp_extra)
{
    const unsigned long bytes = prog_block_size(size);
    const gfp_t gfp = GFP_KERNEL | gfp_extra;
    auto* prog = static_cast<bpf_prog*>(kvzalloc(bytes, gfp));
    if (!prog)
        return nullptr;
    auto* aux = static_cast<bpf_prog_auxiliary*>(kzalloc(sizeof(bpf_prog_auxiliary), gfp));
    if (!aux) {
        kvfree(prog);
        return nullptr;
    }
    prog->pages = u16(bytes / PAGE_SIZE);
    prog->aux = aux;
    prog->flags &= u16(~BPF_PROG_COMPILE_REQUESTED);
    aux->prog = prog;
    atomic_set(&aux->refcnt, 1);
    list_init(&aux->symbol_link);
    return prog;
}

bpf_prog* bpf_prog_alloc(unsigned long size, unsigned gfp_extra)
{
    bpf_prog* prog = bpf_prog_alloc_bare(size, gfp_extra);
    if (!prog)
        return nullptr;
    prog->aux->stats = static_cast<bpf_prog_run_stats*>(
        __alloc_percpu_gfp(sizeof(bpf_prog_run_stats), 8, GFP_KERNEL | gfp_extra));
    if (!prog->aux->stats) {
        kfree(prog->aux);
        kvfree(prog);
        return nullptr;
    }
    return prog;
}

int bpf_prog_charge_pages(user_record* user, u32 pages)
{
    if (!user)
        return 0;
    const unsigned long limit = READ_ONCE(current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur) / PAGE_SIZE;
    const auto total = static_cast<unsigned long>(atomic_add_return(long(pages), &user->locked_vm));
    if (total > limit) {
        atomic_sub(long(pages), &user->locked_vm);
        return -EPERM;
    }
    return 0;
}

void bpf_prog_uncharge_pages(user_record* user, u32 pages)
{
    if (user)
        atomic_sub(long(pages), &user->locked_vm);
}

bpf_prog* bpf_prog_resize(bpf_prog* prog, unsigned long size, unsigned gfp_extra)
{
    BUG_ON(!prog);
    const unsigned long bytes = prog_block_size(size);
    const u32 pages = u32(bytes / PAGE_SIZE);
    if (pages <= prog->pages)
        return prog;
    const u32 delta = pages - prog->pages;
    if (bpf_prog_charge_pages(prog->aux->user, delta))
        return nullptr;
    auto* fresh = static_cast<bpf_prog*>(kvzalloc(bytes, GFP_KERNEL | gfp_extra));
    if (!fresh) {
        bpf_prog_uncharge_pages(prog->aux->user, delta);
        return nullptr;
    }
    memcpy(fresh, prog, prog->pages * PAGE_SIZE);
    fresh->pages = u16(pages);
    fresh->aux->prog = fresh;
    prog->aux = nullptr;
    prog->cells = nullptr;
    bpf_prog_free_memory(prog);
    return fresh;
}

void bpf_prog_free_memory(bpf_prog* prog)
{
    if (!prog)
        return;
    kvfree(prog->cells);
    if (prog->aux) {
        free_percpu(prog->aux->stats);
        kfree(prog->aux);
    }
    kvfree(prog);
}

// ---- freeing ----

namespace {

// A compiled image goes with its record.
void prog_free_deferred(work_item* work)
{
    bpf_prog_auxiliary* aux = container_of(work, &bpf_prog_auxiliary::free_work);
    bpf_prog* prog = aux->prog;
    if (bpf_prog_is_dev_bound(aux))
        bpf_prog_offload_unbind(prog);
    for (u32 i = 0; i < aux->subprog_count; i++)
        bpf_jit_image_free(aux->subprogs[i]);
    kfree(aux->subprogs);
    bpf_jit_image_free(prog);
}

// The part of the release that running programs may still need: after a grace period.
void prog_release_maps(bpf_prog_auxiliary* aux)
{
    kfree(aux->func_info);
    aux->func_info = nullptr;
    btf_release_ref(static_cast<btf*>(aux->btf));
    aux->btf = nullptr;
    // The storage maps are among the used maps: unbound while still held.
    for (bpf_map* storage_map : aux->cgroup_storage)
        if (storage_map)
            bpf_cgroup_storage_unbind_prog(aux->prog, storage_map);
    for (u32 i = 0; i < aux->used_map_count; i++)
        bpf_map_put(aux->used_maps[i]);
    kfree(aux->used_maps);
    aux->used_maps = nullptr;
    aux->used_map_count = 0;
    if (aux->user) {
        bpf_prog_uncharge_pages(aux->user, aux->prog->pages);
        user_record_put(aux->user);
        aux->user = nullptr;
    }
    bpf_prog_free(aux->prog);
}

void prog_put_rcu(rcu_head* rcu)
{
    prog_release_maps(container_of(rcu, &bpf_prog_auxiliary::free_rcu));
}

}  // namespace

void bpf_prog_release_unreferenced(bpf_prog* prog, bool deferred)
{
    bpf_prog_auxiliary* aux = prog->aux;
    kfree(aux->compiled_line_info);
    aux->compiled_line_info = nullptr;
    kfree(aux->line_info);
    aux->line_info = nullptr;
    aux->line_info_count = 0;
    if (deferred)
        call_rcu(&aux->free_rcu, prog_put_rcu);
    else
        prog_release_maps(aux);
}

void bpf_prog_free(bpf_prog* prog)
{
    if (!prog)
        return;
    bpf_prog_auxiliary* aux = prog->aux;
    INIT_WORK(&aux->free_work, prog_free_deferred);
    schedule_work(&aux->free_work);
}

// ---- references ----

bpf_prog* bpf_prog_add(bpf_prog* prog, int n)
{
    if (atomic_add_return(n, &prog->aux->refcnt) > BPF_PROG_MAX_REFS) {
        atomic_sub(n, &prog->aux->refcnt);
        return ERR_PTR<bpf_prog>(-EBUSY);
    }
    return prog;
}

bpf_prog* bpf_prog_inc(bpf_prog* prog)
{
    return bpf_prog_add(prog, 1);
}

void bpf_prog_sub(bpf_prog* prog, int n)
{
    // The caller must still hold a reference of its own: reaching 0 here is a bug, and the
    // program is not released.
    WARN_ON(atomic_sub_return(n, &prog->aux->refcnt) == 0);
}

namespace {

void prog_put(bpf_prog* prog, bool id_locked)
{
    if (atomic_dec_return(&prog->aux->refcnt) != 0)
        return;
    bpf_prog_free_id(prog, id_locked);
    bpf_prog_release_unreferenced(prog, true);
}

}  // namespace

bpf_prog* bpf_prog_inc_not_zero(bpf_prog* prog)
{
    const int old = atomic_fetch_add_unless(&prog->aux->refcnt, 1, 0);
    if (old == 0)
        return ERR_PTR<bpf_prog>(-ENOENT);
    if (old >= BPF_PROG_MAX_REFS) {
        // The caller (a lookup by id) holds the id lock: this put must not take it.
        prog_put(prog, true);
        return ERR_PTR<bpf_prog>(-EBUSY);
    }
    return prog;
}

void bpf_prog_put(bpf_prog* prog)
{
    prog_put(prog, false);
}

// ---- tag ----

int bpf_prog_compute_tag(bpf_prog* prog)
{
    const u32 msg_bytes = 8 * prog->len;
    const u32 buf_bytes = (msg_bytes + 9 + 63) & ~63u;
    auto* buf = static_cast<u8*>(kvzalloc(buf_bytes, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    auto* dst = reinterpret_cast<bpf_insn*>(buf);
    bool after_map_load = false;
    for (u32 i = 0; i < prog->len; i++) {
        dst[i] = prog->insns[i];
        if (after_map_load) {
            // The second slot of a map load: blank its immediate when it is a plain second slot.
            if (!dst[i].code && !dst[i].regs && !dst[i].off)
                dst[i].imm = 0;
            after_map_load = false;
            continue;
        }
        const u8 src = bpf_src(dst[i]);
        if (dst[i].code == (BPF_CLASS_LD | BPF_SZ_DW | BPF_MODE_IMM) && (src == PSEUDO_MAP_FD || src == PSEUDO_MAP_VALUE)) {
            dst[i].imm = 0;
            after_map_load = true;
        }
    }
    buf[msg_bytes] = 0x80;
    const u64 bits = u64(msg_bytes) * 8;
    for (unsigned i = 0; i < 8; i++)
        buf[buf_bytes - 1 - i] = u8(bits >> (8 * i));
    u32 digest[SHA_DIGEST_WORDS];
    u32 scratch[SHA_WORKSPACE_WORDS];
    sha_init(digest);
    for (u32 off = 0; off < buf_bytes; off += SHA_BLOCK_BYTES)
        sha_transform(digest, buf + off, scratch);
    memset(scratch, 0, sizeof(scratch));
    for (unsigned i = 0; i < 8; i++)
        prog->tag[i] = u8(digest[i / 4] >> (24 - 8 * (i % 4)));
    kvfree(buf);
    return 0;
}

// ---- patching ----

namespace {

// Adjusts one jump or subprogram call at `i` whose field holds `field`; the new value, or
// false when it leaves the field's range.
bool adjust_branch(s64 i, s64 field, s64 pos, s64 old_end, s64 new_end, bool is_imm, s64* out)
{
    const s64 target = i + field + 1;
    const s64 delta = new_end - old_end;
    s64 v = field;
    if (i < pos && target >= old_end)
        v += delta;
    else if (i >= new_end && target < new_end)
        v -= delta;
    const s64 lo = is_imm ? -0x80000000ll : -0x8000;
    const s64 hi = is_imm ? 0x7fffffffll : 0x7fff;
    if (v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

}  // namespace

int bpf_insn_fix_branches(bpf_prog* prog, u32 pos, u32 old_end, u32 new_end, bool probe)
{
    // In probe mode the program is still the old one: walk it, skipping the replaced range,
    // and number the instructions after it as they will be numbered.
    const u32 end = probe ? prog->len + (new_end - old_end) : prog->len;
    for (u32 i = 0, at = 0; i < end; i++, at++) {
        if (probe && i == pos) {
            i = new_end;
            at = old_end;
            if (i >= end)
                break;
        }
        bpf_insn* insn = &prog->insns[at];
        const u8 cls = insn->code & 0x07;
        const u8 op = insn->code & 0xf0;
        if ((cls != BPF_CLASS_JMP && cls != BPF_CLASS_JMP32) || op == BPF_OP_EXIT)
            continue;
        s64 v;
        if (op == BPF_OP_CALL) {
            if (bpf_src(*insn) != PSEUDO_CALL)
                continue;
            if (!adjust_branch(i, insn->imm, pos, old_end, new_end, true, &v))
                return -ERANGE;
            if (!probe)
                insn->imm = s32(v);
        } else {
            if (!adjust_branch(i, insn->off, pos, old_end, new_end, false, &v))
                return -ERANGE;
            if (!probe)
                insn->off = s16(v);
        }
    }
    return 0;
}

bpf_prog* bpf_insn_replace_one(bpf_prog* prog, u32 off, const bpf_insn* patch, u32 count)
{
    if (count == 1) {
        prog->insns[off] = patch[0];
        return prog;
    }
    const u32 new_len = prog->len + count - 1;
    if (new_len > BPF_PATCH_PROBE_LEN) {
        const int err = bpf_insn_fix_branches(prog, off, off + 1, off + count, true);
        if (err)
            return ERR_PTR<bpf_prog>(err);
    }
    bpf_prog* fresh = bpf_prog_resize(prog, bpf_prog_size(new_len), GFP_USER & ~GFP_KERNEL);
    if (!fresh)
        return ERR_PTR<bpf_prog>(-ENOMEM);
    const u32 tail = fresh->len - off - 1;
    fresh->len = new_len;
    memmove(&fresh->insns[off + count], &fresh->insns[off + 1], tail * sizeof(bpf_insn));
    memcpy(&fresh->insns[off], patch, count * sizeof(bpf_insn));
    BUG_ON(bpf_insn_fix_branches(fresh, off, off + 1, off + count, false));
    bpf_prog_auxiliary* aux = fresh->aux;
    if (aux->line_info_count && count > 1) {
        u32 i = 0;
        while (i < aux->line_info_count && aux->line_info[i].insn_off <= off)
            i++;
        for (; i < aux->line_info_count; i++)
            aux->line_info[i].insn_off += count - 1;
    }
    return fresh;
}

int bpf_insn_remove_range(bpf_prog* prog, u32 off, u32 count)
{
    memmove(&prog->insns[off], &prog->insns[off + count], (prog->len - off - count) * sizeof(bpf_insn));
    prog->len -= count;
    const int err = bpf_insn_fix_branches(prog, off, off + count, off, false);
    WARN_ON_ONCE(err);
    return err;
}

// ---- runtime ----

bpf_prog* bpf_jit_compile_ebpf(bpf_prog* prog)
{
    return prog;
}

bool bpf_compiler_needs_zext()
{
    return false;
}

bpf_prog* bpf_prog_select_runtime(bpf_prog* prog, int* err)
{
    // A device-bound program becomes the driver's image; the host never runs it.
    if (bpf_prog_is_dev_bound(prog->aux)) {
        *err = bpf_prog_offload_translate_image(prog);
        if (*err)
            return prog;
    } else if (!prog->run_fn) {
        u32 depth = prog->aux->stack_depth;
        if (depth > BPF_STACK_MAX) {
            *err = -EINVAL;
            return prog;
        }
        bpf_cell* cells = bpf_cells_build(prog->insns, prog->len);
        if (!cells) {
            *err = -ENOMEM;
            return prog;
        }
        kvfree(prog->cells);  // a program selected again gets fresh cells
        prog->cells = cells;
        prog->run_fn = interp_entries[stack_entry_index(depth)];
        prog = bpf_jit_compile_ebpf(prog);
    }
    for (u32 i = 0; i < prog->aux->used_map_count; i++) {
        bpf_map* map = prog->aux->used_maps[i];
        if (map->map_type == BPF_MAPTYPE_PROG_ARRAY && !prog_array_map_accepts(map, prog)) {
            *err = -EINVAL;
            return prog;
        }
    }
    *err = 0;
    return prog;
}

bool prog_array_map_accepts(bpf_map* map, const bpf_prog* prog)
{
    if (prog->flags & BPF_PROG_OVERRIDES_RETURN)
        return false;
    bpf_array* array = container_of(map, &bpf_array::map);
    const bool compiled = prog->flags & BPF_PROG_COMPILED;
    if (!array->owner_prog_type) {
        array->owner_prog_type = prog->type;
        array->owner_jited = compiled;
        return true;
    }
    return array->owner_prog_type == prog->type && array->owner_jited == compiled;
}

// ---- program arrays ----

namespace {

u32 placeholder_run(const void*, const bpf_cell*)
{
    return 1;
}

}  // namespace

bpf_prog bpf_prog_placeholder = {.run_fn = placeholder_run};
bpf_empty_prog_run_array bpf_empty_prog_array = {};

namespace {

void prog_run_array_free_rcu(rcu_head* rcu)
{
    kfree(rcu);
}

}  // namespace

bpf_prog_run_array* prog_run_array_new(u32 count, unsigned gfp)
{
    if (!count)
        return &bpf_empty_prog_array.array;
    return static_cast<bpf_prog_run_array*>(
        kzalloc(sizeof(bpf_prog_run_array) + (count + 1) * sizeof(bpf_prog_array_item), gfp));
}

void prog_run_array_release(bpf_prog_run_array* array)
{
    if (!array || array == &bpf_empty_prog_array.array)
        return;
    static_assert(offsetof(bpf_prog_run_array, rcu) == 0);
    call_rcu(&array->rcu, prog_run_array_free_rcu);
}

u32 prog_run_array_count(const bpf_prog_run_array* array)
{
    u32 n = 0;
    for (const bpf_prog_array_item* item = array->items; item->prog; item++)
        if (item->prog != &bpf_prog_placeholder)
            n++;
    return n;
}

bool prog_run_array_all_placeholders(const bpf_prog_run_array* array)
{
    for (const bpf_prog_array_item* item = array->items; item->prog; item++)
        if (item->prog != &bpf_prog_placeholder)
            return false;
    return true;
}

int prog_run_array_ids_to_user(const bpf_prog_run_array* array, u32 __user* ids, u32 count)
{
    if (count > 0x3fffffff)
        return -ENOMEM;
    auto* words = static_cast<u32*>(kcalloc(count, sizeof(u32), GFP_USER | __GFP_NOWARN));
    if (!words)
        return -ENOMEM;
    const bpf_prog_array_item* item = array->items;
    u32 stored = 0;
    for (; item->prog && stored < count; item++)
        if (item->prog != &bpf_prog_placeholder)
            words[stored++] = item->prog->aux->id;
    const bool more = item->prog != nullptr;
    const bool fault = user_copy_out(ids, words, count * sizeof(u32)) != 0;
    kfree(words);
    if (fault)
        return -EFAULT;
    return more ? -ENOSPC : 0;
}

// ---- fixed answers ----

bool is_bpf_image_address(unsigned long)
{
    // Nothing here produces a compiled image, so the symbol registry is always empty.
    return false;
}

DEFINE_STATIC_KEY_FALSE(bpf_stats_enabled_key);

u32 bpf_prog_run_counted(const bpf_prog* prog, const void* ctx)
{
    if (!static_branch_unlikely(&bpf_stats_enabled_key) || !prog->aux->stats)
        return bpf_prog_run(prog, ctx);
    const u64 start = sched_clock();
    const u32 ret = bpf_prog_run(prog, ctx);
    const u64 elapsed = sched_clock() - start;
    // Readers sum the counters with interrupts off; a run in an interrupt must not tear them.
    irq_save_guard irq;
    bpf_prog_run_stats* stats = this_cpu_ptr(prog->aux->stats);
    stats->run_count++;
    stats->run_time_ns += elapsed;
    return ret;
}
int jit_harden_setting;
int jit_symbols_setting;

u64 bpf_event_output(u64, u64, u64, u64, u64)
{
    return u64(s64(-ENOTSUPP));
}

const bpf_func_proto* bpf_trace_printk_proto_absent()
{
    return nullptr;
}

namespace {

prandom_state helper_rnd_state;
bool helper_rnd_seeded;

}  // namespace

void bpf_helper_rnd_seed_once()
{
    if (helper_rnd_seeded)
        return;
    helper_rnd_seeded = true;
    prandom_seed_full_state(&helper_rnd_state);
}

u32 bpf_helper_rnd_next()
{
    return prandom_u32_state(&helper_rnd_state);
}

}  // namespace varnu

namespace varnu {

void bpf_call_to_args_entry(bpf_insn* insn, u32 stack_depth)
{
    const unsigned idx = stack_entry_index(stack_depth);
    insn->off = s16(insn->imm);
    insn->imm = bpf_call_distance(interp_call_entries[idx]);
    insn->code = BPF_CLASS_JMP | BPF_OP_CALL_ARGS;
}

bool bpf_opcode_in_table(u8 code)
{
    static constexpr u8 alu_ops[] = {BPF_OP_ADD, BPF_OP_SUB, BPF_OP_MUL, BPF_OP_DIV, BPF_OP_OR, BPF_OP_AND,
                                     BPF_OP_LSH, BPF_OP_RSH, BPF_OP_MOD, BPF_OP_XOR, BPF_OP_MOV, BPF_OP_ARSH};
    static constexpr u8 jmp_ops[] = {BPF_OP_JEQ, BPF_OP_JGT, BPF_OP_JGE, BPF_OP_JSET, BPF_OP_JNE, BPF_OP_JSGT,
                                     BPF_OP_JSGE, BPF_OP_JLT, BPF_OP_JLE, BPF_OP_JSLT, BPF_OP_JSLE};
    const u8 op = code & 0xf0;
    switch (code & 0x07) {
    case BPF_CLASS_ALU:
        if (code == (BPF_CLASS_ALU | BPF_OP_END) || code == (BPF_CLASS_ALU | BPF_OP_END | BPF_SRC_X))
            return true;
        [[fallthrough]];
    case BPF_CLASS_ALU64:
        if (code == ((code & 0x07) | BPF_OP_NEG))
            return true;
        for (u8 o : alu_ops)
            if (op == o)
                return true;
        return false;
    case BPF_CLASS_JMP:
        if (code == (BPF_CLASS_JMP | BPF_OP_JA) || code == (BPF_CLASS_JMP | BPF_OP_CALL) ||
            code == (BPF_CLASS_JMP | BPF_OP_EXIT))
            return true;
        [[fallthrough]];
    case BPF_CLASS_JMP32:
        for (u8 o : jmp_ops)
            if (op == o)
                return true;
        return false;
    case BPF_CLASS_LD:
        switch (code) {
        case BPF_CLASS_LD | BPF_SZ_DW | BPF_MODE_IMM:
        case BPF_CLASS_LD | BPF_SZ_W | BPF_MODE_ABS: case BPF_CLASS_LD | BPF_SZ_H | BPF_MODE_ABS:
        case BPF_CLASS_LD | BPF_SZ_B | BPF_MODE_ABS: case BPF_CLASS_LD | BPF_SZ_W | BPF_MODE_IND:
        case BPF_CLASS_LD | BPF_SZ_H | BPF_MODE_IND: case BPF_CLASS_LD | BPF_SZ_B | BPF_MODE_IND:
            return true;
        }
        return false;
    case BPF_CLASS_LDX:
    case BPF_CLASS_ST:
        return (code & 0xe0) == BPF_MODE_MEM;
    case BPF_CLASS_STX:
        return (code & 0xe0) == BPF_MODE_MEM || code == (BPF_CLASS_STX | BPF_MODE_ATOMIC | BPF_SZ_W) ||
               code == (BPF_CLASS_STX | BPF_MODE_ATOMIC | BPF_SZ_DW);
    }
    return false;
}

}  // namespace varnu
