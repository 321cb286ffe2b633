// Dynamic queue limits and flexible proportions: growth on starvation, shrinking by the
// slack seen over a whole busy hold interval, the bounds, the fatal over-completion; aging
// of proportions by periods and the capped increment.
#include <gtest/gtest.h>

#include <varnu/dynamic_queue_limits.h>
#include <varnu/flex_proportions.h>
#include <varnu/jiffies.h>

using namespace varnu;

namespace {

struct Dql : ::testing::Test {
    dql q;
    void SetUp() override
    {
        jiffies = 1000;
        dql_init(&q, HZ);
    }
};

}  // namespace

TEST_F(Dql, InitAndReset)
{
    EXPECT_EQ(q.max_limit, 0x70000000u);
    EXPECT_EQ(q.min_limit, 0u);
    EXPECT_EQ(q.slack_window_len, HZ);
    EXPECT_EQ(q.limit, 0u);
    EXPECT_EQ(q.lowest_slack_seen, ~0u);
    EXPECT_EQ(q.slack_window_start, 1000ul);
    EXPECT_EQ(dql_avail(&q), 0);
    dql_queued(&q, 100);
    EXPECT_EQ(dql_avail(&q), -100);
}

TEST_F(Dql, StarvationRaisesTheLimitByWhatWasHeldBack)
{
    q.limit = 1000;
    dql_queued(&q, 3000);
    jiffies += 5;
    dql_completed(&q, 3000);  // nothing in flight, and it was 2000 over the limit
    EXPECT_EQ(q.limit, 4000u);
    EXPECT_EQ(q.prev_over_limit, 0u);  // the limit changed
    EXPECT_EQ(q.adjusted_limit, 4000u + 3000u);
    EXPECT_EQ(q.completed_count, 3000u);
    EXPECT_EQ(q.prev_queued_count, 3000u);
    EXPECT_EQ(q.slack_window_start, 1005ul);
    EXPECT_EQ(dql_avail(&q), 4000);
}

TEST_F(Dql, SlackOverABusyIntervalShrinksTheLimit)
{
    q.limit = 10000;
    dql_queued(&q, 6000);
    dql_completed(&q, 1000);  // first completion: sets prev_queued_count
    EXPECT_EQ(q.limit, 10000u);
    dql_queued(&q, 6000);
    // Still busy (prev data not all done): slack = 10000 - 2 * 1000 = 8000.
    dql_completed(&q, 1000);
    EXPECT_EQ(q.lowest_slack_seen, 8000u);
    EXPECT_EQ(q.limit, 10000u);  // the hold interval has not passed
    jiffies += HZ + 1;
    // slack = 10000 + 1000 (held back last time) - 2 * 1500 = 8000, still the lowest, and
    // the interval is over: it comes off the limit.
    dql_completed(&q, 1500);
    EXPECT_EQ(q.limit, 2000u);
    EXPECT_EQ(q.lowest_slack_seen, ~0u);
    EXPECT_EQ(q.slack_window_start, jiffies);
}

TEST_F(Dql, LimitStaysWithinBounds)
{
    q.min_limit = 500;
    q.max_limit = 2000;
    q.limit = 1000;
    dql_queued(&q, 3000);
    dql_completed(&q, 3000);  // would be 4000
    EXPECT_EQ(q.limit, 2000u);
    dql_reset(&q);
    dql_queued(&q, 10);
    dql_completed(&q, 10);  // starved: grows to 10, then is raised to the minimum
    EXPECT_EQ(q.limit, 500u);
}

TEST_F(Dql, CompletingMoreThanInFlightIsFatal)
{
    dql_queued(&q, 10);
    EXPECT_DEATH(dql_completed(&q, 11), "");
}

TEST(FlexProportions, PeriodsAgeTheCounts)
{
    fprop_global p;
    fprop_local_percpu a, b;
    ASSERT_EQ(fprop_global_setup(&p, GFP_KERNEL), 0);
    ASSERT_EQ(fprop_local_percpu_init(&a, GFP_KERNEL), 0);
    ASSERT_EQ(fprop_local_percpu_init(&b, GFP_KERNEL), 0);

    unsigned long num, den;
    fprop_fraction_percpu(&p, &a, &num, &den);
    EXPECT_EQ(num, 0u);
    EXPECT_GE(den, 1u);

    EXPECT_FALSE(fprop_new_period(&p, 1));  // only the initial event
    EXPECT_EQ(p.period, 0u);

    for (int k = 0; k < 767; k++)
        fprop_inc_percpu_capped(&p, &a, FPROP_FRAC_BASE);
    for (int k = 0; k < 256; k++)
        fprop_inc_percpu_capped(&p, &b, FPROP_FRAC_BASE);
    EXPECT_EQ(p.events, 1024);
    EXPECT_TRUE(fprop_new_period(&p, 1));
    EXPECT_EQ(p.events, 512);
    EXPECT_EQ(p.period, 1u);

    // a catches up on read: 767 >> 1.
    fprop_fraction_percpu(&p, &a, &num, &den);
    EXPECT_EQ(num, 383u);
    EXPECT_EQ(den, 512u);

    EXPECT_TRUE(fprop_new_period(&p, 40));  // b misses 41 periods: all its events go
    fprop_fraction_percpu(&p, &b, &num, &den);
    EXPECT_EQ(num, 0u);
    EXPECT_EQ(p.events, 0);
    EXPECT_EQ(den, 1u);

    EXPECT_FALSE(fprop_new_period(&p, 64));
    fprop_local_percpu_destroy(&a);
    fprop_local_percpu_destroy(&b);
    fprop_global_teardown(&p);
}

TEST(FlexProportions, CappedIncrementStopsAboveTheShare)
{
    fprop_global p;
    fprop_local_percpu a;
    ASSERT_EQ(fprop_global_setup(&p, GFP_KERNEL), 0);
    ASSERT_EQ(fprop_local_percpu_init(&a, GFP_KERNEL), 0);
    // With a quarter as the cap, a alone can never get far past the initial event.
    for (int k = 0; k < 10; k++)
        fprop_inc_percpu_capped(&p, &a, FPROP_FRAC_BASE / 4);
    // 0 <= 1/4 of 1: counted; then 1 > 1/4 of 2: refused from there on.
    EXPECT_EQ(a.events, 1);
    EXPECT_EQ(p.events, 2);
}
