// The program types that run attached to control groups on socket events, as the verifier
// sees them: packets a socket receives or sends (type 8, over the buffer context), socket
// creation and post-bind (type 9, over the socket context) and binds, connects and UDP
// messages (type 18, over the socket-address context). What a program may touch often
// depends on the hook it was loaded for (its expected attach type), and on whether the
// loader holds CAPABILITY_SYS_ADMIN: both are decided at load time, in the loading task.
#include <net/bpf_sk_storage.h>
#include <net/filter_cgroup_types.h>

#include <net/bpf_sock_views.h>
#include <net/filter_packet.h>
#include <net/filter_prog_types.h>
#include <net/filter_sock.h>
#include <net/filter_tunnel.h>
#include <net/sock.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/bpf_cgroup_storage.h>
#include <varnu/bpf_helpers.h>
#include <varnu/capability.h>
#include <varnu/filter.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>

namespace varnu {

namespace {

// Fields of the socket context that type 9 limits by hook.
constexpr int SOCK_BOUND_DEV = offsetof(::sock_context, bound_ifindex);
constexpr int SOCK_MARK = offsetof(::sock_context, mark);
constexpr int SOCK_PRIORITY = offsetof(::sock_context, priority);
constexpr int SOCK_SRC_IP4 = offsetof(::sock_context, local_addr4);
constexpr int SOCK_SRC_IP6 = offsetof(::sock_context, local_addr6);
constexpr int SOCK_SRC_IP6_END = SOCK_SRC_IP6 + 16;
constexpr int SOCK_SRC_PORT = offsetof(::sock_context, local_port);

// The socket-address context.
constexpr int SA_USER_FAMILY = offsetof(::sock_addr_context, addr_family);
constexpr int SA_USER_IP4 = offsetof(::sock_addr_context, addr4);
constexpr int SA_USER_IP6 = offsetof(::sock_addr_context, addr6);
constexpr int SA_USER_IP6_END = SA_USER_IP6 + 16;
constexpr int SA_USER_PORT = offsetof(::sock_addr_context, port);
constexpr int SA_FAMILY = offsetof(::sock_addr_context, family);
constexpr int SA_TYPE = offsetof(::sock_addr_context, type);
constexpr int SA_PROTOCOL = offsetof(::sock_addr_context, protocol);
constexpr int SA_MSG_SRC_IP4 = offsetof(::sock_addr_context, msg_source4);
constexpr int SA_MSG_SRC_IP6 = offsetof(::sock_addr_context, msg_source6);
constexpr int SA_MSG_SRC_IP6_END = SA_MSG_SRC_IP6 + 16;
constexpr int SA_SK = offsetof(::sock_addr_context, socket);
static_assert(SA_USER_IP6_END == SA_USER_PORT && SA_MSG_SRC_IP6 == 44 && SA_SK == 64);
static_assert(SA_SK + 8 == SOCK_ADDR_CTX_SIZE);


constexpr unsigned size_bytes(u8 code)
{
    return code == BPF_SZ_B ? 1 : code == BPF_SZ_H ? 2 : code == BPF_SZ_W ? 4 : 8;
}

#define HOOK_FIELD(f) s16(offsetof(sock_addr_hook_state, f))

}  // namespace

// ---- type 8: packets ----

const bpf_func_proto* cgroup_skb_helper_set(s32 func_id, const bpf_prog* prog)
{
    // The socket filter's buffer helpers and the base set, and more.
    switch (func_id) {
    case BPF_HELPER_GET_LOCAL_STORAGE: return &bpf_get_local_storage_proto;
    case BPF_HELPER_SK_FULLSOCK: return &bpf_sk_fullsock_proto;
    case BPF_HELPER_TCP_SOCK: return &bpf_tcp_sock_proto;
    case BPF_HELPER_SKB_ECN_SET_CE: return &bpf_skb_ecn_set_ce_proto;
    case BPF_HELPER_GET_LISTENER_SOCK: return &bpf_get_listener_sock_proto;
    case BPF_HELPER_SK_STORAGE_GET: return &bpf_sk_storage_get_proto;
    case BPF_HELPER_SK_STORAGE_DELETE: return &bpf_sk_storage_delete_proto;
    case BPF_HELPER_SKB_CGROUP_ID: return &bpf_skb_cgroup_id_proto;
    default: return socket_filter_helper_set(func_id, prog);
    }
}

bool cgroup_skb_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog, ctx_access_info* info)
{
    if (off == SKB_CTX_TC_CLASSID || off == SKB_CTX_DATA_META || ctx_in_range(off, 1, SKB_CTX_FLOW_KEYS, SKB_CTX_TSTAMP) ||
        off == SKB_CTX_WIRE_LEN)
        return false;
    switch (off) {
    case SKB_CTX_DATA:
    case SKB_CTX_DATA_END:
        // Packet pointers: only for a privileged loader.
        if (!capable(CAP_SYS_ADMIN))
            return false;
        break;
    case SKB_CTX_TSTAMP:
        if (type == CTX_ACCESS_WRITE && !capable(CAP_SYS_ADMIN))
            return false;
        break;
    default:
        if (type == CTX_ACCESS_WRITE && off != SKB_CTX_MARK && off != SKB_CTX_PRIORITY &&
            !ctx_in_range(off, size, SKB_CTX_CB, SKB_CTX_CB_END))
            return false;
        break;
    }
    if (type == CTX_ACCESS_WRITE && (off == SKB_CTX_DATA || off == SKB_CTX_DATA_END))
        return false;
    return skb_is_valid_access(off, size, type, prog, info);
}

const bpf_verifier_ops cgroup_skb_verifier_ops = {
    cgroup_skb_helper_set,
    cgroup_skb_access_ok,
    nullptr,
    nullptr,
    skb_ctx_convert,
};

const bpf_prog_ops cgroup_skb_prog_ops = {.test_run = skb_test_run_op};

// ---- type 9: sockets ----

const bpf_func_proto* cgroup_sock_helper_set(s32 func_id, const bpf_prog* prog)
{
    switch (func_id) {
    case BPF_HELPER_GET_CURRENT_UID_GID: return &bpf_get_current_uid_gid_proto;
    case BPF_HELPER_GET_LOCAL_STORAGE: return &bpf_get_local_storage_proto;
    default: return base_helper_set(func_id, prog, true);
    }
}

bool cgroup_sock_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog, ctx_access_info* info)
{
    if (off < 0 || size <= 0 || off + size > SOCK_CTX_SIZE || off % size)
        return false;
    const u32 hook = prog->expected_attach_type;
    const int field = off & ~3;
    switch (field) {
    case SOCK_BOUND_DEV:
    case SOCK_MARK:
    case SOCK_PRIORITY:
        // Settings a program may give a socket as it is created; whole words only.
        return hook == CG_ATTACH_SOCK_CREATE && size == 4;
    case SOCK_SRC_IP4:
        if (hook != CG_ATTACH_POST_BIND4)
            return false;
        break;
    case SOCK_SRC_PORT:
        if (hook != CG_ATTACH_POST_BIND4 && hook != CG_ATTACH_POST_BIND6)
            return false;
        break;
    default:
        if (ctx_in_range(field, 4, SOCK_SRC_IP6, SOCK_SRC_IP6_END) && hook != CG_ATTACH_POST_BIND6)
            return false;
        break;
    }
    // Everything else is read only, with the view's widths.
    return sock_access_ok(off, size, type, info);
}

const bpf_verifier_ops cgroup_sock_verifier_ops = {
    cgroup_sock_helper_set,
    cgroup_sock_access_ok,
    nullptr,
    nullptr,
    sock_convert_access,
};

// Types 9 and 18 have no test run.
const bpf_prog_ops cgroup_sock_prog_ops = {};

// ---- type 18: socket addresses ----

const bpf_func_proto* sock_addr_helper_set(s32 func_id, const bpf_prog* prog)
{
    switch (func_id) {
    case BPF_HELPER_GET_CURRENT_UID_GID: return &bpf_get_current_uid_gid_proto;
    case BPF_HELPER_SK_STORAGE_GET: return &bpf_sk_storage_get_proto;
    case BPF_HELPER_SK_STORAGE_DELETE: return &bpf_sk_storage_delete_proto;
    case BPF_HELPER_GET_LOCAL_STORAGE: return &bpf_get_local_storage_proto;
    case BPF_HELPER_SK_LOOKUP_TCP: return &bpf_sock_addr_sk_lookup_tcp_proto;
    case BPF_HELPER_SK_LOOKUP_UDP: return &bpf_sock_addr_sk_lookup_udp_proto;
    case BPF_HELPER_SKC_LOOKUP_TCP: return &bpf_sock_addr_skc_lookup_tcp_proto;
    case BPF_HELPER_SK_RELEASE: return &bpf_sk_release_proto;
    case BPF_HELPER_BIND:
        // Only the connect hooks bind: elsewhere the socket is being bound, or already is.
        if (prog->expected_attach_type == CG_ATTACH_CONNECT4 || prog->expected_attach_type == CG_ATTACH_CONNECT6)
            return &bpf_bind_proto;
        return nullptr;
    default: return base_helper_set(func_id, prog, true);
    }
}

namespace {

bool hook_is_ip4(u32 hook)
{
    return hook == CG_ATTACH_BIND4 || hook == CG_ATTACH_CONNECT4 || hook == CG_ATTACH_UDP4_SENDMSG ||
           hook == CG_ATTACH_UDP4_RECVMSG;
}

bool hook_is_ip6(u32 hook)
{
    return hook == CG_ATTACH_BIND6 || hook == CG_ATTACH_CONNECT6 || hook == CG_ATTACH_UDP6_SENDMSG ||
           hook == CG_ATTACH_UDP6_RECVMSG;
}

}  // namespace

bool sock_addr_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog, ctx_access_info* info)
{
    if (off < 0 || size <= 0 || off + size > SOCK_ADDR_CTX_SIZE || off % size)
        return false;
    if (size != 1 && size != 2 && size != 4 && size != 8)
        return false;
    const u32 hook = prog->expected_attach_type;
    const bool write = type == CTX_ACCESS_WRITE;
    // A 4-byte address: read in part or whole, written whole.
    auto ip4 = [&](bool allowed) {
        if (!allowed)
            return false;
        if (write)
            return size == 4;
        if (size == 8)
            return false;
        info->field_bytes = 4;
        return true;
    };
    // A 16-byte address: any of its words or 8-byte halves.
    auto ip6 = [&](bool allowed) { return allowed && (size == 4 || size == 8); };
    if (ctx_in_range(off, size, SA_USER_IP4, SA_USER_IP4 + 4))
        return ip4(hook_is_ip4(hook));
    if (ctx_in_range(off, size, SA_USER_IP6, SA_USER_IP6_END))
        return ip6(hook_is_ip6(hook));
    if (ctx_in_range(off, size, SA_MSG_SRC_IP4, SA_MSG_SRC_IP4 + 4))
        return ip4(hook == CG_ATTACH_UDP4_SENDMSG);
    if (ctx_in_range(off, size, SA_MSG_SRC_IP6, SA_MSG_SRC_IP6_END))
        return ip6(hook == CG_ATTACH_UDP6_SENDMSG);
    switch (off) {
    case SA_USER_PORT:
        return size == 4;
    case SA_USER_FAMILY:
    case SA_FAMILY:
    case SA_TYPE:
    case SA_PROTOCOL:
        return !write && size == 4;
    case SA_SK:
        if (write || size != 8)
            return false;
        info->result_type = REG_SOCK;
        return true;
    default:
        return false;
    }
}

u32 sock_addr_ctx_convert(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog*,
                          u32* target_size)
{
    using namespace bpf_asm;
    const u8 dst = bpf_dst(*insn), src = bpf_src(*insn);
    const int off = insn->off;
    const u8 width = insn->code & 0x18;
    bpf_insn* p = insn_buf;

    // The field behind the offset: which pointer of the hook's record leads to it (none: the
    // socket itself), where it lies there, and its size.
    s16 holder;
    s16 at;
    unsigned bytes = size_bytes(width);
    if (ctx_in_range(off, 1, SA_USER_IP6, SA_USER_IP6_END)) {
        holder = HOOK_FIELD(uaddr);
        at = s16(offsetof(sockaddr_in6, sin6_addr) + (off - SA_USER_IP6));
    } else if (ctx_in_range(off, 1, SA_MSG_SRC_IP6, SA_MSG_SRC_IP6_END)) {
        // The sendmsg hooks' holder is the source address itself.
        holder = HOOK_FIELD(t_ctx);
        at = s16(off - SA_MSG_SRC_IP6);
    } else {
        switch (off) {
        case SA_USER_FAMILY: holder = HOOK_FIELD(uaddr); at = s16(offsetof(sockaddr_in, sin_family)); bytes = 2; break;
        case SA_USER_IP4: holder = HOOK_FIELD(uaddr); at = s16(offsetof(sockaddr_in, sin_addr)); bytes = 4; break;
        case SA_USER_PORT: holder = HOOK_FIELD(uaddr); at = s16(offsetof(sockaddr_in, sin_port)); bytes = 2; break;
        case SA_MSG_SRC_IP4: holder = HOOK_FIELD(t_ctx); at = 0; bytes = 4; break;
        case SA_FAMILY: holder = HOOK_FIELD(sk); at = s16(offsetof(sock, sk_family)); bytes = 2; break;
        case SA_TYPE: holder = HOOK_FIELD(sk); at = SK_TYPE_AT; bytes = 2; break;
        case SA_PROTOCOL: holder = HOOK_FIELD(sk); at = SK_PROTOCOL_AT; bytes = 1; break;
        case SA_SK:
            if (type != CTX_ACCESS_READ)
                return 0;
            *p++ = ldx_mem(BPF_SZ_PTR, dst, src, HOOK_FIELD(sk));
            *target_size = sizeof(void*);
            return u32(p - insn_buf);
        default:
            return 0;
        }
    }
    static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
    *target_size = bytes;
    if (type == CTX_ACCESS_READ) {
        *p++ = ldx_mem(BPF_SZ_PTR, dst, src, holder);
        *p++ = ldx_mem(bpf_size_code(bytes), dst, dst, at);
        return u32(p - insn_buf);
    }
    // A store: the context register must stay the context, and the value register the value,
    // so the holder pointer goes into a third register kept meanwhile in the record's
    // scratch word.
    u8 tmp = BPF_R9;
    while (tmp == dst || tmp == src)
        tmp--;
    *p++ = stx_mem(BPF_SZ_DW, dst, tmp, HOOK_FIELD(tmp_reg));
    *p++ = ldx_mem(BPF_SZ_PTR, tmp, dst, holder);
    *p++ = stx_mem(bpf_size_code(bytes), tmp, src, at);
    *p++ = ldx_mem(BPF_SZ_DW, tmp, dst, HOOK_FIELD(tmp_reg));
    return u32(p - insn_buf);
}

const bpf_verifier_ops sock_addr_verifier_ops = {
    sock_addr_helper_set,
    sock_addr_access_ok,
    nullptr,
    nullptr,
    sock_addr_ctx_convert,
};

}  // namespace varnu
