// Helper calls of programs that run on a socket buffer: packet bytes at an offset from the
// data or from a header, the cookie and owner of the buffer's socket, and the event output
// of a buffer with packet bytes appended.
//
// They run inside programs, under RCU with preemption off; the buffer is the program's
// context, so it is valid for the whole call.
#include <net/filter_helpers.h>
#include <net/sock.h>
#include <varnu/bpf.h>
#include <varnu/errno.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <varnu/user_namespace.h>

namespace varnu {

namespace {

const skbuff* arg_skb(u64 v) { return reinterpret_cast<const skbuff*>(uintptr_t(v)); }
void* arg_mem(u64 v) { return reinterpret_cast<void*>(uintptr_t(v)); }
u64 int_result(int v) { return u64(s64(v)); }

constexpr bpf_func_proto helper_record(bpf_helper_fn entry, bpf_result_kind result, bpf_arg_kind a1,
                               bpf_arg_kind a2 = ARG_NONE, bpf_arg_kind a3 = ARG_NONE,
                               bpf_arg_kind a4 = ARG_NONE, bpf_arg_kind a5 = ARG_NONE)
{
    return bpf_func_proto{entry, false, result, {a1, a2, a3, a4, a5}};
}

}  // namespace

u64 bpf_skb_load_bytes(u64 ctx, u64 offset, u64 to, u64 len, u64)
{
    const skbuff* skb = arg_skb(ctx);
    const u32 off = u32(offset), n = u32(len);
    void* dst = arg_mem(to);
    if (off <= SKB_HELPER_MAX_OFF) {
        if (u64(off) + n <= skb_headlen(skb)) {
            memcpy(dst, skb->data + off, n);
            return 0;
        }
        if (skb_copy_bits(skb, int(off), dst, int(n)) == 0)
            return 0;
    }
    memset(dst, 0, n);
    return int_result(-EFAULT);
}

u64 bpf_skb_load_bytes_relative(u64 ctx, u64 offset, u64 to, u64 len, u64 start_header)
{
    const skbuff* skb = arg_skb(ctx);
    const u32 off = u32(offset), n = u32(len);
    void* dst = arg_mem(to);
    const u8* base = nullptr;
    if (start_header == SKB_START_MAC_HEADER) {
        if (skb_mac_header_was_set(skb))
            base = skb_mac_header(skb);
    } else if (start_header == SKB_START_NET_HEADER) {
        base = skb_network_header(skb);
    }
    const u8* linear_end = skb->data + skb_headlen(skb);
    if (base && off <= SKB_HELPER_MAX_OFF && base >= skb->head && base <= linear_end &&
        u64(off) + n <= u64(linear_end - base)) {
        memcpy(dst, base + off, n);
        return 0;
    }
    memset(dst, 0, n);
    return int_result(-EFAULT);
}

u64 bpf_get_socket_cookie(u64 ctx, u64, u64, u64, u64)
{
    sock* sk = arg_skb(ctx)->sk;
    return sk ? sock_cookie_assign(sk) : 0;
}

u64 bpf_get_socket_uid(u64 ctx, u64, u64, u64, u64)
{
    const sock* sk = arg_skb(ctx)->sk;
    if (!sk || !sk_fullsock(sk))
        return u32(overflowuid);
    return from_kuid_munged(&init_user_ns, sk->sk_uid);
}

u64 bpf_skb_event_output(u64 ctx, u64 map, u64 flags, u64 data, u64 size)
{
    const u64 append = flags >> 32;
    if (append > SKB_OUTPUT_CTXLEN_MAX)
        return int_result(-EINVAL);
    if (append > arg_skb(ctx)->len)
        return int_result(-EFAULT);
    // No event buffers here: the output itself answers.
    return bpf_event_output(map, flags, data, size, append);
}

const bpf_func_proto bpf_skb_load_bytes_proto =
    helper_record(bpf_skb_load_bytes, RET_INT, ARG_CTX, ARG_ANY, ARG_UNINIT_MEM, ARG_SIZE);
const bpf_func_proto bpf_skb_load_bytes_relative_proto =
    helper_record(bpf_skb_load_bytes_relative, RET_INT, ARG_CTX, ARG_ANY, ARG_UNINIT_MEM, ARG_SIZE, ARG_ANY);
const bpf_func_proto bpf_get_socket_cookie_proto = helper_record(bpf_get_socket_cookie, RET_INT, ARG_CTX);
const bpf_func_proto bpf_get_socket_uid_proto = helper_record(bpf_get_socket_uid, RET_INT, ARG_CTX);
const bpf_func_proto bpf_skb_event_output_proto =
    helper_record(bpf_skb_event_output, RET_INT, ARG_CTX, ARG_MAP_PTR, ARG_ANY, ARG_MEM, ARG_SIZE_OR_ZERO);

}  // namespace varnu
