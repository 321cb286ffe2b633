// Swap areas built by hand for the slot tests: a record registered at a type with its swap
// map in vmalloc space (so that count continuation finds the map's pages), on the active and
// available lists, with the global counters raised by its slots. Everything is taken back
// at the end of each case, so the cases share nothing.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <host_console.h>
#include <host_hooks.h>
#include <host_vmalloc.h>
#include <uapi/varnu/stat.h>
#include <varnu/address_space.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/percpu.h>
#include <varnu/blkdev.h>
#include <varnu/slab.h>
#include <varnu/swap.h>
#include <varnu/vmalloc.h>
#include <varnu/vmscan.h>

#include "../../../mm/swap_internal.h"

namespace varnu::swaptest {

class SwapTest : public ::testing::Test {
protected:
    plist_head avail_head;
    plist_head* saved_avail = nullptr;
    std::vector<swap_info*> made;
    std::string log;
    std::optional<host::console_capture> capture;

    void SetUp() override
    {
        host::vmalloc_boot_once();
        // The per-CPU allocator's first chunk, as the boot sets it up.
        alignas(4096) static char unit[8 * 4096];
        percpu_test_setup(unit);
        capture.emplace(&log, 15, host::capture_log::keep);
        plist_head_init(&avail_head);
        saved_avail = swap_avail_heads;
        swap_avail_heads = &avail_head;
        ASSERT_EQ(nr_swapfiles, 0u);
        ASSERT_TRUE(plist_head_empty(&swap_active_head));
    }

    void TearDown() override
    {
        for (swap_info* si : made) {
            if (si->flags & SWP_CONTINUED)
                free_swap_count_continuations(si);
            destroy_swap_extents(si);
            free_swap_cluster_state(si);
            kvfree(si->cluster_info);
            vfree(si->swap_map);
            if (!plist_node_empty(&si->list))
                plist_remove_node(&si->list, &swap_active_head);
            exit_swap_address_space(unsigned(si->type));
            swap_areas[unsigned(si->type)] = nullptr;
            delete si;
        }
        made.clear();
        nr_swapfiles = 0;
        atomic_set(&nr_swap_pages, 0L);
        total_swap_pages = 0;
        least_priority = -1;
        swap_avail_heads = saved_avail;
        percpu_test_teardown();
        capture.reset();
    }

    // An enabled area of `max` slots (slot 0 is the header) with priority `prio`; with
    // `clusters`, the cluster allocator of solid-state devices over its map.
    swap_info* make_area(unsigned max, int prio, bool clusters = false)
    {
        auto* si = new swap_info{};
        si->type = s8(made.size());
        spin_lock_init(&si->lock);
        spin_lock_init(&si->cont_lock);
        si->extent_tree = RB_ROOT;
        INIT_WORK(&si->discard_work, swap_discard_work);
        si->prio = s16(prio);
        plist_node_init(&si->list, -prio);
        plist_node_init(&si->avail_lists, -prio);
        si->swap_map = static_cast<unsigned char*>(vzalloc(max));
        si->max = max;
        si->swap_map[0] = SWAP_MAP_BAD;
        si->pages = max - 1;
        si->lowest_bit = 1;
        si->highest_bit = max - 1;
        si->cluster_next = 1;
        si->flags = SWP_USED | SWP_WRITEOK | SWP_VALID;
        if (clusters) {
            unsigned nr = (max + SWAPFILE_CLUSTER - 1) / SWAPFILE_CLUSTER;
            si->cluster_info = static_cast<swap_cluster_info*>(kvzalloc(nr * sizeof(swap_cluster_info), GFP_KERNEL));
            si->percpu_cluster = alloc_percpu<percpu_cluster>();
            this_cpu_ptr(si->percpu_cluster)->index = {0, CLUSTER_FLAG_NEXT_NULL};
            si->flags |= SWP_SOLIDSTATE;
            // The header and the past-the-end slots count as used.
            for (unsigned i = max; i < nr * SWAPFILE_CLUSTER; i++)
                si->cluster_info[i / SWAPFILE_CLUSTER].data++;
            si->cluster_info[0].data++;
            si->free_clusters.head = si->free_clusters.tail = {0, CLUSTER_FLAG_NEXT_NULL};
            si->discard_clusters = si->free_clusters;
            for (unsigned i = 0; i < nr; i++) {
                if (si->cluster_info[i].data)
                    continue;
                si->cluster_info[i] = {0, CLUSTER_FLAG_FREE};
                if (si->free_clusters.head.flags & CLUSTER_FLAG_NEXT_NULL) {
                    si->free_clusters.head = si->free_clusters.tail = {i, 0};
                } else {
                    si->cluster_info[si->free_clusters.tail.data].data = i;
                    si->free_clusters.tail.data = i;
                }
            }
        }
        EXPECT_EQ(add_swap_extent(si, 0, max, 0), 1);
        EXPECT_EQ(init_swap_address_space(unsigned(si->type), max), 0);
        swap_areas[unsigned(si->type)] = si;
        nr_swapfiles = unsigned(made.size() + 1);
        made.push_back(si);
        atomic_add(long(si->pages), &nr_swap_pages);
        total_swap_pages += si->pages;
        plist_insert_node(&si->list, &swap_active_head);
        plist_insert_node(&si->avail_lists, swap_avail_heads);
        return si;
    }

    static bool on_avail(swap_info* si) { return !plist_node_empty(&si->avail_lists); }
    static unsigned char byte(swap_entry e) { return swap_areas[swp_type(e)]->swap_map[swp_offset(e)]; }
};

}  // namespace varnu::swaptest
