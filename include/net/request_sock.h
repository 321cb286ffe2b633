// Requests of connections not yet accepted and the listener's queue of them
// (net/core/request_sock.cpp): the request record, which begins with the common socket header
// so that it can wait in the established table, the accept list, and the Fast Open queue whose
// reset list keeps requests a spoofed reset tried to end for a while, so that they cannot be
// reused. The queues' locks take no storage: changing a queue disables bottom halves.
#pragma once

#include <net/sock.h>
#include <varnu/atomic.h>
#include <varnu/refcount.h>
#include <varnu/seqlock.h>
#include <varnu/timer.h>
#include <varnu/types.h>

namespace varnu {

struct ipv4_options_holder;
struct kmem_cache;
struct request_sock;
struct skbuff;
struct sock;
struct tcp_fastopen_keys;
struct tcp_request_af_ops;

// A protocol's request operations; the object cache is created by proto_register under
// "request_sock_%s" with the protocol's name.
struct request_sock_methods {
    s32 family;
    u32 obj_size;
    kmem_cache* slab;
    char* slab_name;
    int (*rtx_syn_ack)(const sock* listener, request_sock* req);
    void (*send_ack)(const sock* listener, skbuff* skb, request_sock* req);
    void (*send_reset)(const sock* listener, skbuff* skb);
    void (*destructor)(request_sock* req);
    void (*syn_ack_timeout)(const request_sock* req);
};

// A connection request. The header's state is always TCP_ST_NEW_SYN_RECV and its bound-device
// index holds the interface the SYN arrived on; the listener (referenced), the offered window
// and the window clamp live in header words of their own (sock_common).
struct request_sock {
    sock_common common;
    request_sock* queue_next;  // accept list or Fast Open reset list
    u16 req_mss;
    u8 synack_resends;
    u8 ts_carries_opts : 1;  // the SYN-ACK timestamp encodes the options (SYN cookies)
    u8 req_timeouts : 7;     // SYN-ACK timer expiries
    u32 req_ts_recent;
    wheel_timer synack_timer;  // on the Fast Open reset list its `expires` is the end of the hold
    const request_sock_methods* req_methods;
    sock* req_child;
    u32* req_saved_syn;  // first word: length in bytes; freed with the request
    // Option bits, from the most significant bit.
    u16 req_wscale_peer : 4;
    u16 req_wscale_own : 4;
    u16 req_ts_ok : 1;
    u16 req_sack_ok : 1;
    u16 req_wscale_ok : 1;
    u16 req_ecn_ok : 1;
    u16 req_acked : 1;  // the peer acknowledged the SYN-ACK while the listener defers accept
    u16 req_no_srccheck : 1;
    u16 req_smc_ok : 1;
    u16 req_opt_spare : 1;
    u32 req_mark;
    union {
        ipv4_options_holder* req_ip_opts;  // IPv4: the SYN's options to answer with
        struct {
            void* req_ipv6_opt;
            skbuff* syn_pktopts;
        };
    };
    const tcp_request_af_ops* req_af_methods;
    u64 synack_sent_us;  // µs time of the first SYN-ACK, 0 = none
    bool fastopen_listener;
    u8 req_route_tos;    // with req_route
    u8 req_route_flags;  // with req_route
    u32 req_txhash;  // never 0
    u32 req_rcv_isn;
    u32 req_snt_isn;
    u32 req_ts_off;
    u32 req_last_oow_ack;
    u32 req_rcv_next;
    // The route the SYN-ACK took (counted), kept for the child only when the same key is sure
    // to get it again while it stays current (inet_csk_route_child_sock), with the listener's
    // share of that key (its type of service and flow flags above): the listener's options may
    // change before the handshake ends.
    kuid_t req_route_uid;
    dst* req_route;
};

// The size of TCP's request objects (the cache's object size).
constexpr u32 TCP_REQUEST_SOCK_SIZE = 232;
IMAGE_LAYOUT_ASSERT(sizeof(request_sock) <= TCP_REQUEST_SOCK_SIZE);
static_assert(offsetof(request_sock, common) == 0);

inline request_sock* inet_reqsk(sock* sk) { return reinterpret_cast<request_sock*>(sk); }
inline const request_sock* inet_reqsk(const sock* sk) { return reinterpret_cast<const request_sock*>(sk); }
inline sock* req_to_sk(request_sock* req) { return reinterpret_cast<sock*>(req); }

// A listener's Fast Open state.
struct inet_fastopen_queue {
    request_sock* rskq_rst_head;  // requests kept after their child was reset
    request_sock* rskq_rst_tail;
    s32 qlen;      // Fast Open children not yet complete plus requests on the reset list
    s32 max_qlen;  // 0: Fast Open is off for this listener
    tcp_fastopen_keys* ctx;  // RCU; the listener's own keys, or null
};

// A listener's queues; its pending-accept count and the listen backlog live in `sock`.
// The route of the listener's last answered request, for the next request between the same
// addresses (the peer's port aside) while no route can depend on ports; see
// inet_csk_route_req_keep. Written under `lock` from the receive path and by listen stop,
// read locklessly; a released route is freed only after a grace period.
struct listener_route_memo {
    seqlock_t lock;
    dst* route;  // counted; null while nothing is kept and once the listener stopped
    int oif;
    u32 mark;
    kuid_t uid;
    u32 saddr;
    u32 daddr;
    u8 tos;
    u8 flags;
};

struct inet_accept_queue {
    u8 defer_accept;  // SYN-ACK timeouts an acknowledged request waits for data; 0 = off
    u32 synflood_warned;
    atomic_t qlen;   // requests in the established table waiting for the handshake
    atomic_t young;  // those whose SYN-ACK timer has not fired yet
    request_sock* rskq_accept_head;
    request_sock* rskq_accept_tail;
    inet_fastopen_queue fastopenq;
    listener_route_memo route_memo;  // a child's copy is zeroed with the rest of its queue
};

// Empties the lists and lengths at listen start; the settings made before listening stay.
void request_queue_init(inet_accept_queue* queue);
// The last reference frees the request (reqsk_free): destructor, listener reference, saved
// SYN, object.
void reqsk_put(request_sock* req);
void reqsk_free(request_sock* req);
inline void reqsk_hold(request_sock* req) { refcount_inc(&req->common.sk_refcnt); }
inline sock* reqsk_listener(const request_sock* req) { return req->common.rsk_listener; }
inline bool reqsk_queue_empty(const inet_accept_queue* queue) { return READ_ONCE(queue->rskq_accept_head) == nullptr; }
// Takes the first request of the accept list (the listener's pending-accept count drops), or null.
[[nodiscard]] request_sock* reqsk_queue_remove(inet_accept_queue* queue, sock* parent);
// The child `child_rsk` belongs to (its pointer to its Fast Open request, cleared here) no
// longer needs `req`; with `reset` a still-listening listener keeps it on its reset list.
void reqsk_fastopen_unlink(inet_fastopen_queue* fastopenq, request_sock** child_rsk, request_sock* req,
                           bool reset);

constexpr unsigned long FASTOPEN_RESET_HOLD = 60 * 250;  // 60 s in ticks

}  // namespace varnu
