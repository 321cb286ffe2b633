// The buffer dump: the state lines, the 304-byte limit of a short dump, and the five full
// dumps a boot grants before full requests print short ones.
#include "skb_fixture.h"

#include <host_console.h>

namespace varnu::skbtest {
namespace {

// The search resumes one byte after each hit, so overlapping matches would count separately.
size_t count(const std::string& s, const char* what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

struct DumpTest : SkbTest {
    void SetUp() override
    {
        SkbTest::SetUp();
        // The budget of full dumps outlives a single buffer, so it is refilled before each test.
        // FiveFullDumpsABoot counts on starting with all five.
        host::skb_dump_budget_reset();
    }
};

TEST_F(DumpTest, ShortDumpShowsStateAndAtMost304Bytes)
{
    skbuff* skb = alloc_skb(1024, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb_reserve_room(skb, 32);
    memset(skb_put(skb, 400), 0xab, 400);
    std::string log;
    {
        host::console_capture cap(&log);
        skb_dump(KERN_ERR, skb, false);
    }
    EXPECT_NE(log.find("skb len=400 headroom=32 headlen=400 tailroom="), std::string::npos) << log;
    EXPECT_NE(log.find("mac=(-1,-1) net=("), std::string::npos) << log;
    // 304 / 16 gives 19 rows, where all 400 bytes would have taken 25.
    EXPECT_EQ(count(log, "skb linear:   "), 304u / 16) << "rows of 16 bytes up to 304";
    EXPECT_EQ(count(log, "skb headroom: "), 0u);
    kfree_skb(skb);
}

TEST_F(DumpTest, FiveFullDumpsABoot)
{
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb_reserve_room(skb, 16);
    (void)skb_put(skb, 8);
    std::string log;
    {
        host::console_capture cap(&log);
        for (int i = 0; i < 6; i++)
            skb_dump(KERN_ERR, skb, true);
    }
    // The headroom is 16 bytes, one row per full dump, so five rows mean that the sixth call fell
    // back to the short form. The state line is printed by both forms, hence six of those.
    EXPECT_EQ(count(log, "skb headroom: "), 5u);
    EXPECT_EQ(count(log, "skb len=8 "), 6u);
    kfree_skb(skb);
}

}  // namespace
}  // namespace varnu::skbtest
