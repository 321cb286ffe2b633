// CUBIC: the cube root, the reduction, the growth curve with its Reno-equivalent floor, the
// idle shift, RTT sampling and the two HyStart detectors.
#include "tcpcong_fixture.h"

namespace tcpcongtest {
namespace {

// Drives CUBIC's functions one call at a time on a bare socket and compares the state they leave
// with fixed numbers. SetUp binds the socket to cubic_ops and starts it; the cases then write
// their inputs straight into the tcp_sock, the private cubic_state and the global parameters. They
// advance time themselves, through jiffies for the growth curve and through the wall clock for
// HyStart. The fixture puts jiffies and the parameters back after each case, while the counters in
// init_net keep what earlier cases added.
struct CubicTest : CongTest {
    sock* sk = nullptr;
    tcp_sock* tp = nullptr;
    cubic_state* ca = nullptr;

    void SetUp() override
    {
        CongTest::SetUp();
        // Large enough for cases to subtract ages of up to 3000 ticks, and not 0, because an
        // epoch_begin of 0 stands for no epoch.
        jiffies = 100000;
        sk = new_sock();
        tp = tcp_sk(sk);
        inet_csk(sk)->cong_ops = &cubic_ops;
        ca = reinterpret_cast<cubic_state*>(inet_csk(sk)->cong_priv);
        tp->snd_next = 5000;
        tp->snd_unacked = 1000;
        // Must follow the snd_next assignment: the start takes the end of the first HyStart round
        // from it, here 5000. With snd_unacked at 1000 that round stays open until a case moves
        // it.
        cubic_start(sk);
    }

    // One ACK with an RTT sample of `rtt_us`.
    void sample(s32 rtt_us, u32 acked = 1)
    {
        tcp_ack_sample s{};
        s.pkts_acked = acked;
        s.rtt_us = rtt_us;
        cubic_ack_sample(sk, &s);
    }

    // Counters are compared with a value read earlier in the same case, since nothing in the
    // fixture resets them.
    u32 train_cwnd() const { return init_net.ipv4.ext_counters[TCPX_TCPHystartTrainCwnd]; }
    u32 train_events() const { return init_net.ipv4.ext_counters[TCPX_TCPHystartTrainDetect]; }
    u32 delay_cwnd() const { return init_net.ipv4.ext_counters[TCPX_TCPHystartDelayCwnd]; }
    u32 delay_events() const { return init_net.ipv4.ext_counters[TCPX_TCPHystartDelayDetect]; }
};

TEST_F(CubicTest, DerivedValuesOfTheDefaults)
{
    EXPECT_EQ(reno_equiv_scale, 15u);
    EXPECT_EQ(cubic_coeff, 410u);
    // 2^40 / 410, rounded down; the cube root of this factor times a window gap gives the time to
    // the plateau in 1/1024 s.
    EXPECT_EQ(k_factor, 2681735677ull);
}

TEST_F(CubicTest, CubeRoot)
{
    struct row {
        u64 a;
        // The root is an integer approximation that may land on either side: 63 gives 4, although
        // 4 cubed is 64.
        u32 root;
    } rows[] = {{0, 0}, {1, 1}, {8, 2}, {27, 3}, {63, 4}, {64, 4}, {1000, 10}, {1000000000, 1000}};
    for (const row& r : rows)
        EXPECT_EQ(cubic_cbrt(r.a), r.root) << r.a;
    EXPECT_EQ(cubic_cbrt(k_factor * 30), 4316u);
    // The true root lies between 6448 and 6449, so this row pins the approximation's own result; a
    // more exact root would fail here.
    EXPECT_EQ(cubic_cbrt(k_factor * 100), 6451u);
}

TEST_F(CubicTest, LossThresholdAndFastConvergence)
{
    struct row {
        const char* what;
        u32 cwnd, window_max;
        int fast_convergence;
        // With fast convergence, a loss below the old maximum remembers less than the window: 100
        // × (1024 + 717) / 2048 = 85. Otherwise the window itself is remembered.
        u32 threshold, new_max;
    } rows[] = {
        {"10 × 717 / 1024", 10, 0, 1, 7, 10},
        {"2 × 717 / 1024 is 1, raised to 2", 2, 0, 1, 2, 2},
        {"below the last maximum: lowered further", 100, 120, 1, 70, 85},
        {"above the last maximum", 130, 120, 1, 91, 130},
        {"below it without fast convergence", 100, 120, 0, 70, 100},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        cubic_fast_convergence = r.fast_convergence;
        tp->cong_window = r.cwnd;
        ca->window_max = r.window_max;
        // Any value but 0, so that the clearing checked below can be seen.
        ca->epoch_begin = 1234;
        EXPECT_EQ(cubic_loss_threshold(sk), r.threshold);
        EXPECT_EQ(ca->window_max, r.new_max);
        EXPECT_EQ(ca->epoch_begin, 0u) << "the next growth starts an epoch";
    }
}

TEST_F(CubicTest, BetaIsReadLiveButTheRenoScaleIsNot)
{
    // The loss path picks up the new beta at once: 10 × 512 / 1024 = 5. The Reno scale is a
    // derived constant and keeps its value until cubic_derive_constants runs again, which is why
    // the fixture calls that after restoring the parameters.
    cubic_beta = 512;
    tp->cong_window = 10;
    ca->window_max = 20;
    EXPECT_EQ(cubic_loss_threshold(sk), 5u);
    EXPECT_EQ(ca->window_max, 7u) << "10 × (1024 + 512) / 2048";
    EXPECT_EQ(reno_equiv_scale, 15u);
}

TEST_F(CubicTest, FirstEpochGrowsAtLeastFivePercentPerRoundTrip)
{
    ASSERT_EQ(ca->window_max, 0u);
    cubic_target_update(sk, 10, 1);
    EXPECT_EQ(ca->epoch_begin, u32(jiffies));
    // With no remembered maximum the current window becomes the plateau, so there is no distance
    // to cover and the time to it is 0.
    EXPECT_EQ(ca->plateau_window, 10u);
    EXPECT_EQ(ca->time_to_plateau, 0u);
    // One segment per 20 acknowledged is the five percent; the uncut value would be 100 × 10 =
    // 1000.
    EXPECT_EQ(ca->acks_per_increment, 20u) << "the flat curve's 100 × window is cut to 20";
}

TEST_F(CubicTest, FlatCurveLeavesGrowthToTheRenoEstimate)
{
    ca->window_max = 50;
    cubic_target_update(sk, 50, 1);
    EXPECT_EQ(ca->acks_per_increment, 5000u) << "target not above the window";
    // An unchanged window is not evaluated again within the same tick, so time has to move before
    // the Reno estimate can be looked at.
    jiffies += 8;
    // 1 + 94 acknowledged is more than one Reno segment (50 × 15 / 8 = 93).
    cubic_target_update(sk, 50, 94);
    EXPECT_EQ(ca->reno_window, 51u);
    // The Reno step spends 93 of the 95 acknowledged segments and leaves 2 towards the next one.
    EXPECT_EQ(ca->acked_in_epoch, 2u);
    // The estimate is one segment ahead of the window, so the divisor becomes 50 / (51 - 50) = 50,
    // overriding the curve's 5000.
    EXPECT_EQ(ca->acks_per_increment, 50u);
    cubic_tcp_friendliness = 0;
    jiffies += 8;
    cubic_target_update(sk, 50, 200);
    EXPECT_EQ(ca->acks_per_increment, 5000u) << "without friendliness the curve alone decides";
}

TEST_F(CubicTest, OneEvaluationPerTick)
{
    ca->window_max = 100;
    cubic_target_update(sk, 20, 1);
    u32 divisor = ca->acks_per_increment;
    u32 k = ca->time_to_plateau;
    ASSERT_EQ(ca->last_window, 20u);

    cubic_target_update(sk, 20, 3);  // same window, same tick: nothing but counting
    EXPECT_EQ(ca->acked_in_epoch, 4u);
    EXPECT_EQ(ca->acks_per_increment, divisor);

    ca->acks_per_increment = 1000;  // what the curve would not give back
    // The planted 1000 survives because the Reno estimate is not ahead of the window: 5 segments
    // acknowledged are far below 21 × 15 / 8 = 39.
    cubic_target_update(sk, 21, 1);  // new window, same tick: only the friendliness step
    EXPECT_EQ(ca->last_window, 20u);
    EXPECT_EQ(ca->time_to_plateau, k);
    EXPECT_EQ(ca->acks_per_increment, 1000u);

    jiffies += 1;
    cubic_target_update(sk, 21, 1);
    EXPECT_EQ(ca->last_window, 21u);
    EXPECT_NE(ca->acks_per_increment, 1000u);
}

// After a loss at 10 the window is 7; one-segment ACKs then follow the concave curve towards
// the old maximum (K = 2003/1024 s for a gap of 3) and the convex one past it.
TEST_F(CubicTest, WindowOverAScriptedAckSequence)
{
    tp->cong_window = 10;
    // The loss sets the threshold to 7 and the remembered maximum to 10. Setting the window to 7
    // then puts the socket at the threshold, outside slow start, so the curve is in charge from
    // the first ACK.
    tp->slow_start_thresh = cubic_loss_threshold(sk);
    ASSERT_EQ(tp->slow_start_thresh, 7u);
    tp->cong_window = 7;
    tp->cong_window_bound = 1;

    cubic_grow(sk, 0, 1);
    EXPECT_EQ(ca->time_to_plateau, 2003u);
    EXPECT_EQ(ca->acks_per_increment, 7u) << "target 10 - 2 = 8: one segment per 7";
    EXPECT_EQ(tp->cong_window, 7u);
    // 1 + 6 acknowledged segments reach the divisor of 7 and buy one segment.
    cubic_grow(sk, 0, 6);
    EXPECT_EQ(tp->cong_window, 8u);

    jiffies += 250;  // 1 s into the epoch: the curve sits at 10
    cubic_grow(sk, 0, 1);
    // Target 10 against a window of 8 gives 8 / (10 - 8) = 4. The single ACK is only counted, and
    // that count carries into the next step.
    EXPECT_EQ(ca->acks_per_increment, 4u);
    EXPECT_EQ(tp->cong_window, 8u);

    jiffies += 1250;  // 6 s: 4141/1024 s past the plateau, target 36
    cubic_grow(sk, 0, 1);
    // 8 / (36 - 8) would be 0, so the divisor is raised to 2; the ACK counted before plus this one
    // make 2, and the window grows to 9.
    EXPECT_EQ(ca->acks_per_increment, 2u) << "never more than one segment per two acknowledged";
    EXPECT_EQ(tp->cong_window, 9u);

    tp->cong_window_bound = 0;
    cubic_grow(sk, 0, 100);
    EXPECT_EQ(tp->cong_window, 9u) << "no growth while the window does not limit sending";
}

TEST_F(CubicTest, IdleTimeShiftsTheEpochButNotPastNow)
{
    u32 now = u32(jiffies);
    struct row {
        u32 epoch_age, idle, want_age;
    } rows[] = {{3000, 2500, 500}, {100, 2500, 0}, {3000, 0, 3000}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.idle);
        ca->epoch_begin = now - r.epoch_age;
        tp->last_data_sent_jiffies = now - r.idle;
        cubic_window_event(sk, CAEV_TX_START);
        EXPECT_EQ(now - ca->epoch_begin, r.want_age);
    }
    ca->epoch_begin = 0;
    cubic_window_event(sk, CAEV_TX_START);
    EXPECT_EQ(ca->epoch_begin, 0u) << "no epoch, nothing to shift";
    ca->epoch_begin = now - 3000;
    cubic_window_event(sk, CAEV_CWND_RESTART);
    EXPECT_EQ(ca->epoch_begin, now - 3000);
}

TEST_F(CubicTest, RttSamplesSetTheDelayFloor)
{
    sample(-1);
    EXPECT_EQ(ca->delay_floor, 0u);
    sample(100);
    EXPECT_EQ(ca->delay_floor, 1u) << "under 125 µs counts as 1/8 ms";
    // A floor of 0 means no sample yet, so the next one is taken even though it is larger than the
    // last.
    ca->delay_floor = 0;
    sample(10000);
    // The floor is kept in eighths of a millisecond: 10 ms × 8 = 80. Larger samples leave it
    // alone.
    EXPECT_EQ(ca->delay_floor, 80u);
    sample(20000);
    EXPECT_EQ(ca->delay_floor, 80u);
    ca->epoch_begin = u32(jiffies) - 249;
    sample(5000);
    EXPECT_EQ(ca->delay_floor, 80u) << "ignored in the first second of an epoch";
    // 250 ticks are one second, the first age at which a sample counts again.
    ca->epoch_begin = u32(jiffies) - 250;
    sample(5000);
    EXPECT_EQ(ca->delay_floor, 40u);
}

TEST_F(CubicTest, StartAppliesTheInitialThresholdOnlyWithoutHyStart)
{
    cubic_initial_ssthresh = 100;
    cubic_start(sk);
    EXPECT_EQ(tp->slow_start_thresh, 0x7fffffffu);
    // The round ends at snd_next as it was when the start ran.
    EXPECT_EQ(ca->hs_round_end_seq, 5000u);
    cubic_hystart = 0;
    cubic_start(sk);
    EXPECT_EQ(tp->slow_start_thresh, 100u);
}

TEST_F(CubicTest, LossStateClearsTheRememberedMaximumAndDetectors)
{
    ca->window_max = 50;
    ca->hs_found = HYSTART_DELAY;
    ca->hs_samples = 5;
    // Recovery keeps the maximum; only the loss state below forgets it.
    cubic_state_change(sk, CA_RECOVERY);
    EXPECT_EQ(ca->window_max, 50u);
    cubic_hystart = 0;
    cubic_state_change(sk, CA_LOSS);
    EXPECT_EQ(ca->window_max, 0u);
    EXPECT_EQ(ca->hs_found, 0u);
    EXPECT_EQ(ca->hs_samples, 0u) << "the round restarts whatever hystart says";
}

TEST_F(CubicTest, HyStartRunsOnlyInSlowStartFromTheLowWindow)
{
    struct row {
        const char* what;
        u32 cwnd, ssthresh;
        int hystart;
        bool runs;
    } rows[] = {
        {"window 16 in slow start", 16, 1000, 1, true},
        {"window 15", 15, 1000, 1, false},
        {"outside slow start", 20, 20, 1, false},
        {"switched off", 16, 1000, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        cubic_hystart = r.hystart;
        cubic_hystart_detect = HYSTART_DELAY;
        tp->cong_window = r.cwnd;
        tp->slow_start_thresh = r.ssthresh;
        // Clears the sample count left by the row before, so the count shows whether this row's
        // one sample reached the detectors.
        hystart_round_reset(sk);
        sample(10000);
        EXPECT_EQ(ca->hs_samples, r.runs ? 1 : 0);
    }
}

// In seconds: ACKs up to 2 s apart form one train, and a train longer than half the 5 s
// minimum RTT ends slow start.
TEST_F(CubicTest, AckTrainEndsSlowStartWhenLongerThanHalfTheMinimumRtt)
{
    cubic_hystart_detect = HYSTART_ACK_TRAIN;
    cubic_hystart_ack_delta = 2000;
    tp->cong_window = 32;
    // 40000 in ms × 8 is 5 s, so the limit for the train is 2.5 s: ACKs at 1 s and 2 s pass, the
    // one at 3 s fires.
    ca->delay_floor = 40000;
    hystart_round_reset(sk);
    u32 events = train_events(), windows = train_cwnd(), delays = delay_events();
    for (u64 at : {1, 2}) {
        set_clock_s(1000 + at);
        sample(5000000);
        EXPECT_EQ(ca->hs_found, 0u) << at;
    }
    set_clock_s(1003);
    sample(5000000);
    EXPECT_EQ(ca->hs_found, HYSTART_ACK_TRAIN);
    EXPECT_EQ(tp->slow_start_thresh, 32u);
    EXPECT_EQ(train_events(), events + 1);
    // The counter adds up the windows at which slow start ended, hence 32 rather than 1.
    EXPECT_EQ(train_cwnd(), windows + 32);
    EXPECT_EQ(delay_events(), delays);
}

TEST_F(CubicTest, AckTrainBrokenByAGapDoesNotFire)
{
    cubic_hystart_detect = HYSTART_ACK_TRAIN;
    cubic_hystart_ack_delta = 2000;
    tp->cong_window = 32;
    ca->delay_floor = 40000;
    hystart_round_reset(sk);
    set_clock_s(1003);  // beyond the 2 s train gap from the round's start
    sample(5000000);
    set_clock_s(1006);
    sample(5000000);
    EXPECT_EQ(ca->hs_found, 0u);
    // An ACK after too long a gap does not move hs_last_ack from 1000 s, held in milliseconds, so
    // later ACKs measure an even longer gap and cannot rejoin.
    EXPECT_EQ(ca->hs_last_ack, 1000000u) << "the train is over for this round";
    EXPECT_EQ(tp->slow_start_thresh, 0x7fffffffu);
}

TEST_F(CubicTest, DelayRuleNeedsNineSamplesAboveTheFloorPlusAnEighth)
{
    struct row {
        s32 rtt_us;  // 14125 µs is 113 in ms × 8
        // At a floor of 80, 113 fires and 112 does not, so the margin here is 32, or 4 ms; an
        // eighth of the floor would be just 10.
        bool fires;
    } rows[] = {{14125, true}, {14000, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.rtt_us);
        cubic_hystart_detect = HYSTART_DELAY;
        tp->cong_window = 32;
        tp->slow_start_thresh = 1000;
        // Both rows use one socket, so the detection and the threshold left by the firing row are
        // put back first.
        ca->hs_found = 0;
        ca->delay_floor = 80;
        hystart_round_reset(sk);
        u32 events = delay_events(), windows = delay_cwnd();
        for (int i = 0; i < 8; i++)
            sample(r.rtt_us);
        EXPECT_EQ(ca->hs_found, 0u) << "eight samples only gather the round's minimum";
        sample(r.rtt_us);
        EXPECT_EQ(ca->hs_found, r.fires ? HYSTART_DELAY : 0u);
        EXPECT_EQ(tp->slow_start_thresh, r.fires ? 32u : 1000u);
        EXPECT_EQ(delay_events(), events + (r.fires ? 1 : 0));
        EXPECT_EQ(delay_cwnd(), windows + (r.fires ? 32 : 0));
    }
}

TEST_F(CubicTest, DetectorsSwitchedOffNeverFire)
{
    cubic_hystart_detect = HYSTART_DELAY;  // the train would fire at 3 s
    cubic_hystart_ack_delta = 2000;
    tp->cong_window = 32;
    // The floor equals the 5 s samples, so the delay rule sees no rise while the ACK timing would
    // complete a train.
    ca->delay_floor = 40000;
    hystart_round_reset(sk);
    for (u64 at : {1, 2, 3})
        set_clock_s(1000 + at), sample(5000000);
    EXPECT_EQ(ca->hs_found, 0u);

    cubic_hystart_detect = HYSTART_ACK_TRAIN;  // the delay rule would fire
    cubic_hystart_ack_delta = 2;
    ca->delay_floor = 80;
    hystart_round_reset(sk);
    // Nine samples of 160 against a floor of 80 would satisfy the delay rule, and 10 s steps are
    // far beyond the 2 ms train gap.
    for (int i = 1; i <= 9; i++)
        set_clock_s(1003 + 10 * i), sample(20000);
    EXPECT_EQ(ca->hs_found, 0u);
}

TEST_F(CubicTest, NewRoundBeginsWhenTheRoundsDataIsAcknowledged)
{
    cubic_hystart_detect = HYSTART_DELAY;
    tp->cong_window = 32;
    hystart_round_reset(sk);
    sample(10000);
    sample(10000);
    EXPECT_EQ(ca->hs_samples, 2);
    tp->snd_next = 9000;
    // One past the round's end of 5000. The round restarts before the sample is counted, so that
    // sample is the new round's first.
    tp->snd_unacked = 5001;
    sample(10000);
    EXPECT_EQ(ca->hs_samples, 1);
    EXPECT_EQ(ca->hs_round_end_seq, 9000u);
}

}  // namespace
}  // namespace tcpcongtest
