// Classic filter programs: the generic check, the scratch-memory load-before-store check,
// the conversion into internal instructions, and the kernel's creation of such programs.
//
// No socket buffers exist in this build, so nothing here reads packets: the check accepts
// the whole classic table (a creator's own check may rewrite loads into forms it understands,
// as seccomp does for its call data), but a packet or metadata load that is still present
// when the program is converted is refused with -EINVAL.

#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/filter.h>
#include <varnu/gfp.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

constexpr u16 ALL_SCRATCH = 0xffff;

bool classic_opcode_allowed(u16 code)
{
    switch (code) {
    case CL_LD_IMM: case CL_LDX_IMM: case CL_ST: case CL_STX:
    case CL_ADD_K: case CL_SUB_K: case CL_MUL_K: case CL_DIV_K: case CL_OR_K:
    case CL_AND_K: case CL_LSH_K: case CL_RSH_K: case CL_MOD_K: case CL_XOR_K:
    case CL_ADD_X: case CL_SUB_X: case CL_MUL_X: case CL_DIV_X: case CL_OR_X:
    case CL_AND_X: case CL_LSH_X: case CL_RSH_X: case CL_MOD_X: case CL_XOR_X:
    case CL_NEG: case CL_JA:
    case CL_JEQ_K: case CL_JGT_K: case CL_JGE_K: case CL_JSET_K:
    case CL_JEQ_X: case CL_JGT_X: case CL_JGE_X: case CL_JSET_X:
    case CL_RET_K: case CL_RET_A: case CL_TAX: case CL_TXA:
    case CL_LD_W_ABS: case CL_LD_H_ABS: case CL_LD_B_ABS:
    case CL_LD_W_IND: case CL_LD_H_IND: case CL_LD_B_IND:
    case CL_LD_MEM: case CL_LDX_MEM: case CL_LD_LEN: case CL_LDX_LEN: case CL_LDX_MSH:
        return true;
    }
    return false;
}

bool is_cond_jump(u16 code)
{
    switch (code) {
    case CL_JEQ_K: case CL_JGT_K: case CL_JGE_K: case CL_JSET_K:
    case CL_JEQ_X: case CL_JGT_X: case CL_JGE_X: case CL_JSET_X:
        return true;
    }
    return false;
}

bool ancillary_offset_ok(u32 k)
{
    const u32 n = k - CL_ANC_BASE;
    return n <= 60 && n % 4 == 0;
}

// Scratch words must be written on every path before they are read.
int check_load_before_store(const ::classic_insn* f, unsigned len)
{
    auto* masks = static_cast<u16*>(kmalloc(len * sizeof(u16), GFP_KERNEL));
    if (!masks)
        return -ENOMEM;
    for (unsigned i = 0; i < len; i++)
        masks[i] = ALL_SCRATCH;
    int err = 0;
    u16 valid = 0;
    for (unsigned pc = 0; pc < len; pc++) {
        valid &= masks[pc];
        const ::classic_insn& in = f[pc];
        switch (in.code) {
        case CL_ST:
        case CL_STX:
            valid |= u16(1u << in.k);
            break;
        case CL_LD_MEM:
        case CL_LDX_MEM:
            if (!(valid & (1u << in.k))) {
                err = -EINVAL;
                goto out;
            }
            break;
        case CL_JA:
            masks[pc + 1 + in.k] &= valid;
            valid = ALL_SCRATCH;
            break;
        default:
            if (is_cond_jump(in.code)) {
                masks[pc + 1 + in.jt] &= valid;
                masks[pc + 1 + in.jf] &= valid;
                valid = ALL_SCRATCH;
            }
            break;
        }
    }
out:
    kfree(masks);
    return err;
}

// Writes the expansions of the classic instructions. `addrs` holds the start of every
// instruction's expansion from the previous pass (none in the measuring pass, where jump
// offsets are left 0).
class converter {
public:
    converter(bpf_insn* out, const unsigned* addrs) : out_(out), addrs_(addrs) {}

    unsigned pos() const { return n_; }
    void emit(bpf_insn i)
    {
        if (out_)
            out_[n_] = i;
        n_++;
    }
    // A jump from the next emitted slot to the expansion of classic instruction `target`.
    bool emit_jump(u8 code, u8 dst, u8 src, s32 imm, unsigned target)
    {
        long off = 0;
        if (addrs_) {
            off = long(addrs_[target]) - long(n_) - 1;
            if (off < -32768 || off > 32767)
                return false;
        }
        emit(bpf_make(code, dst, src, s16(off), imm));
        return true;
    }

private:
    bpf_insn* out_;
    const unsigned* addrs_;
    unsigned n_ = 0;
};

constexpr u8 alu32_k(u8 op) { return BPF_CLASS_ALU | op | BPF_SRC_K; }
constexpr u8 alu32_x(u8 op) { return BPF_CLASS_ALU | op | BPF_SRC_X; }
constexpr u8 alu64_x(u8 op) { return BPF_CLASS_ALU64 | op | BPF_SRC_X; }
constexpr u8 JMP_EXIT = BPF_CLASS_JMP | BPF_OP_EXIT;
constexpr u8 JMP_JA = BPF_CLASS_JMP | BPF_OP_JA;
constexpr u8 LDX_W = BPF_CLASS_LDX | BPF_MODE_MEM | BPF_SZ_W;
constexpr u8 STX_W = BPF_CLASS_STX | BPF_MODE_MEM | BPF_SZ_W;

s16 scratch_offset(u32 k) { return s16(-(s32(k) * 4 + 4)); }

// One pass. addrs (writing pass) has len + 1 entries: the end of the program follows the
// last instruction.
int convert_pass(const ::classic_insn* f, unsigned len, bpf_insn* out, const unsigned* addrs,
                 unsigned* starts, unsigned* out_len, u32* stack_depth)
{
    converter c(out, addrs);
    c.emit(bpf_make(alu32_x(BPF_OP_XOR), BPF_R0, BPF_R0, 0, 0));
    c.emit(bpf_make(alu32_x(BPF_OP_XOR), BPF_R7, BPF_R7, 0, 0));
    c.emit(bpf_make(alu64_x(BPF_OP_MOV), BPF_R6, BPF_R1, 0, 0));
    u32 depth = 0;
    for (unsigned pc = 0; pc < len; pc++) {
        const ::classic_insn& in = f[pc];
        if (starts)
            starts[pc] = c.pos();
        const u16 code = in.code;
        switch (code) {
        case CL_ADD_K: case CL_SUB_K: case CL_MUL_K: case CL_DIV_K: case CL_OR_K:
        case CL_AND_K: case CL_LSH_K: case CL_RSH_K: case CL_MOD_K: case CL_XOR_K:
            c.emit(bpf_make(u8(code), BPF_R0, 0, 0, s32(in.k)));
            break;
        case CL_DIV_X: case CL_MOD_X:
            // Division by a zero X ends the program with 0.
            c.emit(bpf_make(alu32_x(BPF_OP_MOV), BPF_R7, BPF_R7, 0, 0));
            c.emit(bpf_make(BPF_CLASS_JMP | BPF_OP_JNE | BPF_SRC_K, BPF_R7, 0, 2, 0));
            c.emit(bpf_make(alu32_x(BPF_OP_XOR), BPF_R0, BPF_R0, 0, 0));
            c.emit(bpf_make(JMP_EXIT, 0, 0, 0, 0));
            [[fallthrough]];
        case CL_ADD_X: case CL_SUB_X: case CL_MUL_X: case CL_OR_X:
        case CL_AND_X: case CL_LSH_X: case CL_RSH_X: case CL_XOR_X:
            c.emit(bpf_make(u8(code), BPF_R0, BPF_R7, 0, 0));
            break;
        case CL_NEG:
            c.emit(bpf_make(u8(code), BPF_R0, 0, 0, 0));
            break;
        case CL_LD_IMM:
        case CL_LDX_IMM:
            c.emit(bpf_make(alu32_k(BPF_OP_MOV), code == CL_LD_IMM ? BPF_R0 : BPF_R7, 0, 0, s32(in.k)));
            break;
        case CL_ST:
        case CL_STX:
            c.emit(bpf_make(STX_W, BPF_R10, code == CL_ST ? BPF_R0 : BPF_R7, scratch_offset(in.k), 0));
            if (in.k * 4 + 4 > depth)
                depth = in.k * 4 + 4;
            break;
        case CL_LD_MEM:
        case CL_LDX_MEM:
            c.emit(bpf_make(LDX_W, code == CL_LD_MEM ? BPF_R0 : BPF_R7, BPF_R10, scratch_offset(in.k), 0));
            break;
        case CL_LD_W_DATA:
            if (in.k > 32767)
                return -EINVAL;
            c.emit(bpf_make(LDX_W, BPF_R0, BPF_R6, s16(in.k), 0));
            break;
        case CL_TAX:
            c.emit(bpf_make(alu64_x(BPF_OP_MOV), BPF_R7, BPF_R0, 0, 0));
            break;
        case CL_TXA:
            c.emit(bpf_make(alu64_x(BPF_OP_MOV), BPF_R0, BPF_R7, 0, 0));
            break;
        case CL_RET_K:
            c.emit(bpf_make(alu32_k(BPF_OP_MOV), BPF_R0, 0, 0, s32(in.k)));
            c.emit(bpf_make(JMP_EXIT, 0, 0, 0, 0));
            break;
        case CL_RET_A:
            c.emit(bpf_make(JMP_EXIT, 0, 0, 0, 0));
            break;
        case CL_JA:
            if (pc + 1 + u64(in.k) > len || !c.emit_jump(JMP_JA, 0, 0, 0, pc + 1 + in.k))
                return -EINVAL;
            break;
        case CL_JEQ_K: case CL_JGT_K: case CL_JGE_K: case CL_JSET_K:
        case CL_JEQ_X: case CL_JGT_X: case CL_JGE_X: case CL_JSET_X: {
            const unsigned t = pc + 1 + in.jt, e = pc + 1 + in.jf;
            if (t > len || e > len)
                return -EINVAL;
            u8 op = code & 0xf0;
            u8 src = BPF_R7;
            u8 srcbit = code & BPF_SRC_X;
            s32 imm = s32(in.k);
            if (!srcbit && imm < 0) {
                // A 64-bit compare would sign-extend the constant: compare with it zero-extended.
                c.emit(bpf_make(alu32_k(BPF_OP_MOV), BPF_R2, 0, 0, imm));
                src = BPF_R2;
                srcbit = BPF_SRC_X;
                imm = 0;
            }
            if (!srcbit)
                src = 0;
            bool ok;
            if (in.jf == 0) {
                ok = c.emit_jump(BPF_CLASS_JMP | op | srcbit, BPF_R0, src, imm, t);
            } else if (in.jt == 0 && op != BPF_OP_JSET) {
                const u8 inv = op == BPF_OP_JEQ ? BPF_OP_JNE : op == BPF_OP_JGT ? BPF_OP_JLE : BPF_OP_JLT;
                ok = c.emit_jump(BPF_CLASS_JMP | inv | srcbit, BPF_R0, src, imm, e);
            } else {
                ok = c.emit_jump(BPF_CLASS_JMP | op | srcbit, BPF_R0, src, imm, t) &&
                     c.emit_jump(JMP_JA, 0, 0, 0, e);
            }
            if (!ok)
                return -EINVAL;
            break;
        }
        default:
            // Packet and metadata loads need socket buffers, which this build does not have.
            return -EINVAL;
        }
    }
    if (starts)
        starts[len] = c.pos();
    *out_len = c.pos();
    if (stack_depth)
        *stack_depth = depth;
    return 0;
}

void classic_copy_free(classic_prog_copy* copy)
{
    if (!copy)
        return;
    kfree(copy->filter);
    kfree(copy);
}

int classic_save_copy(bpf_prog* prog, u16 len)
{
    auto* copy = static_cast<classic_prog_copy*>(kmalloc(sizeof(classic_prog_copy), GFP_KERNEL));
    if (!copy)
        return -ENOMEM;
    copy->len = len;
    copy->filter = static_cast<::classic_insn*>(kmemdup(prog->classic(), len * sizeof(::classic_insn), GFP_KERNEL));
    if (!copy->filter) {
        kfree(copy);
        return -ENOMEM;
    }
    prog->orig_prog = copy;
    return 0;
}

void filter_prog_release(bpf_prog* prog)
{
    classic_copy_free(prog->orig_prog);
    prog->orig_prog = nullptr;
    bpf_prog_free(prog);
}

}  // namespace

int classic_prog_check(const ::classic_insn* f, unsigned len)
{
    if (len == 0 || len > CLASSIC_MAXINSNS)
        return -EINVAL;
    for (unsigned pc = 0; pc < len; pc++) {
        const ::classic_insn& in = f[pc];
        if (!classic_opcode_allowed(in.code))
            return -EINVAL;
        switch (in.code) {
        case CL_DIV_K:
        case CL_MOD_K:
            if (in.k == 0)
                return -EINVAL;
            break;
        case CL_LSH_K:
        case CL_RSH_K:
            if (in.k > 31)
                return -EINVAL;
            break;
        case CL_ST: case CL_STX: case CL_LD_MEM: case CL_LDX_MEM:
            if (in.k > 15)
                return -EINVAL;
            break;
        case CL_JA:
            if (in.k >= len - pc - 1)
                return -EINVAL;
            break;
        case CL_LD_W_ABS: case CL_LD_H_ABS: case CL_LD_B_ABS:
            if (in.k >= CL_ANC_BASE && !ancillary_offset_ok(in.k))
                return -EINVAL;
            break;
        default:
            if (is_cond_jump(in.code) && (pc + in.jt + 1 >= len || pc + in.jf + 1 >= len))
                return -EINVAL;
            break;
        }
    }
    const u16 last = f[len - 1].code;
    if (last != CL_RET_K && last != CL_RET_A)
        return -EINVAL;
    return check_load_before_store(f, len);
}

int classic_prog_convert(const ::classic_insn* f, unsigned len, bpf_insn* out, unsigned* out_len,
                         bool* seen_packet_load)
{
    if (len == 0 || len > CLASSIC_MAXINSNS)
        return -EINVAL;
    if (seen_packet_load)
        *seen_packet_load = false;
    if (!out)
        return convert_pass(f, len, nullptr, nullptr, nullptr, out_len, nullptr);
    auto* addrs = static_cast<unsigned*>(kzalloc((len + 1) * sizeof(unsigned), GFP_KERNEL));
    auto* next = static_cast<unsigned*>(kzalloc((len + 1) * sizeof(unsigned), GFP_KERNEL));
    int err = -ENOMEM;
    if (addrs && next) {
        // The first pass only places the expansions; the passes that follow write jumps
        // between them until two agree on every position.
        unsigned n = 0, prev = ~0u;
        err = convert_pass(f, len, nullptr, nullptr, addrs, &n, nullptr);
        for (int round = 0; !err && round < 3; round++) {
            err = convert_pass(f, len, out, addrs, next, &n, nullptr);
            if (err)
                break;
            if (n == prev && !memcmp(addrs, next, (len + 1) * sizeof(unsigned))) {
                *out_len = n;
                break;
            }
            prev = n;
            memcpy(addrs, next, (len + 1) * sizeof(unsigned));
            if (round == 2)
                err = -EINVAL;
        }
    }
    kfree(addrs);
    kfree(next);
    return err;
}

bpf_prog* classic_prog_prepare(bpf_prog* prog, classic_check_fn caller_check)
{
    prog->bpf_func = nullptr;
    prog->flags &= u16(~BPF_PROG_COMPILED);
    const unsigned len = prog->len;
    int err = classic_prog_check(prog->classic(), len);
    if (!err && caller_check)
        err = caller_check(prog->classic(), len);
    ::classic_insn* dup = nullptr;
    unsigned new_len = 0;
    u32 depth = 0;
    if (!err) {
        dup = static_cast<::classic_insn*>(kmemdup(prog->classic(), len * sizeof(::classic_insn), GFP_KERNEL));
        err = dup ? convert_pass(dup, len, nullptr, nullptr, nullptr, &new_len, &depth) : -ENOMEM;
    }
    if (!err) {
        bpf_prog* grown = bpf_prog_resize(prog, bpf_prog_size(new_len), 0);
        if (!grown)
            err = -ENOMEM;
        else
            prog = grown;
    }
    if (!err) {
        unsigned written = 0;
        err = classic_prog_convert(dup, len, prog->insnsi, &written, nullptr);
        if (!err && written != new_len)
            err = -EINVAL;
        if (!err) {
            prog->len = written;
            prog->aux->stack_depth = depth;
            prog = bpf_prog_select_runtime(prog, &err);
        }
    }
    kfree(dup);
    if (err) {
        filter_prog_release(prog);
        return ERR_PTR<bpf_prog>(err);
    }
    return prog;
}

namespace {

int create_common(bpf_prog** out, const classic_prog_kdesc* desc, bool from_user,
                  classic_check_fn caller_check, bool save_copy)
{
    const unsigned len = desc->len;
    if (!desc->filter || len == 0 || len > CLASSIC_MAXINSNS)
        return -EINVAL;
    bpf_prog* prog = bpf_prog_alloc(bpf_prog_size(len), 0);
    if (!prog)
        return -ENOMEM;
    const unsigned long bytes = len * sizeof(::classic_insn);
    if (from_user) {
        if (!user_range_ok(desc->filter, bytes) || user_copy_in(prog->classic(), desc->filter, bytes)) {
            bpf_prog_free_memory(prog);
            return -EFAULT;
        }
    } else {
        memcpy(prog->classic(), reinterpret_cast<const ::classic_insn*>(desc->filter), bytes);
    }
    prog->len = len;
    if (save_copy) {
        int err = classic_save_copy(prog, u16(len));
        if (err) {
            bpf_prog_free_memory(prog);
            return err;
        }
    }
    prog = classic_prog_prepare(prog, caller_check);
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    *out = prog;
    return 0;
}

}  // namespace

int bpf_prog_create(bpf_prog** out, const classic_prog_kdesc* desc)
{
    return create_common(out, desc, false, nullptr, false);
}

int bpf_prog_create_from_user(bpf_prog** out, const classic_prog_kdesc* desc,
                              classic_check_fn caller_check, bool save_copy)
{
    return create_common(out, desc, true, caller_check, save_copy);
}

void bpf_prog_destroy(bpf_prog* prog)
{
    if (prog)
        filter_prog_release(prog);
}

}  // namespace varnu
