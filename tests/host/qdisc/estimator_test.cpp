// The rate estimator on the virtual clock: its parameters, its convergence at a constant rate,
// replacement that keeps the averages, and the counter reads behind the dumps.
#include "qdisc_fixture.h"

namespace varnu::qdisctest {
namespace {

using EstimatorTest = QdiscTest;

TEST_F(EstimatorTest, ParametersOutOfRangeAreRefused)
{
    gnet_stats_basic_packed b = {};
    net_rate_estimator* est = nullptr;
    struct row {
        s8 interval;
        u8 ewma;
        int len;
        int want;
    } rows[] = {
        {4, 1, 2, -EINVAL}, {-3, 1, 2, -EINVAL}, {0, 0, 2, -EINVAL}, {0, 31, 2, -EINVAL},
        {0, 1, 1, -EINVAL}, {-2, 30, 2, 0},      {3, 1, 2, 0},
    };
    for (const row& r : rows) {
        tc_estimator p = {r.interval, r.ewma};
        EXPECT_EQ(gen_new_estimator(&b, nullptr, &est, nullptr, nullptr, &p, r.len), r.want)
            << int(r.interval) << " " << int(r.ewma);
        EXPECT_EQ(gen_estimator_active(&est), r.want == 0);
        gen_kill_estimator(&est);
    }
}

// 1000 bytes and 10 packets per second with interval 0 and ewma_log 1: the period is 248
// ticks (0.992 s) while the scaling takes it for a second, so the estimate tends to 992.
TEST_F(EstimatorTest, ConstantRateConvergesToThePeriodsScale)
{
    gnet_stats_basic_packed b = {};
    net_rate_estimator* est = nullptr;
    tc_estimator p = {0, 1};
    ASSERT_EQ(gen_new_estimator(&b, nullptr, &est, nullptr, nullptr, &p, 2), 0);
    for (int period = 0; period < 20; period++) {
        b.bytes += 992;  // 1000 bytes per second over 0.992 s
        b.packets += 10;
        tick(248);
    }
    u64 bps = 0, pps = 0;
    ASSERT_TRUE(gen_estimator_read(&est, &bps, &pps));
    EXPECT_GE(bps, 990u);  // each step halves the distance to 992, never 1000
    EXPECT_LE(bps, 992u);
    EXPECT_GE(pps, 9u);

    // A replacement starts from these averages.
    tc_estimator q = {1, 2};
    ASSERT_EQ(gen_replace_estimator(&b, nullptr, &est, nullptr, nullptr, &q, 2), 0);
    u64 bps2 = 0;
    ASSERT_TRUE(gen_estimator_read(&est, &bps2, &pps));
    EXPECT_EQ(bps2, bps);
    gen_kill_estimator(&est);
    EXPECT_FALSE(gen_estimator_read(&est, &bps, &pps));
}

// A copy against a running discipline sees no half-updated pair: it waits for the run's end.
TEST_F(EstimatorTest, BasicCopyAddsPerCpuAndReadsTheRecord)
{
    gnet_stats_basic_packed b = {1234, 5};
    gnet_stats_basic_packed out = {};
    u32 running = 2;
    __gnet_stats_copy_basic(&running, &out, nullptr, &b);
    EXPECT_EQ(out.bytes, 1234u);
    EXPECT_EQ(out.packets, 5u);

    gnet_stats_queue q = {1, 2, 3, 4, 5};
    gnet_stats_queue qo = {};
    __gnet_stats_copy_queue(&qo, nullptr, &q, 9);
    EXPECT_EQ(qo.qlen, 9u);
    EXPECT_EQ(qo.backlog, 2u);
    EXPECT_EQ(qo.overlimits, 5u);
}

}  // namespace
}  // namespace varnu::qdisctest
