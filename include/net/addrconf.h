// IPv6 address configuration: the device and address records' life (net/ipv6/addrconf.cpp),
// the lookups other IPv6 code asks whether an address is local with, the address notifier
// chains and the fallback service record (net/ipv6/addrconf_core.cpp), and the per-device
// configuration's directories and netconf messages (net/ipv6/addrconf_conf.cpp).
//
// Functions that change records assert RTNL ("RTNL: assertion failed at %s (%d)", once per
// site, then go on).
#pragma once

#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <varnu/gfp.h>
#include <varnu/types.h>

namespace varnu {

struct net_device;
struct net_namespace;
struct nl_callback;
struct nl_ext_ack;
struct nla_header;
struct workqueue;
struct nlmsg_header;
struct notifier_block;
struct skbuff;

// Address events of the notifier chains (the inet6_ifaddr, or for the validator chain an
// in6_validator_info, is the data).
constexpr unsigned long INET6_ADDRESS_UP = 1;    // NETDEV_UP
constexpr unsigned long INET6_ADDRESS_DOWN = 2;  // NETDEV_DOWN

// The default metric of prefix routes.
constexpr u32 IP6_RT_PRIO_ADDRCONF = 256;

// ---- device records ----

// The router-solicitation timer's handler (the address configuration code's).
void addrconf_rs_tick(wheel_timer* timer);

[[nodiscard]] inet6_dev* inet6_dev_create(net_device* dev);
// The device's record, created when missing; MLD starts on it when the device is up.
[[nodiscard]] inet6_dev* inet6_dev_find_or_create(net_device* dev);
// The first link-scope address of the device whose flags share no bit with `banned`: 0 and
// the address, or -EADDRNOTAVAIL.
[[nodiscard]] int inet6_dev_first_linklocal(net_device* dev, in6_addr* out, u32 banned_flags);

// ---- address records ----

constexpr unsigned IN6_ADDR_HSIZE = 256;
// The namespace-wide address hash (RCU readers; writers under addrconf_hash_lock).
extern hlist_head addrconf_hash[IN6_ADDR_HSIZE];
extern spinlock addrconf_hash_lock;
[[nodiscard]] u32 inet6_addr_hash(const net_namespace* n, const in6_addr* addr);

// The steps of creation and deletion on the namespace hash and the device list: insertion
// (-EEXIST for the same address on the same device of the namespace; the same address may
// sit on other devices), removal, and the device list's order (decreasing source scope,
// newest first within a scope; the caller holds the device record's lock).
[[nodiscard]] int inet6_ifaddr_hash_insert(inet6_ifaddr* ifp);
void inet6_ifaddr_hash_remove(inet6_ifaddr* ifp);
void inet6_ifaddr_dev_list_insert(inet6_dev* idev, inet6_ifaddr* ifp);

// A referenced new address, or -EADDRNOTAVAIL, -ENODEV, -EACCES, -ENOBUFS, -EEXIST or the
// validator's or the host route's error.
[[nodiscard]] inet6_ifaddr* inet6_ifaddr_create(inet6_dev* idev, ifa6_config* cfg, bool can_block,
                                                nl_ext_ack* extack);

// 1 when the address is configured in the namespace, else 0 (see the device rule in
// net/ipv6/addrconf_core.cpp).
[[nodiscard]] int ipv6_chk_addr_and_flags(net_namespace* n, const in6_addr* addr, const net_device* dev,
                                          bool skip_dev_check, int strict, u32 banned_flags);
[[nodiscard]] int ipv6_chk_addr(net_namespace* n, const in6_addr* addr, const net_device* dev, int strict);
// The first matching record, referenced, or null.
[[nodiscard]] inet6_ifaddr* inet6_ifaddr_lookup(net_namespace* n, const in6_addr* addr, net_device* dev,
                                                int strict);
// Whether some address of the device shares the first `prefix_length` bits with `addr`.
[[nodiscard]] bool ipv6_chk_custom_prefix(const in6_addr* addr, unsigned prefix_length, net_device* dev);
// Whether `addr` lies in the prefix (of its own length) of some address of the device.
[[nodiscard]] bool ipv6_chk_prefix(const in6_addr* addr, net_device* dev);

// ---- notifier chains ----

int register_inet6addr_notifier(notifier_block* nb);
int unregister_inet6addr_notifier(notifier_block* nb);
int inet6addr_notifier_call_chain(unsigned long event, void* data);
int register_inet6addr_validator_notifier(notifier_block* nb);
int unregister_inet6addr_validator_notifier(notifier_block* nb);
int inet6addr_validator_notifier_call_chain(unsigned long event, void* data);

// ---- per-device configuration ----

// Registers net/ipv6/conf/<name> over `conf`; 0 or -ENOBUFS.
[[nodiscard]] int addrconf_conf_dir_register(net_namespace* n, const char* name, inet6_dev* idev,
                                             ipv6_dev_settings* conf);
void addrconf_conf_dir_unregister(net_namespace* n, ipv6_dev_settings* conf, int ifindex);
// The device's neighbour directory, then its configuration directory; -EINVAL for the
// names "all" and "default".
[[nodiscard]] int addrconf_dev_conf_dir_register(inet6_dev* idev);
void addrconf_dev_conf_dir_unregister(inet6_dev* idev);
[[nodiscard]] int addrconf_net_init(net_namespace* n);
void addrconf_net_exit(net_namespace* n);
// The two as per-namespace operations (registered by the family's start-up).
struct pernet_ops;
extern pernet_ops addrconf_conf_pernet_ops;

// netconf kinds: the attribute announced; -1 all four, 0 none.
constexpr int NETCONF_KIND_ALL = -1;
constexpr int NETCONF_KIND_NONE = 0;
void inet6_netconf_notify(net_namespace* n, int type, int kind, int ifindex, const ipv6_dev_settings* conf);
int inet6_netconf_get(skbuff* in_skb, nlmsg_header* nlh, nl_ext_ack* extack);
int inet6_netconf_dump(skbuff* skb, nl_callback* cb);

// The device change of the forwarding handlers: forwarding turned on or off.
void addrconf_forwarding_apply(inet6_dev* idev);
// The device's "disable_ipv6" changed: the device-event handler takes it down or up.
void addrconf_disable_apply(inet6_dev* idev);

// ---- address configuration (the addressing code adds its declarations here) ----

// Address configuration's step of the family's start-up, and its undo (net/ipv6/addrconf.cpp).
[[nodiscard]] int addrconf_start_up();
void addrconf_shut_down();
// Its first half: the label tables, the address and link dumps, the link block.
[[nodiscard]] int addrconf_messages_start_up();
void addrconf_messages_shut_down();

// Address labels (net/ipv6/addrlabel.cpp): one entry of a namespace's table. The table is kept
// most specific first; readers walk it under RCU.
struct addrlabel_entry {
    in6_addr prefix;    // bits beyond the length clear
    int prefix_length;
    int ifindex;        // 0: every device
    u32 type_filter;    // 0, IPV6_ADDR_MAPPED, IPV6_ADDR_COMPATV4 or IPV6_ADDR_LOOPBACK
    u32 label;
    list_head link;
    rcu_head rcu;
};

// A new entry with its filter derived from the prefix, or null with -EINVAL or -ENOMEM.
[[nodiscard]] addrlabel_entry* addrlabel_entry_alloc(const in6_addr* prefix, int prefix_length, int ifindex,
                                                     u32 label, int* err);
// 0, or -EEXIST for an entry of the same prefix, length and device without `replace`; the
// table takes the entry on success.
[[nodiscard]] int addrlabel_insert(net_namespace* n, addrlabel_entry* e, bool replace);
// 0 or -ESRCH.
[[nodiscard]] int addrlabel_remove(net_namespace* n, const in6_addr* prefix, int prefix_length, int ifindex);
// The label of an address of type `type` (ipv6_addr_type) on device `ifindex`; 0xffffffff
// when no entry covers it.
[[nodiscard]] u32 addrlabel_lookup(net_namespace* n, const in6_addr* addr, int type, int ifindex);
[[nodiscard]] u32 addrlabel_table_seq(net_namespace* n);
// The per-namespace tables and the label messages' handlers.
[[nodiscard]] int addrlabel_start_up();
void addrlabel_shut_down();

// Interface identifiers (net/ipv6/addrconf_iid.cpp). The stable-privacy identifier of attempt
// `dad_count` into bytes 8..15 of *addr (the prefix in bytes 0..7 is hashed): 0, or -1 without
// a secret on the device or in "default", or once "idgen_retries" attempts gave reserved ones.
[[nodiscard]] int addrconf_stable_iid(in6_addr* addr, u8 dad_count, const inet6_dev* idev);
// Draws a new random identifier for the device's temporary addresses.
void addrconf_random_iid_refresh(inet6_dev* idev);

// Address and link messages (net/ipv6/addrconf_netlink.cpp).
struct seq_file;
// What one address message is built with.
struct inet6_fill_args {
    u32 portid;
    u32 seq;
    int event;  // RTM_NEWADDR or RTM_DELADDR
    u16 flags;  // netlink flags
    int netnsid;  // the target namespace's id, -1 when none
    int ifindex;  // the dump's device filter, 0 none
};
// The largest address message, and the IPv6 block of a link message.
constexpr u32 ADDRCONF_ADDRESS_MSG_SIZE = 100;
constexpr u32 ADDRCONF_LINK_BLOCK_SIZE = 616;
constexpr u32 ADDRCONF_LINK_MSG_SIZE = 732;
// Lifetimes left at `now`: a permanent address with infinite preferred lifetime reports both
// infinite; otherwise finite ones lose the whole seconds since `updated`, not below 0.
void addrconf_remaining_lifetimes(u32 flags, u32 valid, u32 preferred, unsigned long updated, unsigned long now,
                                  u32* valid_out, u32* preferred_out);
// One address message at the buffer's tail; -EMSGSIZE (and the buffer as it was) when full.
[[nodiscard]] int addrconf_fill_address(skbuff* skb, inet6_ifaddr* ifa, const inet6_fill_args* args);
// The address and peer of a request from attributes 1 (IFA_ADDRESS) and 2 (IFA_LOCAL): both
// present and different, 2 is the address and 1 the peer; -EINVAL with neither.
[[nodiscard]] int addrconf_request_address(nla_header* addr, nla_header* local, in6_addr* out, in6_addr* peer);
// The flags a request may set (optimistic never).
[[nodiscard]] u32 addrconf_request_flags(u32 flags);
// The 51 settings of the link block, times in milliseconds.
void addrconf_settings_array(const ipv6_dev_settings* c, s32* out);
// The IPv6 block's attributes (the caller opens the nest); counters unless the filter skips them.
[[nodiscard]] int addrconf_fill_link_block(skbuff* skb, inet6_dev* idev, u32 ext_filter_mask);
// The link-family operations: 0, -ENODATA without a record, -EMSGSIZE; the block's size.
int addrconf_fill_link_af(skbuff* skb, const net_device* dev, u32 ext_filter_mask);
size_t addrconf_link_af_size(const net_device* dev, u32 ext_filter_mask);
// The address dumps of family 10 (RTM_GETADDR unicast addresses, RTM_GETMULTICAST groups,
// RTM_GETANYCAST anycast records), the link dump (RTM_GETLINK:
// the devices with an IPv6 record), and one link message of a device's record.
int addrconf_rtm_dump(skbuff* skb, nl_callback* cb);
int addrconf_link_dump(skbuff* skb, nl_callback* cb);
[[nodiscard]] int addrconf_fill_link(skbuff* skb, inet6_dev* idev, u32 portid, u32 seq, int event, u16 nlflags);
// A link message to the IPv6 interface-information group; failures set the group's error.
void addrconf_link_announce(int event, inet6_dev* idev);
[[nodiscard]] int addrconf_netlink_start_up();
void addrconf_netlink_shut_down();
// The link-family validation of the IPv6 block a link request carries (token, generation
// mode): 0, -EAFNOSUPPORT for a device without a record, -EINVAL, or the parse error.
int addrconf_validate_link_af(const net_device* dev, const nla_header* attr);
// The lifetimes of a user's address: an infinite valid lifetime makes the address permanent
// and its prefix route unexpiring; finite ones are capped, and the route expires with the
// valid one (in route clock units); preferred 0 makes it deprecated.
struct user_lifetimes {
    u32 valid;
    u32 preferred;
    u32 flags;  // IFA6_F_PERMANENT, IFA6_F_DEPRECATED
    bool route_expires;
    unsigned long route_clock;
};
// 0, or -EINVAL for a valid lifetime of 0 or a preferred one above it.
[[nodiscard]] int addrconf_user_lifetimes(u32 valid, u32 preferred, user_lifetimes* out);
// /proc/net/if_inet6: the walk keeps its bucket and its place in it between reads (the file's
// private block starts with the namespace, as every namespace file's does).
struct seq_operations;
struct if6_walk_state {
    net_namespace* net;
    int bucket;
    int offset;
};
extern const seq_operations if6_seq_ops;
// The file in every namespace: the family's start-up step and its undo.
[[nodiscard]] int if6_proc_init();
void if6_proc_exit();
// One line of /proc/net/if_inet6.
void addrconf_if_inet6_show(seq_file* seq, const inet6_ifaddr* ifa);

// Router-advertised prefixes: the prefix-information option as the wire carries it.
struct prefix_info_option {
    u8 type;
    u8 length;
    u8 prefix_length;
    u8 flags;            // PREFIX_OPT_*
    u32 valid_lifetime;  // network order, seconds
    u32 preferred_lifetime;
    u32 reserved;
    in6_addr prefix;
};
static_assert(sizeof(prefix_info_option) == 32);
constexpr u8 PREFIX_OPT_ONLINK = 0x80;
constexpr u8 PREFIX_OPT_AUTONOMOUS = 0x40;
// Why an option is ignored (addrconf_prefix_option_check).
constexpr int PREFIX_OPT_SHORT = 1;
constexpr int PREFIX_OPT_NOT_GLOBAL = 2;
constexpr int PREFIX_OPT_BAD_LIFETIME = 3;
// 0 with the option in *out, or the reason it is ignored.
[[nodiscard]] int addrconf_prefix_option_check(const u8* opt, int len, const prefix_info_option** out);
// One prefix message (type 52) at the buffer's tail; -EMSGSIZE when full.
[[nodiscard]] int addrconf_fill_prefix(skbuff* skb, int ifindex, const prefix_info_option* pinfo, u32 portid, u32 seq,
                                       int event, u16 nlflags);

// Duplicate address detection and router solicitation (net/ipv6/addrconf_dad.cpp).
// Whether the device takes router advertisements: a forwarding one only with "accept_ra" 2.
[[nodiscard]] bool addrconf_accepts_ra(const inet6_dev* idev);
// Whether an address with `flags` goes without probes on the device (loopback or no-ARP
// devices, "accept_dad" below 1 in both "all" and the device, not tentative, or no-DAD).
[[nodiscard]] bool addrconf_dad_skipped(const inet6_dev* idev, u32 flags);
// The delay before the first probe: 0 for an optimistic address, else uniform below
// "router_solicitation_delay".
[[nodiscard]] unsigned long addrconf_dad_delay(const inet6_dev* idev, u32 flags);
// The probes' nonce: 6 random bytes, not all zero, with enhanced DAD; else 0.
[[nodiscard]] u64 addrconf_dad_nonce(const inet6_dev* idev);
// Whether a link-scope address that passed DAD is the device's only usable link-local one
// (no other link-scope record is permanent and neither tentative, optimistic nor failed).
[[nodiscard]] bool addrconf_only_usable_linklocal(inet6_dev* idev, const inet6_ifaddr* ifa);

// Arms the router-solicitation timer `delay` ticks from now (a reference for the timer when
// it was idle).
void addrconf_rs_arm(inet6_dev* idev, unsigned long delay);
// Sends the first solicitation from `lladdr` to all routers and starts the backoff.
void addrconf_rs_start(inet6_dev* idev, const in6_addr* lladdr);

// Router-advertised prefixes (net/ipv6/addrconf_prefix.cpp): the stateless address of a /64
// prefix on the device.
struct prefix_address {
    in6_addr addr;
    u32 flags;         // IFA6_F_STABLE_PRIVACY when the stable identifier was used
    bool from_token;   // the device's token gave the identifier
    bool from_device;  // the hardware address or a link-local address gave it
};
// 0 with the address, or -1 when the device gives no identifier.
[[nodiscard]] int addrconf_prefix_address(inet6_dev* idev, const in6_addr* prefix, prefix_address* out);

// What becomes of a prefix route when an address of its prefix goes.
enum class prefix_route_fate { keep = 0, remove = 1, set_expiry = 2 };
// One other address of the prefix weighed in: `fate` starts as remove and `*expiry` as now.
prefix_route_fate addrconf_prefix_route_fate_step(prefix_route_fate fate, unsigned long* expiry, u32 flags,
                                                  u32 valid, unsigned long updated);

// Device events, announcements, DAD and removal (net/ipv6/addrconf_events.cpp). All of it
// runs with RTNL held.
struct fib6_info;
// The "ipv6_addrconf" work queue: every DAD step and the lifetime check.
extern workqueue* addrconf_wq;
[[nodiscard]] int addrconf_events_start_up();
void addrconf_events_shut_down();
// A prefix route in the main table (metric 0: the default), `expires` in route clock ticks
// (0 none), flags beyond RTF_UP.
void addrconf_prefix_route_add(const in6_addr* pfx, int plen, u32 metric, net_device* dev, unsigned long expires,
                               u32 flags, gfp_t gfp);
// ff00::/8 in the local table.
void addrconf_multicast_route_add(net_device* dev);
// The first route of the prefix on the device with the required flags and none of the excluded
// ones (gateway-less ones only when asked), referenced; null when none.
[[nodiscard]] fib6_info* addrconf_prefix_route_find(const in6_addr* pfx, int plen, const net_device* dev,
                                                    u32 required, u32 excluded, bool no_gateway);
// The address's prefix route (or its peer's) deleted, or given an expiry when it has none.
void addrconf_prefix_route_cleanup(inet6_ifaddr* ifa, unsigned long expires, bool del, bool use_peer);
// The address's prefix route (or its peer's) given the address's metric and a new expiry
// (route clock ticks, 0 none; a changed metric replaces the route): 0, or -ENOENT without one.
[[nodiscard]] int addrconf_prefix_route_modify(inet6_ifaddr* ifa, unsigned long expires, u32 flags, bool use_peer);
// What the deletion of a permanent address does to its prefix route, with the expiry to set.
[[nodiscard]] prefix_route_fate addrconf_prefix_route_cleanup_action(inet6_ifaddr* ifa, unsigned long* expiry);
// An address message to the IPv6 address group (event 0: RTM_NEWADDR, a state change) with
// the side effects of the event: host, peer and prefix routes, anycast and solicited-node groups.
void inet6_ifaddr_announce(int event, inet6_ifaddr* ifa);
void inet6_ifaddr_announce_if_alive(int event, inet6_ifaddr* ifa);
// DAD: the work item of a new address, starting detection, restarting it on a device.
void addrconf_dad_work_init(inet6_ifaddr* ifa);
void addrconf_dad_launch(inet6_ifaddr* ifa);
void addrconf_dad_rerun(inet6_dev* idev, bool restart);
// The first addresses of a device: a permanent link-local /64 with its prefix route and DAD;
// a permanent address that skips DAD; the link-local address the generation mode gives.
[[nodiscard]] int addrconf_add_linklocal(inet6_dev* idev, const in6_addr* addr, u32 flags);
void addrconf_add_fixed_address(inet6_dev* idev, const in6_addr* addr, int plen, u16 scope);
void addrconf_linklocal_generate(inet6_dev* idev, bool prefix_route);
[[nodiscard]] inet6_dev* addrconf_dev_prepare(net_device* dev);
void addrconf_dev_autoconfigure(net_device* dev);
// What a device coming up gets by type: ::1 on the loopback device; a link-local address and
// its prefix route on a GRE tunnel; on an IPv6-in-IPv4 tunnel a link-local address in ISATAP
// mode, else the addresses its IPv4 address (or, without one, every IPv4 address of the host)
// gives.
void addrconf_loopback_setup(net_device* dev);
void addrconf_gre_setup(net_device* dev);
void addrconf_sit_setup(net_device* dev);
void addrconf_sit_v4_addresses(inet6_dev* idev);
// The groups an address brings with it: its solicited-node group (not on loopback and no-ARP
// devices) and, on a forwarding device, its subnet-router anycast address.
void addrconf_solicited_node_join(net_device* dev, const in6_addr* addr);
void addrconf_solicited_node_leave(inet6_dev* idev, const in6_addr* addr);
void addrconf_subnet_anycast_join(inet6_ifaddr* ifa);
void addrconf_subnet_anycast_leave(inet6_ifaddr* ifa);
// The registered device-event handler; the "disable_ipv6" switch calls it with up or down.
int addrconf_netdev_event(notifier_block* nb, unsigned long event, void* ptr);
// Deletes an address (consumes one reference).
void inet6_ifaddr_delete(inet6_ifaddr* ifa);
// A device going down (its permanent global addresses kept when configured) or away.
int addrconf_dev_down(net_device* dev, bool unregister);

// Device events (net/ipv6/addrconf_dev.cpp).
// Whether the device's permanent addresses survive it going down ("keep_addr_on_down" of
// "all" when non-zero, else the device's; never with IPv6 disabled).
[[nodiscard]] bool addrconf_keeps_addresses(const inet6_dev* idev);
// Whether this address survives: kept, permanent, and neither link-local nor loopback.
[[nodiscard]] bool addrconf_address_stays_down(const inet6_ifaddr* ifa, bool keep);
// The subnet-router anycast address of an address; false for /127, /128 or when it is ::.
[[nodiscard]] bool addrconf_subnet_anycast_of(const inet6_ifaddr* ifa, in6_addr* out);

// Source-address selection (net/ipv6/addrconf_saddr.cpp). Preferences: temporary or public
// addresses first (neither: the device's "use_tempaddr" decides).
constexpr unsigned ADDR_PREFER_TEMPORARY = 0x1;
constexpr unsigned ADDR_PREFER_PUBLIC = 0x2;
// The source for `daddr` among the addresses of `dst_dev` (or of every device): 0 with it in
// *saddr, or -EADDRNOTAVAIL.
[[nodiscard]] int ipv6_dev_get_saddr(net_namespace* n, const net_device* dst_dev, const in6_addr* daddr,
                                     unsigned prefs, in6_addr* saddr);

// ---- router-advertised addresses, lifetimes, user requests and DAD conflicts ----

// Router-advertised prefixes (net/ipv6/addrconf_prefix.cpp), in packet-receive context: one
// prefix-information option of an advertisement the device accepted (its prefix route, its
// stateless address and temporary addresses, the prefix message).
void addrconf_ra_prefix(net_device* dev, const u8* opt, int len, bool sllao);
// The stateless address of an option created, or its lifetimes refreshed by the two-hour
// rule: 0, or -1 when it cannot be made.
[[nodiscard]] int addrconf_prefix_rcv_add_addr(net_namespace* n, net_device* dev, const prefix_info_option* pinfo,
                                               inet6_dev* idev, const in6_addr* addr, int addr_type, u32 addr_flags,
                                               bool sllao, bool from_token, u32 valid_lft, u32 prefered_lft);
// The temporary addresses of a public one given lifetimes bounded by the temporary limits; a
// new one made when `create` is set or the device has none.
void addrconf_temp_addresses_refresh(inet6_dev* idev, inet6_ifaddr* ifp, u32 valid_lft, u32 prefered_lft,
                                     bool create, unsigned long now);
// A temporary address of the public address `ifp` (after `ift`, whose identifier it does not
// take again, or null): 0, or -1.
int ipv6_create_tempaddr(inet6_ifaddr* ifp, inet6_ifaddr* ift, bool can_block);
// The prefix message of an option to the IPv6 prefix group.
void addrconf_prefix_announce(net_device* dev, const prefix_info_option* pinfo);

// The lifetime check (net/ipv6/addrconf_lifetime.cpp): expired addresses deleted, the
// preferred ones that ran out deprecated, temporary addresses replaced ahead of time. The
// check itself runs with RTNL held; `soon` asks for the work at once.
void addrconf_lifetime_check();
void addrconf_lifetime_check_soon();
[[nodiscard]] int addrconf_lifetime_start_up();
void addrconf_lifetime_shut_down();

// DAD conflicts (net/ipv6/addrconf_events.cpp): neighbour discovery saw `ifp` used by another
// node (the packet's link-layer source); consumes one reference of the address.
void addrconf_dad_conflict(skbuff* skb, inet6_ifaddr* ifp);

// User requests (net/ipv6/addrconf_netlink.cpp, RTNL held). Adding an address: 0 or an error
// (the request's scope is ignored: the address gives it).
using ifa6_user_request = ifa6_config;
[[nodiscard]] int addrconf_user_add(net_namespace* n, int ifindex, const ifa6_user_request* req, nl_ext_ack* extack);
// 0, -EINVAL, -ENODEV, -ENXIO or -EADDRNOTAVAIL.
[[nodiscard]] int addrconf_user_delete(net_namespace* n, int ifindex, u32 ifa_flags, const in6_addr* pfx,
                                       unsigned plen);
int addrconf_rtm_newaddr(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
int addrconf_rtm_deladdr(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
int addrconf_rtm_getaddr(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
// The IPv6 block of a link request applied (token, generation mode): 0, -EAFNOSUPPORT, -EINVAL.
int addrconf_set_link_af(net_device* dev, const nla_header* attr);
// The address ioctls of family 10 sockets (request: in6_address_request in user memory).
[[nodiscard]] int addrconf_ioctl_add(net_namespace* n, void* arg);
[[nodiscard]] int addrconf_ioctl_delete(net_namespace* n, void* arg);
// The set-destination request (the same request record): the peer of an IPv6-in-IPv4 tunnel
// device, given as an IPv4-compatible address; -ENODEV for any other device.
[[nodiscard]] int addrconf_ioctl_set_tunnel_peer(net_namespace* n, void* arg);


}  // namespace varnu
