// What the TCP transmit files share among themselves: the route metrics they read when a
// connection starts and while it sends, and the congestion control's ECN and event hooks.
#pragma once

#include <net/dst.h>
#include <net/tcp.h>
#include <varnu/kernel.h>
#include <varnu/types.h>

namespace varnu {

// Route metric attributes, numbered as route messages number them; the metric block holds
// attribute n at index n - 1 and the lock metric has bit n set when attribute n is locked.
enum tcp_route_metric_attr : unsigned {
    TCP_METRIC_LOCK = 1,
    TCP_METRIC_WINDOW = 3,
    TCP_METRIC_ADVMSS = 8,
    TCP_METRIC_INITCWND = 11,
    TCP_METRIC_FEATURES = 12,
    TCP_METRIC_INITRWND = 14,
    TCP_METRIC_CC_ALGO = 16,
};

inline u32 tcp_route_metric(const dst* d, unsigned attr)
{
    const u32* m = dst_metrics_ptr(d);
    return m ? m[attr - 1] : 0;
}

inline bool tcp_route_metric_locked(const dst* d, unsigned attr)
{
    return (tcp_route_metric(d, TCP_METRIC_LOCK) & (1u << attr)) != 0;
}

constexpr unsigned TCP_OPTION_ROOM = 40;

// The option bytes of a data segment: the timestamp, and as many of the SACK blocks due as fit
// beside it (`*sack_blocks`). In line in the send MSS, which needs only the size.
inline unsigned tcp_data_option_bytes(const tcp_sock* tp, unsigned* sack_blocks)
{
    unsigned size = tp->peer_opts.ts_on ? 12 : 0;
    unsigned n = tp->peer_opts.sack_out_count + tp->peer_opts.dsack_due;
    *sack_blocks = n ? min(n, (TCP_OPTION_ROOM - size - 4) / 8) : 0;
    return *sack_blocks ? size + 4 + 8 * *sack_blocks : size;
}

// A queued buffer's send-time link shares its words with the route and the destructor: it is
// set aside while the buffer is cloned or copied, so that the copy takes neither for real.
inline list_head tcp_sent_link_set_aside(skbuff* skb)
{
    list_head saved = skb->tcp_tsorted_link;
    skb->dst_ref = 0;
    skb->destructor = nullptr;
    return saved;
}
inline void tcp_sent_link_restore(skbuff* skb, const list_head& saved) { skb->tcp_tsorted_link = saved; }

// The congestion control's window event, when it has the operation.
inline void tcp_out_ca_event(sock* sk, tcp_ca_event ev)
{
    const tcp_congestion_ops* ca = inet_csk(sk)->cong_ops;
    if (ca && ca->cwnd_event)
        ca->cwnd_event(sk, ev);
}

inline bool tcp_out_ca_wants_ecn(const sock* sk)
{
    const tcp_congestion_ops* ca = inet_csk(sk)->cong_ops;
    return ca && (ca->flags & TCP_CA_WANTS_ECN);
}

}  // namespace varnu
