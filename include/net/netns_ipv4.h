// IPv4's per-namespace state, embedded in net_namespace as `ipv4`.
//
// Each IPv4 subsystem keeps its block here; the blocks are zeroed with the namespace and filled
// by the subsystem's pernet_ops init, in the start-up order of the IPv4 registrations.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct ipv4_conf_values;
struct sysctl_header;
struct fib_table;
struct fib_rules_ops;
struct fib_notifier_ops;
struct inet_peer_base;
struct sock;

struct netns_ipv4 {
    // Addresses and per-device settings: the "all" and "default" blocks, their sysctl tables.
    ipv4_conf_values* devconf_all;
    ipv4_conf_values* devconf_default;
    sysctl_header* forward_header;  // "net/ipv4/ip_forward"
    u32 address_generation;         // bumped on every address insertion and deletion

    // Input and output routes: the route generation, route settings.

    // The forwarding table: its tables, rules, notifier operations.

    // ARP.

    // ICMP: its settings and per-CPU control sockets.

    // Identification and inet peers.

    // The end of the blocks.
};

}  // namespace varnu
