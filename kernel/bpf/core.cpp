// Program records and the interpreter of internal filter programs.
//
// The records hold converted classic programs only: nothing loads programs from user space,
// so there are no maps, helper calls, tail calls or subprograms, and the interpreter refuses
// those opcodes as unknown. The instructions it runs come from the classic conversion, which
// already proved every jump in range and every stack slot written before it is read.

#include <varnu/bpf.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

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
u32 interp_run(const void* ctx, const bpf_insn* insn)
{
    alignas(8) u8 stack[S];
    u64 regs[BPF_REG_COUNT] = {};
    regs[BPF_R1] = reinterpret_cast<uintptr_t>(ctx);
    regs[BPF_R10] = reinterpret_cast<uintptr_t>(stack + S);
    return u32(bpf_interp_exec(regs, insn));
}

// The entries that run a subprogram: arguments in R1..R5, their own frame and stack.
template <unsigned S>
u64 interp_call(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const bpf_insn* insn)
{
    alignas(8) u8 stack[S];
    u64 regs[BPF_REG_COUNT] = {};
    regs[BPF_R1] = r1;
    regs[BPF_R2] = r2;
    regs[BPF_R3] = r3;
    regs[BPF_R4] = r4;
    regs[BPF_R5] = r5;
    regs[BPF_R10] = reinterpret_cast<uintptr_t>(stack + S);
    return bpf_interp_exec(regs, insn);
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

// One dispatch per instruction: every opcode the interpreter knows is its own case, so the
// operation, operand source and width are decided by a single jump. Register numbers are
// four bits and the register file has sixteen entries, so no index can leave it. Shift counts
// are masked to the operand width: programs may not rely on larger counts, and the machine's
// shift must not see them. Division by zero gives 0 and the remainder of a division by zero
// leaves the dividend.
u64 bpf_interp_exec(u64* regs, const bpf_insn* insn)
{
#define DST regs[bpf_dst(*insn)]
#define SRC regs[bpf_src(*insn)]
#define IMM64 u64(s64(insn->imm))
#define IMM32 u32(insn->imm)
#define ALU_CASES(OP, E64, E32)                                                                   \
    case BPF_CLASS_ALU64 | OP | BPF_SRC_K: { const u64 a = DST, b = IMM64; DST = (E64); break; } \
    case BPF_CLASS_ALU64 | OP | BPF_SRC_X: { const u64 a = DST, b = SRC; DST = (E64); break; }   \
    case BPF_CLASS_ALU | OP | BPF_SRC_K: { const u32 a = u32(DST), b = IMM32; DST = u32(E32); break; } \
    case BPF_CLASS_ALU | OP | BPF_SRC_X: { const u32 a = u32(DST), b = u32(SRC); DST = u32(E32); break; }
#define JMP_CASES(OP, E64, E32)                                                                   \
    case BPF_CLASS_JMP | OP | BPF_SRC_K: { const u64 a = DST, b = IMM64; if (E64) insn += insn->off; break; } \
    case BPF_CLASS_JMP | OP | BPF_SRC_X: { const u64 a = DST, b = SRC; if (E64) insn += insn->off; break; }   \
    case BPF_CLASS_JMP32 | OP | BPF_SRC_K: { const u32 a = u32(DST), b = IMM32; if (E32) insn += insn->off; break; } \
    case BPF_CLASS_JMP32 | OP | BPF_SRC_X: { const u32 a = u32(DST), b = u32(SRC); if (E32) insn += insn->off; break; }
#define MEM_CASES(SZ, T)                                                                          \
    case BPF_CLASS_LDX | BPF_MODE_MEM | SZ: DST = load_at<T>(uintptr_t(SRC + insn->off)); break;  \
    case BPF_CLASS_ST | BPF_MODE_MEM | SZ: store_at<T>(uintptr_t(DST + insn->off), T(IMM64)); break; \
    case BPF_CLASS_STX | BPF_MODE_MEM | SZ: store_at<T>(uintptr_t(DST + insn->off), T(SRC)); break;

    for (;; insn++) {
        switch (insn->code) {
        ALU_CASES(BPF_OP_ADD, a + b, a + b)
        ALU_CASES(BPF_OP_SUB, a - b, a - b)
        ALU_CASES(BPF_OP_MUL, a * b, a * b)
        ALU_CASES(BPF_OP_DIV, b ? a / b : 0, b ? a / b : 0)
        ALU_CASES(BPF_OP_OR, a | b, a | b)
        ALU_CASES(BPF_OP_AND, a & b, a & b)
        ALU_CASES(BPF_OP_LSH, a << (b & 63), a << (b & 31))
        ALU_CASES(BPF_OP_RSH, a >> (b & 63), a >> (b & 31))
        ALU_CASES(BPF_OP_NEG, (void(b), u64(0) - a), (void(b), u32(0) - a))
        ALU_CASES(BPF_OP_MOD, b ? a % b : a, b ? a % b : a)
        ALU_CASES(BPF_OP_XOR, a ^ b, a ^ b)
        ALU_CASES(BPF_OP_MOV, (void(a), b), (void(a), b))
        ALU_CASES(BPF_OP_ARSH, u64(s64(a) >> (b & 63)), u32(s32(a) >> (b & 31)))

        // Byte order: on this big-endian system "to big-endian" only narrows. A width other
        // than 16, 32 or 64 leaves the register as it is.
        case BPF_CLASS_ALU | BPF_OP_END | BPF_SRC_K:
        case BPF_CLASS_ALU | BPF_OP_END | BPF_SRC_X: {
            const bool to_be = insn->code & BPF_SRC_X;
            u64& dst = DST;
            switch (insn->imm) {
            case 16: dst = to_be ? cpu_to_be16(u16(dst)) : cpu_to_le16(u16(dst)); break;
            case 32: dst = to_be ? cpu_to_be32(u32(dst)) : cpu_to_le32(u32(dst)); break;
            case 64: dst = to_be ? cpu_to_be64(dst) : cpu_to_le64(dst); break;
            }
            break;
        }

        JMP_CASES(BPF_OP_JEQ, a == b, a == b)
        JMP_CASES(BPF_OP_JGT, a > b, a > b)
        JMP_CASES(BPF_OP_JGE, a >= b, a >= b)
        JMP_CASES(BPF_OP_JSET, (a & b) != 0, (a & b) != 0)
        JMP_CASES(BPF_OP_JNE, a != b, a != b)
        JMP_CASES(BPF_OP_JSGT, s64(a) > s64(b), s32(a) > s32(b))
        JMP_CASES(BPF_OP_JSGE, s64(a) >= s64(b), s32(a) >= s32(b))
        JMP_CASES(BPF_OP_JLT, a < b, a < b)
        JMP_CASES(BPF_OP_JLE, a <= b, a <= b)
        JMP_CASES(BPF_OP_JSLT, s64(a) < s64(b), s32(a) < s32(b))
        JMP_CASES(BPF_OP_JSLE, s64(a) <= s64(b), s32(a) <= s32(b))

        case BPF_CLASS_JMP | BPF_OP_JA:
            insn += insn->off;
            break;
        case BPF_CLASS_JMP | BPF_OP_EXIT:
            return regs[BPF_R0];
        case BPF_CLASS_JMP | BPF_OP_CALL:
            regs[BPF_R0] = reinterpret_cast<bpf_helper_fn>(bpf_call_address(insn->imm))(
                regs[BPF_R1], regs[BPF_R2], regs[BPF_R3], regs[BPF_R4], regs[BPF_R5]);
            break;
        case BPF_CLASS_JMP | BPF_OP_CALL_ARGS: {
            auto entry = reinterpret_cast<bpf_args_entry_fn>(bpf_call_address(insn->imm));
            regs[BPF_R0] = entry(regs[BPF_R1], regs[BPF_R2], regs[BPF_R3], regs[BPF_R4], regs[BPF_R5],
                                 insn + insn->off + 1);
            break;
        }

        case BPF_CLASS_LD | BPF_SZ_DW | BPF_MODE_IMM:
            DST = (u64(u32(insn[1].imm)) << 32) | u32(insn->imm);
            insn++;
            break;

        MEM_CASES(BPF_SZ_B, u8)
        MEM_CASES(BPF_SZ_H, u16)
        MEM_CASES(BPF_SZ_W, u32)
        MEM_CASES(BPF_SZ_DW, u64)

        case BPF_CLASS_ST | BPF_MODE_ATOMIC:
            break;  // speculation barrier: nothing to do here
        case BPF_CLASS_STX | BPF_MODE_ATOMIC | BPF_SZ_W:
            __atomic_fetch_add(reinterpret_cast<u32*>(uintptr_t(DST + insn->off)), u32(SRC), __ATOMIC_SEQ_CST);
            break;
        case BPF_CLASS_STX | BPF_MODE_ATOMIC | BPF_SZ_DW: {
            u64* p = reinterpret_cast<u64*>(uintptr_t(DST + insn->off));
            *p += SRC;  // one processor: a plain read-modify-write with nothing between
            break;
        }

        default:
            unknown_opcode(insn->code);
        }
    }
#undef MEM_CASES
#undef JMP_CASES
#undef ALU_CASES
#undef IMM32
#undef IMM64
#undef SRC
#undef DST
}

bpf_prog* bpf_prog_alloc(unsigned long size, unsigned gfp_extra)
{
    const unsigned long bytes = prog_block_size(size);
    auto* aux = static_cast<bpf_prog_auxiliary*>(kzalloc(sizeof(bpf_prog_auxiliary), GFP_KERNEL | gfp_extra));
    if (!aux)
        return nullptr;
    auto* prog = static_cast<bpf_prog*>(kvzalloc(bytes, GFP_KERNEL | gfp_extra));
    if (!prog) {
        kfree(aux);
        return nullptr;
    }
    prog->pages = u16(bytes / PAGE_SIZE);
    prog->aux = aux;
    aux->prog = prog;
    atomic_set(&aux->refcnt, 1);
    return prog;
}

void bpf_prog_free_memory(bpf_prog* prog)
{
    if (!prog)
        return;
    kfree(prog->aux);
    kvfree(prog);
}

// A prepared program may be freed where sleeping is not allowed (a filter chain dropped with
// interrupts masked, a task record freed after a grace period): a block from the
// virtual-memory allocator goes through its deferred release.
void bpf_prog_free(bpf_prog* prog)
{
    if (!prog)
        return;
    kfree(prog->aux);
    if (is_vmalloc_addr(prog))
        vfree_from_atomic(prog);
    else
        kvfree(prog);
}

bpf_prog* bpf_prog_resize(bpf_prog* prog, unsigned long size, unsigned gfp_extra)
{
    const unsigned long bytes = prog_block_size(size);
    if (bytes <= prog->pages * PAGE_SIZE)
        return prog;
    auto* fresh = static_cast<bpf_prog*>(kvzalloc(bytes, GFP_KERNEL | gfp_extra));
    if (!fresh)
        return nullptr;
    memcpy(fresh, prog, prog->pages * PAGE_SIZE);
    fresh->pages = u16(bytes / PAGE_SIZE);
    fresh->aux->prog = fresh;
    kvfree(prog);
    return fresh;
}

bpf_prog* bpf_prog_select_runtime(bpf_prog* prog, int* err)
{
    if (prog->flags & BPF_PROG_COMPILED) {
        *err = 0;
        return prog;
    }
    u32 depth = prog->aux->stack_depth;
    if (depth > BPF_STACK_MAX) {
        *err = -EINVAL;
        return prog;
    }
    unsigned idx = depth ? (depth + 31) / 32 - 1 : 0;
    prog->bpf_func = interp_entries[idx];
    *err = 0;
    return prog;
}

}  // namespace varnu

namespace varnu {

void bpf_call_to_args_entry(bpf_insn* insn, u32 stack_depth)
{
    const u32 depth = stack_depth ? stack_depth : 1;
    const unsigned idx = (depth + 31) / 32 - 1;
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
