// MSS and path MTU of a TCP connection: the conversions between them, the current send MSS,
// path-MTU probing with its black-hole fallback, and the receive windows the socket offers.
#include <asm/tail_call.h>
#include <net/tcp.h>
#include "tcp_out_private.h"
#include <net/dst.h>
#include <net/ip.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <varnu/bitops.h>
#include <varnu/export.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/memcontrol.h>
#include <varnu/panic.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

// Route feature: every packet carries a fragment header.
constexpr u32 ROUTE_FEATURE_ALLFRAG = 0x8;
constexpr unsigned MAX_WSCALE = 14;
constexpr u32 MAX_WINDOW_CLAMP = 65535u << MAX_WSCALE;

int frag_header_room(sock* sk)
{
    const inet_csk_af_ops* af = inet_csk(sk)->af_ops;
    if (!af->net_frag_header_len)
        return 0;
    dst* d = sk->sk_dst_cache;
    if (d && (tcp_route_metric(d, TCP_METRIC_FEATURES) & ROUTE_FEATURE_ALLFRAG))
        return af->net_frag_header_len;
    return 0;
}

int win_from_space(sock* sk, int space)
{
    int a = sock_net(sk)->ipv4.sysctl_tcp_adv_win_scale;
    return a <= 0 ? space >> -a : space - (space >> a);
}

u32 probe_interval_jiffies(sock* sk)
{
    return sock_net(sk)->ipv4.sysctl_tcp_probe_interval * 250u;
}

void tcp_mtu_search_reset(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    u32 now = u32(jiffies);
    if (s32(now - icsk->mtup_probe_time) < s32(probe_interval_jiffies(sk)))
        return;
    tcp_sock* tp = tcp_sk(sk);
    icsk->mtup_probe_size = 0;
    icsk->mtup_search_high = tp->peer_opts.mss_peer_clamp + 20 + icsk->af_ops->net_header_len;
    icsk->mtup_search_low = tcp_mss_to_mtu(sk, int(tcp_send_mss_now(sk)));
    icsk->mtup_probe_time = now;
}

bool probe_may_pass(sock* sk, int len)
{
    // Buffers whose bytes go into the probe must not be records or carry timestamp requests:
    // their boundaries would be lost.
    for (skbuff* skb = sk->sk_write_queue.next; skb != reinterpret_cast<skbuff*>(&sk->sk_write_queue); skb = skb->next) {
        if (len <= int(skb->len))
            break;
        if (TCP_SKB_CB(skb)->end_of_record || TCP_SKB_CB(skb)->tstamp_on_ack || (skb_shinfo(skb)->txflags & 0x43))
            return false;
        len -= int(skb->len);
    }
    return true;
}

}  // namespace

bool tcp_under_memory_pressure(const sock* sk)
{
    if (mem_cgroup_sockets_enabled() && sk->sk_memcg &&
        mem_cgroup_under_socket_pressure(static_cast<mem_cgroup*>(sk->sk_memcg)))
        return true;
    const unsigned long* flag = sk->sk_prot->memory_pressure;
    return flag && READ_ONCE(*flag) != 0;
}

int tcp_mtu_to_mss_base(sock* sk, int pmtu)
{
    const tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    int mss = pmtu - int(icsk->af_ops->net_header_len) - 20;
    mss -= frag_header_room(sk);
    if (mss > int(tp->peer_opts.mss_peer_clamp))
        mss = tp->peer_opts.mss_peer_clamp;
    mss -= icsk->opt_hdr_len;
    return max(mss, sock_net(sk)->ipv4.sysctl_tcp_min_snd_mss);
}

int tcp_mtu_to_mss(sock* sk, int pmtu)
{
    return tcp_mtu_to_mss_base(sk, pmtu) - (int(tcp_sk(sk)->seg_hdr_bytes) - 20);
}
EXPORT_SYMBOL(tcp_mtu_to_mss);

int tcp_mss_to_mtu(sock* sk, int mss)
{
    inet_connection_sock* icsk = inet_csk(sk);
    return mss + tcp_sk(sk)->seg_hdr_bytes + icsk->opt_hdr_len + int(icsk->af_ops->net_header_len) +
           frag_header_room(sk);
}
EXPORT_SYMBOL(tcp_mss_to_mtu);

void tcp_mtup_init(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    net_namespace* net = sock_net(sk);
    icsk->mtup_enabled = net->ipv4.sysctl_tcp_mtu_probing > 1;
    icsk->mtup_search_high = tcp_sk(sk)->peer_opts.mss_peer_clamp + 20 + icsk->af_ops->net_header_len;
    icsk->mtup_search_low = tcp_mss_to_mtu(sk, net->ipv4.sysctl_tcp_base_mss);
    icsk->mtup_probe_size = 0;
    if (icsk->mtup_enabled)
        icsk->mtup_probe_time = u32(jiffies);
}

unsigned tcp_sync_mss(sock* sk, u32 pmtu)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    if (icsk->mtup_search_high > s32(pmtu))
        icsk->mtup_search_high = s32(pmtu);
    int mss = tcp_mtu_to_mss(sk, int(pmtu));
    // Never more than half the largest window the peer offered, so that two segments fit.
    u32 cutoff = tp->peer_window_max > 536 ? tp->peer_window_max / 2 : tp->peer_window_max;
    if (cutoff && mss > int(cutoff))
        mss = max(int(cutoff), 68 - int(tp->seg_hdr_bytes));
    icsk->pmtu_seen = pmtu;
    if (icsk->mtup_enabled)
        mss = min(mss, tcp_mtu_to_mss(sk, icsk->mtup_search_low));
    tp->cur_mss = u32(mss);
    return u32(mss);
}
EXPORT_SYMBOL(tcp_sync_mss);

unsigned tcp_send_mss_now(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 mss = tp->cur_mss;
    if (dst* d = sk->sk_dst_cache) {
        u32 mtu = d->family_ops->path_mtu(d);
        if (mtu != inet_csk(sk)->pmtu_seen)
            mss = tcp_sync_mss(sk, mtu);
    }
    unsigned blocks;
    unsigned h = tcp_data_option_bytes(tp, &blocks) + 20;
    // Pending SACK blocks take room from the next segment's payload.
    if (h != tp->seg_hdr_bytes)
        mss -= h - tp->seg_hdr_bytes;
    return mss;
}

void tcp_select_initial_window(const sock* sk, int space, u32 mss, u32* rcv_wnd, u32* window_clamp,
                               int wscale_ok, u8* rcv_wscale, u32 init_rcv_wnd)
{
    net_namespace* net = sock_net(sk);
    if (space < 0)
        space = 0;
    if (*window_clamp == 0)
        *window_clamp = MAX_WINDOW_CLAMP;
    u32 sp = min(*window_clamp, u32(space));
    if (mss && sp > mss)
        sp = sp / mss * mss;
    *rcv_wnd = min(sp, net->ipv4.sysctl_tcp_workaround_signed_windows ? 32767u : 65535u);
    if (init_rcv_wnd)
        *rcv_wnd = min(*rcv_wnd, init_rcv_wnd * mss);
    *rcv_wscale = 0;
    if (wscale_ok) {
        u32 s = max(sp, u32(max(net->ipv4.sysctl_tcp_rmem[2], sysctl_rmem_max)));
        s = min(s, *window_clamp);
        int shift = s ? fls(s) - 1 - 15 : 0;
        *rcv_wscale = u8(clamp(shift, 0, int(MAX_WSCALE)));
    }
    *window_clamp = min(65535u << *rcv_wscale, *window_clamp);
}
EXPORT_SYMBOL(tcp_select_initial_window);

namespace {

// In line in tcp_window_to_send, which every segment out takes.
inline __attribute__((always_inline)) u32 rcv_window_compute(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    int mss = icsk->ack_rcv_mss;
    int free_space = win_from_space(sk, sk->sk_rcvbuf - sk->sk_backlog.len - sk_rmem_alloc_get(sk));
    int allowed = win_from_space(sk, sk->sk_rcvbuf);
    int full = min(int(tp->rcv_window_clamp), allowed);
    if (mss > full) {
        mss = full;
        if (mss <= 0)
            return 0;
    }
    unsigned shift = tp->peer_opts.wscale_own;
    if (free_space < full / 2) {
        icsk->ack_quick = 0;
        if (tcp_under_memory_pressure(sk))
            tp->rcv_window_ceiling = min(tp->rcv_window_ceiling, 4u * tp->advertised_mss);
        free_space = round_down(free_space, 1 << shift);
        if (free_space < allowed / 16 || free_space < mss)
            return 0;
    }
    if (free_space > int(tp->rcv_window_ceiling))
        free_space = int(tp->rcv_window_ceiling);
    if (shift)
        return round_up(u32(free_space), 1u << shift);
    u32 window = tp->rcv_window;
    // No estimate of the peer's segment size yet: offer the space as it is.
    if (mss <= 0)
        return u32(free_space);
    if (int(window) <= free_space - mss || int(window) > free_space)
        window = u32(free_space / mss * mss);
    else if (mss == full && free_space > int(window) + full / 2)
        window = u32(free_space);
    return window;
}

}  // namespace

u32 tcp_rcv_window_compute(sock* sk) { return rcv_window_compute(sk); }

u16 tcp_window_to_send(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* net = sock_net(sk);
    u32 old = tp->rcv_window;
    s32 left = s32(tp->rcv_wnd_base + tp->rcv_window - tp->rcv_next);
    u32 cur = left > 0 ? u32(left) : 0;
    u32 nw = rcv_window_compute(sk);
    unsigned shift = tp->peer_opts.wscale_own;
    // What was offered stays offered: the right edge never moves left.
    if (nw < cur) {
        if (nw == 0)
            tcp_ext_count(net, TCPX_TCPWantZeroWindowAdv);
        nw = round_up(cur, 1u << shift);
    }
    tp->rcv_window = nw;
    tp->rcv_wnd_base = tp->rcv_next;
    if (shift == 0 && net->ipv4.sysctl_tcp_workaround_signed_windows)
        nw = min(nw, 32767u);
    else
        nw = min(nw, 65535u << shift);
    nw >>= shift;
    if (nw == 0) {
        tp->fastpath_word = 0;
        if (old)
            tcp_ext_count(net, TCPX_TCPToZeroWindowAdv);
    } else if (old == 0) {
        tcp_ext_count(net, TCPX_TCPFromZeroWindowAdv);
    }
    return u16(nw);
}

void tcp_mtu_blackhole_step(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    net_namespace* net = sock_net(sk);
    if (!net->ipv4.sysctl_tcp_mtu_probing)
        return;
    if (!icsk->mtup_enabled) {
        icsk->mtup_enabled = 1;
        icsk->mtup_probe_time = u32(jiffies);
    } else {
        int mss = tcp_mtu_to_mss(sk, icsk->mtup_search_low) >> 1;
        mss = min(net->ipv4.sysctl_tcp_base_mss, mss);
        mss = max(mss, net->ipv4.sysctl_tcp_mtu_probe_floor);
        mss = max(mss, net->ipv4.sysctl_tcp_min_snd_mss);
        icsk->mtup_search_low = tcp_mss_to_mtu(sk, mss);
    }
    tcp_sync_mss(sk, icsk->pmtu_seen);
}

namespace {

// The probe itself, once the connection may probe at all; out of line, so that the usual
// answer (no probe now) keeps no registers on every push.
[[gnu::noinline]] int tcp_mtu_probe_send(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    net_namespace* net = sock_net(sk);
    unsigned cur_send_mss = tcp_send_mss_now(sk);
    int probe = tcp_mtu_to_mss(sk, (icsk->mtup_search_high + icsk->mtup_search_low) >> 1);
    int needed = probe + int(tp->reorder_degree + 1) * int(tp->cur_mss);
    int interval = icsk->mtup_search_high - icsk->mtup_search_low;
    if (probe > tcp_mtu_to_mss(sk, icsk->mtup_search_high) || interval < net->ipv4.sysctl_tcp_probe_threshold) {
        tcp_mtu_search_reset(sk);
        return -1;
    }
    if (s32(tp->snd_write_end - tp->snd_next) < needed || tp->snd_window < u32(needed))
        return -1;
    if (seq_after(tp->snd_next + u32(needed), tp->snd_unacked + tp->snd_window))
        return 0;
    u32 f = tp->segs_in_flight - tp->segs_sacked_out - tp->segs_lost_out + tp->segs_retrans_out;
    if (f + 2 > tp->cong_window)
        return f ? 0 : -1;
    if (!probe_may_pass(sk, probe))
        return -1;

    skbuff* nskb = tcp_send_buf_alloc(sk, u32(probe), GFP_ATOMIC, false);
    if (!nskb)
        return -1;
    sk->sk_wmem_queued += s32(nskb->true_size);
    sk_mem_charge(sk, int(nskb->true_size));

    skbuff* first = sk->sk_write_queue.next;
    tcp_seg_cb* ncb = TCP_SKB_CB(nskb);
    ncb->seq_start = TCP_SKB_CB(first)->seq_start;
    ncb->seq_end = ncb->seq_start + u32(probe);
    ncb->hdr_flags = TCPHDR_ACK;
    ncb->sack_tags = 0;
    nskb->hdr.ip_summed = CSUM_PARTIAL;
    // Insert before the first unsent buffer: it becomes the send head.
    skb_queue_head(&sk->sk_write_queue, nskb);
    if (tp->sack_highest == first)
        tp->sack_highest = nskb;

    int copied = 0;
    skbuff* skb = first;
    while (copied < probe && skb != reinterpret_cast<skbuff*>(&sk->sk_write_queue)) {
        skbuff* next = skb->next;
        int copy = min(int(skb->len), probe - copied);
        if (skb_copy_bits(skb, 0, skb_put(nskb, u32(copy)), copy))
            BUG();
        if (copy >= int(skb->len)) {
            ncb->hdr_flags |= TCP_SKB_CB(skb)->hdr_flags;
            ncb->end_of_record = TCP_SKB_CB(skb)->end_of_record;
            tcp_merge_tx_tstamp(nskb, skb);
            skb_unlink(skb, &sk->sk_write_queue);
            tcp_free_queued_buf(sk, skb);
        } else {
            ncb->hdr_flags |= u8(TCP_SKB_CB(skb)->hdr_flags & ~(TCPHDR_FIN | TCPHDR_PSH));
            if (!skb_shinfo(skb)->nr_frags) {
                skb_pull(skb, u32(copy));
            } else {
                tcp_trim_front(skb, u32(copy));
                tcp_seg_count_set(skb, cur_send_mss);
            }
            TCP_SKB_CB(skb)->seq_start += u32(copy);
        }
        copied += copy;
        skb = next;
    }
    tcp_seg_count_set(nskb, nskb->len);

    if (tcp_xmit_seg(sk, nskb, true, GFP_ATOMIC, tp->rcv_next))
        return -1;
    // The probe counts as two segments against the window.
    tp->cong_window--;
    tcp_new_data_sent(sk, nskb);
    icsk->mtup_probe_size = tcp_mss_to_mtu(sk, int(nskb->len));
    tp->mtu_probe_seqs.probe_seq_start = ncb->seq_start;
    tp->mtu_probe_seqs.probe_seq_end = ncb->seq_end;
    return 1;
}

}  // namespace

__noinline int tcp_mtu_probe_try(sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    const inet_connection_sock* icsk = inet_csk(sk);
    if (!icsk->mtup_enabled || icsk->mtup_probe_size || icsk->cong_state != CA_OPEN || tp->cong_window < 11 ||
        tp->peer_opts.sack_out_count || tp->peer_opts.dsack_due)
        return -1;
    // No frame while the connection does not probe.
    return tail_call<tcp_mtu_probe_send>(sk);
}

}  // namespace varnu
