// Reclaim on the running e500: filling the page cache with clean pages past the low
// watermark wakes kswapd0, which frees pages until the node is balanced again; a direct
// reclaim frees clean page-cache pages in the calling task.
// The suite header first: its `current` is the case record, before the task macro.
#include "../ktest.h"
#include "cache_file.h"

#include <uapi/varnu/stat.h>
#include <varnu/gfp.h>
#include <varnu/inode.h>
#include <varnu/ktl/new.h>
#include <varnu/slab.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/pagemap.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/swap.h>
#include <varnu/timer.h>
#include <varnu/vmscan.h>
#include <varnu/vmstat.h>

namespace varnu::ktest {

namespace {

zone* normal_zone() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

void kswapd_balances_a_node_filled_with_page_cache()
{
    pgdat* node = NODE_DATA(0);
    if (!KTEST_EXPECT(node->kswapd && strcmp(node->kswapd->comm, "kswapd0") == 0))
        return;
    cache_file* f = new_cache_file();
    if (!KTEST_EXPECT(f))
        return;
    unsigned long scanned = vm_event_now(PGSCAN_KSWAPD), stolen = vm_event_now(PGSTEAL_KSWAPD);

    // Fill until the free pages are below the low watermark: the allocations that find them
    // there wake kswapd.
    zone* z = normal_zone();
    unsigned long limit = totalram_pages();
    while (zone_page_state(z, NR_FREE_PAGES) >= low_wmark_pages(z) && f->next < limit && f->add()) {
    }
    KTEST_EXPECT(zone_page_state(z, NR_FREE_PAGES) < low_wmark_pages(z));
    u32 filled = f->next;

    // kswapd runs while this task sleeps; it is done when the node is balanced again. The
    // limit only guards against a kswapd that never finishes.
    for (int tick = 0; tick < 10 * 250 && !(pgdat_balanced(node, 0, ZONE_NORMAL) && vm_event_now(PGSTEAL_KSWAPD) != stolen);
         tick++)
        (void)schedule_timeout_uninterruptible(1);

    KTEST_EXPECT(vm_event_now(PGSCAN_KSWAPD) > scanned);
    KTEST_EXPECT(vm_event_now(PGSTEAL_KSWAPD) > stolen);
    KTEST_EXPECT(pgdat_balanced(node, 0, ZONE_NORMAL));
    KTEST_EXPECT(f->mapping->nr_pages < filled);
    KTEST_EXPECT(node->kswapd_failures == 0);
    delete_cache_file(f);
}

void direct_reclaim_frees_clean_page_cache()
{
    cache_file* f = new_cache_file();
    if (!KTEST_EXPECT(f))
        return;
    while (f->next < 1024 && f->add()) {
    }
    KTEST_EXPECT(f->next == 1024);
    lru_add_drain();
    unsigned long file_pages = global_node_page_state(NR_FILE_PAGES);
    unsigned long stolen = vm_event_now(PGSTEAL_DIRECT);

    unsigned long freed = try_to_free_pages(&NODE_DATA(0)->node_zone_lists[0], 0, GFP_KERNEL, nullptr);

    KTEST_EXPECT(freed >= SWAP_CLUSTER_MAX);
    KTEST_EXPECT(vm_event_now(PGSTEAL_DIRECT) - stolen == freed);
    KTEST_EXPECT(file_pages - global_node_page_state(NR_FILE_PAGES) >= freed);
    KTEST_EXPECT(current->reclaim_state == nullptr);
    delete_cache_file(f);
}

}  // namespace

extern const test_case kswapd_cases[] = {
    {"kswapd balances a node filled with page cache", kswapd_balances_a_node_filled_with_page_cache},
    {"direct reclaim frees clean page cache", direct_reclaim_frees_clean_page_cache},
};
extern const unsigned kswapd_case_count = sizeof(kswapd_cases) / sizeof(kswapd_cases[0]);

}  // namespace varnu::ktest
