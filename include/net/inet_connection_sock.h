// Connection sockets (net/ipv4/inet_connection_sock.cpp): what every TCP socket is between its
// inet_sock and its TCP fields: the bound port's bucket, the accept queue, the retransmit and
// delayed-ACK timers, the congestion control with its private area, the family operations, the
// delayed-ACK and MTU-probe state. Also ports, listening, accepting and request sockets.
#pragma once

#include <net/inet_sock.h>
#include <net/request_sock.h>
#include <net/tcp_states.h>
#include <varnu/list.h>
#include <varnu/timer.h>
#include <varnu/types.h>

namespace varnu {

struct dst;
struct ipv4_flow;
struct ipv4_route;
struct msg_header;
struct net_namespace;
struct skbuff;
struct sockaddr;
struct tcp_bind_bucket;
struct tcp_congestion_ops;
struct tcp_ulp_desc;

// The address-family operations of a connection socket (IPv4: `ipv4_specific`).
struct inet_csk_af_ops {
    int (*queue_xmit)(sock* sk, skbuff* skb, ipv4_flow* fl);
    void (*send_check)(sock* sk, skbuff* skb);
    int (*rebuild_header)(sock* sk);
    void (*sk_rx_dst_set)(sock* sk, const skbuff* skb);
    int (*conn_request)(sock* sk, skbuff* skb);
    sock* (*syn_recv_sock)(const sock* sk, skbuff* skb, request_sock* req, dst* route, request_sock* req_unhash,
                           bool* own_req);
    u16 net_header_len;
    u16 net_frag_header_len;
    u16 sockaddr_len;
    int (*setsockopt)(sock* sk, int level, int optname, char __user* optval, unsigned optlen);
    int (*getsockopt)(sock* sk, int level, int optname, char __user* optval, int __user* optlen);
    void (*addr2sockaddr)(sock* sk, sockaddr* addr);
    void (*mtu_reduced)(sock* sk);
};

struct inet_connection_sock {
    inet_sock icsk_inet;
    inet_accept_queue accept_queue;
    tcp_bind_bucket* bind_bucket;  // null when unbound
    u32 event_due_jiffies;         // when the event armed on retransmit_timer is due
    wheel_timer retransmit_timer;  // the kind armed is `pending_event`
    wheel_timer delack_timer;
    u32 rto_jiffies;
    u32 pmtu_seen;
    const tcp_congestion_ops* cong_ops;
    const inet_csk_af_ops* af_ops;
    const tcp_ulp_desc* ulp_ops;
    void* ulp_state;
    void (*clean_acked_cb)(sock* sk, u32 acked_seq);
    hlist_link listen_addr_link;  // in the listening address-and-port table
    unsigned (*sync_mss_cb)(sock* sk, u32 pmtu);
    // One byte, from the most significant bit.
    u8 cong_state : 6;
    u8 cong_set_by_user : 1;   // the application chose the congestion control
    u8 cong_route_locked : 1;  // the route fixed it
    u8 retransmit_count;  // consecutive retransmission timeouts
    u8 pending_event;     // TCP_EVENT_* armed on retransmit_timer, 0 = none
    u8 rto_backoff;
    u8 syn_retry_limit;   // 0 = namespace default
    u8 probes_out_count;  // unanswered zero-window or keepalive probes
    u16 opt_hdr_len;      // IP option or extension-header bytes in every packet
    // Delayed-ACK state.
    u8 ack_pending;  // ICSK_ACK_* bits
    u8 ack_quick;    // ACKs still to send at once
    u8 ack_pingpong; // interactive from 3 on
    u8 ack_blocked;  // the delayed-ACK timer fired while the user owned the socket
    u32 ack_ato;
    u32 ack_due;
    u32 ack_last_rcv;
    u16 ack_last_seg_size;
    u16 ack_rcv_mss;
    // MTU-probe state.
    s32 mtup_enabled;
    s32 mtup_search_high;
    s32 mtup_search_low;
    s32 mtup_probe_size;  // 0 = no probe outstanding
    u32 mtup_probe_time;
    u32 zero_probe_since;  // jiffies of the first unanswered zero-window probe, 0 = none
    u32 user_timeout;      // milliseconds, 0 = none
    alignas(8) u64 cong_priv[13];  // the congestion-control algorithm's own
};
static_assert(sizeof(inet_connection_sock::cong_priv) == 104);

// `ack_pending` bits.
constexpr u8 ICSK_ACK_SCHED = 0x01;
constexpr u8 ICSK_ACK_TIMER = 0x02;
constexpr u8 ICSK_ACK_PUSHED = 0x04;
constexpr u8 ICSK_ACK_PUSHED2 = 0x08;
constexpr u8 ICSK_ACK_NOW = 0x10;

constexpr u8 ACK_PINGPONG_THRESH = 3;

inline inet_connection_sock* inet_csk(sock* sk) { return reinterpret_cast<inet_connection_sock*>(sk); }
inline const inet_connection_sock* inet_csk(const sock* sk)
{
    return reinterpret_cast<const inet_connection_sock*>(sk);
}
template <typename T>
inline T* inet_csk_ca(sock* sk)
{
    static_assert(sizeof(T) <= sizeof(inet_connection_sock::cong_priv));
    return reinterpret_cast<T*>(inet_csk(sk)->cong_priv);
}
// The delayed-ACK state as a socket starts it, with `rcv_mss` as the receive-MSS estimate.
inline void inet_csk_delack_init(inet_connection_sock* icsk, u16 rcv_mss)
{
    icsk->ack_pending = 0;
    icsk->ack_quick = 0;
    icsk->ack_pingpong = 0;
    icsk->ack_blocked = 0;
    icsk->ack_ato = 0;
    icsk->ack_due = 0;
    icsk->ack_last_rcv = 0;
    icsk->ack_last_seg_size = 0;
    icsk->ack_rcv_mss = rcv_mss;
}
inline bool inet_csk_in_pingpong_mode(const sock* sk) { return inet_csk(sk)->ack_pingpong >= ACK_PINGPONG_THRESH; }

// Ports.
// 0 on success, 1 on failure (callers turn 1 into -EADDRINUSE); port 0 asks for a choice.
[[nodiscard]] int inet_csk_get_port(sock* sk, unsigned short snum);
[[nodiscard]] bool inet_rcv_saddr_equal(const sock* sk, const sock* sk2, bool match_wildcard);
// The IPv6 rule of the equality: `b6` null stands for an IPv4 socket (an IPv4-mapped address).
[[nodiscard]] bool inet_v6_rcv_saddr_match(const u8* a6, const u8* b6, u32 a4, u32 b4, bool a_v6only, bool b_v6only,
                                           bool match_a_wildcard, bool match_b_wildcard);
// Whether a port's owners keep `sk` out; `relax` at an explicit bind lets address-reuse owners
// that do not listen share, `reuseport_ok` allows the port-reuse rule.
[[nodiscard]] bool inet_csk_port_conflict(const sock* sk, const tcp_bind_bucket* tb, bool relax, bool reuseport_ok);
// Updates the bucket's reuse summary for `sk`, before it joins the owners.
void inet_bind_bucket_note_owner(tcp_bind_bucket* tb, sock* sk);
[[nodiscard]] bool inet_rcv_saddr_is_wildcard(const sock* sk);

// Listening and accepting.
[[nodiscard]] int inet_csk_listen_start(sock* sk, int backlog);
[[nodiscard]] sock* inet_csk_accept(sock* sk, int flags, int* err, bool kern);
void inet_csk_reqsk_queue_hash_add(sock* sk, request_sock* req, unsigned long timeout);
[[nodiscard]] sock* inet_csk_reqsk_queue_add(sock* sk, request_sock* req, sock* child);
[[nodiscard]] sock* inet_csk_complete_hashdance(sock* sk, sock* child, request_sock* req, bool own_req);
bool inet_csk_reqsk_queue_drop(sock* sk, request_sock* req);
void inet_csk_reqsk_queue_drop_and_put(sock* sk, request_sock* req);
[[nodiscard]] int inet_rtx_syn_ack(const sock* parent, request_sock* req);
void inet_csk_listen_stop(sock* sk);
// Ends a child whose listener stopped listening (or is stopping): disconnected, orphaned, destroyed.
void inet_csk_child_abandon(sock* sk, request_sock* req, sock* child);

// The SYN queue's counters (atomic: the receive path and the SYN-ACK timer both change them).
inline int inet_csk_reqsk_queue_len(const sock* sk) { return atomic_read(&inet_csk(sk)->accept_queue.qlen); }
inline bool inet_csk_reqsk_queue_is_full(const sock* sk)
{
    return inet_csk_reqsk_queue_len(sk) >= int(READ_ONCE(sk->sk_max_ack_backlog));
}
inline void inet_csk_reqsk_queue_added(sock* sk)
{
    atomic_inc(&inet_csk(sk)->accept_queue.young);
    atomic_inc(&inet_csk(sk)->accept_queue.qlen);
}
// A request leaves the SYN queue (young too while its timer never fired).
inline void inet_csk_reqsk_queue_removed(sock* sk, const request_sock* req)
{
    if (req->req_timeouts == 0)
        atomic_dec(&inet_csk(sk)->accept_queue.young);
    atomic_dec(&inet_csk(sk)->accept_queue.qlen);
}

// The SYN-ACK timer of a request and its policy: the retry threshold pruned under a long SYN
// queue, the expire/resend decision (`max_retries` already the defer-accept count when one is
// set), and the wait after `timeouts` expiries.
void inet_reqsk_timer_fire(wheel_timer* t);
void inet_reqsk_prune_threshold(int qlen, int young, u32 max_backlog, int* thresh);
void inet_reqsk_synack_decide(const request_sock* req, int thresh, int max_retries, u8 defer_accept, bool* expire,
                              bool* resend);
[[nodiscard]] unsigned long inet_reqsk_synack_wait(unsigned timeouts);

// Children and teardown.
[[nodiscard]] sock* inet_csk_clone_lock(const sock* sk, const request_sock* req, gfp_t priority);
void inet_csk_prepare_forced_close(sock* sk);
void inet_csk_destroy_sock(sock* sk);

// Timers.
void inet_csk_init_xmit_timers(sock* sk, void (*retransmit_handler)(wheel_timer*),
                               void (*delack_handler)(wheel_timer*), void (*keepalive_handler)(wheel_timer*));
void inet_csk_clear_xmit_timers(sock* sk);
void inet_csk_delete_keepalive_timer(sock* sk);
void inet_csk_reset_keepalive_timer(sock* sk, unsigned long len);

// Routes.
[[nodiscard]] dst* inet_csk_route_req(const sock* sk, ipv4_flow* fl4, const request_sock* req);
// inet_csk_route_req for the SYN's answer, which keeps the route in the request for the child
// when the same key is sure to get it again.
[[nodiscard]] dst* inet_csk_route_req_keep(const sock* sk, ipv4_flow* fl4, request_sock* req);
// Whether no IPv4 output route of sk's namespace can depend on the source address or the
// ports: no rules of the administrator's (the tables are keyed by destination, type of
// service and device), no output policy of the namespace or of sk (the transform step answers
// with the route itself).
[[nodiscard]] bool inet_routes_port_blind(const sock* sk);
[[nodiscard]] dst* inet_csk_route_child_sock(const sock* sk, sock* newsk, const request_sock* req);
[[nodiscard]] dst* inet_csk_update_pmtu(sock* sk, u32 mtu);
void inet_csk_addr2sockaddr(sock* sk, sockaddr* uaddr);

}  // namespace varnu
