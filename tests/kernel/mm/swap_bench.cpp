// The swap figure of `make bench`: the instructions to push one anonymous page out to a
// swap slot on the test RAM disk and read it back, as reclaim and the swap fault do it: into
// the swap cache, written with a bio, dropped from memory once clean, read again into the
// cache with a synchronous bio and taken out of the cache. The area is one of 64 slots over
// a RAM disk made for the case, registered as swapon would and taken back afterwards. Under
// the emulator's `-icount shift=0` a nanosecond of the clock is one guest instruction; the
// cost of reading the clock is taken off.
#include "../ktest.h"
#include "../block/test_ramdisk.h"

#include "../../../mm/swap_internal.h"

#include <varnu/blkdev.h>
#include <varnu/err.h>
#include <varnu/ktl/new.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/swap.h>
#include <varnu/timekeeping.h>
#include <varnu/vmalloc.h>
#include <varnu/writeback.h>

namespace varnu::ktest {

namespace {

constexpr unsigned DISK_ORDER = 6;  // 64 slots
constexpr unsigned SLOTS = 1u << DISK_ORDER;
constexpr unsigned ROUNDS = 100;

// One page out to `e` and back; true when the data came back.
bool swap_round(swap_entry e, unsigned char fill)
{
    page* p = alloc_page(GFP_HIGHUSER_MOVABLE);
    if (!p)
        return false;
    memset(page_address(p), fill, PAGE_SIZE);
    __SetPageLocked(p);
    SetPageSwapBacked(p);
    SetPageUptodate(p);
    if (swapcache_prepare(e) || add_to_swap_cache(p, e, GFP_KERNEL)) {
        __ClearPageLocked(p);
        put_page(p);
        return false;
    }
    writeback_control wbc = {};
    wbc.for_reclaim = true;
    if (__swap_writepage(p, &wbc, end_swap_bio_write))
        return false;
    wait_on_page_writeback(p);
    // Clean and written: reclaim lets it go.
    lock_page(p);
    delete_from_swap_cache(p);
    unlock_page(p);
    put_page(p);

    page* q = read_swap_cache_async(e, GFP_HIGHUSER_MOVABLE, nullptr, 0, true);
    if (!q)
        return false;
    lock_page(q);
    bool ok = PageUptodate(q) && static_cast<unsigned char*>(page_address(q))[PAGE_SIZE - 1] == fill;
    delete_from_swap_cache(q);
    unlock_page(q);
    put_page(q);
    return ok;
}

void swap_page_cost()
{
    using namespace test_ramdisk;
    page* mem = alloc_pages(GFP_KERNEL, DISK_ORDER);
    if (!KTEST_EXPECT(mem != nullptr))
        return;
    memset(page_address(mem), 0, PAGE_SIZE << DISK_ORDER);
    ramdisk* rd = ramdisk_create(page_address(mem), PAGE_SIZE << DISK_ORDER, config{}, "ktswap");
    if (!KTEST_EXPECT(!IS_ERR(rd))) {
        __free_pages(mem, DISK_ORDER);
        return;
    }
    auto* bdev = new (kzalloc(sizeof(block_device), GFP_KERNEL)) block_device();
    bdev->bd_gendisk = rd->disk;

    // The area, at the next type, as swapon leaves it; no area of the system is in use.
    auto* si = static_cast<swap_info*>(kzalloc(sizeof(swap_info), GFP_KERNEL));
    unsigned type = nr_swapfiles;
    if (!KTEST_EXPECT(si && type < unsigned(MAX_SWAPFILES)))
        return;
    si->type = s8(type);
    spin_lock_init(&si->lock);
    spin_lock_init(&si->cont_lock);
    si->extent_tree = RB_ROOT;
    si->bdev = bdev;
    si->max = SLOTS;
    si->pages = SLOTS - 1;
    si->swap_map = static_cast<unsigned char*>(vzalloc(SLOTS));
    si->swap_map[0] = SWAP_MAP_BAD;
    KTEST_EXPECT(add_swap_extent(si, 0, SLOTS, 0) == 1);
    KTEST_EXPECT(init_swap_address_space(type, SLOTS) == 0);
    si->flags = SWP_USED | SWP_BLKDEV | SWP_VALID;
    {
        spin_lock_guard g(&swap_lock);
        WRITE_ONCE(swap_areas[type], si);
        smp_wmb();
        WRITE_ONCE(nr_swapfiles, type + 1);
    }
    // One page-table user holds the slot across the rounds.
    swap_entry e = swp_entry(type, 1);
    si->swap_map[1] = 1;
    si->inuse_pages = 1;

    KTEST_EXPECT(swap_round(e, 0x5a));  // warm the caches and pools
    u64 clock = 0, total = 0;
    unsigned bad = 0;
    for (unsigned i = 0; i < ROUNDS; i++) {
        u64 t0 = ktime_get_ns();
        clock += ktime_get_ns() - t0;
        t0 = ktime_get_ns();
        bool ok = swap_round(e, static_cast<unsigned char>(i));
        total += ktime_get_ns() - t0;
        bad += !ok;
    }
    KTEST_EXPECT(bad == 0);
    KTEST_EXPECT(si->swap_map[1] == 1);
    if (!bad)
        printk(KERN_INFO "bench: swap-out and swap-in of an anonymous page through the RAM disk: %llu instructions\n",
               static_cast<unsigned long long>((total - clock) / ROUNDS));

    // Taken back; the record stays for a later swapon, unused.
    {
        spin_lock_guard g(&swap_lock);
        si->flags = SWP_USED;
    }
    synchronize_rcu();
    exit_swap_address_space(type);
    destroy_swap_extents(si);
    vfree(si->swap_map);
    si->swap_map = nullptr;
    si->max = 0;
    si->inuse_pages = 0;
    si->bdev = nullptr;
    {
        spin_lock_guard g(&swap_lock);
        si->flags = 0;
    }
    ramdisk_destroy(rd);
    __free_pages(mem, DISK_ORDER);
    bdev->~block_device();
    kfree(bdev);
}

}  // namespace

extern const test_case swap_bench_cases[] = {
    {"swap-out and swap-in cost through the RAM disk", swap_page_cost},
};
extern const unsigned swap_bench_case_count = sizeof(swap_bench_cases) / sizeof(swap_bench_cases[0]);

}  // namespace varnu::ktest
