// The IPsec block of a network namespace, embedded in net_namespace as `xfrm`.
//
// The policy block belongs to net/xfrm/xfrm_policy.cpp (tables) and xfrm_policy_bins.cpp
// (bin list); the settings and bundle operations to xfrm_sysctl.cpp and the family glue; the
// association block to net/xfrm/xfrm_state.cpp. Everything starts zeroed with the namespace
// and is filled by the IPsec namespace set-up.
//
// Lock rule: writers of the policy block hold `policy_lock` with bottom halves disabled
// (policy lookups run in softirq context and would otherwise spin on an odd
// `policy_table_generation`); packet-path readers use RCU.
#pragma once

#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/seqlock.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct sysctl_header;
struct sysctl_table;
struct dst_family_ops;
struct xfrm_policy_bin;

constexpr unsigned XFRM_POLICY_MAX = 3;  // main directions: in, out, forward

// One direction's table of exact (host-to-host under the current bits) policies.
struct policy_dst_table {
    hlist_head* table;  // RCU; chains in ascending priority
    u32 hmask;
    u8 dbits4;
    u8 sbits4;
    u8 dbits6;
    u8 sbits6;
};

// The prefix lengths from which a selector counts as exact, as key managers asked; applied
// by the rebuild work.
struct policy_hash_thresholds {
    work_item rebuild_work;
    seqlock_t lock;
    u8 lbits4;
    u8 rbits4;
    u8 lbits6;
    u8 rbits6;
};

struct xfrm_netns_state {
    // ---- policy block ----
    list_head policy_all;      // every policy and walker, newest first
    hlist_head* policy_byidx;  // index table
    u32 policy_idx_hmask;
    hlist_head policy_inexact[XFRM_POLICY_MAX];  // precedence order, through the non-exact links
    policy_dst_table policy_bydst[XFRM_POLICY_MAX];
    u32 policy_count[XFRM_POLICY_MAX * 2];  // 0-2 main, 3-5 socket
    work_item policy_hash_work;             // resize
    policy_hash_thresholds policy_bydst_th;
    list_head inexact_bins;  // this namespace's bins
    // Bins per main direction: a flow lookup skips the bin table when its direction has none.
    u32 bin_count[XFRM_POLICY_MAX];
    // The bins of interface id 0 and the main type per direction and family (IPv4, IPv6): the
    // packet path's bins, found without hashing (RCU).
    xfrm_policy_bin* main_bins[XFRM_POLICY_MAX][2];
    spinlock policy_lock;
    mutex cfg_mutex;

    // ---- settings ("net/core" sysctls) and per-family bundle operations ----
    u32 sysctl_aevent_etime;   // "xfrm_aevent_etime"
    u32 sysctl_aevent_rseqth;  // "xfrm_aevent_rseqth"
    int sysctl_larval_drop;    // "xfrm_larval_drop"
    int sysctl_acq_expires;    // "xfrm_acq_expires", seconds
    sysctl_table* sysctl_tbl;
    sysctl_header* sysctl_hdr;
    dst_family_ops* xfrm4_dst_ops;  // this namespace's copy of the family template
    dst_family_ops* xfrm6_dst_ops;
    sysctl_table* xfrm4_sysctl_tbl;  // "net/ipv4/xfrm4_gc_thresh"
    sysctl_header* xfrm4_sysctl_hdr;
    sysctl_table* xfrm6_sysctl_tbl;  // "net/ipv6/xfrm6_gc_thresh"
    sysctl_header* xfrm6_sysctl_hdr;

    // ---- association block (net/xfrm/xfrm_state.cpp) ----
    list_head state_all;  // associations and dump walkers, newest first
    // The three tables share `hash_mask`; readers walk them under RCU and retry when
    // `hash_generation` moved (it is odd while a resize moves entries).
    hlist_head* by_dst;
    hlist_head* by_src;
    hlist_head* by_spi;
    u32 hash_mask;
    u32 count;  // associations in the tables
    work_item state_hash_work;
    seqcount_t hash_generation;
    spinlock state_lock;  // bottom halves off
    struct sock* nlsk;    // the key managers' netlink socket, set by a key-manager module
};

}  // namespace varnu
