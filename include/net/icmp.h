// ICMP for IPv4 (net/ipv4/icmp.cpp): receive and the type handlers, the errors the stack
// reports about packets through __icmp_send, and the two rate limits every outgoing message
// passes: the global token bucket (shared with ICMPv6) and the per-destination bucket kept in
// the destination's inet peer.
#pragma once

#include <uapi/varnu/icmp.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct net_namespace;
struct pernet_ops;
struct inet_protocol;
struct skbuff;
struct ipv4_options;

// What an unreachable code means to a transport: the error to report and whether the
// condition is hard (the connection gives up) rather than transient.
struct icmp_err_entry {
    int error;
    unsigned fatal : 1;
    unsigned : 31;
};
extern const icmp_err_entry icmp_err_convert[ICMP_UNREACH_CODE_LAST + 1];

// The global bucket: tokens refilled at "icmp_msgs_per_sec", at most "icmp_msgs_burst".
struct icmp_global_state {
    u32 credit;
    u32 stamp;  // jiffies of the last refill
    spinlock lock;
};
extern icmp_global_state icmp_global;
extern int sysctl_icmp_msgs_per_sec;
extern int sysctl_icmp_msgs_burst;

// The namespace's ICMP counters (64-bit, named by their /proc names in the comments).
struct icmp_counters {
    u64 in_msgs;         // "InMsgs"
    u64 in_errors;       // "InErrors"
    u64 in_csum_errors;  // "InCsumErrors"
    u64 in_time_excds;   // "InTimeExcds"
    u64 out_msgs;        // "OutMsgs"
    u64 out_errors;      // "OutErrors"
    u64 in_type[256];
    u64 out_type[256];
};

// The protocol-1 receive handler: 0 when the message was consumed, 1 when it was dropped.
int icmp_receive(skbuff* skb);
// The protocol's error handler, for errors that quote an ICMP message this host sent.
int icmp_error_handler(skbuff* skb, u32 info);

// Reports `type`/`code` about `skb` (received, or queued by this host) to its source. `info`
// is the rest-of-header word in host order (the next-hop MTU for fragmentation needed, the
// gateway for redirects). `opt` is the packet's parsed options (null: none). Never fails
// visibly: a refused or unsendable error is dropped.
void __icmp_send(skbuff* skb, int type, int code, u32 info, const ipv4_options* opt);
// The same with the packet's own options from its IPv4 control area.
void icmp_send(skbuff* skb, int type, int code, u32 info);
// For devices and tunnels: empty options, and a packet whose source was translated gets the
// error addressed to its original source.
void icmp_ndo_send(skbuff* skb, int type, int code, u32 info);

// The global token bucket; true when one more message may go.
[[nodiscard]] bool icmp_global_allow();
// Counts one outgoing message of `type`.
void icmp_count_out(net_namespace* ns, int type);

// Per-namespace state: settings' defaults and counters; 0 or -ENOMEM.
[[nodiscard]] int icmp_net_init(net_namespace* ns);
void icmp_net_exit(net_namespace* ns);
// The two as per-namespace operations (the settings' files are IPv4's settings table);
// IPv4 start-up registers them.
extern pernet_ops icmp_pernet_ops;
// The protocol-1 record, and the start-up step that adds it with the per-namespace state.
extern const inet_protocol icmp_protocol;
[[nodiscard]] int icmp_start_up();

}  // namespace varnu
