// TCP over IPv4, the receive side: the protocol-6 handlers that IPv4 calls (early
// demultiplexing, reception, ICMP errors), the demultiplexing of each segment to a full,
// request or TIME-WAIT socket, the backlog of sockets a task owns, and the RST and ACK
// replies for segments that have no full socket, sent through the namespace's control socket.
//
// Everything here runs in softirq context. The socket spinlock is held from the ownership
// test until the segment is processed or queued; work that cannot wait for an owner
// (path-MTU reduction) is flagged in the deferred-work word and done by the release callback.
// Established-table lookups and early demultiplexing hand out referenced sockets, listener
// lookups do not; the request path takes its own reference on the listener.
#include <net/udp.h>  // first: the IPv4 socket header before the protocol numbers

#include <uapi/varnu/in_route.h>
#include "tcp_demux.h"
#include "tcp_ipv4_internal.h"

#include <net/tcp.h>
#include <net/icmp.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/ip.h>
#include <net/ip_datagram.h>
#include <net/ip_output.h>
#include <net/nf_conntrack.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/sock_filter.h>
#include <varnu/bottom_half.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/user_namespace.h>

namespace varnu {

namespace {

inline bool before(u32 a, u32 b) { return seq_before(a, b); }
inline bool after(u32 a, u32 b) { return seq_after(a, b); }

net_namespace* skb_net(const skbuff* skb) { return skb->dev ? netdev_namespace(skb->dev) : &init_net; }


}  // namespace

// ---- checksums ----

u32 tcp_v4_pseudo_sum(u32 saddr, u32 daddr, u32 length, u32 sum)
{
    return udp_pseudo_sum(saddr, daddr, length, IPPROTO_TCP, sum);
}

void tcp_v4_csum_prepare(skbuff* skb, u32 saddr, u32 daddr)
{
    tcp_header* th = tcp_hdr(skb);
    th->check = cpu_to_be16(u16(~csum_fold(tcp_v4_pseudo_sum(saddr, daddr, skb->len, 0))));
    skb->hdr.csum_from = u16(skb_transport_header(skb) - skb->head);
    skb->hdr.csum_at = 16;
}

void tcp_v4_send_check(sock* sk, skbuff* skb)
{
    tcp_v4_csum_prepare(skb, inet_sk(sk)->saddr, sk->sk_daddr);
}

// Sets a received segment's checksum state: 0, or 1 for a bad sum. A segment that looped
// back through this host is still in the partial-checksum state: its checksum field holds
// only the pseudo-header sum and the data were never corrupted on a wire, so it counts as
// verified (a software check would fail every segment over the loopback device).
int tcp_v4_checksum_init(skbuff* skb)
{
    const ipv4_hdr* iph = ip_hdr(skb);
    return tcp_checksum_init_pseudo(skb, [&] { return tcp_v4_pseudo_sum(iph->saddr, iph->daddr, skb->len, 0); });
}

// ---- the control block ----

void tcp_v4_cb_fill(skbuff* skb, const ipv4_hdr* iph, const tcp_header* th)
{
    static_assert(sizeof(ipv4_skb_cb) <= TCP_HEADER_CB_SIZE);
    tcp_seg_cb_take(skb);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    cb->seq_start = be32_to_cpu(th->seq);
    cb->seq_end = cb->seq_start + th_flag(th, TCPHDR_SYN) + th_flag(th, TCPHDR_FIN) + skb->len - tcp_hdr_len(th);
    cb->ack_num = be32_to_cpu(th->ack_num);
    cb->tw_isn_hint = 0;
    cb->hdr_flags = th->flags;
    cb->sack_tags = 0;
    cb->dsfield = iph->tos;
    cb->rx_tstamp_present = skb->stamp != 0 || skb_shinfo(skb)->hw_stamp != 0;
}

void tcp_v4_cb_restore(skbuff* skb) { tcp_seg_cb_restore(skb); }

// ---- filtering and the backlog ----

int tcp_filter(sock* sk, skbuff* skb)
{
    // A filter may cut payload, never the header.
    return sk_filter_trim_cap(sk, skb, tcp_hdr_len(tcp_hdr(skb)));
}

namespace {

void drop_route(skbuff* skb)
{
    if (skb->dst_ref && !(skb->dst_ref & 1))
        dst_release(skb_dst(skb));
    skb->dst_ref = 0;
}

bool options_equal(const tcp_header* a, const tcp_header* b, unsigned hlen)
{
    return memcmp(reinterpret_cast<const u8*>(a) + 20, reinterpret_cast<const u8*>(b) + 20, hlen - 20) == 0;
}

}  // namespace

bool tcp_add_backlog(sock* sk, skbuff* skb)
{
    net_namespace* net = sock_net(sk);
    u32 limit = u32(READ_ONCE(sk->sk_rcvbuf)) + u32(READ_ONCE(sk->sk_sndbuf));

    // A backlogged buffer holds no more memory than its bytes need.
    skb_pull_frags_into_tailroom(skb);
    drop_route(skb);

    if (tcp_checksum_complete(skb)) {
        spin_unlock(&sk->sk_lock.slock);
        tcp_count_csum_error(net);
        return true;
    }

    // Merge with the tail when the two are consecutive pieces of one stream with the same
    // header apart from sequence, acknowledgment and window.
    skbuff* tail = sk->sk_backlog.tail;
    const tcp_header* th = tcp_hdr(skb);
    unsigned hdrlen = tcp_hdr_len(th);
    if (tail) {
        tcp_seg_cb* tcb = TCP_SKB_CB(tail);
        tcp_seg_cb* ncb = TCP_SKB_CB(skb);
        const tcp_header* thtail = tcp_hdr(tail);
        constexpr u8 NO_MERGE = TCPHDR_SYN | TCPHDR_RST | TCPHDR_URG;
        constexpr u8 ECN_FLAGS = TCPHDR_ECE | TCPHDR_CWR;
        bool fragstolen = false;
        int delta = 0;
        if (tcb->seq_end == ncb->seq_start && tcb->dsfield == ncb->dsfield &&
            !((tcb->hdr_flags | ncb->hdr_flags) & NO_MERGE) && (tcb->hdr_flags & ncb->hdr_flags & TCPHDR_ACK) &&
            ((tcb->hdr_flags ^ ncb->hdr_flags) & ECN_FLAGS) == 0 && th_doff(thtail) == th_doff(th) &&
            options_equal(thtail, th, hdrlen)) {
            // Sizes before the merge: a zero GSO size stands for the payload.
            skbuff_shared_info* tsh = skb_shinfo(tail);
            const skbuff_shared_info* nsh = skb_shinfo(skb);
            u32 tail_size = tsh->gso_size ? tsh->gso_size : tail->len - tcp_hdr_len(thtail);
            u32 new_size = nsh->gso_size ? nsh->gso_size : skb->len - hdrlen;
            u32 segs = u32(tsh->gso_segs ? tsh->gso_segs : 1) + (nsh->gso_segs ? nsh->gso_segs : 1);
            skb_pull(skb, hdrlen);
            if (skb_try_coalesce(tail, skb, &fragstolen, &delta)) {
                tcb->seq_end = ncb->seq_end;
                if (!before(ncb->ack_num, tcb->ack_num)) {
                    tcb->ack_num = ncb->ack_num;
                    tcp_hdr(tail)->window = th->window;
                }
                tcp_hdr(tail)->flags |= th->flags & TCPHDR_FIN;
                tcb->hdr_flags |= ncb->hdr_flags;
                if (ncb->rx_tstamp_present) {
                    tcb->rx_tstamp_present = 1;
                    tail->stamp = skb->stamp;
                }
                tsh->gso_size = u16(tail_size > new_size ? tail_size : new_size);
                tsh->gso_segs = u16(segs > 0xffff ? 0xffff : segs);
                sk->sk_backlog.len += delta;
                tcp_ext_count(net, TCPX_TCPBacklogCoalesce);
                kfree_skb_partial(skb, fragstolen);
                return false;
            }
            skb_push(skb, hdrlen);
        }
    }

    // The tail room past the buffers' own sizes: bursts of small segments would otherwise
    // be refused long before the socket's buffers are really full.
    limit += 64 * 1024;
    if (unsigned(sk_rmem_alloc_get(sk)) + unsigned(sk->sk_backlog.len) > limit ||
        (skb->from_reserves && !sock_flag(sk, SOCK_MEMALLOC))) {
        spin_unlock(&sk->sk_lock.slock);
        tcp_ext_count(net, TCPX_TCPBacklogDrop);
        return true;
    }
    skb_dst_force(skb);
    skb->next = nullptr;
    if (!sk->sk_backlog.tail)
        sk->sk_backlog.head = skb;
    else
        sk->sk_backlog.tail->next = skb;
    sk->sk_backlog.tail = skb;
    sk->sk_backlog.len += int(skb->true_size);
    return false;
}

// ---- replies without a full socket ----

namespace {

// The options and identity of the socket a reply speaks for: a full socket, a TIME-WAIT
// minisocket, a request or none.
struct reply_origin {
    s32 bound_ifindex = 0;
    bool transparent = false;
    u32 mark = 0;
    u32 priority = 0;
    u32 tx_delay_us = 0;
};

reply_origin origin_of(const sock* sk)
{
    reply_origin o;
    if (!sk)
        return o;
    o.bound_ifindex = sk->sk_bound_dev_if;
    if (sk->sk_state == TCP_ST_TIME_WAIT) {
        const inet_timewait_sock* tw = inet_twsk(sk);
        o.transparent = tw->tw_transparent;
        o.mark = tw->tw_mark;
        o.priority = tw->tw_priority;
        o.tx_delay_us = reinterpret_cast<const tcp_timewait_minisock*>(tw)->tw_tx_delay_us;
    } else if (sk->sk_state == TCP_ST_NEW_SYN_RECV) {
        const request_sock* req = inet_reqsk(sk);
        o.transparent = req->req_no_srccheck;
        o.mark = req->req_mark;
    } else {
        o.transparent = inet_test_flag(sk, inet_flag::transparent_proxy);
        o.mark = sk->sk_mark;
        o.priority = sk->sk_priority;
        o.tx_delay_us = tcp_sk(sk)->tx_delay_us;
    }
    return o;
}

void send_reply(net_namespace* net, skbuff* skb, const u8* hdr, unsigned len, const reply_origin& o, u8 tos,
                kuid_t uid)
{
    const ipv4_hdr* iph = ip_hdr(skb);
    ip_reply_request req{};
    req.data = hdr;
    req.data_len = int(len);
    req.reply_flags = o.transparent ? IP_REPLY_ANY_SOURCE : 0;
    // The reply goes from the received destination to the received source.
    req.csum = tcp_v4_pseudo_sum(iph->daddr, iph->saddr, len, 0);
    req.csum_offset = 16 / 2;
    req.bound_ifindex = o.bound_ifindex;
    req.tos = tos;
    req.uid = uid;

    sock* ctl = net->ipv4.tcp_ctl_sk;
    if (!ctl)
        return;
    // The control socket is shared by every reply of the namespace: bottom halves stay off
    // while its identity is borrowed.
    local_bh_disable();
    u32 saved_mark = ctl->sk_mark;
    u32 saved_priority = ctl->sk_priority;
    ctl->sk_mark = o.mark;
    ctl->sk_priority = o.priority;
    u64 tx_time = 0;
    // A delay is only ever set while transmit delays are enabled.
    if (o.tx_delay_us)
        tx_time = u64(ktime_get_ns()) + u64(o.tx_delay_us) * 1000;
    // Replies are sent after the control block was filled: the IPv4 block sits in its
    // second half.
    const auto* h4 = reinterpret_cast<const ipv4_skb_cb*>(TCP_SKB_CB(skb)->header_cb);
    ip_send_stateless_reply(ctl, skb, &h4->opt, iph->saddr, iph->daddr, &req, len, tx_time);
    ctl->sk_mark = saved_mark;
    ctl->sk_priority = saved_priority;
    local_bh_enable();
    tcp_count(net, TCP_CNT_OUT_SEGS);
}

}  // namespace

void tcp_v4_reset_reply(const sock* sk, skbuff* skb)
{
    const tcp_header* th = tcp_hdr(skb);
    // A RST never answers a RST.
    if (th_flag(th, TCPHDR_RST))
        return;
    // Without a socket, only a segment to this host is answered.
    if (!sk) {
        const ipv4_route* rt = skb_route(skb);
        if (!rt || rt->route_type != RTN_LOCAL)
            return;
    }
    net_namespace* net = sk ? sock_net(sk) : skb_net(skb);
    u8 rep[20] = {};
    memcpy(&rep[0], &th->dest, 2);
    memcpy(&rep[2], &th->source, 2);
    rep[12] = 5 << 4;
    rep[13] = TCPHDR_RST;
    if (th_flag(th, TCPHDR_ACK)) {
        memcpy(&rep[4], &th->ack_num, 4);
    } else {
        rep[13] |= TCPHDR_ACK;
        u32 ack = be32_to_cpu(th->seq) + th_flag(th, TCPHDR_SYN) + th_flag(th, TCPHDR_FIN) + skb->len - tcp_hdr_len(th);
        put_unaligned_be32(ack, &rep[8]);
    }
    reply_origin o = origin_of(sk);
    kuid_t uid = sk && sk_fullsock(sk) ? sk->sk_uid : make_kuid(net->user_ns, 0);
    send_reply(net, skb, rep, sizeof(rep), o, ip_hdr(skb)->tos, uid);
    tcp_count(net, TCP_CNT_OUT_RSTS);
}

void tcp_v4_ack_reply(const sock* sk, skbuff* skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
                      int reply_flags, u8 tos)
{
    const tcp_header* th = tcp_hdr(skb);
    net_namespace* net = sock_net(sk);
    u8 rep[32] = {};
    unsigned len = 20;
    memcpy(&rep[0], &th->dest, 2);
    memcpy(&rep[2], &th->source, 2);
    put_unaligned_be32(seq, &rep[4]);
    put_unaligned_be32(ack, &rep[8]);
    rep[13] = TCPHDR_ACK;
    put_unaligned_be16(u16(win), &rep[14]);
    if (tsecr) {
        rep[20] = 1;  // NOP, NOP, timestamps of length 10
        rep[21] = 1;
        rep[22] = 8;
        rep[23] = 10;
        put_unaligned_be32(tsval, &rep[24]);
        put_unaligned_be32(tsecr, &rep[28]);
        len = 32;
    }
    rep[12] = u8((len / 4) << 4);
    reply_origin o = origin_of(sk);
    o.bound_ifindex = oif;
    o.transparent = (reply_flags & IP_REPLY_ANY_SOURCE) != 0;
    send_reply(net, skb, rep, len, o, tos, make_kuid(net->user_ns, 0));
}

namespace {

void timewait_ack(sock* sk, skbuff* skb)
{
    inet_timewait_sock* tw = inet_twsk(sk);
    tcp_timewait_minisock* tcptw = tcp_twsk(sk);
    tcp_v4_ack_reply(sk, skb, tw->common.tw_snd_next, tw->common.tw_rcv_next,
                     tcptw->tw_rcv_window >> tw->tw_rcv_wscale, tcp_clock_ms() + tcptw->tw_tsval_offset,
                     tcptw->tw_ts_recent_val, tw->common.sk_bound_dev_if, tw->tw_transparent ? IP_REPLY_ANY_SOURCE : 0,
                     u8(tw->tw_tos));
    inet_twsk_put(tw);
}

}  // namespace

// ---- full processing ----

int tcp_v4_do_rcv(sock* sk, skbuff* skb)
{
    net_namespace* net = sock_net(sk);
    if (sk->sk_state == TCP_ST_ESTABLISHED) {
        sk->sk_rx_hash = skb->hdr.hash;
        if (dst* d = sk->sk_rx_dst) {
            if (inet_sk(sk)->rx_route_ifindex != skb->hdr.iif || !ipv4_route_is_current(route_of(d))) {
                sk->sk_rx_dst = nullptr;
                dst_release(d);
            }
        }
        tcp_rcv_established(sk, skb);
        return 0;
    }
    if (tcp_checksum_complete(skb)) {
        tcp_count_csum_error(net);
        goto discard;
    }
    if (sk->sk_state == TCP_ST_LISTEN) {
        sock* nsk = sk;
        if (!(tcp_hdr(skb)->flags & TCPHDR_SYN))
            nsk = tcp_cookie_v4_accept(sk, skb);
        if (!nsk)
            goto discard;
        if (nsk != sk) {
            if (tcp_child_process(sk, nsk, skb)) {
                tcp_v4_reset_reply(nsk, skb);
                goto discard;
            }
            return 0;
        }
    } else {
        sk->sk_rx_hash = skb->hdr.hash;
    }
    if (tcp_rcv_state_process(sk, skb)) {
        tcp_v4_reset_reply(sk, skb);
        goto discard;
    }
    return 0;
discard:
    kfree_skb(skb);
    return 0;
}

namespace {

// IPv4's steps of the demultiplexing (tcp_demux.h).
struct tcp_v4_demux {
    skbuff* skb;
    net_namespace* net;
    int dif;
    int sdif;

    const ipv4_hdr* iph() const { return ip_hdr(skb); }
    const tcp_header* th() const { return reinterpret_cast<const tcp_header*>(skb->data); }
    sock* established()
    {
        return __inet_lookup_established(net, &tcp_hashinfo, iph()->saddr, th()->source, iph()->daddr,
                                         be16_to_cpu(th()->dest), dif, sdif);
    }
    sock* listener()
    {
        return __inet_lookup_listener(net, &tcp_hashinfo, skb, tcp_hdr_len(th()), iph()->saddr, th()->source,
                                      iph()->daddr, be16_to_cpu(th()->dest), dif, sdif);
    }
    void cb_fill() { tcp_v4_cb_fill(skb, iph(), th()); }
    void cb_restore() { tcp_v4_cb_restore(skb); }
    bool below_floor(const sock* sk) const { return iph()->ttl < inet_sk(sk)->minimum_ttl; }
    bool policy_allows(sock* sk) const { return ip_input_policy_allows(sk, skb); }
    void reset(const sock* sk) { tcp_v4_reset_reply(sk, skb); }
    void tw_ack(sock* sk) { timewait_ack(sk, skb); }
    int do_rcv(sock* sk) { return tcp_v4_do_rcv(sk, skb); }
};

}  // namespace

int tcp_v4_receive(skbuff* skb)
{
    net_namespace* net = skb_net(skb);
    const tcp_header* th;

    if (skb->hdr.pkttype != PKT_HOST)
        goto discard_it;
    // Every segment counts, even a bad one.
    tcp_count(net, TCP_CNT_IN_SEGS);
    if (!pskb_may_pull(skb, 20))
        goto discard_it;
    th = reinterpret_cast<const tcp_header*>(skb->data);
    if (th_doff(th) < 5)
        goto bad_packet;
    if (!pskb_may_pull(skb, tcp_hdr_len(th)))
        goto discard_it;
    if (tcp_v4_checksum_init(skb)) {
        tcp_count_csum_error(net);
        goto discard_it;
    }
    {
        tcp_v4_demux f{skb, net, skb->hdr.iif ? skb->hdr.iif : (skb->dev ? skb->dev->ifindex : 0), 0};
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

int tcp_v4_early_lookup(skbuff* skb)
{
    if (skb->hdr.pkttype != PKT_HOST)
        return 0;
    if (!pskb_may_pull(skb, skb_transport_offset(skb) + 20))
        return 0;
    const ipv4_hdr* iph = ip_hdr(skb);
    const tcp_header* th = tcp_hdr(skb);
    if (th_doff(th) < 5)
        return 0;
    net_namespace* net = skb_net(skb);
    int dif = skb->dev ? skb->dev->ifindex : 0;
    sock* sk = __inet_lookup_established(net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
                                         be16_to_cpu(th->dest), dif, 0);
    if (!sk)
        return 0;
    skb->sk = sk;
    skb->destructor = sock_edemux;
    if (sk_fullsock(sk)) {
        dst* d = READ_ONCE(sk->sk_rx_dst);
        if (d && inet_sk(sk)->rx_route_ifindex == dif && ipv4_route_is_current(route_of(d)))
            skb->dst_ref = reinterpret_cast<unsigned long>(d) | 1;  // no reference
    }
    return 0;
}

// ---- ICMP errors ----

void tcp_v4_mtu_reduced(sock* sk)
{
    if ((1 << sk->sk_state) & ((1 << TCP_ST_LISTEN) | (1 << TCP_ST_CLOSE)))
        return;
    inet_sock* inet = inet_sk(sk);
    u32 mtu = tcp_sk(sk)->pmtu_deferred;
    dst* d = inet_csk_update_pmtu(sk, mtu);
    if (!d)
        return;
    u32 route_mtu = tcp_route_mtu(d);
    if (mtu < route_mtu && (inet->pmtu_mode == IP_PMTUDISC_DO ||
                            (inet->pmtu_mode == IP_PMTUDISC_WANT && !ip_dst_mtu_locked(d))))
        sk->sk_err_soft = EMSGSIZE;
    if (inet->pmtu_mode != IP_PMTUDISC_DONT && inet->pmtu_mode != IP_PMTUDISC_INTERFACE &&
        inet->pmtu_mode != IP_PMTUDISC_OMIT && inet_csk(sk)->pmtu_seen > route_mtu) {
        tcp_sync_mss(sk, route_mtu);
        tcp_simple_retransmit(sk);
    }
}

void tcp_req_err(sock* sk, u32 seq, bool abort)
{
    request_sock* req = inet_reqsk(sk);
    net_namespace* net = sock_net(sk);
    if (seq != req->req_snt_isn) {
        tcp_ext_count(net, TCPX_OutOfWindowIcmps);
    } else if (abort) {
        // Still in the SYN queue: count it as a listen drop, as a lost SYN would be.
        inet_csk_reqsk_queue_drop(req->common.rsk_listener, req);
        atomic_inc(&req->common.rsk_listener->sk_drops);
        tcp_ext_count(net, TCPX_ListenDrops);
    }
    reqsk_put(req);
}

// One back-off step less for a connection whose retransmissions an unreachable next hop
// explains.
void tcp_v4_rto_backoff_revert(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    icsk->rto_backoff--;
    u32 rto = tp->rtt_smoothed ? u32(__usecs_to_jiffies((tp->rtt_smoothed >> 3) + tp->rtt_var)) : TCP_TIMEOUT_INIT;
    // A back-off of 32 or more is past the cap for any RTO.
    u64 backed = icsk->rto_backoff >= 32 ? u64(TCP_RTO_MAX) + 1 : u64(rto) << icsk->rto_backoff;
    icsk->rto_jiffies = backed > TCP_RTO_MAX ? TCP_RTO_MAX : u32(backed);
    rb_node* first = rb_first(&sk->tcp_rtx_queue);
    if (!first)
        return;
    const skbuff* head = rb_to_skb(first);
    // The head's departure time is its stamp, in nanoseconds.
    u32 elapsed = u32(nsecs_to_jiffies(u64(ktime_get_ns()) - head->stamp));
    s32 remaining = s32(icsk->rto_jiffies - elapsed);
    if (remaining > 0)
        tcp_xmit_timer_arm(sk, TCP_EVENT_RETRANS, u32(remaining), TCP_RTO_MAX);
    else
        tcp_xmit_timer_work(sk);
}

int tcp_v4_icmp_error(skbuff* skb, u32 info)
{
    const ipv4_hdr* iph = reinterpret_cast<const ipv4_hdr*>(skb->data);
    const tcp_header* th = reinterpret_cast<const tcp_header*>(skb->data + iph->ihl() * 4);
    const icmp_header* icmph = reinterpret_cast<const icmp_header*>(skb_transport_header(skb));
    int type = icmph->type;
    int code = icmph->code;
    net_namespace* net = skb_net(skb);
    int dif = skb->dev ? skb->dev->ifindex : 0;

    sock* sk = __inet_lookup_established(net, &tcp_hashinfo, iph->daddr, th->dest, iph->saddr,
                                         be16_to_cpu(th->source), dif, 0);
    if (!sk) {
        if (icmp_counters* c = net->ipv4.icmp_stats)
            c->in_errors++;
        return -ENOENT;
    }
    if (sk->sk_state == TCP_ST_TIME_WAIT) {
        inet_twsk_put(inet_twsk(sk));
        return 0;
    }
    u32 seq = be32_to_cpu(th->seq);
    if (sk->sk_state == TCP_ST_NEW_SYN_RECV) {
        tcp_req_err(sk, seq,
                    type == ICMP_MSG_TIME_EXCEEDED || type == ICMP_MSG_PARAM_PROBLEM ||
                        (type == ICMP_MSG_UNREACHABLE && (code == ICMP_UNREACH_NET || code == ICMP_UNREACH_HOST)));
        return 0;
    }

    spin_lock(&sk->sk_lock.slock);
    tcp_sock* tp = tcp_sk(sk);
    inet_sock* inet = inet_sk(sk);
    bool owned = sock_owned_by_user(sk);
    int err = 0;
    request_sock* fastopen = tp->fastopen_req_sock;
    u32 snd_una = fastopen ? fastopen->req_snt_isn : tp->snd_unacked;

    if (owned && !(type == ICMP_MSG_UNREACHABLE && code == ICMP_UNREACH_NEEDS_FRAG))
        tcp_ext_count(net, TCPX_LockDroppedIcmps);
    if (sk->sk_state == TCP_ST_CLOSE)
        goto out;
    if (iph->ttl < inet->minimum_ttl) {
        tcp_ext_count(net, TCPX_TCPMinTTLDrop);
        goto out;
    }
    if (sk->sk_state != TCP_ST_LISTEN && (before(seq, snd_una) || after(seq, tp->snd_next))) {
        tcp_ext_count(net, TCPX_OutOfWindowIcmps);
        goto out;
    }

    switch (type) {
    case ICMP_MSG_REDIRECT:
        if (!owned) {
            if (dst* d = __sk_dst_check(sk, 0))
                d->family_ops->redirect_seen(d, sk, skb);
        }
        goto out;
    case ICMP_MSG_SOURCE_QUENCH:
        goto out;
    case ICMP_MSG_PARAM_PROBLEM:
        err = EPROTO;
        break;
    case ICMP_MSG_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_MSG_UNREACHABLE:
        if (code > ICMP_UNREACH_CODE_LAST)
            goto out;
        if (code == ICMP_UNREACH_NEEDS_FRAG) {
            if (sk->sk_state == TCP_ST_LISTEN)
                goto out;
            WRITE_ONCE(tp->pmtu_deferred, info);
            if (!owned) {
                tcp_v4_mtu_reduced(sk);
            } else if (!test_and_set_bit(DEFER_MTU_REDUCED, &sk->sk_tsq_flags)) {
                sock_hold(sk);
            }
            goto out;
        }
        err = icmp_err_convert[code].error;
        if ((code == ICMP_UNREACH_NET || code == ICMP_UNREACH_HOST) && seq == tp->snd_unacked && !fastopen &&
            inet_csk(sk)->retransmit_count && inet_csk(sk)->rto_backoff && !owned)
            tcp_v4_rto_backoff_revert(sk);
        break;
    default:
        goto out;
    }

    switch (sk->sk_state) {
    case TCP_ST_SYN_SENT:
    case TCP_ST_SYN_RECV:
        // A Fast Open child already accepted is treated as established.
        if (fastopen && !fastopen->req_child)
            break;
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
    if (!owned && inet_test_flag(sk, inet_flag::report_errors)) {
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

const inet_protocol tcp_inet_protocol = {
    .early_demux = tcp_v4_early_lookup,
    .early_demux_handler = tcp_v4_early_lookup,
    .handler = tcp_v4_receive,
    .err_handler = tcp_v4_icmp_error,
    .no_policy = 1,
    .netns_ok = 1,
    .icmp_strict_tag_validation = 1,
};

}  // namespace varnu
