// TCP over IPv6: the TCPv6 protocol record and its family operations (native and IPv4-mapped),
// connect, the next-header-6 handlers (early demultiplexing, reception, ICMPv6 errors), the
// per-socket receive with the received options kept for the socket, and the path-MTU reaction.
//
// Receive runs in softirq context with the socket's spinlock held from the ownership test
// until the segment is processed or queued on the backlog; a path-MTU reduction on a socket a
// task owns is flagged and done by the release callback. Established lookups hand out
// referenced sockets, listener lookups do not.
#include <net/tcp6.h>

#include <net/addrconf.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/icmpv6.h>
#include <net/if_inet6.h>
#include <net/inet6_connection_sock.h>
#include <net/inet6_hashtables.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/mld.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_net_state.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <net/nf_conntrack.h>
#include <net/protocol.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/xfrm_io.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in6.h>
#include <uapi/varnu/ipv6.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/bitops.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/if_ether.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/net.h>
#include <varnu/netdevice.h>
#include <varnu/random.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>
#include <varnu/string.h>

#include "../ipv4/af_inet_internal.h"
#include "../ipv4/tcp_demux.h"
#include "../ipv4/tcp_ipv4_internal.h"

namespace varnu {

namespace {

// Carries TCP segments between IPv6 and the shared TCP code. On input, tcp6_input checks the
// header and checksum and passes a tcp6_demux to the shared demultiplexer, which calls back for
// lookups, resets and delivery through tcp6_backlog_rcv. An active open either goes out natively
// or, for a mapped address, switches the socket to tcp6_mapped_af_ops and the IPv4 receive
// function. Early lookup, the input route cache and the ICMPv6 handler share the socket's cached
// routes and their cookies. A reported path MTU is stored in pmtu_deferred and applied by
// tcp6_path_mtu_shrunk, at once or when the owning task lets go.
inline bool before(u32 a, u32 b) { return seq_before(a, b); }
inline bool after(u32 a, u32 b) { return seq_after(a, b); }

const in6_addr* v6(const u8* a) { return reinterpret_cast<const in6_addr*>(a); }

// A buffer without a device counts as init_net's.
net_namespace* skb_net(const skbuff* skb) { return skb->dev ? netdev_namespace(skb->dev) : &init_net; }


u32 pseudo_sum(const in6_addr* saddr, const in6_addr* daddr, u32 len)
{
    // The folded pseudo-header sum, back in the unfolded form the checksum code adds to.
    return u32(u16(~csum_ipv6_magic(saddr, daddr, len, IPPROTO_TCP, 0)));
}

void csum_prepare(skbuff* skb, const in6_addr* saddr, const in6_addr* daddr)
{
    tcp_header* th = tcp_hdr(skb);
    // Stores the folded pseudo-header sum itself, not its complement, as the start value for the
    // sum over the segment. If the folded sum is 0x1234, csum_fold gives 0xedcb and the inversion
    // brings back 0x1234.
    th->check = cpu_to_be16(u16(~csum_fold(pseudo_sum(saddr, daddr, skb->len))));
    // Counted from the start of the buffer's head, not from the data pointer, so later pushes of
    // lower headers do not change it.
    skb->hdr.csum_from = u16(skb_transport_header(skb) - skb->head);
    skb->hdr.csum_at = 16;
}

// The checksum state of a received segment whose data start at the TCP header: 0, or 1 for
// a sum known bad.
int checksum_init(skbuff* skb)
{
    // The pseudo-header length is skb->len, which is right only while the data start at the TCP
    // header.
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    return tcp_checksum_init_pseudo(skb, [&] { return pseudo_sum(&h->saddr, &h->daddr, skb->len); });
}

int receive_ifindex(const skbuff* skb)
{
    return skb->hdr.iif ? skb->hdr.iif : (skb->dev ? skb->dev->ifindex : 0);
}

void set_fresh_txhash(sock* sk)
{
    u32 h = get_random_u32();
    // A random 0 becomes 1, so the stored hash is never 0.
    sk->sk_txhash = h ? h : 1;
}

// The received-option bookkeeping of an in-order segment (`opt` is the clone taken before
// processing).
void keep_options(sock* sk, skbuff* opt)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    // Options are kept only if this segment's end is exactly what the socket now expects next. A
    // segment covering 1000 to 1100 qualifies when rcv_next is 1100; if rcv_next is still 900, the
    // clone is just freed. Closed and listening sockets keep nothing.
    if (TCP_SKB_CB(opt)->seq_end == tcp_sk(sk)->rcv_next &&
        !((1 << sk->sk_state) & ((1 << TCP_ST_CLOSE) | (1 << TCP_ST_LISTEN)))) {
        const ipv6_hdr* h = ipv6_hdr_of(opt);
        const inet6_rcv_cb* cb = reinterpret_cast<const inet6_rcv_cb*>(TCP_SKB_CB(opt)->header_cb);
        if (np->recv_option_flags & (RXOPT_PKTINFO | RXOPT_OLD_PKTINFO))
            np->multicast_out_ifindex = cb->in_ifindex;
        if (np->recv_option_flags & (RXOPT_HOPLIMIT | RXOPT_OLD_HOPLIMIT))
            np->multicast_hop_limit = h->hop_limit;
        if (np->recv_option_flags & (RXOPT_FLOWINFO | RXOPT_TCLASS))
            np->last_rx_flowinfo = ip6_flowinfo(h);
        if (np->reflect_flowlabel)
            np->send_flowlabel = ip6_flowlabel(h) ? cpu_to_be32(ip6_flowlabel(h)) : 0;
        // This check reads the IPv6 control data from its place inside the TCP control block, so
        // it must come before tcp6_cb_to_ipv6 moves the block back.
        if (ipv6_opt_accepted(sk, opt, cb)) {
            skb_set_owner_r(opt, sk);
            tcp6_cb_to_ipv6(opt);
            // The exchange leaves the previously saved buffer in opt, so the free below drops the
            // old one and not the new.
            opt = xchg(&np->saved_pktopts, opt);
        } else {
            // A segment without wanted options also clears what an earlier one left; opt itself is
            // replaced here, so the clone's pointer is given up for the old buffer's.
            opt = xchg(&np->saved_pktopts, static_cast<skbuff*>(nullptr));
        }
    }
    if (opt)
        kfree_skb(opt);
}

// Here sk is really a time-wait record, and the reference the lookup took on it is dropped at the
// end. The window goes out scaled: 65536 with a scale of 7 is sent as 512.
void tcp6_timewait_ack(sock* sk, skbuff* skb)
{
    inet_timewait_sock* tw = inet_twsk(sk);
    tcp_timewait_minisock* tcptw = tcp_twsk(sk);
    tcp6_send_reply(sk, skb, tw->common.tw_snd_next, tw->common.tw_rcv_next,
                    tcptw->tw_rcv_window >> tw->tw_rcv_wscale, tcp_clock_ms() + tcptw->tw_tsval_offset,
                    tcptw->tw_ts_recent_val, tw->common.sk_bound_dev_if, false, u8(tw->tw_tos),
                    cpu_to_be32(tw->tw_flowlabel), tw->tw_priority);
    inet_twsk_put(tw);
}

}  // namespace

int tcp6_mapped_queue_xmit(sock* sk, skbuff* skb, ipv4_flow* fl) { return __ip_queue_xmit(sk, skb, fl, inet_sk(sk)->tos); }

namespace {

int native_queue_xmit(sock* sk, skbuff* skb, ipv4_flow*)
{
    // The IPv4 table's flow slot is the IPv4 cork's; IPv6 keys its own flow per segment.
    ipv6_flow fl;
    return inet6_csk_xmit(sk, skb, &fl);
}

void addr2sockaddr(sock* sk, sockaddr* uaddr) { inet6_csk_addr2sockaddr(sk, uaddr); }

}  // namespace

// ---- checksums and the control block ----

void tcp6_prepare_checksum(sock* sk, skbuff* skb)
{
    csum_prepare(skb, &ipv6_sock_of(sk)->src_addr, v6(sk->sk_v6_daddr));
}

void tcp6_cb_from_ipv6(skbuff* skb, const ipv6_hdr* hdr, const tcp_header* th)
{
    // The IPv6 receive data must fit in header_cb, from which keep_options later reads them.
    static_assert(sizeof(inet6_rcv_cb) <= TCP_HEADER_CB_SIZE);
    tcp_seg_cb_take(skb);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    cb->seq_start = be32_to_cpu(th->seq);
    // SYN and FIN each take one sequence number. A segment with seq 1000, 120 bytes in all, a
    // 20-byte header and FIN set ends at 1000 + 1 + 100 = 1101.
    cb->seq_end = cb->seq_start + th_flag(th, TCPHDR_SYN) + th_flag(th, TCPHDR_FIN) + skb->len - tcp_hdr_len(th);
    cb->ack_num = be32_to_cpu(th->ack_num);
    cb->tw_isn_hint = 0;
    cb->hdr_flags = th->flags;
    cb->sack_tags = 0;
    // The traffic class lies in bits 20 to 27 of the first header word: 0x6b800000 shifted gives
    // 0x6b8, and the cast cuts off the version to leave 0xb8.
    cb->dsfield = u8(be32_to_cpu(hdr->ver_tc_flow) >> 20);
    cb->rx_tstamp_present = skb->stamp != 0 || skb_shinfo(skb)->hw_stamp != 0;
}

void tcp6_cb_to_ipv6(skbuff* skb) { tcp_seg_cb_restore(skb); }

void tcp6_keep_input_route(sock* sk, const skbuff* skb)
{
    dst* d = skb_dst(skb);
    // If no reference can be had, nothing is cached. The interface and cookie are stored with the
    // route because tcp6_backlog_rcv and tcp6_early_lookup test both before they use it.
    if (d && dst_hold_safe(d)) {
        sk->sk_rx_dst = d;
        inet_sk(sk)->rx_route_ifindex = skb->hdr.iif;
        ipv6_sock_of(sk)->input_route_cookie = rt6_get_cookie(reinterpret_cast<const ipv6_route*>(d));
    }
}

// ---- the active open ----

int tcp6_pre_connect_check(sock* sk, sockaddr* uaddr, int addr_len)
{
    // Stops a short address before the cgroup hook gets it.
    if (addr_len < SIN6_LEN_NO_SCOPE)
        return -EINVAL;
    return cgroup_bpf_hook_sock_addr(sk, uaddr, CG_ATTACH_CONNECT6, nullptr);
}

// Checks and stores the destination, then takes the mapped or the native path. The native path
// needs its order: the route gives the source address, hashing settles the source port, and only
// then can the initial sequence number be derived from both.
int tcp6_open_connection(sock* sk, sockaddr* uaddr, int addr_len)
{
    auto* usin = reinterpret_cast<sockaddr_in6*>(uaddr);
    inet_sock* inet = inet_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    ipv6_sock_info* np = ipv6_sock_of(sk);
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* net = sock_net(sk);
    int err;

    if (addr_len < SIN6_LEN_NO_SCOPE)
        return -EINVAL;
    if (usin->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;

    u32 label = 0;
    if (np->caller_flowinfo) {
        // Keeps the traffic class and flow label but clears the two ECN bits, which are not the
        // caller's to set: 0x0b312345 becomes 0x0b012345.
        label = usin->sin6_flowinfo & cpu_to_be32(0x0fffffff) & ~cpu_to_be32(0x00300000);
        // Held labels are checked by the flow-label manager once it is in.
    }

    in6_addr daddr = usin->sin6_addr;
    // Connecting to the unspecified address means the loopback: ::1, or the mapped IPv4 loopback
    // when the socket is bound to a mapped address.
    if (ipv6_addr_any(&daddr)) {
        if (ipv6_addr_v4mapped(v6(sk->sk_v6_rcv_saddr)))
            ipv6_addr_set_v4mapped(cpu_to_be32(0x7f000001), &daddr);
        else
            daddr.s6_addr[15] = 1;
    }
    int addr_type = ipv6_addr_type(&daddr);
    if (addr_type & IPV6_ADDR_MULTICAST)
        return -ENETUNREACH;
    // A link-local address means nothing without an interface. It comes from the scope id, read
    // only if the caller passed a full-length address, or from an earlier binding; if both are
    // present they must agree.
    if (addr_type & IPV6_ADDR_LINKLOCAL) {
        if (addr_len >= int(sizeof(sockaddr_in6)) && usin->sin6_scope_id) {
            if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != int(usin->sin6_scope_id))
                return -EINVAL;
            sk->sk_bound_dev_if = int(usin->sin6_scope_id);
        }
        if (!sk->sk_bound_dev_if)
            return -EINVAL;
    }

    // Timestamps remembered from another peer say nothing about this one. Zeroing snd_write_end
    // also makes the code below choose a fresh initial sequence number.
    if (tp->peer_opts.ts_recent_secs && !ipv6_addr_equal(v6(sk->sk_v6_daddr), &daddr)) {
        tp->peer_opts.ts_recent_val = 0;
        tp->peer_opts.ts_recent_secs = 0;
        tp->snd_write_end = 0;
    }
    memcpy(sk->sk_v6_daddr, &daddr, 16);
    np->send_flowlabel = label;

    if (addr_type & IPV6_ADDR_MAPPED) {
        if (sk->sk_ipv6only)
            return -ENETUNREACH;
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = usin->sin6_port;
        // The IPv4 address is the last four bytes of the mapped one, already in network order.
        memcpy(&sin.sin_addr.s_addr, &daddr.s6_addr[12], 4);
        u16 saved_opt_len = icsk->opt_hdr_len;
        // The switch comes before tcp_v4_connect because the connect itself already sends through
        // these operations. On failure they are put back, so the socket can try a native IPv6 peer
        // next.
        icsk->af_ops = &tcp6_mapped_af_ops;
        sk->sk_backlog_rcv = tcp_v4_do_rcv;
        err = tcp_v4_connect(sk, reinterpret_cast<sockaddr*>(&sin), int(sizeof(sin)));
        if (err) {
            icsk->opt_hdr_len = saved_opt_len;
            icsk->af_ops = &tcp6_af_ops;
            sk->sk_backlog_rcv = tcp6_backlog_rcv;
            sk->sk_dport = 0;
            sk->sk_route_caps = 0;
            return err;
        }
        // Mirrors the IPv4 source that the connect settled into the IPv6 fields, in mapped form.
        ipv6_addr_set_v4mapped(inet->saddr, &np->src_addr);
        ipv6_addr_set_v4mapped(sk->sk_rcv_saddr, reinterpret_cast<in6_addr*>(sk->sk_v6_rcv_saddr));
        return 0;
    }

    // An address the socket is bound to wins over src_addr.
    const in6_addr* saddr = ipv6_addr_any(v6(sk->sk_v6_rcv_saddr)) ? &np->src_addr : v6(sk->sk_v6_rcv_saddr);
    ipv6_flow fl{};
    fl.protocol = IPPROTO_TCP;
    memcpy(fl.daddr, &daddr, 16);
    memcpy(fl.saddr, saddr, 16);
    fl.flowlabel = label;
    fl.oif = sk->sk_bound_dev_if;
    fl.mark = sk->sk_mark;
    fl.dport = usin->sin6_port;
    fl.sport = inet->source_port;
    fl.uid = sk->sk_uid;
    in6_addr final_dst;
    // With a routing header the flow's destination becomes the first hop, and final_p keeps the
    // real one for the lookup.
    const in6_addr* final_p = fl6_update_dst(&fl, np->tx_opts, &final_dst);
    dst* d = ip6_dst_lookup_flow(net, sk, &fl, final_p);
    if (IS_ERR(d)) {
        err = int(PTR_ERR(d));
        sk->sk_route_caps = 0;
        sk->sk_dport = 0;
        return err;
    }
    // A bound receive address stays as it is; otherwise the socket takes the source in the flow
    // after the route lookup.
    if (ipv6_addr_any(v6(sk->sk_v6_rcv_saddr)))
        memcpy(sk->sk_v6_rcv_saddr, fl.saddr, 16);
    memcpy(&np->src_addr, fl.saddr, 16);
    sk->sk_rcv_saddr = cpu_to_be32(TCP6_LOOPBACK4_MARKER);
    inet->saddr = cpu_to_be32(TCP6_LOOPBACK4_MARKER);
    sk->sk_gso_type = GSO_TCPV6;
    np->route_cookie = rt6_get_cookie(reinterpret_cast<const ipv6_route*>(d));
    np->route_daddr_key = nullptr;
    np->route_saddr_key = nullptr;
    sk_setup_caps(sk, d);
    icsk->opt_hdr_len = np->tx_opts ? u16(np->tx_opts->opt_flen + np->tx_opts->opt_nflen) : 0;
    tp->peer_opts.mss_peer_clamp = TCP6_MSS_DEFAULT_CLAMP;
    sk->sk_dport = usin->sin6_port;

    // The state is set before the socket is hashed, so whoever finds it in the table already sees
    // SYN_SENT. From here on a failure must go through late_failure, which takes the socket out of
    // that state again.
    tcp_set_state(sk, TCP_ST_SYN_SENT);
    err = inet6_hash_connect(&net->ipv4.tcp_death_row, sk);
    if (err)
        goto late_failure;

    set_fresh_txhash(sk);
    if (!tp->repair_on) {
        // A nonzero value, left from an earlier connection to the same peer, is kept. A socket in
        // repair skips this whole block and keeps the values it was given.
        if (!tp->snd_write_end)
            tp->snd_write_end = secure_tcpv6_seq(np->src_addr.s6_addr, sk->sk_v6_daddr, inet->source_port,
                                                 sk->sk_dport);
        tp->tsval_offset = secure_tcpv6_ts_off(net, np->src_addr.s6_addr, sk->sk_v6_daddr);
    }
    err = 0;
    // When Fast Open defers the connect, no SYN is sent now and err is returned as the call left
    // it.
    if (tcp_fastopen_defer_connect(sk, &err))
        return err;
    if (err)
        goto late_failure;
    err = tcp_connect(sk);
    if (err)
        goto late_failure;
    return 0;

late_failure:
    // The destination address and any newly chosen source stay in the socket; the state, route,
    // capabilities and port are reset.
    tcp_set_state(sk, TCP_ST_CLOSE);
    sk_dst_reset(sk);
    sk->sk_route_caps = 0;
    sk->sk_dport = 0;
    return err;
}

// ---- per-socket receive ----

int tcp6_backlog_rcv(sock* sk, skbuff* skb)
{
    // A mapped socket can still receive IPv4 packets through this function, and those belong to
    // the IPv4 code.
    if (skb->hdr.proto == cpu_to_be16(ETH_P_IPV4))
        return tcp_v4_do_rcv(sk, skb);

    ipv6_sock_info* np = ipv6_sock_of(sk);
    // Cloned up front because processing may consume skb. If the clone fails, only the options are
    // lost; the segment is still processed.
    skbuff* opt = np->recv_option_flags ? skb_clone(skb, GFP_ATOMIC) : nullptr;
    net_namespace* net = sock_net(sk);

    if (sk->sk_state == TCP_ST_ESTABLISHED) {
        if (dst* d = sk->sk_rx_dst) {
            // The cached input route holds only for the same incoming interface and while its
            // cookie is valid. The pointer is cleared before the reference is dropped, so the
            // socket never points to a released route.
            if (inet_sk(sk)->rx_route_ifindex != skb->hdr.iif || !d->family_ops->revalidate(d, np->input_route_cookie)) {
                sk->sk_rx_dst = nullptr;
                dst_release(d);
            }
        }
        sk->sk_rx_hash = skb->hdr.hash;
        tcp_rcv_established(sk, skb);
        if (opt)
            keep_options(sk, opt);
        return 0;
    }
    if (tcp_checksum_complete(skb)) {
        tcp_count_csum_error(net);
        goto discard;
    }
    if (sk->sk_state == TCP_ST_LISTEN) {
        sock* nsk = sk;
        // A segment without SYN on a listener may complete a cookie handshake. The result is null
        // to drop it, the listener itself to go on as usual, or a new child that takes the
        // segment.
        if (!(tcp_hdr(skb)->flags & TCPHDR_SYN))
            nsk = tcp6_cookie_accept(sk, skb);
        if (!nsk)
            goto discard;
        if (nsk != sk) {
            if (tcp_child_process(sk, nsk, skb)) {
                tcp6_emit_reset(nsk, skb);
                goto discard;
            }
            // The options are not stored on the listener, since the segment now belongs to the
            // child.
            if (opt)
                kfree_skb(opt);
            return 0;
        }
    } else {
        sk->sk_rx_hash = skb->hdr.hash;
    }
    // Nonzero asks for a reset and leaves skb to be freed here; on zero it must not be touched
    // again.
    if (tcp_rcv_state_process(sk, skb)) {
        tcp6_emit_reset(sk, skb);
        goto discard;
    }
    if (opt)
        keep_options(sk, opt);
    return 0;
discard:
    if (opt)
        kfree_skb(opt);
    kfree_skb(skb);
    return 0;
}

// ---- the next-header handlers ----

namespace {

// IPv6's steps of the demultiplexing (net/ipv4/tcp_demux.h).
struct tcp6_demux {
    // The steps read the headers through skb each time instead of keeping pointers, so they stay
    // right if the buffer is reallocated between two steps.
    skbuff* skb;
    net_namespace* net;
    int dif;
    int sdif;

    const ipv6_hdr* hdr() const { return ipv6_hdr_of(skb); }
    const tcp_header* th() const { return reinterpret_cast<const tcp_header*>(skb->data); }
    sock* established()
    {
        // The remote port stays in network order while the local one is converted, as both lookups
        // here expect.
        return __inet6_lookup_established(net, &tcp_hashinfo, &hdr()->saddr, th()->source, &hdr()->daddr,
                                          be16_to_cpu(th()->dest), dif, sdif);
    }
    sock* listener()
    {
        return inet6_lookup_listener(net, &tcp_hashinfo, skb, tcp_hdr_len(th()), &hdr()->saddr, th()->source,
                                     &hdr()->daddr, be16_to_cpu(th()->dest), dif, sdif);
    }
    void cb_fill() { tcp6_cb_from_ipv6(skb, hdr(), th()); }
    void cb_restore() { tcp6_cb_to_ipv6(skb); }
    // Only a hop limit strictly below the floor fails: with a floor of 255, 254 is dropped and 255
    // passes. A floor of 0 drops nothing.
    bool below_floor(const sock* sk) const { return hdr()->hop_limit < ipv6_sock_of(sk)->hop_limit_floor; }
    // The record skips the IPv6 input's policy check: TCP makes it, with the socket.
    bool policy_allows(sock* sk) const { return xfrm_policy_check(sk, XFRM_POLICY_IN, skb, AF_INET6); }
    void reset(const sock* sk) { tcp6_emit_reset(sk, skb); }
    void tw_ack(sock* sk) { tcp6_timewait_ack(sk, skb); }
    int do_rcv(sock* sk) { return tcp6_backlog_rcv(sk, skb); }
};

}  // namespace

int tcp6_input(skbuff* skb)
{
    net_namespace* net = skb_net(skb);
    const tcp_header* th;

    if (skb->hdr.pkttype != PKT_HOST)
        goto discard_it;
    tcp_count(net, TCP_CNT_IN_SEGS);
    // First the fixed 20 bytes are made readable, then the length they state is checked, then the
    // options are pulled in. The length counts 32-bit words, so 5 is the minimum and 8 means 32
    // bytes. The second pull may move the data, and th is not used after it.
    if (!pskb_may_pull(skb, 20))
        goto discard_it;
    th = reinterpret_cast<const tcp_header*>(skb->data);
    if (th_doff(th) < 5)
        goto bad_packet;
    if (!pskb_may_pull(skb, tcp_hdr_len(th)))
        goto discard_it;
    if (checksum_init(skb)) {
        tcp_count_csum_error(net);
        goto discard_it;
    }
    {
        // From here the demultiplexer disposes of skb; the labels below serve only the earlier
        // exits.
        tcp6_demux f{skb, net, receive_ifindex(skb), 0};
        return tcp_demux_segment(f);
    }

discard_it:
    kfree_skb(skb);
    return 0;

bad_packet:
    tcp_count(net, TCP_CNT_IN_ERRS);
    kfree_skb(skb);
    return 0;
}

void tcp6_early_lookup(skbuff* skb)
{
    if (skb->hdr.pkttype != PKT_HOST)
        return;
    // Here the data still start before the TCP header, so its offset is added to the length. The
    // header pointers are taken after the pull, which may move them.
    if (!pskb_may_pull(skb, skb_transport_offset(skb) + 20))
        return;
    const ipv6_hdr* hdr = ipv6_hdr_of(skb);
    const tcp_header* th = tcp_hdr(skb);
    if (th_doff(th) < 5)
        return;
    net_namespace* net = skb_net(skb);
    int dif = skb->dev ? skb->dev->ifindex : 0;
    sock* sk = __inet6_lookup_established(net, &tcp_hashinfo, &hdr->saddr, th->source, &hdr->daddr,
                                          be16_to_cpu(th->dest), dif, 0);
    if (!sk)
        return;
    // The lookup's reference passes to skb, and sock_edemux drops it when skb lets go of the
    // socket.
    skb->sk = sk;
    skb->destructor = sock_edemux;
    // The lookup can also return a time-wait or request record, which is too small to have a
    // cached route.
    if (sk_fullsock(sk)) {
        dst* d = READ_ONCE(sk->sk_rx_dst);
        if (d && inet_sk(sk)->rx_route_ifindex == dif &&
            d->family_ops->revalidate(d, ipv6_sock_of(sk)->input_route_cookie))
            skb->dst_ref = reinterpret_cast<unsigned long>(d) | 1;  // no reference
    }
}

// ---- ICMPv6 errors ----

void tcp6_path_mtu_shrunk(sock* sk)
{
    if ((1 << sk->sk_state) & ((1 << TCP_ST_LISTEN) | (1 << TCP_ST_CLOSE)))
        return;
    tcp_sock* tp = tcp_sk(sk);
    u32 mtu = READ_ONCE(tp->pmtu_deferred);
    // An MTU that would not lower the MSS changes nothing.
    if (tcp_mtu_to_mss(sk, int(mtu)) >= int(tp->cur_mss))
        return;
    dst* d = inet6_csk_update_pmtu(sk, mtu);
    if (!d)
        return;
    u32 route_mtu = tcp_route_mtu(d);
    // The route's own MTU decides, not the reported one. Segments already sent at the larger size
    // are retransmitted, because the path has dropped them.
    if (inet_csk(sk)->pmtu_seen > route_mtu) {
        tcp_sync_mss(sk, route_mtu);
        tcp_simple_retransmit(sk);
    }
}

void tcp6_path_mtu_shrunk_op(sock* sk) { tcp6_path_mtu_shrunk(sk); }

int tcp6_icmp_error(skbuff* skb, inet6_rcv_cb* opt, u8 type, u8 code, int offset, u32 info)
{
    (void)opt;
    const auto* hdr = reinterpret_cast<const ipv6_hdr*>(skb->data);
    const auto* th = reinterpret_cast<const tcp_header*>(skb->data + offset);
    net_namespace* net = skb_net(skb);
    int dif = skb->dev ? skb->dev->ifindex : 0;

    // The quoted packet is one this host sent, so its destination is the peer and its source the
    // local side; addresses and ports are swapped compared with receiving.
    sock* sk = __inet6_lookup_established(net, &tcp_hashinfo, &hdr->daddr, th->dest, &hdr->saddr,
                                          be16_to_cpu(th->source), dif, 0);
    if (!sk) {
        icmp6_count(net, skb->dev ? in6_dev_of(skb->dev) : nullptr, ICMP6_CNT_IN_ERRORS);
        return -ENOENT;
    }
    // A time-wait record has no lock or error fields to use below, so only its reference is
    // dropped.
    if (sk->sk_state == TCP_ST_TIME_WAIT) {
        inet_twsk_put(inet_twsk(sk));
        return 0;
    }
    u32 seq = be32_to_cpu(th->seq);
    int err = 0;
    bool fatal = icmpv6_err_convert(type, code, &err) != 0;
    if (sk->sk_state == TCP_ST_NEW_SYN_RECV) {
        tcp_req_err(sk, seq, fatal);
        return 0;
    }

    spin_lock(&sk->sk_lock.slock);
    tcp_sock* tp = tcp_sk(sk);
    ipv6_sock_info* np = ipv6_sock_of(sk);
    bool owned = sock_owned_by_user(sk);
    request_sock* fastopen = tp->fastopen_req_sock;
    // While a Fast Open request is pending, the window starts at the initial sequence number of
    // its SYN-ACK, so an error quoting that packet still counts.
    u32 snd_una = fastopen ? fastopen->req_snt_isn : tp->snd_unacked;

    // Too-big reports are not counted as lost, since an owned socket handles them later.
    if (owned && type != ICMP6_MSG_PKT_TOOBIG)
        tcp_ext_count(net, TCPX_LockDroppedIcmps);
    if (sk->sk_state == TCP_ST_CLOSE)
        goto out;
    // The floor is about the error's sender: the hop limit it arrived with, not our quoted one.
    if (ipv6_hdr_of(skb)->hop_limit < np->hop_limit_floor) {
        tcp_ext_count(net, TCPX_TCPMinTTLDrop);
        goto out;
    }
    // An error must quote something between snd_una and snd_next, both included: with 5000 and
    // 6000, 4999 and 6001 are ignored. A listener has no such window.
    if (sk->sk_state != TCP_ST_LISTEN && (before(seq, snd_una) || after(seq, tp->snd_next))) {
        tcp_ext_count(net, TCPX_OutOfWindowIcmps);
        goto out;
    }

    if (type == ICMP6_MSG_REDIRECT) {
        if (!owned) {
            if (dst* d = __sk_dst_check(sk, np->route_cookie))
                d->family_ops->redirect_seen(d, sk, skb);
        }
        goto out;
    }
    if (type == ICMP6_MSG_PKT_TOOBIG) {
        // Listeners have no path; modes 4 and 5 ignore reported MTUs; below the minimum MTU
        // the report is not to be believed.
        if (sk->sk_state == TCP_ST_LISTEN || np->pmtu_mode == 4 || np->pmtu_mode == 5 || info < IPV6_MIN_MTU)
            goto out;
        // Stored before the branch because tcp6_path_mtu_shrunk reads the value from here, now or
        // from the release callback.
        WRITE_ONCE(tp->pmtu_deferred, info);
        if (!owned)
            tcp6_path_mtu_shrunk(sk);
        else if (!test_and_set_bit(DEFER_MTU_REDUCED, &sk->sk_tsq_flags))
            sock_hold(sk);
        goto out;
    }

    switch (sk->sk_state) {
    case TCP_ST_SYN_SENT:
    case TCP_ST_SYN_RECV:
        // A Fast Open request whose req_child is already null is treated like an established
        // connection.
        if (fastopen && !fastopen->req_child)
            break;
        // During the handshake an error ends the attempt at once, unless a task owns the socket;
        // then it is only noted as soft.
        if (!owned) {
            sk->sk_err = err;
            sk->sk_error_report(sk);
            tcp_done(sk);
        } else {
            sk->sk_err_soft = err;
        }
        goto out;
    default:
        break;
    }
    // After the handshake the connection survives: the error is reported if the socket asked for
    // errors, and otherwise only remembered.
    if (!owned && np->error_queue_on) {
        sk->sk_err = err;
        sk->sk_error_report(sk);
    } else {
        sk->sk_err_soft = err;
    }
out:
    spin_unlock(&sk->sk_lock.slock);
    sock_put(sk);
    return 0;
}

// ---- socket set-up ----

int tcp6_sock_setup(sock* sk)
{
    tcp_init_sock(sk);
    // Sockets start out native; only a connect to a mapped address changes this in the code here.
    inet_csk(sk)->af_ops = &tcp6_af_ops;
    return 0;
}

void tcp6_sock_teardown(sock* sk)
{
    tcp_v4_destroy_sock(sk);
    ipv6_sock_info* np = ipv6_sock_of(sk);
    // A child that failed before it took its own IPv6 state still points at its listener's.
    if (reinterpret_cast<u8*>(np) != reinterpret_cast<u8*>(sk) + sk->sk_prot->ipv6_state_offset)
        return;
    inet6_destroy_sock(sk);
    ipv6_sock_mc_release(sk);
}

bool tcp6_notsent_below_lowat(const sock* sk, int wake) { return tcp_stream_memory_free(sk, wake); }

// The lengths are those of the fixed IPv6 header and of the fragment header.
const inet_csk_af_ops tcp6_af_ops = {
    .queue_xmit = native_queue_xmit,
    .send_check = tcp6_prepare_checksum,
    .rebuild_header = inet6_sk_rebuild_header,
    .sk_rx_dst_set = tcp6_keep_input_route,
    .conn_request = tcp6_handle_syn,
    .syn_recv_sock = tcp6_create_child,
    .net_header_len = 40,
    .net_frag_header_len = 8,
    .sockaddr_len = sizeof(sockaddr_in6),
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .addr2sockaddr = addr2sockaddr,
    .mtu_reduced = tcp6_path_mtu_shrunk_op,
};

// Sending, checksums and routes are IPv4's, with its 20-byte header, while socket options and
// addresses keep their IPv6 form for the application.
const inet_csk_af_ops tcp6_mapped_af_ops = {
    .queue_xmit = tcp6_mapped_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp6_handle_syn,
    .syn_recv_sock = tcp6_create_child,
    .net_header_len = 20,
    .net_frag_header_len = 0,
    .sockaddr_len = sizeof(sockaddr_in6),
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .addr2sockaddr = addr2sockaddr,
    .mtu_reduced = tcp_v4_mtu_reduced,
};

}  // namespace varnu
