// IPv4 multicast routing: the control socket's options and ioctls (reached from the IPv4
// socket options and the raw socket ioctl), the cache of forwarding entries and the unresolved
// queue, the input operation of multicast input routes, the /proc listings and start-up.
#pragma once

#include <net/mroute_base.h>
#include <uapi/varnu/mroute.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct fib_rule;
struct net_namespace;
struct seq_file;
struct seq_operations;
struct skbuff;
struct sock;

constexpr u32 RT_TABLE_MROUTE_DEFAULT = 253;
constexpr u32 IPMR_TABLE_ID_MAX = 999999999;
constexpr unsigned IPMR_UNRES_LIFETIME = MR_UNRES_LIFETIME;
constexpr unsigned IPMR_ASSERT_INTERVAL = 750;  // 3 s between wrong-interface reports
constexpr unsigned IPMR_UNRES_QUEUE_MAX = MR_UNRES_QUEUE_MAX;
// Flows waiting for the daemon in one table. Every multicast flow a peer invents would
// otherwise hold an entry and an upcall for 10 s; past this many, new flows are dropped
// until earlier ones resolve or expire.
constexpr int IPMR_UNRES_ENTRIES_MAX = 64;

// A cache entry: the shared head, then the key.
struct ipmr_mfc {
    mr_mfc common;
    u32 mfc_mcastgrp;  // network order
    u32 mfc_origin;    // network order
};

// Level-0 options 200..212 and their reads: 0 or a negative error.
[[nodiscard]] int ipmr_sock_setopt(sock* sk, int optname, char __user* optval, unsigned optlen);
[[nodiscard]] int ipmr_sock_getopt(sock* sk, int optname, char __user* optval, int __user* optlen);
// MROUTE_IOC_VIF_COUNTERS and MROUTE_IOC_SG_COUNTERS; -ENOIOCTLCMD for any other command.
[[nodiscard]] int ipmr_counters_ioctl(sock* sk, int cmd, void __user* arg);
// The router-alert hook of a control socket: run when it gives up control or closes.
void ipmr_control_sock_destroyed(sock* sk);

// Tables of a namespace (routing netlink lock for creation).
mr_table* ipmr_table_get(net_namespace* net, u32 id);
// The tables in list order, for the shared dumps (mr_table_iter_fn).
mr_table* ipmr_table_next(net_namespace* net, mr_table* mrt);
[[nodiscard]] mr_table* ipmr_table_get_or_create(net_namespace* net, u32 id);

[[nodiscard]] int ipmr_vif_add(net_namespace* net, mr_table* mrt, const ipmr_vif_request* req, bool mrtsock);
[[nodiscard]] int ipmr_vif_delete(mr_table* mrt, int vifi, bool notify_gone, list_head* head);
[[nodiscard]] int ipmr_route_add(net_namespace* net, mr_table* mrt, const ipmr_route_request* req, bool mrtsock,
                                 int parent);
[[nodiscard]] int ipmr_route_delete(mr_table* mrt, const ipmr_route_request* req, int parent);
void ipmr_flush(mr_table* mrt, u32 flags);

// The control socket's start and stop without the router-alert chain (which the IPv4 socket
// options own): 0, -EADDRINUSE when the table is controlled.
[[nodiscard]] int ipmr_control_sock_start(mr_table* mrt, sock* sk);

// Whether a family-128 rule matches every packet and points at the default table.
bool ipmr_rule_default(const fib_rule* rule);
// The table a received packet is forwarded by: 0 with *mrt set, or the rules' error.
[[nodiscard]] int ipmr_fib_lookup(net_namespace* net, int iif, int oif, u32 mark, mr_table** mrt);

// The input operation of multicast input routes that may be forwarded; consumes the packet.
int ipmr_input(skbuff* skb);
// A route query's forwarding answer for a multicast destination, into the reply buffer after
// its route header `rtm`: 1 with the attributes added, 0 when the query waits for the daemon
// to resolve the flow (its copy is answered then, or with -ETIMEDOUT), or a negative error.
[[nodiscard]] int ipmr_route_query(net_namespace* net, skbuff* skb, u32 saddr, u32 daddr, void* rtm, u32 portid);
// A packet without entry waits on the unresolved entry of its flow (consumed in every case).
[[nodiscard]] int ipmr_cache_queue_unresolved(mr_table* mrt, int vifi, skbuff* skb, net_device* dev);
[[nodiscard]] int ipmr_upcall(mr_table* mrt, skbuff* pkt, int vifi, int assert_type);
void ipmr_unres_expire(wheel_timer* t);

// The /proc/net listings of the default table (private blocks: mr_vif_cursor, mr_mfc_cursor).
extern const seq_operations ipmr_vif_seq_ops;
extern const seq_operations ipmr_mfc_seq_ops;

// Per namespace: the default table and the /proc files; and their removal.
[[nodiscard]] int ipmr_namespace_init(net_namespace* net);
void ipmr_namespace_exit(net_namespace* net);
// Once, from IPv4's start-up: the entry cache, the per-namespace operations, the device notifier.
[[nodiscard]] int ip_mr_init();

}  // namespace varnu
