// What the receive-side files of TCP share among themselves: the ACK flag word, the extended
// counters they count, readers of the header words the fast path compares, and the window
// arithmetic of the receive memory (tcp_input*.cpp, tcp_rmem.cpp).
#pragma once

#include <net/dst.h>
#include <net/ip.h>
#include <net/tcp.h>
#include <varnu/byteorder.h>

namespace varnu {

// The flag word built while one ACK is processed and handed to the congestion state machine.
constexpr u32 ACKF_DATA = 0x00001;
constexpr u32 ACKF_WIN_UPDATE = 0x00002;
constexpr u32 ACKF_DATA_ACKED = 0x00004;
constexpr u32 ACKF_RETRANS_ACKED = 0x00008;
constexpr u32 ACKF_SYN_ACKED = 0x00010;
constexpr u32 ACKF_DATA_SACKED = 0x00020;
constexpr u32 ACKF_ECE = 0x00040;
constexpr u32 ACKF_LOST_RETRANS = 0x00080;
constexpr u32 ACKF_SLOWPATH = 0x00100;
constexpr u32 ACKF_ORIG_SACKED = 0x00200;
constexpr u32 ACKF_UNA_ADVANCED = 0x00400;
constexpr u32 ACKF_DSACK = 0x00800;
constexpr u32 ACKF_SET_TIMER = 0x01000;
constexpr u32 ACKF_SACK_RENEGED = 0x02000;
constexpr u32 ACKF_TS_RECENT = 0x04000;
constexpr u32 ACKF_NO_CHALLENGE = 0x08000;
constexpr u32 ACKF_MAYBE_DELAYED = 0x10000;

constexpr u32 ACKF_ACKED = ACKF_DATA_ACKED | ACKF_SYN_ACKED;
constexpr u32 ACKF_NOT_DUP = ACKF_DATA | ACKF_WIN_UPDATE | ACKF_ACKED;
constexpr u32 ACKF_CA_ALERT = ACKF_DATA_SACKED | ACKF_ECE | ACKF_DSACK;
constexpr u32 ACKF_FORWARD = ACKF_ACKED | ACKF_DATA_SACKED;
static_assert(ACKF_ACKED == 0x14 && ACKF_NOT_DUP == 0x17 && ACKF_CA_ALERT == 0x860 && ACKF_FORWARD == 0x34);

// The ACK-event operation's flags.
constexpr u32 ACKEV_SLOWPATH = 1;
constexpr u32 ACKEV_WIN_UPDATE = 2;
constexpr u32 ACKEV_ECE = 4;

// Delayed-ACK pending bits (`ack_pending`).
constexpr u8 ACKP_SCHED = 0x01;
constexpr u8 ACKP_TIMER = 0x02;
constexpr u8 ACKP_PUSHED = 0x04;
constexpr u8 ACKP_PUSHED2 = 0x08;
constexpr u8 ACKP_NOW = 0x10;

constexpr u32 TCP_RTO_MIN_JIFFIES = 50;
constexpr u32 TCP_RTO_MAX_JIFFIES = 30000;
constexpr u32 TCP_TIMEWAIT_MAX_JIFFIES = 15000;
constexpr u32 TCP_DELACK_MAX_JIFFIES = 50;
constexpr u32 TCP_ATO_MIN_JIFFIES = 10;
constexpr u32 TCP_QUICKACK_LIMIT = 16;
constexpr s32 TCP_PAWS_24DAYS = 2073600;
constexpr u32 TCP_MAX_SACK_BLOCKS = 4;
constexpr int TCP_PAGE = 4096;
constexpr int TCP_COLLAPSE_DATA = 3840;

// Positions of the TCP counters in the namespace's extended block ("TcpExt:").
enum tcpx_counter : unsigned {
    TCPX_PRUNE_CALLED = 5,
    TCPX_RCV_PRUNED = 6,
    TCPX_OFO_PRUNED = 7,
    TCPX_PAWS_ACTIVE = 14,
    TCPX_PAWS_ESTAB = 15,
    TCPX_DELAYED_ACK_LOST = 18,
    TCPX_HP_HITS = 21,
    TCPX_PURE_ACKS = 22,
    TCPX_HP_ACKS = 23,
    TCPX_LOSS_PROBE_RECOVERY = 42,
    TCPX_RCV_COLLAPSED = 45,
    TCPX_DSACK_OLD_SENT = 46,
    TCPX_DSACK_OFO_SENT = 47,
    TCPX_ABORT_ON_DATA = 50,
    TCPX_RCV_COALESCE = 77,
    TCPX_OFO_QUEUE = 79,
    TCPX_OFO_DROP = 80,
    TCPX_OFO_MERGE = 81,
    TCPX_CHALLENGE_ACK = 82,
    TCPX_SYN_CHALLENGE = 83,
    TCPX_ACK_SKIPPED_PAWS = 104,
    TCPX_ACK_SKIPPED_SEQ = 105,
    TCPX_ACK_SKIPPED_CHALLENGE = 108,
    TCPX_MTUP_SUCCESS = 112,
    TCPX_DELIVERED = 113,
    TCPX_DELIVERED_CE = 114,
    TCPX_ACK_COMPRESSED = 115,
    TCPX_ZERO_WINDOW_DROP = 116,
    TCPX_RCVQ_DROP = 117,
};

inline void tcpx_count_add(net_namespace* n, tcpx_counter c, u32 v) { n->ipv4.ext_counters[c] += v; }
inline void tcpx_count(net_namespace* n, tcpx_counter c) { tcpx_count_add(n, c, 1); }
inline u32 tcpx_read(const net_namespace* n, tcpx_counter c) { return n->ipv4.ext_counters[c]; }

// Header words read straight from a segment whose transport header is set.
inline const u8* tcp_hdr_bytes(const skbuff* skb) { return skb_transport_header(skb); }
inline u16 tcp_hdr_window(const skbuff* skb) { return get_unaligned_be16(tcp_hdr_bytes(skb) + 14); }
inline u16 tcp_hdr_urg_ptr(const skbuff* skb) { return get_unaligned_be16(tcp_hdr_bytes(skb) + 18); }
inline u32 tcp_hdr_len(const skbuff* skb) { return u32(tcp_hdr_bytes(skb)[12] >> 4) * 4; }
// The data-offset, flags and window word that header prediction compares.
inline u32 tcp_hdr_word4(const skbuff* skb) { return get_unaligned_be32(tcp_hdr_bytes(skb) + 12); }

// Header prediction ignores PSH and the reserved bits.
constexpr u32 TCP_HP_MASK = ~(0x0F000000u | (u32(TCPHDR_PSH) << 16));
// The prediction word for the next in-order segment with window `wnd` (scaled), in the
// order the header word is read above.
inline void tcp_fastpath_set(tcp_sock* tp, u32 wnd)
{
    tp->fastpath_word = (u32(tp->seg_hdr_bytes / 4) << 28) | (u32(TCPHDR_ACK) << 16) | ((wnd >> tp->peer_opts.wscale_peer) & 0xffff);
}
// A segment whose sum no device has checked is summed now: true when it is wrong.
inline bool tcp_checksum_complete(skbuff* skb) { return !skb_csum_unnecessary(skb) && __skb_checksum_complete(skb) != 0; }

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

// Shared between the receive files.
// Charges a segment to the receive memory even past the limits: the first segment of an
// empty queue must always be accepted, or a connection could stall for good.
void tcp_rmem_force_charge(sock* sk, skbuff* skb);
// Pushes pending data with the socket's Nagle mode, then lets writers know of freed room.
void tcp_data_send_check(sock* sk);
void tcp_grow_quickack(sock* sk, u32 limit);
void tcp_fastpath_check(sock* sk);
void tcp_sack_blocks_reset(tcp_sock* tp);

}  // namespace varnu
