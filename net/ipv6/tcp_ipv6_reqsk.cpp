// TCP over IPv6, the passive side: connection requests (SYN-ACKs, children), SYN cookies,
// the replies for segments without a full socket sent from the namespace's control socket,
// and the TCPv6 protocol record with its start-up.
//
// Everything here runs in softirq context except the start-up and the namespace hooks.
#include <net/tcp6.h>

#include <net/dst.h>
#include <net/flow.h>
#include <net/inet6_connection_sock.h>
#include <net/inet6_hashtables.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <net/ipv4_sysctl.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_net_state.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <net/request_sock.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <net/tcp.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in6.h>
#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/if_ether.h>
#include <varnu/jiffies.h>
#include <varnu/math64.h>
#include <varnu/net.h>
#include <varnu/netdevice.h>
#include <varnu/once.h>
#include <varnu/random.h>
#include <varnu/rcupdate.h>
#include <varnu/siphash.h>
#include <varnu/slab.h>
#include <varnu/timekeeping.h>
#include <varnu/user_namespace.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>
#include <varnu/string.h>

#include "../ipv4/af_inet_internal.h"
#include "../ipv4/tcp_ipv4_internal.h"

namespace varnu {

// Handles TCP segments over IPv6 that have no full socket, and turns finished handshakes into
// child sockets. tcp6_handle_syn passes a SYN to tcp_conn_request, which uses the request tables
// below to fill and route the request, choose its sequence number and send the SYN-ACK;
// tcp6_create_child later builds the connected socket. With SYN cookies the MSS and age travel in
// the sequence number instead, and tcp6_cookie_accept rebuilds the request from the ACK. Resets
// and bare ACKs both end in tcp6_send_reply, which depends on the namespace's control socket.
const u16 tcp6_cookie_mss_table[4] = {1220, 1420, 1440, 8940};

namespace {

constexpr int NET_XMIT_CONGESTION = 2;  // the device notified congestion; the packet went out
// Must match the length of tcp6_cookie_mss_table, because a decoded index below this count is used
// as a subscript.
constexpr unsigned COOKIE_MSS_COUNT = 4;
constexpr unsigned COOKIE_BITS = 24;
// The mask is 0xFFFFFF, which leaves the top 8 bits of a sequence number for the period counter.
constexpr u32 COOKIE_MASK = (1u << COOKIE_BITS) - 1;
// Ages 0 and 1 pass. A cookie made in period 299 is still accepted in period 300 and refused in
// 301, so it lives between one and two minutes.
constexpr u32 MAX_COOKIE_AGE = 2;  // counter periods a cookie is good for
constexpr u64 COOKIE_PERIOD = 60 * HZ;

net_namespace* skb_net(const skbuff* skb) { return skb->dev ? netdev_namespace(skb->dev) : &init_net; }

// Works from the offset in the protocol record and not from the socket's ipv6_state pointer, so it
// gives the right place before that pointer is set. The socket must have been allocated with the
// layout that offset describes.
ipv6_sock_info* own_ipv6_state(sock* sk)
{
    return reinterpret_cast<ipv6_sock_info*>(reinterpret_cast<u8*>(sk) + sk->sk_prot->ipv6_state_offset);
}

void count_listen_drop(sock* sk)
{
    atomic_inc(&sk->sk_drops);
    tcp_ext_count(sock_net(sk), TCPX_ListenDrops);
}

// Whether a listener keeps a SYN for its child's received options: it carries options the
// listener asked for, or the listener wants the interface, the hop limit or the flow label
// of what it receives.
bool keeps_syn(const sock* sk_listener, const skbuff* skb)
{
    const ipv6_sock_info* np = ipv6_sock_of(sk_listener);
    // Reads the IPv6 control data from the copy inside TCP's control block, so the buffer must
    // already be in TCP's form.
    const auto* cb = reinterpret_cast<const inet6_rcv_cb*>(TCP_SKB_CB(skb)->header_cb);
    return ipv6_opt_accepted(sk_listener, skb, cb) ||
           (np->recv_option_flags & (RXOPT_PKTINFO | RXOPT_OLD_PKTINFO | RXOPT_HOPLIMIT | RXOPT_OLD_HOPLIMIT)) ||
           np->reflect_flowlabel;
}

// A segment with no route gives false, like one routed elsewhere. The cast relies on dst being at
// the start of ipv6_route.
bool routed_locally(const skbuff* skb)
{
    const dst* d = skb_dst(skb);
    return d && (reinterpret_cast<const ipv6_route*>(d)->rt6i_flags & RTF_LOCAL);
}

// ---- SYN cookies ----

u8 syncookie6_key[32];

void syncookie6_key_init() { get_random_bytes(syncookie6_key, sizeof(syncookie6_key)); }

u32 cookie_counter() { return u32(div_u64(get_jiffies_64(), u32(COOKIE_PERIOD))); }

u32 cookie6_hash(const in6_addr* saddr, const in6_addr* daddr, u16 sport, u16 dport, u32 count, int c)
{
    // The key is filled on first use and must then stay the same, since a new key would void the
    // cookies already sent out.
    DO_ONCE(syncookie6_key_init);
    struct {
        in6_addr saddr;
        in6_addr daddr;
        u32 count;
        u16 sport;
        u16 dport;
    } input;
    // 16 + 16 + 4 + 2 + 2 bytes leave no padding. Padding would bring undefined stack bytes into
    // the hash, and the check could not reproduce the value that went out in the SYN-ACK.
    static_assert(sizeof(input) == 40);
    input.saddr = *saddr;
    input.daddr = *daddr;
    input.count = count;
    input.sport = sport;
    input.dport = dport;
    siphash_key_t key = siphash_key_from_bytes(syncookie6_key + 16 * c);
    return u32(__siphash_unaligned(&input, sizeof(input), &key));
}

// ---- replies ----

struct reply_identity {
    u32 mark = 0;
    u32 txhash = 0;
    u32 tx_delay_us = 0;
};

// TIME-WAIT sockets and requests are smaller than a sock, so the state has to select the layout
// before anything beyond the common part is read. Without a socket all values stay 0, which
// tcp6_send_reply treats as no mark, hash or delay.
reply_identity identity_of(const sock* sk)
{
    reply_identity id;
    if (!sk)
        return id;
    if (sk->sk_state == TCP_ST_TIME_WAIT) {
        const inet_timewait_sock* tw = inet_twsk(sk);
        id.mark = tw->tw_mark;
        id.txhash = tw->tw_txhash;
        id.tx_delay_us = reinterpret_cast<const tcp_timewait_minisock*>(tw)->tw_tx_delay_us;
    } else if (sk->sk_state == TCP_ST_NEW_SYN_RECV) {
        id.mark = inet_reqsk(sk)->req_mark;
    } else {
        id.mark = sk->sk_mark;
        id.tx_delay_us = tcp_sk(sk)->tx_delay_us;
    }
    return id;
}

}  // namespace

// Builds a bare TCP header with the ends of the received segment swapped, routes it and sends it
// through the control socket. Numbers are passed in host order, but label in network order.
// Nothing is reported back: without a control socket, memory or a route there is simply no reply.
// skb is read and stays with the caller.
void tcp6_send_reply(const sock* sk, skbuff* skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif, bool rst,
                     u8 tclass, u32 label, u32 priority)
{
    const tcp_header* th = tcp_hdr(skb);
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    net_namespace* net = sk ? sock_net(sk) : skb_net(skb);
    // Without a socket, the device of the route takes precedence over the buffer's own device in
    // choosing the namespace.
    if (!sk && skb_dst(skb) && skb_dst(skb)->netdev)
        net = netdev_namespace(skb_dst(skb)->netdev);
    sock* ctl = net->ipv6.tcp_ctl_sk;
    if (!ctl)
        return;

    // A tsecr of 0 leaves the timestamp option out. With it the header is 20 + 12 = 32 bytes, and
    // the data offset byte becomes (32 / 4) << 4 = 0x80.
    unsigned tot_len = tsecr ? 32 : 20;
    skbuff* buff = alloc_skb(MAX_TCP_HEADER_ROOM + tot_len, GFP_ATOMIC);
    if (!buff)
        return;
    skb_reserve_room(buff, MAX_TCP_HEADER_ROOM);
    u8* rep = static_cast<u8*>(skb_push(buff, tot_len));
    skb_reset_transport_header(buff);
    memset(rep, 0, tot_len);
    memcpy(&rep[0], &th->dest, 2);
    memcpy(&rep[2], &th->source, 2);
    rep[12] = u8((tot_len / 4) << 4);
    put_unaligned_be32(seq, &rep[4]);
    put_unaligned_be32(ack, &rep[8]);
    // A reset for a segment without ACK has to carry ACK itself, because its ack number is what
    // ties it to that segment. A reset for a segment with ACK is recognised by its sequence number
    // instead.
    if (rst) {
        rep[13] = TCPHDR_RST;
        if (!th_flag(th, TCPHDR_ACK))
            rep[13] |= TCPHDR_ACK;
    } else {
        rep[13] = TCPHDR_ACK;
    }
    put_unaligned_be16(u16(win), &rep[14]);
    if (tsecr) {
        rep[20] = 1;  // NOP, NOP, timestamps of length 10
        rep[21] = 1;
        rep[22] = 8;
        rep[23] = 10;
        put_unaligned_be32(tsval, &rep[24]);
        put_unaligned_be32(tsecr, &rep[28]);
    }

    ipv6_flow fl{};
    memcpy(fl.daddr, &h->saddr, 16);
    memcpy(fl.saddr, &h->daddr, 16);
    fl.flowlabel = label;
    fl.protocol = IPPROTO_TCP;
    tcp_header* rth = tcp_hdr(buff);
    // Stores just the pseudo-header sum, with the final complement undone. CSUM_PARTIAL leaves the
    // rest to be summed from csum_from on and written at offset 16, the checksum field of the TCP
    // header.
    rth->check = cpu_to_be16(u16(~csum_ipv6_magic(fl.saddr, fl.daddr, tot_len, IPPROTO_TCP, 0)));
    buff->hdr.csum_from = u16(skb_transport_header(buff) - buff->head);
    buff->hdr.csum_at = 16;
    buff->hdr.ip_summed = CSUM_PARTIAL;
    // A link-local address is ambiguous without an interface, so for such peers an unset oif falls
    // back to the interface the segment arrived on.
    int type = ipv6_addr_type(&h->saddr);
    // The arrival interface from the buffer itself: once TCP took the segment (TIME-WAIT and
    // request answers), its control area holds TCP's block, not IPv6's.
    if (!oif && (type & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK | IPV6_ADDR_MULTICAST)))
        oif = skb->hdr.iif ? skb->hdr.iif : (skb->dev ? skb->dev->ifindex : 0);
    fl.oif = oif;
    fl.dport = th->source;
    fl.sport = th->dest;
    reply_identity id = identity_of(sk);
    u32 mark = id.mark;
    // With the sysctl on, a non-zero mark on the segment replaces the socket's; a zero mark leaves
    // it in force.
    if (net->ipv6.sysctl.fwmark_reflect && skb->hdr.mark)
        mark = skb->hdr.mark;
    fl.mark = mark;
    // The smaller socket kinds have no sk_uid, so they are treated like no socket at all and get
    // uid 0 of the namespace's owner.
    fl.uid = sk && sk_fullsock(sk) ? sk->sk_uid : make_kuid(net->user_ns, 0);
    if (id.txhash)
        buff->hdr.hash = id.txhash;
    // Converts microseconds to nanoseconds: a delay of 50 puts the stamp 50000 ns ahead of now.
    if (id.tx_delay_us)
        buff->stamp = u64(ktime_get_ns()) + u64(id.tx_delay_us) * 1000;

    // On failure d holds an encoded error and buff still belongs to this function, so it is freed
    // here. On success buff takes the route reference.
    dst* d = ip6_dst_lookup_flow(net, ctl, &fl, nullptr);
    if (IS_ERR(d)) {
        kfree_skb(buff);
        return;
    }
    buff->dst_ref = reinterpret_cast<unsigned long>(d);
    local_bh_disable();
    (void)ip6_xmit(ctl, buff, &fl, mark, nullptr, tclass, priority);
    local_bh_enable();
    tcp_count(net, TCP_CNT_OUT_SEGS);
    if (rst)
        tcp_count(net, TCP_CNT_OUT_RSTS);
}

// A reset is not answered with another one, or two ends could go on resetting each other. Without
// a socket, the segment must also have been routed to this host.
void tcp6_emit_reset(const sock* sk, skbuff* skb)
{
    const tcp_header* th = tcp_hdr(skb);
    if (th_flag(th, TCPHDR_RST))
        return;
    if (!sk && !routed_locally(skb))
        return;
    u32 seq = 0, ack = 0;
    // An ACK names the number its sender expects next, so the reset uses that as seq and leaves
    // ack at 0. Otherwise ack covers everything the segment occupied, with SYN and FIN counting
    // one each: a SYN at 1000 without data gives 1001.
    if (th_flag(th, TCPHDR_ACK))
        seq = be32_to_cpu(th->ack_num);
    else
        ack = be32_to_cpu(th->seq) + th_flag(th, TCPHDR_SYN) + th_flag(th, TCPHDR_FIN) + skb->len - tcp_hdr_len(th);
    int oif = sk ? sk->sk_bound_dev_if : 0;
    u32 label = 0;
    u32 priority = 0;
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    // A request in NEW_SYN_RECV matches none of these branches, so its reset goes out with label
    // and priority 0.
    if (sk && sk->sk_state == TCP_ST_TIME_WAIT) {
        label = cpu_to_be32(inet_twsk(sk)->tw_flowlabel);
        priority = inet_twsk(sk)->tw_priority;
    } else if (sk && sk_fullsock(sk)) {
        if (ipv6_sock_of(sk)->reflect_flowlabel)
            label = cpu_to_be32(ip6_flowlabel(h));
        priority = sk->sk_priority;
    } else if (!sk) {
        net_namespace* net = skb_net(skb);
        // The bit of value 2 in this setting governs label reflection for resets sent without a
        // socket.
        if (net->ipv6.sysctl.flowlabel_reflect & 2)
            label = cpu_to_be32(ip6_flowlabel(h));
    }
    tcp6_send_reply(sk, skb, seq, ack, 0, 0, 0, oif, true, 0, label, priority);
}

void tcp6_request_ack(const sock* sk, skbuff* skb, request_sock* req)
{
    // While sk is the listener, the SYN-ACK has used up one number and the next is the initial one
    // plus 1. Any other sk keeps its own count in snd_next. The window goes out scaled: 65535 with
    // a scale of 7 is sent as 511.
    u32 seq = sk->sk_state == TCP_ST_LISTEN ? req->req_snt_isn + 1 : tcp_sk(sk)->snd_next;
    tcp6_send_reply(sk, skb, seq, req->req_rcv_next, req->common.rsk_rcv_wnd >> req->req_wscale_own,
                    tcp_clock_ms() + req->req_ts_off, req->req_ts_recent, sk->sk_bound_dev_if, false, 0, 0,
                    sk->sk_priority);
}

// ---- requests ----

int tcp6_handle_syn(sock* sk, skbuff* skb)
{
    // An IPv6 listener can also receive IPv4 segments. They have to branch off before their header
    // is read as IPv6.
    if (skb->hdr.proto == cpu_to_be16(ETH_P_IPV4))
        return tcp_v4_conn_request(sk, skb);
    // Both refusals return 0 without creating a request, but they are counted differently: this
    // one as a listener drop, a mapped source as a header error.
    if (!routed_locally(skb)) {
        count_listen_drop(sk);
        return 0;
    }
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    // The mapped form stands for an IPv4 peer inside the stack, so a real IPv6 packet with such a
    // source would be confused with one.
    if (ipv6_addr_v4mapped(&h->saddr)) {
        ip6_count(sock_net(sk), nullptr, IP_CNT_IN_HDR_ERRORS);
        return 0;
    }
    return tcp_conn_request(&tcp6_request_ops, &tcp6_request_af_ops, sk, skb);
}

void tcp6_request_fill(request_sock* req, const sock* sk_listener, skbuff* skb)
{
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    // The request describes the connection from this host's side, so the SYN's source becomes the
    // remote address and its destination the local one.
    memcpy(req->common.sk_v6_daddr, &h->saddr, 16);
    memcpy(req->common.sk_v6_rcv_saddr, &h->daddr, 16);
    req->common.sk_bound_dev_if = sk_listener->sk_bound_dev_if;
    // A link-local peer can be reached just on its own link, so the request is tied to the arrival
    // interface unless the listener's binding has already settled it.
    if (!sk_listener->sk_bound_dev_if && (ipv6_addr_type(&h->saddr) & IPV6_ADDR_LINKLOCAL))
        req->common.sk_bound_dev_if = skb->hdr.iif;
    req->syn_pktopts = nullptr;
    req->req_ipv6_opt = nullptr;
    // A SYN that came through TIME-WAIT carries that socket's ISN hint and is not kept.
    if (!TCP_SKB_CB(skb)->tw_isn_hint && keeps_syn(sk_listener, skb))
        req->syn_pktopts = skb_get(skb);
}

// Drops the reference that tcp6_request_fill or tcp6_cookie_accept took with skb_get. Clearing the
// pointer makes a second call harmless.
void tcp6_request_free_extras(request_sock* req)
{
    if (req->syn_pktopts)
        kfree_skb(req->syn_pktopts);
    req->syn_pktopts = nullptr;
    req->req_ipv6_opt = nullptr;
}

u32 tcp6_synack_isn(const skbuff* skb)
{
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    const tcp_header* th = tcp_hdr(skb);
    return secure_tcpv6_seq(h->daddr.s6_addr, h->saddr.s6_addr, th->dest, th->source);
}

// Depends on the address pair and not on the ports. tcp6_cookie_accept computes the same offset
// from the ACK to undo it, so the two calls must keep the same arguments in the same order.
u32 tcp6_request_ts_offset(const net_namespace* net, const skbuff* skb)
{
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    return secure_tcpv6_ts_off(net, h->daddr.s6_addr, h->saddr.s6_addr);
}

dst* tcp6_request_route(const sock* sk, ipv4_flow*, request_sock* req)
{
    // The flow slot of the request operations is IPv4's; IPv6 keys its own.
    ipv6_flow fl;
    return inet6_csk_route_req(sk, &fl, req, IPPROTO_TCP);
}

// Takes over the caller's reference on d: it is released if the lookup fails and otherwise handed
// to tcp_make_synack. The lookup runs even when d is given, because it also fills fl for the
// transmit call.
int tcp6_emit_synack(const sock* sk, dst* d, ipv4_flow*, request_sock* req, tfo_cookie* foc, tcp_synack_type kind)
{
    const ipv6_sock_info* np = ipv6_sock_of(sk);
    ipv6_flow fl;
    dst* routed = inet6_csk_route_req(sk, &fl, req, IPPROTO_TCP);
    if (!routed) {
        if (d)
            dst_release(d);
        return -ENOMEM;
    }
    // The flow is always this request's; a route the caller passed goes with the segment.
    if (d) {
        dst_release(routed);
        routed = d;
    }
    skbuff* skb = tcp_make_synack(sk, routed, req, foc, kind);
    if (!skb)
        return -ENOMEM;
    tcp_header* th = tcp_hdr(skb);
    th->check = cpu_to_be16(u16(~csum_ipv6_magic(req->common.sk_v6_rcv_saddr, req->common.sk_v6_daddr, skb->len,
                                                  IPPROTO_TCP, 0)));
    skb->hdr.csum_from = u16(skb_transport_header(skb) - skb->head);
    skb->hdr.csum_at = 16;
    // The lookup was free to write to fl, so the destination is set again to the peer address that
    // went into the pseudo-header sum.
    memcpy(fl.daddr, req->common.sk_v6_daddr, 16);
    // The label to reflect comes from the SYN itself, so it is available just when keeps_syn had
    // the SYN retained.
    if (np->reflect_flowlabel && req->syn_pktopts)
        fl.flowlabel = cpu_to_be32(ip6_flowlabel(ipv6_hdr_of(req->syn_pktopts)));
    auto* opt = static_cast<ipv6_ext_header_set*>(req->req_ipv6_opt);
    if (!opt)
        opt = np->tx_opts;
    u32 mark = skb->hdr.mark ? skb->hdr.mark : sk->sk_mark;
    rcu_read_lock();
    int err = ip6_xmit(sk, skb, &fl, mark, opt, np->send_traffic_class, sk->sk_priority);
    rcu_read_unlock();
    // A congestion notice still means the SYN-ACK was sent, so the caller sees success and not an
    // error.
    return err == NET_XMIT_CONGESTION ? 0 : err;
}

namespace {

// The child's own copy of the headers its segments carry: the request's, else the
// listener's sticky set; the header room TCP leaves follows from it.
void inherit_tx_options(sock* newsk, const sock* sk, const request_sock* req)
{
    ipv6_sock_info* newnp = ipv6_sock_of(newsk);
    rcu_read_lock();
    const auto* opt = static_cast<const ipv6_ext_header_set*>(req->req_ipv6_opt);
    if (!opt)
        opt = READ_ONCE(ipv6_sock_of(sk)->tx_opts);
    // Loading the pointer and copying the set share one read section, so a set replaced meanwhile
    // stays readable until the copy is done.
    ipv6_ext_header_set* copy = opt ? ipv6_dup_options(newsk, opt) : nullptr;
    rcu_read_unlock();
    WRITE_ONCE(newnp->tx_opts, copy);
    // With no source set, or when the copy fails, the child simply has no extension headers and a
    // length of 0. Parts of 8 and 16 bytes give 24.
    inet_csk(newsk)->opt_hdr_len = copy ? u16(copy->opt_flen + copy->opt_nflen) : 0;
}

}  // namespace

// Builds the connected socket for a finished handshake. d may be null, and a route passed in is
// taken over. On the native IPv6 path every failure goes through out:, which releases a route
// still held and counts a listener drop. After success, *own_req tells whether this child won its
// place in the hash table.
sock* tcp6_create_child(const sock* sk, skbuff* skb, request_sock* req, dst* d, request_sock* req_unhash,
                        bool* own_req)
{
    sock* listener = const_cast<sock*>(sk);
    const ipv6_sock_info* np = ipv6_sock_of(sk);

    // For an IPv4 client the IPv4 code builds the child, and this branch then adds the IPv6 state,
    // with the addresses in mapped form so that IPv6 callers can read them.
    if (skb->hdr.proto == cpu_to_be16(ETH_P_IPV4)) {
        sock* newsk = tcp_v4_syn_recv_sock(sk, skb, req, d, req_unhash, own_req);
        if (!newsk)
            return nullptr;
        ipv6_sock_info* newnp = own_ipv6_state(newsk);
        memcpy(newnp, np, sizeof(*newnp));
        inet_sk(newsk)->ipv6_state = newnp;
        memset(&newnp->mc, 0, sizeof(newnp->mc));
        ipv6_addr_set_v4mapped(inet_sk(newsk)->saddr, &newnp->src_addr);
        ipv6_addr_set_v4mapped(newsk->sk_daddr, reinterpret_cast<in6_addr*>(newsk->sk_v6_daddr));
        ipv6_addr_set_v4mapped(newsk->sk_rcv_saddr, reinterpret_cast<in6_addr*>(newsk->sk_v6_rcv_saddr));
        // From here the child talks IPv4 on the wire: both its address-family operations and its
        // backlog handler are replaced.
        inet_csk(newsk)->af_ops = &tcp6_mapped_af_ops;
        newsk->sk_backlog_rcv = tcp_v4_do_rcv;
        // The memcpy above also duplicated the listener's pointers. Left in place, two sockets
        // would claim the same options, buffers and flow labels.
        newnp->tx_opts = nullptr;
        newnp->saved_pktopts = nullptr;
        newnp->pending_pmtu = nullptr;
        newnp->held_flowlabels = nullptr;
        newnp->route_memo = nullptr;
        newnp->multicast_out_ifindex = skb->hdr.iif;
        newnp->multicast_hop_limit = ip_hdr(skb)->ttl;
        newnp->last_rx_flowinfo = 0;
        if (np->reflect_flowlabel)
            newnp->send_flowlabel = 0;
        // Recomputes the MSS from the path MTU already seen, now that the operations and options
        // it depends on have changed.
        tcp_sync_mss(newsk, inet_csk(newsk)->pmtu_seen);
        return newsk;
    }

    // The comparison is strict, so a limit of 0 still lets one child through and a limit of 128
    // lets in 129.
    if (sk->sk_ack_backlog > sk->sk_max_ack_backlog) {
        tcp_ext_count(sock_net(sk), TCPX_ListenOverflows);
        goto out;
    }
    if (!d) {
        d = tcp6_request_route(sk, nullptr, req);
        if (!d)
            goto out;
    }
    {
        sock* newsk = tcp_create_openreq_child(sk, req, skb);
        if (!newsk)
            goto out;
        // The clone still points at the listener's IPv6 state: the child takes its own first.
        ipv6_sock_info* newnp = own_ipv6_state(newsk);
        inet_sk(newsk)->ipv6_state = newnp;
        memcpy(newnp, np, sizeof(*newnp));
        memset(&newnp->mc, 0, sizeof(newnp->mc));
        // These pointers came from the listener with the memcpy and are not the child's to keep.
        // inherit_tx_options later fills tx_opts with a separate copy.
        newnp->tx_opts = nullptr;
        newnp->saved_pktopts = nullptr;
        newnp->pending_pmtu = nullptr;
        newnp->held_flowlabels = nullptr;
        newnp->route_memo = nullptr;

        newsk->sk_gso_type = GSO_TCPV6;
        tcp6_keep_input_route(newsk, skb);
        tcp_sock* newtp = tcp_sk(newsk);
        inet_sock* newinet = inet_sk(newsk);
        memcpy(newsk->sk_v6_daddr, req->common.sk_v6_daddr, 16);
        memcpy(&newnp->src_addr, req->common.sk_v6_rcv_saddr, 16);
        memcpy(newsk->sk_v6_rcv_saddr, req->common.sk_v6_rcv_saddr, 16);
        newsk->sk_bound_dev_if = req->common.sk_bound_dev_if;
        newinet->ip_options = nullptr;
        newinet->multicast_memberships = nullptr;
        const ipv6_hdr* h = ipv6_hdr_of(skb);
        newnp->multicast_out_ifindex = skb->hdr.iif;
        newnp->multicast_hop_limit = h->hop_limit;
        newnp->last_rx_flowinfo = ip6_flowinfo(h);
        if (np->reflect_flowlabel)
            newnp->send_flowlabel = cpu_to_be32(ip6_flowlabel(h));
        // Has to come before tcp_sync_mss, which takes the extension header length set here off
        // the segment size.
        inherit_tx_options(newsk, sk, req);

        newnp->route_cookie = rt6_get_cookie(reinterpret_cast<const ipv6_route*>(d));
        newnp->route_daddr_key = nullptr;
        newnp->route_saddr_key = nullptr;
        sk_setup_caps(newsk, d);
        // sk_setup_caps has passed the route reference to the child. Without this reset, a port
        // failure below would release the route a second time at out:.
        d = nullptr;
        const dst* route = newsk->sk_dst_cache;
        tcp_ca_openreq_child(newsk, route);
        tcp_sync_mss(newsk, tcp_route_mtu(route));
        u32 adv = tcp_route_advmss(route);
        // The listener's own limit can lower the advertised MSS but not raise it: with a route
        // value of 1440, a limit of 1200 gives 1200, while 0 or 1460 leaves 1440. The result must
        // be stored before tcp_initialize_rcv_mss, which works from it.
        u16 user = tcp_sk(sk)->peer_opts.mss_user;
        if (user && user < adv)
            adv = user;
        newtp->advertised_mss = u16(adv);
        tcp_initialize_rcv_mss(newsk);
        newsk->sk_rcv_saddr = cpu_to_be32(TCP6_LOOPBACK4_MARKER);
        newinet->saddr = cpu_to_be32(TCP6_LOOPBACK4_MARKER);

        // The child is complete by now but not yet in the connection hash, so it has to be closed
        // down as a socket, not just freed.
        if (__inet_inherit_port(sk, newsk) < 0) {
            inet_csk_prepare_forced_close(newsk);
            tcp_done(newsk);
            goto out;
        }
        *own_req = inet_ehash_nolisten(newsk, req_unhash ? req_to_sk(req_unhash) : nullptr);
        // The saved SYN moves to the child only if it won the hash slot. Clearing the request's
        // pointer leaves a single owner.
        if (*own_req) {
            newtp->saved_syn_hdrs = req->req_saved_syn;
            req->req_saved_syn = nullptr;
            // The child gets a clone, and the original stays with the request until
            // tcp6_request_free_extras drops it. If cloning fails, the connection stands and just
            // lacks the SYN's options.
            if (skbuff* syn = req->syn_pktopts) {
                if (skbuff* copy = skb_clone(syn, GFP_ATOMIC)) {
                    tcp6_cb_to_ipv6(copy);
                    skb_set_owner_r(copy, newsk);
                    newnp->saved_pktopts = copy;
                }
            }
        }
        return newsk;
    }
out:
    if (d)
        dst_release(d);
    count_listen_drop(listener);
    return nullptr;
}

// ---- SYN cookies ----

u32 __cookie_v6_init_sequence(const ipv6_hdr* iph, const tcp_header* th, u16* mssp)
{
    u16 mss = *mssp;
    unsigned index = COOKIE_MSS_COUNT - 1;
    // Picks the largest entry not above mss, which needs the table in ascending order. An mss of
    // 1430 passes over 8940 and 1440 and settles on 1420; anything below 1220 ends at index 0. The
    // caller gets the table value back through mssp, since the ACK can restore no other.
    while (index > 0 && mss < tcp6_cookie_mss_table[index])
        index--;
    *mssp = tcp6_cookie_mss_table[index];
    u32 count = cookie_counter();
    u32 sseq = be32_to_cpu(th->seq);
    // The sum has two parts: a hash without the counter plus the peer's sequence number, which the
    // check can subtract at once, and then the counter in the top 8 bits over a hash with the
    // counter plus the MSS index in the low 24.
    return cookie6_hash(&iph->saddr, &iph->daddr, th->source, th->dest, 0, 0) + sseq + (count << COOKIE_BITS) +
           ((cookie6_hash(&iph->saddr, &iph->daddr, th->source, th->dest, count, 1) + index) & COOKIE_MASK);
}

int __cookie_v6_check(const ipv6_hdr* iph, const tcp_header* th, u32 cookie)
{
    // The ACK's sequence number is one past the SYN's, because the SYN used one, so 1 is taken off
    // to get the value the cookie was made with.
    u32 sseq = be32_to_cpu(th->seq) - 1;
    u32 count = cookie_counter();
    cookie -= cookie6_hash(&iph->saddr, &iph->daddr, th->source, th->dest, 0, 0) + sseq;
    // Just the low 8 bits of the counter travel, so the age is taken modulo 256. For a cookie made
    // at 299 and checked at 300, the top byte is 43, and (300 - 43) & 255 = 1, which passes.
    u32 diff = (count - (cookie >> COOKIE_BITS)) & (0xffffffffu >> COOKIE_BITS);
    if (diff >= MAX_COOKIE_AGE)
        return 0;
    // Hashes again with the full counter of the period the cookie was made in. A cookie whose top
    // byte matches after a wrap of 256 periods used another counter, so its hash differs. A wrong
    // cookie mostly yields an index of 4 or more, which becomes 0, meaning no match.
    u32 index = (cookie - cookie6_hash(&iph->saddr, &iph->daddr, th->source, th->dest, count - diff, 1)) & COOKIE_MASK;
    return index < COOKIE_MSS_COUNT ? tcp6_cookie_mss_table[index] : 0;
}

u32 tcp6_cookie_isn(const skbuff* skb, u16* mssp) { return __cookie_v6_init_sequence(ipv6_hdr_of(skb), tcp_hdr(skb), mssp); }

u16 tcp6_syncookie_for_filter(sock* sk, const ipv6_hdr* iph, const tcp_header* th, u32* cookie)
{
    // An MSS of 0 means no cookie is to be sent: *cookie is left untouched and 0 is returned.
    // Otherwise the result is the table value that the cookie encodes.
    u16 mss = tcp_get_syncookie_mss(&tcp6_request_ops, &tcp6_request_af_ops, sk, th);
    if (mss) {
        *cookie = __cookie_v6_init_sequence(iph, th, &mss);
        // tcp6_cookie_accept ignores cookies when no recent overflow is on record, so without this
        // the ACK to this cookie would be refused.
        tcp_synq_overflow_record(sk);
    }
    return mss;
}

sock* tcp6_cookie_accept(sock* sk, skbuff* skb)
{
    const tcp_header* th = tcp_hdr(skb);
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    net_namespace* net = sock_net(sk);
    // The peer acknowledges the SYN-ACK's sequence number plus 1, and that sequence number was the
    // cookie.
    u32 cookie = be32_to_cpu(th->ack_num) - 1;
    u32 tsoff = 0;

    // Returning sk means that no cookie was accepted and the listener carries on with the segment.
    // Null means a valid cookie for which no request or route could be had.
    if (!net->ipv4.sysctl_tcp_syncookies || !(th->flags & TCPHDR_ACK) || (th->flags & TCPHDR_RST))
        return sk;
    if (tcp_synq_no_recent_overflow(sk))
        return sk;
    int mss = __cookie_v6_check(h, th, cookie);
    if (mss == 0) {
        tcp_ext_count(net, TCPX_SyncookiesFailed);
        return sk;
    }
    tcp_ext_count(net, TCPX_SyncookiesRecv);

    tcp_peer_options tcp_opt{};
    tcp_parse_options(net, skb, &tcp_opt, 0, nullptr);
    // The SYN-ACK's timestamp had the per-address offset added. It must come off the echoed value
    // before cookie_timestamp_decode reads the options from it.
    if (tcp_opt.ts_seen && tcp_opt.ts_echo_in) {
        tsoff = secure_tcpv6_ts_off(net, h->daddr.s6_addr, h->saddr.s6_addr);
        tcp_opt.ts_echo_in -= tsoff;
    }
    if (!cookie_timestamp_decode(net, &tcp_opt))
        return sk;

    request_sock* req = inet_reqsk_alloc(&tcp6_request_ops, sk, false);
    if (!req)
        return nullptr;
    req->req_af_methods = &tcp6_request_af_ops;
    tcp_cookie_req_fill(req, sk, skb, &tcp_opt, cookie, u16(mss));
    sock_common* rsk = &req->common;
    memcpy(rsk->sk_v6_daddr, &h->saddr, 16);
    memcpy(rsk->sk_v6_rcv_saddr, &h->daddr, 16);
    // The pointer needs a definite value before the route lookup, because reqsk_free on failure
    // leads to tcp6_request_free_extras, which frees whatever it finds there.
    req->syn_pktopts = nullptr;
    req->req_ipv6_opt = nullptr;
    if (keeps_syn(sk, skb))
        req->syn_pktopts = skb_get(skb);
    rsk->sk_bound_dev_if = sk->sk_bound_dev_if;
    if (!rsk->sk_bound_dev_if && (ipv6_addr_type(&h->saddr) & IPV6_ADDR_LINKLOCAL))
        rsk->sk_bound_dev_if = skb->hdr.iif;

    // The lookup works from the request, so the addresses and the interface have to be filled in
    // first.
    dst* d = tcp6_request_route(sk, nullptr, req);
    if (!d) {
        reqsk_free(req);
        return nullptr;
    }
    tcp_cookie_req_window(req, sk, &tcp_opt, d);
    return tcp_get_cookie_sock(sk, skb, req, d, tsoff);
}

// ---- records ----

request_sock_methods tcp6_request_ops = {
    .family = AF_INET6,
    .obj_size = sizeof(request_sock) > TCP_REQUEST_SOCK_SIZE ? u32(sizeof(request_sock)) : TCP_REQUEST_SOCK_SIZE,
    .slab = nullptr,
    .slab_name = nullptr,
    .rtx_syn_ack = tcp_rtx_synack,
    .send_ack = tcp6_request_ack,
    .send_reset = tcp6_emit_reset,
    .destructor = tcp6_request_free_extras,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

// These are the IPv6 steps that tcp_conn_request calls back into. tcp6_cookie_accept stores the
// same table in the request it rebuilds, so that one behaves like a request that came from a SYN.
const tcp_request_af_ops tcp6_request_af_ops = {
    .mss_clamp = TCP6_MSS_DEFAULT_CLAMP,
    .cookie_init_seq = tcp6_cookie_isn,
    .init_req = tcp6_request_fill,
    .route_req = tcp6_request_route,
    .init_seq = tcp6_synack_isn,
    .init_ts_off = tcp6_request_ts_offset,
    .send_synack = tcp6_emit_synack,
};

// Objects are sized for tcp_timewait_minisock, which is what allows identity_of to cast a
// TIME-WAIT socket to that type and read its transmit delay.
timewait_sock_methods tcp6_timewait_ops = {
    .slab = nullptr,
    .slab_name = nullptr,
    .obj_size = sizeof(tcp_timewait_minisock),
    .twsk_unique = tcp_twsk_unique,
    .twsk_destructor = tcp_twsk_destructor,
};

// obj_size and ipv6_state_offset belong together: each socket is allocated as a tcp6_sock, and
// own_ipv6_state finds the IPv6 part inside it by that offset. KMEM_DESTROY_BY_RCU lets a freed
// socket's memory be reused for another socket within a read section, so a lockless lookup must
// check the identity again after taking its reference. The send and receive buffer limits are
// given as offsets into net_namespace, which makes them per namespace.
proto tcpv6_prot = {
    .close = tcp_close,
    .pre_connect = tcp6_pre_connect_check,
    .connect = tcp6_open_connection,
    .disconnect = tcp_disconnect,
    .accept = inet_csk_accept,
    .ioctl = tcp_ioctl,
    .init = tcp6_sock_setup,
    .destroy = tcp6_sock_teardown,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .keepalive = tcp_set_keepalive,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .sendpage = tcp_sendpage,
    .bind = nullptr,
    .backlog_rcv = tcp6_backlog_rcv,
    .release_cb = tcp_release_cb,
    .hash = inet6_hash,
    .unhash = inet_unhash,
    .rehash = nullptr,
    .get_port = inet_csk_get_port,
    .inuse_idx = 0,
    .stream_memory_free = tcp6_notsent_below_lowat,
    .stream_memory_read = nullptr,
    .enter_memory_pressure = tcp_enter_memory_pressure,
    .leave_memory_pressure = tcp_leave_memory_pressure,
    .memory_allocated = &tcp_memory_allocated,
    .sockets_allocated = &tcp_sockets_allocated,
    .memory_pressure = &tcp_memory_pressure,
    .sysctl_mem = reinterpret_cast<long*>(sysctl_tcp_mem),
    .sysctl_wmem = nullptr,
    .sysctl_rmem = nullptr,
    .sysctl_wmem_offset = offsetof(net_namespace, ipv4.sysctl_tcp_wmem),
    .sysctl_rmem_offset = offsetof(net_namespace, ipv4.sysctl_tcp_rmem),
    .max_header = 320,
    .no_autobind = true,
    .slab = nullptr,
    .obj_size = sizeof(tcp6_sock),
    .ipv6_state_offset = offsetof(tcp6_sock, ipv6),
    .slab_flags = KMEM_DESTROY_BY_RCU,
    .useroffset = 0,
    .usersize = 0,
    .orphan_count = &tcp_orphan_count,
    .rsk_prot = &tcp6_request_ops,
    .twsk_prot = &tcp6_timewait_ops,
    .h = &tcp_hashinfo,
    .owner = nullptr,
    .name = "TCPv6",
    .node = {},
    .diag_destroy = tcp_abort,
};

}  // namespace varnu
