// CUBIC: after a loss the congestion window follows a cubic curve in time, centred on the
// window at which the loss happened; a Reno-equivalent estimate keeps it at least as fast as
// Reno on short paths. HyStart ends slow start early on a long dense ACK train or a rise of
// the round-trip time.
//
// Everything is integer arithmetic: windows in segments, times in jiffies, in milliseconds of
// the wall clock, or in 1/1024 s; delays in ms × 8. Every operation runs under the socket's
// lock; the parameters are read without one.
#include <net/tcp.h>
#include "tcp_cubic.h"

#include <net/ip.h>
#include <varnu/bitops.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/math64.h>
#include <varnu/moduleparam.h>
#include <varnu/timekeeping.h>

namespace varnu {

// Supplies the congestion-control callbacks that TCP calls through cubic_ops, with per-socket
// state kept in the connection's private area. ACK samples feed delay_floor and, in slow start,
// the HyStart detectors, which end it by lowering slow_start_thresh to the current window. Beyond
// that threshold, cubic_grow has cubic_target_update turn the curve into acks_per_increment, the
// pace at which the window is raised. A loss records window_max and clears epoch_begin, so a later
// recalculation starts a new curve. The derived constants must be set before registration.
int cubic_fast_convergence = 1;
int cubic_beta = 717;
int cubic_initial_ssthresh;
int cubic_bic_scale = 41;
int cubic_tcp_friendliness = 1;
int cubic_hystart = 1;
int cubic_hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;
int cubic_hystart_low_window = 16;
int cubic_hystart_ack_delta = 2;

u32 reno_equiv_scale;
u32 cubic_coeff;
u64 k_factor;

component_param(tcp_cubic, fast_convergence, cubic_fast_convergence, int, 0644);
component_param(tcp_cubic, beta, cubic_beta, int, 0644);
component_param(tcp_cubic, initial_ssthresh, cubic_initial_ssthresh, int, 0644);
// Read-only at run time, because cubic_coeff and k_factor are derived from it once, at setup.
component_param(tcp_cubic, bic_scale, cubic_bic_scale, int, 0444);
component_param(tcp_cubic, tcp_friendliness, cubic_tcp_friendliness, int, 0644);
component_param(tcp_cubic, hystart, cubic_hystart, int, 0644);
component_param(tcp_cubic, hystart_detect, cubic_hystart_detect, int, 0644);
component_param(tcp_cubic, hystart_low_window, cubic_hystart_low_window, int, 0644);
component_param(tcp_cubic, hystart_ack_delta, cubic_hystart_ack_delta, int, 0644);

namespace {

constexpr u32 BETA_SCALE = 1024;
constexpr u32 CURVE_SHIFT = 10;  // time unit of the curve: 1/1024 s
constexpr u32 HYSTART_MIN_SAMPLES = 8;
constexpr u32 HYSTART_DELAY_MIN = 4U << 3;   // 4 ms, in ms × 8
constexpr u32 HYSTART_DELAY_MAX = 16U << 3;  // 16 ms
constexpr u32 RECALC_TICKS = HZ / 32;        // 7 ticks, 28 ms

// The cube roots of 0..63 scaled by 64 (the first estimate of cubic_cbrt).
constexpr u8 cbrt_table[64] = {
    0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156,
    157, 161, 164, 168, 170, 173, 176, 179, 181, 185, 187, 190, 192, 194, 197, 199,
    200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222, 224, 225, 227, 229,
    231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
};

cubic_state* cubic_of(sock* sk)
{
    static_assert(sizeof(cubic_state) <= sizeof(inet_connection_sock::cong_priv));
    return reinterpret_cast<cubic_state*>(inet_csk(sk)->cong_priv);
}

// Wall-clock milliseconds modulo 2^32. The tick (250 Hz) is too coarse for ACK trains.
u32 cubic_clock_ms()
{
    s64 ns = s64(ktime_get_real());
    // Truncation toward zero: for a time after the epoch, the 64-by-32 division says the same.
    if (ns >= 0)
        return u32(div_u64(u64(ns), 1000000));
    return u32(ns / 1000000);
}

// Adds one event and the window at which it fired, so dividing the second counter by the first
// gives the mean exit window.
void hystart_count(sock* sk, tcp_ext_counter events, tcp_ext_counter windows, u32 cwnd)
{
    net_namespace* net = sock_net(sk);
    tcp_ext_count(net, events);
    tcp_ext_count_add(net, windows, cwnd);
}

}  // namespace

// Integer cube root. Values below 64 come rounded from the table: 27 gives (190 + 35) >> 6 = 3.
// Larger ones take a table estimate from their leading bits and refine it once.
u32 cubic_cbrt(u64 a)
{
    u32 b = u32(fls64(a));
    if (b < 7)
        return (u32(cbrt_table[a]) + 35) >> 6;
    // About a third of the bit length, less one; the shift by 3b then leaves 4 to 6 bits, which
    // keeps the table index below 64. For a = 1000, b = 2, the index is 15 and the estimate 10;
    // the step below gives 20 + 11 = 31.
    b = ((b * 84) >> 8) - 1;
    u32 shift = a >> (b * 3);
    u32 x = (u32(cbrt_table[shift] + 10) << b) >> 6;
    // One Newton-Raphson step: x = (2x + a / x²) / 3, with x(x - 1) standing in for x².
    x = 2 * x + u32(div64_u64(a, u64(x) * u64(x - 1)));
    // 341/1024 stands in for a division by 3: 31 becomes 10.
    return (x * 341) >> 10;
}

// Leaves the HyStart round fields alone; hystart_round_reset sets those. Clearing hs_found re-arms
// the detectors.
void cubic_reset(cubic_state* ca)
{
    ca->acks_per_increment = 0;
    ca->window_max = 0;
    ca->last_window = 0;
    ca->last_update = 0;
    ca->plateau_window = 0;
    ca->time_to_plateau = 0;
    ca->delay_floor = 0;
    ca->epoch_begin = 0;
    ca->acked_in_epoch = 0;
    ca->reno_window = 0;
    ca->hs_found = 0;
}

void hystart_round_reset(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    cubic_state* ca = cubic_of(sk);
    ca->hs_round_start = ca->hs_last_ack = cubic_clock_ms();
    ca->hs_round_end_seq = tp->snd_next;
    ca->hs_round_min_delay = 0;
    ca->hs_samples = 0;
}

void cubic_start(sock* sk)
{
    cubic_reset(cubic_of(sk));
    // With HyStart on, the configured initial threshold is ignored.
    if (READ_ONCE(cubic_hystart))
        hystart_round_reset(sk);
    else if (int initial = READ_ONCE(cubic_initial_ssthresh))
        tcp_sk(sk)->slow_start_thresh = u32(initial);
}

u32 cubic_loss_threshold(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    cubic_state* ca = cubic_of(sk);
    u32 beta = u32(READ_ONCE(cubic_beta));
    // Ends the epoch; the curve is laid out anew from the reduced window.
    ca->epoch_begin = 0;
    // A loss below the previous maximum suggests that the flow's share is shrinking, so the
    // plateau is set below the current window to release capacity sooner. With beta 717, a window
    // of 80 after a maximum of 100 records 80 × 1741 / 2048 = 68, and the threshold becomes 56.
    if (tp->cong_window < ca->window_max && READ_ONCE(cubic_fast_convergence))
        ca->window_max = (tp->cong_window * (BETA_SCALE + beta)) / (2 * BETA_SCALE);
    else
        ca->window_max = tp->cong_window;
    u32 threshold = (tp->cong_window * beta) / BETA_SCALE;
    return threshold > 2 ? threshold : 2;
}

void cubic_target_update(sock* sk, u32 w, u32 acked)
{
    cubic_state* ca = cubic_of(sk);
    u32 now = u32(jiffies);
    ca->acked_in_epoch += acked;

    // An unchanged window keeps its rate for up to RECALC_TICKS; the segments were already added
    // to acked_in_epoch, so the Reno estimate loses nothing.
    if (ca->last_window == w && s32(now - ca->last_update) <= s32(RECALC_TICKS))
        return;

    // The curve is computed at most once per jiffy within an epoch; the Reno estimate below still
    // runs.
    if (!(ca->epoch_begin && ca->last_update == now)) {
        ca->last_window = w;
        ca->last_update = now;
        if (ca->epoch_begin == 0) {
            ca->epoch_begin = now;
            ca->acked_in_epoch = acked;
            ca->reno_window = w;
            if (ca->window_max <= w) {
                ca->time_to_plateau = 0;
                ca->plateau_window = w;
            } else {
                // Solves the curve for the time at which it reaches window_max. From 70 towards
                // 100 this is the cube root of 30 × k_factor, about 4317 units or 4.2 s.
                ca->time_to_plateau = cubic_cbrt(k_factor * u64(ca->window_max - w));
                ca->plateau_window = ca->window_max;
            }
        }

        // The epoch's age plus one minimum RTT, in 1/1024 s.
        u64 t = u64(s64(s32(now - ca->epoch_begin)));
        // Looking one round trip ahead gives the window wanted by the time the segments sent now
        // are acknowledged.
        t += __msecs_to_jiffies(ca->delay_floor >> 3);
        t = div_u64(t << CURVE_SHIFT, HZ);

        // The distance is taken unsigned on either side of the plateau, and the sign is applied
        // when the target is formed.
        u64 offset = t < ca->time_to_plateau ? ca->time_to_plateau - t : t - ca->time_to_plateau;
        u32 delta = u32((u64(cubic_coeff) * offset * offset * offset) >> (10 + 3 * CURVE_SHIFT));
        u32 target = t < ca->time_to_plateau ? ca->plateau_window - delta : ca->plateau_window + delta;

        // Spreads the growth over one window of ACKs: from 100 towards 110, one segment per 10
        // acknowledged. At or above the target, growth nearly stops, at one segment per 100
        // windows.
        if (target > w)
            ca->acks_per_increment = w / (target - w);
        else
            ca->acks_per_increment = 100 * w;
        // Until the first loss the path's capacity is unknown: grow by at least 5 % per RTT.
        if (ca->window_max == 0 && ca->acks_per_increment > 20)
            ca->acks_per_increment = 20;
    }

    if (READ_ONCE(cubic_tcp_friendliness)) {
        // Segments acknowledged per segment of Reno-equivalent growth: with a scale of 15 and w =
        // 10, 150 >> 3 = 18. The remainder stays in acked_in_epoch for the next call.
        u32 per_segment = (w * reno_equiv_scale) >> 3;
        while (ca->acked_in_epoch > per_segment) {
            ca->acked_in_epoch -= per_segment;
            ca->reno_window++;
        }
        if (ca->reno_window > w) {
            // The faster of the two rates wins: w = 100 against a Reno window of 105 gives 20,
            // used if the curve asks for more ACKs than that.
            u32 reno_rate = w / (ca->reno_window - w);
            if (reno_rate < ca->acks_per_increment)
                ca->acks_per_increment = reno_rate;
        }
    }

    // Caps growth at one segment per two acknowledged, about half a window per round trip.
    if (ca->acks_per_increment < 2)
        ca->acks_per_increment = 2;
}

void cubic_grow(sock* sk, u32, u32 acked)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tcp_cwnd_limits_sending(sk))
        return;
    if (tp->cong_window < tp->slow_start_thresh) {
        // Returns the segments left over once the window reaches the threshold; those count
        // towards congestion avoidance.
        acked = tcp_slow_start(sk, acked);
        if (!acked)
            return;
    }
    cubic_target_update(sk, tp->cong_window, acked);
    tcp_cong_avoid_ai(sk, cubic_of(sk)->acks_per_increment, acked);
}

void cubic_state_change(sock* sk, u8 new_state)
{
    if (new_state != CA_LOSS)
        return;
    // A retransmission timeout discards the curve and delay_floor, as the path may have changed.
    // With window_max back at 0, the 5 % minimum growth applies again.
    cubic_reset(cubic_of(sk));
    hystart_round_reset(sk);
}

void cubic_window_event(sock* sk, tcp_ca_event event)
{
    if (event != CAEV_TX_START)
        return;
    cubic_state* ca = cubic_of(sk);
    if (!ca->epoch_begin)
        return;
    u32 now = u32(jiffies);
    s32 idle = s32(now - tcp_sk(sk)->last_data_sent_jiffies);
    if (idle > 0) {
        // Resume the curve where it stood when sending stopped.
        ca->epoch_begin += u32(idle);
        // If the last transmission preceded the epoch, the shift would put its start in the future
        // and make its age negative. A start of 1800 with 500 idle ticks at 2000 would become
        // 2300, so it is set to 2000.
        if (s32(ca->epoch_begin - now) > 0)
            ca->epoch_begin = now;
    }
}

void hystart_check(sock* sk, u32 delay)
{
    tcp_sock* tp = tcp_sk(sk);
    cubic_state* ca = cubic_of(sk);
    u32 detect = u32(READ_ONCE(cubic_hystart_detect));

    // Once an enabled detector has fired, nothing more is checked until cubic_reset clears
    // hs_found.
    if (ca->hs_found & detect)
        return;
    if (s32(tp->snd_unacked - ca->hs_round_end_seq) > 0)
        hystart_round_reset(sk);

    if (detect & HYSTART_ACK_TRAIN) {
        u32 now = cubic_clock_ms();
        // A larger gap leaves hs_last_ack behind, so later ACKs are measured from the old time and
        // the train stays broken until the next round.
        if (s32(now - ca->hs_last_ack) <= READ_ONCE(cubic_hystart_ack_delta)) {
            ca->hs_last_ack = now;
            // The shift by 4 removes the factor 8 and halves: a floor of 320 (40 ms) gives 20 ms,
            // roughly the one-way delay. ACKs arriving closely for longer than that suggest that
            // the path is full.
            if (now - ca->hs_round_start > (ca->delay_floor >> 4)) {
                ca->hs_found |= HYSTART_ACK_TRAIN;
                hystart_count(sk, TCPX_TCPHystartTrainDetect, TCPX_TCPHystartTrainCwnd,
                              tp->cong_window);
                tp->slow_start_thresh = tp->cong_window;
            }
        }
    }

    if (detect & HYSTART_DELAY) {
        if (delay < ca->hs_round_min_delay)
            ca->hs_round_min_delay = delay;
        // The first eight samples just establish the round's minimum; a verdict comes from the
        // ninth on. Zero means no minimum yet, so the comparison above cannot set the first one.
        if (ca->hs_samples < HYSTART_MIN_SAMPLES) {
            if (ca->hs_round_min_delay == 0)
                ca->hs_round_min_delay = delay;
            ca->hs_samples++;
            return;
        }
        // An eighth of the floor, clamped to 4 to 16 ms: for a floor of 320 the margin is 40, so a
        // round minimum above 360 (45 ms) ends slow start.
        u32 margin = ca->delay_floor >> 3;
        margin = margin < HYSTART_DELAY_MIN ? HYSTART_DELAY_MIN : margin > HYSTART_DELAY_MAX ? HYSTART_DELAY_MAX : margin;
        if (ca->hs_round_min_delay > ca->delay_floor + margin) {
            ca->hs_found |= HYSTART_DELAY;
            hystart_count(sk, TCPX_TCPHystartDelayDetect, TCPX_TCPHystartDelayCwnd, tp->cong_window);
            tp->slow_start_thresh = tp->cong_window;
        }
    }
}

void cubic_ack_sample(sock* sk, const tcp_ack_sample* sample)
{
    tcp_sock* tp = tcp_sk(sk);
    cubic_state* ca = cubic_of(sk);
    // A negative RTT marks an ACK without a usable measurement.
    if (sample->rtt_us < 0)
        return;
    // RTTs right after a reduction are not trusted.
    if (ca->epoch_begin && s32(u32(jiffies) - ca->epoch_begin) < s32(HZ))
        return;
    u32 delay = u32(s64(sample->rtt_us) * 8 / 1000);
    // Zero is reserved for "none yet" in delay_floor, so an RTT under 125 µs counts as 1.
    if (delay == 0)
        delay = 1;
    if (ca->delay_floor == 0 || ca->delay_floor > delay)
        ca->delay_floor = delay;
    if (READ_ONCE(cubic_hystart) && tp->cong_window < tp->slow_start_thresh &&
        tp->cong_window >= u32(READ_ONCE(cubic_hystart_low_window)))
        hystart_check(sk, delay);
}

tcp_congestion_ops cubic_ops = {
    .init = cubic_start,
    .ssthresh = cubic_loss_threshold,
    .cong_avoid = cubic_grow,
    .set_state = cubic_state_change,
    .cwnd_event = cubic_window_event,
    .undo_cwnd = tcp_reno_undo_cwnd,
    .pkts_acked = cubic_ack_sample,
    .name = "cubic",
};

// With the defaults this gives reno_equiv_scale 15, cubic_coeff 410 and k_factor 2681735677.
// k_factor inverts the shift and coefficient of the delta formula in cubic_target_update, so both
// must use the same scaling.
void cubic_derive_constants()
{
    u32 beta = u32(cubic_beta);
    reno_equiv_scale = 8 * (BETA_SCALE + beta) / 3 / (BETA_SCALE - beta);
    cubic_coeff = u32(cubic_bic_scale) * 10;
    k_factor = div64_u64(1ULL << (10 + 3 * CURVE_SHIFT), cubic_coeff);
}

int cubic_module_setup()
{
    // Must come first: a socket may use the operations as soon as they are registered, and a zero
    // k_factor would put the plateau at time 0.
    cubic_derive_constants();
    return tcp_register_congestion_control(&cubic_ops);
}
device_initcall(cubic_module_setup);

}  // namespace varnu
