// IPv4's per-namespace state, embedded in net_namespace as `ipv4`.
//
// Each IPv4 subsystem keeps its block here; the blocks are zeroed with the namespace and filled
// by the subsystem's pernet_ops init, in the start-up order of the IPv4 registrations.
#pragma once

#include <varnu/atomic.h>
#include <varnu/types.h>
#include <varnu/list.h>
#include <varnu/rbtree.h>

struct ipv4_conf_values;
struct sysctl_header;
struct fib_table;
struct fib_rules_ops;
struct fib_notifier_ops;
struct inet_peer_base;
struct sock;

struct netns_ipv4 {
    // Addresses and per-device settings: the "all" and "default" blocks, their sysctl tables.

    // Input and output routes: the route generation, route settings.
    varnu::atomic_t route_generation;      // cached routes made under another value are stale
    varnu::atomic_t exception_generation;  // next-hop exceptions made under another value are reset
    varnu::atomic_t dev_addr_generation;   // random at creation

    // The forwarding table: its tables, rules, notifier operations.

    // Nexthop objects: the tree by id, the device hash (256 buckets), the change sequence
    // (never 0) and the last id given to a request without one.
    varnu::rb_root nexthop_tree;
    varnu::list_head* nexthop_devhash;
    varnu::u32 nexthop_seq;
    varnu::u32 nexthop_last_id;

    // ARP.

    // ICMP: its settings and per-CPU control sockets.

    // Identification and inet peers.

    // The end of the blocks.
};
