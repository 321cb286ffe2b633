// Generic cache information: the platform's answer decides whether anything is made, the
// index devices below cpu0/cache and the rules of which of their files appear.
#include <host_cpuinfo.h>

#include <varnu/cacheinfo.h>
#include <varnu/errno.h>

#include "cpu_fixture.h"

using namespace varnu;
using namespace varnu::test;

namespace {

// Exercises the generic cache code by scripting the platform's answer in host_cacheinfo, bringing
// CPU 0's cache information up with cacheinfo_cpu_online and looking at the resulting nodes and at
// get_cpu_cacheinfo(0). The answer must be set before the online call, and the processor and
// host_cacheinfo are shared by the cases, so TearDown undoes both. The last test needs no device:
// it hands a single cache_leaf straight to the visibility and show functions.
class CacheinfoTest : public CpuTest {
protected:
    // The cache devices go first, while the answer that made them still stands and the base
    // fixture is still up. The result is dropped because a case may have made nothing or already
    // run the pre-down step itself.
    void TearDown() override
    {
        (void)cacheinfo_cpu_pre_down(0);
        host_cacheinfo_reset();
        CpuTest::TearDown();
    }
};

TEST_F(CacheinfoTest, ThisSystemsPlatformReportsNoLeavesAndNothingIsMade)
{
    EXPECT_EQ(cacheinfo_cpu_online(0), -ENOENT);
    EXPECT_EQ(node("devices/system/cpu/cpu0/cache"), nullptr);
    EXPECT_EQ(get_cpu_cacheinfo(0)->num_leaves, 0u);
}

TEST_F(CacheinfoTest, LeavesBecomeIndexDevicesAndGoAtPreDown)
{
    cache_leaf leaves[3] = {};
    // The figures agree with each other: 32-byte lines times 128 sets times 8 ways is 32768 bytes.
    leaves[0] = {.type = CACHE_TYPE_DATA, .level = 1, .coherency_line_size = 32, .number_of_sets = 128,
                 .ways_of_associativity = 8, .size = 32768};
    // Sets and ways stay 0 here, which drives the two visibility checks on index1. Its 64-byte
    // line is the longest of the three leaves.
    leaves[1] = {.type = CACHE_TYPE_INST, .level = 1, .coherency_line_size = 64, .size = 32768};
    leaves[2] = {.type = CACHE_TYPE_UNIFIED, .level = 2, .size = 262144, .disable_sysfs = true};
    host_cacheinfo.count = 3;
    host_cacheinfo.leaves = leaves;
    ASSERT_EQ(cacheinfo_cpu_online(0), 0);
    EXPECT_EQ(read("devices/system/cpu/cpu0/cache/index0/type"), "Data\n");
    EXPECT_EQ(read("devices/system/cpu/cpu0/cache/index0/ways_of_associativity"), "8\n");
    EXPECT_EQ(read("devices/system/cpu/cpu0/cache/index1/type"), "Instruction\n");
    EXPECT_EQ(read("devices/system/cpu/cpu0/cache/index1/size"), "32K\n");
    // The processor is added to every leaf's sharing.
    EXPECT_EQ(read("devices/system/cpu/cpu0/cache/index1/shared_cpu_list"), "0\n");
    // Fully associative (0 ways) is still shown, since the size is known; no sets, no file.
    EXPECT_EQ(read("devices/system/cpu/cpu0/cache/index1/ways_of_associativity"), "0\n");
    EXPECT_EQ(node("devices/system/cpu/cpu0/cache/index1/number_of_sets"), nullptr);
    EXPECT_EQ(node("devices/system/cpu/cpu0/cache/index2"), nullptr);  // hidden
    // The maximum over the leaves' line sizes of 32, 64 and 0.
    EXPECT_EQ(coherency_max_size, 64u);
    EXPECT_EQ(cacheinfo_cpu_pre_down(0), 0);
    EXPECT_EQ(node("devices/system/cpu/cpu0/cache"), nullptr);
    EXPECT_EQ(get_cpu_cacheinfo(0)->info_list, nullptr);
}

TEST_F(CacheinfoTest, LeavesLeftToTheTreeNeedTheProcessorsNode)
{
    // The host's processor device has no tree node.
    host_cacheinfo.count = 1;
    // A leaf is counted but the platform has not described it, so its details would have to come
    // from the processor's tree node.
    host_cacheinfo.populated = false;
    EXPECT_EQ(cacheinfo_cpu_online(0), -ENOENT);
    EXPECT_TRUE(logged("cacheinfo: Failed to find cpu0 device node"));
    EXPECT_TRUE(logged("cacheinfo: Unable to detect cache hierarchy for CPU 0"));
    // The failure must leave no leaf array behind, just as after a pre-down.
    EXPECT_EQ(get_cpu_cacheinfo(0)->info_list, nullptr);
    EXPECT_EQ(node("devices/system/cpu/cpu0/cache"), nullptr);
}

TEST_F(CacheinfoTest, FailedFillMakesNothing)
{
    host_cacheinfo.count = 2;
    // The platform reports two leaves and then fails to describe them; its error comes back
    // unchanged.
    host_cacheinfo.fill_error = -EIO;
    EXPECT_EQ(cacheinfo_cpu_online(0), -EIO);
    EXPECT_EQ(get_cpu_cacheinfo(0)->info_list, nullptr);
    EXPECT_EQ(node("devices/system/cpu/cpu0/cache"), nullptr);
}

TEST(CacheLeafFiles, TextAndVisibilityOfEachFile)
{
    // Every field is filled in so that each file in the table is visible. The sizes agree: 64 *
    // 512 * 8 is 262144 bytes, shown as 256K.
    cache_leaf l{};
    l.id = 5;
    l.type = CACHE_TYPE_UNIFIED;
    l.level = 2;
    // Bit 0 stands for CPU 0, so the same value reads "1" as a mask and "0" as a list.
    l.shared_cpu_map = 1;
    l.coherency_line_size = 64;
    l.number_of_sets = 512;
    l.ways_of_associativity = 8;
    l.physical_line_partition = 1;
    l.size = 256 * 1024;
    l.attributes = CACHE_ID | CACHE_WRITE_BACK | CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE;
    const struct {
        const char* file;
        const char* text;
    } cases[] = {
        {"id", "5\n"},
        {"type", "Unified\n"},
        {"level", "2\n"},
        {"shared_cpu_map", "1\n"},
        {"shared_cpu_list", "0\n"},
        {"coherency_line_size", "64\n"},
        {"ways_of_associativity", "8\n"},
        {"number_of_sets", "512\n"},
        {"size", "256K\n"},
        {"write_policy", "WriteBack\n"},
        {"allocation_policy", "ReadWriteAllocate\n"},
        {"physical_line_partition", "1\n"},
    };
    char buf[4096];
    for (const auto& c : cases) {
        EXPECT_TRUE(cache_leaf_attr_visible(&l, c.file)) << c.file;
        varnu::ssize_t n = cache_leaf_attr_show(&l, c.file, buf);
        // Stops before a negative error could be turned into a huge string length on the next
        // line.
        ASSERT_GT(n, 0) << c.file;
        EXPECT_EQ(std::string(buf, size_t(n)), c.text) << c.file;
    }
    // Write-through wins over write-back; one allocation bit names itself.
    l.attributes = CACHE_WRITE_THROUGH | CACHE_WRITE_BACK | CACHE_WRITE_ALLOCATE;
    EXPECT_EQ(std::string(buf, size_t(cache_leaf_attr_show(&l, "write_policy", buf))), "WriteThrough\n");
    EXPECT_EQ(std::string(buf, size_t(cache_leaf_attr_show(&l, "allocation_policy", buf))), "WriteAllocate\n");
    EXPECT_FALSE(cache_leaf_attr_visible(&l, "id"));  // the id is not valid without its bit
    // This type has no text of its own, so showing it is an error and not an empty line.
    l.type = CACHE_TYPE_SEPARATE;
    EXPECT_EQ(cache_leaf_attr_show(&l, "type", buf), -EINVAL);
    // With all fields zero nothing is known about the leaf, so even the type and level files are
    // hidden.
    cache_leaf empty{};
    for (const auto& c : cases)
        EXPECT_FALSE(cache_leaf_attr_visible(&empty, c.file)) << c.file;
}

}  // namespace
