// Routing netlink: the handler registry per protocol family and message type, the dispatcher
// that the ROUTE kernel socket of every namespace runs for each request, the send helpers,
// link messages (net/core/rtnetlink_link.cpp), link changes with the link-type and
// per-family registries (net/core/rtnetlink_change.cpp) and statistics messages with the
// route attribute helpers (net/core/rtnetlink_stats.cpp).
//
// Lock rule: request handlers run under RTNL unless registered RTNL_HANDLER_UNLOCKED; dump
// handlers always do (RTNL is the ROUTE socket's dump mutex). The registry is written under
// RTNL and read under RCU.
#pragma once

#include <net/netlink.h>
#include <uapi/varnu/if_link.h>
#include <uapi/varnu/neighbour.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>

namespace varnu {

struct module;
struct skbuff;
struct net_device;
struct net_namespace;
struct dst;
struct sock;
struct nl_callback;

constexpr int RTNL_FAMILY_COUNT = 130;  // families 0..129
constexpr int RTNL_TYPE_SLOTS = RTM_TYPE_COUNT;
constexpr int RTNL_FAMILY_PACKET = 17;
constexpr int RTNL_FAMILY_BRIDGE = 7;

// ---- handler registry ----

using rtnl_request_fn = int (*)(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
using rtnl_dump_fn = int (*)(skbuff* skb, nl_callback* cb);

// The request handler is called without RTNL.
constexpr u32 RTNL_HANDLER_UNLOCKED = 1;

struct rtnl_handler {
    rtnl_request_fn request;
    rtnl_dump_fn dump;
    module* owner;
    u32 flags;
    rcu_head rcu;
};

[[nodiscard]] int rtnl_register_module(module* owner, int family, int type, rtnl_request_fn request,
                                       rtnl_dump_fn dump, u32 flags);
void rtnl_register_msg_handler(int family, int type, rtnl_request_fn request, rtnl_dump_fn dump, u32 flags);
int rtnl_unregister(int family, int type);
void rtnl_unregister_all(int family);

// The per-message handler of the ROUTE sockets' request loop.
int rtnl_dispatch_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
// The dump handler family 0 holds for types that every family may dump.
int rtnl_dump_every_family(skbuff* skb, nl_callback* cb);
// The buffer a link dump needs for the device with the largest message: 32-bit sizes.
u32 rtnl_link_dump_min_alloc(const nlmsg_header* nlh, net_namespace* n);
int rtnl_group_bind_check(net_namespace* n, int group);

// ---- sending ----
// The namespace's ROUTE kernel socket (null before it is made or after its release).
sock* rtnl_socket_of(const net_namespace* n);
int rtnl_unicast(skbuff* skb, net_namespace* n, u32 portid);
void rtnl_notify(skbuff* skb, net_namespace* n, u32 portid, u32 group, const nlmsg_header* nlh, gfp_t flags);
void rtnl_set_sk_err(net_namespace* n, u32 group, int error);
int rtnl_group_send(skbuff* skb, net_namespace* n, u32 portid, unsigned group, bool echo);
// The namespace of the peer id as seen from the socket's, referenced, if the socket may
// administer it; else an error pointer.
[[nodiscard]] net_namespace* rtnl_get_net_ns_capable(sock* sk, int netnsid);

// Start-up of routing netlink (from the netlink core's start-up).
int rtnl_start_up();

// ---- link types ----

struct rtnl_link_type_ops {
    list_head list;
    const char* kind;
    size_t priv_size;
    void (*setup)(net_device* dev);
    bool move_home_on_teardown;  // moved to the initial namespace instead of deleted
    unsigned data_max;           // highest type-data attribute (at most LINK_TYPE_DATA_MAX)
    const nla_policy_entry* data_policy;
    int (*validate)(nla_header** tb, nla_header** data, nl_ext_ack* extack);
    int (*new_link)(net_namespace* src, net_device* dev, nla_header** tb, nla_header** data, nl_ext_ack* extack);
    int (*change_link)(net_device* dev, nla_header** tb, nla_header** data, nl_ext_ack* extack);
    void (*delete_link)(net_device* dev, list_head* head);
    size_t (*data_size)(const net_device* dev);
    int (*fill_data)(skbuff* skb, const net_device* dev);
    size_t (*xstats_size)(const net_device* dev);
    int (*fill_xstats)(skbuff* skb, const net_device* dev);
    unsigned (*tx_queue_count)();
    unsigned (*rx_queue_count)();
    unsigned slave_data_max;  // at most LINK_SLAVE_DATA_MAX
    const nla_policy_entry* slave_data_policy;
    int (*change_slave)(net_device* master, net_device* dev, nla_header** tb, nla_header** data,
                        nl_ext_ack* extack);
    size_t (*slave_data_size)(const net_device* master, const net_device* dev);
    int (*fill_slave_data)(skbuff* skb, const net_device* master, const net_device* dev);
    net_namespace* (*link_namespace)(const net_device* dev);
    size_t (*link_xstats_size)(const net_device* dev, int attr);
    int (*fill_link_xstats)(skbuff* skb, const net_device* dev, int* prividx, int attr);
};

[[nodiscard]] int rtnl_link_register(rtnl_link_type_ops* ops);
[[nodiscard]] int __rtnl_link_register(rtnl_link_type_ops* ops);
void rtnl_link_unregister(rtnl_link_type_ops* ops);
void __rtnl_link_unregister(rtnl_link_type_ops* ops);
const rtnl_link_type_ops* rtnl_link_type_find(const char* kind);
int rtnl_delete_link(net_device* dev);

// ---- per-family link data ----

struct rtnl_af_ops {
    list_head list;
    int family;
    int (*fill)(skbuff* skb, const net_device* dev, u32 ext_filter_mask);
    size_t (*size)(const net_device* dev, u32 ext_filter_mask);
    int (*validate)(const net_device* dev, const nla_header* attr);
    int (*set)(net_device* dev, const nla_header* attr);
    int (*fill_stats)(skbuff* skb, const net_device* dev);
    size_t (*stats_size)(const net_device* dev);
};

void rtnl_af_register(rtnl_af_ops* ops);
void rtnl_af_unregister(rtnl_af_ops* ops);

// ---- link messages ----

// Attributes 0..LINK_ATTR_MAX of link requests; 0..LINK_INFO_MAX of the link-information nest.
extern const nla_policy_entry* const rtnl_link_policy;
extern const nla_policy_entry* const rtnl_link_info_policy;

// The link header of a message about the device: family 0, its type, index and flags as user
// space sees them, and the changed flag bits.
void rtnl_link_header_set(rtnl_link_header* ifm, const net_device* dev, u32 change);
int rtnl_link_fill(skbuff* skb, net_device* dev, net_namespace* src_net, int type, u32 pid, u32 seq, u32 change,
                   unsigned flags, u32 ext_filter_mask, u32 event, const int* new_nsid, int new_ifindex,
                   int tgt_netnsid, gfp_t gfp);
// An upper bound of the payload of the device's link message.
u32 rtnl_link_msg_size(const net_device* dev, u32 ext_filter_mask);
int rtnl_link_get(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
int rtnl_link_dump(skbuff* skb, nl_callback* cb);
skbuff* rtnl_link_msg_build(int type, net_device* dev, u32 change, u32 event, gfp_t flags, const int* new_nsid,
                            int new_ifindex);
void rtnl_link_msg_send(skbuff* skb, net_device* dev, gfp_t flags);
void rtnl_link_msg_event(int type, net_device* dev, u32 change, u32 event, gfp_t flags, const int* new_nsid,
                         int new_ifindex);
// What the device core calls when a registered device appears or changes.
void rtnl_link_msg_notify(int type, net_device* dev, u32 change, gfp_t flags);
void rtnl_link_msg_notify_newnet(int type, net_device* dev, u32 change, gfp_t flags, int new_nsid,
                                 int new_ifindex);
const rtnl_link_type_ops* rtnl_link_kind_lookup(const nla_header* linkinfo);
int rtnl_check_netns_attrs(nla_header** tb, nl_ext_ack* extack);
int rtnl_netdev_notifier_register();

// ---- link changes ----

constexpr int RTNL_LINK_MODIFIED = 1;
constexpr int RTNL_LINK_NOTIFY = 3;

[[nodiscard]] net_namespace* rtnl_link_get_net(net_namespace* src, nla_header** tb);
int rtnl_nla_parse_ifla(nla_header** tb, const nla_header* head, int len, nl_ext_ack* extack);
[[nodiscard]] net_device* rtnl_create_link(net_namespace* n, const char* name, u8 name_assign_type,
                                           const rtnl_link_type_ops* ops, nla_header** tb, nl_ext_ack* extack);
int rtnl_configure_link(net_device* dev, const rtnl_link_header* ifm);
int rtnl_link_new_entry(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
int rtnl_link_set_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
int rtnl_link_del_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);

// ---- statistics and route attributes ----

int rtnl_stats_get_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
int rtnl_stats_dump(skbuff* skb, nl_callback* cb);
int rtnl_stats_fill(skbuff* skb, net_device* dev, u32 pid, u32 seq, unsigned flags, u32 filter_mask, int* idxattr,
                    int* prividx);
int rtnl_put_cacheinfo(skbuff* skb, const dst* d, u32 id, long expires, u32 error);
int rtnetlink_put_metrics(skbuff* skb, const u32* metrics);

// ---- forwarding-database and bridge link messages (family 7) ----

// One forwarding entry's whole message (header, neighbour header, address, VLAN id).
constexpr u32 FDB_ENTRY_MSG_TOTAL = 48;

int rtnl_fdb_add_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
int rtnl_fdb_del_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
int rtnl_fdb_get_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
int rtnl_fdb_dump(skbuff* skb, nl_callback* cb);
// The filters of a request in the old form (a neighbour or link header): bridge and port index.
int rtnl_fdb_dump_legacy_header(const nlmsg_header* nlh, int* br_idx, int* port_idx, nl_ext_ack* extack);
int rtnl_bridge_link_dump(skbuff* skb, nl_callback* cb);
int rtnl_bridge_setlink_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
int rtnl_bridge_dellink_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
void rtnl_fdb_register_handlers();

// An entry message (flags: self, type 0) with the address and, unless 0, the VLAN id.
int rtnl_fdb_fill_entry(skbuff* skb, const net_device* dev, const u8* addr, u16 vid, u32 portid, u32 seq, int type,
                        unsigned flags, u16 state);
// Sends an entry message to the neighbour group of the device's namespace (never sleeps).
void rtnl_fdb_notify_entry(net_device* dev, const u8* addr, u16 vid, int type, u16 state);
// The address-list table of devices without a forwarding database of their own.
int ndo_dflt_fdb_add(nbr_msg* ndm, nla_header** tb, net_device* dev, const u8* addr, u16 vid, u16 flags);
int ndo_dflt_fdb_del(nbr_msg* ndm, nla_header** tb, net_device* dev, const u8* addr, u16 vid);
int ndo_dflt_fdb_dump(skbuff* skb, nl_callback* cb, net_device* dev, net_device* filter_dev, int* idx);

using bridge_vlan_fill_fn = int (*)(skbuff* skb, net_device* dev, u32 filter_mask);
// A bridge link message for drivers without a richer one: the port flags in `mask` are
// reported from `flags`; mode 0xffff is left out.
int ndo_dflt_bridge_getlink(skbuff* skb, u32 pid, u32 seq, net_device* dev, u16 mode, u32 flags, u32 mask,
                            int nlflags, u32 filter_mask, bridge_vlan_fill_fn vlan_fill);
// Sends the device's bridge link message to the link group (never sleeps).
int rtnl_bridge_link_notify(net_device* dev);

// ---- helpers shared by the rtnetlink files ----

// Marks the first message a dump wrote into this buffer (from `first_offset`) when the walked
// list changed since the previous part.
void rtnl_dump_mark_consistency(skbuff* skb, nl_callback* cb, unsigned first_offset);
// The per-family operations, registration order (RTNL to write, RCU to read).
extern list_head rtnl_af_list;

// The link header of a request, or null when the message is too short for one.
inline rtnl_link_header* rtnl_link_header_of(const nlmsg_header* nlh)
{
    if (nlmsg_payload_len(nlh) < int(sizeof(rtnl_link_header)))
        return nullptr;
    return static_cast<rtnl_link_header*>(nlmsg_payload(nlh));
}
// The attributes after a payload header of `hdrlen` bytes.
inline const nla_header* rtnl_attrs_after(const nlmsg_header* nlh, int hdrlen)
{
    return reinterpret_cast<const nla_header*>(static_cast<const u8*>(nlmsg_payload(nlh)) + nla_round(hdrlen));
}
inline int rtnl_attrs_len(const nlmsg_header* nlh, int hdrlen)
{
    return nlmsg_payload_len(nlh) - nla_round(hdrlen);
}
// A dump's walk over the namespace's devices by interface-index bucket, resuming where the
// last part stopped: cb->args[0] the bucket, args[1] the device's position in it, args[2] the
// per-device position (reset when a device is done). `seq` gives cb->seq for each bucket (the
// consistency mark); `one(dev, &cb->args[2])` dumps from that position and returns < 0 once
// the buffer is full (positions are then kept). The first error, or 0 when every device is out.
// (Templated on the records so that this header needs neither's definition.)
template <typename Seq, typename One, typename Ns = net_namespace, typename Dev = net_device,
          typename Cb = nl_callback>
int rtnl_dump_devices_by_index(Ns* n, Cb* cb, Seq seq, One one)
{
    constexpr unsigned buckets = sizeof(n->dev_index_head) / sizeof(n->dev_index_head[0]);
    unsigned h = unsigned(cb->args[0]);
    long s_idx = cb->args[1];
    for (; h < buckets; h++, s_idx = 0) {
        long idx = 0;
        cb->seq = seq();
        for (Dev* dev : hlist_entries(&n->dev_index_head[h], &Dev::index_hash_link)) {
            if (idx < s_idx) {
                idx++;
                continue;
            }
            if (idx > s_idx)
                cb->args[2] = 0;
            const int err = one(dev, &cb->args[2]);
            if (err < 0) {
                cb->args[0] = long(h);
                cb->args[1] = idx;
                return err;
            }
            idx++;
        }
        cb->args[2] = 0;
        cb->args[1] = 0;
    }
    cb->args[0] = long(h);
    cb->args[1] = 0;
    return 0;
}

// A tick count as the address messages' cache information carries it: hundredths of a second
// from boot (the tick counter starts 300 seconds before zero), in 32-bit arithmetic.
inline u32 rtnl_cacheinfo_stamp(unsigned long t) { return (u32(t) * 100u + 7500000u) / 250u; }
// Every buffer for one message of `payload` bytes: the header-aligned total.
constexpr u32 rtnl_msg_total(u32 payload) { return nlmsg_space(payload); }

}  // namespace varnu
