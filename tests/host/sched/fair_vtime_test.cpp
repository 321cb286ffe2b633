// The fair class's arithmetic: load weights, fixed-point scaling, periods and slices.
#include <cmath>

#include "fair_fixture.h"

namespace fairtest {
namespace {

TEST(FairWeights, TableRowsAndTheirInversesMatchTheNiceScale)
{
    struct Row {
        int nice;
        u32 weight;
        u32 inverse;
    };
    const Row rows[] = {
        {-20, 88761, 48388}, {-11, 11916, 360437}, {-1, 1277, 3363326},   {0, 1024, 4194304},
        {1, 820, 5237765},   {7, 215, 19976592},   {19, 15, 286331153},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.nice);
        EXPECT_EQ(sched_prio_to_weight[r.nice + 20], r.weight);
        EXPECT_EQ(sched_prio_to_wmult[r.nice + 20], r.inverse);
    }
    for (int i = 0; i < 40; i++) {
        SCOPED_TRACE(i);
        // Each inverse is 2^32 / weight to within rounding.
        double product = double(sched_prio_to_weight[i]) * sched_prio_to_wmult[i];
        EXPECT_NEAR(product / 4294967296.0, 1.0, 1e-4);
        // One nice step is a factor of about 1.25 in weight.
        if (i > 0) {
            double ratio = double(sched_prio_to_weight[i - 1]) / sched_prio_to_weight[i];
            EXPECT_GE(ratio, 1.19);
            EXPECT_LT(ratio, 1.3);
        }
    }
}

TEST(FairScaledDelta, MatchesTheFixedPointRecipeAndTheTrueQuotient)
{
    struct Case {
        u64 delta;
        u32 weight;
        u32 load;
    };
    const Case cases[] = {
        {1000000, 1024, 1024},          // identity at nice 0
        {1000000, 1024, 2048},          // half
        {7500000, 1024, 10240},         // one of ten nice-0 tasks
        {123456789, 88761, 3},          // heaviest weight over the idle-policy weight
        {1ull << 40, 1024, 15},         // delta above 32 bits: the product needs 96 bits
        {0xFFFFFFFFFFFull, 1024, 335},  // long run at nice 5
        {6000000, 15, 88761 + 15},      // a light entity beside a heavy one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.delta << " " << c.weight << "/" << c.load);
        load_weight lw{c.load, 0};
        u64 got = scaled_delta(c.delta, c.weight, &lw);
        EXPECT_EQ(got, ref_scaled(c.delta, c.weight, c.load));
        // The inverse is computed once and kept.
        EXPECT_EQ(lw.inv_weight, 0xFFFFFFFFu / c.load);
        double exact = double(c.delta) * c.weight / c.load;
        EXPECT_NEAR(double(got), exact, exact * 1e-6 + 2);
    }
}

TEST(FairScaledDelta, AZeroLoadUsesTheLargestInverseInsteadOfDividingByZero)
{
    load_weight lw{0, 0};
    u64 got = scaled_delta(1000, 1024, &lw);
    EXPECT_EQ(lw.inv_weight, 0xFFFFFFFFu);
    EXPECT_EQ(got, ref_scaled(1000, 1024, 0));
}

TEST(FairScaledDelta, AGivenInverseIsUsedAsIs)
{
    // The table's inverse for nice 0 is exact (2^22); the computed one would be 2^22 - 1.
    load_weight lw{1024, 4194304};
    EXPECT_EQ(scaled_delta(1000000, 1024, &lw), 1000000u);
    load_weight computed{1024, 0};
    EXPECT_EQ(scaled_delta(1000000, 1024, &computed), ref_scaled(1000000, 1024, 1024));
}

using FairSlice = FairFixture;

TEST_F(FairSlice, EachOfNQueuedNiceZeroTasksGetsItsShareOfThePeriod)
{
    // Up to 8 entities share 6 ms; above that each gets at least 750 us.
    const unsigned counts[] = {1, 2, 3, 8, 9, 10};
    for (unsigned n : counts) {
        SCOPED_TRACE(n);
        reset();
        task_struct* first = nullptr;
        for (unsigned i = 0; i < n; i++) {
            task_struct* p = task();
            enqueue_relative(p, 0);
            if (!first)
                first = p;
        }
        u64 expected = ref_scaled(ref_period(n), 1024, 1024 * n);
        EXPECT_EQ(sched_slice(fq, &first->se), expected);
        EXPECT_NEAR(double(expected), double(ref_period(n)) / n, 2.0);
    }
    EXPECT_EQ(ref_period(2) / 2, 3000000u);
    EXPECT_EQ(ref_period(10) / 10, 750000u);
}

TEST_F(FairSlice, ANotQueuedEntityCountsItselfAndItsWeight)
{
    task_struct* queued = task();
    enqueue_relative(queued, 0);
    task_struct* heavy = task(-5);
    // heavy is not queued: the period is that of two entities and its share is of the
    // sum of both weights.
    EXPECT_EQ(sched_slice(fq, &heavy->se), ref_scaled(6000000, 3121, 1024 + 3121));
    // A queued entity's own share does not count it twice: all of one 6 ms period.
    EXPECT_EQ(sched_slice(fq, &queued->se), ref_scaled(6000000, 1024, 1024));
}

TEST_F(FairSlice, RoundRobinIntervalIsTheSliceInTicks)
{
    task_struct* a = task();
    // Nothing queued: no load, no interval.
    EXPECT_EQ(fair_sched_class.rr_interval(rq, a), 0u);
    enqueue_relative(a, 0);
    EXPECT_EQ(fair_sched_class.rr_interval(rq, a), 1u);  // 6 ms in 4 ms ticks, truncated
    task_struct* b = task(-10);
    enqueue_relative(b, 0);
    // b's share of 6 ms is 9548 / 10572, about 5.4 ms: one tick; a's is under one tick.
    EXPECT_EQ(fair_sched_class.rr_interval(rq, b), 1u);
    EXPECT_EQ(fair_sched_class.rr_interval(rq, a), 0u);
}

}  // namespace
}  // namespace fairtest
