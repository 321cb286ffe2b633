// IPv4's per-namespace state, embedded in net_namespace as `ipv4`.
//
// Each IPv4 subsystem keeps its block here; the blocks are zeroed with the namespace and filled
// by the subsystem's pernet_ops init, in the start-up order of the IPv4 registrations.
#pragma once

#include <varnu/atomic.h>
#include <varnu/list.h>
#include <varnu/rbtree.h>
#include <varnu/seqlock.h>
#include <varnu/siphash.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct ipv4_conf_values;
struct sysctl_header;
struct fib_table;
struct fib_rules_ops;
struct fib_notifier_ops;
struct inet_peer_base;
struct sock;
struct fqdir;
struct sysctl_table;
struct ip_ra_chain_entry;  // net/ip.h
struct icmp_counters;
struct ip_out_counters;
struct inet_hashinfo;
struct tcp_congestion_ops;
struct tcp_fastopen_keys;

// A namespace's TIME-WAIT accounting for one protocol: the records alive, the tables they sit
// in and the most allowed.
struct inet_timewait_row {
    atomic_t tw_count;
    inet_hashinfo* hashinfo;
    s32 sysctl_max_tw_buckets;  // "tcp_max_tw_buckets"
};

struct ipv4_net_state {
    // Addresses and per-device settings: the "all" and "default" blocks, their sysctl tables.
    ipv4_conf_values* conf_all;
    ipv4_conf_values* conf_default;
    sysctl_header* forward_header;  // "net/ipv4/ip_forward"
    u32 address_generation;         // bumped on every address insertion and deletion

    // Input and output routes: the route generation, route settings.
    atomic_t route_generation;      // cached routes made under another value are stale
    atomic_t exception_generation;  // next-hop exceptions made under another value are reset
    atomic_t dev_addr_generation;   // device-address events; random at creation
    int route_multipath_hash_policy;  // "fib_multipath_hash_policy": 0 layer 3, 1 layer 4, 2 inner

    // The forwarding table: its tables, rules, notifier operations.
    // -- tables (fib_frontend): the table hash (FIB_TABLE_HASH_SIZE buckets), the cached main
    // and default tables, the state that decides whether lookups go through the rules.
    hlist_head* fib_table_hash;
    fib_table* fib_main;
    fib_table* fib_default;
    u8 fib_has_custom_rules;
    u8 fib_has_custom_local_routes;
    u32 fib_rules_require_fldissect;
    atomic_t fib_num_tclassid_users;
    u32 fib_seq;  // bumped on every forwarding-table notifier event
    sock* fibnl;  // the forwarding-table lookup socket
    void* fib_proc;  // the /proc/net route files of this namespace
    // -- end of the tables' block
    // -- policy rules and notifiers (fib_rules4): the IPv4 rule family, the notifier family.
    struct fib_rule_family_ops* rules_ops;
    fib_notifier_ops* notifier_ops;

    // Nexthop objects: the tree by id, the device hash (256 buckets), the change sequence
    // (never 0) and the last id given to a request without one.
    varnu::rb_root nexthop_tree;
    varnu::list_head* nexthop_devhash;
    varnu::u32 nexthop_seq;
    varnu::u32 nexthop_last_id;
    // "fib_multipath_use_neigh": multipath selection passes over gateways whose neighbour
    // entry is in no usable state.
    int fib_multipath_use_neigh;

    // ARP.

    // ICMP: its settings and per-CPU control sockets.
    // The output path's and forwarding's settings live here too: they are read on the same paths.
    int sysctl_icmp_echo_ignore_all;
    int sysctl_icmp_echo_ignore_broadcasts;
    int sysctl_icmp_ignore_bogus_error_responses;
    int sysctl_icmp_ratelimit;  // jiffies
    int sysctl_icmp_ratemask;   // bit n: type n is rate limited
    int sysctl_icmp_errors_use_inbound_ifaddr;
    int sysctl_ip_no_pmtu_disc;
    int sysctl_fwmark_reflect;
    int sysctl_ip_default_ttl;
    int sysctl_ip_forward_use_pmtu;
    int sysctl_ip_forward_update_priority;
    icmp_counters* icmp_stats;
    // End of ICMP and output.

    // Identification and inet peers.
    inet_peer_base* peers;
    siphash_key_t ip_id_key;  // all zero until the first identification
    // The last flow's identification hash, so that a sender repeating one flow hashes it once.
    // Written with interrupts off under the lock; readers take the sequence only.
    struct {
        seqlock_t lock;
        bool valid;
        u8 protocol;
        u32 daddr;
        u32 saddr;
        u32 hash;
    } ip_id_memo;

    // IP receive path and counters: the IP block (positions of ip_counter in net/ip.h) and
    // the extended block (ext_counter), and the router-alert chain (under ra_mutex to change,
    // RCU to read).
    u64 ip_counters[37];
    u32 ext_counters[120];
    ip_ra_chain_entry* ra_chain;
    // The transports' blocks (positions in net/snmp.h).
    u32 tcp_counters[16];
    u32 udp_counters[9];
    u32 udplite_counters[9];
    int sysctl_ip_early_demux;  // "ip_early_demux": let transports attach their socket's route

    // Socket defaults, set for every namespace by the PF_INET family; the two ranges are
    // changed and read under their sequence locks so that readers see both ends of one update.
    seqlock_t ip_local_ports_lock;
    int sysctl_ip_local_port_range[2];  // "ip_local_port_range"
    seqlock_t ping_group_range_lock;
    kgid_t sysctl_ping_group_range[2];  // "ping_group_range"
    int sysctl_ip_unprivileged_port_start;
    int sysctl_ip_dynaddr;
    int sysctl_tcp_early_demux;
    int sysctl_udp_early_demux;
    int sysctl_igmp_max_memberships;
    int sysctl_igmp_max_msf;
    int sysctl_igmp_llm_reports;  // "igmp_link_local_mcast_reports"
    int sysctl_igmp_qrv;
    // IGMP's kernel socket through which addresses flagged for autojoin join their group.
    sock* mc_autojoin_sk;
    // Added with the settings files: the reserved-ports bitmap (65536 bits; ports the
    // automatic choice passes over) and whether same-parity range ends were warned about.
    unsigned long* sysctl_local_reserved_ports;
    bool ip_local_ports_parity_warned;
    int sysctl_ip_nonlocal_bind;  // "ip_nonlocal_bind": binding to addresses not of this host

    // The settings files (net/ipv4/sysctl_net_ipv4.cpp): the namespace's copy of the table.
    sysctl_header* ipv4_sysctls;

    // TCP settings: the namespace's "tcp_*" values with their defaults, set up with the
    // settings files; times are in jiffies. The UDP buffer minimums follow.
    int sysctl_tcp_ecn;
    int sysctl_tcp_ecn_fallback;
    int sysctl_tcp_fwmark_accept;
    int sysctl_tcp_mtu_probing;
    int sysctl_tcp_base_mss;
    int sysctl_tcp_min_snd_mss;
    int sysctl_tcp_mtu_probe_floor;
    int sysctl_tcp_probe_threshold;
    u32 sysctl_tcp_probe_interval;  // seconds
    int sysctl_tcp_keepalive_time;
    int sysctl_tcp_keepalive_probes;
    int sysctl_tcp_keepalive_intvl;
    int sysctl_tcp_syn_retries;
    int sysctl_tcp_synack_retries;
    int sysctl_tcp_syncookies;
    int sysctl_tcp_reordering;
    int sysctl_tcp_retries1;
    int sysctl_tcp_retries2;
    int sysctl_tcp_orphan_retries;
    int sysctl_tcp_fin_timeout;
    unsigned sysctl_tcp_notsent_lowat;
    int sysctl_tcp_tw_reuse;
    int sysctl_tcp_max_syn_backlog;
    int sysctl_tcp_fastopen;  // the fast-open mode
    int sysctl_tcp_fastopen_blackhole_timeout;  // seconds
    atomic_t tfo_disable_count;  // active-side fast-open disablements
    int sysctl_tcp_sack;
    int sysctl_tcp_window_scaling;
    int sysctl_tcp_timestamps;
    int sysctl_tcp_early_retrans;
    int sysctl_tcp_recovery;
    int sysctl_tcp_thin_linear_timeouts;
    int sysctl_tcp_slow_start_after_idle;
    int sysctl_tcp_retrans_collapse;
    int sysctl_tcp_stdurg;
    int sysctl_tcp_rfc1337;
    int sysctl_tcp_abort_on_overflow;
    int sysctl_tcp_fack;
    int sysctl_tcp_max_reordering;
    int sysctl_tcp_dsack;
    int sysctl_tcp_app_win;
    int sysctl_tcp_adv_win_scale;
    int sysctl_tcp_frto;
    int sysctl_tcp_nometrics_save;
    int sysctl_tcp_moderate_rcvbuf;
    int sysctl_tcp_tso_win_divisor;
    int sysctl_tcp_workaround_signed_windows;
    int sysctl_tcp_limit_output_bytes;
    int sysctl_tcp_challenge_ack_limit;
    int sysctl_tcp_min_tso_segs;
    int sysctl_tcp_min_rtt_wlen;
    int sysctl_tcp_autocorking;
    int sysctl_tcp_invalid_ratelimit;  // jiffies
    int sysctl_tcp_pacing_ss_ratio;
    int sysctl_tcp_pacing_ca_ratio;
    int sysctl_tcp_wmem[3];
    int sysctl_tcp_rmem[3];
    unsigned long sysctl_tcp_comp_sack_delay_ns;
    int sysctl_tcp_comp_sack_nr;
    // TCP's namespace state (set up by TCP's namespace operations): the control socket that
    // sends resets and ACKs for no socket, the TIME-WAIT accounting, the default congestion
    // control (a module reference held), the Fast Open keys (RCU) and the active Fast Open
    // blackhole detection.
    sock* tcp_ctl_sk;
    inet_timewait_row tcp_death_row;
    const tcp_congestion_ops* tcp_congestion_control_ops;
    tcp_fastopen_keys* tcp_fastopen_ctx;
    unsigned long tfo_disable_since;  // jiffies
    int sysctl_udp_rmem_min;
    int sysctl_udp_wmem_min;

    // Reassembly: the namespace's IPv4 fragment directory and its settings' table.
    fqdir* frags_dir;
    sysctl_header* frags_header;
    sysctl_table* frags_table;

    // Multicast routing: the tables (under the routing netlink lock to change, RCU to read),
    // empty until the namespace's set-up links them, and the notifier sequence.
    varnu::list_head mr_tables;
    varnu::u32 ipmr_seq;
    fib_notifier_ops* ipmr_notifier_ops;  // family 128
    struct fib_rule_family_ops* ipmr_rules_ops;

    // The end of the blocks.
};

}  // namespace varnu
