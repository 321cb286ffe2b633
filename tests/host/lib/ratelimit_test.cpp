// Rate limits: bursts per interval, the suppressed count and its report; node masks.
#include <gtest/gtest.h>

#include <string>

#include <varnu/jiffies.h>
#include <varnu/nodemask.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>

#include "../../../kernel/printk/internal.h"

using namespace varnu;

namespace {

// The report goes through the deferred path: it is in the log at once, on the consoles later.
// Reading the log also shows its level.
struct Ratelimit : ::testing::Test {
    std::string out;  // every record stored during the test, as "<level>text"
    u32 first_idx;
    unsigned long saved_jiffies;
    void SetUp() override
    {
        saved_jiffies = jiffies;
        jiffies = 1000;
        first_idx = next_idx;
    }
    void TearDown() override { jiffies = saved_jiffies; }
    void collect()
    {
        out.clear();
        for (u32 idx = first_idx; idx != next_idx; idx = log_next(idx)) {
            const printk_log_record* r = log_record_at(idx);
            out += "<" + std::to_string(r->level) + ">" + std::string(log_text(r), r->text_len) + "\n";
        }
    }
    int passes(ratelimit_state* rs, int events)
    {
        int passed = 0;
        for (int i = 0; i < events; i++)
            passed += ___ratelimit(rs, "tester");
        return passed;
    }
};

TEST_F(Ratelimit, BurstThenReportAtTheNextInterval)
{
    ratelimit_state rs = ratelimit_state_of(500, 10);
    EXPECT_EQ(passes(&rs, 15), 10);
    EXPECT_EQ(rs.missed, 5);
    EXPECT_EQ(rs.begin, 1000u);  // started at the first event

    jiffies += 500;  // begin + interval is not yet before now
    EXPECT_EQ(___ratelimit(&rs, "tester"), 0);
    collect();
    EXPECT_EQ(out, "");

    jiffies += 1;
    EXPECT_EQ(___ratelimit(&rs, "tester"), 1);
    collect();
    EXPECT_EQ(out, "<4>tester: 6 callbacks suppressed\n") << out;
    EXPECT_EQ(rs.missed, 0);
    EXPECT_EQ(rs.printed, 1);
    EXPECT_EQ(rs.begin, 1501u);
}

TEST_F(Ratelimit, ZeroIntervalAndZeroBurst)
{
    ratelimit_state off = ratelimit_state_of(0, 0);
    EXPECT_EQ(passes(&off, 100), 100);
    EXPECT_EQ(off.missed, 0);  // the state is not touched
    EXPECT_EQ(off.begin, 0u);

    ratelimit_state none = ratelimit_state_of(100, 0);
    EXPECT_EQ(passes(&none, 7), 0);
    EXPECT_EQ(none.missed, 7);
}

TEST_F(Ratelimit, ReportOnReleaseKeepsCounting)
{
    ratelimit_state rs = ratelimit_state_of(10, 2, RATELIMIT_MSG_ON_RELEASE);
    passes(&rs, 5);
    jiffies += 20;
    EXPECT_EQ(passes(&rs, 5), 2);
    EXPECT_EQ(rs.missed, 6);
    collect();
    EXPECT_EQ(out, "");
}

TEST_F(Ratelimit, IntervalAcrossTheCounterWrap)
{
    jiffies = ~0UL - 5;
    ratelimit_state rs = ratelimit_state_of(10, 1);
    EXPECT_EQ(passes(&rs, 2), 1);
    jiffies += 8;  // wrapped, but only 8 ticks later
    EXPECT_EQ(___ratelimit(&rs, "w"), 0);
    jiffies += 5;
    EXPECT_EQ(___ratelimit(&rs, "w"), 1);
    collect();
    EXPECT_EQ(out, "<4>w: 2 callbacks suppressed\n");
}

TEST(NodeMask, NextNodeInWrapsOrReportsTheLimit)
{
    nodemask_t mask = NODE_MASK_NONE;
    EXPECT_EQ(__next_node_in(0, &mask), MAX_NUMNODES);
    node_set(0, &mask);
    EXPECT_EQ(__next_node_in(0, &mask), 0);
    EXPECT_EQ(__next_node_in(-1, &mask), 0);
    EXPECT_EQ(__next_node_in(5, &mask), 0);
    node_set(3, &mask);  // beyond the node limit: ignored
    EXPECT_EQ(mask.bits[0], 1UL);
    node_clear(0, &mask);
    EXPECT_EQ(__next_node_in(0, &mask), MAX_NUMNODES);
}

}  // namespace
