// Ping sockets (SOCK_DGRAM, IPPROTO_ICMP): echo requests built from the user's header with the
// socket's identifier, replies and errors delivered back by that identifier.
//
// The table's lock is taken with bottom halves off: identifier assignment and unhashing change
// the chains, reply delivery and the /proc walk read them. Bind and sends hold the socket lock.
// IPv6 sockets (net/ipv6/ping.cpp) share all of it but the send; what the code needs of
// IPv6 comes through `pingv6_ops`.
#include <net/dst.h>
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_datagram.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/ipv6_sock.h>
#include <net/ping.h>
#include <net/udp.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/scm.h>
#include <net/sock.h>
#include <uapi/varnu/icmp.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/socket.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/iov_iter.h>
#include <varnu/kernel.h>
#include <varnu/net.h>
#include <varnu/netdevice.h>
#include <varnu/proc_fs.h>
#include <varnu/seqlock.h>
#include <varnu/seq_file.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/socket.h>
#include <varnu/string.h>
#include <varnu/user_namespace.h>

namespace varnu {

// A socket sits in a chain exactly while it owns an identifier: ping_get_port links it and sets
// sk_num, ping_unhash unlinks it and clears sk_num. Each linked socket carries one reference owned
// by the table, so a chain entry cannot be freed while the lock is held.
ping_table ping_socket_table;

namespace {

int no_recv_error(sock*, msg_header*, int, int*) { return -EAFNOSUPPORT; }
void no_cmsgs(sock*, msg_header*, skbuff*) {}
int no_err_convert(u8, u8, int*) { return -EAFNOSUPPORT; }
void no_icmp_error(sock*, skbuff*, int, u16, u32, u8*) {}
// Answering 0 means "not a local address", so with this entry ping_bind_v6 refuses a specific
// address with -EADDRNOTAVAIL unless the socket allows nonlocal binds.
int no_chk_addr(net_namespace*, const in6_addr*, const net_device*, int) { return 0; }

}  // namespace

// Starts out filled with the fallbacks above, so callers can go through the pointers without
// testing them for null.
pingv6_ops_table pingv6_ops = {no_recv_error, no_cmsgs, no_cmsgs, no_err_convert, no_icmp_error, no_chk_addr};

void pingv6_ops_reset() { pingv6_ops = {no_recv_error, no_cmsgs, no_cmsgs, no_err_convert, no_icmp_error, no_chk_addr}; }

namespace {

constexpr unsigned MSG_PROBE_FLAG = 0x10;
constexpr size_t ICMP_ECHO_HDR_LEN = 8;

// Last identifier handed out automatically; read and written only under the table's lock.
u16 ping_ident_rover;

// Carries one send through ip_append_datagram into ping_getfrag: the payload still to be read from
// `msg` and the checksum gathered while it is copied.
struct ping_send_context {
    // Header being built. Bytes 2 and 3 stay zero until the whole payload is summed, because the
    // checksum is computed over the header with that field zero.
    u8 icmph[ICMP_ECHO_HDR_LEN];
    msg_header* msg;
    int family;
    u32 wcheck;
};

bool is_multicast(u32 addr) { return (be32_to_cpu(addr) & 0xf0000000) == 0xe0000000; }

sock* sk_of(hlist_link* n) { return n ? container_of(n, &sock::sk_node) : nullptr; }

// Mixing in the namespace's hash_mix spreads equal identifiers of different namespaces over the
// chains. The mask works as a modulo only while PING_HTABLE_SIZE is a power of two.
hlist_head* ping_chain(const net_namespace* net, unsigned ident)
{
    return &ping_socket_table.hash[(ident + net->hash_mix) & (PING_HTABLE_SIZE - 1)];
}

// Two sockets may share an identifier only if both set sk_reuse. `self` is skipped so that a
// socket never conflicts with itself. The caller must hold the table's lock.
bool ident_taken(const net_namespace* net, unsigned ident, const sock* self)
{
    for (sock* s = sk_of(ping_chain(net, ident)->first); s; s = sk_of(s->sk_node.next))
        if (s != self && s->sk_num == ident && !(s->sk_reuse && self->sk_reuse))
            return true;
    return false;
}

int ping_v4_send(sock* sk, msg_header* msg, size_t len);

}  // namespace

// Returns 0 on success and 1, not an errno, when the identifier is taken or none is left; the bind
// functions turn that into -EADDRINUSE. The search and the insertion share one lock hold,
// otherwise two sockets could both find the same identifier free.
int ping_get_port(sock* sk, unsigned short ident)
{
    net_namespace* net = sock_net(sk);
    spin_lock_bh(&ping_socket_table.lock);
    if (ident == 0) {
        u16 candidate = ping_ident_rover;
        bool found = false;
        // The candidate runs through 1..65535 and skips 0, which means "pick one". After 65535 the
        // u16 wraps to 0 and becomes 1, so 65536 tries visit each identifier at least once.
        for (unsigned tries = 0; tries < 65536; tries++) {
            candidate = u16(candidate + 1);
            if (candidate == 0)
                candidate = 1;
            bool taken = false;
            // Unlike ident_taken this ignores sk_reuse: an automatic choice never shares an
            // identifier, even between sockets that would permit it.
            for (sock* s = sk_of(ping_chain(net, candidate)->first); s; s = sk_of(s->sk_node.next))
                if (s->sk_num == candidate) {
                    taken = true;
                    break;
                }
            if (!taken) {
                found = true;
                break;
            }
        }
        if (!found) {
            spin_unlock_bh(&ping_socket_table.lock);
            return 1;
        }
        ping_ident_rover = candidate;
        ident = candidate;
    } else if (ident_taken(net, ident, sk)) {
        spin_unlock_bh(&ping_socket_table.lock);
        return 1;
    }
    sk->sk_num = ident;
    // A socket already in a chain keeps its place, its single table reference and its single count
    // in the in-use statistics.
    if (hlist_unlinked(&sk->sk_node)) {
        // The table's own reference, given back by __sock_put in ping_unhash.
        sock_hold(sk);
        hlist_push_front(&sk->sk_node, ping_chain(net, ident));
        sock_prot_inuse_add(net, sk->sk_prot, 1);
    }
    spin_unlock_bh(&ping_socket_table.lock);
    return 0;
}

int ping_hash(sock*)
{
    BUG();  // ping sockets enter the table through ping_get_port only
    return 0;
}

// Calling it for a socket that is not in the table does nothing, so the reference and the in-use
// count are dropped once per insertion. Clearing sk_num lets the bind functions accept the socket
// again.
void ping_unhash(sock* sk)
{
    spin_lock_bh(&ping_socket_table.lock);
    if (!hlist_unlinked(&sk->sk_node)) {
        hlist_unlink_init(&sk->sk_node);
        sk->sk_num = 0;
        inet_sk(sk)->source_port = 0;
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
        // Drops the table's reference without a free check, so the caller must still hold a
        // reference of its own.
        __sock_put(sk);
    }
    spin_unlock_bh(&ping_socket_table.lock);
}

namespace {

// The socket of `ident` for a packet that arrived in `net`, with a reference.
sock* ping_lookup_ident(net_namespace* net, skbuff* skb, u16 ident)
{
    // Ethertypes: 0x86dd is IPv6 and 0x0800 is IPv4. Other packets match no socket.
    bool v6 = skb->hdr.proto == cpu_to_be16(0x86dd);
    if (!v6 && skb->hdr.proto != cpu_to_be16(0x0800))
        return nullptr;
    dst* d = skb_dst(skb);
    // For IPv4 the input interface recorded in the route wins over the one in the packet, when
    // there is a route and it names one. IPv6 uses the packet's own.
    int dif = !v6 && d && route_of(d)->input_ifindex ? route_of(d)->input_ifindex : skb->hdr.iif;
    u32 daddr = v6 ? 0 : ip_hdr(skb)->daddr;
    // The destination address starts at byte 24 of the IPv6 header.
    const u8* daddr6 = v6 ? skb_network_header(skb) + 24 : nullptr;
    static const u8 any6[16] = {};
    sock* found = nullptr;
    spin_lock_bh(&ping_socket_table.lock);
    // The first match wins. Since ping_get_port inserts at the front, among sockets sharing an
    // identifier in a chain the latest one inserted is tried first; a specific address gets no
    // preference over a wildcard one.
    for (sock* s = sk_of(ping_chain(net, ident)->first); s; s = sk_of(s->sk_node.next)) {
        if (s->sk_num != ident || s->sk_family != (v6 ? AF_INET6 : AF_INET))
            continue;
        if (!v6 && s->sk_rcv_saddr && s->sk_rcv_saddr != daddr)
            continue;
        if (v6 && memcmp(s->sk_v6_rcv_saddr, any6, 16) && memcmp(s->sk_v6_rcv_saddr, daddr6, 16))
            continue;
        if (sock_net(s) != net || (s->sk_bound_dev_if && s->sk_bound_dev_if != dif))
            continue;
        // Must happen before the unlock: afterwards ping_unhash may drop the table's reference.
        // The caller releases this one with sock_put.
        sock_hold(s);
        found = s;
        break;
    }
    spin_unlock_bh(&ping_socket_table.lock);
    return found;
}

}  // namespace

// Both ends of the range are inclusive, and one matching group is enough, be it `gid` or a
// supplementary one. A range with low above high, such as 1 to 0, admits nobody.
bool ping_group_admits(kgid_t low, kgid_t high, kgid_t gid, const group_info* groups)
{
    if (gid.val >= low.val && gid.val <= high.val)
        return true;
    if (groups)
        for (int i = 0; i < groups->ngroups; i++)
            if (groups->gid[i].val >= low.val && groups->gid[i].val <= high.val)
                return true;
    return false;
}

// Decides at creation time whether the caller may have a ping socket, from its effective and
// supplementary groups against the range of the socket's namespace.
int ping_init_sock(sock* sk)
{
    kgid_t low, high;
    inet_get_ping_group_range(sock_net(sk), &low, &high);
    const cred* c = current_cred();
    return ping_group_admits(low, high, c->egid, c->group_info) ? 0 : -EACCES;
}

void ping_close(sock* sk, long) { sk_common_release(sk); }

namespace {

// The IPv6 form: a local address (or none), a scope device for link-local ones.
int ping_bind_v6(sock* sk, sockaddr* uaddr, int addr_len)
{
    const auto* addr = reinterpret_cast<const sockaddr_in6*>(uaddr);
    if (addr_len < int(sizeof(sockaddr_in6)))
        return -EINVAL;
    if (addr->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;
    static const u8 any6[16] = {};
    bool any = memcmp(&addr->sin6_addr, any6, 16) == 0;
    int ifindex = int(addr->sin6_scope_id);
    // Tests for fe80::/10, that is 0xfe followed by a byte whose top two bits are 10. fe9f::
    // passes since 0x9f & 0xc0 is 0x80; fec0:: does not.
    if (addr->sin6_addr.s6_addr[0] == 0xfe && (addr->sin6_addr.s6_addr[1] & 0xc0) == 0x80) {
        if (!ifindex && !sk->sk_bound_dev_if)
            return -EINVAL;  // a link-local address names no link by itself
    } else {
        // The scope id has no meaning for other addresses and is ignored rather than refused.
        ifindex = 0;
    }
    // A socket already tied to a device cannot be moved to another one by the address's scope.
    if (ifindex && sk->sk_bound_dev_if && ifindex != sk->sk_bound_dev_if)
        return -EINVAL;
    if (!any) {
        net_device* dev = ifindex ? dev_get_by_index_rcu(sock_net(sk), ifindex) : nullptr;
        if (ifindex && !dev)
            return -ENODEV;
        bool nonlocal = inet_test_flag(sk, inet_flag::free_bind) || inet_test_flag(sk, inet_flag::transparent_proxy);
        if (!nonlocal && !pingv6_ops.ipv6_chk_addr(sock_net(sk), &addr->sin6_addr, dev, 0))
            return -EADDRNOTAVAIL;
    }
    lock_sock(sk);
    int err = -EINVAL;
    // Only a socket without an identifier can be bound; otherwise err keeps its -EINVAL.
    if (sk->sk_num == 0) {
        // Stored before ping_get_port makes the socket visible to ping_lookup_ident, which would
        // take an all-zero address as a match for every destination. It is wiped again if no
        // identifier is granted.
        memcpy(sk->sk_v6_rcv_saddr, &addr->sin6_addr, 16);
        if (ping_get_port(sk, be16_to_cpu(addr->sin6_port))) {
            memset(sk->sk_v6_rcv_saddr, 0, 16);
            err = -EADDRINUSE;
        } else {
            if (ifindex)
                sk->sk_bound_dev_if = ifindex;
            if (!any)
                sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
            if (addr->sin6_port)
                sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
            inet_sk(sk)->source_port = cpu_to_be16(sk->sk_num);
            memset(sk->sk_v6_daddr, 0, 16);
            sk->sk_dport = 0;
            // A route cached earlier may not suit the new address or device.
            sk_dst_reset(sk);
            err = 0;
        }
    }
    release_sock(sk);
    return err;
}

}  // namespace

int ping_bind(sock* sk, sockaddr* uaddr, int addr_len)
{
    if (sk->sk_family == AF_INET6)
        return ping_bind_v6(sk, uaddr, addr_len);
    inet_sock* inet = inet_sk(sk);
    const sockaddr_in* addr = reinterpret_cast<const sockaddr_in*>(uaddr);
    if (addr_len < int(sizeof(sockaddr_in)))
        return -EINVAL;
    // Family 0 is accepted only together with the wildcard address.
    if (addr->sin_family != AF_INET && !(addr->sin_family == 0 && addr->sin_addr.s_addr == 0))
        return -EAFNOSUPPORT;
    u32 a = addr->sin_addr.s_addr;
    if (a) {
        unsigned type = inet_addr_type_table(sock_net(sk), a, RT_TABLE_LOCAL);
        bool nonlocal = inet_test_flag(sk, inet_flag::free_bind) || inet_test_flag(sk, inet_flag::transparent_proxy);
        // Normally the address must be local. With free_bind or transparent_proxy any other type
        // passes too, except broadcast and multicast, which cannot be a source address.
        if (nonlocal ? (type == RTN_BROADCAST || type == RTN_MULTICAST) : type != RTN_LOCAL)
            return -EADDRNOTAVAIL;
    }
    lock_sock(sk);
    int err = -EINVAL;
    if (sk->sk_num == 0) {
        // As in the IPv6 form, the address goes in before the socket enters the table and comes
        // out again on failure, so a refused bind leaves the socket unbound.
        sk->sk_rcv_saddr = a;
        inet->saddr = a;
        if (ping_get_port(sk, be16_to_cpu(addr->sin_port))) {
            sk->sk_rcv_saddr = 0;
            inet->saddr = 0;
            err = -EADDRINUSE;
        } else {
            if (a)
                sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
            if (addr->sin_port)
                sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
            // Send copies this network-order value into the header, while lookups compare sk_num
            // in host order. The two must stay in step, and ping_get_port may have chosen the
            // number itself.
            inet->source_port = cpu_to_be16(sk->sk_num);
            sk->sk_daddr = 0;
            sk->sk_dport = 0;
            sk_dst_reset(sk);
            err = 0;
        }
    }
    release_sock(sk);
    return err;
}

// Reads the user's ICMP header off the front of the message, which leaves msg_iter at the payload
// for ping_getfrag. Only an echo request with code 0 passes: type 8 for IPv4, 128 for IPv6.
int ping_common_sendmsg(int family, msg_header* msg, size_t len, void* user_icmph, size_t icmph_len)
{
    if (len > 0xffff)
        return -EMSGSIZE;
    // `len` counts the header as well, so the smallest valid message is a bare header with no
    // payload.
    if (len < icmph_len)
        return -EINVAL;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (!copy_from_iter_full(user_icmph, icmph_len, &msg->msg_iter))
        return -EFAULT;
    const u8* h = static_cast<const u8*>(user_icmph);
    u8 echo = family == AF_INET6 ? 128 : ICMP_MSG_ECHO_REQUEST;
    if ((family != AF_INET && family != AF_INET6) || h[0] != echo || h[1] != 0)
        return -EINVAL;
    return 0;
}

// Called back for each piece of the datagram. The piece at offset 0 leaves its first 8 bytes for
// the header, which is filled in later: for a first piece of 64 bytes, 56 payload bytes land at to
// + 8. Later pieces are all payload.
int ping_getfrag(void* from, char* to, int offset, int fraglen, int odd, skbuff* skb)
{
    ping_send_context* pfh = static_cast<ping_send_context*>(from);
    if (offset == 0) {
        fraglen -= int(ICMP_ECHO_HDR_LEN);
        if (fraglen < 0)
            BUG();
        to += ICMP_ECHO_HDR_LEN;
    }
    // An echo without payload arrives here with fraglen 0 and succeeds without touching the
    // iterator.
    if (fraglen > 0 && !csum_and_copy_from_iter_full(to, size_t(fraglen), &pfh->wcheck, &pfh->msg->msg_iter))
        return -EFAULT;
    return 0;
}

namespace {

int ping_v4_send(sock* sk, msg_header* msg, size_t len)
{
    inet_sock* inet = inet_sk(sk);
    net_namespace* ns = sock_net(sk);
    u8 user_icmph[ICMP_ECHO_HDR_LEN];
    int err = ping_common_sendmsg(AF_INET, msg, len, user_icmph, sizeof(user_icmph));
    if (err)
        return err;
    u32 daddr;
    if (msg->msg_name) {
        const sockaddr_in* usin = static_cast<const sockaddr_in*>(msg->msg_name);
        if (msg->msg_namelen < int(sizeof(sockaddr_in)))
            return -EINVAL;
        if (usin->sin_family != AF_INET)
            return -EAFNOSUPPORT;
        daddr = usin->sin_addr.s_addr;
    } else {
        // Without an address in the message only a connected socket knows where to send.
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = sk->sk_daddr;
    }
    ip_tx_params params{};
    params.opt_addr = inet->saddr;
    params.out_ifindex = sk->sk_bound_dev_if;
    params.mark = sk->sk_mark;
    params.stamp_request = sk->sk_tsflags;
    params.tos = -1;
    // Tells options allocated by the control message parser, which must be freed at `out`, from
    // the stack copy below, which must not be.
    bool own_options = false;
    if (msg->msg_controllen) {
        err = ip_parse_send_cmsgs(sk, msg, &params, false);
        if (err) {
            ip_tx_options_free(params.options);  // what the parser built before it failed
            return err;
        }
        own_options = params.options != nullptr;
    }
    ipv4_options_room opt_copy;
    // Options given with the message replace the socket's own. The socket's are copied because the
    // RCU pointer may be used only inside the read section, while the options are needed until the
    // datagram is built.
    if (!params.options) {
        rcu_read_lock();
        if (ipv4_options_holder* h = rcu_dereference(inet->ip_options)) {
            memcpy(&opt_copy, &h->opt, sizeof(ipv4_options) + h->opt.optlen);
            params.options = &opt_copy.opt;
        }
        rcu_read_unlock();
    }
    u32 saddr = params.opt_addr;
    u32 faddr = daddr;
    ipv4_route* rt = nullptr;
    // With a source route the packet is first routed to the address the options name, not to the
    // final destination.
    if (params.options && params.options->srr) {
        err = -EINVAL;
        if (!daddr)
            goto out;
        faddr = params.options->faddr;
    }
    {
        u8 tos = u8((params.tos != -1 ? params.tos : inet->tos) & 0x1e);
        if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
            (params.options && params.options->is_strictroute))
            tos |= IPV4_FLOW_TOS_ONLINK;
        // The socket's multicast device and source address fill in only what is still unset; a
        // bound device or an address from a control message wins. Unicast takes only a default
        // device.
        if (is_multicast(daddr)) {
            if (!params.out_ifindex)
                params.out_ifindex = inet->multicast_ifindex;
            if (!saddr)
                saddr = inet->multicast_addr;
        } else if (!params.out_ifindex) {
            params.out_ifindex = inet->unicast_ifindex;
        }
        ipv4_flow fl{};
        fl.oif = params.out_ifindex;
        fl.iif = 1;
        fl.mark = params.mark;
        fl.tos = tos;
        fl.scope = RT_SCOPE_UNIVERSE;
        fl.protocol = IPPROTO_ICMP;
        if (inet_test_flag(sk, inet_flag::transparent_proxy) || inet_test_flag(sk, inet_flag::header_included))
            fl.flags |= IPV4_FLOW_ANY_SOURCE;
        fl.daddr = faddr;
        fl.saddr = saddr;
        // ICMP has no ports, so the type and code travel in the port fields of the flow for the
        // route lookup.
        fl.sport = cpu_to_be16(user_icmph[0]);
        fl.dport = cpu_to_be16(user_icmph[1]);
        fl.uid = sk->sk_uid;
        rt = ip_route_output_flow(ns, &fl, sk);
        if (IS_ERR(rt)) {
            err = int(PTR_ERR(rt));
            // An error pointer must not reach the dst_release at `out`.
            rt = nullptr;
            if (err == -ENETUNREACH)
                ip_count(ns, IP_CNT_OUT_NO_ROUTES);
            goto out;
        }
        // Sending to a broadcast address requires the socket to have SOCK_BROADCAST set.
        err = -EACCES;
        if ((rt->route_flags & ROUTE_F_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
            goto out;
        err = 0;
        if ((msg->msg_flags & MSG_PROBE_FLAG) && !len)
            goto out;
        if (!params.opt_addr)
            params.opt_addr = fl.daddr;
        ping_send_context pfh{};
        pfh.icmph[0] = user_icmph[0];
        pfh.icmph[1] = user_icmph[1];
        // Whatever identifier the user wrote in bytes 4 and 5 is replaced by the socket's, because
        // replies are matched to the socket by it.
        memcpy(pfh.icmph + 4, &inet->source_port, 2);
        memcpy(pfh.icmph + 6, user_icmph + 6, 2);  // the user's sequence
        pfh.msg = msg;
        pfh.family = AF_INET;
        // The write queue belongs to the socket, so building and pushing the datagram must not
        // interleave with another sender.
        lock_sock(sk);
        err = ip_append_datagram(sk, &fl, ping_getfrag, &pfh, int(len), 0, &params, &rt, msg->msg_flags);
        if (err) {
            // Discards the pieces already queued, which would otherwise remain for the next send.
            ip_flush_pending(sk);
        } else if (!skb_list_empty(&sk->sk_write_queue)) {
            skbuff* first = sk->sk_write_queue.next;
            // The header can be finished only now: its checksum covers the payload, which was
            // summed while ip_append_datagram copied it. Only the first buffer has the header, in
            // the 8 bytes ping_getfrag left open.
            pfh.wcheck = csum_partial(pfh.icmph, ICMP_ECHO_HDR_LEN, pfh.wcheck);
            put_unaligned_be16(csum_fold(pfh.wcheck), pfh.icmph + 2);
            memcpy(skb_transport_header(first), pfh.icmph, ICMP_ECHO_HDR_LEN);
            first->hdr.ip_summed = CSUM_NONE;
            err = ip_push_pending(sk, &fl);
        }
        release_sock(sk);
    }
out:
    if (own_options)
        ip_tx_options_free(params.options);
    if (rt)
        dst_release(&rt->dst);
    // The message was counted out when its datagram was built: once is enough.
    return err ? err : int(len);
}

}  // namespace

// Delivers one datagram per call, ICMP header included. With MSG_ERRQUEUE it reads the queued
// errors instead, the ones ping_err stores.
int ping_recvmsg(sock* sk, msg_header* msg, size_t len, int noblock, int flags, int* addr_len)
{
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    bool v6 = sk->sk_family == AF_INET6;
    if (flags & MSG_ERRQUEUE)
        return v6 ? pingv6_ops.ipv6_recv_error(sk, msg, int(len), addr_len)
                  : inet_recv_error_queue(sk, msg, int(len), addr_len);
    int err = 0;
    skbuff* skb = skb_recv_datagram(sk, unsigned(flags), noblock, &err);
    if (!skb)
        return err;
    size_t copied = skb->len;
    // The excess is lost, not kept for the next call: a 64-byte reply read into 40 bytes returns
    // 40 with MSG_TRUNC set.
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, int(copied));
    if (!err) {
        sock_recv_ts_and_drops(msg, sk, skb);
        if (v6) {
            const u8* ip6 = skb_network_header(skb);
            if (msg->msg_name) {
                auto* sin6 = static_cast<sockaddr_in6*>(msg->msg_name);
                memset(sin6, 0, sizeof(*sin6));
                sin6->sin6_family = AF_INET6;
                // The source address starts at byte 8 of the IPv6 header.
                memcpy(&sin6->sin6_addr, ip6 + 8, 16);
                // Link-local sources, and multicast ones of scope 2 or less, are ambiguous without
                // the interface, so only these carry a scope id.
                bool scoped = (ip6[8] == 0xfe && (ip6[9] & 0xc0) == 0x80) || (ip6[8] == 0xff && (ip6[9] & 0x0f) <= 2);
                sin6->sin6_scope_id = scoped ? u32(skb->hdr.iif) : 0;
                *addr_len = sizeof(*sin6);
            }
            pingv6_ops.recv_common_cmsgs(sk, msg, skb);  // each writes only what the socket asked for
            pingv6_ops.recv_specific_cmsgs(sk, msg, skb);
        } else if (msg->msg_name) {
            sockaddr_in* sin = static_cast<sockaddr_in*>(msg->msg_name);
            sin->sin_family = AF_INET;
            sin->sin_port = 0;
            sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
            memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
            *addr_len = sizeof(*sin);
        }
        if (!v6 && inet_sk(sk)->recv_cmsg_mask)
            ip_cmsg_recv_offset(msg, sk, skb, int(sizeof(ipv4_hdr)), 0);
    }
    // Reached on a failed copy as well, so the buffer's reference is always given back.
    skb_free_datagram(sk, skb);
    return err ? err : int(copied);
}

// Serves both ping_rcv and the socket's backlog. It consumes the buffer either way, so the caller
// must not touch it afterwards.
int ping_queue_rcv_skb(sock* sk, skbuff* skb)
{
    if (sock_queue_rcv_skb(sk, skb) < 0) {
        kfree_skb(skb);
        return -1;
    }
    return 0;
}

// Returns true only if a socket accepted the packet. The socket gets a clone, and the caller's
// buffer is put back as it came, still the caller's to free.
bool ping_rcv(skbuff* skb)
{
    // The queued datagram starts with the ICMP header.
    skb_push(skb, ICMP_ECHO_HDR_LEN);
    u16 ident = get_unaligned_be16(skb->data + 4);
    bool queued = false;
    if (sock* sk = ping_lookup_ident(netdev_namespace(skb->dev), skb, ident)) {
        if (skbuff* clone = skb_clone(skb, GFP_ATOMIC))
            queued = ping_queue_rcv_skb(sk, clone) == 0;
        sock_put(sk);
    }
    skb_pull(skb, ICMP_ECHO_HDR_LEN);
    return queued;
}

// `offset` leads to the quoted echo request inside the error, so the type, code and identifier
// tested first are those of the packet once sent. The error's own type and code come from the
// transport header.
void ping_err(skbuff* skb, int offset, u32 info)
{
    const u8* inner = skb->data + offset;
    bool v6 = skb->hdr.proto == cpu_to_be16(0x86dd);
    if (inner[0] != (v6 ? ICMP6_MSG_ECHO_REQUEST : ICMP_MSG_ECHO_REQUEST) || inner[1] != 0)
        return;
    net_namespace* net = netdev_namespace(skb->dev);
    sock* sk = ping_lookup_ident(net, skb, get_unaligned_be16(inner + 4));
    if (!sk)
        return;
    const u8* outer = skb_transport_header(skb);
    int type = outer[0], code = outer[1];
    // The result for types not handled below, such as time exceeded, and for unreachable codes
    // beyond the table.
    int err = EHOSTUNREACH;
    bool harderr = false;
    if (v6) {
        // The route code has already taken what it needs from a Packet Too Big or a redirect.
        harderr = pingv6_ops.icmpv6_err_convert(u8(type), u8(code), &err) != 0;
        // With the error queue on, every converted error is queued and reported. Without it, only
        // a hard error on a connected socket gets through.
        if (ipv6_sock_of(sk)->error_queue_on) {
            pingv6_ops.ipv6_icmp_error(sk, skb, err, 0, info, const_cast<u8*>(inner));
        } else if (!harderr || sk->sk_state != TCP_ESTABLISHED) {
            goto out;
        }
        sk->sk_err = err;
        sk->sk_error_report(sk);
        goto out;
    }
    switch (type) {
    case ICMP_MSG_SOURCE_QUENCH:
        err = EREMOTEIO;
        break;
    case ICMP_MSG_PARAM_PROBLEM:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_MSG_UNREACHABLE:
        if (code == ICMP_UNREACH_NEEDS_FRAG) {
            // The path MTU is learned even when the socket opted out of discovery; only the report
            // to the user is then skipped.
            ipv4_sk_update_pmtu(skb, sk, info);
            if (inet_sk(sk)->pmtu_mode == IP_PMTUDISC_DONT)
                goto out;
            err = EMSGSIZE;
            harderr = true;
        } else if (code <= ICMP_UNREACH_CODE_LAST) {
            err = icmp_err_convert[code].error;
            harderr = icmp_err_convert[code].fatal;
        }
        break;
    case ICMP_MSG_REDIRECT:
        ipv4_sk_redirect(skb, sk);
        err = EREMOTEIO;
        break;
    default:
        break;
    }
    // Same rule as for IPv6: a socket that asked for errors sees soft ones too, others only hard
    // ones while connected.
    if (inet_test_flag(sk, inet_flag::report_errors)) {
        ip_queue_icmp_error(sk, skb, err, 0, info, const_cast<u8*>(inner));
    } else if (!harderr || sk->sk_state != TCP_ESTABLISHED) {
        goto out;
    }
    sk->sk_err = err;
    sk->sk_error_report(sk);
out:
    // Gives back the reference from ping_lookup_ident; every path after the lookup must pass here.
    sock_put(sk);
}

// ---- /proc/net/icmp ----

namespace {

// The private block of an open file; the namespace pointer comes first, as the net files want.
struct ping_iter_state {
    net_namespace* net;
    // Chain of the socket last returned, from which ping_seq_next resumes and which the "sl"
    // column prints.
    int bucket;
    unsigned short family;
};

ping_iter_state* ping_seq_private(seq_file* seq) { return static_cast<ping_iter_state*>(seq->private_); }

// A marker for the heading line; it is compared with and never dereferenced as a socket.
void* const PING_SEQ_HEADER = PING_SEQ_HEADING;

// Returns the first socket of the reader's namespace and family at or after `sk`, moving on
// through the following chains. `sk` may be null, which means the rest of `bucket` is empty. The
// table's lock must be held.
sock* ping_first_from(seq_file* seq, int bucket, sock* sk)
{
    ping_iter_state* st = ping_seq_private(seq);
    net_namespace* net = seq_file_net_namespace(seq);
    for (;;) {
        for (; sk; sk = sk_of(sk->sk_node.next))
            if (sock_net(sk) == net && sk->sk_family == st->family) {
                st->bucket = bucket;
                return sk;
            }
        if (++bucket >= int(PING_HTABLE_SIZE))
            return nullptr;
        sk = sk_of(ping_socket_table.hash[bucket].first);
    }
}

// User ids are shown as seen by whoever opened the file, falling back to the current task when
// there are no file credentials.
user_namespace* seq_reader_ns(seq_file* seq)
{
    return seq->file && seq->file->f_cred ? seq->file->f_cred->user_ns : current_user_ns();
}

}  // namespace

// Position 0 is the heading and position n the nth matching socket: for 3, the first is found and
// the loop steps twice. Each start walks from chain 0 again, since sockets may have come and gone
// between reads. The lock stays held until ping_seq_stop, even if null is returned.
void* ping_seq_start(seq_file* seq, s64* pos, unsigned short family)
{
    ping_iter_state* st = ping_seq_private(seq);
    st->bucket = 0;
    st->family = family;
    spin_lock_bh(&ping_socket_table.lock);
    if (*pos == 0)
        return PING_SEQ_HEADER;
    sock* sk = ping_first_from(seq, 0, sk_of(ping_socket_table.hash[0].first));
    for (s64 n = *pos - 1; sk && n > 0; n--)
        sk = ping_first_from(seq, st->bucket, sk_of(sk->sk_node.next));
    return sk;
}

void* ping_seq_next(seq_file* seq, void* v, s64* pos)
{
    ++*pos;
    if (v == PING_SEQ_HEADER)
        return ping_first_from(seq, 0, sk_of(ping_socket_table.hash[0].first));
    return ping_first_from(seq, ping_seq_private(seq)->bucket, sk_of(static_cast<sock*>(v)->sk_node.next));
}

void ping_seq_stop(seq_file*, void*) { spin_unlock_bh(&ping_socket_table.lock); }

int ping_seq_bucket(seq_file* seq) { return ping_seq_private(seq)->bucket; }

// Lets code that registers its own file reserve the private block without knowing its layout.
unsigned ping_seq_private_size() { return sizeof(ping_iter_state); }

namespace {

void* ping_v4_seq_start(seq_file* seq, s64* pos) { return ping_seq_start(seq, pos, AF_INET); }

int ping_v4_seq_show(seq_file* seq, void* v)
{
    // Together with seq_pad below this gives the heading and every row the same width.
    seq_set_pad_width(seq, 127);
    if (v == PING_SEQ_HEADER) {
        seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                      "inode ref pointer drops");
    } else {
        sock* sk = static_cast<sock*>(v);
        seq_printf(seq, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u",
                   ping_seq_private(seq)->bucket, sk->sk_rcv_saddr, unsigned(be16_to_cpu(inet_sk(sk)->source_port)),
                   sk->sk_daddr, unsigned(be16_to_cpu(sk->sk_dport)), unsigned(sk->sk_state),
                   unsigned(sk_wmem_alloc_get(sk)), unsigned(sk_rmem_alloc_get(sk)), 0u, 0ul, 0u,
                   from_kuid_munged(seq_reader_ns(seq), sock_i_uid(sk)), 0, sock_i_ino(sk),
                   int(refcount_read(&sk->sk_refcnt)), static_cast<void*>(sk), unsigned(atomic_read(&sk->sk_drops)));
    }
    seq_pad(seq, '\n');
    return 0;
}

const seq_operations ping_v4_seq_ops = {
    .start = ping_v4_seq_start,
    .stop = ping_seq_stop,
    .next = ping_seq_next,
    .show = ping_v4_seq_show,
};

int ping_v4_net_init(net_namespace* n)
{
    // A namespace without a /proc/net directory gets no file and is not an error; ping_v4_net_exit
    // makes the same test.
    if (!n->proc_net)
        return 0;
    if (!proc_create_net_data("icmp", 0444, n->proc_net, &ping_v4_seq_ops, sizeof(ping_iter_state), nullptr))
        return -ENOMEM;
    return 0;
}

void ping_v4_net_exit(net_namespace* n)
{
    if (n->proc_net)
        remove_proc_entry("icmp", n->proc_net);
}

pernet_ops ping_v4_net_ops = {
    .init = ping_v4_net_init,
    .exit = ping_v4_net_exit,
};

}  // namespace

proto ping_prot = {
    .close = ping_close,
    .connect = ip4_datagram_connect,
    .disconnect = __udp_disconnect,
    .init = ping_init_sock,
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .sendmsg = ping_v4_send,
    .recvmsg = ping_recvmsg,
    .bind = ping_bind,
    .backlog_rcv = ping_queue_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = ping_hash,
    .unhash = ping_unhash,
    .get_port = ping_get_port,
    .obj_size = sizeof(inet_sock),
    .name = "PING",
};

// Must run before the first ping socket is bound or looked up, as both take this lock and walk
// these chains.
void ping_start_up()
{
    spin_lock_init(&ping_socket_table.lock);
    for (hlist_head& h : ping_socket_table.hash)
        hlist_init(&h);
}

// Registering runs ping_v4_net_init for existing namespaces and for those created later; a failure
// there is returned to the caller.
int ping_proc_init() { return register_pernet_subsys(&ping_v4_net_ops); }

void ping_proc_unregister() { unregister_pernet_subsys(&ping_v4_net_ops); }

}  // namespace varnu
