// What the multicast-routing files share beside the public header: the two locks, the entry
// messages of route netlink and their notifications.
#pragma once

#include <net/ipmr.h>
#include <varnu/spinlock.h>

namespace varnu {

struct fib_rule_family_ops;
struct net_device;
struct nlmsg_header;
struct nl_callback;
struct nl_ext_ack;

constexpr u8 IPMR_PROTO_IGMP = 2;

inline ipmr_mfc* to_ipmr(mr_mfc* c) { return reinterpret_cast<ipmr_mfc*>(c); }

inline mr_mfc* ipmr_find_entry(mr_table* mrt, u32 origin, u32 group, int parent)
{
    u32 key[2] = {group, origin};
    return mr_mfc_find_parent(mrt, key, parent);
}

// The entry that forwards a flow arriving on `dev` (null: none known): the exact one, else
// the shared-tree one of the device's slot for the group, or for any group.
inline mr_mfc* ipmr_find_flow(mr_table* mrt, u32 origin, u32 group, const net_device* dev)
{
    if (mr_mfc* c = ipmr_find_entry(mrt, origin, group, -1))
        return c;
    int vif = dev ? mr_find_vif(mrt, dev) : -1;
    if (vif < 0)
        return nullptr;
    u32 key[2] = {group, 0};
    return group ? mr_mfc_find_any(mrt, vif, key) : mr_mfc_find_any_parent(mrt, vif);
}

// Counts the packet on the entry and its parent slot and sends the copies; consumes the
// packet unless `local` (the caller then delivers it). The interface lock is held.
void ipmr_forward(net_namespace* net, mr_table* mrt, net_device* dev, skbuff* skb, mr_mfc* c, bool local);
// The family-128 rule operations every namespace registers.
const fib_rule_family_ops* ipmr_rules_template();

extern spinlock ipmr_mrt_lock;    // the interface lock: slot devices, entry parents and thresholds
extern spinlock ipmr_unres_lock;  // the unresolved queues, their counts and packet queues

// The 20-byte pseudo header in front of a queued route query.
constexpr unsigned IPV4_PSEUDO_LEN = 20;
// A queued route query (its pseudo header still in front) answered and sent to its requester:
// with the entry `c` that resolved it, or as an error message carrying `error` without one.
void ipmr_query_answer(net_namespace* net, mr_table* mrt, skbuff* skb, mr_mfc* c, int error);
// Whether a queued item is a route query rather than a packet.
inline bool ipmr_is_query(const skbuff* skb) { return (skb_network_header(skb)[0] >> 4) == 0; }
// One route message for an entry: 0 or -EMSGSIZE (nothing of it left in the buffer).
[[nodiscard]] int ipmr_route_msg_fill(mr_table* mrt, skbuff* skb, u32 portid, u32 seq, mr_mfc* c, int cmd,
                                      int flags);
// An entry's RTM_NEWROUTE / RTM_DELROUTE to group 6; never sleeps.
void ipmr_route_event(mr_table* mrt, mr_mfc* c, int cmd);
// The upcall `upcall` (data at its first byte) as a cache report to group 30; never sleeps.
void ipmr_cache_report(mr_table* mrt, const skbuff* upcall);
// The route-netlink handlers of family 128, and their registration.
int ipmr_nl_getroute(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
int ipmr_nl_newdelroute(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
int ipmr_nl_dumproute(skbuff* skb, nl_callback* cb);
int ipmr_nl_dumplink(skbuff* skb, nl_callback* cb);
void ipmr_netlink_register();

}  // namespace varnu
