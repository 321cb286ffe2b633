// CUBIC's private state and steps, shared with its tests. The state lives in the socket's
// congestion-control private area; the socket's lock guards it.
#pragma once

#include <net/tcp.h>
#include <varnu/types.h>

namespace varnu {

constexpr u32 HYSTART_ACK_TRAIN = 1;
constexpr u32 HYSTART_DELAY = 2;

struct cubic_state {
    u32 acks_per_increment;  // segments acknowledged per segment of growth
    u32 window_max;          // window at the last reduction; 0 until the first
    u32 last_window;         // window at the last recalculation
    u32 last_update;         // jiffies of the last recalculation
    u32 plateau_window;      // window at the inflection point of the curve
    u32 time_to_plateau;     // 1/1024 s from the epoch's start to the inflection point
    u32 delay_floor;         // smallest RTT seen, ms × 8; 0 = none yet
    u32 epoch_begin;         // jiffies; 0 = no epoch
    u32 acked_in_epoch;      // segments not yet turned into Reno-equivalent growth
    u32 reno_window;         // Reno-equivalent window of the epoch
    u8 hs_samples;           // RTT samples of the current HyStart round
    u8 hs_found;             // HYSTART_* detectors that fired
    u32 hs_round_start;      // ms clock
    u32 hs_round_end_seq;    // the round ends when snd_unacked passes it
    u32 hs_last_ack;         // ms clock of the last ACK of the current train
    u32 hs_round_min_delay;  // ms × 8; 0 = none yet
};

// Parameters ("tcp_cubic.<name>") and the values derived from them at registration.
extern int cubic_fast_convergence;
extern int cubic_beta;
extern int cubic_initial_ssthresh;
extern int cubic_bic_scale;
extern int cubic_tcp_friendliness;
extern int cubic_hystart;
extern int cubic_hystart_detect;
extern int cubic_hystart_low_window;
extern int cubic_hystart_ack_delta;
extern u32 reno_equiv_scale;
extern u32 cubic_coeff;
extern u64 k_factor;

extern tcp_congestion_ops cubic_ops;

u32 cubic_cbrt(u64 a);
void cubic_reset(cubic_state* ca);
void hystart_round_reset(sock* sk);
void hystart_check(sock* sk, u32 delay);
void cubic_target_update(sock* sk, u32 w, u32 acked);
void cubic_derive_constants();
[[nodiscard]] int cubic_module_setup();

void cubic_start(sock* sk);
u32 cubic_loss_threshold(sock* sk);
void cubic_grow(sock* sk, u32 ack, u32 acked);
void cubic_state_change(sock* sk, u8 new_state);
void cubic_window_event(sock* sk, tcp_ca_event event);
void cubic_ack_sample(sock* sk, const tcp_ack_sample* sample);

}  // namespace varnu
