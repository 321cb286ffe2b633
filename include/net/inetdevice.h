// IPv4 per-device state (net/ipv4/devinet.cpp): the device record `in_device`, its interface
// addresses `in_ifaddr`, the global local-address hash, the address notifier chains, the
// source-address selection rules, the 32 per-device settings `ipv4_conf_values` with their
// sysctl files (net/ipv4/devinet_conf.cpp), the address and netconf messages
// (net/ipv4/devinet_netlink.cpp) and the address ioctls.
//
// Lock rule: every change to a device's address list, the address hash and the device records
// runs under RTNL; readers walk lists and hash buckets under RCU. Unlinked addresses and the
// device pointer's reference are released after a grace period.
#pragma once

#include <uapi/varnu/if_addr.h>
#include <varnu/atomic.h>
#include <varnu/byteorder.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>
#include <varnu/types.h>
#include <varnu/netdevice.h>

struct netif_request;

namespace varnu {

struct net_device;
struct net_namespace;
struct neigh_params;
struct notifier_block;
struct nl_ext_ack;
struct nlmsg_header;
struct skbuff;
struct sysctl_header;
struct sysctl_table;
struct ipv4_mc_group;

// ---- per-device settings ----

// The values' numbers (1..32): value i is values[i - 1], its explicitly-set bit is 1 << (i - 1),
// and i is also its netlink link-information attribute type.
enum ipv4_conf_index : int {
    IPV4_CONF_FORWARDING = 1,
    IPV4_CONF_MC_FORWARDING,
    IPV4_CONF_PROXY_ARP,
    IPV4_CONF_ACCEPT_REDIRECTS,
    IPV4_CONF_SECURE_REDIRECTS,
    IPV4_CONF_SEND_REDIRECTS,
    IPV4_CONF_SHARED_MEDIA,
    IPV4_CONF_RP_FILTER,
    IPV4_CONF_ACCEPT_SOURCE_ROUTE,
    IPV4_CONF_BOOTP_RELAY,
    IPV4_CONF_LOG_MARTIANS,
    IPV4_CONF_TAG,
    IPV4_CONF_ARP_FILTER,
    IPV4_CONF_MEDIUM_ID,
    IPV4_CONF_DISABLE_XFRM,
    IPV4_CONF_DISABLE_POLICY,
    IPV4_CONF_FORCE_IGMP_VERSION,
    IPV4_CONF_ARP_ANNOUNCE,
    IPV4_CONF_ARP_IGNORE,
    IPV4_CONF_PROMOTE_SECONDARIES,
    IPV4_CONF_ARP_ACCEPT,
    IPV4_CONF_ARP_NOTIFY,
    IPV4_CONF_ACCEPT_LOCAL,
    IPV4_CONF_SRC_VALID_MARK,
    IPV4_CONF_PROXY_ARP_PVLAN,
    IPV4_CONF_ROUTE_LOCALNET,
    IPV4_CONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL,
    IPV4_CONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL,
    IPV4_CONF_IGNORE_ROUTES_WITH_LINKDOWN,
    IPV4_CONF_DROP_UNICAST_IN_L2_MULTICAST,
    IPV4_CONF_DROP_GRATUITOUS_ARP,
    IPV4_CONF_BC_FORWARDING,
};
static_assert(IPV4_CONF_BC_FORWARDING == IPV4_CONF_COUNT);

struct ipv4_conf_sysctl_set;

struct ipv4_conf_values {
    ipv4_conf_sysctl_set* sysctl;  // null while no files are registered
    s32 values[IPV4_CONF_COUNT];
    u32 explicit_set;  // bit i - 1: value i was set explicitly on this block
};

// A block's files: the registration and the private copy of the table (32 files, terminator).
struct ipv4_conf_sysctl_set {
    sysctl_header* header;
    sysctl_table* table;
};

inline int ipv4_conf_get(const ipv4_conf_values* c, int i) { return c->values[i - 1]; }
// Stores a value and marks it explicitly set.
inline void ipv4_conf_set(ipv4_conf_values* c, int i, int v)
{
    c->values[i - 1] = v;
    c->explicit_set |= 1u << (i - 1);
}
// Marks every value explicitly set: "default" changes no longer reach the block.
inline void ipv4_conf_set_all(ipv4_conf_values* c) { c->explicit_set = ~0u; }

// ---- the device record ----

struct in_device {
    net_device* device;  // referenced
    atomic_t ref_count;
    int is_dead;
    struct in_ifaddr* address_list;  // RCU; primaries first (decreasing scope), then secondaries
    ipv4_mc_group* group_list;       // RTNL
    ipv4_mc_group** group_hash;      // 512 buckets or null
    u32 group_count;
    ipv4_mc_group* delete_records;  // IGMPv3 delete records, under delete_records_lock, bottom halves off
    spinlock delete_records_lock;
    unsigned long v1_querier_until;
    unsigned long v2_querier_until;
    unsigned long query_max_delay;
    unsigned long query_interval;
    unsigned long query_response_interval;
    u8 robustness;
    u8 general_query_pending;
    u32 change_report_count;
    wheel_timer general_query_timer;
    wheel_timer change_report_timer;
    neigh_params* arp_parameters;
    ipv4_conf_values conf;
    rcu_head rcu;
};

inline int in_dev_conf(const in_device* d, int i) { return ipv4_conf_get(&d->conf, i); }

void in_dev_finish_destroy(in_device* in_dev);
inline void in_device_get(in_device* in_dev) { atomic_inc(&in_dev->ref_count); }
inline void in_device_put(in_device* in_dev)
{
    if (atomic_dec_and_test(&in_dev->ref_count))
        in_dev_finish_destroy(in_dev);
}

// The device's record under RCU (or RTNL), or null.
inline in_device* in_dev_of(const net_device* dev) { return dev->ip_state; }

// ---- interface addresses ----

constexpr unsigned ADDRESS_LABEL_SIZE = 16;

struct in_ifaddr {
    hlist_link hash_link;  // in inet_address_hash; both null while unhashed
    in_ifaddr* next;       // RCU
    in_device* in_dev;     // referenced
    rcu_head rcu;
    u32 local;    // network order, as all addresses here
    u32 address;  // peer of a point-to-point link, else the prefix's address
    u32 mask;
    u32 route_metric;
    u32 broadcast;
    u8 scope;
    u8 prefix_length;
    u32 flags;  // ADDRESS_*
    char label[ADDRESS_LABEL_SIZE];
    u32 valid_lifetime;  // seconds
    u32 preferred_lifetime;
    unsigned long created;  // ticks
    unsigned long updated;
};

// What a validator of a new address is given.
struct ipv4_address_validator_info {
    u32 address;
    in_device* in_dev;
    nl_ext_ack* extack;
};

// Address events of the notifier chains.
constexpr unsigned long INET_ADDRESS_UP = 1;
constexpr unsigned long INET_ADDRESS_DOWN = 2;

// The mask of a prefix length (network order).
constexpr u32 inet_prefix_mask(int prefix_length)
{
    return prefix_length ? cpu_to_be32(~0u << (32 - prefix_length)) : 0;
}
// Whether `addr` lies in the prefix of `ifa`.
inline bool inet_ifa_in_prefix(u32 addr, const in_ifaddr* ifa) { return ((addr ^ ifa->address) & ifa->mask) == 0; }
// Whether a and b share the prefix of `mask`.
inline bool inet_same_prefix(u32 a, u32 b, u32 mask) { return ((a ^ b) & mask) == 0; }

[[nodiscard]] in_device* in_device_create(net_device* dev);
[[nodiscard]] in_device* inetdev_by_index(net_namespace* n, int ifindex);
[[nodiscard]] in_ifaddr* in_ifaddr_alloc();
void in_ifaddr_free(in_ifaddr* ifa);
void in_ifaddr_free_after_rcu(in_ifaddr* ifa);
// Consumes the address whatever the result.
[[nodiscard]] int inet_address_insert(in_ifaddr* ifa, nlmsg_header* nlh, u32 portid, nl_ext_ack* extack);
void inet_address_delete(in_device* in_dev, in_ifaddr** link, int destroy, nlmsg_header* nlh, u32 portid);
void inet_set_address_lifetime(in_ifaddr* ifa, u32 valid, u32 preferred);
void inet_address_hash_insert(in_ifaddr* ifa);
void inet_address_hash_remove(in_ifaddr* ifa);
in_ifaddr* inet_address_hash_lookup(net_namespace* n, u32 local);
net_device* __ip_dev_find(net_namespace* n, u32 addr, bool take_ref);
inline net_device* ip_dev_find(net_namespace* n, u32 addr) { return __ip_dev_find(n, addr, true); }
u32 inet_select_addr(const net_device* dev, u32 dst, int scope);
u32 inet_confirm_addr(net_namespace* n, in_device* in_dev, u32 dst, u32 local, int scope);
int inet_address_on_link(in_device* in_dev, u32 a, u32 b);
in_ifaddr* inet_ifa_find_by_prefix(in_device* in_dev, u32 prefix, u32 mask);

int register_inetaddr_notifier(notifier_block* nb);
int unregister_inetaddr_notifier(notifier_block* nb);
int register_inetaddr_validator_notifier(notifier_block* nb);
int unregister_inetaddr_validator_notifier(notifier_block* nb);

// The device notifier's handler (registered by devinet_start_up).
int inet_device_event(notifier_block* nb, unsigned long event, void* ptr);

// ---- messages ----

// What the address message builders take besides the buffer and the address.
struct inet_address_fill_args {
    u32 portid;
    u32 seq;
    int event;
    unsigned flags;
    int netnsid;  // -1: none
    int ifindex;  // 0: no filter
};

[[nodiscard]] int inet_address_fill(skbuff* skb, const in_ifaddr* ifa, const inet_address_fill_args* args);
void inet_address_notify(int event, in_ifaddr* ifa, nlmsg_header* nlh, u32 portid);
[[nodiscard]] int inet_netconf_fill(skbuff* skb, int ifindex, const ipv4_conf_values* conf, u32 portid, u32 seq,
                                    int event, unsigned flags, int which);
void inet_netconf_notify(net_namespace* n, int event, int which, int ifindex, const ipv4_conf_values* conf);

// What a family's netconf requests are checked against: the shortest request, the attribute
// policy and the family's texts for the refusals.
struct nla_policy_entry;
struct nl_callback;
struct netconf_request_rules {
    int min_len;
    const nla_policy_entry* policy;
    const char* bad_get_header;
    const char* unsupported_attr;
    const char* bad_dump_header;
    const char* dump_trailing;
};
// The interface index a get request names (lenient or, for strict requests, only that
// attribute): 0, or -EINVAL with the rules' text, or the parse's error.
[[nodiscard]] int netconf_get_request_index(skbuff* in_skb, nlmsg_header* nlh, nl_ext_ack* extack,
                                            const netconf_request_rules* rules, int* ifindex);
// What a family's netconf dump walks: the devices by the namespace's index buckets (those
// with a record), then "all", then "default", each as one message of every value.
struct netconf_dump_source {
    int (*fill)(skbuff* skb, int ifindex, const void* conf, u32 portid, u32 seq, unsigned flags);
    const void* (*conf_of)(const net_device* dev);  // null: no record
    const void* all;
    const void* dflt;
    u32 generation;  // the dump's consistency sequence
};
// The walk, resumable from the callback's saved position: the dump's length so far.
int netconf_dump_walk(skbuff* skb, nl_callback* cb, net_namespace* n, const netconf_dump_source* src);
// A strict dump request carries the netconf header and nothing after it: 0 or -EINVAL.
[[nodiscard]] int netconf_dump_request_check(nl_callback* cb, const netconf_request_rules* rules);
[[nodiscard]] int inet_address_autojoin(net_namespace* n, bool join, const in_ifaddr* ifa);

// ---- settings files and ioctls ----

[[nodiscard]] int inet_conf_net_init(net_namespace* n);
void inet_conf_net_exit(net_namespace* n);
[[nodiscard]] int in_device_sysctl_add(in_device* in_dev);
void in_device_sysctl_remove(in_device* in_dev);
// The address ioctls 0x8914 to 0x891C on a request in kernel memory.
[[nodiscard]] int inet_address_ioctl(net_namespace* n, unsigned cmd, netif_request* ifr);
// Whether the interface request is one inet_address_ioctl serves (0x8914 only for an alias).
[[nodiscard]] bool inet_address_ioctl_wanted(unsigned cmd, const netif_request* ifr);
int inet_list_interface_addresses(net_device* dev, char __user* buf, int len, int size);
int inet_address_class_prefix(u32 addr);

// Start-up: pernet operations, routing-netlink handlers, the family's link operations, the
// interface-listing function, the device notifier and the lifetime work.
[[nodiscard]] int devinet_start_up();

}  // namespace varnu
