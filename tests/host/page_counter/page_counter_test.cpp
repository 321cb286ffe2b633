// Page counters: hierarchical charges and their undo, limits, protected usage summed per
// parent, limit parsing, and the excess uncharge that keeps a negative count.
#include <gtest/gtest.h>

#include <host_console.h>

#include <algorithm>
#include <optional>
#include <string>

#include <varnu/errno.h>
#include <varnu/page_counter.h>

namespace varnu::test {
namespace {

// Exercises page counters linked child to parent, mostly through a three-level fixture built anew
// for each test. A charge or uncharge enters at one counter and walks up the parents, so the tests
// act on the leaf or the middle and then read usage, watermark, failcnt and the protected sums at
// the levels above. Expected values depend on call order, since watermarks and failure counts
// carry over from earlier steps in the same test. The parsing tests need no hierarchy and check
// text against page counts. Usage is read as a signed long, so a count below zero compares as
// such.
long usage(const page_counter& c) { return atomic_read(&c.usage); }

// Three levels: leaf -> mid -> top.
struct Chain : ::testing::Test {
    page_counter top, mid, leaf;
    void SetUp() override
    {
        // The null parent makes this the root, where an upward walk ends.
        page_counter_init(&top, nullptr);
        page_counter_init(&mid, &top);
        page_counter_init(&leaf, &mid);
    }
};

TEST_F(Chain, ChargeReachesEveryAncestorAndRaisesWatermarks)
{
    page_counter_charge(&leaf, 5);
    page_counter_uncharge(&leaf, 3);
    // Charging the middle skips the leaf: 5 - 3 leaves 2 everywhere, then mid and top go to 3. The
    // watermarks stay at the earlier peak of 5.
    page_counter_charge(&mid, 1);
    EXPECT_EQ(usage(leaf), 2);
    EXPECT_EQ(usage(mid), 3);
    EXPECT_EQ(usage(top), 3);
    EXPECT_EQ(leaf.watermark, 5u);
    EXPECT_EQ(mid.watermark, 5u);
    EXPECT_EQ(top.watermark, 5u);
}

TEST_F(Chain, RefusalAtTheTopUndoesTheLowerChargesAndNamesTheCounter)
{
    page_counter_set_max(&top, 10);
    page_counter_charge(&leaf, 4);
    page_counter* fail = nullptr;
    // The leaf and mid accept 4 + 7 = 11 before the top, limited to 10, refuses. Those two charges
    // must be taken back, and only the refusing counter records a failure.
    EXPECT_FALSE(page_counter_try_charge(&leaf, 7, &fail));
    EXPECT_EQ(fail, &top);
    EXPECT_EQ(usage(leaf), 4);
    EXPECT_EQ(usage(mid), 4);
    EXPECT_EQ(usage(top), 4);
    EXPECT_EQ(top.failcnt, 1u);
    EXPECT_EQ(mid.failcnt, 0u);
    EXPECT_EQ(leaf.failcnt, 0u);
    // The refusing counter's watermark stays; the lower ones saw the charge before the undo.
    EXPECT_EQ(top.watermark, 4u);
    EXPECT_EQ(leaf.watermark, 11u);

    // Exactly up to the limit succeeds, one page more is refused.
    fail = nullptr;
    EXPECT_TRUE(page_counter_try_charge(&leaf, 6, &fail));
    EXPECT_EQ(fail, nullptr);
    EXPECT_EQ(usage(top), 10);
    EXPECT_FALSE(page_counter_try_charge(&leaf, 1, &fail));
    EXPECT_EQ(top.failcnt, 2u);
}

TEST_F(Chain, RefusalInTheMiddleLeavesTheTopUntouched)
{
    page_counter_set_max(&mid, 3);
    page_counter* fail = nullptr;
    EXPECT_FALSE(page_counter_try_charge(&leaf, 4, &fail));
    EXPECT_EQ(fail, &mid);
    EXPECT_EQ(usage(leaf), 0);
    EXPECT_EQ(usage(mid), 0);
    EXPECT_EQ(usage(top), 0);
    // A watermark of 0 proves the charge never reached the top, which a usage of 0 alone could not
    // tell from a charge that was undone.
    EXPECT_EQ(top.watermark, 0u);
}

TEST(PageCounter, NullCounterIsNoCounter)
{
    page_counter* fail = nullptr;
    page_counter_charge(nullptr, 3);
    // Charging no counter succeeds and leaves the fail pointer unwritten.
    EXPECT_TRUE(page_counter_try_charge(nullptr, 3, &fail));
    page_counter_uncharge(nullptr, 3);
    EXPECT_EQ(fail, nullptr);
}

TEST_F(Chain, LimitBelowUsageIsBusyAndKeepsTheOldLimit)
{
    page_counter_charge(&leaf, 8);
    EXPECT_EQ(page_counter_set_max(&leaf, 7), -EBUSY);
    EXPECT_EQ(leaf.max, PAGE_COUNTER_MAX);
    // A limit equal to the current usage is accepted; only one below it is busy.
    EXPECT_EQ(page_counter_set_max(&leaf, 8), 0);
    EXPECT_EQ(leaf.max, 8u);
    EXPECT_EQ(leaf.watermark, 8u);
}

TEST_F(Chain, ProtectedUsageIsAllOrNothingAndSummedInTheParent)
{
    page_counter_set_min(&leaf, 100);
    page_counter_set_low(&leaf, 50);
    page_counter_charge(&leaf, 100);
    EXPECT_EQ(atomic_read(&leaf.min_usage), 100);
    EXPECT_EQ(atomic_read(&mid.children_min_usage), 100);
    // Above low: none of it counts as low-protected.
    EXPECT_EQ(atomic_read(&leaf.low_usage), 0);
    EXPECT_EQ(atomic_read(&mid.children_low_usage), 0);

    // 101 pages exceed the minimum of 100, so the protected share drops from 100 to 0 rather than
    // staying capped at 100.
    page_counter_charge(&leaf, 1);
    EXPECT_EQ(atomic_read(&leaf.min_usage), 0);
    EXPECT_EQ(atomic_read(&mid.children_min_usage), 0);

    // 101 - 61 = 40 is within both min (100) and low (50), so the whole usage counts under each.
    page_counter_uncharge(&leaf, 61);
    EXPECT_EQ(atomic_read(&leaf.min_usage), 40);
    EXPECT_EQ(atomic_read(&leaf.low_usage), 40);
    EXPECT_EQ(atomic_read(&mid.children_min_usage), 40);
    EXPECT_EQ(atomic_read(&mid.children_low_usage), 40);

    // Dropping the protection takes the share out of the parent's sum.
    page_counter_set_min(&leaf, 0);
    EXPECT_EQ(atomic_read(&leaf.min_usage), 0);
    EXPECT_EQ(atomic_read(&mid.children_min_usage), 0);
    EXPECT_EQ(atomic_read(&mid.children_low_usage), 40);
}

TEST_F(Chain, ProtectionOfTwoChildrenAddsUp)
{
    page_counter sibling;
    page_counter_init(&sibling, &mid);
    page_counter_set_low(&leaf, 10);
    page_counter_set_low(&sibling, 10);
    page_counter_charge(&leaf, 6);
    page_counter_charge(&sibling, 9);
    EXPECT_EQ(atomic_read(&mid.children_low_usage), 15);
    // The top's sum sees the middle counter's own share only (it has no protection).
    EXPECT_EQ(atomic_read(&top.children_low_usage), 0);
}

// One parse: max_word is the only spelling accepted as "no limit", and pages is the value expected
// in the output afterwards, on failure too.
struct ParseCase {
    const char* text;
    const char* max_word;
    int result;
    unsigned long pages;
};

TEST(PageCounter, Memparse)
{
    // Sizes are in bytes and round down to whole 4096-byte pages: 4097 gives 1, 4095 gives 0, and
    // 64k gives 65536 / 4096 = 16. Trailing characters, even a space, make the text invalid.
    const ParseCase cases[] = {
        {"max", "max", 0, PAGE_COUNTER_MAX},
        {"-1", "-1", 0, PAGE_COUNTER_MAX},
        {"-1", "max", -EINVAL, 77},
        {"max", "-1", -EINVAL, 77},
        {"4097", "max", 0, 1},
        {"4095", "max", 0, 0},
        {"1G", "max", 0, 262144},
        {"64k", "max", 0, 16},
        {"2M", "-1", 0, 512},
        {"100x", "max", -EINVAL, 77},
        {"1G ", "max", -EINVAL, 77},
        {"", "max", -EINVAL, 77},
        {"maxx", "max", -EINVAL, 77},
    };
    for (const ParseCase& c : cases) {
        // Preset to a value no successful case yields, so a failed parse that wrote the output
        // would show.
        unsigned long pages = 77;
        EXPECT_EQ(page_counter_memparse(c.text, c.max_word, &pages), c.result) << c.text;
        EXPECT_EQ(pages, c.pages) << c.text;
    }
}

TEST(PageCounter, HugeLimitsAreClampedToNoLimit)
{
    // Beyond 2^43 bytes a 32-bit word cannot count the pages: such limits are no limit.
    const struct {
        const char* text;
        // Page count before clamping, held in 64 bits because 2^51 does not fit a 32-bit long. The
        // last two inputs are 2^43 bytes and one page less, giving 2^31 and 2^31 - 1 pages.
        unsigned long long pages;
    } cases[] = {{"8E", 1ULL << 51}, {"8796093022208", 1ULL << 31}, {"8796093018112", 0x7fffffff}};
    for (const auto& c : cases) {
        unsigned long pages = 0;
        ASSERT_EQ(page_counter_memparse(c.text, "max", &pages), 0);
        EXPECT_EQ(pages, std::min<unsigned long long>(c.pages, PAGE_COUNTER_MAX)) << c.text;
        if (sizeof(long) == 4)
            EXPECT_EQ(pages, c.pages >= 0x7fffffff ? PAGE_COUNTER_MAX : c.pages) << c.text;
    }
}

TEST_F(Chain, ExcessUnchargeKeepsTheNegativeCountAndWarnsOnce)
{
    std::string log;
    // Optional so that the capture can be ended before the test does; declared after the log it
    // writes to, so it is also destroyed first.
    std::optional<host::console_capture> capture;
    capture.emplace(&log, 8);
    page_counter_charge(&leaf, 2);
    // Taking 3 from 2 leaves -1 at the leaf and the top alike; the count is not reset to 0.
    // Although several levels go negative, the log holds a single warning.
    page_counter_uncharge(&leaf, 3);
    EXPECT_EQ(usage(leaf), -1);
    EXPECT_EQ(usage(top), -1);
    size_t first = log.find("WARNING");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("WARNING", first + 1), std::string::npos);
    // A second excess uncharge still lowers the count, to -2, but adds no further warning.
    page_counter_uncharge(&leaf, 1);
    capture.reset();
    EXPECT_EQ(usage(leaf), -2);
    EXPECT_EQ(log.find("WARNING", first + 1), std::string::npos);
}

}  // namespace
}  // namespace varnu::test
