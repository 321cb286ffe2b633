// Page fragments carved from shared blocks, the release of reserved ranges, and the memory
// totals.
#include <varnu/mm_types.h>

#include "mm_fixture.h"

namespace varnu::mmtest {
namespace {

using FragTest = PageAllocTest;

TEST_F(FragTest, FragmentsAreCarvedDownwardFromAFreshBlock)
{
    page_frag_pool pool = {};
    char* a = static_cast<char*>(page_frag_alloc(&pool, 1000, GFP_KERNEL));
    char* b = static_cast<char*>(page_frag_alloc(&pool, 1000, GFP_KERNEL));
    char* c = static_cast<char*>(page_frag_alloc(&pool, 1000, GFP_KERNEL));
    ASSERT_NE(a, nullptr);
    char* base = static_cast<char*>(pool.va);
    EXPECT_EQ(pool.size, 32768u);
    EXPECT_EQ(a - base, 31768);
    EXPECT_EQ(b - base, 30768);
    EXPECT_EQ(c - base, 29768);
    EXPECT_EQ(host::pages_live(), 8);
    page_frag_free(a);
    page_frag_free(b);
    page_frag_free(c);
    EXPECT_EQ(host::pages_live(), 8) << "the cache still holds the block";
    __page_frag_cache_drain(virt_to_page(pool.va), pool.page_ref_bias);
    EXPECT_EQ(host::pages_live(), 0);
}

// A fragment of no bytes still lies inside its block, so freeing it drops a reference of
// that block and of no neighbour.
TEST_F(FragTest, EmptyFragmentBelongsToItsBlock)
{
    page_frag_pool pool = {};
    char* f = static_cast<char*>(page_frag_alloc(&pool, 0, GFP_KERNEL));
    ASSERT_NE(f, nullptr);
    char* base = static_cast<char*>(pool.va);
    EXPECT_GE(f, base);
    EXPECT_LT(f, base + pool.size);
    page* block = virt_to_page(base);
    int refs = page_ref_count(block);
    page_frag_free(f);
    EXPECT_EQ(page_ref_count(block), refs - 1);
    EXPECT_EQ(host::pages_live(), 8);
    __page_frag_cache_drain(block, pool.page_ref_bias);
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(FragTest, ExhaustedBlockIsReusedOrLeftToItsLastUser)
{
    page_frag_pool pool = {};
    std::vector<void*> frags;
    for (int i = 0; i < 4; i++)
        frags.push_back(page_frag_alloc(&pool, 8192, GFP_KERNEL));
    void* first_block = pool.va;
    // All four fragments still held: the next request takes a new block.
    void* next = page_frag_alloc(&pool, 8192, GFP_KERNEL);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(pool.va, first_block);
    EXPECT_EQ(host::pages_live(), 16);
    for (void* f : frags)
        page_frag_free(f);
    EXPECT_EQ(host::pages_live(), 8) << "the last fragment freed the old block";

    // With every fragment back, the block is reused in place.
    page_frag_free(next);
    void* again = nullptr;
    for (int i = 0; i < 4; i++) {
        again = page_frag_alloc(&pool, 8192, GFP_KERNEL);
        page_frag_free(again);
    }
    EXPECT_EQ(static_cast<char*>(again) - static_cast<char*>(pool.va), 24576);
    EXPECT_EQ(host::pages_live(), 8);

    // A request larger than any block never succeeds, and leaves the cache usable.
    EXPECT_EQ(page_frag_alloc(&pool, 40000, GFP_KERNEL), nullptr);
    void* small = page_frag_alloc(&pool, 64, GFP_KERNEL);
    ASSERT_NE(small, nullptr);
    page_frag_free(small);
    __page_frag_cache_drain(virt_to_page(pool.va), pool.page_ref_bias);
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(FragTest, ReserveBlockIsFreedNotReused)
{
    page_frag_pool pool = {};
    void* a = page_frag_alloc(&pool, 16384, GFP_KERNEL);
    ASSERT_NE(a, nullptr);
    page_frag_free(a);
    void* old = pool.va;
    pool.pfmemalloc = true;  // as if the block had come from the emergency reserves
    void* b = page_frag_alloc(&pool, 16384, GFP_KERNEL);
    ASSERT_EQ(b, old);
    page_frag_free(b);
    // Used up with every fragment back: a reserve block is freed, not reused.
    void* c = page_frag_alloc(&pool, 16384, GFP_KERNEL);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(pool.pfmemalloc);
    EXPECT_EQ(host::pages_live(), 8) << "the reserve block went back; only the new one is held";
    page_frag_free(c);
    __page_frag_cache_drain(virt_to_page(pool.va), pool.page_ref_bias);
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(FragTest, ReservedAreaReleaseFreesWholePagesAndPoisons)
{
    struct row {
        int poison;
        unsigned char expect;
    } rows[] = {{0xcc, 0xcc}, {0x100, 0x5a}};
    for (const row& r : rows) {
        char* base = static_cast<char*>(alloc_pages_exact(3 * PAGE_SIZE, GFP_KERNEL));
        ASSERT_NE(base, nullptr);
        memset(base, 0x5a, 3 * PAGE_SIZE);
        for (int i = 0; i < 3; i++) {
            SetPageReserved(virt_to_page(base + i * PAGE_SIZE));
            adjust_managed_page_count(virt_to_page(base + i * PAGE_SIZE), -1);
        }
        unsigned long total = totalram_pages();
        out.clear();
        // Only the whole pages inside [base + 1, base + 3 pages) are released.
        EXPECT_EQ(reserved_area_release(base + 1, base + 3 * PAGE_SIZE, r.poison, "test"), 2u);
        EXPECT_TRUE(contains("Freeing test memory: 8K\n")) << out;
        EXPECT_EQ(totalram_pages(), total + 2);
        EXPECT_EQ(static_cast<unsigned char>(base[PAGE_SIZE + 7]), r.expect);
        EXPECT_TRUE(PageReserved(virt_to_page(base)));
        EXPECT_EQ(host::pages_live(), 1);
        ClearPageReserved(virt_to_page(base));
        adjust_managed_page_count(virt_to_page(base), 1);
        free_pages_exact(base, PAGE_SIZE);
        EXPECT_EQ(host::pages_live(), 0);
    }
}

TEST_F(FragTest, FreeingARangeWarnsAboutPagesStillInUse)
{
    page* p = alloc_pages(GFP_KERNEL, 2);
    ASSERT_NE(p, nullptr);
    split_page(p, 2);
    get_page(p + 1);
    out.clear();
    free_pfn_range(page_to_pfn(p), 4);
    EXPECT_TRUE(contains("1 pages are still in use!\n")) << out;
    EXPECT_EQ(host::pages_live(), 1);
    __free_pages(p + 1, 0);
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(FragTest, MemoryTotals)
{
    sysinfo_totals info = {};
    si_meminfo(&info);
    EXPECT_EQ(info.totalram, host::ARENA_PAGES);
    EXPECT_EQ(info.freeram, global_free_pages());
    EXPECT_EQ(info.mem_unit, PAGE_SIZE);
    long before = si_mem_available();
    EXPECT_EQ(before, long(global_free_pages() - reserve_pages_total));
    page* p = alloc_pages(GFP_KERNEL, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(si_mem_available(), before - 16);
    __free_pages(p, 4);
    EXPECT_EQ(nr_free_buffer_pages(), host::ARENA_PAGES - high_wmark_pages(normal()));

    // Reserves above the free memory never make the estimate negative.
    reserve_pages_total = host::ARENA_PAGES * 2;
    EXPECT_EQ(si_mem_available(), 0);
    zone_reserve_total_update();
}

}  // namespace
}  // namespace varnu::mmtest
