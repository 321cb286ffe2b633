// The classic filter compiler for the e500: classic instructions straight into 32-bit
// PowerPC code, with A, X and the scratch words in registers and packet bytes read through
// the load helpers of bpf_jit_asm.S. A program that uses something the compiler does not
// handle stays as it was, for the converter and the interpreter.
//
// Compilation runs once, in the loader's process context, before the program is published.
#include "bpf_jit.h"

#include <asm/bpf_jit.h>
#include <asm/cacheflush.h>
#include <net/skb_bit_place.h>
#include <uapi/varnu/filter.h>
#include <varnu/bpf.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/filter.h>
#include <varnu/hexdump.h>
#include <varnu/module.h>
#include <varnu/netdevice.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

using namespace ppc;

// Field offsets of the socket buffer and the device as the generated code reads them: all
// reachable with a 16-bit displacement.
constexpr s32 SKB_LEN = offsetof(skbuff, len);
constexpr s32 SKB_PAGED_LEN = offsetof(skbuff, paged_len);
constexpr s32 SKB_DATA = offsetof(skbuff, data);
constexpr s32 SKB_DEV = offsetof(skbuff, dev);
constexpr s32 SKB_QUEUE = offsetof(skbuff, queue_index);
constexpr s32 SKB_PROTO = offsetof(skbuff, hdr) + offsetof(skb_header_block, proto);
constexpr s32 SKB_MARK = offsetof(skbuff, hdr) + offsetof(skb_header_block, mark);
constexpr s32 SKB_HASH = offsetof(skbuff, hdr) + offsetof(skb_header_block, hash);
constexpr s32 SKB_VLAN_TAG = offsetof(skbuff, hdr) + offsetof(skb_header_block, vlan_tag);
constexpr s32 DEV_IFINDEX = offsetof(net_device, ifindex);
constexpr s32 DEV_TYPE = offsetof(net_device, type);
static_assert(SKB_DATA < 0x8000 && SKB_DEV < 0x8000 && SKB_VLAN_TAG < 0x8000 && DEV_TYPE < 0x8000);

// Helper entries are absolute addresses of the kernel text: 32 bits on the e500.
u32 entry_address(void (*fn)()) { return u32(reinterpret_cast<uintptr_t>(fn)); }

struct helper_entries {
    void (*general)();
    void (*positive)();
    void (*negative)();
};
constexpr helper_entries load_word = {bpf_jit_load_word, bpf_jit_load_word_positive_offset,
                                      bpf_jit_load_word_negative_offset};
constexpr helper_entries load_half = {bpf_jit_load_half, bpf_jit_load_half_positive_offset,
                                      bpf_jit_load_half_negative_offset};
constexpr helper_entries load_byte = {bpf_jit_load_byte, bpf_jit_load_byte_positive_offset,
                                      bpf_jit_load_byte_negative_offset};
constexpr helper_entries load_msh = {bpf_jit_load_iphdr_len, bpf_jit_load_iphdr_len_positive_offset,
                                     bpf_jit_load_iphdr_len_negative_offset};

// The emitter over one pass: `image` is null in the counting pass.
class emitter {
public:
    emitter(u32* image, codegen_context* ctx) : image_(image), ctx_(ctx) {}

    void emit(u32 word)
    {
        if (image_)
            image_[ctx_->idx] = word;
        ctx_->idx++;
    }
    u32 here() const { return ctx_->idx * 4; }

    // A 32-bit constant: li when it fits a signed 16-bit field, else lis and (when the low
    // half is not 0) ori.
    void load_const(unsigned rd, u32 k)
    {
        if (s32(k) >= -32768 && s32(k) <= 32767) {
            emit(li(rd, s32(k)));
            return;
        }
        emit(lis(rd, s32(k >> 16)));
        if (k & 0xffff)
            emit(ori(rd, rd, k & 0xffff));
    }

    // rd = ra + k: addi with the low half, and addis with the high half adjusted for the
    // low half's sign when k does not fit 16 signed bits.
    void add_const(unsigned rd, unsigned ra, u32 k)
    {
        const s32 lo = s16(k & 0xffff);
        emit(addi(rd, ra, lo));
        if (s32(k) < -32768 || s32(k) > 32767)
            emit(addis(rd, rd, s32(((k - u32(lo)) >> 16) & 0xffff)));
    }

    // An unconditional branch to the byte offset `target`: false (logged) out of range.
    [[nodiscard]] bool branch(u32 target, unsigned insn)
    {
        const long dist = long(target) - long(here());
        if (dist < -0x2000000L || dist > 0x1fffffcL) {
            if (__printk_ratelimit("bpf_jit_build_body"))
                pr_err("Branch offset 0x%lx (@%u) out of range\n", dist, insn);
            return false;
        }
        emit(b(s32(dist)));
        return true;
    }

    // A conditional branch to `target`, always two words: the short form and a nop when it
    // reaches, else the inverted condition over an unconditional branch.
    [[nodiscard]] bool cond_branch(unsigned bo, unsigned bi, u32 target, unsigned insn)
    {
        const long dist = long(target) - long(here());
        if (dist >= -0x8000L && dist <= 0x7ffcL) {
            emit(bc(bo, bi, s32(dist)));
            emit(NOP);
            return true;
        }
        emit(bc(bo ^ (BO_TRUE ^ BO_FALSE), bi, 8));
        return branch(target, insn);
    }

private:
    u32* image_;
    codegen_context* ctx_;
};

// The condition that jumps of `code` take: branch options and condition bit after the
// compare (or the and. of a bits-in-common test).
struct condition {
    unsigned bo;
    unsigned bi;
};

condition jump_condition(u16 code)
{
    switch (code & 0xf0) {
    case 0x10: return {BO_TRUE, CR0_EQ};   // equal
    case 0x20: return {BO_TRUE, CR0_GT};   // greater
    case 0x30: return {BO_FALSE, CR0_LT};  // greater or equal: not less
    default: return {BO_FALSE, CR0_EQ};    // bits in common: not zero
    }
}

condition inverted(condition c) { return {c.bo ^ (BO_TRUE ^ BO_FALSE), c.bi}; }

// The opcode the body works with: absolute loads of metadata become ancillary opcodes.
u16 effective_code(const ::classic_insn& in)
{
    const u16 code = in.code;
    BUG_ON(code & ANC_OPCODE);  // the generic check lets no such opcode through
    switch (code) {
    case CL_LD_W_ABS: case CL_LD_H_ABS: case CL_LD_B_ABS: {
        const u32 n = in.k - CL_ANC_BASE;
        if (in.k >= CL_ANC_BASE && n < CL_ANC_MAX && n % 4 == 0)
            return u16(ANC_OPCODE + n);
        break;
    }
    }
    return code;
}

int unsupported(const ::classic_insn& in, unsigned i)
{
    if (__printk_ratelimit("bpf_jit_build_body"))
        pr_err("BPF filter opcode %04x (@%d) unsupported\n", in.code, int(i));
    return -ENOTSUPP;
}

// The saves (stw) or reloads (lwz) of the caller's registers that the filter uses, in the
// frame: the data pointer and length for packet loads, and the used scratch words.
void frame_registers(emitter& e, u32 seen, u32 (*access)(unsigned, unsigned, s32))
{
    if (seen & SEEN_DATA) {
        e.emit(access(R_DATA, R1, JIT_SAVE_R14));
        e.emit(access(R_HEADLEN, R1, JIT_SAVE_R15));
    }
    if (seen & SEEN_MEM)
        for (unsigned i = 0; i < 16; i++)
            if (seen & (1u << i))
                e.emit(access(r_mem(i), R1, jit_save_mem(i)));
}

}  // namespace

void bpf_jit_build_prologue(const ::classic_insn* filter, u32* image, codegen_context* ctx)
{
    emitter e(image, ctx);
    const u32 seen = ctx->seen;
    if (seen & (SEEN_DATA | SEEN_MEM)) {
        // The frame comes first: nothing may be stored below the stack pointer.
        e.emit(stwu(R1, R1, -JIT_FRAME));
        if (seen & SEEN_DATA) {
            e.emit(mflr(R0));
            e.emit(stw(R0, R1, JIT_SAVE_LR));
        }
        frame_registers(e, seen, stw);
    }
    if (seen & SEEN_DATA) {
        // The linear part: the whole length less what lies in pages.
        e.emit(lwz(R_TMP, R_SKB, SKB_PAGED_LEN));
        e.emit(lwz(R_HEADLEN, R_SKB, SKB_LEN));
        e.emit(subf(R_HEADLEN, R_TMP, R_HEADLEN));
        e.emit(lwz(R_DATA, R_SKB, SKB_DATA));
    }
    if (seen & SEEN_XREG)
        e.emit(li(R_X, 0));
    // A starts at 0 unless the first instruction sets all of it.
    const u16 first = effective_code(filter[0]);
    const bool sets_a = first == CL_RET_K || first == CL_LD_LEN || first == CL_LD_W_DATA ||
                        first == CL_LD_W_ABS || first == CL_LD_H_ABS || first == CL_LD_B_ABS ||
                        ((first & ANC_OPCODE) && first != ANC_OPCODE + CL_ANC_A_XOR_X);
    if (!sets_a)
        e.emit(li(R_A, 0));
}

void bpf_jit_build_epilogue(u32* image, codegen_context* ctx)
{
    emitter e(image, ctx);
    const u32 seen = ctx->seen;
    if (seen & (SEEN_DATA | SEEN_MEM)) {
        // Everything comes back from the frame before it is given up.
        if (seen & SEEN_DATA) {
            e.emit(lwz(R0, R1, JIT_SAVE_LR));
            e.emit(mtlr(R0));
        }
        frame_registers(e, seen, lwz);
        e.emit(addi(R1, R1, JIT_FRAME));
    }
    e.emit(BLR);
}

int bpf_jit_build_body(const ::classic_insn* filter, unsigned len, u32* image, codegen_context* ctx,
                       u32* addrs)
{
    emitter e(image, ctx);
    const u32 exit_addr = addrs[len];
    for (unsigned i = 0; i < len; i++) {
        const ::classic_insn& in = filter[i];
        const u32 k = in.k;
        addrs[i] = e.here();
        const u16 code = effective_code(in);

        // A branch that ends the filter with 0: to the code of the first return of 0 when
        // there is one, else over a result of 0 and a branch to the exit. `zero` is the
        // condition under which the filter ends.
        auto return_zero_if = [&](condition zero) -> bool {
            if (ctx->pc_ret0 != -1)
                return e.cond_branch(zero.bo, zero.bi, addrs[ctx->pc_ret0], i);
            const condition go_on = inverted(zero);
            e.emit(bc(go_on.bo, go_on.bi, 12));
            e.emit(li(R_RET, 0));
            return e.branch(exit_addr, i);
        };
        auto packet_load = [&](const helper_entries& h, bool indexed) -> bool {
            ctx->seen |= SEEN_DATA;
            if (indexed) {
                ctx->seen |= SEEN_XREG;
                e.load_const(R_TMP, entry_address(h.general));
                e.emit(mtlr(R_TMP));
                e.add_const(R_OFF, R_X, k);
            } else {
                void (*entry)() = s32(k) >= 0 ? h.positive : s32(k) >= CL_LINK_OFF ? h.negative : h.general;
                e.load_const(R_TMP, entry_address(entry));
                e.emit(mtlr(R_TMP));
                e.load_const(R_OFF, k);
            }
            e.emit(BLRL);
            return e.cond_branch(BO_TRUE, CR0_LT, exit_addr, i);
        };
        auto field_bits = [&](skb_bit_place place) {
            e.emit(lbz(R_A, R_SKB, place.offset));
            if (place.mask != u8(0xff << place.shift))
                e.emit(andi_dot(R_A, R_A, place.mask));
            if (place.shift)
                e.emit(srwi(R_A, R_A, place.shift));
        };

        bool ok = true;
        switch (code) {
        case CL_ADD_X: e.emit(add(R_A, R_A, R_X)); ctx->seen |= SEEN_XREG; break;
        case CL_SUB_X: e.emit(subf(R_A, R_X, R_A)); ctx->seen |= SEEN_XREG; break;
        case CL_MUL_X: e.emit(mullw(R_A, R_A, R_X)); ctx->seen |= SEEN_XREG; break;
        case CL_AND_X: e.emit(and_(R_A, R_A, R_X)); ctx->seen |= SEEN_XREG; break;
        case CL_OR_X: e.emit(or_(R_A, R_A, R_X)); ctx->seen |= SEEN_XREG; break;
        case CL_XOR_X: e.emit(xor_(R_A, R_A, R_X)); ctx->seen |= SEEN_XREG; break;
        case CL_LSH_X: e.emit(slw(R_A, R_A, R_X)); ctx->seen |= SEEN_XREG; break;
        case CL_RSH_X: e.emit(srw(R_A, R_A, R_X)); ctx->seen |= SEEN_XREG; break;
        case CL_ADD_K:
            if (k)
                e.add_const(R_A, R_A, k);
            break;
        case CL_SUB_K:
            if (k)
                e.add_const(R_A, R_A, u32(-k));
            break;
        case CL_MUL_K:
            if (k < 32768) {
                e.emit(mulli(R_A, R_A, s32(k)));
            } else {
                e.load_const(R_TMP, k);
                e.emit(mullw(R_A, R_A, R_TMP));
            }
            break;
        case CL_DIV_K:
            if (k == 1)
                break;
            e.load_const(R_TMP, k);
            e.emit(divwu(R_A, R_A, R_TMP));
            break;
        case CL_MOD_K:
            e.load_const(R_TMP2, k);
            e.emit(divwu(R_TMP, R_A, R_TMP2));
            e.emit(mullw(R_TMP, R_TMP2, R_TMP));
            e.emit(subf(R_A, R_TMP, R_A));
            break;
        case CL_DIV_X:
        case CL_MOD_X:
            ctx->seen |= SEEN_XREG;
            e.emit(cmplwi(R_X, 0));
            ok = return_zero_if({BO_TRUE, CR0_EQ});
            if (code == CL_DIV_X) {
                e.emit(divwu(R_A, R_A, R_X));
            } else {
                e.emit(divwu(R_TMP, R_A, R_X));
                e.emit(mullw(R_TMP, R_X, R_TMP));
                e.emit(subf(R_A, R_TMP, R_A));
            }
            break;
        case CL_AND_K:
            if (!(k >> 16)) {
                e.emit(andi_dot(R_A, R_A, k));
            } else {
                e.load_const(R_TMP, k);
                e.emit(and_(R_A, R_A, R_TMP));
            }
            break;
        case CL_OR_K:
        case CL_XOR_K:
            if (k & 0xffff)
                e.emit(code == CL_OR_K ? ori(R_A, R_A, k & 0xffff) : xori(R_A, R_A, k & 0xffff));
            if (k >> 16)
                e.emit(code == CL_OR_K ? oris(R_A, R_A, k >> 16) : xoris(R_A, R_A, k >> 16));
            break;
        case CL_LSH_K:
            if (k)
                e.emit(slwi(R_A, R_A, k));
            break;
        case CL_RSH_K:
            if (k)
                e.emit(srwi(R_A, R_A, k));
            break;
        case CL_NEG: e.emit(neg(R_A, R_A)); break;

        case CL_RET_K:
        case CL_RET_A:
            if (code == CL_RET_K) {
                e.load_const(R_RET, k);
                if (k == 0 && ctx->pc_ret0 == -1)
                    ctx->pc_ret0 = int(i);
            } else {
                e.emit(mr(R_RET, R_A));
            }
            if (i != len - 1) {
                if (ctx->seen)
                    ok = e.branch(exit_addr, i);
                else
                    e.emit(BLR);
            }
            break;
        case CL_TAX: e.emit(mr(R_X, R_A)); ctx->seen |= SEEN_XREG; break;
        case CL_TXA: e.emit(mr(R_A, R_X)); ctx->seen |= SEEN_XREG; break;

        case CL_LD_IMM: e.load_const(R_A, k); break;
        case CL_LDX_IMM: e.load_const(R_X, k); ctx->seen |= SEEN_XREG; break;
        case CL_LD_MEM:
        case CL_LDX_MEM:
            e.emit(mr(code == CL_LD_MEM ? R_A : R_X, r_mem(k & 15)));
            ctx->seen |= SEEN_MEM | (1u << (k & 15)) | (code == CL_LDX_MEM ? SEEN_XREG : 0);
            break;
        case CL_ST:
        case CL_STX:
            e.emit(mr(r_mem(k & 15), code == CL_ST ? R_A : R_X));
            ctx->seen |= SEEN_MEM | (1u << (k & 15)) | (code == CL_STX ? SEEN_XREG : 0);
            break;
        case CL_LD_LEN: e.emit(lwz(R_A, R_SKB, SKB_LEN)); break;
        case CL_LDX_LEN: e.emit(lwz(R_X, R_SKB, SKB_LEN)); ctx->seen |= SEEN_XREG; break;
        case CL_LD_W_DATA:
            // A = the word at k of the context record (the seccomp rewrite of absolute loads).
            if (k < 32768) {
                e.emit(lwz(R_A, R_SKB, s32(k)));
            } else {
                const s32 lo = s16(k & 0xffff);
                e.emit(addis(R_A, R_SKB, s32(((k - u32(lo)) >> 16) & 0xffff)));
                e.emit(lwz(R_A, R_A, lo));
            }
            break;

        case CL_LD_W_ABS: ok = packet_load(load_word, false); break;
        case CL_LD_H_ABS: ok = packet_load(load_half, false); break;
        case CL_LD_B_ABS: ok = packet_load(load_byte, false); break;
        case CL_LDX_MSH: ctx->seen |= SEEN_XREG; ok = packet_load(load_msh, false); break;
        case CL_LD_W_IND: ok = packet_load(load_word, true); break;
        case CL_LD_H_IND: ok = packet_load(load_half, true); break;
        case CL_LD_B_IND: ok = packet_load(load_byte, true); break;

        case ANC_OPCODE + CL_ANC_PROTOCOL: e.emit(lhz(R_A, R_SKB, SKB_PROTO)); break;
        case ANC_OPCODE + CL_ANC_MARK: e.emit(lwz(R_A, R_SKB, SKB_MARK)); break;
        case ANC_OPCODE + CL_ANC_QUEUE: e.emit(lhz(R_A, R_SKB, SKB_QUEUE)); break;
        case ANC_OPCODE + CL_ANC_HASH: e.emit(lwz(R_A, R_SKB, SKB_HASH)); break;
        case ANC_OPCODE + CL_ANC_VLAN_TAG: e.emit(lhz(R_A, R_SKB, SKB_VLAN_TAG)); break;
        case ANC_OPCODE + CL_ANC_PKTTYPE:
            field_bits(skb_header_bits([](skb_header_block& h) { h.pkttype = 7; }));
            break;
        case ANC_OPCODE + CL_ANC_VLAN_PRESENT:
            field_bits(skb_header_bits([](skb_header_block& h) { h.vlan_tagged = 1; }));
            break;
        case ANC_OPCODE + CL_ANC_IFINDEX:
        case ANC_OPCODE + CL_ANC_HATYPE:
            // A buffer with no device ends the filter with 0.
            e.emit(lwz(R_TMP, R_SKB, SKB_DEV));
            e.emit(cmplwi(R_TMP, 0));
            ok = return_zero_if({BO_TRUE, CR0_EQ});
            if (code == ANC_OPCODE + CL_ANC_IFINDEX)
                e.emit(lwz(R_A, R_TMP, DEV_IFINDEX));
            else
                e.emit(lhz(R_A, R_TMP, DEV_TYPE));
            break;
        case ANC_OPCODE + CL_ANC_CPU: e.emit(li(R_A, 0)); break;  // one processor
        case ANC_OPCODE + CL_ANC_A_XOR_X: e.emit(xor_(R_A, R_A, R_X)); ctx->seen |= SEEN_XREG; break;

        case CL_JA:
            if (k)
                ok = e.branch(addrs[i + 1 + k], i);
            break;
        case CL_JEQ_K: case CL_JGT_K: case CL_JGE_K: case CL_JSET_K:
        case CL_JEQ_X: case CL_JGT_X: case CL_JGE_X: case CL_JSET_X: {
            const u32 t = addrs[i + 1 + in.jt], f = addrs[i + 1 + in.jf];
            if (in.jt == in.jf) {
                if (in.jt)
                    ok = e.branch(t, i);
                break;
            }
            const bool with_x = code & 0x08;
            if (with_x)
                ctx->seen |= SEEN_XREG;
            if ((code & 0xf0) == 0x40) {  // bits in common
                if (with_x) {
                    e.emit(and_dot(R_TMP, R_A, R_X));
                } else if (k < 32768) {
                    e.emit(andi_dot(R_TMP, R_A, k));
                } else {
                    e.load_const(R_TMP, k);
                    e.emit(and_dot(R_TMP, R_A, R_TMP));
                }
            } else if (with_x) {
                e.emit(cmplw(R_A, R_X));
            } else if (k < 32768) {
                e.emit(cmplwi(R_A, k));
            } else {
                e.load_const(R_TMP, k);
                e.emit(cmplw(R_A, R_TMP));
            }
            const condition c = jump_condition(code);
            if (in.jt == 0) {
                const condition inv = inverted(c);
                ok = e.cond_branch(inv.bo, inv.bi, f, i);
            } else {
                ok = e.cond_branch(c.bo, c.bi, t, i);
                if (ok && in.jf)
                    ok = e.branch(f, i);
            }
            break;
        }
        default:
            return unsupported(in, i);
        }
        if (!ok)
            return -ERANGE;
    }
    addrs[len] = e.here();
    return 0;
}

// The load helpers' calls into C.
extern "C" int bpf_jit_skb_copy_bits(const skbuff* skb, int offset, void* to, int len)
{
    return skb_copy_bits(skb, offset, to, len);
}

extern "C" const u8* bpf_jit_skb_neg_pointer(const skbuff* skb, int offset, unsigned size)
{
    return bpf_skb_neg_offset_pointer(skb, offset, size);
}

void bpf_jit_compile_classic(bpf_prog* prog)
{
    const int enable = bpf_jit_settings.enable;
    if (!enable)
        return;
    const unsigned flen = prog->len;
    const ::classic_insn* filter = prog->classic();
    if (flen == 0 || flen > CLASSIC_MAXINSNS)
        return;
    auto* addrs = static_cast<u32*>(kzalloc((flen + 1) * sizeof(u32), GFP_KERNEL));
    if (!addrs)
        return;
    codegen_context ctx = {0, 0, -1};
    if (bpf_jit_build_body(filter, flen, nullptr, &ctx, addrs)) {
        kfree(addrs);
        return;
    }
    // The prologue and epilogue for what the body uses; the body's branches to the exit
    // find it after the prologue from the first writing pass on.
    bpf_jit_build_prologue(filter, nullptr, &ctx);
    bpf_jit_build_epilogue(nullptr, &ctx);
    const u32 size = ctx.idx * 4;
    auto* image = static_cast<u32*>(module_area_alloc(size));
    if (!image) {
        kfree(addrs);
        return;
    }
    memset(image, 0, size);  // the writing passes may come out shorter than the count
    for (int pass = 1; pass < 3; pass++) {
        ctx.idx = 0;
        bpf_jit_build_prologue(filter, image, &ctx);
        // Cannot fail: every branch form was measured in the counting pass.
        (void)bpf_jit_build_body(filter, flen, image, &ctx, addrs);
        bpf_jit_build_epilogue(image, &ctx);
        if (enable > 1)
            pr_info("Pass %d: shrink = %d, seen = 0x%x\n", pass, int(size - ctx.idx * 4), ctx.seen);
    }
    if (enable > 1) {
        pr_err("flen=%u proglen=%u pass=%u image=%pK from=%s pid=%d\n", flen, size, 3u,
               static_cast<void*>(image), current->comm, current->pid);
        print_hex_dump(KERN_ERR, "JIT code: ", DUMP_PREFIX_OFFSET, 16, 1, image, size, false);
    }
    const unsigned long start = reinterpret_cast<unsigned long>(image);
    flush_icache_range(start, start + size);
    prog->run_fn = reinterpret_cast<bpf_run_fn>(image);
    prog->flags |= BPF_PROG_COMPILED;
    kfree(addrs);
}

void bpf_jit_image_free(bpf_prog* prog)
{
    if (prog->flags & BPF_PROG_COMPILED)
        module_area_free(reinterpret_cast<void*>(prog->run_fn));
    bpf_prog_free_memory(prog);
}

}  // namespace varnu
