// The transports' SNMP counter blocks of a namespace (the IP, extended and ICMP blocks are in
// net/ip.h and net/icmp.h). Positions are the counters' indexes in their blocks; position 0
// of every block is unused.
#pragma once

#include <net/net_namespace.h>
#include <varnu/types.h>

namespace varnu {

struct sock;

enum udp_counter : unsigned {
    UDP_CNT_IN_DATAGRAMS = 1,
    UDP_CNT_NO_PORTS = 2,
    UDP_CNT_IN_ERRORS = 3,
    UDP_CNT_OUT_DATAGRAMS = 4,
    UDP_CNT_RCVBUF_ERRORS = 5,
    UDP_CNT_SNDBUF_ERRORS = 6,
    UDP_CNT_IN_CSUM_ERRORS = 7,
    UDP_CNT_IGNORED_MULTI = 8,
    UDP_CNT_COUNT = 9,
};

enum tcp_counter : unsigned {
    TCP_CNT_RTO_ALGORITHM = 1,
    TCP_CNT_RTO_MIN = 2,
    TCP_CNT_RTO_MAX = 3,
    TCP_CNT_MAX_CONN = 4,  // signed: holds -1
    TCP_CNT_ACTIVE_OPENS = 5,
    TCP_CNT_PASSIVE_OPENS = 6,
    TCP_CNT_ATTEMPT_FAILS = 7,
    TCP_CNT_ESTAB_RESETS = 8,
    TCP_CNT_CURR_ESTAB = 9,
    TCP_CNT_IN_SEGS = 10,
    TCP_CNT_OUT_SEGS = 11,
    TCP_CNT_RETRANS_SEGS = 12,
    TCP_CNT_IN_ERRS = 13,
    TCP_CNT_OUT_RSTS = 14,
    TCP_CNT_IN_CSUM_ERRORS = 15,
    TCP_CNT_COUNT = 16,
};

static_assert(sizeof(ipv4_net_state::udp_counters) == UDP_CNT_COUNT * sizeof(u32));
static_assert(sizeof(ipv4_net_state::udplite_counters) == UDP_CNT_COUNT * sizeof(u32));
static_assert(sizeof(ipv4_net_state::tcp_counters) == TCP_CNT_COUNT * sizeof(u32));

// Updated from softirq context or with bottom halves disabled on the only processor: a
// plain add is whole with respect to other updaters.
inline u32* udp_counter_block(net_namespace* n, bool lite)
{
    return lite ? n->ipv4.udplite_counters : n->ipv4.udp_counters;
}
inline void udp_count(net_namespace* n, bool lite, udp_counter c) { udp_counter_block(n, lite)[c]++; }
// The block of a socket's family: IPv6 sockets count into the UDP6 and UDPLITE6 counters.
u32* udp_sock_counter_block(const sock* sk);
inline void udp_sock_count(const sock* sk, udp_counter c) { udp_sock_counter_block(sk)[c]++; }
inline u32 udp_counter_read(net_namespace* n, bool lite, udp_counter c) { return udp_counter_block(n, lite)[c]; }
inline void tcp_count(net_namespace* n, tcp_counter c) { n->ipv4.tcp_counters[c]++; }
inline void tcp_count_add(net_namespace* n, tcp_counter c, u32 v) { n->ipv4.tcp_counters[c] += v; }
inline u32 tcp_counter_read(const net_namespace* n, tcp_counter c) { return n->ipv4.tcp_counters[c]; }

// Readers of one counter of a block: a processor's value and the sum over processors (the same
// on this one-processor system). The 64-bit readers take both words with interrupts disabled;
// `sync_offset` is where a block's update sequence would sit and is kept for the callers' sake.
u32 snmp_get_cpu_field(const u32* block, int cpu, int index);
u32 snmp_fold_field(const u32* block, int index);
u64 snmp_get_cpu_field64(const u64* block, int cpu, int index, size_t sync_offset);
u64 snmp_fold_field64(const u64* block, int index, size_t sync_offset);

}  // namespace varnu
