// Dynamic interrupt moderation: from samples of a queue's packet, byte, event and completion
// counters, a state machine walks the coalescing profiles left and right until the traffic
// rate stops improving, then parks. The driver's work item applies a chosen profile and puts
// the state back to DIM_START_MEASURE.
#pragma once

#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

constexpr unsigned NET_DIM_PARAMS_NUM_PROFILES = 5;
constexpr unsigned RDMA_DIM_PARAMS_NUM_PROFILES = 9;
constexpr unsigned NET_DIM_DEF_PROFILE_IX = 1;
constexpr u16 DIM_NEVENTS = 64;

enum : u8 { DIM_START_MEASURE = 0, DIM_MEASURE_IN_PROGRESS = 1, DIM_APPLY_NEW_PROFILE = 2 };
enum : u8 { DIM_PARKING_ON_TOP = 0, DIM_PARKING_TIRED = 1, DIM_GOING_RIGHT = 2, DIM_GOING_LEFT = 3 };
enum : u8 { DIM_CQ_PERIOD_MODE_START_FROM_EQE = 0, DIM_CQ_PERIOD_MODE_START_FROM_CQE = 1 };

struct dim_sample {
    u64 time;  // nanoseconds
    u32 pkt_ctr;
    u32 byte_ctr;
    u16 event_ctr;
    u32 comp_ctr;
};

struct dim_stats {
    int ppms;
    int bpms;
    int epms;
    int cpms;
    int cpe_ratio;
};

struct dim_cq_moder {
    u16 usec;
    u16 pkts;
    u16 comps;
    u8 cq_period_mode;
};

struct dim {
    u8 state;
    dim_stats prev_stats;
    dim_sample start_sample;
    dim_sample measuring_sample;
    work_item work;
    void* priv;
    u8 profile_ix;
    u8 mode;
    u8 tune_state;
    u8 steps_right;
    u8 steps_left;
    u8 tired;
};

void net_dim(dim* d, dim_sample end_sample);
void rdma_dim(dim* d, u64 completions);
dim_cq_moder net_dim_get_rx_moderation(u8 cq_period_mode, int ix);
dim_cq_moder net_dim_get_def_rx_moderation(u8 cq_period_mode);
dim_cq_moder net_dim_get_tx_moderation(u8 cq_period_mode, int ix);
dim_cq_moder net_dim_get_def_tx_moderation(u8 cq_period_mode);
bool dim_on_top(const dim* d);
void dim_turn(dim* d);
void dim_park_on_top(dim* d);
void dim_park_tired(dim* d);
void dim_calc_stats(const dim_sample* start, const dim_sample* end, dim_stats* curr_stats);

}  // namespace varnu
