// Dynamic interrupt moderation. A measurement spans DIM_NEVENTS events; its rates are compared
// with the previous measurement's, and the profile index moves one step in the current
// direction while things improve, turns when they get worse, and parks on top once a move and
// its way back have both been tried. Ten steps without reaching an edge park it tired, so a
// noisy rate cannot keep it wandering.
#include <varnu/dim.h>
#include <varnu/kernel.h>
#include <varnu/math64.h>
#include <varnu/timekeeping.h>

namespace varnu {

namespace {

// Two entry points, net_dim and rdma_dim, drive the same state in a dim. An opening call stores a
// start sample, later calls return until DIM_NEVENTS events have passed, then dim_calc_stats turns
// the two samples into rates and a decision function compares them with prev_stats. If the
// decision changes profile_ix, the state becomes DIM_APPLY_NEW_PROFILE and the work is queued;
// otherwise the next measurement starts in the same call. The network path can park, while the
// RDMA path only steps, turns or drops to profile 0.
constexpr dim_cq_moder rx_profile[2][NET_DIM_PARAMS_NUM_PROFILES] = {
    {{1, 256, 0, 0}, {8, 256, 0, 0}, {64, 256, 0, 0}, {128, 256, 0, 0}, {256, 256, 0, 0}},
    {{2, 256, 0, 0}, {8, 128, 0, 0}, {16, 64, 0, 0}, {32, 64, 0, 0}, {64, 64, 0, 0}},
};
constexpr dim_cq_moder tx_profile[2][NET_DIM_PARAMS_NUM_PROFILES] = {
    {{1, 128, 0, 0}, {8, 128, 0, 0}, {32, 128, 0, 0}, {64, 128, 0, 0}, {128, 128, 0, 0}},
    {{5, 128, 0, 0}, {8, 64, 0, 0}, {16, 32, 0, 0}, {32, 32, 0, 0}, {64, 32, 0, 0}},
};

enum class step_result { stepped, too_tired, on_edge };
enum class stats_cmp { worse = -1, same = 0, better = 1 };

int div_round_up(u64 n, u32 d) { return int(div_u64(n + d - 1, d)); }

// A zero ref yields false before the division, so callers that care about a rise from zero test
// for it first. The change must exceed 10 percent after truncation: 110 against 100 is not
// significant, 111 is.
bool significant_diff(int val, int ref) { return ref && (100 * (val > ref ? val - ref : ref - val)) / ref > 10; }

step_result net_dim_step(dim* d)
{
    // An edge returns before tired is incremented, so only completed steps count towards this
    // limit.
    if (d->tired == NET_DIM_PARAMS_NUM_PROFILES * 2)
        return step_result::too_tired;
    switch (d->tune_state) {
    case DIM_GOING_RIGHT:
        if (d->profile_ix == NET_DIM_PARAMS_NUM_PROFILES - 1)
            return step_result::on_edge;
        d->profile_ix++;
        d->steps_right++;
        break;
    case DIM_GOING_LEFT:
        if (d->profile_ix == 0)
            return step_result::on_edge;
        d->profile_ix--;
        d->steps_left++;
        break;
    default:
        break;
    }
    d->tired++;
    return step_result::stepped;
}

void net_dim_exit_parking(dim* d)
{
    // Both parking states leave the step counters at zero and reach here with tired at zero, so
    // the search restarts afresh. It first tries a lower profile, or a higher one from index 0.
    d->tune_state = d->profile_ix ? DIM_GOING_LEFT : DIM_GOING_RIGHT;
    net_dim_step(d);
}

stats_cmp net_dim_stats_compare(const dim_stats* curr, const dim_stats* prev)
{
    // Traffic appearing after none is an improvement that significant_diff could not report with a
    // zero reference.
    if (!prev->bpms)
        return curr->bpms ? stats_cmp::better : stats_cmp::same;
    if (significant_diff(curr->bpms, prev->bpms))
        return curr->bpms > prev->bpms ? stats_cmp::better : stats_cmp::worse;
    if (!prev->ppms)
        return curr->ppms ? stats_cmp::better : stats_cmp::same;
    if (significant_diff(curr->ppms, prev->ppms))
        return curr->ppms > prev->ppms ? stats_cmp::better : stats_cmp::worse;
    if (!prev->epms)
        return stats_cmp::same;
    // The sense flips here: with bytes and packets level, fewer events for the same traffic is
    // better.
    if (significant_diff(curr->epms, prev->epms))
        return curr->epms < prev->epms ? stats_cmp::better : stats_cmp::worse;
    return stats_cmp::same;
}

bool net_dim_decision(const dim_stats* curr, dim* d)
{
    u8 prev_state = d->tune_state;
    u8 prev_ix = d->profile_ix;
    switch (d->tune_state) {
    case DIM_PARKING_ON_TOP:
        if (net_dim_stats_compare(curr, &d->prev_stats) != stats_cmp::same)
            net_dim_exit_parking(d);
        break;
    case DIM_PARKING_TIRED:
        // dim_park_tired leaves tired at its limit, so it serves as a countdown of one per
        // measurement before the search resumes.
        if (!--d->tired)
            net_dim_exit_parking(d);
        break;
    case DIM_GOING_RIGHT:
    case DIM_GOING_LEFT:
        // An unchanged result turns as well; only a clear gain keeps the direction.
        if (net_dim_stats_compare(curr, &d->prev_stats) != stats_cmp::better)
            dim_turn(d);
        if (dim_on_top(d)) {
            dim_park_on_top(d);
            break;
        }
        switch (net_dim_step(d)) {
        case step_result::on_edge:
            dim_park_on_top(d);
            break;
        case step_result::too_tired:
            dim_park_tired(d);
            break;
        case step_result::stepped:
            break;
        }
        break;
    }
    // While it stays parked on top, the baseline is frozen so that slow drift adds up. From 1000
    // bytes per ms, readings of 1040 and 1080 pass, but 1120 is 12 percent off and ends the
    // parking; a moving baseline would never notice.
    if (prev_state != DIM_PARKING_ON_TOP || d->tune_state != DIM_PARKING_ON_TOP)
        d->prev_stats = *curr;
    return d->profile_ix != prev_ix;
}

void dim_update_sample(u64 now, u32 packets, u32 bytes, u16 events, dim_sample* s)
{
    s->time = now;
    s->pkt_ctr = packets;
    s->byte_ctr = bytes;
    s->event_ctr = events;
}

stats_cmp rdma_dim_stats_compare(const dim_stats* curr, const dim_stats* prev)
{
    // Unlike the network comparison, a rise from zero counts as no change here.
    if (!prev->cpms)
        return stats_cmp::same;
    if (significant_diff(curr->cpms, prev->cpms))
        return curr->cpms > prev->cpms ? stats_cmp::better : stats_cmp::worse;
    if (significant_diff(curr->cpe_ratio, prev->cpe_ratio))
        return curr->cpe_ratio > prev->cpe_ratio ? stats_cmp::better : stats_cmp::worse;
    return stats_cmp::same;
}

// Returns true when the edge blocks the move; the index is then untouched and the caller turns.
bool rdma_dim_step(dim* d)
{
    if (d->tune_state == DIM_GOING_RIGHT) {
        if (d->profile_ix == RDMA_DIM_PARAMS_NUM_PROFILES - 1)
            return true;
        d->profile_ix++;
        d->steps_right++;
    }
    if (d->tune_state == DIM_GOING_LEFT) {
        if (d->profile_ix == 0)
            return true;
        d->profile_ix--;
        d->steps_left++;
    }
    return false;
}

bool rdma_dim_decision(const dim_stats* curr, dim* d)
{
    u8 prev_ix = d->profile_ix;
    u8 state = d->tune_state;
    if (state != DIM_PARKING_ON_TOP && state != DIM_PARKING_TIRED) {
        switch (rdma_dim_stats_compare(curr, &d->prev_stats)) {
        case stats_cmp::same:
            // cpe_ratio is completions per 100 events, so a steady rate must earn its profile: at
            // index 3 a ratio of 150 or less falls back to 0, while 160 stays.
            if (curr->cpe_ratio <= 50 * prev_ix)
                d->profile_ix = 0;
            break;
        case stats_cmp::worse:
            dim_turn(d);
            // The step is taken in the new direction at once, without waiting for another
            // measurement.
            [[fallthrough]];
        case stats_cmp::better:
            if (rdma_dim_step(d))
                dim_turn(d);
            break;
        }
    }
    d->prev_stats = *curr;
    return d->profile_ix != prev_ix;
}

}  // namespace

dim_cq_moder net_dim_get_rx_moderation(u8 mode, int ix)
{
    // Neither index is checked: mode must be 0 or 1 and ix below NET_DIM_PARAMS_NUM_PROFILES.
    dim_cq_moder m = rx_profile[mode][ix];
    m.cq_period_mode = mode;
    return m;
}

dim_cq_moder net_dim_get_def_rx_moderation(u8 mode) { return net_dim_get_rx_moderation(mode, NET_DIM_DEF_PROFILE_IX); }

dim_cq_moder net_dim_get_tx_moderation(u8 mode, int ix)
{
    dim_cq_moder m = tx_profile[mode][ix];
    m.cq_period_mode = mode;
    return m;
}

dim_cq_moder net_dim_get_def_tx_moderation(u8 mode) { return net_dim_get_tx_moderation(mode, NET_DIM_DEF_PROFILE_IX); }

bool dim_on_top(const dim* d)
{
    switch (d->tune_state) {
    case DIM_PARKING_ON_TOP:
    case DIM_PARKING_TIRED:
        return true;
    case DIM_GOING_RIGHT:
        // Two or more steps one way and a single step back mean the peak was passed. Going right
        // from index 1 to 3, getting worse, stepping back to 2 and improving there parks at 2.
        return d->steps_left > 1 && d->steps_right == 1;
    default:
        return d->steps_right > 1 && d->steps_left == 1;
    }
}

void dim_turn(dim* d)
{
    switch (d->tune_state) {
    case DIM_GOING_RIGHT:
        d->tune_state = DIM_GOING_LEFT;
        // Only the new direction's counter is cleared; the old one is the evidence dim_on_top
        // needs.
        d->steps_left = 0;
        break;
    case DIM_GOING_LEFT:
        d->tune_state = DIM_GOING_RIGHT;
        d->steps_right = 0;
        break;
    default:
        break;
    }
}

void dim_park_on_top(dim* d)
{
    d->steps_right = 0;
    d->steps_left = 0;
    d->tired = 0;
    d->tune_state = DIM_PARKING_ON_TOP;
}

void dim_park_tired(dim* d)
{
    d->steps_right = 0;
    d->steps_left = 0;
    d->tune_state = DIM_PARKING_TIRED;
}

void dim_calc_stats(const dim_sample* start, const dim_sample* end, dim_stats* curr)
{
    u32 delta_us = u32((end->time - start->time) / 1000);
    // Below one microsecond there is no divisor, so curr keeps what the caller put there; both
    // callers pass it zeroed.
    if (!delta_us)
        return;
    // Unsigned subtraction keeps the differences right across a counter wrap.
    u32 npkts = end->pkt_ctr - start->pkt_ctr;
    u32 nbytes = end->byte_ctr - start->byte_ctr;
    u32 ncomps = end->comp_ctr - start->comp_ctr;
    // Rates are per millisecond, rounded up: 300 packets in 2000 us give 150. Widening before the
    // multiplication matters, since a difference above about 4.29 million times 1000 no longer
    // fits 32 bits.
    curr->ppms = div_round_up(u64(npkts) * 1000, delta_us);
    curr->bpms = div_round_up(u64(nbytes) * 1000, delta_us);
    curr->epms = div_round_up(u64(DIM_NEVENTS) * 1000, delta_us);
    curr->cpms = div_round_up(u64(ncomps) * 1000, delta_us);
    curr->cpe_ratio = curr->epms ? curr->cpms * 100 / curr->epms : 0;
}

void net_dim(dim* d, dim_sample end_sample)
{
    switch (d->state) {
    case DIM_MEASURE_IN_PROGRESS: {
        // The cast back to 16 bits handles wrap: from 65530 to 20 is 26 events.
        u16 nevents = u16(end_sample.event_ctr - d->start_sample.event_ctr);
        if (nevents < DIM_NEVENTS)
            return;
        dim_stats curr{};
        dim_calc_stats(&d->start_sample, &end_sample, &curr);
        if (net_dim_decision(&curr, d)) {
            // The state is set before queueing because the work may run at once, and a later store
            // could overwrite a state it sets. Until the state changes again, samples are ignored.
            d->state = DIM_APPLY_NEW_PROFILE;
            queue_work(system_wq, &d->work);
            return;
        }
        [[fallthrough]];
    }
    case DIM_START_MEASURE:
        dim_update_sample(ktime_get_ns(), end_sample.pkt_ctr, end_sample.byte_ctr, end_sample.event_ctr,
                          &d->start_sample);
        d->state = DIM_MEASURE_IN_PROGRESS;
        break;
    default:
        break;
    }
}

void rdma_dim(dim* d, u64 completions)
{
    dim_sample* curr = &d->measuring_sample;
    curr->time = ktime_get_ns();
    curr->pkt_ctr = 0;
    curr->byte_ctr = 0;
    // Each call counts as one event, however many completions it brings.
    curr->event_ctr = u16(curr->event_ctr + 1);
    curr->comp_ctr = u32(curr->comp_ctr + completions);
    switch (d->state) {
    case DIM_MEASURE_IN_PROGRESS: {
        u16 nevents = u16(curr->event_ctr - d->start_sample.event_ctr);
        if (nevents < DIM_NEVENTS)
            return;
        dim_stats stats{};
        dim_calc_stats(&d->start_sample, curr, &stats);
        if (rdma_dim_decision(&stats, d)) {
            d->state = DIM_APPLY_NEW_PROFILE;
            queue_work(system_wq, &d->work);
            return;
        }
        [[fallthrough]];
    }
    case DIM_START_MEASURE:
        d->state = DIM_MEASURE_IN_PROGRESS;
        d->start_sample.time = curr->time;
        d->start_sample.event_ctr = curr->event_ctr;
        d->start_sample.comp_ctr = curr->comp_ctr;
        d->start_sample.pkt_ctr = 0;
        d->start_sample.byte_ctr = 0;
        break;
    default:
        break;
    }
}

}  // namespace varnu
