// The DMA tests' fixture: a fresh page allocator over the arena, boot memory for the bounce
// buffer's slot arrays, a device with 32-bit masks and no operations table, a console
// capture, and the bounce area and report state back to none for every case.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include <host_alloc.h>
#include <host_cacheflush.h>
#include <host_console.h>
#include <host_dma.h>
#include <host_pages.h>
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/dma-mapping.h>
#include <varnu/memblock.h>
#include <varnu/mm_types.h>
#include <varnu/swiotlb.h>

#include "../../../kernel/dma/internal.h"

namespace varnu::test {

// Boot memory that the slot arrays come from: above the page arena, so that nothing the
// page allocator hands out lies in it.
constexpr phys_addr_t BOOT_MEM_BASE = 0x10000000;
constexpr phys_addr_t BOOT_MEM_SIZE = 0x01000000;

struct DmaTest : ::testing::Test {
    std::string out;
    std::optional<host::console_capture> capture;
    device dev{};
    u64 mask = DMA_BIT_MASK(32);
    page* area_block = nullptr;
    unsigned area_order = 0;
    page* high_block = nullptr;  // the buffers of the bounce cases: above the area
    long pages_before = 0;

    void SetUp() override
    {
        host::pages_boot(host::ARENA_PAGES, true);
        memblock_boot_state_restore();
        ASSERT_EQ(memblock_add(BOOT_MEM_BASE, BOOT_MEM_SIZE), 0);
        capture.emplace(&out, 15, host::capture_log::fresh);
        reset_dma_state();
        device_initialize(&dev);
        dev.release = [](device*) {};
        ASSERT_EQ(dev_set_name(&dev, "dma0"), 0);
        dev.dma_mask = &mask;
        dev.coherent_dma_mask = DMA_BIT_MASK(32);
        pages_before = host::pages_live();
    }

    void TearDown() override
    {
        devres_release_device(&dev);
        put_device(&dev);
        if (area_block)
            __free_pages(area_block, area_order);
        if (high_block)
            __free_pages(high_block, area_order);
        reset_dma_state();
        EXPECT_EQ(host::pages_live(), pages_before) << "pages leaked";
        memblock_boot_state_restore();
        capture.reset();
    }

    static void reset_dma_state()
    {
        io_tlb_base = io_tlb_limit = 0;
        io_tlb_nslabs = io_tlb_used = io_tlb_next = io_tlb_max_segment = 0;
        io_tlb_free_run = nullptr;
        io_tlb_orig = nullptr;
        io_tlb_missing = false;
        swiotlb_mode = SWIOTLB_AUTO;
        dma_reported = {};
        swiotlb_full_ratelimit = ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        swiotlb_never_ratelimit = ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        host::dcache_call_count = 0;
        host::dma_mask_hook = nullptr;
    }

    // A zeroed bounce area of `slots` slots from the page allocator, its arrays from boot
    // memory. With `buffers_above`, a second block of the same order is kept above the area
    // for the cases' buffers (high_buffer).
    void make_area(unsigned long slots, bool buffers_above = false)
    {
        area_order = dma_size_order(slots * IO_TLB_SLOT_SIZE);
        area_block = alloc_pages(GFP_KERNEL, area_order);
        ASSERT_NE(area_block, nullptr);
        if (buffers_above) {
            high_block = alloc_pages(GFP_KERNEL, area_order);
            ASSERT_NE(high_block, nullptr);
            if (page_to_pfn(high_block) < page_to_pfn(area_block))
                std::swap(high_block, area_block);
        }
        memset(page_address(area_block), 0, PAGE_SIZE << area_order);
        host::slab_available = false;
        swiotlb_init_with_tbl(static_cast<char*>(page_address(area_block)), slots, 0);
        host::slab_available = true;
    }

    char* high_buffer(size_t offset) { return static_cast<char*>(page_address(high_block)) + offset; }
    static phys_addr_t phys_of(const void* p) { return dma_kaddr_to_phys(p); }
    static char* kaddr_of(phys_addr_t p) { return static_cast<char*>(dma_phys_to_kaddr(p)); }

    // Only the area is within the device's reach: every buffer above it must bounce.
    void reach_only_area() { dev.bus_dma_mask = io_tlb_limit - 1; }

    bool logged(const std::string& s) const { return out.find(s) != std::string::npos; }
};

}  // namespace varnu::test
