// Compaction on the running board: with every free block of the wanted order taken and the
// memory handed back filled with tmpfs page-cache pages of which every page at an even frame
// is then punched out, no free block of that order is left and an allocation that may not
// compact fails; direct compaction in the allocator's slow path, or a write of
// /proc/sys/vm/compact_memory, moves the cache pages so that the allocation succeeds, and
// every cache page still holds what was written into it.
// The suite header first: its `current` is the case record, before the task macro.
#include "../ktest.h"
#include "../kfile.h"

#include <uapi/varnu/fcntl.h>
#include <varnu/compaction.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/gfp.h>
#include <varnu/mm.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/pagemap.h>
#include <varnu/shmem_fs.h>
#include <varnu/swap.h>
#include <varnu/timer.h>
#include <varnu/vmstat.h>

namespace varnu::ktest {

namespace {

constexpr unsigned long PG = 4096;
// Takes a block without waking kswapd, reclaiming or compacting, below the watermarks too.
constexpr gfp_t GFP_GRAB = __GFP_MOVABLE | __GFP_NOWARN | __GFP_MEMALLOC;
// An allocation that may neither reclaim nor compact, within the watermarks.
constexpr gfp_t GFP_PROBE = __GFP_MOVABLE | __GFP_NOWARN;
constexpr unsigned RELEASED_BLOCKS = 8;  // order-10 blocks handed back for the cache pages
constexpr u32 MAX_CACHE_PAGES = RELEASED_BLOCKS * PAGEBLOCK_PAGES + 2048;

unsigned long events(vm_event_item item)
{
    unsigned long ev[NR_VM_EVENT_ITEMS];
    all_vm_events(ev);
    return ev[item];
}

unsigned long free_pages_now()
{
    pcp_drain_all(nullptr);
    return global_free_pages();
}

// A zone whose free memory lies only in blocks below `order`, but with many free pages
// between movable cache pages. Everything is given back when it goes.
struct fragmented_memory {
    unsigned order;
    list_head held;  // blocks taken, linked by their first page, order in the index word
    filp* file = nullptr;
    u32 cache_pages = 0;
    bool ok = false;

    // Takes every free block of at least the order.
    void grab()
    {
        pcp_drain_all(nullptr);
        for (int o = int(BUDDY_ORDERS) - 1; o >= int(order); o--) {
            while (page* p = alloc_pages(GFP_GRAB, unsigned(o))) {
                p->index = unsigned(o);
                list_push_back(&p->lru, &held);
            }
        }
    }

    page* cache_page(u32 index) { return find_get_page(file->f_mapping, index); }

    explicit fragmented_memory(unsigned wanted) : order(wanted)
    {
        list_init(&held);
        file = shmem_file_setup("ktcompact", s64(MAX_CACHE_PAGES) * s64(PG), 0);
        if (IS_ERR(file)) {
            file = nullptr;
            return;
        }
        grab();
        // Hand some large blocks back and fill them (and whatever small blocks are left)
        // with cache pages, stopping well above the watermarks so that nothing reclaims.
        unsigned released = 0;
        for (page* p : list_entries_safe(&held, &page::lru)) {
            if (released == RELEASED_BLOCKS)
                break;
            if (p->index != BUDDY_ORDERS - 1)
                continue;
            list_unlink(&p->lru);
            p->index = 0;
            __free_pages(p, BUDDY_ORDERS - 1);
            released++;
        }
        if (released < RELEASED_BLOCKS)
            return;
        zone* z = &contig_page_data.node_zones[ZONE_NORMAL];
        unsigned long floor = high_wmark_pages(z) + 1024;
        while (cache_pages < MAX_CACHE_PAGES && free_pages_now() > floor) {
            page* p = shmem_read_mapping_page_gfp(file->f_mapping, cache_pages, GFP_HIGHUSER_MOVABLE);
            if (IS_ERR(p))
                return;
            u32* words = static_cast<u32*>(page_address(p));
            words[0] = cache_pages;
            words[1] = ~cache_pages;
            set_page_dirty(p);
            put_page(p);
            cache_pages++;
        }
        grab();
        // Punch out the cache pages at even frames: no two free pages are then buddies.
        inode* in = file->f_mapping->host;
        for (u32 i = 0; i < cache_pages; i++) {
            page* p = cache_page(i);
            if (!p)
                return;
            bool even = page_to_pfn(p) % 2 == 0;
            put_page(p);
            if (even)
                shmem_truncate_range(in, s64(i) * s64(PG), s64(i) * s64(PG) + s64(PG) - 1);
        }
        lru_add_drain_all();
        grab();
        ok = cache_pages > RELEASED_BLOCKS * PAGEBLOCK_PAGES / 2;
    }

    // Every cache page left holds its own index.
    bool contents_intact()
    {
        for (u32 i = 0; i < cache_pages; i++) {
            page* p = cache_page(i);
            if (!p)
                continue;
            const u32* words = static_cast<const u32*>(page_address(p));
            bool good = words[0] == i && words[1] == ~i;
            put_page(p);
            if (!good)
                return false;
        }
        return true;
    }

    ~fragmented_memory()
    {
        if (file) {
            shmem_truncate_range(file->f_mapping->host, 0, -1);
            fput(file);
            flush_delayed_fput();
        }
        for (page* p : list_entries_safe(&held, &page::lru)) {
            list_unlink(&p->lru);
            unsigned o = unsigned(p->index);
            p->index = 0;
            __free_pages(p, o);
        }
        lru_add_drain_all();
        pcp_drain_all(nullptr);
    }
};

void direct_compaction_serves_the_allocation()
{
    constexpr unsigned order = 3;
    fragmented_memory m(order);
    if (!KTEST_EXPECT(m.ok))
        return;
    KTEST_EXPECT(alloc_pages(GFP_PROBE, order) == nullptr);

    unsigned long stalls = events(COMPACTSTALL), successes = events(COMPACTSUCCESS);
    unsigned long migrated = events(PGMIGRATE_SUCCESS);
    page* p = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN | __GFP_NORETRY, order);
    if (KTEST_EXPECT(p != nullptr)) {
        KTEST_EXPECT(page_to_pfn(p) % (1u << order) == 0);
        __free_pages(p, order);
    }
    KTEST_EXPECT(events(COMPACTSTALL) > stalls);
    KTEST_EXPECT(events(COMPACTSUCCESS) > successes);
    KTEST_EXPECT(events(PGMIGRATE_SUCCESS) > migrated);
    KTEST_EXPECT(m.contents_intact());
}

void compact_memory_setting_compacts_everything()
{
    constexpr unsigned order = 6;
    KTEST_EXPECT(make_dir("/ktcompact") == 0);
    path dir;
    if (!KTEST_EXPECT(kern_path("/ktcompact", WALK_DIRECTORY, &dir) == 0))
        return;
    KTEST_EXPECT(mount_from_user_strings("proc", &dir, "proc", 0, nullptr) == 0);
    path_put(&dir);
    {
        fragmented_memory m(order);
        if (KTEST_EXPECT(m.ok)) {
            KTEST_EXPECT(alloc_pages(GFP_PROBE, order) == nullptr);
            char text[8];
            // Write-only: reading is refused by the mode.
            KTEST_EXPECT(read_file("/ktcompact/sys/vm/compact_memory", text, sizeof(text)) < 0);
            unsigned long migrated = events(PGMIGRATE_SUCCESS);
            KTEST_EXPECT(write_file("/ktcompact/sys/vm/compact_memory", "1") == 1);
            KTEST_EXPECT(events(PGMIGRATE_SUCCESS) > migrated);
            page* p = alloc_pages(GFP_PROBE, order);
            if (KTEST_EXPECT(p != nullptr))
                __free_pages(p, order);
            KTEST_EXPECT(m.contents_intact());
        }
    }
    char threshold[8];
    KTEST_EXPECT(read_file("/ktcompact/sys/vm/extfrag_threshold", threshold, sizeof(threshold)) > 0 &&
                 strcmp(threshold, "500\n") == 0);
    KTEST_EXPECT(write_file("/ktcompact/sys/vm/extfrag_threshold", "1001") == -EINVAL);
    KTEST_EXPECT(sysctl_extfrag_threshold == 500);

    flush_delayed_fput();
    path mp;
    if (KTEST_EXPECT(kern_path("/ktcompact", WALK_DIRECTORY, &mp) == 0))
        KTEST_EXPECT(mount_umount_path(&mp, 0) == 0);
    KTEST_EXPECT(remove_top_dir("ktcompact") == 0);
}

// Background compaction: a request to kcompactd compacts the zone without the requester
// compacting itself, migrating pages. Its bookkeeping follows how the run ended: a run that
// saw a free block of the order while its scanners were apart succeeded, left such a block
// and clears the zone's deferral (the failed order rises past it); one whose scanners met
// first ended complete and defers the order, whether or not its last migrations made the
// block. Which of the two happens depends on where in memory the fragmented blocks lie (the
// image's size moves them), so either is accepted, but nothing else; the direct and the
// compact_memory cases show that compaction makes blocks. The case waits, sleeping with a
// generous bound, until the thread has taken the request and gone back to sleep. (What it
// made is not allocated here: other tasks may take a free block meanwhile.)
void kcompactd_compacts_when_asked()
{
    constexpr unsigned order = 4;
    pgdat* node = NODE_DATA(0);
    zone* z = &node->node_zones[ZONE_NORMAL];
    if (!KTEST_EXPECT(node->kcompactd != nullptr))
        return;
    fragmented_memory m(order);
    if (!KTEST_EXPECT(m.ok))
        return;
    KTEST_EXPECT(alloc_pages(GFP_PROBE, order) == nullptr);
    // Earlier runs may have deferred the order and left skip hints and scanner positions
    // behind: this request starts afresh, every hint clear and the scanners at the zone's
    // ends. (The hint reset of kswapd samples every eighth frame, which in this memory only
    // ever meets the free pages at even frames, never the cache pages between them.)
    compaction_defer_reset(z, 0, true);
    z->compact_order_failed = 0;
    for (unsigned long pfn = z->zone_first_pfn; pfn < zone_end_pfn(z); pfn += PAGEBLOCK_PAGES)
        if (pfn_valid(pfn))
            clear_pageblock_skip(pfn_to_page(pfn));
    z->compact_cached_migrate_pfn[0] = z->compact_cached_migrate_pfn[1] = z->zone_first_pfn;
    z->compact_cached_free_pfn = u32((zone_end_pfn(z) - 1) & ~(PAGEBLOCK_PAGES - 1));
    unsigned long wakes = events(KCOMPACTD_WAKE);
    unsigned long scanned = events(KCOMPACTD_MIGRATE_SCANNED);
    unsigned long migrated = events(PGMIGRATE_SUCCESS);
    // The thread sleeps until asked; it may still be finishing an earlier request. The bounds
    // of both waits only keep a broken thread from hanging the suite: on a loaded host the
    // guest's clock runs on while the thread gets little processor, so they are generous.
    constexpr int wait_ms = 120000;
    for (int i = 0; i < wait_ms && !waitqueue_active(&node->kcompactd_wait); i++)
        msleep(1);
    wakeup_kcompactd(node, int(order), ZONE_NORMAL);
    // The request is cleared when the run starts; the run is over once the thread sleeps again.
    for (int i = 0; i < wait_ms && (events(KCOMPACTD_WAKE) == wakes || node->kcompactd_max_order != 0 ||
                                 !waitqueue_active(&node->kcompactd_wait));
         i++)
        msleep(1);
    KTEST_EXPECT(events(KCOMPACTD_WAKE) > wakes);
    KTEST_EXPECT(events(KCOMPACTD_MIGRATE_SCANNED) > scanned);
    KTEST_EXPECT(events(PGMIGRATE_SUCCESS) > migrated);
    KTEST_EXPECT(node->kcompactd_max_order == 0);
    u32 blocks = 0;
    for (unsigned o = order; o < BUDDY_ORDERS; o++)
        blocks += READ_ONCE(z->buddy_free_area[o].free_count);
    bool succeeded = z->compact_order_failed == int(order) + 1 && z->compact_defer_shift == 0;
    bool deferred = z->compact_order_failed <= int(order) && z->compact_defer_shift > 0;
    KTEST_EXPECT(succeeded || deferred);
    if (succeeded)
        KTEST_EXPECT(blocks > 0);
    KTEST_EXPECT(m.contents_intact());
}

void kcompactd_runs_from_boot()
{
    pgdat* node = NODE_DATA(0);
    KTEST_EXPECT(node->kcompactd != nullptr);
    if (node->kcompactd)
        KTEST_EXPECT(strcmp(node->kcompactd->comm, "kcompactd0") == 0);
    // A second start finds the thread there and starts none.
    task_struct* running = node->kcompactd;
    KTEST_EXPECT(kcompactd_run(0) == 0);
    KTEST_EXPECT(node->kcompactd == running);
}

}  // namespace

extern const test_case compaction_cases[] = {
    {"compaction: direct compaction serves an order-3 allocation in fragmented memory",
     direct_compaction_serves_the_allocation},
    {"compaction: compact_memory makes an order-6 block; the knobs", compact_memory_setting_compacts_everything},
    {"compaction: kcompactd0 runs from boot", kcompactd_runs_from_boot},
    {"compaction: kcompactd compacts for order 4 when asked", kcompactd_compacts_when_asked},
};
extern const unsigned compaction_case_count = sizeof(compaction_cases) / sizeof(compaction_cases[0]);

}  // namespace varnu::ktest
