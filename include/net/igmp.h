// IGMP: the multicast groups of each IPv4 device merged from all local users with their
// source filters (net/ipv4/igmp.cpp), the reports, queries and timers of the protocol
// (net/ipv4/igmp_report.cpp), the sockets' memberships (net/ipv4/igmp_socket.cpp), and the
// validator, /proc files and start-up (net/ipv4/igmp_proc.cpp).
//
// Lock rule: joins, leaves, filter changes and device actions run under RTNL. The receive
// path, the timers and /proc read the group lists under RCU; a group's mode, counts and
// source lists change under its lock with bottom halves off; the device's delete records
// under `delete_records_lock`, also with bottom halves off. A pending timer owns a reference
// on its group or device record.
#pragma once

#include <uapi/varnu/igmp.h>
#include <varnu/atomic.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>
#include <varnu/types.h>

namespace varnu {

struct in_device;
struct net_device;
struct net_namespace;
struct notifier_block;
struct skbuff;
struct sock;

constexpr u32 IGMP_ALL_HOSTS = 0xe0000001;    // 224.0.0.1, host order
constexpr u32 IGMP_ALL_ROUTERS = 0xe0000002;  // 224.0.0.2: leaves go here
constexpr u32 IGMPV3_ALL_ROUTERS = 0xe0000016;  // 224.0.0.22: version 3 reports go here

constexpr unsigned IGMP_GROUP_HASH_BUCKETS = 512;
constexpr unsigned long IGMP_QUERY_INTERVAL = 125 * 250;         // ticks
constexpr unsigned long IGMP_QUERY_RESPONSE_INTERVAL = 10 * 250;
constexpr unsigned long IGMP_V1_MAX_DELAY = 10 * 250;

// One source of a device group's filter.
struct ipv4_mc_source {
    ipv4_mc_source* next;
    u32 exclude_count;  // filters naming it, indexed by mode: [MCAST_EXCLUDE], [MCAST_INCLUDE]
    u32 include_count;
    u32 address;
    u8 query_marked;  // named in the group-and-source query being answered
    u8 was_included;  // listed before the change being processed
    u8 change_count;  // change-record retransmissions left
    rcu_head rcu;
};

// One joined group of a device; the same record is a version 3 delete record once left.
struct ipv4_mc_group {
    in_device* in_dev;  // referenced
    u32 group;
    u32 filter_mode;
    ipv4_mc_source* sources;          // in the order first added
    ipv4_mc_source* deleted_sources;  // no longer listed, still to be reported
    u32 exclude_count;                // filters per mode
    u32 include_count;
    ipv4_mc_group* next;       // RCU; of a delete record: the next delete record
    ipv4_mc_group* hash_next;  // RCU
    wheel_timer report_timer;
    int users;
    atomic_t ref_count;
    spinlock lock;  // fields filter_mode .. include_count and timer_running .. change_count
    u8 timer_running;
    u8 reporter;
    u8 unsolicited_left;
    u8 loaded;  // in the device's link-layer filter
    u8 source_query;
    u8 change_count;
    rcu_head rcu;
};

// The per-mode counts of a group or source, by mode.
inline u32& mode_count(ipv4_mc_group* g, u32 mode) { return mode == MCAST_EXCLUDE ? g->exclude_count : g->include_count; }
inline u32& mode_count(ipv4_mc_source* s, u32 mode) { return mode == MCAST_EXCLUDE ? s->exclude_count : s->include_count; }
inline bool mc_group_source_query(const ipv4_mc_group* g) { return g->source_query != 0; }

// ---- device groups ----

void ipv4_mc_group_join(in_device* in_dev, u32 group, u32 mode, gfp_t gfp);
void __ip_mc_inc_group(in_device* in_dev, u32 group, u32 mode);
void ip_mc_inc_group(in_device* in_dev, u32 group);
void __ip_mc_dec_group(in_device* in_dev, u32 group, gfp_t gfp);
[[nodiscard]] int ipv4_mc_sources_add(in_device* in_dev, const u32* group, u32 mode, int count, const u32* sources,
                                      int delta);
int ipv4_mc_sources_delete(in_device* in_dev, const u32* group, u32 mode, int count, const u32* sources, int delta);
// 1 when the device wants a packet of `protocol` for `group` from `source` (0: any); RCU.
[[nodiscard]] int ipv4_mc_check_membership(in_device* in_dev, u32 group, u32 source, u8 protocol);
void ipv4_mc_group_put(ipv4_mc_group* g);
void ipv4_mc_device_init(in_device* in_dev);
void ipv4_mc_device_up(in_device* in_dev);
void ipv4_mc_device_down(in_device* in_dev);
void ipv4_mc_device_unmap(in_device* in_dev);
void ipv4_mc_device_remap(in_device* in_dev);
void ipv4_mc_device_destroy(in_device* in_dev);
void igmpv3_delete_records_clear(in_device* in_dev);

// The version a device speaks now (forced by "force_igmp_version" or by a querier heard).
[[nodiscard]] bool igmp_v1_mode(const in_device* in_dev);
[[nodiscard]] bool igmp_v2_mode(const in_device* in_dev);
// The device's robustness, or the namespace's "igmp_qrv" when it has none.
[[nodiscard]] u8 igmp_robustness(const in_device* in_dev);
// 224.0.0.1, or a link-local group while their reports are off: never reported.
[[nodiscard]] bool igmp_group_unreported(const in_device* in_dev, u32 group);
void igmp_group_timer_stop(ipv4_mc_group* g);

// ---- reports, queries and timers ----

[[nodiscard]] int igmp_report_emit(in_device* in_dev, ipv4_mc_group* g, int type);
void igmp_group_timer_start(ipv4_mc_group* g, unsigned long max_delay);
void igmp_change_timer_start(in_device* in_dev, unsigned long max_delay);
void igmp_change_event(in_device* in_dev);
[[nodiscard]] unsigned long igmp_unsolicited_interval(const in_device* in_dev);
void igmp_group_timer_expired(wheel_timer* t);
void igmp_general_query_timer(wheel_timer* t);
void igmp_change_timer_expired(wheel_timer* t);
int igmp_receive(skbuff* skb);
int igmp_device_event(notifier_block* nb, unsigned long event, void* ptr);
// Decodes a maximum response code or query interval code.
constexpr unsigned long igmpv3_decode_code(u8 v)
{
    return v < 128 ? v : (unsigned long)((v & 0x0f) | 0x10) << (((v >> 4) & 7) + 3);
}

// ---- the socket API ----

// The membership request of the socket options: group, interface address (0 = any),
// interface index (0 = any).
struct ipv4_mc_request {
    u32 group;
    u32 address;
    s32 ifindex;
};
static_assert(sizeof(ipv4_mc_request) == 12);

// A membership's source list: `capacity` addresses of which the first `count` are used.
struct ipv4_mc_socket_sources {
    u32 capacity;
    u32 count;
    rcu_head rcu;
    u32 sources[];
};

// One membership of a socket, newest first on `inet_sock::multicast_memberships`.
struct ip_mc_socklist {
    ip_mc_socklist* next;  // RCU
    ipv4_mc_request request;
    u32 filter_mode;
    ipv4_mc_socket_sources* sources;  // RCU; null: no sources
    rcu_head rcu;
};
using ipv4_mc_socket_membership = ip_mc_socklist;

// The source request of the single-source calls.
struct ipv4_mc_source_request {
    u32 group;
    u32 address;  // interface address
    u32 source;
};

[[nodiscard]] in_device* ipv4_mc_find_device(net_namespace* n, ipv4_mc_request* req);
[[nodiscard]] int ip_mc_join_group(sock* sk, ipv4_mc_request* req);
[[nodiscard]] int ipv4_mc_socket_join_with_mode(sock* sk, ipv4_mc_request* req, u32 mode);
[[nodiscard]] int ipv4_mc_socket_join(sock* sk, ipv4_mc_request* req, u32 mode);
[[nodiscard]] int ip_mc_leave_group(sock* sk, ipv4_mc_request* req);
[[nodiscard]] int ipv4_mc_socket_source(int add, u32 mode, sock* sk, const ipv4_mc_source_request* req, int ifindex);
// `filter` is a kernel copy of the whole request with its sources.
[[nodiscard]] int ipv4_mc_socket_set_filter(sock* sk, const ip_msfilter* filter, int ifindex);
[[nodiscard]] int ipv4_mc_socket_get_filter(sock* sk, ip_msfilter* filter, ip_msfilter __user* out,
                                            int __user* out_length);
[[nodiscard]] int ipv4_mc_socket_get_group_filter(sock* sk, const group_filter* filter, void __user* out,
                                                  int __user* out_length);
[[nodiscard]] int ipv4_mc_socket_filter_allows(const sock* sk, u32 local, u32 remote, int ifindex, int sdif);
void ipv4_mc_socket_drop_all(sock* sk);

// ---- validation, /proc and start-up ----

[[nodiscard]] int ip_mc_check_igmp(skbuff* skb);
[[nodiscard]] u16 igmp_checksum_validate(skbuff* skb);
// The /proc/net/igmp and /proc/net/mcfilter walks; the file's private block starts with the
// namespace.
struct seq_file;
void* igmp_groups_start(seq_file* m, s64* pos);
void* igmp_groups_next(seq_file* m, void* v, s64* pos);
void igmp_groups_stop(seq_file* m, void* v);
int igmp_groups_show(seq_file* m, void* v);
void* igmp_mcfilter_start(seq_file* m, s64* pos);
void* igmp_mcfilter_next(seq_file* m, void* v, s64* pos);
void igmp_mcfilter_stop(seq_file* m, void* v);
int igmp_mcfilter_show(seq_file* m, void* v);
[[nodiscard]] int igmp_namespace_init(net_namespace* n);
void igmp_namespace_exit(net_namespace* n);
// Registers protocol 2's handler, the pernet operations and the device notifier.
[[nodiscard]] int igmp_start_up();

}  // namespace varnu
