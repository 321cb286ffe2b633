// What the IPv6 multicast-routing files share beside the public header: the two locks, the
// flow lookups, and the steps the control side, forwarding and route netlink call in each
// other (net/ipv6/ip6mr.cpp, ip6mr_forward.cpp, ip6mr_netlink.cpp).
#pragma once

#include <net/ip6mr.h>
#include <net/ipv6.h>
#include <varnu/lock_guard.h>
#include <varnu/spinlock.h>

namespace varnu {

using ip6mr_bh_guard = lock_guard<spin_lock_bh, spin_unlock_bh>;

extern spinlock ip6mr_mrt_lock;    // the interface lock: slot devices, entry parents and thresholds
extern spinlock ip6mr_unres_lock;  // the unresolved queue, its count and the entries' packet queues

// The lookup key of a flow: group, then origin.
struct ip6mr_flow_key {
    in6_addr group;
    in6_addr origin;
};
static_assert(sizeof(ip6mr_flow_key) == 32);

inline mr_mfc* ip6mr_find_entry(mr_table* mrt, const in6_addr* origin, const in6_addr* group, int parent)
{
    ip6mr_flow_key key{*group, *origin};
    return mr_mfc_find_parent(mrt, &key, parent);
}

// The entry that forwards a flow arriving on `dev`: the exact one, else the shared-tree one
// of the device's highest slot for the group, or for any group.
inline mr_mfc* ip6mr_find_flow(mr_table* mrt, const in6_addr* origin, const in6_addr* group, const net_device* dev)
{
    if (mr_mfc* c = ip6mr_find_entry(mrt, origin, group, -1))
        return c;
    int mif = dev ? mr_find_vif(mrt, dev) : -1;
    if (mif < 0)
        return nullptr;
    ip6mr_flow_key key{*group, {}};
    return ipv6_addr_any(group) ? mr_mfc_find_any_parent(mrt, mif) : mr_mfc_find_any(mrt, mif, &key);
}

// The namespace's single table for the shared dumps (mr_table_iter_fn): after it, none.
mr_table* ip6mr_table_next(net_namespace* net, mr_table* mrt);

// Whether a queued item is a route query (its pseudo header has version 0) or a packet.
inline bool ip6mr_is_query(const skbuff* skb) { return (skb_network_header(skb)[0] >> 4) == 0; }

// Counts the packet on the entry and its parent slot and sends it to every output slot whose
// threshold its hop limit passes; consumes it. The interface lock is held.
void ip6mr_forward(net_namespace* net, mr_table* mrt, net_device* dev, skbuff* skb, mr_mfc* c);
// A queued route query answered: the 16 bytes after an error's code keep what the query held.
void ip6mr_query_answer(net_namespace* net, mr_table* mrt, skbuff* skb, mr_mfc* c, int error);
// An entry's RTM_NEWROUTE / RTM_DELROUTE to group 10; never sleeps.
void ip6mr_route_event(mr_table* mrt, mr_mfc* c, int cmd);
// The upcall `upcall` (data at its copied IPv6 header) as a cache report to group 31.
void ip6mr_cache_report(mr_table* mrt, const skbuff* upcall);

}  // namespace varnu
