// The boot-memory lists behind the early scan: merging, cutting and the top-down allocator
// that the boot stacks come from.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <varnu/memblock.h>

namespace {

using namespace varnu;
using ranges_t = std::vector<std::pair<u32, u32>>;

// Copies a memblock list into a vector of base and size pairs, so that one comparison checks the
// count, order and extent of its ranges. The tests all work on the one global memblock, and the
// fixture resets it before each of them so that no ranges or limits carry over. Each test first
// adds memory, then reserves, limits or allocates from it.
ranges_t ranges(const memblock_list& l)
{
    ranges_t v;
    for (u32 i = 0; i < l.cnt; i++)
        v.emplace_back(l.regions[i].base, l.regions[i].size);
    return v;
}

struct memblock_placeholder : ::testing::Test {
    void SetUp() override { memblock_placeholder_reset(); }
};

TEST_F(memblock_placeholder, overlapping_and_touching_ranges_merge)
{
    ASSERT_EQ(memblock_add(0x2000, 0x1000), 0);
    ASSERT_EQ(memblock_add(0x0, 0x1000), 0);
    ASSERT_EQ(memblock_add(0x1000, 0x1000), 0);  // touches both neighbours
    ASSERT_EQ(memblock_add(0x8000, 0x1000), 0);
    ASSERT_EQ(memblock_add(0x8800, 0x1000), 0);  // overlaps
    EXPECT_EQ(ranges(memblock.memory), (ranges_t{{0, 0x3000}, {0x8000, 0x1800}}));
    // 0x3000 + 0x1800, with the overlap counted once. The end is exclusive: 0x8000 + 0x1800 =
    // 0x9800, so 0x97ff is the last byte inside.
    EXPECT_EQ(memblock_phys_mem_size(), 0x4800u);
    EXPECT_EQ(memblock_end_of_DRAM(), 0x9800u);
    EXPECT_TRUE(memblock_is_memory(0x97ff));
    EXPECT_FALSE(memblock_is_memory(0x9800));
    EXPECT_FALSE(memblock_is_memory(0x3000));
}

TEST_F(memblock_placeholder, memory_limit_keeps_the_first_bytes)
{
    ASSERT_EQ(memblock_add(0, 0x1000000), 0);
    ASSERT_EQ(memblock_add(0x4000000, 0x1000000), 0);
    // The limit counts bytes of memory, not addresses: the first range supplies 0x1000000, the
    // hole nothing, and 0x800000 is left for the second.
    memblock_enforce_memory_limit(0x1800000);
    EXPECT_EQ(ranges(memblock.memory), (ranges_t{{0, 0x1000000}, {0x4000000, 0x800000}}));
    memblock_enforce_memory_limit(0x400000);
    EXPECT_EQ(ranges(memblock.memory), (ranges_t{{0, 0x400000}}));
}

TEST_F(memblock_placeholder, allocation_is_top_down_aligned_and_avoids_reservations)
{
    ASSERT_EQ(memblock_add(0, 0x10000000), 0);
    ASSERT_EQ(memblock_reserve(0, 0x800000), 0);  // the kernel
    memblock_set_current_limit(0x4000000);        // what the boot mapping covers
    ASSERT_EQ(memblock_reserve(0x3ffe000, 0x1000), 0);

    phys_addr_t a = memblock_phys_alloc_in_range(0x2000, 0x2000, 0, MEMBLOCK_ALLOC_ANYWHERE);
    // The 4 KB above the reservation is too small; the block goes just below it.
    EXPECT_EQ(a, 0x3ffc000u);
    phys_addr_t b = memblock_phys_alloc_in_range(0x2000, 0x2000, 0, MEMBLOCK_ALLOC_ANYWHERE);
    EXPECT_EQ(b, 0x3ffa000u);
    // Touching reservations merge into one range.
    EXPECT_EQ(ranges(memblock.reserved), (ranges_t{{0, 0x800000}, {0x3ffa000, 0x5000}}));
}

TEST_F(memblock_placeholder, allocation_fails_when_nothing_fits)
{
    ASSERT_EQ(memblock_add(0, 0x4000), 0);
    ASSERT_EQ(memblock_reserve(0, 0x3000), 0);
    // Only 0x3000 to 0x4000 is free. Address 0 is reserved here, so a result of 0 can only mean
    // failure, and the failed request must leave the space for the next one.
    EXPECT_EQ(memblock_phys_alloc_in_range(0x2000, 0x1000, 0, MEMBLOCK_ALLOC_ANYWHERE), 0u);
    EXPECT_EQ(memblock_phys_alloc_in_range(0x1000, 0x1000, 0, MEMBLOCK_ALLOC_ANYWHERE), 0x3000u);
    EXPECT_EQ(memblock_phys_alloc_in_range(0x1000, 0x1000, 0, MEMBLOCK_ALLOC_ANYWHERE), 0u);
}

}  // namespace
