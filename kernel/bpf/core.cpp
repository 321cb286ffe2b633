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

// Shift counts are masked to the operand width: programs may not rely on larger counts, and
// the machine's shift must not see them.
u64 alu64(u8 op, u64 dst, u64 src)
{
    switch (op) {
    case BPF_OP_ADD: return dst + src;
    case BPF_OP_SUB: return dst - src;
    case BPF_OP_MUL: return dst * src;
    case BPF_OP_DIV: return src ? dst / src : 0;
    case BPF_OP_OR: return dst | src;
    case BPF_OP_AND: return dst & src;
    case BPF_OP_LSH: return dst << (src & 63);
    case BPF_OP_RSH: return dst >> (src & 63);
    case BPF_OP_NEG: return u64(0) - dst;
    case BPF_OP_MOD: return src ? dst % src : dst;
    case BPF_OP_XOR: return dst ^ src;
    case BPF_OP_MOV: return src;
    case BPF_OP_ARSH: return u64(s64(dst) >> (src & 63));
    }
    return dst;
}

u32 alu32(u8 op, u32 dst, u32 src)
{
    switch (op) {
    case BPF_OP_ADD: return dst + src;
    case BPF_OP_SUB: return dst - src;
    case BPF_OP_MUL: return dst * src;
    case BPF_OP_DIV: return src ? dst / src : 0;
    case BPF_OP_OR: return dst | src;
    case BPF_OP_AND: return dst & src;
    case BPF_OP_LSH: return dst << (src & 31);
    case BPF_OP_RSH: return dst >> (src & 31);
    case BPF_OP_NEG: return u32(0) - dst;
    case BPF_OP_MOD: return src ? dst % src : dst;
    case BPF_OP_XOR: return dst ^ src;
    case BPF_OP_MOV: return src;
    case BPF_OP_ARSH: return u32(s32(dst) >> (src & 31));
    }
    return dst;
}

template <typename U, typename S>
bool jump_taken(u8 op, U a, U b)
{
    switch (op) {
    case BPF_OP_JEQ: return a == b;
    case BPF_OP_JGT: return a > b;
    case BPF_OP_JGE: return a >= b;
    case BPF_OP_JSET: return (a & b) != 0;
    case BPF_OP_JNE: return a != b;
    case BPF_OP_JSGT: return S(a) > S(b);
    case BPF_OP_JSGE: return S(a) >= S(b);
    case BPF_OP_JLT: return a < b;
    case BPF_OP_JLE: return a <= b;
    case BPF_OP_JSLT: return S(a) < S(b);
    case BPF_OP_JSLE: return S(a) <= S(b);
    }
    return false;
}

u64 load_mem(uintptr_t addr, u8 size)
{
    switch (size) {
    case BPF_SZ_B: return *reinterpret_cast<const u8*>(addr);
    case BPF_SZ_H: { u16 v; memcpy(&v, reinterpret_cast<const void*>(addr), 2); return v; }
    case BPF_SZ_W: { u32 v; memcpy(&v, reinterpret_cast<const void*>(addr), 4); return v; }
    default: { u64 v; memcpy(&v, reinterpret_cast<const void*>(addr), 8); return v; }
    }
}

void store_mem(uintptr_t addr, u8 size, u64 v)
{
    switch (size) {
    case BPF_SZ_B: *reinterpret_cast<u8*>(addr) = u8(v); break;
    case BPF_SZ_H: { u16 x = u16(v); memcpy(reinterpret_cast<void*>(addr), &x, 2); break; }
    case BPF_SZ_W: { u32 x = u32(v); memcpy(reinterpret_cast<void*>(addr), &x, 4); break; }
    default: memcpy(reinterpret_cast<void*>(addr), &v, 8); break;
    }
}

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

}  // namespace

u64 bpf_interp_exec(u64* regs, const bpf_insn* insn)
{
    for (;; insn++) {
        const u8 code = insn->code;
        u64& dst = regs[bpf_dst(*insn) % BPF_REG_COUNT];
        const u64 srcv = regs[bpf_src(*insn) % BPF_REG_COUNT];
        const u8 op = code & 0xf0;
        switch (code & 0x07) {
        case BPF_CLASS_ALU64:
            if (op == BPF_OP_END || op > BPF_OP_ARSH)
                unknown_opcode(code);
            dst = alu64(op, dst, (code & BPF_SRC_X) ? srcv : u64(s64(insn->imm)));
            break;
        case BPF_CLASS_ALU:
            if (op == BPF_OP_END) {
                // Byte order: on this big-endian system "to big-endian" only narrows.
                const bool to_be = code & BPF_SRC_X;
                switch (insn->imm) {
                case 16: dst = to_be ? cpu_to_be16(u16(dst)) : cpu_to_le16(u16(dst)); break;
                case 32: dst = to_be ? cpu_to_be32(u32(dst)) : cpu_to_le32(u32(dst)); break;
                case 64: dst = to_be ? cpu_to_be64(dst) : cpu_to_le64(dst); break;
                }
                break;
            }
            if (op > BPF_OP_ARSH)
                unknown_opcode(code);
            dst = alu32(op, u32(dst), (code & BPF_SRC_X) ? u32(srcv) : u32(insn->imm));
            break;
        case BPF_CLASS_JMP:
        case BPF_CLASS_JMP32:
            if (code == (BPF_CLASS_JMP | BPF_OP_JA)) {
                insn += insn->off;
                break;
            }
            if (code == (BPF_CLASS_JMP | BPF_OP_EXIT))
                return regs[BPF_R0];
            if (code == (BPF_CLASS_JMP | BPF_OP_CALL)) {
                regs[BPF_R0] = reinterpret_cast<bpf_helper_fn>(bpf_call_address(insn->imm))(regs[BPF_R1], regs[BPF_R2], regs[BPF_R3],
                                                          regs[BPF_R4], regs[BPF_R5]);
                break;
            }
            if (code == (BPF_CLASS_JMP | BPF_OP_CALL_ARGS)) {
                auto entry = reinterpret_cast<bpf_args_entry_fn>(bpf_call_address(insn->imm));
                regs[BPF_R0] = entry(regs[BPF_R1], regs[BPF_R2], regs[BPF_R3], regs[BPF_R4], regs[BPF_R5],
                                     insn + insn->off + 1);
                break;
            }
            if (op == BPF_OP_JA || op == BPF_OP_CALL || op == BPF_OP_EXIT || op > BPF_OP_JSLE)
                unknown_opcode(code);
            if ((code & 0x07) == BPF_CLASS_JMP) {
                const u64 b = (code & BPF_SRC_X) ? srcv : u64(s64(insn->imm));
                if (jump_taken<u64, s64>(op, dst, b))
                    insn += insn->off;
            } else {
                const u32 b = (code & BPF_SRC_X) ? u32(srcv) : u32(insn->imm);
                if (jump_taken<u32, s32>(op, u32(dst), b))
                    insn += insn->off;
            }
            break;
        case BPF_CLASS_LD:
            if (code != (BPF_CLASS_LD | BPF_SZ_DW | BPF_MODE_IMM))
                unknown_opcode(code);
            dst = (u64(u32(insn[1].imm)) << 32) | u32(insn->imm);
            insn++;
            break;
        case BPF_CLASS_LDX:
            if ((code & 0xe0) != BPF_MODE_MEM)
                unknown_opcode(code);
            dst = load_mem(uintptr_t(srcv + insn->off), code & 0x18);
            break;
        case BPF_CLASS_ST:
            if (code == (BPF_CLASS_ST | BPF_MODE_ATOMIC))
                break;  // speculation barrier: nothing to do here
            if ((code & 0xe0) != BPF_MODE_MEM)
                unknown_opcode(code);
            store_mem(uintptr_t(dst + insn->off), code & 0x18, u64(s64(insn->imm)));
            break;
        case BPF_CLASS_STX:
            if ((code & 0xe0) == BPF_MODE_MEM) {
                store_mem(uintptr_t(dst + insn->off), code & 0x18, srcv);
            } else if (code == (BPF_CLASS_STX | BPF_MODE_ATOMIC | BPF_SZ_W)) {
                __atomic_fetch_add(reinterpret_cast<u32*>(uintptr_t(dst + insn->off)), u32(srcv),
                                   __ATOMIC_SEQ_CST);
            } else if (code == (BPF_CLASS_STX | BPF_MODE_ATOMIC | BPF_SZ_DW)) {
                u64* p = reinterpret_cast<u64*>(uintptr_t(dst + insn->off));
                *p += srcv;  // one processor: a plain read-modify-write with nothing between
            } else {
                unknown_opcode(code);
            }
            break;
        }
    }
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
