// TCP over IPv4's own pieces shared by its files and their tests: the receive checksum steps,
// the control-block fill, the pseudo-header sum, the namespace defaults, the extended counters
// these files count and the route metrics they read.
#pragma once

#include <net/dst.h>
#include <net/ip.h>
#include <net/tcp.h>
#include <varnu/checksum.h>
#include <varnu/math64.h>
#include <varnu/skbuff.h>
#include <varnu/timekeeping.h>
#include <varnu/types.h>

#include "tcp_out_private.h"  // tcp_route_metric

namespace varnu {

struct net_namespace;
struct skbuff;
struct seq_file;
struct seq_operations;
struct user_namespace;
struct ipv4_hdr;
struct tcp_header;

inline unsigned th_doff(const tcp_header* th) { return th->doff_byte >> 4; }
inline unsigned th_flag(const tcp_header* th, u8 flag) { return (th->flags & flag) ? 1 : 0; }

// Route metrics by attribute number (the array holds attribute n at index n - 1).
constexpr unsigned TCP_ROUTE_METRIC_WINDOW = 3;
constexpr unsigned TCP_ROUTE_METRIC_INITRWND = 14;
constexpr unsigned TCP_ROUTE_METRIC_CC_ALGO = 16;
constexpr unsigned TCP_ROUTE_METRIC_LOCK = 1;
inline unsigned tcp_route_mtu(const dst* d) { return d->family_ops->path_mtu(d); }
inline unsigned tcp_route_advmss(const dst* d) { return d->family_ops->advertised_mss(d); }

// The millisecond clock that timestamp values are made of (before a connection's offset).
inline u32 tcp_clock_ms() { return u32(div_u64(u64(ktime_get_ns()), 1000000)); }

// The IPv4 pseudo-header sum (addresses in network order, protocol 6) added to `sum`.
[[nodiscard]] u32 tcp_v4_pseudo_sum(u32 saddr, u32 daddr, u32 length, u32 sum);
// The checksum state of a received segment whose data start at the TCP header: 0, or 1 when
// the sum is known bad already. Longer segments are left for tcp_checksum_complete (net/tcp.h).
[[nodiscard]] int tcp_v4_checksum_init(skbuff* skb);
// The same steps for either family, `pseudo()` giving its pseudo-header sum. A segment that
// looped back through this host is still in the partial-checksum state: its checksum field
// holds only the pseudo-header sum and the data were never corrupted on a wire, so it counts
// as verified (a software check would fail every segment over the loopback device).
template <class Pseudo>
[[nodiscard]] int tcp_checksum_init_pseudo(skbuff* skb, Pseudo pseudo)
{
    constexpr unsigned SHORT_SEGMENT_CHECK = 76;  // sums of segments this short are checked at once
    skb->hdr.csum_valid = 0;
    if (skb->hdr.ip_summed == CSUM_UNNECESSARY) {
        skb_csum_unnecessary_use_level(skb);
        skb->hdr.csum_valid = 1;
        return 0;
    }
    if (skb->hdr.ip_summed == CSUM_PARTIAL) {
        skb->hdr.csum_valid = 1;
        return 0;
    }
    u32 sum = pseudo();
    if (skb->hdr.ip_summed == CSUM_COMPLETE) {
        if (!csum_fold(csum_add(skb->hdr.csum, sum))) {
            skb->hdr.csum_valid = 1;
            return 0;
        }
        if (skb->hdr.csum_complete_sw)
            return 1;  // our own sum said no
    }
    skb->hdr.ip_summed = CSUM_NONE;
    skb->hdr.csum = sum;
    if (skb->len <= SHORT_SEGMENT_CHECK)
        return __skb_checksum_complete(skb) ? 1 : 0;
    return 0;
}
// Moves the IPv4 control block aside and fills the segment's TCP control block from its
// headers; the restore moves the IPv4 block back.
void tcp_v4_cb_fill(skbuff* skb, const ipv4_hdr* iph, const tcp_header* th);
void tcp_v4_cb_restore(skbuff* skb);
// One RTO back-off step less, after an unreachable error explained the retransmissions: the
// RTO recomputed, the retransmit timer re-armed for what is left of it (or run at once).
void tcp_v4_rto_backoff_revert(sock* sk);
// The namespace's TCP settings as a new namespace starts with them.
void tcp_net_defaults_init(net_namespace* net);
[[nodiscard]] int tcp_net_init(net_namespace* net);
void tcp_net_exit(net_namespace* net);
// Where a /proc/net/tcp read stands: the listening buckets first, then the established ones.
enum tcp_seq_phase : u8 {
    TCP_SEQ_LISTENING = 0,
    TCP_SEQ_ESTABLISHED = 1,
    TCP_SEQ_DONE = 2,
};
struct tcp_iter_state {
    net_namespace* net;  // first: the namespace files' private data begins with it
    tcp_seq_phase phase;
    u32 bucket;
    u32 offset;    // shown rows before the current one in its bucket
    u32 num;       // the row number ("sl")
    s64 last_pos;  // the file position of the row last returned
};

// The /proc/net/tcp walk.
void* tcp_seq_start(seq_file* m, s64* pos);
void* tcp_seq_next(seq_file* m, void* v, s64* pos);
void tcp_seq_stop(seq_file* m, void* v);
// What the rows of a full socket show in both families' files: the timer kind and the
// ticks to it, the receive queue, the last column, the delayed-ACK bits.
struct tcp_proc_full_row {
    int timer_active;
    long when;
    int rx_queue;
    int last;
    unsigned ack_bits;
};
[[nodiscard]] tcp_proc_full_row tcp_proc_full_row_of(const sock* sk);
// Clock ticks of 100 per second until `when`; a time already past shows as 0.
[[nodiscard]] long tcp_seq_ticks_until(unsigned long when);
[[nodiscard]] user_namespace* tcp_seq_user_ns(seq_file* m);
// /proc/net/tcp6 (net/ipv6/tcp_ipv6_proc.cpp): the same walk over the IPv6 sockets.
extern const seq_operations tcp6_seq_ops;
// One row of /proc/net/tcp (or its header for the header token).
int tcp4_proc_show(seq_file* m, void* v);
// Registers and removes /proc/net/tcp for every namespace.
[[nodiscard]] int tcp4_proc_init();
void tcp4_proc_exit_all();

}  // namespace varnu
