// Classic filter programs: the generic check, the scratch-memory load-before-store check,
// the conversion into internal instructions (packet loads through a cached fast path and the
// load routines below, metadata loads from the socket buffer and its device), and the
// kernel's creation of such programs.

#include <asm/bpf_jit.h>
#include <net/filter_packet.h>
#include <net/filter_stream_types.h>
#include <net/filter_route.h>
#include <net/flow_dissector.h>
#include <net/netlink.h>
#include <net/sk_msg.h>
#include <net/skb_bit_place.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/filter.h>
#include <varnu/gfp.h>
#include <varnu/netdevice.h>
#include <varnu/prandom.h>
#include <varnu/skbuff.h>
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

// One load of `S` bytes at `offset`: from the cached linear data when it is there, else
// copied out of the buffer. The value in the machine's order, or -EFAULT.
template <unsigned S>
u64 load_helper(const skbuff* skb, const u8* data, u32 headlen, int offset)
{
    u8 bytes[S];
    const u8* p;
    if (offset >= 0) {
        if (s64(headlen) - offset >= s64(S)) {
            p = data + offset;
        } else {
            if (skb_copy_bits(skb, offset, bytes, int(S)) < 0)
                return u64(s64(-EFAULT));
            p = bytes;
        }
    } else {
        p = bpf_skb_neg_offset_pointer(skb, offset, S);
        if (!p)
            return u64(s64(-EFAULT));
    }
    if constexpr (S == 1)
        return *p;
    else if constexpr (S == 2)
        return get_unaligned_be16(p);
    else
        return get_unaligned_be32(p);
}

const skbuff* ctx_skb(u64 ctx) { return reinterpret_cast<const skbuff*>(uintptr_t(ctx)); }

// The first attribute of type `type` among `len` bytes of attributes at `p`, or null. As
// nla_find, but packet data may sit at any offset, so each header is copied out first.
const u8* nlattr_find(const u8* p, u32 len, u32 type)
{
    while (len >= sizeof(nla_header)) {
        nla_header h;
        memcpy(&h, p, sizeof(h));
        if (h.attr_len < sizeof(nla_header) || h.attr_len > len)
            return nullptr;
        if (u32(h.attr_type & NLA_TYPE_BITS) == type)
            return p;
        const u32 step = u32(nla_round(h.attr_len));
        if (step >= len)
            return nullptr;
        p += step;
        len -= step;
    }
    return nullptr;
}

}  // namespace

u64 skb_load_helper_8(u64 skb, u64 data, u64 headlen, u64 offset, u64)
{
    return load_helper<1>(ctx_skb(skb), reinterpret_cast<const u8*>(uintptr_t(data)), u32(headlen), s32(offset));
}
u64 skb_load_helper_16(u64 skb, u64 data, u64 headlen, u64 offset, u64)
{
    return load_helper<2>(ctx_skb(skb), reinterpret_cast<const u8*>(uintptr_t(data)), u32(headlen), s32(offset));
}
u64 skb_load_helper_32(u64 skb, u64 data, u64 headlen, u64 offset, u64)
{
    return load_helper<4>(ctx_skb(skb), reinterpret_cast<const u8*>(uintptr_t(data)), u32(headlen), s32(offset));
}
u64 skb_load_helper_8_uncached(u64 ctx, u64 offset, u64, u64, u64)
{
    const skbuff* skb = ctx_skb(ctx);
    return load_helper<1>(skb, skb->data, skb_headlen(skb), s32(offset));
}
u64 skb_load_helper_16_uncached(u64 ctx, u64 offset, u64, u64, u64)
{
    const skbuff* skb = ctx_skb(ctx);
    return load_helper<2>(skb, skb->data, skb_headlen(skb), s32(offset));
}
u64 skb_load_helper_32_uncached(u64 ctx, u64 offset, u64, u64, u64)
{
    const skbuff* skb = ctx_skb(ctx);
    return load_helper<4>(skb, skb->data, skb_headlen(skb), s32(offset));
}

u64 skb_payload_offset_call(u64 ctx, u64, u64, u64, u64)
{
    return skb_payload_offset(ctx_skb(ctx));
}

u64 skb_find_nlattr_call(u64 ctx, u64 a, u64 x, u64, u64)
{
    const skbuff* skb = ctx_skb(ctx);
    const u32 A = u32(a);
    if (skb_is_nonlinear(skb) || skb->len < sizeof(nla_header) || A > skb->len - sizeof(nla_header))
        return 0;
    const u8* nla = nlattr_find(skb->data + A, skb->len - A, u32(x));
    return nla ? u64(nla - skb->data) : 0;
}

u64 skb_find_nested_nlattr_call(u64 ctx, u64 a, u64 x, u64, u64)
{
    const skbuff* skb = ctx_skb(ctx);
    const u32 A = u32(a);
    if (skb_is_nonlinear(skb) || skb->len < sizeof(nla_header) || A > skb->len - sizeof(nla_header))
        return 0;
    nla_header outer;
    memcpy(&outer, skb->data + A, sizeof(outer));
    if (outer.attr_len < sizeof(nla_header) || outer.attr_len > skb->len - A)
        return 0;
    const u8* nla = nlattr_find(skb->data + A + NLA_HEADER_SIZE, outer.attr_len - NLA_HEADER_SIZE, u32(x));
    return nla ? u64(nla - skb->data) : 0;
}

u64 raw_cpu_id_call(u64, u64, u64, u64, u64)
{
    return 0;  // one processor
}

u64 bpf_user_rnd_u32(u64, u64, u64, u64, u64)
{
    return prandom_u32();
}

namespace {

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
constexpr u8 alu64_k(u8 op) { return BPF_CLASS_ALU64 | op | BPF_SRC_K; }
constexpr u8 alu32_x(u8 op) { return BPF_CLASS_ALU | op | BPF_SRC_X; }
constexpr u8 alu64_x(u8 op) { return BPF_CLASS_ALU64 | op | BPF_SRC_X; }
constexpr u8 JMP_EXIT = BPF_CLASS_JMP | BPF_OP_EXIT;
constexpr u8 JMP_JA = BPF_CLASS_JMP | BPF_OP_JA;
constexpr u8 LDX_W = BPF_CLASS_LDX | BPF_MODE_MEM | BPF_SZ_W;
constexpr u8 STX_W = BPF_CLASS_STX | BPF_MODE_MEM | BPF_SZ_W;

s16 scratch_offset(u32 k) { return s16(-(s32(k) * 4 + 4)); }

constexpr u8 JMP_CALL = BPF_CLASS_JMP | BPF_OP_CALL;
// Pointers in the buffer are machine words.
constexpr u8 LDX_PTR = BPF_CLASS_LDX | BPF_MODE_MEM | (sizeof(void*) == 8 ? BPF_SZ_DW : BPF_SZ_W);

constexpr u8 ldx(unsigned size)
{
    return BPF_CLASS_LDX | BPF_MODE_MEM | (size == 1 ? BPF_SZ_B : size == 2 ? BPF_SZ_H : BPF_SZ_W);
}

#define SKB_OFF(field) s16(offsetof(skbuff, field))

template <typename F>
bpf_insn call_insn(F* fn)
{
    return bpf_make(JMP_CALL, 0, 0, 0, bpf_call_distance(fn));
}

unsigned load_size(u16 code)
{
    switch (code & 0x18) {
    case 0x00: return 4;
    case 0x08: return 2;
    default: return 1;
    }
}

bool is_packet_load(const ::classic_insn& in)
{
    switch (in.code) {
    case CL_LD_W_ABS: case CL_LD_H_ABS: case CL_LD_B_ABS:
        return in.k < CL_ANC_BASE;
    case CL_LD_W_IND: case CL_LD_H_IND: case CL_LD_B_IND: case CL_LDX_MSH:
        return true;
    }
    return false;
}

// A packet load of `size` bytes into R0 at k (absolute) or X + k (indexed). A failed load
// ends the program with 0. Both forms first try the linear data: the absolute one when k is
// not negative, the indexed one always (the 32-bit offset X + k, taken as unsigned, is in the
// linear data exactly where the slow path would find it there).
// For the IP header length (`msh`) the byte goes to X instead, and A is kept: the fast path
// loads straight into X, the slow path keeps A in X around the call.
void classic_ld_abs_convert(converter& c, unsigned size, bool indexed, u32 k, bool msh = false)
{
    using Fn = u64(u64, u64, u64, u64, u64);
    Fn* helper = size == 1 ? skb_load_helper_8 : size == 2 ? skb_load_helper_16 : skb_load_helper_32;
    const u8 dst = msh ? BPF_R7 : BPF_R0;
    // The slow path's length, for the jump over it.
    const s16 slow_len = s16(8 + (indexed && k ? 1 : 0) + (msh ? 4 : 0));
    if (indexed) {
        const int fast_len = 2 + (size > 1 ? 1 : 0) + 1;
        c.emit(bpf_make(alu32_x(BPF_OP_MOV), BPF_R2, BPF_R7, 0, 0));
        c.emit(bpf_make(alu32_k(BPF_OP_ADD), BPF_R2, 0, 0, s32(k)));
        c.emit(bpf_make(alu64_x(BPF_OP_MOV), BPF_R3, BPF_R9, 0, 0));
        c.emit(bpf_make(alu64_x(BPF_OP_SUB), BPF_R3, BPF_R2, 0, 0));
        c.emit(bpf_make(BPF_CLASS_JMP | BPF_OP_JSLT | BPF_SRC_K, BPF_R3, 0, s16(fast_len), s32(size)));
        c.emit(bpf_make(alu64_x(BPF_OP_ADD), BPF_R2, BPF_R8, 0, 0));
        c.emit(bpf_make(ldx(size), dst, BPF_R2, 0, 0));
        if (size > 1)
            c.emit(bpf_make(BPF_CLASS_ALU | BPF_OP_END | BPF_SRC_X, dst, 0, 0, s32(size * 8)));
        c.emit(bpf_make(JMP_JA, 0, 0, slow_len, 0));
    } else if (s32(k) >= 0) {
        // Fast path: enough linear data after k.
        const bool far = k > 32767;
        const int fast_len = (far ? 3 : 1) + (size > 1 ? 1 : 0) + 1;
        c.emit(bpf_make(alu64_x(BPF_OP_MOV), BPF_R2, BPF_R9, 0, 0));
        if (k)
            c.emit(bpf_make(alu64_k(BPF_OP_SUB), BPF_R2, 0, 0, s32(k)));
        c.emit(bpf_make(BPF_CLASS_JMP | BPF_OP_JSLT | BPF_SRC_K, BPF_R2, 0, s16(fast_len), s32(size)));
        if (far) {
            c.emit(bpf_make(alu64_x(BPF_OP_MOV), BPF_R2, BPF_R8, 0, 0));
            c.emit(bpf_make(alu64_k(BPF_OP_ADD), BPF_R2, 0, 0, s32(k)));
            c.emit(bpf_make(ldx(size), dst, BPF_R2, 0, 0));
        } else {
            c.emit(bpf_make(ldx(size), dst, BPF_R8, s16(k), 0));
        }
        if (size > 1)
            c.emit(bpf_make(BPF_CLASS_ALU | BPF_OP_END | BPF_SRC_X, dst, 0, 0, s32(size * 8)));
        c.emit(bpf_make(JMP_JA, 0, 0, slow_len, 0));
    }
    if (msh)
        c.emit(bpf_make(alu64_x(BPF_OP_MOV), BPF_R7, BPF_R0, 0, 0));
    c.emit(bpf_make(alu64_x(BPF_OP_MOV), BPF_R1, BPF_R6, 0, 0));
    c.emit(bpf_make(alu64_x(BPF_OP_MOV), BPF_R2, BPF_R8, 0, 0));
    c.emit(bpf_make(alu64_x(BPF_OP_MOV), BPF_R3, BPF_R9, 0, 0));
    if (indexed) {
        c.emit(bpf_make(alu64_x(BPF_OP_MOV), BPF_R4, BPF_R7, 0, 0));
        if (k)
            c.emit(bpf_make(alu64_k(BPF_OP_ADD), BPF_R4, 0, 0, s32(k)));
    } else {
        c.emit(bpf_make(alu64_k(BPF_OP_MOV), BPF_R4, 0, 0, s32(k)));
    }
    c.emit(call_insn(helper));
    c.emit(bpf_make(BPF_CLASS_JMP | BPF_OP_JSGE | BPF_SRC_K, BPF_R0, 0, 2, 0));
    c.emit(bpf_make(alu32_x(BPF_OP_XOR), BPF_R0, BPF_R0, 0, 0));
    c.emit(bpf_make(JMP_EXIT, 0, 0, 0, 0));
    if (msh) {
        // The byte to X, A back from X.
        c.emit(bpf_make(alu64_x(BPF_OP_MOV), BPF_R2, BPF_R7, 0, 0));
        c.emit(bpf_make(alu64_x(BPF_OP_MOV), BPF_R7, BPF_R0, 0, 0));
        c.emit(bpf_make(alu64_x(BPF_OP_MOV), BPF_R0, BPF_R2, 0, 0));
    }
}

// A metadata load: R0 from the buffer or its device, or the result of a routine.
void classic_ancillary_convert(converter& c, u32 k)
{
    using Fn = u64(u64, u64, u64, u64, u64);
    auto field = [&](unsigned size, s16 off) { c.emit(bpf_make(ldx(size), BPF_R0, BPF_R6, off, 0)); };
    auto from_be16 = [&] { c.emit(bpf_make(BPF_CLASS_ALU | BPF_OP_END | BPF_SRC_X, BPF_R0, 0, 0, 16)); };
    auto bits = [&](skb_bit_place b) {
        field(1, b.offset);
        if (b.mask != u8(0xff << b.shift))
            c.emit(bpf_make(alu32_k(BPF_OP_AND), BPF_R0, 0, 0, b.mask));
        if (b.shift)
            c.emit(bpf_make(alu32_k(BPF_OP_RSH), BPF_R0, 0, 0, b.shift));
    };
    auto device = [&](unsigned size, s16 off) {
        c.emit(bpf_make(LDX_PTR, BPF_R2, BPF_R6, SKB_OFF(dev), 0));
        c.emit(bpf_make(BPF_CLASS_JMP | BPF_OP_JNE | BPF_SRC_K, BPF_R2, 0, 1, 0));
        c.emit(bpf_make(JMP_EXIT, 0, 0, 0, 0));
        c.emit(bpf_make(ldx(size), BPF_R0, BPF_R2, off, 0));
    };
    auto call = [&](Fn* fn) {
        c.emit(bpf_make(alu64_x(BPF_OP_MOV), BPF_R1, BPF_R6, 0, 0));
        c.emit(bpf_make(alu64_x(BPF_OP_MOV), BPF_R2, BPF_R0, 0, 0));
        c.emit(bpf_make(alu64_x(BPF_OP_MOV), BPF_R3, BPF_R7, 0, 0));
        c.emit(call_insn(fn));
    };
    switch (k - CL_ANC_BASE) {
    case CL_ANC_PROTOCOL:
        field(2, SKB_OFF(hdr.proto));
        from_be16();
        break;
    case CL_ANC_PKTTYPE:
        bits(skb_header_bits([](skb_header_block& h) { h.pkttype = 7; }));
        break;
    case CL_ANC_IFINDEX:
        device(4, s16(offsetof(net_device, ifindex)));
        break;
    case CL_ANC_NLATTR:
        call(skb_find_nlattr_call);
        break;
    case CL_ANC_NLATTR_NESTED:
        call(skb_find_nested_nlattr_call);
        break;
    case CL_ANC_MARK:
        field(4, SKB_OFF(hdr.mark));
        break;
    case CL_ANC_QUEUE:
        field(2, SKB_OFF(queue_index));
        break;
    case CL_ANC_HATYPE:
        device(2, s16(offsetof(net_device, type)));
        break;
    case CL_ANC_HASH:
        field(4, SKB_OFF(hdr.hash));
        break;
    case CL_ANC_CPU:
        call(raw_cpu_id_call);
        break;
    case CL_ANC_A_XOR_X:
        c.emit(bpf_make(alu32_x(BPF_OP_XOR), BPF_R0, BPF_R7, 0, 0));
        break;
    case CL_ANC_VLAN_TAG:
        field(2, SKB_OFF(hdr.vlan_tag));
        break;
    case CL_ANC_VLAN_PRESENT:
        bits(skb_header_bits([](skb_header_block& h) { h.vlan_tagged = 1; }));
        break;
    case CL_ANC_PAYLOAD_OFFSET:
        call(skb_payload_offset_call);
        break;
    case CL_ANC_RANDOM:
        call(bpf_user_rnd_u32);
        break;
    case CL_ANC_VLAN_PROTO:
        field(2, SKB_OFF(hdr.vlan_tpid));
        from_be16();
        break;
    }
}

// One pass. addrs (writing pass) has len + 1 entries: the end of the program follows the
// last instruction.
bool needs_packet_loads(const ::classic_insn* f, unsigned len)
{
    for (unsigned pc = 0; pc < len; pc++)
        if (is_packet_load(f[pc]))
            return true;
    return false;
}

int convert_pass(const ::classic_insn* f, unsigned len, bpf_insn* out, const unsigned* addrs,
                 unsigned* starts, unsigned* out_len, u32* stack_depth)
{
    converter c(out, addrs);
    c.emit(bpf_make(alu32_x(BPF_OP_XOR), BPF_R0, BPF_R0, 0, 0));
    c.emit(bpf_make(alu32_x(BPF_OP_XOR), BPF_R7, BPF_R7, 0, 0));
    c.emit(bpf_make(alu64_x(BPF_OP_MOV), BPF_R6, BPF_R1, 0, 0));
    if (needs_packet_loads(f, len)) {
        // The linear data's start and length, kept for the packet loads' fast path.
        c.emit(bpf_make(LDX_PTR, BPF_R8, BPF_R6, SKB_OFF(data), 0));
        c.emit(bpf_make(ldx(4), BPF_R9, BPF_R6, SKB_OFF(len), 0));
        c.emit(bpf_make(ldx(4), BPF_R2, BPF_R6, SKB_OFF(paged_len), 0));
        c.emit(bpf_make(alu32_x(BPF_OP_SUB), BPF_R9, BPF_R2, 0, 0));
    }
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
        case CL_LD_W_ABS: case CL_LD_H_ABS: case CL_LD_B_ABS:
            if (in.k >= CL_ANC_BASE)
                classic_ancillary_convert(c, in.k);
            else
                classic_ld_abs_convert(c, load_size(code), false, in.k);
            break;
        case CL_LD_W_IND: case CL_LD_H_IND: case CL_LD_B_IND:
            classic_ld_abs_convert(c, load_size(code), true, in.k);
            break;
        case CL_LD_LEN:
        case CL_LDX_LEN:
            c.emit(bpf_make(ldx(4), code == CL_LD_LEN ? BPF_R0 : BPF_R7, BPF_R6, SKB_OFF(len), 0));
            break;
        case CL_LDX_MSH:
            classic_ld_abs_convert(c, 1, false, in.k, true);
            c.emit(bpf_make(alu32_k(BPF_OP_AND), BPF_R7, 0, 0, 0x0f));
            c.emit(bpf_make(alu32_k(BPF_OP_LSH), BPF_R7, 0, 0, 2));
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

}  // namespace

const u8* bpf_skb_neg_offset_pointer(const skbuff* skb, int offset, unsigned size)
{
    const u8* ptr = nullptr;
    if (offset >= CL_NET_OFF)
        ptr = skb_network_header(skb) + (offset - CL_NET_OFF);
    else if (offset >= CL_LINK_OFF)
        ptr = skb_mac_header(skb) + (offset - CL_LINK_OFF);
    if (ptr && ptr >= skb->head && ptr + size <= skb->tail)
        return ptr;
    return nullptr;
}

void classic_copy_free(classic_prog_copy* copy)
{
    if (!copy)
        return;
    kfree(copy->filter);
    kfree(copy);
}

int classic_prog_save_copy(bpf_prog* prog, u16 len)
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
    prog->classic_source = copy;
    return 0;
}

void filter_prog_release(bpf_prog* prog)
{
    if (prog->type == BPF_PROGTYPE_SOCKET_FILTER) {
        bpf_prog_put(prog);  // loaded through the bpf system call: others may hold it too
        return;
    }
    classic_copy_free(prog->classic_source);
    prog->classic_source = nullptr;
    bpf_prog_free(prog);
}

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
        *seen_packet_load = needs_packet_loads(f, len);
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
    prog->run_fn = nullptr;
    prog->flags &= u16(~BPF_PROG_COMPILED);
    const unsigned len = prog->len;
    int err = classic_prog_check(prog->classic(), len);
    if (!err && caller_check)
        err = caller_check(prog->classic(), len);
    if (!err) {
        // Compiled to machine code, the program keeps its classic instructions; anything
        // the compiler leaves is converted for the interpreter.
        bpf_jit_compile_classic(prog);
        if (prog->flags & BPF_PROG_COMPILED)
            return prog;
    }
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
        err = classic_prog_convert(dup, len, prog->insns, &written, nullptr);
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
        int err = classic_prog_save_copy(prog, u16(len));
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

unsigned skb_gen_ld_abs(const bpf_insn* orig, bpf_insn* insn_buf)
{
    using Fn = u64(u64, u64, u64, u64, u64);
    const unsigned size = (orig->code & 0x18) == BPF_SZ_B ? 1 : (orig->code & 0x18) == BPF_SZ_H ? 2 : 4;
    Fn* helper = size == 1 ? skb_load_helper_8_uncached
                 : size == 2 ? skb_load_helper_16_uncached
                             : skb_load_helper_32_uncached;
    bpf_insn* p = insn_buf;
    if ((orig->code & 0xe0) == BPF_MODE_ABS) {
        *p++ = bpf_make(alu64_k(BPF_OP_MOV), BPF_R2, 0, 0, orig->imm);
    } else {
        *p++ = bpf_make(alu64_x(BPF_OP_MOV), BPF_R2, bpf_src(*orig), 0, 0);
        if (orig->imm)
            *p++ = bpf_make(alu64_k(BPF_OP_ADD), BPF_R2, 0, 0, orig->imm);
    }
    *p++ = bpf_make(alu64_x(BPF_OP_MOV), BPF_R1, BPF_R6, 0, 0);
    *p++ = call_insn(helper);
    *p++ = bpf_make(BPF_CLASS_JMP | BPF_OP_JSGE | BPF_SRC_K, BPF_R0, 0, 2, 0);
    *p++ = bpf_make(alu32_x(BPF_OP_XOR), BPF_R0, BPF_R0, 0, 0);
    *p++ = bpf_make(JMP_EXIT, 0, 0, 0, 0);
    return unsigned(p - insn_buf);
}

// The helpers that move or resize the packet data a program may point into: after a call
// of one of them the verifier forgets every packet pointer. A helper missing here lets a
// program read through a stale pointer, so every helper that changes the geometry is listed.
bool helper_changes_packet_data(bpf_helper_fn entry)
{
    const bpf_helper_fn movers[] = {
        bpf_skb_vlan_push,  bpf_skb_vlan_pop,   bpf_skb_store_bytes, bpf_skb_change_head,
        bpf_skb_change_tail, bpf_skb_pull_data, bpf_clone_redirect,  bpf_l3_csum_replace,
        bpf_skb_change_proto, bpf_skb_adjust_room,
        bpf_l4_csum_replace, bpf_xdp_adjust_head, bpf_xdp_adjust_meta, bpf_xdp_adjust_tail,
        sk_skb_change_head, sk_skb_change_tail, sk_skb_pull_data,
        bpf_msg_pull_data, bpf_msg_push_data, bpf_msg_pop_data, bpf_lwt_in_push_encap,
        bpf_lwt_seg6_store_bytes, bpf_lwt_seg6_adjust_srh, bpf_lwt_seg6_action,
    };
    for (bpf_helper_fn m : movers)
        if (m == entry)
            return true;
    return false;
}

}  // namespace varnu
