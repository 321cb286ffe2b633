// Counters of disciplines, classes and actions as the statistics dumps read them, and the
// rate estimator: a timer that samples a byte and packet counter pair every period and keeps
// exponentially weighted moving averages of both rates.
#pragma once

#include <net/sch_generic.h>
#include <uapi/varnu/pkt_sched.h>
#include <varnu/rcupdate.h>
#include <varnu/seqlock.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>

namespace varnu {

struct net_rate_estimator {
    gnet_stats_basic_packed* bstats;
    spinlock* stats_lock;
    const u32* running;  // the discipline's running counter: odd while it runs
    gnet_stats_basic_cpu* cpu_bstats;
    u8 ewma_log;
    u8 intvl_log;  // period = 62 ticks << intvl_log
    seqcount_t seq;
    u32 last_packets;
    u64 last_bytes;
    u64 avpps;  // rates per second, scaled by 256
    u64 avbps;
    unsigned long next_jiffies;
    wheel_timer timer;
    rcu_head rcu;
};

// The rate-estimator parameters as requests carry them.
struct tc_estimator {
    s8 interval;
    u8 ewma_log;
};

// Sums the counters (the per-CPU ones when given) into `bstats`; with a running counter the
// copy is retried until it saw no run in progress.
void __gnet_stats_copy_basic(const u32* running, gnet_stats_basic_packed* bstats, gnet_stats_basic_cpu* cpu,
                             const gnet_stats_basic_packed* b);
void __gnet_stats_copy_queue(gnet_stats_queue* qstats, const gnet_stats_queue* cpu, const gnet_stats_queue* q,
                             u32 qlen);

[[nodiscard]] int gen_new_estimator(gnet_stats_basic_packed* bstats, gnet_stats_basic_cpu* cpu_bstats,
                                    net_rate_estimator** rate_est, spinlock* lock, const u32* running,
                                    const void* opt, int opt_len);
[[nodiscard]] int gen_replace_estimator(gnet_stats_basic_packed* bstats, gnet_stats_basic_cpu* cpu_bstats,
                                        net_rate_estimator** rate_est, spinlock* lock, const u32* running,
                                        const void* opt, int opt_len);
void gen_kill_estimator(net_rate_estimator** rate_est);
bool gen_estimator_active(net_rate_estimator** rate_est);
bool gen_estimator_read(net_rate_estimator** rate_est, u64* bps, u64* pps);

// The state of one statistics nest being written into a netlink message: started, filled by
// the copy operations (each at most once) and finished. A failed operation has already
// released the lock and dropped the copied application statistics; the caller then gives up
// the message.
struct gnet_dump {
    spinlock* lock;     // held with bottom halves disabled from start to finish
    skbuff* skb;
    nla_header* tail;   // the nest attribute, or null without one
    int compat_tc_stats;  // attribute type of the flat record, 0 for none
    int compat_xstats;    // attribute type of the copy of the application statistics, 0 for none
    int padattr;
    void* xstats;
    int xstats_len;
    tc_compat_stats tc_stats;
};

[[nodiscard]] int gnet_stats_start_copy_compat(skbuff* skb, int type, int tc_stats_type, int xstats_type,
                                               spinlock* lock, gnet_dump* d, int padattr);
[[nodiscard]] int gnet_stats_start_copy(skbuff* skb, int type, spinlock* lock, gnet_dump* d, int padattr);
[[nodiscard]] int gnet_stats_copy_basic(const u32* running, gnet_dump* d, gnet_stats_basic_cpu* cpu,
                                        const gnet_stats_basic_packed* b);
[[nodiscard]] int gnet_stats_copy_basic_hw(const u32* running, gnet_dump* d, gnet_stats_basic_cpu* cpu,
                                           const gnet_stats_basic_packed* b);
[[nodiscard]] int gnet_stats_copy_rate_est(gnet_dump* d, net_rate_estimator** rate_est);
[[nodiscard]] int gnet_stats_copy_queue(gnet_dump* d, const gnet_stats_queue* cpu_q, const gnet_stats_queue* q,
                                        u32 qlen);
[[nodiscard]] int gnet_stats_copy_app(gnet_dump* d, const void* st, int len);
[[nodiscard]] int gnet_stats_finish_copy(gnet_dump* d);

}  // namespace varnu
