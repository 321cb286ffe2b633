// Segments that open and close TCP connections or carry no new data of their own: the SYN of
// an active open (with Fast Open data when it fits), SYN-ACKs, pure and delayed ACKs, the FIN,
// the aborting reset and the zero-window and keepalive probes. All leave through
// `tcp_xmit_seg`; every function runs under the socket lock.
#include <asm/tail_call.h>
#include <net/tcp.h>
#include "tcp_out_private.h"
#include <net/dst.h>
#include <net/errqueue.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/iov_iter.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/memcontrol.h>
#include <varnu/module.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

namespace varnu {

namespace {

// In jiffies, at 250 a second as the values below imply: this is 40 ms, RTO_INITIAL one second and
// RTO_MAX two minutes.
constexpr u32 ACK_ATO_MIN = 10;
constexpr u32 DELACK_MAX = 125;           // half a second
constexpr u32 DELACK_MAX_INTERACTIVE = 50;  // 200 ms
constexpr u32 ACK_RETRY_DELAY = 50;
constexpr u32 RTO_INITIAL = 250;
constexpr u32 RTO_MAX = 30000;
constexpr u32 FASTOPEN_SYN_DATA_MAX = 3520;
constexpr u8 ACK_SCHED = 0x1;
constexpr u8 ACK_TIMER = 0x2;
constexpr u8 ACK_PUSHED = 0x4;
constexpr u8 ECN_ECT0 = 2;
constexpr u32 ROUTE_FEATURE_ECN = 0x1;

inline u32 now_jiffies() { return u32(jiffies); }

// The sequence number for a segment that carries no data: within what the peer allows.
u32 acceptable_seq(sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    u32 wnd_end = tp->snd_unacked + tp->snd_window;
    // A scaled window is rounded, so snd_next may stand past its end by less than one unit and
    // still be used. With a shift of 7, 100 bytes beyond passes and 128 does not; the window's end
    // is then used instead.
    if (!seq_after(tp->snd_next, wnd_end) ||
        (tp->peer_opts.wscale_on && ((tp->snd_next - wnd_end) >> tp->peer_opts.wscale_own) == 0))
        return tp->snd_next;
    return wnd_end;
}

// A buffer for a control segment: all of its room is header room.
skbuff* ctl_buffer(sock* sk, gfp_t gfp)
{
    skbuff* skb = alloc_skb(MAX_TCP_HEADER_ROOM, gfp);
    if (skb)
        skb_reserve_room(skb, MAX_TCP_HEADER_ROOM);
    return skb;
}

// A FIN takes one sequence number, so the buffer's end and the socket's write end move together.
void add_fin(tcp_sock* tp, skbuff* tail)
{
    TCP_SKB_CB(tail)->hdr_flags |= TCPHDR_FIN;
    TCP_SKB_CB(tail)->seq_end++;
    tp->snd_write_end++;
}

// Prepares a segment without payload. SYN and FIN take one sequence number (1000 to 1001), a bare
// ACK or RST none. The count of 1 is required: tcp_xmit_seg stops the kernel on zero.
void init_ctl_cb(skbuff* skb, u32 seq, u8 flags)
{
    skb->hdr.ip_summed = CSUM_PARTIAL;
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    cb->hdr_flags = flags;
    cb->sack_tags = 0;
    cb->gso_count = 1;
    cb->gso_mss = 0;
    cb->seq_start = seq;
    if (flags & (TCPHDR_SYN | TCPHDR_FIN))
        seq++;
    cb->seq_end = seq;
}

gfp_t ack_gfp(sock* sk)
{
    return GFP_ATOMIC | __GFP_NOWARN | (sk->sk_allocation & __GFP_MEMALLOC);
}

// The SYN's queue accounting: it counts as sent data of one segment.
void queue_connect_buf(sock* sk, skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    // The buffer's seq_end must be final before this call, because it becomes the next free
    // sequence number.
    tp->snd_write_end = cb->seq_end;
    sk->sk_wmem_queued += s32(skb->true_size);
    sk_mem_charge(sk, int(skb->true_size));
    tp->segs_in_flight += cb->gso_count;
}

bool ca_or_program_wants_ecn(sock* sk)
{
    return tcp_out_ca_wants_ecn(sk) || (cgroup_bpf_enabled() && tcp_sock_ops_call(sk, TCP_SOCK_OPS_NEEDS_ECN) == 1);
}

void connect_ecn_request(sock* sk, skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    bool by_ca = ca_or_program_wants_ecn(sk);
    // Only the value 1 asks for ECN on outgoing connections; other settings leave it to the
    // congestion control, the attached program or the route.
    bool wanted = sock_net(sk)->ipv4.sysctl_tcp_ecn == 1 || by_ca;
    if (!wanted && sk->sk_dst_cache)
        wanted = tcp_route_metric(sk->sk_dst_cache, TCP_METRIC_FEATURES) & ROUTE_FEATURE_ECN;
    tp->ecn_bits = 0;
    if (!wanted)
        return;
    // ECE and CWR together on a SYN ask for ECN. The socket is marked enabled at once, and ECT
    // goes on the SYN itself only at the wish of the congestion control or program.
    TCP_SKB_CB(skb)->hdr_flags |= TCPHDR_ECE | TCPHDR_CWR;
    tp->ecn_bits = ECN_ENABLED;
    if (by_ca)
        inet_sk(sk)->tos = u8((inet_sk(sk)->tos & ~3) | ECN_ECT0);
}

// Part of the receive buffer offered as window: a scale of 1 gives half, 2 gives three quarters
// and -2 one quarter.
int full_space(sock* sk)
{
    int a = sock_net(sk)->ipv4.sysctl_tcp_adv_win_scale;
    int space = sk->sk_rcvbuf;
    return a <= 0 ? space >> -a : space - (space >> a);
}

// Resets the socket for a new connection. The route must be present, as it is read without a
// check. The advertised MSS is settled before the receive window, which is computed from it.
void connect_init(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    net_namespace* net = sock_net(sk);
    dst* d = sk->sk_dst_cache;

    tp->seg_hdr_bytes = net->ipv4.sysctl_tcp_timestamps ? 32 : 20;
    if (tp->peer_opts.mss_user)
        tp->peer_opts.mss_peer_clamp = tp->peer_opts.mss_user;
    tp->peer_window_max = 0;
    tcp_mtup_init(sk);
    tcp_sync_mss(sk, d->family_ops->path_mtu(d));

    if (u32 key = tcp_route_metric(d, TCP_METRIC_CC_ALGO)) {
        const tcp_congestion_ops* ca = tcp_cong_lookup_key(key);
        // The new module is pinned before the old one is released. If the route's algorithm is
        // unknown or cannot be pinned, the current one stays.
        if (ca && try_module_get(ca->owner)) {
            if (icsk->cong_ops)
                module_put(icsk->cong_ops->owner);
            icsk->cong_ops = ca;
            icsk->cong_route_locked = tcp_route_metric_locked(d, TCP_METRIC_CC_ALGO) ? 1 : 0;
        }
    }

    if (!tp->rcv_window_clamp)
        tp->rcv_window_clamp = tcp_route_metric(d, TCP_METRIC_WINDOW);
    u32 advmss = tcp_route_metric(d, TCP_METRIC_ADVMSS);
    if (!advmss)
        advmss = d->family_ops->advertised_mss(d);
    // The user's MSS can only lower the route's value.
    if (tp->peer_opts.mss_user && tp->peer_opts.mss_user < advmss)
        advmss = tp->peer_opts.mss_user;
    tp->advertised_mss = u16(advmss);
    tcp_initialize_rcv_mss(sk);

    int space = full_space(sk);
    // A receive buffer fixed by the user also bounds the window, which could otherwise promise
    // more than the buffer holds.
    if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) && (!tp->rcv_window_clamp || tp->rcv_window_clamp > u32(space)))
        tp->rcv_window_clamp = u32(space);

    // A positive answer from the program overrides the route metric.
    int segs = cgroup_bpf_enabled() ? tcp_sock_ops_call(sk, TCP_SOCK_OPS_RWND_INIT) : 0;
    u32 init_segs = segs > 0 ? u32(segs) : tcp_route_metric(d, TCP_METRIC_INITRWND);
    u8 shift = 0;
    // When a peer timestamp is remembered, its option is taken off the payload size: 1460 becomes
    // 1448.
    u32 mss = tp->advertised_mss - (tp->peer_opts.ts_recent_secs ? tp->seg_hdr_bytes - 20u : 0u);
    tcp_select_initial_window(sk, space, mss, &tp->rcv_window, &tp->rcv_window_clamp,
                              net->ipv4.sysctl_tcp_window_scaling, &shift, init_segs);
    tp->peer_opts.wscale_own = shift & 0xf;
    tp->rcv_window_ceiling = tp->rcv_window;

    sk->sk_err = 0;
    sock_reset_flag(sk, SOCK_DONE);
    tp->snd_window = 0;
    tp->snd_wnd_seq = 0;
    tcp_purge_send_queues(sk);
    // After the purge nothing is outstanding, so all send marks meet at the write end. For
    // snd_urg_ptr, being equal to snd_unacked means that no urgent data is pending.
    tp->snd_unacked = tp->snd_small_end = tp->snd_urg_ptr = tp->snd_next = tp->snd_write_end;

    // In repair mode rcv_next was set from outside and must survive; a normal connect learns it
    // from the SYN-ACK.
    if (tp->repair_on)
        tp->last_ack_rcvd_jiffies = now_jiffies();
    else
        tp->rcv_next = 0;
    tp->rcv_wnd_base = tp->rcv_read_seq = tp->rcv_next;

    int rto = cgroup_bpf_enabled() ? tcp_sock_ops_call(sk, TCP_SOCK_OPS_TIMEOUT_INIT) : 0;
    icsk->rto_jiffies = rto > 0 ? u32(rto) : RTO_INITIAL;
    icsk->retransmit_count = 0;
    tp->segs_retrans_out = 0;
    tp->undo_retrans_left = -1;
    tp->segs_lost_out = 0;
    tp->undo_seq = 0;
    tp->segs_sacked_out = 0;
}

// The fallback of a Fast Open connect: a plain SYN that asks for a cookie.
int fastopen_fallback(sock* sk, skbuff* syn, tcp_fastopen_send* fo)
{
    tcp_sock* tp = tcp_sk(sk);
    // Length zero turns a known cookie into a request for a new one; a negative length stays and
    // leaves the option out.
    if (fo->cookie.cookie_len > 0)
        fo->cookie.cookie_len = 0;
    int err = tcp_xmit_seg(sk, syn, true, sk->sk_allocation, tp->rcv_next);
    if (err)
        tp->syn_carried_fastopen = 0;
    return err;
}

// Sends the SYN together with the first data. The packet that leaves is built from a second
// buffer, while `syn` stays in the retransmission tree, so a lost handshake is repeated as a plain
// SYN. Without a usable cookie or memory only `syn` is sent.
int send_syn_data(sock* sk, skbuff* syn)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_fastopen_send* fo = tp->fastopen_send;
    int err;

    tp->peer_opts.mss_peer_clamp = tp->advertised_mss;
    u16 clamp = tp->peer_opts.mss_peer_clamp;
    if (!tcp_fastopen_connect_check(sk, &clamp, &fo->cookie)) {
        tp->peer_opts.mss_peer_clamp = clamp;
        err = fastopen_fallback(sk, syn, fo);
        goto done;
    }
    tp->peer_opts.mss_peer_clamp = clamp;
    if (tp->peer_opts.mss_user && tp->peer_opts.mss_user < tp->peer_opts.mss_peer_clamp)
        tp->peer_opts.mss_peer_clamp = tp->peer_opts.mss_user;

    {
        // All 40 option bytes stay free: middleboxes add options to SYNs.
        int space = tcp_mtu_to_mss_base(sk, int(inet_csk(sk)->pmtu_seen)) - 40;
        // With a base MSS of 1460 and 5000 bytes offered, 1420 go with the SYN and the rest waits
        // for the connection.
        space = min(space, int(fo->size));
        space = min(space, int(FASTOPEN_SYN_DATA_MAX));
        if (space < 0)
            space = 0;
        skbuff* data = tcp_send_buf_alloc(sk, u32(space), sk->sk_allocation, false);
        if (!data) {
            err = fastopen_fallback(sk, syn, fo);
            goto done;
        }
        data->hdr.ip_summed = CSUM_PARTIAL;
        // Gives the data buffer the SYN's sequence number; the end is corrected below, once the
        // copied length is known.
        memcpy(data->control, syn->control, sizeof(data->control));
        if (space) {
            size_t copied = copy_from_iter(skb_put(data, u32(space)), size_t(space), &fo->data->msg_iter);
            // Nothing could be copied, so the SYN goes without data. A partial copy is kept and
            // trimmed instead.
            if (copied == 0) {
                kfree_skb(data);
                err = fastopen_fallback(sk, syn, fo);
                goto done;
            }
            if (copied != size_t(space)) {
                skb_trim(data, u32(copied));
                space = int(copied);
            }
        }
        // A null `data` says that nothing is left to send after the handshake; `copied` says how
        // much was taken here.
        if (space == int(fo->size))
            fo->data = nullptr;
        fo->copied = space;
        // The bytes were copied, but the send's completion still waits for the SYN's ACK.
        if (fo->uarg)
            skb_zc_attach(data, fo->uarg);

        // The SYN takes one number before the payload: a start of 1000 with 500 bytes ends at
        // 1501. Once the SYN is taken off, the buffer covers 1001 to 1501.
        TCP_SKB_CB(data)->seq_end = TCP_SKB_CB(data)->seq_start + 1 + u32(space);
        TCP_SKB_CB(data)->hdr_flags = TCPHDR_SYN;
        queue_connect_buf(sk, data);
        if (space)
            tcp_chrono_begin(sk, TCP_CHRONO_BUSY);

        err = tcp_xmit_seg(sk, data, true, sk->sk_allocation, tp->rcv_next);
        // `syn` itself was not transmitted, so it takes the stamp of the packet that carried its
        // flag.
        syn->stamp = data->stamp;
        // The queued data no longer carries the SYN: the SYN stays alone in the tree.
        TCP_SKB_CB(data)->seq_start++;
        TCP_SKB_CB(data)->hdr_flags = TCPHDR_ACK | TCPHDR_PSH;
        if (!err) {
            tp->syn_carried_data = fo->copied > 0;
            tcp_rb_insert(&sk->tcp_rtx_queue, data);
            tcp_ext_count(sock_net(sk), TCPX_TCPOrigDataSent);
            goto done;
        }
        // Unsent data goes back to the write queue and out of the in-flight count, leaving the SYN
        // alone there. tcp_connect later sets snd_next to this buffer's start.
        skb_queue_tail(&sk->sk_write_queue, data);
        tp->segs_in_flight -= TCP_SKB_CB(data)->gso_count;
        err = fastopen_fallback(sk, syn, fo);
    }
done:
    // A negative length keeps the Fast Open option out of SYN retransmissions.
    fo->cookie.cookie_len = -1;
    return err;
}

}  // namespace

// Starts an active open: checks the route, resets the socket, queues and sends the SYN, then arms
// the retransmission timer. In repair mode the connection is completed at once and nothing is
// sent.
int tcp_connect(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    if (cgroup_bpf_enabled())
        (void)tcp_sock_ops_call(sk, TCP_SOCK_OPS_TCP_CONNECT);
    if (icsk->af_ops->rebuild_header(sk) || !sk->sk_dst_cache)
        return -EHOSTUNREACH;
    connect_init(sk);
    if (tp->repair_on) {
        tcp_clock_refresh(sk);
        tcp_active_open_done(sk, nullptr);
        return 0;
    }

    skbuff* syn = tcp_send_buf_alloc(sk, 0, sk->sk_allocation, true);
    if (!syn)
        return -ENOBUFS;
    init_ctl_cb(syn, tp->snd_write_end, TCPHDR_SYN);
    tcp_clock_refresh(sk);
    tp->retrans_first_time = u32(div_u64_small(tp->clock_us, 1000));
    queue_connect_buf(sk, syn);
    // Comes after init_ctl_cb, which overwrites the flags, and before the SYN is sent.
    connect_ecn_request(sk, syn);
    tcp_rb_insert(&sk->tcp_rtx_queue, syn);

    int err = tp->fastopen_send ? send_syn_data(sk, syn) : tcp_xmit_seg(sk, syn, true, sk->sk_allocation, tp->rcv_next);
    // Other send errors are not reported: the SYN is queued and the timer will try again.
    if (err == -ECONNREFUSED)
        return err;

    // Moved only after sending, because tcp_xmit_seg compares with snd_next to count new segments.
    // If Fast Open data could not be sent, snd_next goes back to its start so that it still counts
    // as unsent.
    tp->snd_next = tp->snd_pushed_end = tp->snd_write_end;
    if (!skb_list_empty(&sk->sk_write_queue))
        tp->snd_next = tp->snd_pushed_end = TCP_SKB_CB(sk->sk_write_queue.next)->seq_start;

    tcp_count(sock_net(sk), TCP_CNT_ACTIVE_OPENS);
    tcp_xmit_timer_arm(sk, TCP_EVENT_RETRANS, min(icsk->rto_jiffies, RTO_MAX), RTO_MAX);
    return 0;
}
EXPORT_SYMBOL(tcp_connect);

// Builds a SYN-ACK from the request and returns it unsent, or null without memory. The reference
// on `d` is used up either way, so the caller must not release it.
skbuff* tcp_make_synack(const sock* sk, dst* d, request_sock* req, tfo_cookie* foc, tcp_synack_type kind)
{
    skbuff* skb = alloc_skb(MAX_TCP_HEADER_ROOM, GFP_ATOMIC);
    if (!skb) {
        dst_release(d);
        return nullptr;
    }
    skb_reserve_room(skb, MAX_TCP_HEADER_ROOM);
    switch (kind) {
    case TCP_SYNACK_NORMAL:
        skb_set_owner_w(skb, req_to_sk(req));
        break;
    case TCP_SYNACK_FASTOPEN:
        skb_set_owner_w(skb, const_cast<sock*>(sk));
        break;
    default:
        break;  // a SYN cookie keeps no state, so nothing is charged
    }
    skb->dst_ref = reinterpret_cast<unsigned long>(d);  // the caller's reference passes to the buffer

    u32 mss = tcp_route_metric(d, TCP_METRIC_ADVMSS);
    if (!mss)
        mss = d->family_ops->advertised_mss(d);
    const tcp_sock* tp = tcp_sk(sk);
    if (tp->peer_opts.mss_user && tp->peer_opts.mss_user < mss)
        mss = tp->peer_opts.mss_user;

    u64 now = ktime_get_ns();
    // For a SYN cookie the stamp temporarily holds connection options in place of the time,
    // because the timestamp option below is derived from it. Otherwise the first transmission's
    // time is kept for measuring the round trip.
    if (req->ts_carries_opts) {
        skb->stamp = tcp_cookie_ts_encode(req);
    } else {
        skb->stamp = now;
        if (!req->synack_sent_us)
            req->synack_sent_us = ns_to_us(now);
    }
    skb->hdr.hash = req->req_txhash;
    skb->hdr.hash_l4 = 1;
    skb->hdr.hash_sw = 1;

    tcp_opt_set opts{};
    unsigned remaining = 40;
    opts.mss = u16(mss);
    remaining -= 4;
    if (req->req_wscale_ok) {
        opts.ws = req->req_wscale_own;
        opts.options |= OPT_WSCALE;
        remaining -= 4;
    }
    if (req->req_ts_ok) {
        opts.options |= OPT_TSTAMP;
        opts.tsval = u32(ns_to_ms(skb->stamp)) + req->req_ts_off;
        opts.tsecr = req->req_ts_recent;
        remaining -= 12;
    }
    if (req->req_sack_ok) {
        opts.options |= OPT_SACK_PERM;
        if (!req->req_ts_ok)
            remaining -= 4;
    }
    if (foc && foc->cookie_len >= 0) {
        unsigned need = round_up(unsigned(foc->cookie_len) + (foc->cookie_exp ? 4u : 2u), 4u);
        // With every other option present 20 bytes are left; a cookie that needs more is dropped
        // without an error.
        if (need <= remaining) {
            opts.fastopen_cookie = foc;
            opts.options |= OPT_FO_COOKIE;
            remaining -= need;
        }
    }
    unsigned header_len = 20 + (40 - remaining);

    tcp_header* th = reinterpret_cast<tcp_header*>(skb_push(skb, header_len));
    memset(th, 0, sizeof(*th));
    skb_reset_transport_header(skb);
    th->flags = TCPHDR_SYN | TCPHDR_ACK;
    if (req->req_ecn_ok)
        th->flags |= TCPHDR_ECE;
    th->source = cpu_to_be16(req->common.sk_num);
    th->dest = req->common.sk_dport;
    skb->hdr.mark = req->req_mark;
    skb->hdr.ip_summed = CSUM_PARTIAL;
    th->seq = cpu_to_be32(req->req_snt_isn);
    th->ack_num = cpu_to_be32(req->req_rcv_next);
    th->window = cpu_to_be16(u16(min(req->common.rsk_rcv_wnd, 65535u)));
    tcp_write_options(reinterpret_cast<u32*>(th + 1), nullptr, &opts);
    th->doff_byte = u8((header_len / 4) << 4);

    tcp_count(sock_net(sk), TCP_CNT_OUT_SEGS);
    // The cookie encoding lives in the timestamp only; the packet leaves now.
    skb->stamp = now;
    if (static_branch_unlikely(&tcp_tx_delay_enabled))
        skb->stamp += u64(tp->tx_delay_us) * 1000;
    return skb;
}
EXPORT_SYMBOL(tcp_make_synack);

// Answers a SYN that crossed ours: the queued SYN gains the ACK flag and is sent again. It must
// still head the retransmission queue.
int tcp_send_synack(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    rb_node* first = rb_first(&sk->tcp_rtx_queue);
    skbuff* skb = first ? rb_to_skb(first) : nullptr;
    if (!skb || !(TCP_SKB_CB(skb)->hdr_flags & TCPHDR_SYN)) {
        pr_err("TCP: %s: wrong queue state\n", "tcp_send_synack");
        return -EFAULT;
    }
    if (!(TCP_SKB_CB(skb)->hdr_flags & TCPHDR_ACK)) {
        if (skb_cloned(skb)) {
            list_head saved = tcp_sent_link_set_aside(skb);
            skbuff* nskb = skb_copy(skb, GFP_ATOMIC);
            tcp_sent_link_restore(skb, saved);
            if (!nskb)
                return -ENOMEM;
            list_init(tcp_sent_link(nskb));
            // The replacement takes over the old buffer's roles: the SACK mark, the place in the
            // tree and the memory charge. The old one leaves the send-time list and the tree
            // before it is freed, or both would point at freed memory.
            if (tp->sack_highest == skb)
                tp->sack_highest = nskb;
            if (tcp_sent_link(skb)->next)
                list_unlink(tcp_sent_link(skb));
            rb_erase(skb_rbnode(skb), &sk->tcp_rtx_queue);
            tcp_free_queued_buf(sk, skb);
            tcp_rb_insert(&sk->tcp_rtx_queue, nskb);
            sk->sk_wmem_queued += s32(nskb->true_size);
            sk_mem_charge(sk, int(nskb->true_size));
            skb = nskb;
        }
        tcp_seg_cb* cb = TCP_SKB_CB(skb);
        // A SYN-ACK accepts ECN with ECE alone, so CWR is always removed, and ECE too if ECN is
        // not enabled here.
        cb->hdr_flags = u8((cb->hdr_flags | TCPHDR_ACK) & ~TCPHDR_CWR);
        if (!(tp->ecn_bits & ECN_ENABLED))
            cb->hdr_flags &= u8(~TCPHDR_ECE);
        else if (ca_or_program_wants_ecn(sk))
            inet_sk(sk)->tos = u8((inet_sk(sk)->tos & ~3) | ECN_ECT0);
    }
    return tcp_xmit_seg(sk, skb, true, GFP_ATOMIC, tp->rcv_next);
}

// Sends the SYN-ACK again under a new hash, which may take it along another path. Zero is skipped
// because it stands for "no hash". Only a successful send is counted.
int tcp_rtx_synack(const sock* sk, request_sock* req)
{
    u32 hash;
    do {
        hash = get_random_u32();
    } while (!hash);
    req->req_txhash = hash;
    int err = req->req_af_methods->send_synack(sk, nullptr, nullptr, req, nullptr, TCP_SYNACK_NORMAL);
    if (!err) {
        net_namespace* net = sock_net(sk);
        tcp_count(net, TCP_CNT_RETRANS_SEGS);
        tcp_ext_count(net, TCPX_TCPSynRetrans);
        if (tcp_sk(sk)->fastopen_req_sock)
            const_cast<tcp_sock*>(tcp_sk(sk))->stat_retrans_total++;
    }
    return err;
}
EXPORT_SYMBOL(tcp_rtx_synack);

// Sends a bare ACK for `rcv_next`. tcp_xmit_seg clears the delayed-ACK state on the way, but only
// if the number equals the socket's own rcv_next.
void __tcp_send_ack(sock* sk, u32 rcv_next)
{
    if (sk->sk_state == TCP_ST_CLOSE)
        return;
    inet_connection_sock* icsk = inet_csk(sk);
    skbuff* skb = ctl_buffer(sk, ack_gfp(sk));
    if (!skb) {
        // Try again from the delayed-ACK timer.
        icsk->ack_pending |= ACK_SCHED | ACK_TIMER;
        icsk->ack_ato = ACK_ATO_MIN;
        icsk->ack_due = now_jiffies() + ACK_RETRY_DELAY;
        sk_reset_timer(sk, &icsk->delack_timer, icsk->ack_due);
        return;
    }
    init_ctl_cb(skb, acceptable_seq(sk), TCPHDR_ACK);
    // This value marks a pure ACK: tcp_xmit_seg recognises it and picks the lighter destructor. It
    // must be set before the buffer is sent.
    skb->true_size = TCP_PURE_ACK_SIZE;
    (void)tcp_xmit_seg(sk, skb, false, ack_gfp(sk), rcv_next);
}
EXPORT_SYMBOL(__tcp_send_ack);

void tcp_ack_now(sock* sk)
{
    __tcp_send_ack(sk, tcp_sk(sk)->rcv_next);
}

// Plans an ACK for later, or sends it now if one is nearly due. The delay is held to about one
// round trip: an ack_ato of 100 with an RTT of 20 ms (5 jiffies) becomes 10, the minimum.
void tcp_schedule_delack(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    u32 ato = icsk->ack_ato;
    if (ato > ACK_ATO_MIN) {
        u32 max_ato = DELACK_MAX;
        if (icsk->ack_pingpong >= 3 || (icsk->ack_pending & ACK_PUSHED))
            max_ato = DELACK_MAX_INTERACTIVE;
        if (tp->rtt_smoothed) {
            u32 rtt = u32(__usecs_to_jiffies(tp->rtt_smoothed >> 3));
            max_ato = min(max_ato, max(rtt, ACK_ATO_MIN));
        }
        ato = min(ato, max_ato);
    }
    u32 now = now_jiffies();
    u32 due = now + ato;
    if (icsk->ack_pending & ACK_TIMER) {
        // A timer that runs out within a quarter of the delay is not worth resetting: with a delay
        // of 40 and 8 jiffies left, the ACK goes now.
        if (icsk->ack_blocked || s32(icsk->ack_due - (now + (ato >> 2))) <= 0) {
            tcp_ack_now(sk);
            return;
        }
        // New data never postpones an ACK already promised; the earlier deadline stays.
        if (s32(due - icsk->ack_due) >= 0)
            due = icsk->ack_due;
    }
    icsk->ack_pending |= ACK_SCHED | ACK_TIMER;
    icsk->ack_due = due;
    sk_reset_timer(sk, &icsk->delack_timer, due);
}

namespace {

[[gnu::noinline]] void tcp_force_mem_charge_pages(sock* sk, int size)
{
    // Whole pages are added, so the forward allocation covers `size` afterwards even if it was
    // nearly used up.
    int pages = sk_mem_pages(size);
    sk->sk_forward_alloc += pages * SK_MEM_QUANTUM;
    if (sk->sk_prot->memory_allocated)
        atomic_add(long(pages), sk->sk_prot->memory_allocated);
    // Charged whatever the group's limit says: the FIN must not fail for memory.
    if (mem_cgroup_sockets_enabled() && sk->sk_memcg)
        (void)mem_cgroup_charge_skmem(static_cast<mem_cgroup*>(sk->sk_memcg), unsigned(pages));
}

}  // namespace

__noinline void tcp_force_mem_charge(sock* sk, int size)
{
    // No frame while the forward allocation covers it.
    if (size <= sk->sk_forward_alloc)
        return;
    return tail_call<tcp_force_mem_charge_pages>(sk, size);
}

// Queues the FIN in one of three ways: on the unsent tail, in a buffer of its own, or on the last
// sent buffer. The first two also push the queue; the third waits for a retransmission.
void tcp_queue_fin(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!skb_list_empty(&sk->sk_write_queue)) {
        add_fin(tp, sk->sk_write_queue.prev);
        tcp_push_pending(sk, tcp_send_mss_now(sk), NAGLE_OFF);
        return;
    }
    rb_node* last = rb_last(&sk->tcp_rtx_queue);
    skbuff* last_sent = last ? rb_to_skb(last) : nullptr;
    if (!last_sent || !tcp_under_memory_pressure(sk)) {
        if (skbuff* skb = alloc_skb_fclone(MAX_TCP_HEADER_ROOM, sk->sk_allocation)) {
            list_init(tcp_sent_link(skb));
            skb_reserve_room(skb, MAX_TCP_HEADER_ROOM);
            // Makes room first, so that sk_mem_charge below has forward allocation to draw on.
            tcp_force_mem_charge(sk, int(skb->true_size));
            init_ctl_cb(skb, tp->snd_write_end, TCPHDR_ACK | TCPHDR_FIN);
            skb_queue_tail(&sk->sk_write_queue, skb);
            tp->snd_write_end = TCP_SKB_CB(skb)->seq_end;
            if (sk->sk_write_queue.next == skb && tp->chrono_kind == TCP_CHRONO_NONE)
                tcp_chrono_begin(sk, TCP_CHRONO_BUSY);
            sk->sk_wmem_queued += s32(skb->true_size);
            sk_mem_charge(sk, int(skb->true_size));
            tcp_push_pending(sk, tcp_send_mss_now(sk), NAGLE_OFF);
            return;
        }
    }
    // Under memory pressure, or without memory for a buffer of its own, the FIN rides on the
    // last sent buffer: its next retransmission carries it. With nothing in flight and no
    // memory there is no buffer to carry it.
    if (!last_sent)
        return;
    add_fin(tp, last_sent);
    // The buffer was already sent, so its FIN counts as sent too and snd_next must keep pace with
    // the write end.
    tp->snd_next++;
}

// Sends a reset for a connection being given up. A missing buffer and a failed send are both only
// counted, as the caller gets no result.
void tcp_send_abort_rst(sock* sk, gfp_t gfp)
{
    net_namespace* net = sock_net(sk);
    tcp_count(net, TCP_CNT_OUT_RSTS);
    skbuff* skb = ctl_buffer(sk, gfp);
    if (!skb) {
        tcp_ext_count(net, TCPX_TCPAbortFailed);
        return;
    }
    init_ctl_cb(skb, acceptable_seq(sk), TCPHDR_ACK | TCPHDR_RST);
    tcp_clock_refresh(sk);
    if (tcp_xmit_seg(sk, skb, false, gfp, tcp_sk(sk)->rcv_next))
        tcp_ext_count(net, TCPX_TCPAbortFailed);
}

// Sends an empty ACK that makes the peer report its state. Returns -1 without memory, else the
// result of tcp_xmit_seg. The buffer is not queued, so it is not retransmitted.
int tcp_send_probe_ack(sock* sk, int urgent, int mib)
{
    tcp_sock* tp = tcp_sk(sk);
    skbuff* skb = ctl_buffer(sk, ack_gfp(sk));
    if (!skb)
        return -1;
    // Without the urgent flag an old sequence number, which the peer must answer.
    init_ctl_cb(skb, tp->snd_unacked - (urgent ? 0 : 1), TCPHDR_ACK);
    tcp_ext_count(sock_net(sk), tcp_ext_counter(mib));
    return tcp_xmit_seg(sk, skb, false, GFP_ATOMIC, tp->rcv_next);
}

void tcp_window_probe_now(sock* sk)
{
    if (sk->sk_state != TCP_ST_ESTABLISHED)
        return;
    tcp_sock* tp = tcp_sk(sk);
    // Set one below rcv_next so that the peer's answer counts as newer and its window is accepted,
    // even though it carries no new data.
    tp->snd_wnd_seq = tp->rcv_next - 1;
    tcp_clock_refresh(sk);
    (void)tcp_send_probe_ack(sk, 0, TCPX_TCPWinProbe);
}

// Called when sending may be stuck: sends real data if the peer's window has any room, else an
// empty probe. Returns 0 when sent, -1 when closed or out of memory, or an error from sending.
int tcp_probe_or_push(sock* sk, int mib)
{
    if (sk->sk_state == TCP_ST_CLOSE)
        return -1;
    tcp_sock* tp = tcp_sk(sk);
    skbuff* skb = skb_list_empty(&sk->sk_write_queue) ? nullptr : sk->sk_write_queue.next;
    u32 wnd_end = tp->snd_unacked + tp->snd_window;
    if (skb && seq_before(TCP_SKB_CB(skb)->seq_start, wnd_end)) {
        unsigned mss = tcp_send_mss_now(sk);
        tcp_seg_cb* cb = TCP_SKB_CB(skb);
        u32 seg = wnd_end - cb->seq_start;
        if (seq_after(cb->seq_end, tp->snd_pushed_end))
            tp->snd_pushed_end = cb->seq_end;
        // If 300 bytes of window remain for a 1000-byte buffer, the first 300 are split off and
        // sent; the rest stays queued.
        if (seg < cb->seq_end - cb->seq_start || skb->len > mss) {
            seg = min(seg, u32(mss));
            cb->hdr_flags |= TCPHDR_PSH;
            if (tcp_split_seg(sk, TCP_FRAG_IN_WRITE_QUEUE, skb, seg, mss, GFP_ATOMIC))
                return -1;
        } else if (!cb->gso_count) {
            // The buffer may not have been counted into segments yet, and tcp_xmit_seg does not
            // accept a count of zero.
            tcp_seg_count_init(skb, mss);
        }
        cb->hdr_flags |= TCPHDR_PSH;
        int err = tcp_xmit_seg(sk, skb, true, GFP_ATOMIC, tp->rcv_next);
        // Only a sent buffer moves to the retransmission queue; after an error it stays at the
        // head for the next attempt.
        if (!err)
            tcp_new_data_sent(sk, skb);
        return err;
    }
    // With urgent data pending within 64K an extra probe at snd_unacked goes first, so that it can
    // carry the urgent pointer. Only the second probe's result is returned.
    if (seq_between(tp->snd_urg_ptr, tp->snd_unacked + 1, tp->snd_unacked + 0xFFFF))
        (void)tcp_send_probe_ack(sk, 1, mib);
    return tcp_send_probe_ack(sk, 0, mib);
}

}  // namespace varnu
