// Socket helpers of networking programs that find or act on a socket the program names:
// lookups by a socket tuple, the release of what they found, SYN cookies checked or made for
// a listener, and the bind of a socket-address program's socket.
//
// A lookup hands the program a socket with a reference; the verifier tracks it and refuses a
// program that can end without giving it back through `bpf_sk_release`. Listeners and UDP
// sockets are found without a reference: they may be given to the program only because their
// memory outlives a grace period, and the program runs inside one. Everything here runs under
// the RCU read lock without sleeping.
#include <net/filter_sock.h>
#include <net/inet6_hashtables.h>
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/ipv4_net_state.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/tcp6.h>
#include <net/udp.h>
#include <net/udp6.h>
#include <net/xdp.h>
#include <uapi/varnu/bpf_sock.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in6.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

namespace varnu {

static_assert(sizeof(sock_tuple::ipv4) == SOCK_TUPLE_IPV4_SIZE);
static_assert(sizeof(sock_tuple::ipv6) == SOCK_TUPLE_IPV6_SIZE);

namespace {

u64 int_result(int v) { return u64(s64(v)); }
u64 sock_result(const sock* sk) { return u64(uintptr_t(sk)); }
sock* arg_sock(u64 v) { return reinterpret_cast<sock*>(uintptr_t(v)); }

// Where the caller stands: its namespace and the device a packet came in on.
struct lookup_origin {
    net_namespace* net;
    int ifindex;
};

// A socket of `proto` for the tuple in `net`: established TCP entries (referenced), then
// listeners, or the UDP table; listeners and UDP sockets without a reference. No packet goes
// to the listener and UDP lookups, so a reuseport group picks by its hash and never runs its
// own program from inside this one.
sock* find_socket(net_namespace* net, const sock_tuple* t, u32 len, u8 proto, int dif, int sdif)
{
    if (len == SOCK_TUPLE_IPV4_SIZE) {
        const u32 src = t->ipv4.saddr, dst = t->ipv4.daddr;
        const u16 sport = t->ipv4.sport, dport = t->ipv4.dport;
        if (proto == IPPROTO_TCP) {
            const u16 hnum = be16_to_cpu(dport);
            if (sock* sk = __inet_lookup_established(net, &tcp_hashinfo, src, sport, dst, hnum, dif, sdif))
                return sk;
            return __inet_lookup_listener(net, &tcp_hashinfo, nullptr, 0, src, sport, dst, hnum, dif, sdif);
        }
        return __udp4_lib_lookup(net, src, sport, dst, dport, dif, sdif, &udp_table, nullptr);
    }
    const auto* src = reinterpret_cast<const in6_addr*>(t->ipv6.saddr);
    const auto* dst = reinterpret_cast<const in6_addr*>(t->ipv6.daddr);
    const u16 sport = t->ipv6.sport, dport = t->ipv6.dport;
    if (proto == IPPROTO_TCP) {
        const u16 hnum = be16_to_cpu(dport);
        if (sock* sk = __inet6_lookup_established(net, &tcp_hashinfo, src, sport, dst, hnum, dif, sdif))
            return sk;
        return inet6_lookup_listener(net, &tcp_hashinfo, nullptr, 0, src, sport, dst, hnum, dif, sdif);
    }
    return __udp6_lib_lookup(net, src, sport, dst, dport, dif, sdif, &udp_table, nullptr);
}

// Any kind of socket for the tuple, referenced unless it is freed after a grace period, or null.
sock* lookup_any(const lookup_origin& at, const sock_tuple* t, u32 len, u8 proto, u64 netns_id, u64 flags)
{
    if ((len != SOCK_TUPLE_IPV4_SIZE && len != SOCK_TUPLE_IPV6_SIZE) || flags || !at.net)
        return nullptr;
    net_namespace* net = at.net;
    net_namespace* other = nullptr;
    // A negative low word names the caller's namespace; anything else is a namespace id of the
    // caller's, which must fit 32 bits.
    if (s32(u32(netns_id)) >= 0) {
        if (netns_id >> 32)
            return nullptr;
        other = netns_find_by_id(at.net, int(netns_id));
        if (!other)
            return nullptr;
        net = other;
    }
    // No device here is a layer-3 master, so there is no secondary device index to match.
    sock* sk = find_socket(net, t, len, proto, at.ifindex, 0);
    if (other)
        put_net(other);
    if (!sk)
        return nullptr;
    // A socket found without a reference lives only as long as a grace period when it asked
    // for that; any other one could be freed under the program.
    const bool referenced = proto == IPPROTO_TCP && sk->sk_state != TCP_LISTEN;
    if (!referenced && !sock_flag(sk, SOCK_RCU_FREE)) {
        WARN_ONCE(true, "Found non-RCU, unreferenced socket!");
        return nullptr;
    }
    return sk;
}

void release_found(sock* sk)
{
    if (sk_fullsock(sk) && sock_flag(sk, SOCK_RCU_FREE))
        return;  // never referenced
    sock_gen_put(sk);
}

// A full socket only: a request socket stands for its listener; a time-wait one is none.
sock* lookup_full(const lookup_origin& at, const sock_tuple* t, u32 len, u8 proto, u64 netns_id, u64 flags)
{
    sock* sk = lookup_any(at, t, len, proto, netns_id, flags);
    if (!sk)
        return nullptr;
    sock* full = sk;
    if (sk->sk_state == TCP_NEW_SYN_RECV)
        full = reqsk_listener(inet_reqsk(sk));
    if (full == sk)
        return sk_fullsock(sk) ? sk : (release_found(sk), nullptr);
    // The listener is referenced in place of the request socket, which is let go.
    if (full && sk_fullsock(full) && !sock_flag(full, SOCK_RCU_FREE))
        sock_hold(full);
    release_found(sk);
    return full && sk_fullsock(full) ? full : nullptr;
}

const sock_tuple* arg_tuple(u64 v) { return reinterpret_cast<const sock_tuple*>(uintptr_t(v)); }

lookup_origin skb_origin(u64 ctx)
{
    const skbuff* skb = reinterpret_cast<const skbuff*>(uintptr_t(ctx));
    if (skb->dev)
        return {netdev_namespace(skb->dev), skb->dev->ifindex};
    return {skb->sk ? sock_net(skb->sk) : nullptr, 0};
}

lookup_origin xdp_origin(u64 ctx)
{
    const xdp_buff* xdp = reinterpret_cast<const xdp_buff*>(uintptr_t(ctx));
    net_device* dev = xdp->rxq ? xdp->rxq->rxq_dev : nullptr;
    if (!dev)
        return {nullptr, 0};
    return {netdev_namespace(dev), dev->ifindex};
}

lookup_origin sock_addr_origin(u64 ctx)
{
    const sock* sk = reinterpret_cast<const sock_addr_hook_state*>(uintptr_t(ctx))->sk;
    return {sock_net(sk), 0};
}

bool is_tcp_listener(const sock* sk)
{
    return sk->sk_state == TCP_LISTEN && sk->sk_protocol == IPPROTO_TCP;
}

const void* arg_mem(u64 v) { return reinterpret_cast<const void*>(uintptr_t(v)); }

constexpr bpf_func_proto lookup_record(bpf_helper_fn entry, bpf_result_kind result)
{
    return bpf_func_proto{entry, false, result, {ARG_CTX, ARG_MEM, ARG_SIZE, ARG_ANY, ARG_ANY}};
}

constexpr bpf_func_proto cookie_record(bpf_helper_fn entry)
{
    return bpf_func_proto{entry, true, RET_INT, {ARG_SOCK_COMMON, ARG_MEM, ARG_SIZE, ARG_MEM, ARG_SIZE}};
}

}  // namespace

// ---- lookups ----

namespace {

// One lookup entry: the caller's origin from its context, then a full socket or any kind.
template <lookup_origin (*Origin)(u64), u8 Proto, bool Full>
u64 lookup_entry(u64 ctx, u64 tuple, u64 len, u64 netns_id, u64 flags)
{
    const lookup_origin at = Origin(ctx);
    const sock_tuple* t = arg_tuple(tuple);
    return sock_result(Full ? lookup_full(at, t, u32(len), Proto, netns_id, flags)
                            : lookup_any(at, t, u32(len), Proto, netns_id, flags));
}

}  // namespace

u64 bpf_sk_lookup_tcp(u64 c, u64 t, u64 l, u64 n, u64 f)
{
    return lookup_entry<skb_origin, IPPROTO_TCP, true>(c, t, l, n, f);
}
u64 bpf_sk_lookup_udp(u64 c, u64 t, u64 l, u64 n, u64 f)
{
    return lookup_entry<skb_origin, IPPROTO_UDP, true>(c, t, l, n, f);
}
u64 bpf_skc_lookup_tcp(u64 c, u64 t, u64 l, u64 n, u64 f)
{
    return lookup_entry<skb_origin, IPPROTO_TCP, false>(c, t, l, n, f);
}
u64 bpf_xdp_sk_lookup_tcp(u64 c, u64 t, u64 l, u64 n, u64 f)
{
    return lookup_entry<xdp_origin, IPPROTO_TCP, true>(c, t, l, n, f);
}
u64 bpf_xdp_sk_lookup_udp(u64 c, u64 t, u64 l, u64 n, u64 f)
{
    return lookup_entry<xdp_origin, IPPROTO_UDP, true>(c, t, l, n, f);
}
u64 bpf_xdp_skc_lookup_tcp(u64 c, u64 t, u64 l, u64 n, u64 f)
{
    return lookup_entry<xdp_origin, IPPROTO_TCP, false>(c, t, l, n, f);
}
u64 bpf_sock_addr_sk_lookup_tcp(u64 c, u64 t, u64 l, u64 n, u64 f)
{
    return lookup_entry<sock_addr_origin, IPPROTO_TCP, true>(c, t, l, n, f);
}
u64 bpf_sock_addr_sk_lookup_udp(u64 c, u64 t, u64 l, u64 n, u64 f)
{
    return lookup_entry<sock_addr_origin, IPPROTO_UDP, true>(c, t, l, n, f);
}
u64 bpf_sock_addr_skc_lookup_tcp(u64 c, u64 t, u64 l, u64 n, u64 f)
{
    return lookup_entry<sock_addr_origin, IPPROTO_TCP, false>(c, t, l, n, f);
}

const bpf_func_proto bpf_sk_lookup_tcp_proto = lookup_record(bpf_sk_lookup_tcp, RET_SOCKET_OR_NULL);
const bpf_func_proto bpf_sk_lookup_udp_proto = lookup_record(bpf_sk_lookup_udp, RET_SOCKET_OR_NULL);
const bpf_func_proto bpf_skc_lookup_tcp_proto = lookup_record(bpf_skc_lookup_tcp, RET_SOCK_COMMON_OR_NULL);
const bpf_func_proto bpf_xdp_sk_lookup_tcp_proto = lookup_record(bpf_xdp_sk_lookup_tcp, RET_SOCKET_OR_NULL);
const bpf_func_proto bpf_xdp_sk_lookup_udp_proto = lookup_record(bpf_xdp_sk_lookup_udp, RET_SOCKET_OR_NULL);
const bpf_func_proto bpf_xdp_skc_lookup_tcp_proto = lookup_record(bpf_xdp_skc_lookup_tcp, RET_SOCK_COMMON_OR_NULL);
const bpf_func_proto bpf_sock_addr_sk_lookup_tcp_proto = lookup_record(bpf_sock_addr_sk_lookup_tcp, RET_SOCKET_OR_NULL);
const bpf_func_proto bpf_sock_addr_sk_lookup_udp_proto = lookup_record(bpf_sock_addr_sk_lookup_udp, RET_SOCKET_OR_NULL);
const bpf_func_proto bpf_sock_addr_skc_lookup_tcp_proto =
    lookup_record(bpf_sock_addr_skc_lookup_tcp, RET_SOCK_COMMON_OR_NULL);

u64 bpf_sk_release(u64 arg, u64, u64, u64, u64)
{
    release_found(arg_sock(arg));
    return 0;
}

const bpf_func_proto bpf_sk_release_proto = {bpf_sk_release, false, RET_INT,
                                            {ARG_SOCK_COMMON, ARG_NONE, ARG_NONE, ARG_NONE, ARG_NONE}};

// ---- SYN cookies ----

u64 bpf_tcp_check_syncookie(u64 arg, u64 iph_arg, u64 iph_len, u64 th_arg, u64 th_len)
{
    sock* sk = arg_sock(arg);
    const void* iph = arg_mem(iph_arg);
    const tcp_header* th = static_cast<const tcp_header*>(arg_mem(th_arg));
    if (th_len < sizeof(tcp_header) || !is_tcp_listener(sk) || !sock_net(sk)->ipv4.sysctl_tcp_syncookies)
        return int_result(-EINVAL);
    if ((th->flags & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_SYN)) != TCPHDR_ACK)
        return int_result(-ENOENT);
    // Cookies are answered only while the listener has overflowed lately.
    if (tcp_synq_no_recent_overflow(sk))
        return int_result(-ENOENT);
    const u32 cookie = be32_to_cpu(th->ack_num) - 1;
    int mss;
    switch (sk->sk_family) {
    case AF_INET:
        if (iph_len < 20)
            return int_result(-EINVAL);
        mss = __cookie_v4_check(iph, th, cookie);
        break;
    case AF_INET6:
        if (iph_len < 40)
            return int_result(-EINVAL);
        mss = __cookie_v6_check(static_cast<const ipv6_hdr*>(iph), th, cookie);
        break;
    default:
        return int_result(-EPROTONOSUPPORT);
    }
    return mss > 0 ? 0 : int_result(-ENOENT);
}

u64 bpf_tcp_gen_syncookie(u64 arg, u64 iph_arg, u64 iph_len, u64 th_arg, u64 th_len)
{
    sock* sk = arg_sock(arg);
    const void* iph = arg_mem(iph_arg);
    const tcp_header* th = static_cast<const tcp_header*>(arg_mem(th_arg));
    if (th_len < sizeof(tcp_header) || th_len != tcp_hdr_len(th))
        return int_result(-EINVAL);
    if (!is_tcp_listener(sk))
        return int_result(-EINVAL);
    if (!sock_net(sk)->ipv4.sysctl_tcp_syncookies)
        return int_result(-ENOENT);
    if ((th->flags & (TCPHDR_SYN | TCPHDR_ACK | TCPHDR_FIN | TCPHDR_RST)) != TCPHDR_SYN)
        return int_result(-EINVAL);
    if (iph_len < 20)
        return int_result(-EINVAL);
    u32 cookie = 0;
    u16 mss;
    switch (*static_cast<const u8*>(iph) >> 4) {
    case 4:
        if (sk->sk_family == AF_INET6 && sk->sk_ipv6only)
            return int_result(-EINVAL);
        mss = tcp_v4_syncookie_for_program(sk, iph, th, &cookie);
        break;
    case 6:
        if (iph_len < 40 || sk->sk_family != AF_INET6)
            return int_result(-EINVAL);
        mss = tcp6_syncookie_for_filter(sk, static_cast<const ipv6_hdr*>(iph), th, &cookie);
        break;
    default:
        return int_result(-EPROTONOSUPPORT);
    }
    if (!mss)
        return int_result(-ENOENT);
    return u64(cookie) | u64(mss) << 32;
}

const bpf_func_proto bpf_tcp_check_syncookie_proto = cookie_record(bpf_tcp_check_syncookie);
const bpf_func_proto bpf_tcp_gen_syncookie_proto = cookie_record(bpf_tcp_gen_syncookie);

// ---- bind ----

u64 bpf_bind(u64 ctx, u64 addr_arg, u64 len_arg, u64, u64)
{
    sock* sk = reinterpret_cast<sock_addr_hook_state*>(uintptr_t(ctx))->sk;
    auto* addr = reinterpret_cast<sockaddr*>(uintptr_t(addr_arg));
    const int len = int(len_arg);
    if (len < 2)
        return int_result(-EINVAL);
    // Only the address is chosen here, and it need not be the host's: the connect that runs
    // the program picks the port, so none may be asked for and none is reserved. The socket
    // is locked by that connect.
    if (addr->sa_family == AF_INET) {
        if (len < int(sizeof(sockaddr_in)) || reinterpret_cast<sockaddr_in*>(addr)->sin_port)
            return int_result(-EINVAL);
        return int_result(inet_bind_address(sk, addr, len, true, false, true));
    }
    if (addr->sa_family == AF_INET6) {
        if (len < 24 || reinterpret_cast<sockaddr_in6*>(addr)->sin6_port)
            return int_result(-EINVAL);
        return int_result(ipv6_bind_core(sk, addr, len, true, false, true));
    }
    return int_result(-EAFNOSUPPORT);
}

const bpf_func_proto bpf_bind_proto = {bpf_bind, false, RET_INT, {ARG_CTX, ARG_MEM, ARG_SIZE, ARG_NONE, ARG_NONE}};

}  // namespace varnu
