// The reuseport selection program type (type 21): what such a program may call, its 40-byte
// context record and how context loads become loads of the kernel's record, the selection
// helper, the run from a group's socket selection, and attaching programs to a group.
//
// The program runs under RCU in the receive path; the socket it selects comes from a
// reuseport socket array, whose sockets are freed through RCU, so the pointer stays valid
// until the caller is done with it.
#include <net/filter_helpers.h>
#include <net/filter_prog_types.h>
#include <net/reuseport_prog.h>
#include <net/sock.h>
#include <net/sock_filter.h>
#include <net/sock_reuseport.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/socket.h>
#include <varnu/bpf_helpers.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/filter.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

// Offsets of the user's context record.
constexpr int RCTX_DATA = offsetof(::reuseport_context, data);
constexpr int RCTX_DATA_END = offsetof(::reuseport_context, data_end);
constexpr int RCTX_LEN = offsetof(::reuseport_context, length);
constexpr int RCTX_ETH_PROTOCOL = offsetof(::reuseport_context, link_protocol);
constexpr int RCTX_IP_PROTOCOL = offsetof(::reuseport_context, ip_protocol);
constexpr int RCTX_BIND_INANY = offsetof(::reuseport_context, bound_to_any);
constexpr int RCTX_HASH = offsetof(::reuseport_context, flow_hash);
static_assert(RCTX_LEN == 16 && RCTX_HASH == 32);
// The hash occupies bytes 32 to 35 and the record ends at 40, so the last 4 bytes are padding,
// which reuseport_access_ok refuses to let a program read.
static_assert(RCTX_HASH + 8 == REUSEPORT_CTX_SIZE);

// Width of a pointer load from the kernel's records, chosen so that the rewritten loads are right
// on both 32-bit and 64-bit builds.
constexpr u8 SZ_PTR = sizeof(void*) == 8 ? BPF_SZ_DW : BPF_SZ_W;

sk_reuseport_kern* arg_kern(u64 v) { return reinterpret_cast<sk_reuseport_kern*>(uintptr_t(v)); }
// Helpers return a 64-bit register, so a negative error is sign-extended first: -2 becomes
// 0xfffffffffffffffe and the program still reads it as -2.
u64 int_result(int v) { return u64(s64(v)); }

const bpf_func_proto load_bytes_proto = {sk_reuseport_load_bytes, false, RET_INT,
                                         {ARG_CTX, ARG_ANY, ARG_UNINIT_MEM, ARG_SIZE, ARG_NONE}};
const bpf_func_proto load_bytes_relative_proto = {sk_reuseport_load_bytes_relative, false, RET_INT,
                                                  {ARG_CTX, ARG_ANY, ARG_UNINIT_MEM, ARG_SIZE, ARG_ANY}};
const bpf_func_proto select_reuseport_proto = {bpf_sk_select_reuseport, false, RET_INT,
                                               {ARG_CTX, ARG_MAP_PTR, ARG_MAP_KEY, ARG_ANY, ARG_NONE}};

// Gives 0 for a socket that is in no group, which bpf_sk_select_reuseport treats as having no id.
// The group hangs off an RCU pointer, so call this inside a read section.
u32 group_id_of(const sock* sk)
{
    auto* g = static_cast<const reuseport_group*>(rcu_dereference(sk->sk_reuseport_cb));
    return g ? READ_ONCE(g->group_id) : 0;
}

// All three tests must hold: a TCP or UDP socket over IPv4 or IPv6. Only the selection program
// type is held to this at attach time; socket filters are not.
bool selectable_socket(const sock* sk)
{
    return (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_DGRAM) &&
           (sk->sk_protocol == IPPROTO_TCP || sk->sk_protocol == IPPROTO_UDP) &&
           (sk->sk_family == AF_INET || sk->sk_family == AF_INET6);
}

#define KERN_FIELD(f) s16(offsetof(sk_reuseport_kern, f))

}  // namespace

// The program's context is the sk_reuseport_kern record, while the generic helper expects a
// buffer, so the wrapper passes on the record's buffer and returns the helper's result unchanged.
u64 sk_reuseport_load_bytes(u64 ctx, u64 offset, u64 to, u64 len, u64)
{
    return bpf_skb_load_bytes(u64(uintptr_t(arg_kern(ctx)->skb)), offset, to, len, 0);
}

u64 sk_reuseport_load_bytes_relative(u64 ctx, u64 offset, u64 to, u64 len, u64 start_header)
{
    return bpf_skb_load_bytes_relative(u64(uintptr_t(arg_kern(ctx)->skb)), offset, to, len, start_header);
}

// Leaves the chosen socket in the run's record instead of returning it; reuseport_prog_run picks
// it up once the program ends. Only success writes selected_sk, so a failed call keeps an earlier
// selection and a later success replaces it.
u64 bpf_sk_select_reuseport(u64 ctx, u64 map, u64 key, u64, u64)
{
    sk_reuseport_kern* kern = arg_kern(ctx);
    auto* m = reinterpret_cast<bpf_map*>(uintptr_t(map));
    auto* sk = static_cast<sock*>(m->ops->lookup(m, reinterpret_cast<const void*>(uintptr_t(key))));
    if (!sk)
        return int_result(-ENOENT);
    // The map may hold sockets of several groups, so the ids must match. With record id 7, a
    // socket of group 7 passes, while one that has left its group reads as 0 and takes the error
    // branch.
    if (group_id_of(sk) != kern->reuseport_id) {
        // A socket of another group: say how it differs from the one the packet came to.
        if (!kern->reuseport_id)
            return int_result(-ENOENT);
        if (sk->sk_protocol != kern->sk->sk_protocol)
            return int_result(-EPROTOTYPE);
        if (sk->sk_family != kern->sk->sk_family)
            return int_result(-EAFNOSUPPORT);
        // Same protocol and family but still another group, for example one bound to a different
        // port.
        return int_result(-EBADFD);
    }
    kern->selected_sk = sk;
    return 0;
}

const bpf_func_proto* reuseport_helper_set(s32 func_id, const bpf_prog* prog)
{
    switch (func_id) {
    case BPF_HELPER_SKB_LOAD_BYTES: return &load_bytes_proto;
    case BPF_HELPER_SKB_LOAD_BYTES_RELATIVE: return &load_bytes_relative_proto;
    case BPF_HELPER_SK_SELECT_REUSEPORT: return &select_reuseport_proto;
    default: return base_helper_set(func_id, prog, true);
    }
}

bool reuseport_access_ok(int off, int size, ctx_access_type type, const bpf_prog*, ctx_access_info* info)
{
    // Only aligned reads inside the record pass: 4 bytes at offset 18 fail because 18 % 4 is 2,
    // and 8 bytes at 36 fail because they would end at 44.
    if (type != CTX_ACCESS_READ || off < 0 || size <= 0 || off + size > REUSEPORT_CTX_SIZE || off % size)
        return false;
    switch (off) {
    case RCTX_DATA:
        if (size != 8)
            return false;
        // Typing the result as a packet pointer makes the verifier demand a comparison with
        // data_end before the program reads through it.
        info->result_type = REG_PKT;
        return true;
    case RCTX_DATA_END:
        if (size != 8)
            return false;
        info->result_type = REG_PKT_END;
        return true;
    case RCTX_HASH:
        // The hash can only be read whole; no field_bytes is set, so there is no narrower form.
        return size == 4;
    default:
        break;
    }
    if (off >= RCTX_ETH_PROTOCOL && off < RCTX_ETH_PROTOCOL + 4) {
        if (size != 2 && size != 4)
            return false;
    } else if (off < RCTX_LEN || off >= RCTX_BIND_INANY + 4 || size > 4) {
        return false;  // inside the packet pointers, or the padding after the hash
    }
    info->field_bytes = 4;  // the rest read whole or in part
    return true;
}

// Writes the replacement instructions to insn_buf and returns how many there are; target_size
// reports the width really loaded. The cases match the start of a field only. Two-step loads use
// dst for the intermediate buffer pointer, which needs no spare register because dst is
// overwritten anyway.
u32 reuseport_ctx_convert(ctx_access_type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog*, u32* target_size)
{
    using namespace bpf_asm;
    const u8 dst = bpf_dst(*insn), src = bpf_src(*insn);
    bpf_insn* p = insn_buf;
    // A field of the buffer, through the record's buffer pointer.
    auto skb_field = [&](u8 code, s16 at, u32 bytes) {
        *p++ = ldx_mem(SZ_PTR, dst, src, KERN_FIELD(skb));
        *p++ = ldx_mem(code, dst, dst, at);
        *target_size = bytes;
    };
    switch (insn->off) {
    case RCTX_DATA: skb_field(SZ_PTR, s16(offsetof(skbuff, data)), sizeof(void*)); break;
    case RCTX_DATA_END:
        *p++ = ldx_mem(SZ_PTR, dst, src, KERN_FIELD(data_end));
        *target_size = sizeof(void*);
        break;
    case RCTX_LEN: skb_field(BPF_SZ_W, s16(offsetof(skbuff, len)), 4); break;
    case RCTX_ETH_PROTOCOL: skb_field(BPF_SZ_H, s16(offsetof(skbuff, hdr.proto)), 2); break;
    case RCTX_IP_PROTOCOL:
        *p++ = ldx_mem(BPF_SZ_W, dst, src, KERN_FIELD(ip_protocol));
        *target_size = 4;
        break;
    case RCTX_BIND_INANY:
        *p++ = ldx_mem(BPF_SZ_W, dst, src, KERN_FIELD(bind_inany));
        *target_size = 4;
        break;
    case RCTX_HASH:
        *p++ = ldx_mem(BPF_SZ_W, dst, src, KERN_FIELD(hash));
        *target_size = 4;
        break;
    default:
        // Zero instructions tells the caller that the offset has no conversion.
        return 0;
    }
    return u32(p - insn_buf);
}

const bpf_verifier_ops reuseport_verifier_ops = {
    reuseport_helper_set,
    reuseport_access_ok,
    nullptr,
    nullptr,
    reuseport_ctx_convert,
};

const bpf_prog_ops reuseport_prog_ops = {};

// Builds the record on the stack, so each run has its own selection and nothing carries over
// between packets. The caller must hold the RCU read lock until it has finished with the returned
// socket.
sock* reuseport_prog_run(const reuseport_group* group, sock* sk, const bpf_prog* prog, skbuff* skb, u32 hash)
{
    sk_reuseport_kern kern{};
    kern.skb = skb;
    kern.sk = sk;
    kern.selected_sk = nullptr;
    // Only the linear part of the buffer is directly readable; bytes in fragments must be fetched
    // with the load helpers.
    kern.data_end = skb->data + skb_headlen(skb);
    kern.hash = hash;
    kern.reuseport_id = READ_ONCE(group->group_id);
    kern.bind_inany = group->bind_inany;
    kern.ip_protocol = sk->sk_protocol;
    const u32 verdict = bpf_prog_run(prog, &kern);
    // Both conditions matter: a verdict other than 1 discards a selection already made, and
    // verdict 1 without a successful selection still yields null.
    return verdict == 1 ? kern.selected_sk : nullptr;
}

// Accepts null. The selection type is dropped as a plain program reference; every other type goes
// through the socket-filter release.
void reuseport_prog_release(bpf_prog* prog)
{
    if (!prog)
        return;
    if (prog->type == BPF_PROGTYPE_SK_REUSEPORT)
        bpf_prog_put(prog);
    else
        filter_prog_release(prog);
}

int sk_reuseport_attach_classic(const classic_prog_kdesc* desc, sock* sk)
{
    bpf_prog* prog = sk_classic_filter_from_user(desc, sk);
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    // The group takes over the program only when attaching succeeds. If the size limit or the
    // attach fails, it still belongs to this function and is released below.
    int err = filter_prog_size(prog->len) > unsigned(sysctl_optmem_max) ? -ENOMEM : reuseport_attach_prog(sk, prog);
    if (err)
        filter_prog_release(prog);
    return err;
}

int sk_reuseport_attach_loaded(int fd, sock* sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    // The descriptor may hold either of two program types. -EINVAL from the first lookup leads to
    // a second try with the selection type; any other error is returned as it is.
    bpf_prog* prog = bpf_prog_get_type_dev(fd, BPF_PROGTYPE_SOCKET_FILTER, false);
    if (IS_ERR(prog) && PTR_ERR(prog) == -EINVAL)
        prog = bpf_prog_get_type_dev(fd, BPF_PROGTYPE_SK_REUSEPORT, false);
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    int err = 0;
    if (prog->type == BPF_PROGTYPE_SK_REUSEPORT) {
        if (!selectable_socket(sk))
            err = -ENOTSUPP;
    } else if (filter_prog_size(prog->len) > unsigned(sysctl_optmem_max)) {
        err = -ENOMEM;
    }
    if (!err)
        err = reuseport_attach_prog(sk, prog);
    // The lookup took a reference. On success the group keeps it, on failure it is dropped here.
    if (err)
        bpf_prog_put(prog);
    return err;
}

}  // namespace varnu
