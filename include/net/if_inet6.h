// IPv6 per-device state: the per-device configuration record `ipv6_dev_settings` with the
// namespace's "all" and "default" copies (net/ipv6/addrconf_conf.cpp), the device record
// `inet6_dev` and the address record `inet6_ifaddr` (net/ipv6/addrconf.cpp), with their flag
// and state values.
//
// Lock rule: configuration, creation and deletion run under RTNL. A device's `addresses` and
// `temp_addresses` change under the device record's lock, an address's own fields under the
// address's lock (both softirq-safe); the namespace address hash under its one global lock.
// Readers walk the lists and the hash under RCU; records are freed after a grace period.
#pragma once

#include <varnu/socket.h>
#include <uapi/varnu/ipv6.h>
#include <varnu/atomic.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>
#include <varnu/netdevice.h>

namespace varnu {

struct fib6_info;
struct icmp6_msg_stats_block;
struct icmp6_stats_block;
struct ipv6_ac_record;
struct ipv6_mc_group;
struct ipv6_stats_block;
struct neigh_params;
struct proc_dir_entry;
struct net_device;
struct sysctl_header;

// ---- per-device configuration ----

// One signed value per setting, in the order of the settings table; the stable secret is a
// set flag and 16 bytes. Values marked ticks are stored in clock ticks and shown in seconds,
// ms-ticks ones stored in ticks and shown in milliseconds.
struct ipv6_dev_settings {
    s32 forwarding;
    s32 hop_limit;
    s32 mtu;
    s32 accept_ra;
    s32 accept_redirects;
    s32 autoconf;
    s32 dad_transmits;
    s32 router_solicitations;
    s32 router_solicitation_interval;      // ticks
    s32 router_solicitation_max_interval;  // ticks
    s32 router_solicitation_delay;         // ticks
    s32 force_mld_version;
    s32 mldv1_unsolicited_report_interval;  // ms-ticks
    s32 mldv2_unsolicited_report_interval;  // ms-ticks
    s32 use_tempaddr;
    s32 temp_valid_lft;     // seconds
    s32 temp_prefered_lft;  // seconds
    s32 regen_max_retry;
    s32 max_desync_factor;  // seconds
    s32 max_addresses;
    s32 accept_ra_defrtr;
    s32 accept_ra_min_hop_limit;
    s32 accept_ra_pinfo;
    s32 ignore_routes_with_linkdown;
    s32 proxy_ndp;
    s32 accept_source_route;
    s32 accept_ra_from_local;
    s32 mc_forwarding;
    s32 disable_ipv6;
    s32 drop_unicast_in_l2_multicast;
    s32 accept_dad;
    s32 force_tllao;
    s32 ndisc_notify;
    s32 suppress_frag_ndisc;
    s32 accept_ra_mtu;
    s32 drop_unsolicited_na;
    struct {
        bool initialized;
        in6_addr secret;
    } stable_secret;
    s32 use_oif_addrs_only;
    s32 keep_addr_on_down;
    s32 seg6_enabled;
    s32 enhanced_dad;
    u32 addr_gen_mode;
    s32 disable_policy;
    s32 ndisc_tclass;
    sysctl_header* sysctl_handle;  // the net/ipv6/conf/<name> directory; null when none
};

// The values of "all" and "default" in a new namespace.
extern const ipv6_dev_settings ipv6_conf_all_builtin;
extern const ipv6_dev_settings ipv6_conf_default_builtin;

// ---- the device record ----

constexpr u32 IF_READY = 0x80000000;
constexpr u32 IF_RS_SENT = 0x10;
constexpr u32 IF_RA_RCVD = 0x20;
constexpr u32 IF_RA_MANAGED = 0x40;
constexpr u32 IF_RA_OTHERCONF = 0x80;

struct inet6_dev {
    net_device* net_dev;  // referenced
    list_head addresses;  // inet6_ifaddr::dev_link, decreasing source scope, newest first within a scope

    // MLD (net/ipv6/mcast.cpp).
    ipv6_mc_group* mc_list;       // newest first
    ipv6_mc_group* mc_tomb;       // groups left in version 2 mode, kept to report the leave
    spinlock mc_tomb_lock;
    u8 mc_qrv;                    // robustness value
    u8 mc_gq_running;             // general-query response pending
    u8 mc_ifc_count;              // interface-change reports still to send
    u8 mc_dad_count;              // DAD reports still to send
    unsigned long mc_v1_seen;     // version 1 querier present until (ticks; 0 none)
    unsigned long mc_qi;          // query interval
    unsigned long mc_qri;         // query response interval
    unsigned long mc_maxdelay;
    wheel_timer mc_gq_timer;      // general-query response
    wheel_timer mc_ifc_timer;     // interface change
    wheel_timer mc_dad_timer;     // DAD
    spinlock mc_lock;

    ipv6_ac_record* anycast_list;  // net/ipv6/anycast.cpp

    atomic_t refs;
    spinlock lock;  // addresses, temp_addresses
    u32 state_flags;  // IF_*
    int dead;
    u32 desync;  // seconds; 0xffffffff until first computed
    u8 random_iid[8];
    list_head temp_addresses;  // inet6_ifaddr::temp_link, each entry referenced
    in6_addr token;  // only bytes 8..15 are used; all zero: no token
    neigh_params* nd_params;
    ipv6_dev_settings conf;

    ipv6_stats_block* stats;           // IPv6 counters
    icmp6_stats_block* icmp6_stats;    // ICMPv6 counters
    icmp6_msg_stats_block* icmp6_msg;  // ICMPv6 per-type counters
    proc_dir_entry* snmp6_entry;       // its dev_snmp6 file, made under the name the device had then

    wheel_timer rs_retry_timer;  // holds a reference while armed
    unsigned long rs_retry_interval;  // ticks
    u8 rs_sent_count;
    unsigned long updated;  // ticks of the last configuration change
    rcu_head rcu;
};

// The device's record under RCU or RTNL, or null.
inline inet6_dev* in6_dev_of(const net_device* dev) { return dev->ip6_state; }

void in6_dev_finish_destroy(inet6_dev* idev);
inline void inet6_dev_hold_ref(inet6_dev* idev) { atomic_inc(&idev->refs); }
inline void inet6_dev_drop_ref(inet6_dev* idev)
{
    if (atomic_dec_and_test(&idev->refs))
        in6_dev_finish_destroy(idev);
}

// ---- addresses ----

// Address flags; the same bits travel in rtnetlink.
constexpr u32 IFA6_F_TEMPORARY = 0x01;
constexpr u32 IFA6_F_NODAD = 0x02;
constexpr u32 IFA6_F_OPTIMISTIC = 0x04;
constexpr u32 IFA6_F_DADFAILED = 0x08;
constexpr u32 IFA6_F_HOMEADDRESS = 0x10;
constexpr u32 IFA6_F_DEPRECATED = 0x20;
constexpr u32 IFA6_F_TENTATIVE = 0x40;
constexpr u32 IFA6_F_PERMANENT = 0x80;
constexpr u32 IFA6_F_MANAGETEMPADDR = 0x100;
constexpr u32 IFA6_F_NOPREFIXROUTE = 0x200;
constexpr u32 IFA6_F_MCAUTOJOIN = 0x400;
constexpr u32 IFA6_F_STABLE_PRIVACY = 0x800;

enum inet6_dad_state : int {
    INET6_IFADDR_STATE_PREDAD = 0,
    INET6_IFADDR_STATE_DAD = 1,
    INET6_IFADDR_STATE_POSTDAD = 2,
    INET6_IFADDR_STATE_ERRDAD = 3,
    INET6_IFADDR_STATE_DEAD = 4,
};

constexpr u32 INFINITY_LIFE_TIME = 0xffffffff;

struct inet6_ifaddr {
    in6_addr addr;
    u32 prefix_length;
    u32 route_priority;  // metric of the prefix route; 0: the default 256
    u32 valid_lifetime;      // seconds from `updated`; INFINITY_LIFE_TIME
    u32 preferred_lifetime;
    atomic_t refs;
    int dad_state;  // inet6_dad_state
    u32 flags;      // IFA6_F_*
    u8 dad_probes_left;
    u8 stable_retries;
    u16 scope;  // address scope (IFA6_SCOPE_*)
    u64 dad_probe_nonce;  // the first 6 bytes in memory: the nonce of DAD probes; 0 none
    unsigned long created;  // ticks
    unsigned long updated;
    delayed_work_item dad_task;  // on "ipv6_addrconf"; each pending instance holds a reference
    inet6_dev* owner;            // referenced
    fib6_info* host_route;
    hlist_link hash_link;  // in the namespace address hash
    list_head dev_link;    // in owner->addresses
    list_head temp_link;   // in owner->temp_addresses
    inet6_ifaddr* public_parent;  // a temporary address's public address (referenced)
    int temp_regen_count;
    bool from_token;
    spinlock lock;  // the fields above that change after creation
    rcu_head rcu;
    in6_addr peer;  // point-to-point peer; all zero when none
};

// An address-creation request.
struct ifa6_config {
    const in6_addr* pfx;
    unsigned plen;
    const in6_addr* peer_pfx;  // may be null
    u32 rt_priority;
    u32 ifa_flags;
    u32 preferred_lft;
    u32 valid_lft;
    u16 scope;
};

void inet6_ifaddr_free(inet6_ifaddr* ifp);
inline void inet6_ifaddr_hold_ref(inet6_ifaddr* ifp) { atomic_inc(&ifp->refs); }
inline void inet6_ifaddr_drop_ref(inet6_ifaddr* ifp)
{
    if (atomic_dec_and_test(&ifp->refs))
        inet6_ifaddr_free(ifp);
}

// What the validator chain is given before an address is created.
struct in6_validator_info {
    in6_addr i6vi_addr;
    inet6_dev* i6vi_dev;
    struct nl_ext_ack* extack;
};

}  // namespace varnu
