// TCP: the TCP socket record, the per-segment control block, the flag words and constants that
// every TCP file shares, and the entry points of each TCP area (net/ipv4/tcp*.cpp).
//
// Locking: the socket owner lock protects every field of tcp_sock except the deferred-work
// flag word (`sk_tsq_flags`), which softirq code sets with atomic bit operations while a user
// owns the socket. Receive processing in softirq context runs only when the user does not
// own the socket; otherwise the segment goes to the backlog.
#pragma once

#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <net/tcp_cong.h>
#include <net/tcp_states.h>
#include <varnu/byteorder.h>
#include <varnu/hrtimer.h>
#include <varnu/jump_label.h>
#include <varnu/list.h>
#include <varnu/time64.h>
#include <varnu/timekeeping.h>
#include <varnu/rbtree.h>
#include <varnu/skbuff.h>
#include <varnu/types.h>
#include <varnu/win_minmax.h>

#include <uapi/varnu/tcp.h>

namespace varnu {

struct dst;
struct filp;
struct inet_protocol;
struct ipv4_flow;
struct iov_iter;
struct module;
struct msg_header;
struct net_namespace;
struct page;
struct pernet_ops;
struct pipe;
struct poll_table;
struct sockaddr;
struct socket;
struct vm_area_struct;

// ---- Sequence numbers ----

// a is before b when the signed 32-bit difference a - b is negative.
constexpr bool seq_before(u32 a, u32 b) { return s32(a - b) < 0; }
constexpr bool seq_after(u32 a, u32 b) { return seq_before(b, a); }
// a <= b <= c, modulo 2^32.
constexpr bool seq_between(u32 seq, u32 low, u32 high) { return high - low >= seq - low; }

// ---- The header on the wire ----

// TCP header flags (byte 13).
constexpr u8 TCPHDR_FIN = 0x01;
constexpr u8 TCPHDR_SYN = 0x02;
constexpr u8 TCPHDR_RST = 0x04;
constexpr u8 TCPHDR_PSH = 0x08;
constexpr u8 TCPHDR_ACK = 0x10;
constexpr u8 TCPHDR_URG = 0x20;
constexpr u8 TCPHDR_ECE = 0x40;
constexpr u8 TCPHDR_CWR = 0x80;

// All fields in network order.
struct tcp_header {
    u16 source;
    u16 dest;
    u32 seq;
    u32 ack_num;
    u8 doff_byte;  // data offset in 32-bit words in the high nibble
    u8 flags;      // TCPHDR_*
    u16 window;
    u16 check;
    u16 urg_ptr;
};
static_assert(sizeof(tcp_header) == 20);

inline unsigned tcp_hdr_len(const tcp_header* th) { return (th->doff_byte >> 4) * 4u; }
inline tcp_header* tcp_hdr(const skbuff* skb) { return reinterpret_cast<tcp_header*>(skb->head + skb->hdr.trans_off); }

// Option kinds.
constexpr u8 TCPOPT_EOL = 0;
constexpr u8 TCPOPT_NOP = 1;
constexpr u8 TCPOPT_MSS = 2;
constexpr u8 TCPOPT_WINDOW = 3;
constexpr u8 TCPOPT_SACK_PERM = 4;
constexpr u8 TCPOPT_SACK = 5;
constexpr u8 TCPOPT_TIMESTAMP = 8;
constexpr u8 TCPOPT_FASTOPEN = 34;
constexpr u8 TCPOPT_EXP = 254;
constexpr u16 TCPOPT_FASTOPEN_MAGIC = 0xF989;

// ---- Constants ----

constexpr unsigned MAX_TCP_HEADER_ROOM = 320;  // headroom of every buffer TCP allocates
constexpr unsigned MAX_TCP_OPTION_SPACE = 40;
constexpr unsigned TCP_MSS_DEFAULT = 536;
constexpr unsigned TCP_MIN_MSS = 88;
constexpr unsigned TCP_MAX_WSCALE = 14;
constexpr unsigned TCP_INIT_CWND = 10;
constexpr u32 TCP_INFINITE_SSTHRESH = 0x7fffffff;
constexpr unsigned TCP_MAX_SACKS = 4;
constexpr unsigned TCP_MAX_QUICKACKS = 16;
constexpr unsigned TCP_FASTOPEN_COOKIE_MIN = 4;
constexpr unsigned TCP_FASTOPEN_COOKIE_MAX = 16;
// Times in jiffies (250 Hz).
constexpr u32 TCP_RTO_MIN = 50;        // 200 ms
constexpr u32 TCP_RTO_MAX = 30000;     // 120 s
constexpr u32 TCP_TIMEOUT_INIT = 250;  // 1 s
constexpr u32 TCP_RESOURCE_PROBE_INTERVAL = 125;
constexpr u32 TCP_TIMEWAIT_LEN = 15000;  // 60 s
constexpr u32 TCP_FIN_TIMEOUT_MAX = 15000;
constexpr u32 TCP_DELACK_MIN = 10;
constexpr u32 TCP_DELACK_MAX = 50;
constexpr u32 TCP_ATO_MIN = 10;
constexpr u32 TCP_KEEPALIVE_OWNED_RETRY = 12;
constexpr u32 TCP_THIN_LINEAR_RETRIES = 6;
constexpr u32 TCP_PAWS_24DAYS = 2073600;  // seconds a timestamp stays valid
constexpr u32 TCP_METRICS_TIMEOUT = 900000;

// ---- The per-segment control block ----

// `sack_tags` bits.
constexpr u8 SEG_SACKED = 0x01;
constexpr u8 SEG_RETRANS = 0x02;
constexpr u8 SEG_LOST = 0x04;
constexpr u8 SEG_TAGBITS = 0x07;
constexpr u8 SEG_REPAIRED = 0x10;
constexpr u8 SEG_EVER_RETRANS = 0x80;
constexpr u8 SEG_WAS_RETRANS = SEG_RETRANS | SEG_REPAIRED | SEG_EVER_RETRANS;

// Kept in a socket buffer's 48-byte control area while TCP owns the buffer. Received segments
// keep their network layer's input block in the second half (moved there when TCP takes the
// segment, `tcp_seg_cb_take`), so that it stays readable.
struct tcp_seg_cb {
    u32 seq_start;
    u32 seq_end;  // seq_start + payload + 1 for SYN + 1 for FIN
    union {
        u32 tw_isn_hint;  // input: the ISN TIME-WAIT chose for a reopening SYN, 0 = none
        struct {
            u16 gso_count;  // write queue: MSS-sized segments in the buffer
            u16 gso_mss;    // and the size used to count them
        };
    };
    u8 hdr_flags;  // TCPHDR_*
    u8 sack_tags;  // SEG_*; on input, the SACK option's offset in the header
    u8 dsfield;
    // From the most significant bit.
    u8 tstamp_on_ack : 1;
    u8 end_of_record : 1;
    u8 rx_tstamp_present : 1;
    u8 cb_flag_spare : 5;
    u32 ack_num;
    u32 cb_pad;
    union {
        struct {
            u32 tx_inflight_bytes : 30;
            u32 tx_app_limited : 1;
            u32 tx_unused : 1;
            u32 tx_delivered;
            u64 tx_phase_first_us;
            u64 tx_delivered_at_us;
        } tx;
        u8 header_cb[24];  // the IPv4 or IPv6 input control block
        struct {
            u32 flags;
            sock* sk_redir;
            void* data_end;
        } bpf;
    };
};
static_assert(sizeof(tcp_seg_cb) <= sizeof(skbuff::control));
static_assert(offsetof(tcp_seg_cb, header_cb) == 24);
static_assert(offsetof(tcp_seg_cb, ack_num) == 16);

constexpr unsigned TCP_HEADER_CB_SIZE = 24;

inline tcp_seg_cb* TCP_SKB_CB(skbuff* skb) { return reinterpret_cast<tcp_seg_cb*>(skb->control); }
inline const tcp_seg_cb* TCP_SKB_CB(const skbuff* skb) { return reinterpret_cast<const tcp_seg_cb*>(skb->control); }
// The two halves never overlap, so a fixed-size copy does (inline, every received segment
// takes it) what a move would.
static_assert(offsetof(tcp_seg_cb, header_cb) >= TCP_HEADER_CB_SIZE);
// Moves the network layer's input block from the start of the control area into the second half.
inline void tcp_seg_cb_take(skbuff* skb)
{
    __builtin_memcpy(TCP_SKB_CB(skb)->header_cb, skb->control, TCP_HEADER_CB_SIZE);
}
// Moves it back (before handing a segment to code that reads the network block at the start).
inline void tcp_seg_cb_restore(skbuff* skb)
{
    __builtin_memcpy(skb->control, TCP_SKB_CB(skb)->header_cb, TCP_HEADER_CB_SIZE);
}

// ---- Records inside tcp_sock ----

struct tcp_rack_state {
    u64 xmit_time_us;
    u32 rtt_sample_us;
    u32 last_end_seq;
    u32 delivered_at_adjust;
    u8 reo_window_steps;  // 1 to 255
    // One byte, from the most significant bit.
    u8 reo_window_persist : 5;
    u8 dsack_since_adjust : 1;
    u8 xmit_time_advanced : 1;
    u8 rack_spare : 1;
};

// `sack_bits`.
constexpr u8 TCP_SACK_SEEN = 1;
constexpr u8 TCP_DSACK_SEEN = 4;

struct tcp_peer_options {
    s32 ts_recent_secs;
    u32 ts_recent_val;
    u32 ts_val_in;
    u32 ts_echo_in;
    // One 16-bit word, from the most significant bit.
    u16 ts_seen : 1;
    u16 ts_on : 1;
    u16 dsack_due : 1;
    u16 wscale_on : 1;
    u16 sack_bits : 3;
    u16 smc_seen : 1;
    u16 wscale_peer : 4;
    u16 wscale_own : 4;
    u8 sack_out_count;
    u16 mss_user;        // 0 = none
    u16 mss_peer_clamp;
};

struct tcp_sack_range {
    u32 start_seq;
    u32 end_seq;  // exclusive
};

// `ecn_bits`.
constexpr u8 ECN_ENABLED = 0x01;
constexpr u8 ECN_CWR_QUEUED = 0x02;
constexpr u8 ECN_CWR_DEMANDED = 0x04;
constexpr u8 ECN_CE_SEEN = 0x08;

// `urg_state`: the low 8 bits hold the urgent byte.
constexpr u16 URG_VALID = 0x0100;
constexpr u16 URG_NOT_YET = 0x0200;
constexpr u16 URG_CONSUMED = 0x0400;

// `nagle_bits`.
constexpr u8 NAGLE_OFF = 1;
constexpr u8 NAGLE_CORK = 2;
constexpr u8 NAGLE_PUSH = 4;

// `chrono_kind`; `chrono_totals` are indexed by kind - 1.
enum tcp_chrono : u8 {
    TCP_CHRONO_NONE = 0,
    TCP_CHRONO_BUSY = 1,
    TCP_CHRONO_RWND_LIMITED = 2,
    TCP_CHRONO_SNDBUF_LIMITED = 3,
};

// Small-queue and deferred-work bits of `sock::sk_tsq_flags` (atomic bit operations only).
enum : unsigned {
    SMALLQ_THROTTLED = 0,
    SMALLQ_QUEUED = 1,
    DEFER_SMALL_QUEUE = 2,
    DEFER_WRITE_TIMER = 3,
    DEFER_DELACK_TIMER = 4,
    DEFER_MTU_REDUCED = 5,
};
constexpr u32 TCP_DEFERRED_ALL = 0x3c;
constexpr u32 TCP_DEFERRED_XMIT_STATES = 0xb12;  // ESTABLISHED, FIN-WAIT-1, CLOSE-WAIT, LAST-ACK, CLOSING

// `pending_event` of inet_connection_sock (2 names the delayed-ACK timer for the common
// arming routine and is never stored).
enum : u8 {
    TCP_EVENT_NONE = 0,
    TCP_EVENT_RETRANS = 1,
    TCP_EVENT_DELACK = 2,
    TCP_EVENT_PROBE0 = 3,
    TCP_EVENT_TAIL_PROBE = 5,
    TCP_EVENT_REORDER = 6,
};

// Repair queues.
constexpr u8 TCP_REPAIR_NO_QUEUE = 0;
constexpr u8 TCP_REPAIR_RECV_QUEUE = 1;
constexpr u8 TCP_REPAIR_SEND_QUEUE = 2;

struct tcp_fastopen_send;

// ---- The TCP socket ----

struct tcp_sock {
    inet_connection_sock inet_conn;
    u16 seg_hdr_bytes;
    u16 gso_seg_limit;
    u32 fastpath_word;  // network order; 0 disables the receive fast path
    u64 stat_bytes_rcvd;
    u32 stat_segs_rcvd;
    u32 stat_data_segs_rcvd;
    u32 rcv_next;
    u32 rcv_read_seq;
    u32 rcv_wnd_base;
    u32 snd_next;
    u32 stat_segs_sent;
    u32 stat_data_segs_sent;
    u64 stat_bytes_sent;
    u64 stat_bytes_acked;
    u32 stat_dsack_rcvd;
    u32 snd_unacked;
    u32 snd_small_end;
    u32 last_ack_rcvd_jiffies;
    u32 last_data_sent_jiffies;
    u32 last_oow_ack_jiffies;
    u32 sack_compress_rcv_next;
    u32 tsval_offset;
    list_head small_queue_link;
    list_head sent_time_order;  // sent, not yet SACKed buffers in send-time order
    u32 snd_wnd_seq;
    u32 snd_window;
    u32 peer_window_max;
    u32 cur_mss;
    u32 rcv_window_clamp;
    u32 rcv_window_ceiling;
    tcp_rack_state rack_state;
    u16 advertised_mss;
    u8 sack_compress_count;
    u8 tail_probe_was_rtx : 1;
    u8 tail_probe_spare : 7;
    u32 chrono_since;
    u32 chrono_totals[3];
    u32 chrono_kind : 2;
    u32 rate_sample_app_limited : 1;
    u32 fastopen_on_connect : 1;
    u32 fastopen_cookieless : 1;
    u32 sack_reneged : 1;
    u32 nagle_bits : 4;
    u32 thin_linear_rto : 1;
    u32 inq_cmsg_on : 1;
    u32 repair_on : 1;
    u32 frto_on : 1;
    u32 bits_spare : 18;
    u8 repair_queue_sel;
    u8 syn_carried_data : 1;
    u8 syn_carried_fastopen : 1;
    u8 syn_carried_fastopen_exp : 1;
    u8 syn_fastopen_probe : 1;
    u8 syn_data_was_acked : 1;
    u8 keep_syn_headers : 1;
    u8 cong_window_bound : 1;
    u8 syn_carried_smc : 1;
    u32 tail_probe_seq;  // 0 = none outstanding
    u32 tx_delay_us;
    u64 next_departure_ns;
    u64 clock_cache_ns;
    u64 clock_us;
    u32 rtt_smoothed;  // µs × 8, 0 = no sample yet
    u32 rtt_dev;       // µs × 4
    u32 rtt_dev_max;
    u32 rtt_var;
    u32 rtt_var_seq;
    minmax rtt_floor;  // µs, times in jiffies
    u32 segs_in_flight;
    u32 segs_retrans_out;
    u32 segs_in_flight_max;
    u32 segs_in_flight_max_seq;
    u16 urg_state;
    u8 ecn_bits;
    u8 keepalive_probe_limit;  // 0 = namespace default
    u32 reorder_degree;
    u32 reorder_events;
    u32 snd_urg_ptr;
    tcp_peer_options peer_opts;
    u32 slow_start_thresh;
    u32 cong_window;
    u32 cong_window_acks;
    u32 cong_window_clamp;
    u32 cong_window_used;
    u32 cong_window_jiffies;
    u32 cong_window_prior;
    u32 prr_delivered_segs;
    u32 prr_sent_segs;
    u32 delivered_segs;
    u32 delivered_ce_segs;
    u32 lost_segs_total;
    u32 app_limited_until;  // 0 = not limited
    u64 phase_first_tx_us;
    u64 delivered_at_us;
    u32 rate_sample_segs;
    u32 rate_sample_us;
    u32 rcv_window;
    u32 snd_write_end;
    u32 unsent_lowat;  // 0 = namespace default
    u32 snd_pushed_end;
    u32 segs_lost_out;
    u32 segs_sacked_out;
    hrtimer pace_timer;
    hrtimer sack_compress_timer;
    skbuff* lost_hint;
    skbuff* retrans_hint;
    rb_root ooo_tree;  // by seq_start
    skbuff* ooo_last;
    tcp_sack_range dsack_out[1];  // must directly precede sack_out
    tcp_sack_range sack_out[TCP_MAX_SACKS];
    tcp_sack_range sack_in_cache[TCP_MAX_SACKS];
    skbuff* sack_highest;
    s32 lost_hint_count;
    u32 slow_start_thresh_prior;
    u32 recovery_point;
    u32 retrans_first_time;
    u32 undo_seq;  // 0 = undo impossible
    s32 undo_retrans_left;
    u64 stat_bytes_retrans;
    u32 stat_retrans_total;
    u32 rcv_urg_seq;
    u32 keepalive_idle_jiffies;      // 0 = namespace default
    u32 keepalive_interval_jiffies;  // 0 = namespace default
    s32 fin_wait2_timeout;           // 0 = default; negative = close without waiting
    u8 sock_ops_cb_mask;
    u32 stat_ooo_rcvd;
    u32 rcv_rtt_last_echo;
    struct {
        u32 rtt_us;  // × 8
        u32 seq;
        u64 time;
    } rcv_rtt;
    struct {
        u32 space;
        u32 seq;
        u64 time;
    } rcv_buf_tuning;
    struct {
        u32 probe_seq_start;
        u32 probe_seq_end;
    } mtu_probe_seqs;
    u32 pmtu_deferred;
    tcp_fastopen_send* fastopen_send;
    request_sock* fastopen_req_sock;
    u32* saved_syn_hdrs;  // first word: length; then the network and TCP headers
};
static_assert(offsetof(tcp_sock, sack_out) == offsetof(tcp_sock, dsack_out) + sizeof(tcp_sack_range));

inline tcp_sock* tcp_sk(sock* sk) { return reinterpret_cast<tcp_sock*>(sk); }
inline const tcp_sock* tcp_sk(const sock* sk) { return reinterpret_cast<const tcp_sock*>(sk); }
inline sock* tcp_to_sk(tcp_sock* tp) { return reinterpret_cast<sock*>(tp); }
// A sent buffer's link in `sent_time_order` (the words of its route and destructor).
inline list_head* tcp_sent_link(skbuff* skb) { return &skb->tcp_tsorted_link; }

// Segments in flight: sent, not SACKed, not marked lost, plus retransmissions out.
inline u32 tcp_packets_in_flight(const tcp_sock* tp)
{
    return tp->segs_in_flight - (tp->segs_sacked_out + tp->segs_lost_out) + tp->segs_retrans_out;
}
inline bool tcp_in_window_reduction(const sock* sk)
{
    u8 s = inet_csk(sk)->cong_state;
    return s == CA_CWR || s == CA_RECOVERY;
}

inline bool tcp_is_sack(const tcp_sock* tp) { return tp->peer_opts.sack_bits & TCP_SACK_SEEN; }
inline u32 tcp_min_rtt(const tcp_sock* tp) { return minmax_get(&tp->rtt_floor); }

// ---- Sent segments: the retransmission queue and the send-time list ----

// Segments in a buffer and the size they were counted with.
inline u32 tcp_seg_count(const skbuff* skb) { return TCP_SKB_CB(skb)->gso_count; }
inline void tcp_seg_count_store(skbuff* skb, u32 segs) { TCP_SKB_CB(skb)->gso_count = u16(segs); }
inline u32 tcp_seg_mss(const skbuff* skb) { return TCP_SKB_CB(skb)->gso_mss; }
// A sent buffer's departure time is its stamp, in nanoseconds.
inline u64 tcp_seg_sent_us(const skbuff* skb) { return ns_to_us(skb->stamp); }
// The same for a buffer that may carry the connection's cached clock reading as its stamp (one
// sent at once, unpaced): that reading's µs value is kept beside it, so the division is spared.
inline u64 tcp_seg_sent_us_cached(const tcp_sock* tp, const skbuff* skb)
{
    return skb->stamp == tp->clock_cache_ns ? tp->clock_us : ns_to_us(skb->stamp);
}

// The unsent buffers are the socket's write queue, the send head its first; the sent ones not
// yet acknowledged are the tree `sock::tcp_rtx_queue`, in sequence order, and each of them is
// also on `sent_time_order` through `skbuff::tcp_tsorted_link`.
inline skbuff* tcp_send_head(const sock* sk)
{
    return skb_list_empty(&sk->sk_write_queue) ? nullptr : sk->sk_write_queue.next;
}
inline bool tcp_rtx_queue_empty(const sock* sk) { return !sk->tcp_rtx_queue.node; }
inline rb_root& tcp_rtx_queue(sock* sk) { return sk->tcp_rtx_queue; }
inline skbuff* tcp_rtx_queue_head(const sock* sk)
{
    rb_node* n = rb_first(&sk->tcp_rtx_queue);
    return n ? rb_to_skb(n) : nullptr;
}
inline skbuff* tcp_rtx_queue_next(skbuff* skb)
{
    rb_node* n = rb_next(skb_rbnode(skb));
    return n ? rb_to_skb(n) : nullptr;
}
inline skbuff* tcp_rtx_queue_prev(skbuff* skb)
{
    rb_node* n = rb_prev(skb_rbnode(skb));
    return n ? rb_to_skb(n) : nullptr;
}
// The buffer holding `seq`, or null.
skbuff* tcp_rtx_queue_find(sock* sk, u32 seq);
void tcp_rtx_queue_insert(sock* sk, skbuff* skb);
void tcp_rtx_queue_unlink(sock* sk, skbuff* skb);
// Removes an acknowledged buffer from the retransmission tree and the send-time list, moves
// the hints off it, gives its send memory back and frees it (tcp_tx_buf_release); the writer
// learns of the room at the next write-space check.
void tcp_rtx_queue_unlink_and_free(sock* sk, skbuff* skb);

// Iteration over the retransmission queue; the body may not unlink the current buffer.
struct tcp_rtx_range {
    skbuff* first;
    struct iterator {
        skbuff* at;
        skbuff* operator*() const { return at; }
        iterator& operator++()
        {
            at = tcp_rtx_queue_next(at);
            return *this;
        }
        bool operator!=(const iterator& o) const { return at != o.at; }
    };
    iterator begin() const { return {first}; }
    iterator end() const { return {nullptr}; }
};
inline tcp_rtx_range tcp_rtx_queue_entries(const sock* sk) { return {tcp_rtx_queue_head(sk)}; }

inline skbuff* tcp_sent_time_skb(list_head* link) { return container_of(link, &skbuff::tcp_tsorted_link); }
// Takes a buffer off the send-time list (SACKed or marked lost by time); idempotent. A buffer
// that never left itself (the SYN a Fast Open SYN with data stands in for) has a zero link.
inline void tcp_sent_time_unlink(skbuff* skb)
{
    if (tcp_sent_link(skb)->next)
        list_unlink_init(tcp_sent_link(skb));
}

// The highest SACKed sequence: the buffer after the highest SACKed one starts there.
inline u32 tcp_highest_sack_seq(const tcp_sock* tp)
{
    if (!tp->segs_sacked_out)
        return tp->snd_unacked;
    if (!tp->sack_highest)
        return tp->snd_next;
    return TCP_SKB_CB(tp->sack_highest)->seq_start;
}

// Tells the algorithm of a window event.
inline void tcp_ca_event_notify(sock* sk, tcp_ca_event ev)
{
    const tcp_congestion_ops* ca = inet_csk(sk)->cong_ops;
    if (ca && ca->cwnd_event)
        ca->cwnd_event(sk, ev);
}
inline skbuff* tcp_rtx_queue_tail(const sock* sk)
{
    rb_node* n = rb_last(&sk->tcp_rtx_queue);
    return n ? rb_to_skb(n) : nullptr;
}
// The next buffer of the retransmission queue, or null.
inline skbuff* tcp_rtx_next(const skbuff* skb)
{
    rb_node* n = rb_next(skb_rbnode(const_cast<skbuff*>(skb)));
    return n ? rb_to_skb(n) : nullptr;
}
// MSS-sized segments in a queued buffer (at least one).
inline int tcp_skb_pcount(const skbuff* skb)
{
    u32 n = TCP_SKB_CB(skb)->gso_count;
    return n ? int(n) : 1;
}

// ---- ACK processing ----

// The ACK flag word built while one ACK is processed.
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
constexpr u32 ACKF_ACKED = ACKF_DATA_ACKED | ACKF_SYN_ACKED;                    // 0x14
constexpr u32 ACKF_NOT_DUP = ACKF_DATA | ACKF_WIN_UPDATE | ACKF_ACKED;          // 0x17
constexpr u32 ACKF_CA_ALERT = ACKF_DATA_SACKED | ACKF_ECE | ACKF_DSACK;         // 0x860
constexpr u32 ACKF_FORWARD_PROGRESS = ACKF_ACKED | ACKF_DATA_SACKED;            // 0x34

// What to transmit after an ACK (loss state machine → ACK processing).
enum : int {
    TCP_RECOVERY_XMIT_NONE = 0,
    TCP_RECOVERY_XMIT_RETRANS = 1,
    TCP_RECOVERY_XMIT_NEW_FIRST = 2,
};

// `tcp_recovery` setting bits.
constexpr int TCP_RACK_LOSS_DETECTION = 0x1;
constexpr int TCP_RACK_STATIC_REO_WND = 0x2;
constexpr int TCP_RACK_NO_DUPTHRESH = 0x4;

// One delivery-rate sample per processed ACK. Every field starts at zero by its own
// initializer, so that a sample on the stack costs its stores and not a zeroing call.
struct tcp_rate_sample {
    u64 prior_delivered_at_us = 0;  // 0 = none
    u32 prior_delivered = 0;
    s32 delivered = 0;    // -1 = invalid
    s32 interval_us = 0;  // -1 = invalid
    u32 send_interval_us = 0;
    u32 ack_interval_us = 0;
    s32 rtt_us = 0;       // -1 = none
    s32 losses = 0;
    u32 acked_sacked = 0;
    u32 prior_in_flight = 0;
    bool is_app_limited = false;
    bool is_retrans = false;
    bool is_ack_delayed = false;
};

// SACK tagging state of one ACK, zero to begin with like the sample.
struct tcp_sacktag_state {
    u32 reord = 0;  // lowest reordered sequence, starts at snd_next
    u64 first_sackt_us = 0;
    u64 last_sackt_us = 0;
    u32 flag = 0;
    u32 mss_now = 0;
    tcp_rate_sample* rate = nullptr;
};

// ---- Fast Open ----

struct tfo_cookie {
    u8 cookie_bytes[TCP_FASTOPEN_COOKIE_MAX];
    s8 cookie_len;  // -1 none, 0 requested
    bool cookie_exp;
    u8 cookie_pad[6];
};
static_assert(sizeof(tfo_cookie) == 24);

struct tcp_fastopen_keys {
    u64 key[2][2];  // primary, backup; each two 64-bit halves read little-endian
    s32 key_count;
    rcu_head rcu;
};

// `tcp_fastopen` setting bits.
constexpr int TFO_CLIENT_ON = 0x1;
constexpr int TFO_SERVER_ON = 0x2;
constexpr int TFO_CLIENT_COOKIELESS = 0x4;
constexpr int TFO_SERVER_COOKIELESS = 0x200;
constexpr int TFO_SERVER_NO_SOCKOPT = 0x400;

// The send state of an active Fast Open connect.
struct zerocopy_record;
struct tcp_fastopen_send {
    tfo_cookie cookie;
    msg_header* data;
    unsigned long size;
    int copied;
    zerocopy_record* uarg;  // the sending call's zero-copy record, or null
};

// ---- Output ----

// The options of one segment, built on the stack.
constexpr u16 OPT_SACK_PERM = 0x0001;
constexpr u16 OPT_TSTAMP = 0x0002;
constexpr u16 OPT_WSCALE = 0x0008;
constexpr u16 OPT_FO_COOKIE = 0x0100;

struct tcp_opt_set {
    u16 options;
    u16 mss;
    u8 ws;
    u8 num_sack_blocks;
    u32 tsval;
    u32 tsecr;
    tfo_cookie* fastopen_cookie;
};

// A buffer whose accounted size is this is a pure ACK: it is not charged to the socket's
// transmit memory beyond its two bytes.
constexpr u32 TCP_PURE_ACK_SIZE = 2;

// `push_one` of `tcp_xmit_queue`.
enum : int {
    TCP_PUSH_ALL = 0,
    TCP_PUSH_ONE = 1,
    TCP_PUSH_TAIL_PROBE = 2,  // one segment even without congestion window
};

// Pacing status of `sock::sk_pacing_status`.
constexpr u32 SK_PACING_NONE = 0;
constexpr u32 SK_PACING_TCP = 1;  // TCP paces internally

// Socket-operations program events TCP raises, and the answer when no program ran.
enum : int {
    TCP_SOCK_OPS_TIMEOUT_INIT = 1,
    TCP_SOCK_OPS_RWND_INIT = 2,
    TCP_SOCK_OPS_TCP_CONNECT = 3,
    TCP_SOCK_OPS_ACTIVE_ESTABLISHED = 4,
    TCP_SOCK_OPS_PASSIVE_ESTABLISHED = 5,
    TCP_SOCK_OPS_NEEDS_ECN = 6,
    TCP_SOCK_OPS_RTO_CB = 8,      // (retransmit count, RTO, expired)
    TCP_SOCK_OPS_RETRANS_CB = 9,  // (first sequence, segments, result)
    TCP_SOCK_OPS_STATE_CB = 10,   // (old state, new state)
    TCP_SOCK_OPS_TCP_LISTEN_CB = 11,
};
// The bits of `sock_ops_cb_mask` a program sets to have the callback events raised.
constexpr u8 TCP_SOCK_OPS_RTO_CB_FLAG = 1;
constexpr u8 TCP_SOCK_OPS_RETRANS_CB_FLAG = 2;
constexpr u8 TCP_SOCK_OPS_STATE_CB_FLAG = 4;
constexpr int TCP_SOCK_OPS_NO_ANSWER = -1;
// The reply of the socket's control-group socket-operations program to `op`, or
// TCP_SOCK_OPS_NO_ANSWER when none ran.
[[nodiscard]] int tcp_sock_ops_call(sock* sk, int op);
// Raises a callback event with its three arguments; the program's reply is not used.
void tcp_sock_ops_event(sock* sk, int op, u32 arg0, u32 arg1, u32 arg2);

// Set by the first socket that asks for a transmit delay; never cleared.

// Kinds of `tcp_make_synack`.
enum tcp_synack_type : int {
    TCP_SYNACK_NORMAL = 0,
    TCP_SYNACK_FASTOPEN = 1,
    TCP_SYNACK_COOKIE = 2,
};

// ---- Request sockets ----

// The family's request operations used by `tcp_conn_request` (IPv4: `tcp_request_ops_v4`).
struct tcp_request_af_ops {
    u16 mss_clamp;
    u32 (*cookie_init_seq)(const skbuff* skb, u16* mssp);
    void (*init_req)(request_sock* req, const sock* sk_listener, skbuff* skb);
    dst* (*route_req)(const sock* sk, ipv4_flow* fl, request_sock* req);
    u32 (*init_seq)(const skbuff* skb);
    u32 (*init_ts_off)(const net_namespace* net, const skbuff* skb);
    int (*send_synack)(const sock* sk, dst* route, ipv4_flow* fl, request_sock* req, tfo_cookie* foc,
                       tcp_synack_type kind);
};

extern request_sock_methods tcp_request_ops;
extern const tcp_request_af_ops tcp_request_ops_v4;
extern timewait_sock_methods tcp_timewait_ops;

// Verdicts of `tcp_timewait_state_process`.
enum tcp_tw_verdict : int {
    TW_VERDICT_DONE = 0,
    TW_VERDICT_RST = 1,
    TW_VERDICT_ACK = 2,
    TW_VERDICT_SYN = 3,
};

// ---- Counters ----

// TCP's counters in the namespace's extended counter block ("TcpExt:" of /proc/net/netstat):
// each is named TCPX_ followed by the counter's name exactly as the file shows it.
enum tcp_ext_counter : unsigned {
    TCPX_SyncookiesSent = 1,
    TCPX_SyncookiesRecv = 2,
    TCPX_SyncookiesFailed = 3,
    TCPX_EmbryonicRsts = 4,
    TCPX_PruneCalled = 5,
    TCPX_RcvPruned = 6,
    TCPX_OfoPruned = 7,
    TCPX_OutOfWindowIcmps = 8,
    TCPX_LockDroppedIcmps = 9,
    TCPX_TW = 11,
    TCPX_TWRecycled = 12,
    TCPX_TWKilled = 13,
    TCPX_PAWSActive = 14,
    TCPX_PAWSEstab = 15,
    TCPX_DelayedACKs = 16,
    TCPX_DelayedACKLocked = 17,
    TCPX_DelayedACKLost = 18,
    TCPX_ListenOverflows = 19,
    TCPX_ListenDrops = 20,
    TCPX_TCPHPHits = 21,
    TCPX_TCPPureAcks = 22,
    TCPX_TCPHPAcks = 23,
    TCPX_TCPRenoRecovery = 24,
    TCPX_TCPSackRecovery = 25,
    TCPX_TCPSACKReneging = 26,
    TCPX_TCPSACKReorder = 27,
    TCPX_TCPRenoReorder = 28,
    TCPX_TCPTSReorder = 29,
    TCPX_TCPFullUndo = 30,
    TCPX_TCPPartialUndo = 31,
    TCPX_TCPDSACKUndo = 32,
    TCPX_TCPLossUndo = 33,
    TCPX_TCPLostRetransmit = 34,
    TCPX_TCPRenoFailures = 35,
    TCPX_TCPSackFailures = 36,
    TCPX_TCPLossFailures = 37,
    TCPX_TCPFastRetrans = 38,
    TCPX_TCPSlowStartRetrans = 39,
    TCPX_TCPTimeouts = 40,
    TCPX_TCPLossProbes = 41,
    TCPX_TCPLossProbeRecovery = 42,
    TCPX_TCPRenoRecoveryFail = 43,
    TCPX_TCPSackRecoveryFail = 44,
    TCPX_TCPRcvCollapsed = 45,
    TCPX_TCPDSACKOldSent = 46,
    TCPX_TCPDSACKOfoSent = 47,
    TCPX_TCPDSACKRecv = 48,
    TCPX_TCPDSACKOfoRecv = 49,
    TCPX_TCPAbortOnData = 50,
    TCPX_TCPAbortOnClose = 51,
    TCPX_TCPAbortOnMemory = 52,
    TCPX_TCPAbortOnTimeout = 53,
    TCPX_TCPAbortOnLinger = 54,
    TCPX_TCPAbortFailed = 55,
    TCPX_TCPMemoryPressures = 56,
    TCPX_TCPMemoryPressuresChrono = 57,
    TCPX_TCPSACKDiscard = 58,
    TCPX_TCPDSACKIgnoredOld = 59,
    TCPX_TCPDSACKIgnoredNoUndo = 60,
    TCPX_TCPSpuriousRTOs = 61,
    TCPX_TCPMD5NotFound = 62,
    TCPX_TCPMD5Unexpected = 63,
    TCPX_TCPMD5Failure = 64,
    TCPX_TCPSackShifted = 65,
    TCPX_TCPSackMerged = 66,
    TCPX_TCPSackShiftFallback = 67,
    TCPX_TCPBacklogDrop = 68,
    TCPX_PFMemallocDrop = 69,
    TCPX_TCPMinTTLDrop = 70,
    TCPX_TCPDeferAcceptDrop = 71,
    TCPX_TCPTimeWaitOverflow = 73,
    TCPX_TCPReqQFullDoCookies = 74,
    TCPX_TCPReqQFullDrop = 75,
    TCPX_TCPRetransFail = 76,
    TCPX_TCPRcvCoalesce = 77,
    TCPX_TCPBacklogCoalesce = 78,
    TCPX_TCPOFOQueue = 79,
    TCPX_TCPOFODrop = 80,
    TCPX_TCPOFOMerge = 81,
    TCPX_TCPChallengeACK = 82,
    TCPX_TCPSYNChallenge = 83,
    TCPX_TCPFastOpenActive = 84,
    TCPX_TCPFastOpenActiveFail = 85,
    TCPX_TCPFastOpenPassive = 86,
    TCPX_TCPFastOpenPassiveFail = 87,
    TCPX_TCPFastOpenListenOverflow = 88,
    TCPX_TCPFastOpenCookieReqd = 89,
    TCPX_TCPFastOpenBlackhole = 90,
    TCPX_TCPSpuriousRtxHostQueues = 91,
    TCPX_BusyPollRxPackets = 92,
    TCPX_TCPAutoCorking = 93,
    TCPX_TCPFromZeroWindowAdv = 94,
    TCPX_TCPToZeroWindowAdv = 95,
    TCPX_TCPWantZeroWindowAdv = 96,
    TCPX_TCPSynRetrans = 97,
    TCPX_TCPOrigDataSent = 98,
    TCPX_TCPHystartTrainDetect = 99,
    TCPX_TCPHystartTrainCwnd = 100,
    TCPX_TCPHystartDelayDetect = 101,
    TCPX_TCPHystartDelayCwnd = 102,
    TCPX_TCPACKSkippedSynRecv = 103,
    TCPX_TCPACKSkippedPAWS = 104,
    TCPX_TCPACKSkippedSeq = 105,
    TCPX_TCPACKSkippedFinWait2 = 106,
    TCPX_TCPACKSkippedTimeWait = 107,
    TCPX_TCPACKSkippedChallenge = 108,
    TCPX_TCPWinProbe = 109,
    TCPX_TCPKeepAlive = 110,
    TCPX_TCPMTUPFail = 111,
    TCPX_TCPMTUPSuccess = 112,
    TCPX_TCPDelivered = 113,
    TCPX_TCPDeliveredCE = 114,
    TCPX_TCPAckCompressed = 115,
    TCPX_TCPZeroWindowDrop = 116,
    TCPX_TCPRcvQDrop = 117,
    TCPX_TCPWqueueTooBig = 118,
    TCPX_TCPFastOpenPassiveAltKey = 119,
};

// Softirq context or bottom halves disabled on the only processor: a plain add is whole.
inline void tcp_ext_count(net_namespace* n, tcp_ext_counter c) { n->ipv4.ext_counters[c]++; }
inline void tcp_ext_count_add(net_namespace* n, tcp_ext_counter c, u32 v) { n->ipv4.ext_counters[c] += v; }
inline u32 tcp_ext_counter_read(const net_namespace* n, tcp_ext_counter c) { return n->ipv4.ext_counters[c]; }

// ---- Global state ----

extern proto tcp_prot;
extern const inet_csk_af_ops ipv4_specific;
extern pernet_ops tcp_net_ops;
extern const inet_protocol tcp_inet_protocol;
extern unsigned long tcp_memory_pressure;  // 0, or the jiffies when pressure began
extern atomic_long_t tcp_memory_allocated;
extern s64 tcp_orphan_count;
extern s64 tcp_sockets_allocated;
// On once any socket asked for a transmit delay (option 37).
extern static_key tcp_tx_delay_enabled;

// ---- Socket records (tcp.cpp) ----
void tcp_init_sock(sock* sk);  // the initial state of a fresh TCP socket

// Frees every buffer of the retransmission queue with its memory uncharged.
void tcp_rtx_queue_purge(sock* sk);

// ---- Sending (tcp.cpp) ----
int tcp_sendmsg(sock* sk, msg_header* msg, size_t size);  // takes the socket lock
int tcp_sendmsg_locked(sock* sk, msg_header* msg, size_t size);
int tcp_sendpage(sock* sk, page* p, int offset, size_t size, int flags);
int tcp_sendpage_locked(sock* sk, page* p, int offset, size_t size, int flags);
ssize_t do_tcp_sendpages(sock* sk, page* p, int offset, size_t size, int flags);  // pages by reference
[[nodiscard]] skbuff* tcp_send_buf_alloc(sock* sk, int size, gfp_t gfp, bool force);

// ---- Socket options and connection information (tcp.cpp) ----
int tcp_setsockopt(sock* sk, int level, int optname, char __user* optval, unsigned optlen);
int tcp_getsockopt(sock* sk, int level, int optname, char __user* optval, int __user* optlen);
int tcp_getsockopt_level(sock* sk, int level, int optname, char __user* optval, int __user* optlen);
void tcp_get_info(sock* sk, tcp_conn_info* info);  // fills the 232-byte record
[[nodiscard]] skbuff* tcp_opt_stats_build(const sock* sk);  // transmit-timestamp statistics, or null
void tcp_chrono_totals_us(const tcp_sock* tp, u64* totals);  // busy, rwnd-limited, sndbuf-limited
[[nodiscard]] u64 tcp_delivery_rate_bps(const tcp_sock* tp);
void tcp_push_queued_now(sock* sk);  // pushes unsent data with the current MSS and Nagle mode

// ---- Closing, state changes, orphans, memory pressure (tcp.cpp) ----
void tcp_set_state(sock* sk, int state);
[[nodiscard]] int tcp_close_next_state(sock* sk);  // nonzero: a FIN must be sent
void tcp_shutdown(sock* sk, int how);
void tcp_close(sock* sk, long timeout);
void tcp_done(sock* sk);
int tcp_disconnect(sock* sk, int flags);
int tcp_abort(sock* sk, int err);
[[nodiscard]] bool tcp_orphan_memory_check(sock* sk, int shift);  // true: kill for lack of resources
void tcp_purge_send_queues(sock* sk);
void tcp_enter_memory_pressure(sock* sk);
void tcp_leave_memory_pressure(sock* sk);
void tcp_free_fastopen_send(sock* sk);
void tcp_start();  // TCP's start-up: limits, tables, namespace operations, Reno

// ---- IPv4 receive path, errors and replies (tcp_ipv4.cpp) ----
int tcp_v4_receive(skbuff* skb);  // protocol 6 handler; consumes the buffer
int tcp_v4_early_lookup(skbuff* skb);
int tcp_v4_icmp_error(skbuff* icmp_skb, u32 info);  // 0, or -ENOENT when no socket matches
int tcp_v4_do_rcv(sock* sk, skbuff* skb);           // also the backlog-receive operation
[[nodiscard]] bool tcp_add_backlog(sock* sk, skbuff* skb);  // true: the caller drops it
[[nodiscard]] int tcp_filter(sock* sk, skbuff* skb);        // nonzero: drop
void tcp_v4_reset_reply(const sock* sk, skbuff* skb);
void tcp_v4_ack_reply(const sock* sk, skbuff* skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
                      int reply_flags, u8 tos);
void tcp_v4_send_check(sock* sk, skbuff* skb);
void tcp_v4_csum_prepare(skbuff* skb, u32 saddr, u32 daddr);
void tcp_v4_mtu_reduced(sock* sk);
void tcp_req_err(sock* sk, u32 seq, bool abort);

// ---- Minisockets: TIME-WAIT processing, request checks, child creation (tcp_minisocks.cpp) ----
[[nodiscard]] tcp_tw_verdict tcp_timewait_state_process(inet_timewait_sock* tw, skbuff* skb, const tcp_header* th);
void tcp_time_wait(sock* sk, int state, int timeo);
[[nodiscard]] sock* tcp_check_req(sock* sk, skbuff* skb, request_sock* req, bool fastopen, bool* lost_race);
[[nodiscard]] sock* tcp_create_openreq_child(const sock* sk, request_sock* req, skbuff* skb);
[[nodiscard]] int tcp_child_process(sock* parent, sock* child, skbuff* skb);  // nonzero: send RST
void tcp_ca_openreq_child(sock* sk, const dst* route);
void tcp_openreq_init_rwin(request_sock* req, const sock* sk_listener, const dst* route);
void tcp_twsk_destructor(sock* sk);

// ---- Secure sequence numbers and offsets (secure_seq.cpp) ----
[[nodiscard]] u32 secure_tcp_seq(u32 saddr, u32 daddr, u16 sport, u16 dport);
[[nodiscard]] u32 secure_tcp_ts_offset(const net_namespace* net, u32 saddr, u32 daddr);
[[nodiscard]] u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport);
[[nodiscard]] u32 secure_tcpv6_seq(const u8 saddr[16], const u8 daddr[16], u16 sport, u16 dport);
[[nodiscard]] u32 secure_tcpv6_ts_off(const net_namespace* net, const u8 saddr[16], const u8 daddr[16]);
[[nodiscard]] u32 secure_ipv6_port_ephemeral(const u8 saddr[16], const u8 daddr[16], u16 dport);

// ---- IPv4 sockets, connections, namespaces (tcp_ipv4.cpp) ----
int tcp_v4_connect(sock* sk, sockaddr* uaddr, int addr_len);
int tcp_v4_pre_connect_hook(sock* sk, sockaddr* uaddr, int addr_len);
int tcp_v4_conn_request(sock* sk, skbuff* skb);
[[nodiscard]] sock* tcp_v4_syn_recv_sock(const sock* sk, skbuff* skb, request_sock* req, dst* route,
                                         request_sock* req_unhash, bool* own_req);
int tcp_twsk_unique(sock* sk, sock* sktw, void* twp);  // 1: the 4-tuple may be reused
void tcp_v4_destroy_sock(sock* sk);
int tcp_v4_sock_init(sock* sk);
[[nodiscard]] u16 tcp_v4_syncookie_for_program(sock* sk, const void* iph, const tcp_header* th, u32* cookie);
void inet_sk_rx_dst_set(sock* sk, const skbuff* skb);
[[nodiscard]] bool tcp_stream_memory_free(const sock* sk, int wake);

// ---- Receiving, readiness, queue queries (tcp.cpp) ----
struct read_descriptor {
    size_t written;
    size_t count;
    void* data;
    int error;
};
using tcp_read_actor = int (*)(read_descriptor* desc, skbuff* skb, unsigned offset, size_t len);
// A segment whose sum neither a device nor an earlier software check has found valid is summed
// now: true when it is wrong. (A sum verified at arrival leaves the buffer's field holding the
// data's own sum, not the pseudo-header's, so summing it again would fail every such segment.)
inline bool tcp_checksum_complete(skbuff* skb)
{
    return !skb->hdr.csum_valid && !skb_csum_unnecessary(skb) && __skb_checksum_complete(skb) != 0;
}
int tcp_recvmsg(sock* sk, msg_header* msg, size_t len, int nonblock, int flags, int* addr_len);
int tcp_read_sock(sock* sk, read_descriptor* desc, tcp_read_actor recv_actor);
ssize_t tcp_splice_read(socket* so, s64* ppos, pipe* pipe, size_t len, unsigned flags);
unsigned tcp_poll(filp* file, socket* so, poll_table* wait);
int tcp_ioctl(sock* sk, int cmd, unsigned long arg);
[[nodiscard]] int tcp_peek_len(socket* so);
int tcp_set_rcvlowat(sock* sk, int val);
int tcp_mmap(filp* file, socket* so, vm_area_struct* vma);
void tcp_read_done_ack(sock* sk, int copied);

// ---- Socket lookup tables: see net/inet_hashtables.h ----
// ---- Connection sockets: see net/inet_connection_sock.h ----
// ---- TIME-WAIT sockets: see net/inet_timewait_sock.h ----

// ---- SYN cookies (syncookies.cpp) ----
extern const u16 tcp_cookie_mss_table[4];
[[nodiscard]] u32 __cookie_v4_init_sequence(const void* iph, const tcp_header* th, u16* mssp);
[[nodiscard]] u32 tcp_cookie_v4_isn(const skbuff* skb, u16* mssp);
[[nodiscard]] int __cookie_v4_check(const void* iph, const tcp_header* th, u32 cookie);  // MSS, 0 invalid
// A listener's segment without SYN: the listener when cookies do not apply, a child, or null.
[[nodiscard]] sock* tcp_cookie_v4_accept(sock* sk, skbuff* skb);
[[nodiscard]] u64 tcp_cookie_ts_encode(request_sock* req);
[[nodiscard]] bool cookie_timestamp_decode(const net_namespace* net, tcp_peer_options* opts);
[[nodiscard]] u32 tcp_cookie_hash(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 count, int c);
[[nodiscard]] bool cookie_ecn_ok(const tcp_peer_options* opts, const net_namespace* net, const dst* route);
[[nodiscard]] sock* tcp_get_cookie_sock(sock* sk, skbuff* skb, request_sock* req, dst* route, u32 tsoff);
// The listener itself when cookies do not apply, a new child, or null (dropped).
[[nodiscard]] sock* tcp_cookie_v4_accept(sock* sk, skbuff* skb);
// Notes that the listener answered a SYN with a cookie (the stored time moves at most once a
// second), and whether none was answered from 1 s before to 120 s before now.
void tcp_synq_overflow_record(sock* sk);
// The family-neutral parts of a request rebuilt from a cookie: its sequence numbers, ports,
// mark and options, and its window, scale and ECN choice on the route.
void tcp_cookie_req_fill(request_sock* req, const sock* sk, const skbuff* skb, const tcp_peer_options* tcp_opt,
                         u32 cookie, u16 mss);
void tcp_cookie_req_window(request_sock* req, const sock* sk, const tcp_peer_options* tcp_opt, const dst* d);
[[nodiscard]] bool tcp_synq_no_recent_overflow(const sock* sk);

// ---- Fast Open (tcp_fastopen.cpp) ----
[[nodiscard]] bool tcp_fastopen_cookie_make(const request_sock* req, skbuff* syn, const tcp_fastopen_keys* ctx,
                                            int key_index, tfo_cookie* foc);
[[nodiscard]] int tcp_fastopen_install_keys(net_namespace* net, sock* sk, const u8* primary, const u8* backup);
void tcp_fastopen_keys_init_once(net_namespace* net);
[[nodiscard]] int tcp_fastopen_read_keys(net_namespace* net, sock* sk, u8* keys32);
void tcp_fastopen_listener_keys_drop(sock* sk);
void tcp_fastopen_netns_keys_drop(net_namespace* net);
[[nodiscard]] sock* tcp_fastopen_try_accept(sock* sk, skbuff* skb, request_sock* req, tfo_cookie* foc,
                                            const dst* route);
void tcp_fastopen_take_syn_data(sock* sk, skbuff* skb);
[[nodiscard]] bool tcp_fastopen_connect_check(sock* sk, u16* mss, tfo_cookie* cookie);
[[nodiscard]] bool tcp_fastopen_defer_connect(sock* sk, int* err);
void tcp_fastopen_active_pause(sock* sk);
// A Fast Open child's request is detached once the handshake is done.
void tcp_fastopen_req_release(sock* sk);
// The SYN-ACK answering our Fast Open SYN: its cookie is remembered for the next connection
// with the SYN's loss (`syn_retransmitted`: the SYN had to go again, as known before the
// SYN-ACK's ACK was processed) and the outcome counted; false when the connection cannot go on.
[[nodiscard]] bool tcp_fastopen_synack_process(sock* sk, bool syn_retransmitted, tfo_cookie* cookie);
void tcp_fastopen_active_ofo_check(sock* sk);
// Whether active Fast Open is paused after black holes; past the pause the socket becomes a probe.
[[nodiscard]] bool tcp_fastopen_active_paused(sock* sk);
[[nodiscard]] bool tcp_fastopen_active_blackhole_check(sock* sk, bool expired);

// ---- Building and sending one segment (tcp_output.cpp) ----
[[nodiscard]] int tcp_xmit_seg(sock* sk, skbuff* skb, int clone_it, gfp_t gfp, u32 rcv_nxt);
// The options of `opts` at `ptr` (at any byte offset); tp null for SYN-ACKs. Most segments of
// a timestamping connection carry the timestamp alone: that layout is written in line, at
// the caller, and every other by tcp_write_options_all.
void tcp_write_options_all(u32* ptr, tcp_sock* tp, tcp_opt_set* opts);
inline void tcp_write_options(u32* ptr, tcp_sock* tp, tcp_opt_set* opts)
{
    if (opts->options == OPT_TSTAMP && !opts->mss && !opts->num_sack_blocks) {
        put_unaligned_be32(0x0101080Au, ptr);
        put_unaligned_be32(opts->tsval, ptr + 1);
        put_unaligned_be32(opts->tsecr, ptr + 2);
        return;
    }
    tcp_write_options_all(ptr, tp, opts);
}
[[nodiscard]] unsigned tcp_data_options_size(sock* sk, skbuff* skb, tcp_opt_set* opts);

// ---- MSS, path MTU, receive window (tcp_output.cpp) ----
[[nodiscard]] int tcp_mtu_to_mss(sock* sk, int pmtu);
[[nodiscard]] int tcp_mss_to_mtu(sock* sk, int mss);
[[nodiscard]] int tcp_mtu_to_mss_base(sock* sk, int pmtu);
void tcp_mtup_init(sock* sk);
unsigned tcp_sync_mss(sock* sk, u32 pmtu);  // also `sync_mss_cb`
[[nodiscard]] unsigned tcp_send_mss_now(sock* sk);
void tcp_select_initial_window(const sock* sk, int space, u32 mss, u32* rcv_wnd, u32* window_clamp,
                               int wscale_ok, u8* rcv_wscale, u32 init_rcv_wnd);
[[nodiscard]] u32 tcp_rcv_window_compute(sock* sk);
[[nodiscard]] u16 tcp_window_to_send(sock* sk);
[[nodiscard]] int tcp_mtu_probe_try(sock* sk);  // 1 sent, 0 stop and wait, -1 none
void tcp_mtu_blackhole_step(sock* sk);
// The socket's memory cgroup, or TCP as a whole, is short of memory.
[[nodiscard]] bool tcp_under_memory_pressure(const sock* sk);

// ---- The write queue and its transmission (tcp_output.cpp) ----
[[nodiscard]] bool tcp_xmit_queue(sock* sk, unsigned mss_now, int nonagle, int push_one, gfp_t gfp);
void tcp_push_pending(sock* sk, unsigned cur_mss, int nonagle);
void tcp_push_single(sock* sk, unsigned mss_now);
void tcp_new_data_sent(sock* sk, skbuff* skb);
void tcp_chrono_begin(sock* sk, tcp_chrono kind);
void tcp_chrono_end(sock* sk, tcp_chrono kind);
void tcp_idle_cwnd_restart(sock* sk, s32 delta);
// The connection's cached clock, read afresh; inline, since every segment takes it.
inline void tcp_clock_refresh(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    tp->clock_cache_ns = ktime_get_ns();
    tp->clock_us = ns_to_us(tp->clock_cache_ns);
}
[[nodiscard]] bool tcp_unsent_below_lowat(const sock* sk, int wake);

// ---- Control segments (tcp_output.cpp) ----
[[nodiscard]] int tcp_connect(sock* sk);
[[nodiscard]] skbuff* tcp_make_synack(const sock* sk, dst* route, request_sock* req, tfo_cookie* foc,
                                      tcp_synack_type kind);
[[nodiscard]] int tcp_send_synack(sock* sk);
int tcp_rtx_synack(const sock* sk, request_sock* req);
void __tcp_send_ack(sock* sk, u32 rcv_nxt);
void tcp_ack_now(sock* sk);
void tcp_schedule_delack(sock* sk);
void tcp_queue_fin(sock* sk);
void tcp_force_mem_charge(sock* sk, int size);
void tcp_send_abort_rst(sock* sk, gfp_t priority);
[[nodiscard]] int tcp_send_probe_ack(sock* sk, int urgent, int mib);
void tcp_window_probe_now(sock* sk);
[[nodiscard]] int tcp_probe_or_push(sock* sk, int mib);

// ---- Timers (tcp_timer.cpp) ----
void tcp_timers_init(sock* sk);
void tcp_xmit_timer_arm(sock* sk, int what, unsigned long when, unsigned long max_when);
void tcp_xmit_timer_arm_paced(sock* sk, int what, unsigned long when, unsigned long max_when, const skbuff* skb);
[[nodiscard]] bool tcp_arm_tail_probe(sock* sk, bool advancing_rto);
void tcp_probe_timer_check(sock* sk);
void tcp_zero_window_probe(sock* sk);
[[nodiscard]] u32 tcp_probe_user_timeout_clamp(const sock* sk, u32 when);
void tcp_xmit_timer_work(sock* sk);
void tcp_delack_work(sock* sk);
void tcp_set_keepalive(sock* sk, int val);
void tcp_syn_ack_timeout(const request_sock* req);
void tcp_abort_timed_out(sock* sk);
[[nodiscard]] bool tcp_retry_time_exceeded(const sock* sk, unsigned boundary, unsigned timeout_ms);
// The handlers `tcp_timers_init` installs.
void tcp_xmit_timer_expire(wheel_timer* t);
void tcp_delack_expire(wheel_timer* t);
void tcp_keepalive_expire(wheel_timer* t);
hrtimer_restart tcp_sack_compress_fire(hrtimer* timer);

// ---- Metrics cache (tcp_metrics.cpp) ----
struct tcpm_entry;
void tcpm_save_on_close(sock* sk);
void tcpm_apply_on_connect(sock* sk);
[[nodiscard]] bool tcpm_peer_rtt_known(const request_sock* req, const dst* route);
void tcpm_fastopen_get(sock* sk, u16* mss, tfo_cookie* cookie);
void tcpm_fastopen_set(sock* sk, u16 mss, const tfo_cookie* cookie, bool syn_lost, u16 try_exp);
// Under RCU.
[[nodiscard]] tcpm_entry* tcpm_lookup_sock(sock* sk, const dst* route, bool create);
[[nodiscard]] int tcpm_net_init(net_namespace* net);
void tcpm_net_exit(list_head* net_exit_list);

// ---- Offload and upper-layer protocols (tcp_offload.cpp, tcp_ulp.cpp) ----
struct tcp_ulp_desc {
    list_head list;
    int (*init)(sock* sk);
    void (*update)(sock* sk, proto* p, void (*write_space)(sock* sk));
    void (*release)(sock* sk);
    int (*get_info)(const sock* sk, skbuff* skb);
    unsigned long (*get_info_size)(const sock* sk);
    char name[16];
    module* owner;
};
[[nodiscard]] skbuff* tcp_gso_split(skbuff* skb, u64 features);
[[nodiscard]] skbuff* tcp4_gso_split(skbuff* skb, u64 features);
[[nodiscard]] skbuff* tcp_gro_merge(list_head* head, skbuff* skb);
[[nodiscard]] skbuff* tcp4_gro_merge(list_head* head, skbuff* skb);
int tcp_gro_complete(skbuff* skb);
int tcp4_gro_finish(skbuff* skb, int thoff);
[[nodiscard]] int tcp_register_ulp(tcp_ulp_desc* ulp);
void tcp_unregister_ulp(tcp_ulp_desc* ulp);
[[nodiscard]] int tcp_ulp_attach(sock* sk, const char* name);
void tcp_ulp_release(sock* sk);
// The registered names, separated by spaces and cut at `maxlen`; TCP_ULP_BUF_MAX holds the
// list that net.ipv4.tcp_available_ulp shows.
void tcp_ulp_list_names(char* buf, unsigned long maxlen);
constexpr unsigned TCP_ULP_BUF_MAX = 2048;

// ---- Retransmission and tail loss probe (tcp_output.cpp) ----
[[nodiscard]] int tcp_retrans_one(sock* sk, skbuff* skb, int segs);
[[nodiscard]] int tcp_retrans_seg(sock* sk, skbuff* skb, int segs);
void tcp_retrans_queue_xmit(sock* sk);
[[nodiscard]] bool tcp_seg_in_host_queue(const sock* sk, const skbuff* skb);
void tcp_send_tail_probe(sock* sk);

// ---- Splitting and trimming queued segments (tcp_output.cpp) ----
enum tcp_queue : int { TCP_FRAG_IN_WRITE_QUEUE = 0, TCP_FRAG_IN_RTX_QUEUE = 1 };
int tcp_seg_count_init(skbuff* skb, unsigned mss_now);
void tcp_seg_count_set(skbuff* skb, unsigned mss_now);  // recounts whatever the count was
// The paged cut of the write queue (a buffer without linear data).
[[nodiscard]] int tcp_split_paged(sock* sk, skbuff* skb, u32 len, unsigned mss_now, gfp_t gfp);
// Frees a queued buffer that is on no queue any more and returns its send memory.
void tcp_free_queued_buf(sock* sk, skbuff* skb);
void tcp_seg_count_adjust(sock* sk, skbuff* skb, int decr);
[[nodiscard]] int tcp_split_seg(sock* sk, tcp_queue queue, skbuff* skb, u32 len, unsigned mss_now, gfp_t gfp);
[[nodiscard]] int tcp_trim_acked_head(sock* sk, skbuff* skb, u32 len);
int tcp_trim_front(skbuff* skb, int len);
void tcp_merge_tx_tstamp(skbuff* to, const skbuff* from);
void tcp_split_tx_tstamp(skbuff* skb, skbuff* skb2);

// ---- Small queues, pacing, deferred work (tcp_output.cpp) ----
[[nodiscard]] bool tcp_smallq_over_limit(sock* sk, u32 truesize, int factor);
void tcp_tx_buf_free(skbuff* skb);
void tcp_release_cb(sock* sk);
[[nodiscard]] bool tcp_pace_wait(sock* sk);
void tcp_pace_after_send(sock* sk, const skbuff* skb, u64 prior_wstamp);
void tcp_smallq_write(sock* sk);
void tcp_smallq_init();
hrtimer_restart tcp_pace_timer_fire(hrtimer* timer);
// Cancels the pacing or SACK-compression timer and drops the reference it held while queued.
// Only a queued timer is cancelled (an idle or firing one is left as it is), and most are
// idle when a socket stops its timers: the test in line spares those the call.
inline void tcp_hrtimer_cancel_put(sock* sk, hrtimer* timer)
{
    if (hrtimer_is_queued(timer) && hrtimer_try_to_cancel(timer) == 1)
        __sock_put(sk);
}
// Records work that arrived while a user owned the socket (DEFER_*), for tcp_release_cb.
void tcp_defer_to_owner(sock* sk, unsigned bit);
// Set by the first socket that asks for a transmit delay.

// ---- Congestion control: see net/tcp_cong.h ----

// ---- Receiving data in ESTABLISHED (tcp_input.cpp) ----
void tcp_rcv_established(sock* sk, skbuff* skb);
void tcp_data_accept(sock* sk, skbuff* skb);
[[nodiscard]] int tcp_rcvq_append(sock* sk, skbuff* skb, bool* fragstolen);
[[nodiscard]] bool tcp_rcv_coalesce(sock* sk, skbuff* to, skbuff* from, bool* fragstolen);
[[nodiscard]] bool tcp_ooo_coalesce(sock* sk, skbuff* to, skbuff* from, bool* fragstolen);
void tcp_data_event(sock* sk, skbuff* skb);
void tcp_dsack_record(sock* sk, u32 seq, u32 end_seq);
void tcp_dsack_widen(sock* sk, u32 seq, u32 end_seq);
void tcp_dup_ack_send(sock* sk, const skbuff* skb);
void tcp_data_ready_check(sock* sk);
void tcp_ack_now_or_later(sock* sk, int ofo_possible);
void tcp_enter_quickack_mode(sock* sk, unsigned max_quickacks);
void tcp_ecn_ce_check(sock* sk, const skbuff* skb);
void tcp_initialize_rcv_mss(sock* sk);
[[nodiscard]] int tcp_repair_rcvq_append(sock* sk, msg_header* msg, size_t size);
void tcp_rb_insert(rb_root* root, skbuff* skb);

// ---- ACK processing, RTT and RTO (tcp_input.cpp) ----
// tcp_process_ack, which chooses between the two: net/ipv4/tcp_input_internal.h.
[[nodiscard]] int tcp_process_ack_full(sock* sk, const skbuff* skb, int flag);
[[nodiscard]] int tcp_process_ack_idle(sock* sk, const skbuff* skb, int flag);
bool tcp_rtt_sample_update(sock* sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us,
                           tcp_rate_sample* rs);
void tcp_challenge_ack(sock* sk, const skbuff* skb);
void tcp_tail_probe_acked(sock* sk, u32 ack, int flag);
void tcp_retransmit_timer_rearm(sock* sk);
[[nodiscard]] u32 tcp_delivered_count(sock* sk, u32 prior_delivered, int flag);
void tcp_pacing_rate_update(sock* sk);
void tcp_recovery_transmit(sock* sk, int rexmit);

// ---- Congestion states, loss recovery, undo (tcp_input.cpp) ----
void tcp_loss_state_machine(sock* sk, u32 prior_snd_una, int num_dupack, int* ack_flag, int* rexmit);
void tcp_timeout_loss(sock* sk);
void tcp_enter_cwr(sock* sk);
// A window reduction begins (recovery point, PRR counters, threshold from the algorithm) and
// ends (the window set to the threshold).
void tcp_reduction_start(sock* sk);
void tcp_reduction_end(sock* sk);
void tcp_simple_retransmit(sock* sk);
void tcp_prr_window(sock* sk, int newly_acked_sacked, int flag);
void tcp_retrans_state_reset(sock* sk);
void tcp_ca_state_store(sock* sk, u8 ca_state);
[[nodiscard]] u32 tcp_current_ssthresh(const sock* sk);
[[nodiscard]] bool tcp_sack_forces_retransmit(const sock* sk);
void tcp_keep_open(sock* sk);
void tcp_start_recovery(sock* sk, bool ece);
void tcp_start_cwr(sock* sk);
void tcp_undo_reduction(sock* sk, bool unmark_lost);
bool tcp_undo_on_recovery_end(sock* sk);
bool tcp_undo_after_dsack(sock* sk);
bool tcp_undo_loss_state(sock* sk, bool frto);
void tcp_mark_lost_from_head(sock* sk, int n, bool head_only);
void tcp_mark_lost_always(sock* sk, skbuff* skb);
void tcp_reno_mark_head_lost(sock* sk, bool advanced);
void tcp_detect_losses(sock* sk, int* ack_flag);

// ---- Connection states on receive (tcp_input.cpp) ----
[[nodiscard]] int tcp_rcv_state_process(sock* sk, skbuff* skb);  // 1: caller sends a reset
[[nodiscard]] bool tcp_segment_precheck(sock* sk, skbuff* skb, const tcp_header* th, int syn_inerr);
[[nodiscard]] bool tcp_oow_answer_limited(net_namespace* net, const skbuff* skb, int mib_idx, u32* last_oow_ack_time);
void tcp_rst_received(sock* sk);
void tcp_fin(sock* sk);
void tcp_urgent_check(sock* sk, skbuff* skb, const tcp_header* th);
void tcp_transfer_start(sock* sk, int bpf_op);
void tcp_active_open_done(sock* sk, skbuff* skb);
void tcp_synack_rtt_sample(sock* sk, request_sock* req);
void tcp_fastopen_synrecv_done(sock* sk);

// ---- SACK scoreboard (tcp_input.cpp) ----
[[nodiscard]] int tcp_sack_tag_queue(sock* sk, const skbuff* ack_skb, u32 prior_snd_una, tcp_sacktag_state* state);
void tcp_sack_reorder_check(sock* sk, u32 low_seq, unsigned ts);
void tcp_reno_sack_add(sock* sk, int num_dupack);
void tcp_reno_reorder_check(sock* sk, int addend);
// The steps of tcp_sack_tag_queue.
[[nodiscard]] u8 tcp_sack_tag_one(sock* sk, tcp_sacktag_state* state, u8 sacked, u32 start_seq, u32 end_seq,
                                  bool dup_sack, u32 pcount, u64 xmit_time);
[[nodiscard]] int tcp_sack_match_buffer(sock* sk, skbuff* skb, u32 start_seq, u32 end_seq);
[[nodiscard]] skbuff* tcp_sack_shift(sock* sk, skbuff* skb, tcp_sacktag_state* state, u32 start_seq, u32 end_seq,
                                     bool dup_sack);
bool tcp_sack_shifted(sock* sk, skbuff* prev, skbuff* skb, tcp_sacktag_state* state, u32 pcount, u32 len,
                      u32 mss, bool dup_sack);
skbuff* tcp_sack_walk(sock* sk, skbuff* skb, const tcp_sack_range* next_dup, tcp_sacktag_state* state,
                      u32 start_seq, u32 end_seq, bool dup_sack_in);
// Moves `len` bytes and `pcount` segments of `from` to the end of `to`: false when refused.
[[nodiscard]] bool tcp_skb_shift_checked(skbuff* to, skbuff* from, u32 pcount, u32 len);

// ---- RACK and delivery-rate sampling (tcp_recovery.cpp, tcp_rate.cpp) ----
void tcp_rack_note_delivery(sock* sk, u8 sacked, u32 end_seq, u64 xmit_time);
[[nodiscard]] bool tcp_rack_detect(sock* sk);
void tcp_rack_scan(sock* sk, u32* reo_timeout);
[[nodiscard]] s32 tcp_rack_time_left(const tcp_sock* tp, const skbuff* skb, u32 reo_wnd);
void tcp_rack_mark_buffer_lost(sock* sk, skbuff* skb);
void tcp_rack_timer_fired(sock* sk);
void tcp_rack_window_adjust(sock* sk, const tcp_rate_sample* rs);
void tcp_rate_on_send(sock* sk, skbuff* skb);
// `sent_us` is the buffer's departure time on the µs clock (tcp_seg_sent_us), which the
// caller has taken for its own use already.
void tcp_rate_on_delivery(sock* sk, skbuff* skb, tcp_rate_sample* rs, u64 sent_us);
void tcp_rate_sample_build(sock* sk, u32 delivered, u32 lost, bool is_sack_reneg, tcp_rate_sample* rs);
void tcp_rate_check_app_limited(sock* sk);

// ---- Receive memory, window growth, buffer tuning (tcp_input.cpp) ----
void tcp_rcv_window_grow(sock* sk, int len, int truesize);
void tcp_rcvbuf_autotune(sock* sk);
// The buffers and the receive tuning of a connection just established; the caller has
// refreshed the connection's clock (tcp_clock_refresh), whose time the tuning starts from.
void tcp_buffers_init(sock* sk);
[[nodiscard]] int tcp_rmem_make_room(sock* sk, skbuff* skb, unsigned size);  // 0 or -1
[[nodiscard]] bool tcp_ooo_prune(sock* sk);
void tcp_sndbuf_grow(sock* sk);
void tcp_write_space_check(sock* sk);

// ---- Incoming connection requests and option parsing (tcp_input.cpp) ----
int tcp_conn_request(request_sock_methods* rsk_ops, const tcp_request_af_ops* af_ops, sock* sk, skbuff* skb);
[[nodiscard]] request_sock* inet_reqsk_alloc(const request_sock_methods* ops, sock* sk_listener, bool attach_listener);
[[nodiscard]] u16 tcp_get_syncookie_mss(request_sock_methods* rsk_ops, const tcp_request_af_ops* af_ops, sock* sk,
                                        const tcp_header* th);
[[nodiscard]] bool tcp_synq_overflow_policy(const sock* sk, const char* proto);
void tcp_parse_options(const net_namespace* net, skbuff* skb, tcp_peer_options* opt_rx, int estab,
                       tfo_cookie* foc);
// The same over a header of `th_len` bytes at `th` (never read beyond), with the SACK option's
// offset from the header start (0: none) in *sack_offset.
void tcp_parse_option_bytes(const net_namespace* net, const u8* th, unsigned th_len, u8* sack_offset,
                            tcp_peer_options* opt_rx, int estab, tfo_cookie* foc);
[[nodiscard]] u16 tcp_syn_mss_option(const tcp_header* th, u16 user_mss);

// The "tcp_tx_skb_cache" switch (net/ipv4/sysctl_net_ipv4.cpp): a socket keeps one
// acknowledged buffer for its next send.
extern static_key tcp_tx_skb_cache_key;
// Frees an acknowledged buffer whose send memory is given back, or, with that switch on, keeps
// it as the socket's cached send buffer (tcp_send_buf_alloc takes it).
void tcp_tx_buf_release(sock* sk, skbuff* skb);

}  // namespace varnu
