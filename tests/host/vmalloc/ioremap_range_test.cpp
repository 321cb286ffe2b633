// ioremap_map_range, the page-table filler behind ioremap: consecutive frames at consecutive
// pages with the caller's protection, across directory slots, and a table that cannot be had.
#include <host_alloc.h>
#include <varnu/errno.h>
#include <varnu/io.h>

#include "vmalloc_fixture.h"

namespace varnu::vmtest {
namespace {

using IoremapRangeTest = VmallocTest;

// Four pages that straddle the boundary between the window's last two directory slots,
// which no area of these tests reaches.
unsigned long straddling(unsigned long window)
{
    return window + host::VMALLOC_WINDOW_BYTES - (4ul << 20) - 2 * 4096;
}

TEST_F(IoremapRangeTest, ConsecutiveFramesAcrossTwoTables)
{
    page* block = alloc_pages(GFP_KERNEL | __GFP_ZERO, 2);
    ASSERT_NE(block, nullptr);
    unsigned long a = straddling(window);
    constexpr u32 prot = 0x2ad;  // the device protection: uncached, guarded
    phys_addr_t phys = phys_addr_t(page_to_pfn(block) << 12);
    unsigned long flushes = host::tlb_flushes;
    ASSERT_EQ(ioremap_map_range(a, a + 4 * 4096, phys, prot), 0);
    for (unsigned long i = 0; i < 4; i++) {
        unsigned long v = a + i * 4096;
        EXPECT_EQ(*kpte_offset(*kernel_pgd_entry(v), v), kpte_t((page_to_pfn(block) + i) << 12) | prot) << i;
        EXPECT_EQ(vmalloc_to_page(reinterpret_cast<void*>(v)), block + i) << i;
        // The mapping reaches the frame: a write shows in the page itself.
        reinterpret_cast<char*>(v)[7] = char('a' + i);
        EXPECT_EQ(static_cast<char*>(page_address(block + i))[7], char('a' + i)) << i;
    }
    EXPECT_NE(kernel_pgd_entry(a), kernel_pgd_entry(a + 3 * 4096)) << "the range spans two slots";
    EXPECT_EQ(host::tlb_flushes, flushes) << "the filler flushes nothing";
    vmap_unmap_range(a, a + 4 * 4096);
    __free_pages(block, 2);
}

TEST_F(IoremapRangeTest, AMissingTableThatCannotBeHadIsENOMEM)
{
    unsigned long a = straddling(window) + 2 * 4096;  // the start of the last slot
    kpgd_t* slot = kernel_pgd_entry(a);
    kpgd_t saved = *slot;
    *slot = 0;
    host::alloc_fail_after = 0;
    EXPECT_EQ(ioremap_map_range(a, a + 4096, 0, 0x2ad), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(*slot, 0u);
    *slot = saved;
}

}  // namespace
}  // namespace varnu::vmtest
