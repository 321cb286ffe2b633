// The socket-operations program type (type 13) as the verifier sees it: TCP events handed to
// a cgroup's program over the 192-byte socket-operations context. Beside the event and its
// arguments, the context shows the socket's addresses and ports and the TCP socket's
// counters; the TCP fields (and the transmit hash) are read through the record's full-socket
// flag, so that a request or time-wait socket yields 0 instead of a read past its end.
#include <net/bpf_sk_storage.h>
#include <net/bpf_sock_views.h>
#include <net/filter_prog_types.h>
#include <net/filter_sock.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/bpf_cgroup_storage.h>
#include <varnu/bpf_helpers.h>
#include <varnu/errno.h>

namespace varnu {

namespace {

#define OPS_FIELD(f) s16(offsetof(sock_ops_hook_state, f))

// Offsets of the context.
constexpr int OPS_OP = offsetof(::sock_ops_context, op);
constexpr int OPS_ARGS = offsetof(::sock_ops_context, args);
constexpr int OPS_ARGS_END = OPS_ARGS + sizeof(::sock_ops_context::args);
constexpr int OPS_FAMILY = offsetof(::sock_ops_context, family);
constexpr int OPS_REMOTE_IP4 = offsetof(::sock_ops_context, peer_addr4);
constexpr int OPS_LOCAL_IP4 = offsetof(::sock_ops_context, local_addr4);
constexpr int OPS_REMOTE_IP6 = offsetof(::sock_ops_context, peer_addr6);
constexpr int OPS_LOCAL_IP6 = offsetof(::sock_ops_context, local_addr6);
constexpr int OPS_REMOTE_PORT = offsetof(::sock_ops_context, peer_port);
constexpr int OPS_LOCAL_PORT = offsetof(::sock_ops_context, local_port);
constexpr int OPS_IS_FULLSOCK = offsetof(::sock_ops_context, is_fullsock);
constexpr int OPS_CWND = offsetof(::sock_ops_context, cong_window);
constexpr int OPS_CB_FLAGS = offsetof(::sock_ops_context, cb_flags);
constexpr int OPS_STATE = offsetof(::sock_ops_context, state);
constexpr int OPS_TCP_END = offsetof(::sock_ops_context, tx_hash);
constexpr int OPS_TXHASH = offsetof(::sock_ops_context, tx_hash);
constexpr int OPS_BYTES_RECEIVED = offsetof(::sock_ops_context, bytes_rcvd);
constexpr int OPS_BYTES_ACKED = offsetof(::sock_ops_context, bytes_acked);
constexpr int OPS_SK = offsetof(::sock_ops_context, sk);
static_assert(OPS_ARGS_END == 20 && OPS_FAMILY == 20 && OPS_LOCAL_IP6 == 48 && OPS_IS_FULLSOCK == 72 && OPS_CWND == 76 &&
              OPS_CB_FLAGS == 84 && OPS_STATE == 88 && OPS_TXHASH == 164 && OPS_BYTES_RECEIVED == 168 &&
              OPS_SK == 184);
static_assert(OPS_SK + 8 == SOCK_OPS_CTX_SIZE);

// The TCP view's offset of a context TCP field: the same fields in the same order, with the
// callback flags and the state between the smoothed and the minimum round-trip time.
int tcp_view_offset_of(int off)
{
    if (off == OPS_BYTES_RECEIVED)
        return 80;
    if (off == OPS_BYTES_ACKED)
        return 88;
    if (off < OPS_CB_FLAGS)
        return off - OPS_CWND;
    return off - OPS_CWND - 8;
}

// Where a field read through the full-socket flag lives in the socket: false when `off` is
// not one.
bool fullsock_field(int off, s16* at, u8* bytes)
{
    if (off == OPS_CB_FLAGS) {
        *at = s16(offsetof(tcp_sock, sock_ops_cb_mask));
        *bytes = 1;
        return true;
    }
    if (off == OPS_TXHASH) {
        *at = s16(offsetof(sock, sk_txhash));
        *bytes = 4;
        return true;
    }
    if (off == OPS_SK) {
        *at = -1;  // the socket pointer itself
        *bytes = sizeof(void*);
        return true;
    }
    if (off == OPS_STATE || off < OPS_CWND || (off >= OPS_TCP_END && off != OPS_BYTES_RECEIVED && off != OPS_BYTES_ACKED))
        return false;
    return tcp_view_field_at(tcp_view_offset_of(off), at, bytes);
}

// A register that is neither of the instruction's two.
u8 scratch_reg(u8 a, u8 b)
{
    u8 r = BPF_R9;
    while (r == a || r == b)
        r--;
    return r;
}

u64 sock_ops_cookie(u64 ctx, u64, u64, u64, u64)
{
    sock* sk = reinterpret_cast<sock_ops_hook_state*>(uintptr_t(ctx))->sk;
    return sk ? sock_cookie_assign(sk) : 0;
}

u64 sock_ops_cb_flags_set(u64 ctx, u64 flags, u64, u64, u64)
{
    auto* ops = reinterpret_cast<sock_ops_hook_state*>(uintptr_t(ctx));
    if (!ops->is_fullsock)
        return u64(s64(-EINVAL));
    tcp_sk(ops->sk)->sock_ops_cb_mask = u8(flags & 0xf);
    return flags & ~u64(0xf);
}

const bpf_func_proto sock_ops_cookie_proto = {sock_ops_cookie, false, RET_INT,
                                             {ARG_CTX, ARG_NONE, ARG_NONE, ARG_NONE, ARG_NONE}};
const bpf_func_proto sock_ops_cb_flags_set_proto = {sock_ops_cb_flags_set, false, RET_INT,
                                                   {ARG_CTX, ARG_ANY, ARG_NONE, ARG_NONE, ARG_NONE}};
// Socket maps are not part of this system: their helpers are offered as empty records, which
// the verifier refuses as a misconfigured subsystem.
const bpf_func_proto sock_map_absent_proto = {nullptr, false, RET_INT, {ARG_NONE, ARG_NONE, ARG_NONE, ARG_NONE, ARG_NONE}};

}  // namespace

const bpf_func_proto* sock_ops_helper_set(s32 func_id, const bpf_prog* prog)
{
    switch (func_id) {
    case BPF_HELPER_GET_SOCKET_COOKIE: return &sock_ops_cookie_proto;
    case BPF_HELPER_SOCK_OPS_CB_FLAGS_SET: return &sock_ops_cb_flags_set_proto;
    case BPF_HELPER_SETSOCKOPT: return &bpf_setsockopt_proto;
    case BPF_HELPER_GETSOCKOPT: return &bpf_getsockopt_proto;
    case BPF_HELPER_GET_LOCAL_STORAGE: return &bpf_get_local_storage_proto;
    case BPF_HELPER_TCP_SOCK: return &bpf_tcp_sock_proto;
    case BPF_HELPER_SK_STORAGE_GET: return &bpf_sk_storage_get_proto;
    case BPF_HELPER_SK_STORAGE_DELETE: return &bpf_sk_storage_delete_proto;
    case BPF_HELPER_SOCK_MAP_UPDATE:
    case BPF_HELPER_SOCK_HASH_UPDATE: return &sock_map_absent_proto;
    default: return base_helper_set(func_id, prog, true);
    }
}

bool sock_ops_access_ok(int off, int size, ctx_access_type type, const bpf_prog*, ctx_access_info* info)
{
    if (off < 0 || off >= SOCK_OPS_CTX_SIZE || size <= 0 || off % size)
        return false;
    if (type == CTX_ACCESS_WRITE)
        return size == 4 && (off == OPS_ARGS || off == OPS_TXHASH);
    switch (off) {
    case OPS_BYTES_RECEIVED:
    case OPS_BYTES_ACKED:
        return size == 8;
    case OPS_SK:
        if (size != 8)
            return false;
        info->result_type = REG_SOCK_OR_NULL;
        return true;
    default:
        return size == 4;
    }
}

u32 sock_ops_ctx_convert(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog*, u32* target_size)
{
    using namespace bpf_asm;
    const u8 dst = bpf_dst(*insn), src = bpf_src(*insn);
    const int off = insn->off;
    bpf_insn* p = insn_buf;
    if (type == CTX_ACCESS_WRITE) {
        if (off == OPS_ARGS) {
            *p++ = stx_mem(BPF_SZ_W, dst, src, s16(OPS_FIELD(reply)));
            *target_size = 4;
            return 1;
        }
        if (off != OPS_TXHASH)
            return 0;
        // dst is the context, src the value: a third register carries the socket, saved in
        // the record's scratch word around the store, which is skipped for a partial socket.
        const u8 reg = scratch_reg(dst, src);
        *p++ = stx_mem(BPF_SZ_DW, dst, reg, OPS_FIELD(temp));
        *p++ = ldx_mem(BPF_SZ_W, reg, dst, OPS_FIELD(is_fullsock));
        *p++ = jmp_imm(BPF_OP_JEQ, reg, 0, 2);
        *p++ = ldx_mem(BPF_SZ_PTR, reg, dst, OPS_FIELD(sk));
        *p++ = stx_mem(BPF_SZ_W, reg, src, s16(offsetof(sock, sk_txhash)));
        *p++ = ldx_mem(BPF_SZ_DW, reg, dst, OPS_FIELD(temp));
        *target_size = 4;
        return u32(p - insn_buf);
    }
    // The record's own words.
    if (off == OPS_OP || off == OPS_IS_FULLSOCK || (off >= OPS_ARGS && off < OPS_ARGS_END)) {
        const s16 at = off == OPS_OP ? OPS_FIELD(op)
                       : off == OPS_IS_FULLSOCK ? OPS_FIELD(is_fullsock)
                                                : s16(OPS_FIELD(args) + (off - OPS_ARGS));
        *p++ = ldx_mem(BPF_SZ_W, dst, src, at);
        *target_size = 4;
        return 1;
    }
    // The socket's addresses, ports and state: read directly (every kind of socket has them).
    s16 at = -1;
    unsigned bytes = 4;
    if (off >= OPS_REMOTE_IP6 && off < OPS_LOCAL_IP6)
        at = s16(offsetof(sock, sk_v6_daddr) + (off - OPS_REMOTE_IP6));
    else if (off >= OPS_LOCAL_IP6 && off < OPS_REMOTE_PORT)
        at = s16(offsetof(sock, sk_v6_rcv_saddr) + (off - OPS_LOCAL_IP6));
    else if (off == OPS_FAMILY)
        at = s16(offsetof(sock, sk_family)), bytes = 2;
    else if (off == OPS_REMOTE_IP4)
        at = s16(offsetof(sock, sk_daddr));
    else if (off == OPS_LOCAL_IP4)
        at = s16(offsetof(sock, sk_rcv_saddr));
    else if (off == OPS_REMOTE_PORT)
        at = s16(offsetof(sock, sk_dport)), bytes = 2;
    else if (off == OPS_LOCAL_PORT)
        at = s16(offsetof(sock, sk_num)), bytes = 2;
    else if (off == OPS_STATE)
        at = s16(offsetof(sock, sk_state)), bytes = 1;
    if (at >= 0) {
        *p++ = ldx_mem(BPF_SZ_PTR, dst, src, OPS_FIELD(sk));
        *p++ = ldx_mem(bpf_size_code(bytes), dst, dst, at);
        *target_size = bytes;
        return 2;
    }
    u8 width;
    if (!fullsock_field(off, &at, &width))
        return 0;
    *target_size = width;
    // The value, or 0 when the socket is not a full one.
    auto load_value = [&](u8 into, u8 ctx) {
        *p++ = ldx_mem(BPF_SZ_PTR, into, ctx, OPS_FIELD(sk));
        if (at >= 0)
            *p++ = ldx_mem(bpf_size_code(width), into, into, at);
    };
    const int value_insns = at >= 0 ? 2 : 1;
    if (dst != src) {
        *p++ = ldx_mem(BPF_SZ_W, dst, src, OPS_FIELD(is_fullsock));
        *p++ = jmp_imm(BPF_OP_JEQ, dst, 0, s16(value_insns));
        load_value(dst, src);
        return u32(p - insn_buf);
    }
    // The context register is the destination: the flag goes into a scratch register saved
    // in the record, restored on both paths.
    const u8 reg = scratch_reg(dst, src);
    *p++ = stx_mem(BPF_SZ_DW, src, reg, OPS_FIELD(temp));
    *p++ = ldx_mem(BPF_SZ_W, reg, src, OPS_FIELD(is_fullsock));
    *p++ = jmp_imm(BPF_OP_JEQ, reg, 0, s16(value_insns + 2));
    *p++ = ldx_mem(BPF_SZ_DW, reg, src, OPS_FIELD(temp));
    load_value(dst, src);
    *p++ = ja(2);
    *p++ = ldx_mem(BPF_SZ_DW, reg, src, OPS_FIELD(temp));
    *p++ = mov64_imm(dst, 0);
    return u32(p - insn_buf);
}

const bpf_verifier_ops sock_ops_verifier_ops = {
    sock_ops_helper_set,
    sock_ops_access_ok,
    nullptr,
    nullptr,
    sock_ops_ctx_convert,
};

}  // namespace varnu
