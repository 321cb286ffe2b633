// IPv6 multicast routing: the control socket's options and ioctls (reached from the IPv6
// socket options and the raw IPv6 socket ioctl), the single table of a namespace with its
// interface slots, forwarding cache and unresolved queue, the input operation of multicast
// packets to be forwarded, route queries, the /proc listings and start-up.
#pragma once

#include <net/mroute_base.h>
#include <uapi/varnu/mroute6.h>
#include <varnu/compiler.h>
#include <varnu/socket.h>
#include <varnu/types.h>

namespace varnu {

struct net_namespace;
struct nl_callback;
struct seq_file;
struct seq_operations;
struct skbuff;
struct sock;

constexpr u32 RT6_TABLE_MROUTE_DEFAULT = 254;
constexpr unsigned IP6MR_UNRES_LIFETIME = MR_UNRES_LIFETIME;
constexpr unsigned IP6MR_ASSERT_INTERVAL = 750;  // 3 s between wrong-interface reports
constexpr unsigned IP6MR_UNRES_QUEUE_MAX = MR_UNRES_QUEUE_MAX;
// Flows waiting for the daemon at once; past this many, new flows are dropped until earlier
// ones resolve or expire (every flow a peer invents would otherwise hold an entry for 10 s).
constexpr int IP6MR_UNRES_ENTRIES_MAX = 64;
constexpr unsigned IP6MR_PSEUDO_LEN = 40;  // the pseudo header in front of a queued route query

// A cache entry: the shared head, then the key.
struct ip6mr_mfc {
    mr_mfc common;
    in6_addr mf6c_mcastgrp;
    in6_addr mf6c_origin;
};
inline ip6mr_mfc* to_ip6mr(mr_mfc* c) { return reinterpret_cast<ip6mr_mfc*>(c); }

// The namespace's table (null before its set-up and after its exit).
mr_table* ip6mr_table_get(net_namespace* net);

// Level-41 options 200..212 and their reads on a raw ICMPv6 socket: 0 or a negative error.
[[nodiscard]] int ip6mr_sock_setopt(sock* sk, int optname, char __user* optval, unsigned optlen);
[[nodiscard]] int ip6mr_sock_getopt(sock* sk, int optname, char __user* optval, int __user* optlen);
// MROUTE_IOC_VIF_COUNTERS and MROUTE_IOC_SG_COUNTERS; -ENOIOCTLCMD for any other command.
[[nodiscard]] int ip6mr_counters_ioctl(sock* sk, int cmd, void __user* arg);
// Gives up control of the table: 0 when `sk` held it, else -EACCES. Run by every raw IPv6
// socket's close.
int ip6mr_control_sock_close(sock* sk);
// Whether the namespace's table has a control socket.
bool mroute6_is_socket(net_namespace* net, const skbuff* skb);

[[nodiscard]] int ip6mr_mif_add(net_namespace* net, mr_table* mrt, const ip6mr_mif_request* req, bool mrtsock);
[[nodiscard]] int ip6mr_mif_delete(mr_table* mrt, int mifi, bool notify_gone, list_head* head);
[[nodiscard]] int ip6mr_route_add(net_namespace* net, mr_table* mrt, const ip6mr_route_request* req, bool mrtsock,
                                  int parent);
[[nodiscard]] int ip6mr_route_delete(mr_table* mrt, const ip6mr_route_request* req, int parent);
void ip6mr_flush(mr_table* mrt, u32 flags);

// The input operation for multicast packets to be forwarded (local delivery is the caller's):
// 0 or a negative error; the packet is consumed in every case.
int ip6mr_input(skbuff* skb);
// IPv6 input's hand-over of a received multicast packet to be forwarded; it owns the packet.
inline void ip6mr_rcv_forward(skbuff* skb) { (void)ip6mr_input(skb); }
// A route query's forwarding answer for the flow (saddr, daddr) arriving on the reply
// buffer's device, into the buffer after its route header `rtm`: 1 with the attributes added,
// 0 when the query waits for the daemon (its copy is answered then, or with -ETIMEDOUT), or a
// negative error. The addresses are the query's, not the route's: a multicast route is a
// prefix.
[[nodiscard]] int ip6mr_route_query(net_namespace* net, skbuff* skb, const in6_addr* saddr, const in6_addr* daddr,
                                    void* rtm, u32 portid);
// A packet without entry waits on the unresolved entry of its flow (consumed in every case).
[[nodiscard]] int ip6mr_cache_queue_unresolved(mr_table* mrt, int mifi, skbuff* skb, net_device* dev);
[[nodiscard]] int ip6mr_upcall(mr_table* mrt, skbuff* pkt, int mifi, int assert_type);
void ip6mr_unres_expire(wheel_timer* t);

// Route netlink family 129: the route dump.
int ip6mr_nl_dumproute(skbuff* skb, nl_callback* cb);

// The /proc/net listings of the table (private blocks: mr_vif_cursor, mr_mfc_cursor).
extern const seq_operations ip6mr_vif_seq_ops;
extern const seq_operations ip6mr_mfc_seq_ops;

[[nodiscard]] int ip6mr_namespace_init(net_namespace* net);
void ip6mr_namespace_exit(net_namespace* net);
// Once, from IPv6's start-up: the entry cache, the per-namespace operations, the device
// notifier and the route dump; ip6mr_unregister_all undoes it when a later step fails.
[[nodiscard]] int ip6mr_start();
void ip6mr_unregister_all();

}  // namespace varnu
