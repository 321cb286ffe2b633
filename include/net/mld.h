// MLD, the IPv6 multicast listener side: the groups each IPv6 device listens to, merged from
// every local user with their source filters, with the version 1 and 2 reports, queries and
// timers (net/ipv6/mcast.cpp, mcast_report.cpp), the sockets' memberships and the /proc files
// (net/ipv6/mcast_socket.cpp, mcast_proc.cpp), the validator used by multicast snooping
// (net/ipv6/mcast_snoop.cpp), and the anycast addresses a device answers for
// (net/ipv6/anycast.cpp).
//
// Lock rule: joins, leaves, filter changes and device events run under RTNL. The device
// IPv6 state's lock guards its group list and its anycast list; a group's flags, timer,
// counts and source lists change under the group's lock with bottom halves off; the
// deleted-group list under `mc_tomb_lock`. A pending timer owns a reference on its group
// (report timer) or on the device state (the three device timers).
#pragma once

#include <uapi/varnu/igmp.h>
#include <varnu/atomic.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/socket.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/types.h>

namespace varnu {

struct fib6_info;
struct ipv6_ac_sock_membership;
struct inet6_dev;
struct net_device;
struct net_namespace;
struct notifier_block;
struct skbuff;
struct sock;

// ---- wire formats (ICMPv6 payloads, big-endian) ----

constexpr u8 ICMPV6_MGM_QUERY = 130;
constexpr u8 ICMPV6_MGM_REPORT = 131;
constexpr u8 ICMPV6_MGM_REDUCTION = 132;
constexpr u8 ICMPV6_MLD2_REPORT = 143;

// Version 2 group record types.
constexpr u8 MLD2_MODE_IS_INCLUDE = 1;
constexpr u8 MLD2_MODE_IS_EXCLUDE = 2;
constexpr u8 MLD2_CHANGE_TO_INCLUDE = 3;
constexpr u8 MLD2_CHANGE_TO_EXCLUDE = 4;
constexpr u8 MLD2_ALLOW_NEW_SOURCES = 5;
constexpr u8 MLD2_BLOCK_OLD_SOURCES = 6;

// Version 1 query, report and done; also the fixed start of a version 2 query.
struct mld_msg {
    u8 type;
    u8 code;
    u16 checksum;
    u16 max_delay;  // milliseconds; a version 2 query's maximum response code
    u16 reserved;
    in6_addr group;
};
static_assert(sizeof(mld_msg) == 24);

struct mld2_query {
    u8 type;
    u8 code;
    u16 checksum;
    u16 max_response_code;
    u16 reserved;
    in6_addr group;
    u8 flags;  // the querier's robustness in the low 3 bits, the S flag 0x08
    u8 query_interval_code;
    u16 source_count;
    in6_addr sources[];
};
static_assert(sizeof(mld2_query) == 28);

struct mld2_group_record {
    u8 record_type;
    u8 aux_length;
    u16 source_count;
    in6_addr group;
    in6_addr sources[];
};
static_assert(sizeof(mld2_group_record) == 20);

struct mld2_report {
    u8 type;
    u8 code;
    u16 checksum;
    u16 reserved;
    u16 record_count;
};
static_assert(sizeof(mld2_report) == 8);

constexpr unsigned MLD_V1_LEN = 24;
constexpr unsigned MLD_V2_QUERY_LEN = 28;
constexpr unsigned MLD_HOPOPT_LEN = 8;  // router alert and PadN
// IPv6 header, hop-by-hop header and report header: where a version 2 report's records start.
constexpr unsigned MLD2_REPORT_HEADROOM = 40 + MLD_HOPOPT_LEN + sizeof(mld2_report);

// Decodes a version 2 maximum response code (milliseconds).
constexpr unsigned long mld2_decode_response_code(u16 code)
{
    return code < 0x8000 ? code : (unsigned long)((code & 0x0fff) | 0x1000) << (((code >> 12) & 7) + 3);
}
// Decodes a version 2 query interval code (seconds).
constexpr unsigned long mld2_decode_interval_code(u8 code)
{
    return code < 128 ? code : (unsigned long)((code & 0x0f) | 0x10) << (((code >> 4) & 7) + 3);
}

// ---- records ----

constexpr unsigned long MLD_QUERY_INTERVAL = 125 * 250;          // ticks
constexpr unsigned long MLD_QUERY_RESPONSE_INTERVAL = 10 * 250;  // ticks
constexpr unsigned long MLD_V1_UNSOLICITED_REPORT_INTERVAL = 10 * 250;
constexpr unsigned long MLD_V2_UNSOLICITED_REPORT_INTERVAL = 1 * 250;
constexpr u8 MLD_QRV_DEFAULT = 2;
constexpr int MLD_MAX_MSF_DEFAULT = 64;
constexpr unsigned MLD_MIN_MTU = 1280;

// Group record flags.
constexpr u32 MLD_GROUP_TIMER_RUNNING = 0x1;
constexpr u32 MLD_GROUP_LAST_REPORTER = 0x2;
constexpr u32 MLD_GROUP_LOADED = 0x4;  // in the device's link-layer multicast list
constexpr u32 MLD_GROUP_NEVER_REPORT = 0x8;
constexpr u32 MLD_GROUP_SOURCE_QUERY = 0x10;  // a group-and-source query is pending

// One source of a device group's merged filter.
struct ipv6_mc_source {
    ipv6_mc_source* next;
    in6_addr address;
    u32 exclude_count;  // filters of each mode naming this source
    u32 include_count;
    u8 query_marked;  // named in the group-and-source query being answered
    u8 was_included;        // listed in the reported source list before the change being processed
    u8 change_count;  // change records still to send
};

// One group a device listens to; also the record of a left group still to be reported
// (on the deleted-group list, where it holds a reference on the device state).
struct ipv6_mc_group {
    in6_addr address;
    inet6_dev* idev;
    ipv6_mc_group* next;
    ipv6_mc_source* sources;          // in the order first added
    ipv6_mc_source* deleted_sources;  // no longer listed, their change still to be reported
    s32 filter_mode;                  // MCAST_EXCLUDE or MCAST_INCLUDE
    u8 change_count;
    u32 exclude_count;  // exclude-mode and include-mode filters (socket or device joins)
    u32 include_count;
    wheel_timer report_timer;
    u32 flags;
    int users;
    atomic_t refcnt;  // timer, lists, users
    unsigned long created;
    unsigned long updated;
    spinlock lock;  // flags, timer, counts and both source lists
    NONCOPYABLE(ipv6_mc_group);
};

inline bool mc_address_equal(const in6_addr& a, const in6_addr& b) { return memcmp(&a, &b, sizeof(in6_addr)) == 0; }
inline bool mc_group_source_query(const ipv6_mc_group* g) { return (g->flags & MLD_GROUP_SOURCE_QUERY) != 0; }

// The per-mode counts of a group or source.
inline u32& mode_count(ipv6_mc_group* g, u32 mode) { return mode == MCAST_EXCLUDE ? g->exclude_count : g->include_count; }
inline u32& mode_count(ipv6_mc_source* s, u32 mode) { return mode == MCAST_EXCLUDE ? s->exclude_count : s->include_count; }

// ---- device groups, queries and timers (mcast.cpp) ----

// The namespace-independent settings "net/ipv6/mld_max_msf" and "net/ipv6/mld_qrv" (the
// sysctl table of init_net points at these).
extern int sysctl_mld_max_msf;
extern int sysctl_mld_qrv;

[[nodiscard]] int ipv6_dev_mc_inc(net_device* dev, const in6_addr* group);
[[nodiscard]] int ipv6_dev_mc_join(net_device* dev, const in6_addr* group, u32 mode);
int ipv6_dev_mc_dec(net_device* dev, const in6_addr* group);
int ipv6_dev_mc_leave(inet6_dev* idev, const in6_addr* group);
[[nodiscard]] bool ipv6_dev_mc_check_member(net_device* dev, const in6_addr* group, const in6_addr* source);
int mld_query_receive(skbuff* skb);
int mld_report_receive(skbuff* skb);
void mld_dev_init(inet6_dev* idev);
void mld_dev_up(inet6_dev* idev);
void mld_dev_remap(inet6_dev* idev);
void mld_dev_down(inet6_dev* idev);
void mld_dev_unmap(inet6_dev* idev);
void mld_dev_destroy(inet6_dev* idev);
void mld_dev_dad_done(inet6_dev* idev);
void mld_dev_reset(inet6_dev* idev);
int mld_device_event(notifier_block* nb, unsigned long event, void* ptr);
[[nodiscard]] int mld_netns_setup(net_namespace* net);
void mld_netns_teardown(net_namespace* net);
// Registers the per-namespace operations (sockets, /proc/net/igmp6, mcfilter6, anycast6)
// and the device notifier; mld_shut_down undoes it.
[[nodiscard]] int mld_start_up();
void mld_shut_down();

[[nodiscard]] bool mld_v1_compat_active(const inet6_dev* idev);
[[nodiscard]] unsigned long mld_unsolicited_interval(const inet6_dev* idev);
[[nodiscard]] u8 mld_robustness(const inet6_dev* idev);
void mld_change_event(inet6_dev* idev);
void mld_group_put(ipv6_mc_group* g);
void mld_tomb_clear(inet6_dev* idev);
void mld_group_timer_fired(wheel_timer* t);
void mld_general_query_timer_fired(wheel_timer* t);
void mld_change_timer_fired(wheel_timer* t);
void mld_dad_timer_fired(wheel_timer* t);
// Sends a version 1 report (131) or done (132) for `group` on the device.
void mld_v1_xmit(inet6_dev* idev, const in6_addr* group, u8 type);
// A version 1 report now, and the group's report timer armed for its repeat.
void mld_v1_announce(ipv6_mc_group* g);

// ---- version 2 reports (mcast_report.cpp) ----

void mld_report_current_state(inet6_dev* idev, ipv6_mc_group* g);
void mld_report_initial_state(inet6_dev* idev);
void mld_report_changes(inet6_dev* idev);
[[nodiscard]] skbuff* mld_report_add_record(skbuff* skb, ipv6_mc_group* g, u8 type, bool group_deleted,
                                            bool sources_deleted, bool send_anyway);
[[nodiscard]] skbuff* mld_report_add_record_head(skbuff* skb, ipv6_mc_group* g, u8 type,
                                                 mld2_group_record** record, unsigned mtu);
[[nodiscard]] skbuff* mld_report_alloc(inet6_dev* idev, unsigned mtu);
void mld_report_send(skbuff* skb);
[[nodiscard]] bool mld_source_in_record(const ipv6_mc_group* g, const ipv6_mc_source* s, u8 type, bool group_deleted,
                                        bool source_deleted);

// ---- socket memberships and source filters (mcast_socket.cpp) ----

// A membership's source list: `capacity` addresses of which the first `count` are used. The
// socket is charged 8 + 16 × capacity bytes for it.
struct ipv6_mc_sock_sources {
    u32 capacity;
    u32 count;
    in6_addr sources[];
};
static_assert(sizeof(ipv6_mc_sock_sources) == 8);
constexpr unsigned IPV6_MC_SOURCES_STEP = 10;
constexpr unsigned ipv6_mc_sock_sources_size(unsigned capacity) { return 8 + 16 * capacity; }

// One membership of a socket, newest first on the socket's list.
struct ipv6_mc_sock_membership {
    in6_addr group;
    int ifindex;
    u32 filter_mode;
    ipv6_mc_sock_membership* next;  // RCU
    ipv6_mc_sock_sources* sources;  // RCU; null: no sources
    rcu_head rcu;
};
IMAGE_LAYOUT_ASSERT(sizeof(ipv6_mc_sock_membership) == 40);

// The group-source request of the single-source calls.
struct ipv6_mc_source_request {
    int ifindex;
    in6_addr group;
    in6_addr source;
};

// The socket's membership lists and the flag of the socket options that lets a socket
// without a membership receive every group. It is the first member of an IPv6 socket's state
// (`inet_sock::ipv6_state`).
struct ipv6_mc_sock_state {
    ipv6_mc_sock_membership* multicast_memberships;  // RCU, changed under RTNL
    ipv6_ac_sock_membership* anycast_memberships;    // RTNL
    bool multicast_all_groups;
};
[[nodiscard]] ipv6_mc_sock_state* ipv6_mc_sock(const sock* sk);

[[nodiscard]] int ipv6_sock_mc_join(sock* sk, int ifindex, const in6_addr* group);
[[nodiscard]] int ipv6_sock_mc_join_with_mode(sock* sk, int ifindex, const in6_addr* group, u32 mode);
[[nodiscard]] int ipv6_sock_mc_join_common(sock* sk, int ifindex, const in6_addr* group, u32 mode);
[[nodiscard]] int ipv6_sock_mc_drop(sock* sk, int ifindex, const in6_addr* group);
[[nodiscard]] int ipv6_sock_mc_source_change(int add, u32 mode, sock* sk, const ipv6_mc_source_request* req);
// `filter` is a kernel copy of the request with its sources; `sources` its source addresses.
[[nodiscard]] int ipv6_sock_mc_set_filter(sock* sk, const group_filter* filter, const in6_addr* sources);
[[nodiscard]] int ipv6_sock_mc_get_filter(sock* sk, group_filter* filter, void __user* out, int __user* out_length);
[[nodiscard]] bool ipv6_sock_mc_filter_allows(const sock* sk, const in6_addr* group, const in6_addr* source);
void ipv6_sock_mc_close_all(sock* sk);
void ipv6_sock_mc_release(sock* sk);
[[nodiscard]] int mld_group_add_sources(inet6_dev* idev, const in6_addr* group, u32 mode, int count,
                                        const in6_addr* sources, int delta);
int mld_group_del_sources(inet6_dev* idev, const in6_addr* group, u32 mode, int count, const in6_addr* sources,
                          int delta);
// The device state to use, returned with its lock held for reading, or null.
[[nodiscard]] inet6_dev* ipv6_mc_route_dev(net_namespace* net, const in6_addr* group, int ifindex);

// ---- validation for multicast snooping (mcast_snoop.cpp) ----

[[nodiscard]] int ipv6_mc_check_mld(skbuff* skb);
[[nodiscard]] u16 ipv6_mc_checksum_validate(skbuff* skb);

// ---- anycast (anycast.cpp) ----

// One anycast address of a device, newest first on the device state's list.
struct ipv6_ac_record {
    in6_addr address;
    fib6_info* route;  // referenced
    ipv6_ac_record* next;
    hlist_link hash_link;  // the namespace-wide hash; RCU
    s32 users;
    atomic_t refcnt;
    unsigned long created;
    unsigned long updated;
    rcu_head rcu;
    NONCOPYABLE(ipv6_ac_record);
};

struct ipv6_ac_sock_membership {
    in6_addr address;
    int ifindex;
    ipv6_ac_sock_membership* next;
};
IMAGE_LAYOUT_ASSERT(sizeof(ipv6_ac_sock_membership) == 24);
constexpr unsigned IPV6_AC_HASH_BUCKETS = 256;

[[nodiscard]] int ipv6_sock_anycast_join(sock* sk, int ifindex, const in6_addr* address);
[[nodiscard]] int ipv6_sock_anycast_drop(sock* sk, int ifindex, const in6_addr* address);
void ipv6_sock_anycast_close(sock* sk);
void ipv6_sock_anycast_release(sock* sk);
[[nodiscard]] int ipv6_dev_anycast_inc(inet6_dev* idev, const in6_addr* address);
int ipv6_dev_anycast_dec(inet6_dev* idev, const in6_addr* address);
void ipv6_dev_anycast_destroy(inet6_dev* idev);
[[nodiscard]] bool ipv6_chk_anycast_addr(net_namespace* net, const net_device* dev, const in6_addr* address);
[[nodiscard]] bool ipv6_chk_anycast_addr_src(net_namespace* net, const net_device* dev, const in6_addr* address);
// The walks of /proc/net/igmp6, mcfilter6 and anycast6 (mcast_proc.cpp); a file's private
// block holds MLD_PROC_STATE_SIZE bytes, starting with the namespace pointer.
struct seq_operations;
extern const seq_operations igmp6_seq_ops;
extern const seq_operations mcfilter6_seq_ops;
extern const seq_operations anycast6_seq_ops;
constexpr unsigned MLD_PROC_STATE_SIZE = 8 * sizeof(void*);
[[nodiscard]] int anycast6_proc_init(net_namespace* net);
void anycast6_proc_exit(net_namespace* net);
void ipv6_anycast_check_empty();

}  // namespace varnu
