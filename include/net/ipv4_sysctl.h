// IPv4's settings under /proc/sys/net/ipv4 (net/ipv4/sysctl_net_ipv4.cpp): the table shared
// by the whole system, registered once with the initial namespace, and the per-namespace
// table every namespace gets a copy of, pointing at its own values.
#pragma once

#include <varnu/types.h>
#include <varnu/uaccess.h>

namespace varnu {

struct net_namespace;
struct pernet_ops;
struct sysctl_table;

// System-wide values of the global table (the transports read them).
extern int sysctl_tcp_max_orphans;
extern unsigned long sysctl_tcp_mem[3];  // pages: no pressure, pressure, hard limit
extern int sysctl_tcp_low_latency;
// "udp_mem" is UDP's (net/udp.h: sysctl_udp_mem, pages, as tcp_mem).
extern unsigned sysctl_fib_sync_mem;

extern sysctl_table ipv4_global_sysctl_table[];
extern sysctl_table ipv4_net_sysctl_table[];

// The namespace's table and reserved-ports bitmap: 0 or -ENOMEM; the exit undoes both.
[[nodiscard]] int ipv4_sysctl_net_init(net_namespace* net);
void ipv4_sysctl_net_exit(net_namespace* net);
extern pernet_ops ipv4_sysctl_pernet_ops;
// Start-up: the global table, then the per-namespace operations; 0 or -ENOMEM (the global
// table is taken back when the second step fails).
[[nodiscard]] int ipv4_sysctl_start_up();

// Stores a new local port range under its lock (warning once per namespace about ends of
// the same parity).
void set_local_port_range(net_namespace* net, const int range[2]);

// The settings with handlers of their own (the generic handler signature).
#define IPV4_SYSCTL_HANDLER(name) \
    [[nodiscard]] int name(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
IPV4_SYSCTL_HANDLER(ipv4_sysctl_local_port_range);
IPV4_SYSCTL_HANDLER(ipv4_sysctl_unprivileged_port_start);
IPV4_SYSCTL_HANDLER(ipv4_sysctl_ping_group_range);
IPV4_SYSCTL_HANDLER(ipv4_sysctl_congestion_control);
IPV4_SYSCTL_HANDLER(ipv4_sysctl_tfo_blackhole_timeout);
IPV4_SYSCTL_HANDLER(ipv4_sysctl_multipath_hash_policy);
IPV4_SYSCTL_HANDLER(ipv4_sysctl_forward_update_priority);
IPV4_SYSCTL_HANDLER(ipv4_sysctl_tcp_early_demux);
IPV4_SYSCTL_HANDLER(ipv4_sysctl_udp_early_demux);
#undef IPV4_SYSCTL_HANDLER

}  // namespace varnu
