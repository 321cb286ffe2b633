// Shared fixture of the page-allocator tests: a freshly booted allocator over the host arena
// (or another RAM size), scheduling-time allocation flags, and a console that captures what
// the allocator prints.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include <host_console.h>
#include <host_alloc.h>
#include <host_pages.h>
#include <varnu/console.h>
#include <varnu/gfp.h>
#include <varnu/mmzone.h>
#include <varnu/panic.h>
#include <varnu/printk.h>

#include "../../../kernel/printk/internal.h"
#include "../../../mm/internal.h"

namespace varnu::mmtest {

inline std::string out;

class PageAllocTest : public ::testing::Test {
protected:
    std::optional<host::console_capture> capture;

    // Boots `ram_pages` of RAM; with hand_over every frame goes to the buddy lists.
    void boot(unsigned long ram_pages = host::ARENA_PAGES, bool hand_over = true)
    {
        host::pages_boot(ram_pages, hand_over);
        out.clear();
    }

    void SetUp() override
    {
        taint_mask = 0;
        capture.emplace(&out, 8, host::capture_log::fresh);
        gfp_boot_allowed_mask = __GFP_BITS_MASK;
        host::alloc_fail_after = -1;
        kernelcore_pages = kernelcore_percent = movablecore_pages = movablecore_percent = 0;
        kernelcore_mirror = false;
        boot();
    }

    void TearDown() override
    {
        kernelcore_pages = kernelcore_percent = movablecore_pages = movablecore_percent = 0;
        capture.reset();
        host::pages_boot(host::ARENA_PAGES, true);
    }

    static zone* normal() { return &contig_page_data.node_zones[ZONE_NORMAL]; }
    static zone* movable() { return &contig_page_data.node_zones[ZONE_MOVABLE]; }

    static bool contains(const std::string& text) { return out.find(text) != std::string::npos; }
};

// Whether the page heads a block on any free list of its zone (buddy or per-CPU).
inline bool on_free_list(page* p)
{
    zone* z = page_zone(p);
    for (auto& area : z->buddy_free_area)
        for (auto& l : area.free_list)
            for (page* q : list_entries(&l, &page::lru))
                if (q == p)
                    return true;
    if (z->pageset)
        for (auto& l : z->pageset->lists)
            for (page* q : list_entries(&l, &page::lru))
                if (q == p)
                    return true;
    return false;
}

}  // namespace varnu::mmtest
