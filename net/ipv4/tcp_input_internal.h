// What the receive-side files of TCP share among themselves: the ACK flag word, the extended
// counters they count, readers of the header words the fast path compares, and the window
// arithmetic of the receive memory (tcp_input*.cpp, tcp_rmem.cpp).
#pragma once

#include <net/dst.h>
#include <net/ip.h>
#include <net/tcp.h>
#include <varnu/atomic.h>
#include <varnu/byteorder.h>
#include <varnu/net.h>

namespace varnu {

constexpr int TCP_PAGE = 4096;
constexpr int TCP_COLLAPSE_DATA = 3840;
constexpr s32 TCP_PAWS_VALID_SECS = s32(TCP_PAWS_24DAYS);
// Bands of asynchronous notification.
constexpr int TCP_POLL_IN = 1;
constexpr int TCP_POLL_OUT = 2;
constexpr int TCP_POLL_HUP = 6;

// An incoming ACK's processing: 1, 0 old, -1 invalid. Most ACKs of an exchange find nothing
// in flight and acknowledge nothing new (the peer's data after all of ours was acknowledged):
// those take the short path (tcp_input.cpp), chosen here in line so that neither path pays
// for a call that only chooses.
[[nodiscard]] inline int tcp_process_ack(sock* sk, const skbuff* skb, int flag)
{
    const tcp_sock* tp = tcp_sk(sk);
    u32 ack = TCP_SKB_CB(skb)->ack_num;
    if (!tp->segs_in_flight && ack == tp->snd_unacked && ack == tp->snd_next && !(flag & ACKF_UNA_ADVANCED))
        return tcp_process_ack_idle(sk, skb, flag);
    return tcp_process_ack_full(sk, skb, flag);
}

// Header words read straight from a segment whose transport header is set.
inline const u8* tcp_hdr_bytes(const skbuff* skb) { return skb_transport_header(skb); }
inline u16 tcp_hdr_window(const skbuff* skb) { return get_unaligned_be16(tcp_hdr_bytes(skb) + 14); }
inline u16 tcp_hdr_urg_ptr(const skbuff* skb) { return get_unaligned_be16(tcp_hdr_bytes(skb) + 18); }
inline u32 tcp_hdr_len(const skbuff* skb) { return u32(tcp_hdr_bytes(skb)[12] >> 4) * 4; }
// The data-offset, flags and window word that header prediction compares, as on the wire.
inline u32 tcp_hdr_word4(const skbuff* skb) { return cpu_to_be32(get_unaligned_be32(tcp_hdr_bytes(skb) + 12)); }

// Header prediction ignores PSH and the reserved bits (network order, as the word is kept).
constexpr u32 TCP_HP_MASK = cpu_to_be32(~(0x0F000000u | (u32(TCPHDR_PSH) << 16)));
// The prediction word for the next in-order segment with window `wnd` (scaled).
inline void tcp_fastpath_set(tcp_sock* tp, u32 wnd)
{
    u32 w = (u32(tp->seg_hdr_bytes / 4) << 28) | (u32(TCPHDR_ACK) << 16) | ((wnd >> tp->peer_opts.wscale_peer) & 0xffff);
    tp->fastpath_word = cpu_to_be32(w);
}

// The share of `space` bytes that may be offered as window ("tcp_adv_win_scale").
inline int tcp_win_from_space(const sock* sk, int space)
{
    int s = sock_net(sk)->ipv4.sysctl_tcp_adv_win_scale;
    return s <= 0 ? space >> -s : space - (space >> s);
}
// Free receive space as window.
inline int tcp_free_space(const sock* sk)
{
    return tcp_win_from_space(sk, sk->sk_rcvbuf - sk->sk_backlog.len - sk_rmem_alloc_get(sk));
}
// Window still offered to the peer.
inline u32 tcp_offered_window(const tcp_sock* tp)
{
    s32 w = s32(tp->rcv_wnd_base + tp->rcv_window - tp->rcv_next);
    return w < 0 ? 0 : u32(w);
}
// Whole pre-charged pages go back to the protocol.
inline void tcp_return_whole_pages(sock* sk)
{
    if (sk_has_account(sk) && sk->sk_forward_alloc >= TCP_PAGE)
        __sk_mem_reclaim(sk, sk->sk_forward_alloc & ~(TCP_PAGE - 1));
}
inline bool tcp_proto_pressure(const sock* sk) { return sk_under_memory_pressure(sk); }

// Route metrics by their 1-based numbers (the lock bits are number 1's slot).
constexpr unsigned TCP_METRIC_LOCK = 1;
constexpr unsigned TCP_METRIC_INITCWND = 11;
constexpr unsigned TCP_METRIC_RTO_MIN = 13;
constexpr unsigned TCP_METRIC_QUICKACK = 15;

inline u32 tcp_route_metric(const sock* sk, unsigned number)
{
    const dst* d = sk->sk_dst_cache;
    const u32* m = d ? dst_metrics_ptr(d) : nullptr;
    return m ? m[number - 1] : 0;
}
// The route's minimum RTO in milliseconds when the route locks it, else 0.
inline u32 tcp_route_rto_min_locked_ms(const sock* sk)
{
    return (tcp_route_metric(sk, TCP_METRIC_LOCK) & (1u << TCP_METRIC_RTO_MIN)) ? tcp_route_metric(sk, TCP_METRIC_RTO_MIN)
                                                                                 : 0;
}
inline bool tcp_route_quickack(const sock* sk) { return tcp_route_metric(sk, TCP_METRIC_QUICKACK) != 0; }
inline u32 tcp_route_init_cwnd(const sock* sk)
{
    u32 iw = tcp_route_metric(sk, TCP_METRIC_INITCWND);
    return iw ? iw : 10;
}

// Segments a received buffer stands for (at least one).
inline u32 tcp_gso_segs(const skbuff* skb)
{
    u32 n = skb_shinfo(skb)->gso_segs;
    return n ? n : 1;
}
// Send time of a queued buffer on the µs clock (its stamp holds the departure time in ns).
inline u64 tcp_skb_sent_us(const skbuff* skb) { return ns_to_us(skb->stamp); }
// The millisecond clock behind our timestamp values (before the connection's offset).
inline u32 tcp_clock_ms(const tcp_sock* tp) { return u32(div_u64_small(tp->clock_us, 1000)); }
inline bool tcp_sack_on(const tcp_sock* tp) { return tp->peer_opts.sack_bits & TCP_SACK_SEEN; }
// Dropping counts the segments the buffer stood for on the socket.
inline void tcp_drop(sock* sk, skbuff* skb)
{
    atomic_add(int(tcp_gso_segs(skb)), &sk->sk_drops);
    kfree_skb(skb);
}
// Asynchronous notification of a reader or writer that asked for it.
inline void tcp_wake_async(sock* sk, int how, int band)
{
    if (sock_flag(sk, SOCK_FASYNC) && sk->sk_wq)
        sock_wake_async(sk->sk_wq, how, band);
}
// The next transmission confirms the route's neighbour.
inline void tcp_confirm_neighbour(sock* sk) { WRITE_ONCE(sk->sk_dst_pending_confirm, 1u); }

// Ends an event armed on the retransmit timer: all of them for RETRANS (nothing in flight
// any more), only the zero-window probe for PROBE0. The wheel timer itself stays queued, with
// the socket reference it holds: fired with no event pending it does nothing, and the next
// event armed (mostly the next segment sent, with the same due time) only moves it, where
// stopping it here and queueing it again there cost a deletion and an insertion per ACK.
// Every path that ends the socket's timers (inet_csk_clear_xmit_timers) still stops it.
inline void tcp_event_timer_clear(sock* sk, u8 what)
{
    inet_connection_sock* icsk = inet_csk(sk);
    if (what == TCP_EVENT_PROBE0 && icsk->pending_event != TCP_EVENT_PROBE0)
        return;
    icsk->pending_event = TCP_EVENT_NONE;
}

// Steps of the congestion state machine used by the tail-probe outcome and Fast Open.
void tcp_keep_open(sock* sk);
bool tcp_undo_loss_state(sock* sk, bool frto_undo);
// Fast Open: the child's request is released; the SYN-ACK answering our data SYN is taken.

// Shared between the receive files.
// Pushes pending data with the socket's Nagle mode, then lets writers know of freed room.
void tcp_data_send_check(sock* sk);
void tcp_grow_quickack(sock* sk, u32 limit);
void tcp_collapse_range(sock* sk, skb_list* list, skbuff* head, skbuff* tail, u32 start, u32 end);
skbuff* tcp_collapse_unlink(sock* sk, skbuff* skb, skb_list* list, rb_root* root);
void tcp_fastpath_check(sock* sk);
void tcp_sack_blocks_reset(tcp_sock* tp);

}  // namespace varnu
