// Reclaim on the running e500: filling the page cache with clean pages past the low
// watermark wakes kswapd0, which frees pages until the node is balanced again; a direct
// reclaim frees clean page-cache pages in the calling task.
// The suite header first: its `current` is the case record, before the task macro.
#include "../ktest.h"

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

// Clean cached pages need nothing of their file to be dropped.
const address_space_operations clean_aops = {};

// A file of the case's own whose pages only the page cache holds.
struct cache_file {
    inode ino;
    address_space* mapping = &ino.i_data;
    u32 next = 0;

    cache_file()
    {
        inode_init_once(&ino);
        ino.i_mode = S_IFREG | 0644;
        ino.i_mapping = mapping;
        mapping->host = &ino;
        mapping->a_ops = &clean_aops;
        mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
    }
    ~cache_file() { truncate_inode_pages_final(mapping); }

    // One clean, up-to-date page more, allocated without reclaiming; false when none came.
    bool add()
    {
        constexpr gfp_t gfp = (GFP_HIGHUSER_MOVABLE & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN;
        page* p = alloc_page(gfp);
        if (!p)
            return false;
        if (add_to_page_cache_lru(p, mapping, next, gfp & GFP_KERNEL) != 0) {
            put_page(p);
            return false;
        }
        next++;
        SetPageUptodate(p);
        unlock_page(p);
        put_page(p);
        return true;
    }
};

// The file record is too large for the stack: it lives in a kmalloc'd buffer.
cache_file* new_cache_file()
{
    void* buf = kzalloc(sizeof(cache_file), GFP_KERNEL);
    return buf ? new (buf) cache_file : nullptr;
}
void delete_cache_file(cache_file* f)
{
    f->~cache_file();
    kfree(f);
}

unsigned long event(vm_event_item item)
{
    unsigned long now[NR_VM_EVENT_ITEMS];
    all_vm_events(now);
    return now[item];
}

zone* normal_zone() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

void kswapd_balances_a_node_filled_with_page_cache()
{
    pgdat* node = NODE_DATA(0);
    if (!KTEST_EXPECT(node->kswapd && strcmp(node->kswapd->comm, "kswapd0") == 0))
        return;
    cache_file* f = new_cache_file();
    if (!KTEST_EXPECT(f))
        return;
    unsigned long scanned = event(PGSCAN_KSWAPD), stolen = event(PGSTEAL_KSWAPD);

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
    for (int tick = 0; tick < 10 * 250 && !(pgdat_balanced(node, 0, ZONE_NORMAL) && event(PGSTEAL_KSWAPD) != stolen);
         tick++)
        (void)schedule_timeout_uninterruptible(1);

    KTEST_EXPECT(event(PGSCAN_KSWAPD) > scanned);
    KTEST_EXPECT(event(PGSTEAL_KSWAPD) > stolen);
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
    unsigned long stolen = event(PGSTEAL_DIRECT);

    unsigned long freed = try_to_free_pages(&NODE_DATA(0)->node_zone_lists[0], 0, GFP_KERNEL, nullptr);

    KTEST_EXPECT(freed >= SWAP_CLUSTER_MAX);
    KTEST_EXPECT(event(PGSTEAL_DIRECT) - stolen == freed);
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
