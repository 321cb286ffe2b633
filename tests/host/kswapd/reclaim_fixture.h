// The drivers of reclaim over the real page allocator, LRU lists and page cache: a node whose
// free pages the case sets exactly, a file whose clean cached pages reclaim may drop (or not,
// while the case pins them), a fake kswapd asleep on its wait queue, and a hook that sees the
// timed sleeps of throttled reclaimers. Each case starts from a freshly booted allocator.
#pragma once

#include <host_waits.h>

#include <algorithm>
#include <vector>

#include <uapi/varnu/stat.h>
#include <varnu/compaction.h>
#include <varnu/inode.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/swap.h>
#include <varnu/vmscan.h>
#include <varnu/wait.h>

#include "../mm/mm_fixture.h"

namespace varnu::mmtest {

// A sleeper on a wait queue that only counts its wake-ups.
struct fake_sleeper {
    wait_queue_entry entry;
    int wakes = 0;

    static int woken(wait_queue_entry* e, unsigned mode, int flags, void* key)
    {
        container_of(e, &fake_sleeper::entry)->wakes++;
        return 1;
    }
    void sleep_on(wait_queue_head* q)
    {
        init_wait_entry(&entry, 0);
        entry.func = woken;
        add_wait_queue(q, &entry);
    }
    void leave(wait_queue_head* q)
    {
        if (!wait_entry_unqueued(&entry))
            remove_wait_queue(q, &entry);
    }
};

// Clean cached pages need nothing of their file to be dropped.
inline const address_space_operations clean_file_aops = {};

class ReclaimTest : public PageAllocTest {
protected:
    pgdat* node = &contig_page_data;
    inode ino;
    address_space* mapping = &ino.i_data;
    std::vector<page*> held;    // allocated pages the case owns, by frame number
    std::vector<page*> pinned;  // cached pages the case keeps a reference on
    u32 next_index = 0;
    unsigned saved_flags = 0;
    fake_sleeper kswapd_sleeper, kcompactd_sleeper;
    unsigned long events[NR_VM_EVENT_ITEMS];

    void SetUp() override
    {
        PageAllocTest::SetUp();
        radix_tree_cache_init();
        pagecache_init();
        inode_init_once(&ino);
        ino.i_mode = S_IFREG | 0644;
        ino.i_mapping = mapping;
        mapping->host = &ino;
        mapping->a_ops = &clean_file_aops;
        mapping->gfp_mask = GFP_KERNEL;
        saved_flags = current->flags;
        host_timeouts_reset();
        list_init(&kswapd_sleeper.entry.entry);
        list_init(&kcompactd_sleeper.entry.entry);
        no_request();
        all_vm_events(events);
    }

    void TearDown() override
    {
        host_schedule_timeout = nullptr;
        clear_tsk_sigpending(current);
        sigdelset(&current->pending.signal, SIGKILL);
        current->flags = saved_flags;
        kswapd_sleeper.leave(&node->kswapd_wait);
        kcompactd_sleeper.leave(&node->kcompactd_wait);
        for (page* p : pinned)
            put_page(p);
        truncate_inode_pages_final(mapping);
        lru_add_drain();
        xa_destroy(&mapping->i_pages);
        for (page* p : held)
            __free_page(p);
        rcu_barrier();
        EXPECT_FALSE(contains("Bad page")) << out;
        PageAllocTest::TearDown();
    }

    static zone* z() { return normal(); }
    static unsigned long free_pages() { return zone_page_state(normal(), NR_FREE_PAGES); }

    // No request pending for kswapd or kcompactd (allocations of the fixture raise them).
    void no_request()
    {
        node->kswapd_order = 0;
        node->kswapd_classzone_idx = ZONE_COUNT;
        node->kcompactd_max_order = 0;
        node->kcompactd_classzone_idx = ZONE_COUNT - 1;
    }

    unsigned long event_delta(vm_event_item item)
    {
        unsigned long now[NR_VM_EVENT_ITEMS];
        all_vm_events(now);
        return now[item] - events[item];
    }

    // Takes every free page of the node (reserves included), sorted by frame number.
    void take_all()
    {
        for (;;) {
            page* p = alloc_page(GFP_ATOMIC | __GFP_MEMALLOC | __GFP_NOWARN);
            if (!p)
                break;
            held.push_back(p);
        }
        pcp_drain_all(nullptr);
        std::sort(held.begin(), held.end(), [](page* a, page* b) { return page_to_pfn(a) < page_to_pfn(b); });
        ASSERT_EQ(free_pages(), 0u);
    }

    // Hands `n` held pages back, each without its buddy: free memory in single pages only.
    void free_scattered(unsigned long n)
    {
        for (auto it = held.begin(); n && it != held.end();) {
            if (page_to_pfn(*it) % 2 == 0) {
                __free_page(*it);
                it = held.erase(it);
                n--;
            } else {
                ++it;
            }
        }
        pcp_drain_all(nullptr);
        ASSERT_EQ(n, 0u);
    }

    // One clean, up-to-date page of the file more; a pinned one keeps the case's reference.
    void add_clean(page* p, bool pin)
    {
        ASSERT_EQ(add_to_page_cache_lru(p, mapping, next_index++, GFP_KERNEL), 0);
        SetPageUptodate(p);
        unlock_page(p);
        if (pin)
            pinned.push_back(p);
        else
            put_page(p);
    }

    // Turns `n` held pages into clean, up-to-date pages of the file on the inactive file
    // list; a pinned page keeps the case's reference, so reclaim cannot free it. Only frames
    // 4k + 1 are used: with 4k + 3 held, what reclaim frees merges at most into pairs with
    // the scattered free pages, never into larger blocks.
    void cache(unsigned long n, bool pin = false)
    {
        for (auto it = held.begin(); n && it != held.end();) {
            page* p = *it;
            if (page_to_pfn(p) % 4 != 1) {
                ++it;
                continue;
            }
            it = held.erase(it);
            n--;
            add_clean(p, pin);
        }
        lru_add_drain();
        ASSERT_EQ(n, 0u);
    }

    // Clean cached pages on a node with plenty of free memory.
    void cache_fresh(unsigned long n, bool pin = false)
    {
        for (unsigned long i = 0; i < n; i++) {
            page* p = alloc_page(GFP_KERNEL);
            ASSERT_NE(p, nullptr);
            add_clean(p, pin);
        }
        lru_add_drain();
    }

    // A direct reclaim request as the allocator makes one.
    static scan_control request(int order = 0, gfp_t gfp = GFP_KERNEL)
    {
        scan_control sc = {};
        sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
        sc.gfp_mask = gfp;
        sc.order = s8(order);
        sc.priority = DEF_PRIORITY;
        sc.may_unmap = 1;
        sc.may_swap = 1;
        return sc;
    }
    zone_list* zonelist() { return &node->node_zone_lists[0]; }
};

}  // namespace varnu::mmtest
