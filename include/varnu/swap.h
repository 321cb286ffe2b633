// The LRU lists' entry points: queueing pages for the lists through the per-CPU page
// vectors, draining them, aging and activation, and dropping the last references of pages
// that may sit on a list. The swap cache's release helpers used when page tables are torn
// down are here too.
#pragma once

#include <varnu/list.h>
#include <varnu/mm_types.h>
#include <varnu/types.h>

namespace varnu {

struct kernel_vec;
struct vm_area_struct;

// Reclaim works in batches of this many pages; release_pages keeps interrupts off for no
// longer than this many pages.
constexpr unsigned long SWAP_CLUSTER_MAX = 32;

// log2 of the pages swap read-ahead and swap-out clustering handle together ("page-cluster").
extern int page_cluster;
// The "page-cluster" writer: any value from 0 up, else -EINVAL with the setting unchanged.
[[nodiscard]] int page_cluster_write(int value);
// Sizes page_cluster from the RAM: 2 below 16 MiB, else 3.
void swap_setup();

// ---- queueing for the lists (each queued page holds a reference until the drain) ----
void __lru_cache_add(page* p);
void lru_cache_add(page* p);
void lru_cache_add_anon(page* p);
void lru_cache_add_file(page* p);
// A newly faulted anonymous page of `vma`: mlocked in a locked, non-special region, else active.
void lru_cache_add_active_or_unevictable(page* p, vm_area_struct* vma);
// Writeback of a page reclaim marked has ended: move it to the tail of its inactive list.
// May be called from interrupt context.
void rotate_reclaimable_page(page* p);
// A file page invalidation could not drop: hurry it towards reclaim.
void deactivate_file_page(page* p);
// madvise cold: an active page goes to the head of its inactive list.
void deactivate_page(page* p);
// madvise free: a clean anonymous page becomes a file-list page reclaim may drop unwritten.
void mark_page_lazyfree(page* p);

// ---- direct list operations ----
// Two-step aging: an unreferenced page becomes referenced, a referenced inactive one active.
void mark_page_accessed(page* p);
void activate_page(page* p);
// Applies every per-CPU vector to the lists.
void lru_add_drain_cpu(int cpu);
void lru_add_drain();
void lru_add_drain_all();

// ---- dropping references ----
// The last reference of the page (head of a compound page) is gone: off its list and freed.
void __put_page(page* p);
// Drops one reference of each page of the list, taking the pages off it.
void put_pages_list(list_head* pages);
// Drops one reference of each of `nr` pages; pages whose count reaches zero are taken off
// their lists and freed in one batch.
void release_pages(page** pages, int nr);

// Kernel buffers of exactly one page each: their pages, referenced, into `pages`. Returns the
// number of segments done (all `nr_segs`, or fewer at the first segment that is not one page).
int get_kernel_pages(const kernel_vec* kiov, int nr_segs, int write, page** pages);
int get_kernel_page(unsigned long start, int write, page** pages);

// ---- the reclaim code's view ----
// False for a page reclaim must leave alone (mlocked, or in a mapping marked unevictable).
bool page_evictable(page* p);
// Working-set detection: a file page was activated by use; advances its lruvec's clock.
void workingset_activation(page* p);

// ---- the swap cache's release helpers ----
// Frees the swap slot of a swap-cache page that no process uses any more: 1 when done.
// PLACEHOLDER (owned by the swap areas and swap cache, not built yet; mm/swap_state.cpp):
// no page can be in the swap cache yet, so there is never a slot to free.
int try_to_free_swap(page* p);
// Gives up the swap slot of a swap-cache page nobody maps, if its lock is free.
void free_swap_cache(page* p);
void free_page_and_swap_cache(page* p);
// For the page-table teardown batches: drain, free swap slots, then release_pages.
void free_pages_and_swap_cache(page** pages, int nr);

}  // namespace varnu
