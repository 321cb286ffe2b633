// Tick-sampled user and system time reconciled with the precise run time: proportional
// splitting without overflow, and reports that never go backwards.
#include <gtest/gtest.h>

#include <varnu/sched_clock.h>

using namespace varnu;

namespace {

TEST(ScaleStime, CloseToTheExactProportion)
{
    EXPECT_EQ(scale_stime(3, 10, 6), 5u);  // small operands are exact
    // exact: stime * rtime / total in unbounded arithmetic.
    const struct {
        u64 stime, rtime, total, exact;
    } cases[] = {
        {3, 10, 6, 5},
        {4000000, 123456789, 8000000, 61728394},
        {1ull << 40, 1ull << 45, 1ull << 41, 17592186044416ull},
        {999999999999ull, 0xfffffffffffull, 1999999999999ull, 8796093022203ull},
        {(1ull << 55) - 3, (1ull << 56) - 1, (1ull << 56) - 5, 36028797018963966ull},  // years of run time
        {31536000000000000ull, 31536000000000000ull, 63072000000000000ull, 15768000000000000ull},
        {12, 1ull << 62, 24, 2305843009213693952ull},
    };
    for (const auto& c : cases) {
        u64 exact = c.exact;
        u64 got = scale_stime(c.stime, c.rtime, c.total);
        u64 err = exact > got ? exact - got : got - exact;
        // Wide operands give up low bits to stay within 32 x 32 bits: within 0.4 %.
        EXPECT_LE(err, (exact >> 8) + 1) << c.stime << " " << c.rtime << " " << c.total;
    }
}

TEST(CputimeAdjust, NoSystemTickMeansAllUser)
{
    prev_cputime prev = {};
    task_cputime sample = {8000000, 0, 9876543};
    u64 ut, st;
    cputime_adjust(&sample, &prev, &ut, &st);
    EXPECT_EQ(ut, 9876543u);
    EXPECT_EQ(st, 0u);
    // And only system ticks: all system.
    prev = {};
    sample = {0, 4000000, 5555};
    cputime_adjust(&sample, &prev, &ut, &st);
    EXPECT_EQ(ut, 0u);
    EXPECT_EQ(st, 5555u);
}

TEST(CputimeAdjust, SplitsInProportionAndNeverGoesBackwards)
{
    prev_cputime prev = {};
    u64 ut, st;
    task_cputime sample = {3 * 4000000, 1 * 4000000, 10000000};
    cputime_adjust(&sample, &prev, &ut, &st);
    EXPECT_EQ(st, 2500000u);
    EXPECT_EQ(ut, 7500000u);

    // The samples swing towards system time while run time grows a little: the user part
    // already reported stays.
    u64 last_ut = ut, last_st = st, last_rt = 10000000;
    const task_cputime swings[] = {
        {3 * 4000000, 9 * 4000000, 10400000},
        {20 * 4000000, 9 * 4000000, 10500000},
        {20 * 4000000, 9 * 4000000, 10500000},  // no new run time: the same report
        {20 * 4000000, 90 * 4000000, 10000000},  // run time reads lower: the same report
        {1 * 4000000, 90 * 4000000, 90000000},
    };
    for (const task_cputime& s : swings) {
        cputime_adjust(&s, &prev, &ut, &st);
        EXPECT_GE(ut, last_ut);
        EXPECT_GE(st, last_st);
        u64 rt = s.sum_exec_runtime > last_rt ? s.sum_exec_runtime : last_rt;
        EXPECT_EQ(ut + st, rt);
        last_ut = ut;
        last_st = st;
        last_rt = rt;
    }
}

}  // namespace
