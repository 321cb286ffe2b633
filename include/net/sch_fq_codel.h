// fq_codel's private area, flow records and statistics records.
#pragma once

#include <net/codel.h>
#include <net/sch_generic.h>
#include <uapi/varnu/pkt_sched.h>
#include <varnu/list.h>

namespace varnu {

struct fq_codel_flow_queue {
    skbuff* head;
    skbuff* tail;
    list_head flowchain;  // empty while the flow is on neither list
    int deficit;
    codel_flow_vars cvars;
};

struct fq_codel_priv {
    tcf_proto* filter_list;
    tcf_block* block;
    fq_codel_flow_queue* flows;
    u32* backlogs;  // byte backlog of each flow
    u32 flows_cnt;
    u32 quantum;
    u32 drop_batch_size;
    u32 memory_limit;
    codel_config cparams;
    codel_counters cstats;
    u32 memory_usage;
    u32 drop_overmemory;
    u32 drop_overlimit;
    u32 new_flow_count;
    list_head new_flows;
    list_head old_flows;
};

constexpr u32 FQ_CODEL_APP_STATS_QDISC = TC_FQ_CODEL_STATS_QDISC;
constexpr u32 FQ_CODEL_APP_STATS_CLASS = TC_FQ_CODEL_STATS_CLASS;

// The application statistics record as messages carry it: a kind word, then a 36-byte union.
using fq_codel_app_stats = ::tc_fq_codel_app_stats;
static_assert(sizeof(fq_codel_app_stats) == 40);

int fq_codel_enqueue(skbuff* skb, Qdisc* sch, skbuff** to_free);
skbuff* fq_codel_dequeue(Qdisc* sch);
int fq_codel_init(Qdisc* sch, nla_header* opt, nl_ext_ack* extack);
int fq_codel_change(Qdisc* sch, nla_header* opt, nl_ext_ack* extack);
void fq_codel_reset(Qdisc* sch);
void fq_codel_destroy(Qdisc* sch);
// The records the statistics dumps carry: the discipline's, and one flow's (class number
// 1..flows; others give zeroes and no application record, type stays 0 with zeroed stats).
void fq_codel_qdisc_stats(Qdisc* sch, fq_codel_app_stats* st);
void fq_codel_flow_stats(Qdisc* sch, unsigned long cl, gnet_stats_queue* qs, fq_codel_app_stats* xstats);

// Marks an ECN-capable IPv4 or IPv6 packet (through up to seven VLAN tags) Congestion
// Experienced; true when it is marked (an already marked IPv4 packet counts).
bool ecn_set_ce(skbuff* skb);

}  // namespace varnu
