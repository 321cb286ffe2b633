// IPv6's per-namespace state, embedded in net_namespace as `ipv6`.
//
// Each IPv6 subsystem keeps its block here; the blocks are zeroed with the namespace and
// filled by the subsystem's pernet_ops init in the order of the family's start-up
// (net/ipv6/af_inet6.cpp). Types are forward-declared so that this header stays light;
// each block names the header that defines its records.
#pragma once

#include <varnu/atomic.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct ipv6_dev_settings;
struct ipv6_stats_block;
struct icmp6_stats_block;
struct icmp6_msg_stats_block;
struct proc_dir_entry;
struct fqdir;
struct inet_peer_base;
struct sock;
struct mr_table;
struct fib_notifier_ops;
struct sysctl_header;
struct sysctl_table;
struct seg6_netns_state;

// The namespace settings of "net/ipv6" (net/ipv6/sysctl_net_ipv6.cpp).
struct ipv6_net_settings {
    int bindv6only;
    int anycast_src_echo_reply;
    int flowlabel_consistency;
    int auto_flowlabels;
    int fwmark_reflect;
    int idgen_retries;
    int idgen_delay;  // ticks
    int flowlabel_state_ranges;
    int ip_nonlocal_bind;
    int flowlabel_reflect;
    int max_dst_opts_number;
    int max_hbh_opts_number;
    int max_dst_opts_length;
    int max_hbh_length;
    int fib_multipath_hash_policy;
    int seg6_flowlabel;
};

// ICMPv6's settings ("net/ipv6/icmp" and three of "net/ipv6"); defaults set by the IPv6 core.
struct ipv6_icmp_settings {
    int ratelimit;  // ticks
    int echo_ignore_all;
    int echo_ignore_multicast;
    int echo_ignore_anycast;
    u32 ratemask[256 / 32];  // bit n (word n / 32, bit n % 32) set: type n is rate limited
    u32* ratemask_ptr;       // the "ratemask" entry's data: points at ratemask
};

struct ipv6_net_state {
    // The settings and their tables.
    ipv6_net_settings sysctl;
    ipv6_icmp_settings icmp;
    sysctl_header* ipv6_sysctls;   // "net/ipv6"
    sysctl_header* route_sysctls;  // "net/ipv6/route"
    sysctl_header* icmp_sysctls;   // "net/ipv6/icmp"

    // Per-device configuration (net/ipv6/addrconf.cpp): the "all" and "default" records.
    ipv6_dev_settings* conf_all;
    ipv6_dev_settings* conf_default;
    // Bumped on every address addition and removal (netconf and address dump sequence).
    atomic_t dev_addr_genid;

    // Counters (net/ipv6/af_inet6.cpp); the transports' blocks use the positions of
    // udp_counter (net/snmp.h).
    ipv6_stats_block* ipv6_stats;
    icmp6_stats_block* icmp6_stats;
    icmp6_msg_stats_block* icmp6_msg_stats;
    u32* udp6_stats;      // 9 entries
    u32* udplite6_stats;  // 9 entries

    // /proc/net entries of this namespace.
    proc_dir_entry* proc_dev_snmp6;  // the dev_snmp6 directory

    // Routes (net/ipv6/route.cpp, net/ipv6/ip6_fib.cpp): the serial number of the trees
    // (starts at 1), and the route code's state (net/ip6_fib.h), set while it runs.
    atomic_t fib6_sernum;
    struct fib6_net_state* fib6;
    // The generation of everything an output route lookup and its source choice read: the
    // trees (with their exceptions and entry lifetimes), the policy rules, the addresses and
    // their states, the address labels, the device settings and device events. Moved on by
    // ip6_route_state_changed at each such change; a remembered answer (ip6_sk_dst_lookup_memo)
    // holds only while it is unchanged. Read and written under no lock: one processor, no
    // kernel preemption, and a writer finishes its change before a sender runs again.
    u32 route_gen;

    // Neighbour discovery and ICMPv6 (net/ipv6/ndisc.cpp, net/ipv6/icmp.cpp): the control
    // sockets every message of theirs leaves from (the one processor's for ICMPv6).
    sock* ndisc_sk;
    sock* icmp_sk;
    sock* tcp_ctl_sk;  // TCPv6's replies for segments without a socket
    // The inet peers of IPv6 destinations: the per-destination ICMPv6 and redirect buckets.
    inet_peer_base* peers;

    // MLD (net/ipv6/mcast_proc.cpp): the control socket every MLD message leaves through and
    // the socket that addresses joining their group automatically use.
    sock* mld_control_sk;
    sock* mld_autojoin_sk;

    // Reassembly (net/ipv6/reassembly.cpp): the fragment directory and its settings' table.
    fqdir* frags_dir;
    sysctl_header* frags_header;
    sysctl_table* frags_table;

    // Address configuration (net/ipv6/addrconf.cpp, net/ipv6/addrlabel.cpp).

    // Segment Routing (net/ipv6/seg6.cpp, net/seg6.h).
    seg6_netns_state* seg6;
    // Multicast routing (net/ipv6/ip6mr.cpp, net/ip6mr.h): the single table (id 254), the
    // family-129 FIB notifier operations and the sequence of their slot and entry events.
    mr_table* mrt6;
    fib_notifier_ops* ip6mr_notifier_ops;
    u32 ip6mr_seq;

    // The end of the blocks.
};

}  // namespace varnu
