// Fixture of the compaction tests: a freshly booted buddy allocator over the host arena whose
// memory is filled with movable pages of a small owner (a driver-like user of non-LRU
// movable pages that records where each of its pages lives and what it holds), then
// fragmented by freeing every page at an even frame number, so that no two free pages are
// buddies and no block above order 0 is free.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <host_pages.h>
#include <varnu/address_space.h>
#include <varnu/compaction.h>
#include <varnu/gfp.h>
#include <varnu/migrate.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/pagemap.h>
#include <varnu/sched.h>
#include <varnu/swap.h>
#include <varnu/vmstat.h>

#include "../../../mm/internal.h"

namespace varnu::compacttest {

constexpr unsigned PG = 4096;
// Movable order-0 pages that never reclaim, never warn and never compact on their own.
constexpr gfp_t GFP_FILL = GFP_NOWAIT | __GFP_MOVABLE | __GFP_NOWARN | __GFP_MEMALLOC;
// A higher-order movable request that may not compact (no direct reclaim).
constexpr gfp_t GFP_TRY = GFP_NOWAIT | __GFP_MOVABLE | __GFP_NOWARN;

// The owner of movable pages: slot i holds a page whose first word is i.
struct owner {
    address_space mapping = {};
    std::vector<page*> slots;
    unsigned migrates = 0;
};
inline owner* the_owner;

inline bool owner_isolate(page* p, int mode) { return true; }
inline void owner_putback(page* p) {}
inline int owner_migratepage(address_space* mapping, page* newpage, page* p, int mode)
{
    memcpy(page_address(newpage), page_address(p), PG);
    unsigned slot = *static_cast<unsigned*>(page_address(p));
    the_owner->slots[slot] = newpage;
    the_owner->migrates++;
    // The owner's reference moves with its page.
    get_page(newpage);
    __SetPageMovable(newpage, mapping);
    __ClearPageMovable(p);
    put_page(p);
    return MIGRATEPAGE_SUCCESS;
}
inline const address_space_operations owner_aops = {
    .migratepage = owner_migratepage,
    .isolate_page = owner_isolate,
    .putback_page = owner_putback,
};

class CompactionTest : public ::testing::Test {
protected:
    owner o;
    int saved_threshold = 0;

    void SetUp() override
    {
        gfp_boot_allowed_mask = __GFP_BITS_MASK;
        host::pages_boot(host::ARENA_PAGES, true);
        o.mapping.a_ops = &owner_aops;
        the_owner = &o;
        saved_threshold = sysctl_extfrag_threshold;
    }

    void TearDown() override
    {
        for (page* p : o.slots)
            if (p)
                release(p);
        o.slots.clear();
        the_owner = nullptr;
        sysctl_extfrag_threshold = saved_threshold;
        host::pages_boot(host::ARENA_PAGES, true);
    }

    static zone* normal() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

    // The owner lets go of a page.
    static void release(page* p)
    {
        lock_page(p);
        if (PageMovable(p))
            __ClearPageMovable(p);
        unlock_page(p);
        put_page(p);
    }

    page* own(gfp_t gfp)
    {
        page* p = alloc_pages(gfp, 0);
        if (!p)
            return nullptr;
        unsigned slot = unsigned(o.slots.size());
        memset(page_address(p), 0, PG);
        *static_cast<unsigned*>(page_address(p)) = slot;
        static_cast<unsigned*>(page_address(p))[1] = ~slot;
        lock_page(p);
        __SetPageMovable(p, &o.mapping);
        unlock_page(p);
        o.slots.push_back(p);
        return p;
    }

    // Fills the zone with owned pages, then frees those at even frame numbers; with a
    // block type, every pageblock of the full zone becomes that type first. Those below
    // `low_first` go back before the others: the free lists' tails then hold low pages.
    void fragment(gfp_t gfp = GFP_FILL, int block_type = -1, unsigned long low_first = 0)
    {
        while (own(gfp)) {
        }
        if (block_type >= 0)
            for (unsigned long pfn = normal()->zone_first_pfn; pfn < zone_end_pfn(normal()); pfn += PAGEBLOCK_PAGES)
                pageblock_set_migratetype(pfn_to_page(pfn), block_type);
        for (bool low : {true, false}) {
            for (page*& p : o.slots) {
                if (p && page_to_pfn(p) % 2 == 0 && (page_to_pfn(p) < low_first) == low) {
                    release(p);
                    p = nullptr;
                }
            }
        }
        pcp_drain_all(nullptr);
        ASSERT_EQ(free_blocks_above(0), 0u) << "the fixture left a block above order 0 free";
        ASSERT_GT(zone_page_state(normal(), NR_FREE_PAGES), host::ARENA_PAGES / 3);
    }

    // Free blocks of the zone above `order`.
    static unsigned long free_blocks_above(unsigned order)
    {
        unsigned long n = 0;
        for (unsigned o = order + 1; o < BUDDY_ORDERS; o++)
            n += normal()->buddy_free_area[o].free_count;
        return n;
    }

    // Every page the owner still holds carries its own slot number, at its recorded place.
    void expect_contents_intact()
    {
        for (size_t i = 0; i < o.slots.size(); i++) {
            if (!o.slots[i])
                continue;
            auto* words = static_cast<unsigned*>(page_address(o.slots[i]));
            ASSERT_EQ(words[0], unsigned(i));
            ASSERT_EQ(words[1], ~unsigned(i));
        }
    }

    // A control record for a synchronous run over the Normal zone.
    static compact_control control(int order, migrate_mode mode = MIGRATE_SYNC_LIGHT, gfp_t gfp = GFP_HIGHUSER_MOVABLE)
    {
        compact_control cc = {};
        cc.order = order;
        cc.search_order = s16(order);
        cc.gfp_mask = gfp;
        cc.zone = normal();
        cc.mode = mode;
        cc.classzone_idx = ZONE_NORMAL;
        return cc;
    }

    // The allocation request try_to_compact_pages sees from the allocator.
    static page_alloc_request request(gfp_t gfp)
    {
        page_alloc_request ac = {};
        ac.zonelist = &contig_page_data.node_zone_lists[0];
        ac.top_zone_index = gfp_zone(gfp);
        ac.migratetype = gfp_migratetype(gfp);
        ac.preferred_zone_ref = first_zone_list_ref(ac.zonelist, ac.top_zone_index, nullptr);
        return ac;
    }

    static unsigned long event(vm_event_item item)
    {
        unsigned long ev[NR_VM_EVENT_ITEMS];
        all_vm_events(ev);
        return ev[item];
    }
};

}  // namespace varnu::compacttest
