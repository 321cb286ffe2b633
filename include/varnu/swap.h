// The LRU lists' entry points: queueing pages for the lists through the per-CPU page
// vectors, draining them, aging and activation, and dropping the last references of pages
// that may sit on a list. The swap cache's release helpers used when page tables are torn
// down are here too.
#pragma once

#include <varnu/cpumask.h>
#include <varnu/list.h>
#include <varnu/mm.h>
#include <varnu/mm_region.h>
#include <varnu/mm_types.h>
#include <varnu/page-flags.h>
#include <varnu/pagevec.h>
#include <varnu/plist.h>
#include <varnu/rcupdate.h>
#include <varnu/rbtree.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct address_space;
struct block_device;
struct filp;
struct sysinfo_totals;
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
// The per-CPU vector of pages waiting to join the LRU lists (one processor: it exists once).
extern pagevec lru_add_pvec;
// The same for a fault's fresh order-0 page that nothing else can reach yet (not mapped, on
// no list), with the page table's lock held. The queueing is in line in the fault and calls
// nothing: it answers the vector's room left, 0 when the rest is left to
// lru_cache_add_new_anon_rest, the locked region's mlock or the drain of the vector the page
// filled.
[[nodiscard]] inline unsigned lru_cache_queue_new_anon(page* p, vm_area_struct* vma)
{
    static_assert(NR_CPUS == 1, "the fresh page's plain updates need one processor");
    if ((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED)
        return 0;
    // The caller's table lock keeps preemption off, and nothing else can reach the page yet:
    // its flag and the vector's reference are plain updates, and the vector needs no further
    // preemption count. An order-0 page never forces the vector's drain by being compound.
    WRITE_ONCE(p->flags, p->flags | PG_active);
    __atomic_store_n(&p->_refcount.counter, __atomic_load_n(&p->_refcount.counter, __ATOMIC_RELAXED) + 1,
                     __ATOMIC_RELAXED);
    return pagevec_add(&lru_add_pvec, p);
}
void lru_cache_add_new_anon_rest(page* p, vm_area_struct* vma);
inline void lru_cache_add_new_anon(page* p, vm_area_struct* vma)
{
    if (!lru_cache_queue_new_anon(p, vma))
        lru_cache_add_new_anon_rest(p, vma);
}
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
// A page already referenced and active (or unevictable) has nothing to change: that test is
// in line, the aging out of line (__mark_page_accessed).
void __mark_page_accessed(page* p);
// The in-line test on the flags of the page's head, for a caller that has read them already.
inline bool page_accessed_unchanged(unsigned long head_flags)
{
    return (head_flags & PG_referenced) && (head_flags & (PG_active | PG_unevictable));
}
inline void mark_page_accessed(page* p)
{
    if (!page_accessed_unchanged(READ_ONCE(compound_head(p)->flags)))
        __mark_page_accessed(p);
}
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
int try_to_free_swap(page* p);
// Gives up the swap slot of a swap-cache page nobody maps, if its lock is free.
void free_swap_cache(page* p);
void free_page_and_swap_cache(page* p);
// For the page-table teardown batches: drain, free swap slots, then release_pages.
void free_pages_and_swap_cache(page** pages, int nr);

// ---- swap entries ----
// A swap entry names one page-sized slot of one swap area: the area's type in bits 26-30
// (bit 31 stays clear) and the slot offset below. 0 is no entry. Types 30 and 31 are the
// migration entries, which are no swap entries at all.
using swap_entry = unsigned long;
constexpr unsigned SWP_ENTRY_TYPE_SHIFT = 26;
constexpr unsigned long SWP_ENTRY_OFFSET_MASK = (1UL << SWP_ENTRY_TYPE_SHIFT) - 1;
constexpr swap_entry swp_entry(unsigned type, unsigned long offset)
{
    return (swap_entry(type) << SWP_ENTRY_TYPE_SHIFT) | (offset & SWP_ENTRY_OFFSET_MASK);
}
constexpr unsigned swp_type(swap_entry e) { return unsigned(e >> SWP_ENTRY_TYPE_SHIFT) & 0x1f; }
constexpr unsigned long swp_offset(swap_entry e) { return e & SWP_ENTRY_OFFSET_MASK; }
// The page-table form keeps bits 0-2 clear (never present), the type in bits 3-7 and the
// offset above: only 24 bits of offset fit, which bounds an area's size.
constexpr u32 swp_entry_to_pte_val(swap_entry e)
{
    return u32(((swp_offset(e) << 5) | swp_type(e)) << 3);
}
constexpr swap_entry pte_val_to_swp_entry(u32 v)
{
    return (swap_entry((v >> 3) & 0x1f) << SWP_ENTRY_TYPE_SHIFT) | (v >> 8);
}
constexpr unsigned long max_swapfile_size() { return 0x1000000; }

// ---- swap areas ----
constexpr int MAX_SWAPFILES = 30;
constexpr unsigned SWAPFILE_CLUSTER = 256;
constexpr int SWAP_BATCH = 64;
constexpr unsigned LATENCY_LIMIT = 256;

// The swap map's bytes, one per slot.
constexpr unsigned char SWAP_MAP_MAX = 0x3e;     // most users the byte itself counts
constexpr unsigned char SWAP_MAP_BAD = 0x3f;     // bad, header or awaiting discard
constexpr unsigned char SWAP_HAS_CACHE = 0x40;   // a swap-cache page exists or is being added
constexpr unsigned char SWAP_CONT_MAX = 0x7f;    // largest digit of a continuation page
constexpr unsigned char COUNT_CONTINUED = 0x80;  // the count goes on in continuation pages
constexpr unsigned char SWAP_MAP_SHMEM = 0xbf;   // held by a tmpfs file

// swap_info::flags. From SWP_SCANNING up the word counts scans in progress.
constexpr u32 SWP_USED = 0x1;
constexpr u32 SWP_WRITEOK = 0x2;
constexpr u32 SWP_DISCARDABLE = 0x4;
constexpr u32 SWP_SOLIDSTATE = 0x10;
constexpr u32 SWP_CONTINUED = 0x20;
constexpr u32 SWP_BLKDEV = 0x40;
constexpr u32 SWP_ACTIVATED = 0x80;
constexpr u32 SWP_FS = 0x100;
constexpr u32 SWP_AREA_DISCARD = 0x200;
constexpr u32 SWP_PAGE_DISCARD = 0x400;
constexpr u32 SWP_STABLE_WRITES = 0x800;
constexpr u32 SWP_SYNCHRONOUS_IO = 0x1000;
constexpr u32 SWP_VALID = 0x2000;
constexpr u32 SWP_SCANNING = 0x4000;

// One cluster of SWAPFILE_CLUSTER slots: on a list, `data` links to the next cluster; in
// use, it counts the cluster's used slots (bad, header and past-the-end slots included).
constexpr unsigned CLUSTER_FLAG_FREE = 1;
constexpr unsigned CLUSTER_FLAG_NEXT_NULL = 2;
struct swap_cluster_info {
    unsigned data : 24;
    unsigned flags : 8;
};
struct swap_cluster_list {
    swap_cluster_info head;
    swap_cluster_info tail;
};
struct percpu_cluster {
    swap_cluster_info index;  // the current cluster; CLUSTER_FLAG_NEXT_NULL when none
    u32 next;                 // the next offset to try inside it
};

// A run of slots that lie next to each other on the device.
struct swap_extent {
    struct rb_node rb_node;
    u32 start_page;
    u32 nr_pages;
    u64 start_block;  // in pages of the device
};

// One swap area. Allocated at the first swapon that needs its type and never freed.
struct swap_info {
    u32 flags;                           // lock; SWP_*
    s16 prio;                            // swap_lock
    plist_node list;                     // in swap_active_head, keyed by -prio
    s8 type;                             // index in swap_areas
    u32 max;                             // slots, header included
    unsigned char* swap_map;             // lock; one byte per slot
    swap_cluster_info* cluster_info;     // lock; only for solid-state devices
    swap_cluster_list free_clusters;     // lock
    u32 lowest_bit;                      // lock: bounds of the slots that may be free
    u32 highest_bit;
    u32 pages;                           // usable slots
    u32 inuse_pages;                     // lock
    u32 cluster_next;                    // lock: where the next search starts
    u32 cluster_nr;                      // lock: sequential allocations left (rotating)
    struct percpu_cluster* percpu_cluster;    // per-CPU cursors of the cluster allocator
    rb_root extent_tree;
    block_device* bdev;
    filp* swap_file;
    u32 old_block_size;
    spinlock lock;
    spinlock cont_lock;                  // the continuation lists
    work_item discard_work;
    swap_cluster_list discard_clusters;  // lock
    plist_node avail_lists;              // swap_avail_lock; in the one node's list
};

// Each type's area, indexed by type; swap_lock.
extern swap_info* swap_areas[MAX_SWAPFILES];
extern unsigned nr_swapfiles;

// The area of an entry's type (null for a type never created), and of a swap-cache page.
swap_info* swp_swap_info(swap_entry entry);
swap_info* page_swap_info(page* p);
// The area of a valid entry of an enabled area, inside an RCU read section that
// put_swap_device leaves; null (nothing to leave) otherwise.
swap_info* get_swap_device(swap_entry entry);
inline void put_swap_device(swap_info* si) { rcu_read_unlock(); }

// ---- slots and their use counts ----
// Up to n (at most SWAP_BATCH) slots with the cache bit set, into entries; the number.
int get_swap_pages(int n, swap_entry entries[], int entry_size);
// One use more (fork, the reverse map); a continuation page is attached as needed.
[[nodiscard]] int swap_duplicate(swap_entry entry);
[[nodiscard]] int add_swap_count_continuation(swap_entry entry, gfp_t gfp);
// Sets the cache bit: 0, -EEXIST (set already), -ENOENT (no users), -EINVAL.
[[nodiscard]] int swapcache_prepare(swap_entry entry);
// The slot, held by the cache bit only, goes to a tmpfs file.
void swap_shmem_alloc(swap_entry entry);
// One use less; a slot nothing holds any more is freed.
void swap_free(swap_entry entry);
// The cache bit goes; a slot nothing holds any more is freed.
void put_swap_page(page* p, swap_entry entry);
// Frees slots held by the cache bit only (the slot caches' batches).
void swapcache_free_entries(swap_entry* entries, int n);
int __swap_count(swap_entry entry);
int __swp_swapcount(swap_entry entry);
int page_swapcount(page* p);
void si_swapinfo(sysinfo_totals* val);
bool has_usable_swap();

// ---- the swap cache ----
constexpr unsigned SWAP_ADDRESS_SPACE_SHIFT = 14;
extern address_space* swapper_spaces[MAX_SWAPFILES];
extern unsigned nr_swapper_spaces[MAX_SWAPFILES];
// The swap-cache space that holds the entry's page.
address_space* swap_address_space(swap_entry e);
constexpr int TTRS_ANYWAY = 1;
constexpr int TTRS_UNMAPPED = 2;
constexpr int TTRS_FULL = 4;
[[nodiscard]] int add_to_swap_cache(page* p, swap_entry entry, gfp_t gfp);
// Swap-out: a slot for the locked, up-to-date anonymous page, and the page in the cache.
bool add_to_swap(page* p);
void __delete_from_swap_cache(page* p, swap_entry entry);
void delete_from_swap_cache(page* p);
page* lookup_swap_cache(swap_entry entry, vm_area_struct* vma, unsigned long addr);
page* __read_swap_cache_async(swap_entry entry, gfp_t gfp, vm_area_struct* vma, unsigned long addr,
                              bool* new_page_allocated);
page* read_swap_cache_async(swap_entry entry, gfp_t gfp, vm_area_struct* vma, unsigned long addr,
                            bool do_poll);
struct vm_fault;
page* swap_cluster_readahead(swap_entry entry, gfp_t gfp, vm_fault* vmf);
page* swapin_readahead(swap_entry entry, gfp_t gfp, vm_fault* vmf);
// Drops one use of a page-table swap entry and, when only the cache holds the slot, the
// cached page's claim on it. 1 for a migration entry.
int free_swap_and_cache(swap_entry entry);
// Whether the locked page is the only user of its data; total map and swap count in *total.
bool reuse_swap_page(page* p, int* total);
int __try_to_reclaim_swap(swap_info* si, unsigned long offset, int flags);
unsigned long total_swapcache_pages();
void show_swap_cache_info();
[[nodiscard]] int init_swap_address_space(unsigned type, unsigned long nr_pages);
void exit_swap_address_space(unsigned type);

// ---- the slot caches ----
swap_entry get_swap_page(page* p);
int free_swap_slot(swap_entry entry);
void enable_swap_slots_cache();
void disable_swap_slots_cache_lock();
void reenable_swap_slots_cache_unlock();
extern bool swap_slot_cache_enabled;

// ---- swap I/O ----
struct writeback_control;
struct bio;
int swap_writepage(page* p, writeback_control* wbc);
int __swap_writepage(page* p, writeback_control* wbc, void (*end_write)(bio*));
void end_swap_bio_write(bio* b);
int swap_readpage(page* p, bool synchronous);
int swap_set_page_dirty(page* p);
int generic_swapfile_activate(swap_info* sis, filp* file, s64* span);
u32 __page_file_index(page* p);
address_space* __page_file_mapping(page* p);

// ---- areas ----
[[nodiscard]] long sys_swapon(const char __user* specialfile, int swap_flags);
[[nodiscard]] long sys_swapoff(const char __user* specialfile);
// Brings back every page of tmpfs files stored in the area (swapoff).
int shmem_unuse(unsigned type, bool frontswap, unsigned long* fs_pages_to_unuse);
bool file_is_swapfile(filp* f);

// Appends the run of `nr_pages` slots from `start_page` that sits at device page
// `start_block`: lengthens the last extent when the run continues it (0), else adds one (1);
// -ENOMEM. For the swap activation of file systems that map their swap files themselves.
[[nodiscard]] int add_swap_extent(swap_info* sis, unsigned long start_page, unsigned long nr_pages,
                                  u64 start_block);
// The device page of a swap-cache page's slot, and the area's device in *bdev.
u64 map_swap_page(page* p, block_device** bdev);
// The same position in 512-byte sectors.
u64 swap_page_sector(page* p);
void destroy_swap_extents(swap_info* sis);

}  // namespace varnu
