// Bad-block lists: merging and splitting of ranges at the 512-block limit, clearing with a
// split on a full table, the acknowledged state through check, the block shift's rounding,
// and the attribute's text in both directions.
#include <gtest/gtest.h>

#include <host_alloc.h>

#include <string>
#include <utility>
#include <vector>

#include <varnu/badblocks.h>
#include <varnu/errno.h>
#include <varnu/sysfs.h>

namespace varnu {
namespace {

struct range {
    u64 start;
    u64 len;
    bool ack;
    bool operator==(const range&) const = default;
};

std::ostream& operator<<(std::ostream& os, const range& r)
{
    return os << r.start << "+" << r.len << (r.ack ? "a" : "");
}

class BadBlocks : public ::testing::Test {
protected:
    badblocks bb{};
    void SetUp() override { ASSERT_EQ(badblocks_init(&bb, 1), 0); }
    void TearDown() override
    {
        badblocks_exit(&bb);
        EXPECT_EQ(bb.page, nullptr);
    }
    std::vector<range> ranges() const
    {
        std::vector<range> v;
        for (int i = 0; i < bb.count; i++)
            v.push_back({BB_OFFSET(bb.page[i]), BB_LEN(bb.page[i]), BB_ACK(bb.page[i])});
        return v;
    }
    std::string show(int unack = 0)
    {
        std::string buf(PAGE_SIZE_SYSFS, '\0');
        ssize_t n = badblocks_show(&bb, buf.data(), unack);
        return buf.substr(0, size_t(n));
    }
    // Fills the table with 512 one-block ranges two blocks apart.
    void fill()
    {
        for (int i = 0; i < BB_MAX_RANGES; i++)
            ASSERT_EQ(badblocks_set(&bb, u64(i) * 2, 1, 1), 0);
        ASSERT_EQ(bb.count, BB_MAX_RANGES);
    }
};

TEST_F(BadBlocks, SettingMergesAndSplitsAtTheRangeLimit)
{
    struct op {
        u64 start;
        int sectors;
        int ack;
    };
    struct {
        const char* what;
        std::vector<op> ops;
        std::vector<range> want;
    } cases[] = {
        {"a long range in pieces, ascending", {{0, 1000, 0}}, {{0, 512, false}, {512, 488, false}}},
        {"adjacent ranges join", {{0, 10, 1}, {10, 10, 1}}, {{0, 20, true}}},
        {"an overlap keeps the union", {{10, 10, 1}, {5, 10, 1}}, {{5, 15, true}}},
        {"a covering unacknowledged range clears the bit", {{10, 10, 1}, {10, 20, 0}}, {{10, 20, false}}},
        {"a partial acknowledged cover keeps it clear", {{10, 10, 0}, {12, 2, 1}}, {{10, 10, false}}},
        {"a gap closed between two ranges", {{0, 4, 1}, {8, 4, 1}, {4, 4, 1}}, {{0, 12, true}}},
        {"no join past the limit", {{0, 300, 1}, {400, 300, 1}, {300, 100, 1}}, {{0, 400, true}, {400, 300, true}}},
        {"before the first", {{100, 4, 1}, {10, 4, 0}}, {{10, 4, false}, {100, 4, true}}},
    };
    for (auto& c : cases) {
        badblocks_exit(&bb);
        ASSERT_EQ(badblocks_init(&bb, 1), 0);
        for (const op& o : c.ops)
            EXPECT_EQ(badblocks_set(&bb, o.start, o.sectors, o.ack), 0) << c.what;
        EXPECT_EQ(ranges(), c.want) << c.what;
        EXPECT_TRUE(bb.changed) << c.what;
    }
}

TEST_F(BadBlocks, AFullOrDisabledListRefusesMore)
{
    fill();
    EXPECT_EQ(badblocks_set(&bb, 5000, 1, 1), 1);
    EXPECT_EQ(bb.count, BB_MAX_RANGES);
    // Merging into an existing range still works on a full list.
    EXPECT_EQ(badblocks_set(&bb, 1, 1, 1), 0);
    EXPECT_EQ(ranges()[0], (range{0, 3, true}));

    badblocks off{};
    ASSERT_EQ(badblocks_init(&off, 0), 0);
    EXPECT_EQ(badblocks_set(&off, 0, 8, 1), 1);
    EXPECT_EQ(off.count, 0);
    EXPECT_EQ(badblocks_show(&off, nullptr, 0), 0);
    badblocks_exit(&off);
}

TEST_F(BadBlocks, ClearingKeepsHeadsAndTailsAndNeedsAnEntryToSplit)
{
    ASSERT_EQ(badblocks_set(&bb, 0, 20, 1), 0);
    EXPECT_EQ(badblocks_clear(&bb, 5, 2), 0);
    EXPECT_EQ(ranges(), (std::vector<range>{{0, 5, true}, {7, 13, true}}));
    EXPECT_EQ(badblocks_clear(&bb, 3, 6), 0);
    EXPECT_EQ(ranges(), (std::vector<range>{{0, 3, true}, {9, 11, true}}));
    EXPECT_EQ(badblocks_clear(&bb, 0, 100), 0);
    EXPECT_EQ(ranges(), std::vector<range>{});

    badblocks_exit(&bb);
    ASSERT_EQ(badblocks_init(&bb, 1), 0);
    ASSERT_EQ(badblocks_set(&bb, 0, 20, 1), 0);
    for (int i = 1; i < BB_MAX_RANGES; i++)
        ASSERT_EQ(badblocks_set(&bb, 100 + u64(i) * 2, 1, 1), 0);
    ASSERT_EQ(bb.count, BB_MAX_RANGES);
    EXPECT_EQ(badblocks_clear(&bb, 5, 2), -ENOSPC);
    EXPECT_EQ(ranges()[0], (range{0, 20, true}));
    EXPECT_EQ(bb.count, BB_MAX_RANGES);
    // Clearing a whole range needs no entry.
    EXPECT_EQ(badblocks_clear(&bb, 102, 1), 0);
    EXPECT_EQ(bb.count, BB_MAX_RANGES - 1);
}

TEST_F(BadBlocks, CheckReportsTheWorstOverlapAndTheLowestRange)
{
    ASSERT_EQ(badblocks_set(&bb, 10, 5, 0), 0);   // unacknowledged
    ASSERT_EQ(badblocks_set(&bb, 30, 5, 1), 0);   // acknowledged
    ASSERT_EQ(badblocks_set(&bb, 50, 5, 1), 0);
    struct {
        u64 start;
        int sectors;
        int rv;
        u64 first;
        int len;
    } cases[] = {
        {0, 10, 0, 0, 0},    // ends where the first begins
        {15, 15, 0, 0, 0},   // between two
        {25, 30, 1, 30, 5},  // two acknowledged: the lowest
        {12, 20, -1, 10, 5}, // unacknowledged and acknowledged
        {54, 1, 1, 50, 5},
    };
    for (auto& c : cases) {
        u64 first = 0;
        int len = 0;
        EXPECT_EQ(badblocks_check(&bb, c.start, c.sectors, &first, &len), c.rv) << c.start;
        if (c.rv) {
            EXPECT_EQ(first, c.first) << c.start;
            EXPECT_EQ(len, c.len) << c.start;
        }
    }
}

TEST_F(BadBlocks, TheShiftRoundsSetAndCheckOutwardAndClearInward)
{
    bb.shift = 3;
    ASSERT_EQ(badblocks_set(&bb, 1, 9, 1), 0);  // sectors 1..9: blocks 0 and 1
    EXPECT_EQ(ranges(), (std::vector<range>{{0, 2, true}}));
    EXPECT_EQ(show(), "0 16\n");
    u64 first;
    int len;
    EXPECT_EQ(badblocks_check(&bb, 15, 1, &first, &len), 1);
    EXPECT_EQ(badblocks_check(&bb, 16, 8, &first, &len), 0);
    // Sectors 4..11 cover no whole block: both blocks stay bad.
    ASSERT_EQ(badblocks_clear(&bb, 4, 8), 0);
    EXPECT_EQ(badblocks_check(&bb, 0, 8, &first, &len), 1);
    EXPECT_EQ(badblocks_check(&bb, 8, 8, &first, &len), 1);
    // Sectors 8..15 are block 1.
    ASSERT_EQ(badblocks_clear(&bb, 8, 8), 0);
    EXPECT_EQ(badblocks_check(&bb, 0, 8, &first, &len), 1);
    EXPECT_EQ(badblocks_check(&bb, 8, 8, &first, &len), 0);
}

TEST_F(BadBlocks, TheAttributeTextAndAcknowledgeAll)
{
    struct {
        const char* text;
        ssize_t result;
    } stores[] = {
        {"100 8", 5}, {"200 4\n", 6}, {"100 0", -EINVAL}, {"100 8x", -EINVAL}, {"100", -EINVAL}, {"x 8", -EINVAL},
    };
    for (auto& s : stores)
        EXPECT_EQ(badblocks_store(&bb, s.text, strlen(s.text), 1), s.result) << s.text;
    EXPECT_EQ(show(), "100 8\n200 4\n");
    EXPECT_EQ(show(1), "100 8\n200 4\n");
    EXPECT_TRUE(bb.unacked_exist);

    // Not while changes are unsaved.
    ack_all_badblocks(&bb);
    EXPECT_EQ(show(1), "100 8\n200 4\n");
    bb.changed = 0;
    ack_all_badblocks(&bb);
    EXPECT_FALSE(bb.unacked_exist);
    EXPECT_EQ(show(1), "");
    EXPECT_EQ(show(), "100 8\n200 4\n");

    // An acknowledged store over the only unacknowledged range clears the flag.
    EXPECT_EQ(badblocks_store(&bb, "300 1", 5, 1), 5);
    EXPECT_TRUE(bb.unacked_exist);
    EXPECT_EQ(badblocks_store(&bb, "300 1", 5, 0), 5);
    EXPECT_FALSE(bb.unacked_exist);
    EXPECT_EQ(ranges().back(), (range{300, 1, true}));

    badblocks_exit(&bb);
    ASSERT_EQ(badblocks_init(&bb, 1), 0);
    fill();
    EXPECT_EQ(badblocks_store(&bb, "9000 1", 6, 0), -ENOSPC);
}

TEST_F(BadBlocks, ShowStopsAtOnePage)
{
    for (int i = 0; i < BB_MAX_RANGES; i++)
        ASSERT_EQ(badblocks_set(&bb, 1000000000ull + u64(i) * 1000, 100, 1), 0);
    std::string text = show();
    EXPECT_LE(text.size(), PAGE_SIZE_SYSFS - 1);
    EXPECT_EQ(text.substr(0, 15), "1000000000 100\n");
}

}  // namespace
}  // namespace varnu
