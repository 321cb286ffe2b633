// Services on top of the page allocator: page fragments, exact-size allocations, splitting
// blocks, releasing reserved ranges, and the memory totals.
#include <varnu/bug.h>
#include <varnu/kernel.h>
#include <varnu/mmzone.h>
#include <varnu/printk.h>
#include <varnu/string.h>

#include "internal.h"

namespace varnu {

namespace {

constexpr unsigned FRAG_BLOCK_ORDER = 3;
constexpr unsigned FRAG_BLOCK_SIZE = PAGE_SIZE << FRAG_BLOCK_ORDER;  // 32768
// Equals the block's count right after a refill: 1 from the allocator plus the 32768 added. A
// fragment takes at least one byte, so at most 32768 are handed out and the pool keeps at least
// one reference while it carves.
constexpr u32 FRAG_BIAS = FRAG_BLOCK_SIZE + 1;

page* frag_refill(page_frag_pool* nc, gfp_t gfp)
{
    page* p = alloc_pages(gfp | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC, FRAG_BLOCK_ORDER);
    nc->size = p ? u16(FRAG_BLOCK_SIZE) : u16(PAGE_SIZE);
    if (!p)
        p = alloc_pages(gfp, 0);
    // When both attempts fail this stores null, so the next page_frag_alloc starts with a refill.
    nc->va = p ? page_address(p) : nullptr;
    return p;
}

// The block's count is already 0 here.
void frag_block_free(page* p)
{
    free_the_page(p, compound_order(p));
}

}  // namespace

// Carves from the end of the block downwards: in a fresh 32768-byte block, requests of 100 and
// then 200 bytes get offsets 32668 and 32468. Sizes are not rounded, so alignment depends on the
// sizes asked for. The pool's fields change without a lock or atomics, so callers must serialise
// use of one pool.
void* page_frag_alloc(page_frag_pool* nc, unsigned fragsz, gfp_t gfp)
{
    page* p;
    // A fragment of no bytes still takes one: its address must lie inside the block that
    // page_frag_free finds from it, not at the block's end.
    if (!fragsz)
        fragsz = 1;
    if (!nc->va) {
    refill:
        p = frag_refill(nc, gfp);
        if (!p)
            return nullptr;
        // One reference per possible fragment, taken at once: freeing a fragment is then a
        // plain decrement of the block's count.
        page_ref_add(p, FRAG_BLOCK_SIZE);
        nc->pfmemalloc = p->index == ~0ul;
        nc->page_ref_bias = FRAG_BIAS;
        nc->offset = nc->size;
    }
    // Signed arithmetic, so a request that does not fit shows up as a negative offset instead of
    // wrapping.
    long offset = long(nc->offset) - long(fragsz);
    if (offset < 0) {
        p = virt_to_page(nc->va);
        // Gives up the references not handed out. With 3 fragments out the bias is 32766; if one
        // was freed the count is 32768 and 2 remain, so a new block is needed. If all three were
        // freed, the count reaches 0.
        if (!page_ref_sub_and_test(p, int(nc->page_ref_bias)))
            goto refill;  // fragments still held elsewhere; their last user frees the block
        if (nc->pfmemalloc) {
            frag_block_free(p);
            goto refill;
        }
        // Every fragment came back: reuse the block.
        set_page_count(p, int(FRAG_BIAS));
        nc->page_ref_bias = FRAG_BIAS;
        offset = long(nc->size) - long(fragsz);
        if (offset < 0)
            return nullptr;  // a request larger than the block can never fit
    }
    // Passes one of the references taken in advance to the caller; the shared count itself is not
    // touched.
    nc->page_ref_bias--;
    nc->offset = u16(offset);
    return static_cast<char*>(nc->va) + offset;
}

// Drops count references in one step, as for the unused bias of a pool being given up. Fragments
// still out keep the block alive until page_frag_free drops the last one.
void __page_frag_cache_drain(page* p, unsigned count)
{
    if (page_ref_sub_and_test(p, int(count)))
        frag_block_free(p);
}

void page_frag_free(void* addr)
{
    page* p = compound_head(virt_to_page(addr));
    if (put_page_testzero(p))
        frag_block_free(p);
}

// The first page already has its reference, so only the others are given one; afterwards each page
// can be freed by itself.
void split_page(page* p, unsigned order)
{
    BUG_ON(PageCompound(p));
    BUG_ON(!page_ref_count(p));
    for (unsigned long i = 1; i < (1UL << order); i++)
        set_page_count(p + i, 1);
}

namespace {

// The order of the smallest block that holds size bytes, or BUDDY_ORDERS when none does (a
// size of 0 included: its "rounded-up" block would be freed again whole).
unsigned exact_order(size_t size)
{
    if (!size)
        return BUDDY_ORDERS;
    unsigned order = 0;
    while (order < BUDDY_ORDERS && (PAGE_SIZE << order) < size)
        order++;
    return order;
}

// Frees the whole pages behind the request. For 20480 bytes in an order-3 block, used is addr +
// 20480 and the last three of the eight pages go back.
void* exact_trim(page* p, unsigned order, size_t size)
{
    if (!p)
        return nullptr;
    unsigned long addr = page_to_virt_addr(p);
    unsigned long used = (addr + size + PAGE_SIZE - 1) & PAGE_MASK;
    unsigned long end = addr + (PAGE_SIZE << order);
    split_page(p, order);
    for (unsigned long a = used; a < end; a += PAGE_SIZE)
        free_page(a);
    return reinterpret_cast<void*>(addr);
}

}  // namespace

void* alloc_pages_exact(size_t size, gfp_t gfp)
{
    unsigned order = exact_order(size);
    // A compound block would trip the BUG_ON in split_page, so the flag is dropped.
    if (WARN_ON_ONCE(gfp & __GFP_COMP))
        gfp &= ~__GFP_COMP;
    if (order >= BUDDY_ORDERS)
        return nullptr;
    unsigned long addr = __get_free_pages(gfp, order);
    return addr ? exact_trim(virt_to_page(reinterpret_cast<void*>(addr)), order, size) : nullptr;
}

void* alloc_pages_exact_node(int nid, size_t size, gfp_t gfp)
{
    unsigned order = exact_order(size);
    if (WARN_ON_ONCE(gfp & __GFP_COMP))
        gfp &= ~__GFP_COMP;
    if (order >= BUDDY_ORDERS)
        return nullptr;
    return exact_trim(__alloc_pages_nodemask(gfp, order, nid < 0 ? 0 : nid, nullptr), order, size);
}

// The size must be the one given at allocation: it is rounded up the same way as in exact_trim, so
// 10000 bytes frees three pages.
void free_pages_exact(void* virt, size_t size)
{
    unsigned long addr = reinterpret_cast<unsigned long>(virt);
    unsigned long end = addr + ((size + PAGE_SIZE - 1) & PAGE_MASK);
    for (; addr < end; addr += PAGE_SIZE)
        free_page(addr);
}

void adjust_managed_page_count(page* p, long count)
{
    atomic_add(count, &page_zone(p)->pages_managed);
    totalram_pages_add(count);
}

unsigned long reserved_area_release(void* start, void* end, int poison, const char* name)
{
    // Rounds inwards, so a page only partly inside the range is left alone: 0x1800 to 0x4800
    // releases the pages at 0x2000 and 0x3000.
    unsigned long s = (reinterpret_cast<unsigned long>(start) + PAGE_SIZE - 1) & PAGE_MASK;
    unsigned long e = reinterpret_cast<unsigned long>(end) & PAGE_MASK;
    unsigned long pages = 0;
    for (unsigned long a = s; a < e; a += PAGE_SIZE, pages++) {
        void* v = reinterpret_cast<void*>(a);
        page* p = virt_to_page(v);
        if (poison >= 0 && poison <= 0xff)
            memset(v, poison, PAGE_SIZE);
        ClearPageReserved(p);
        // __free_page drops one reference, so the count has to be set up before it.
        init_page_count(p);
        __free_page(p);
        adjust_managed_page_count(p, 1);
    }
    if (pages && name)
        pr_info("Freeing %s memory: %ldK\n", name, long(pages << (PAGE_SHIFT - 10)));
    return pages;
}

namespace {

// Sums managed pages less the high watermark, not the pages free at the moment. Zones at or below
// their watermark add nothing, which also keeps the unsigned subtraction from wrapping.
unsigned long zones_free_above_high(int idx)
{
    unsigned long sum = 0;
    for (zone_list_ref* r = contig_page_data.node_zone_lists[0]._zonerefs; r->zone_ptr; r++) {
        if (r->zone_idx > idx)
            continue;
        unsigned long managed = zone_managed_pages(r->zone_ptr);
        unsigned long high = high_wmark_pages(r->zone_ptr);
        if (managed > high)
            sum += managed - high;
    }
    return sum;
}

}  // namespace

unsigned long nr_free_buffer_pages()
{
    return zones_free_above_high(ZONE_NORMAL);
}

unsigned long pagecache_free_pages()
{
    return zones_free_above_high(ZONE_MOVABLE);
}

void si_meminfo(sysinfo_totals* info)
{
    info->totalram = totalram_pages();
    info->sharedram = global_node_page_state(NR_SHMEM);
    info->freeram = global_free_pages();
    info->bufferram = 0;  // block-device page caches come with the block layer
    info->totalhigh = 0;
    info->freehigh = 0;
    info->mem_unit = PAGE_SIZE;
}

long si_mem_available()
{
    unsigned long wmark_low = 0;
    for (zone& z : contig_page_data.node_zones)
        wmark_low += low_wmark_pages(&z);
    long available = long(global_free_pages()) - long(reserve_pages_total);
    unsigned long pagecache = global_node_page_state(NR_ACTIVE_FILE) + global_node_page_state(NR_INACTIVE_FILE);
    // Holds back half the cache or the low watermarks, whichever is less: with wmark_low at 300, a
    // cache of 1000 pages adds 700 and one of 400 adds 200.
    available += long(pagecache - min(pagecache / 2, wmark_low));
    unsigned long reclaimable =
        global_node_page_state(NR_SLAB_RECLAIMABLE) + global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE);
    available += long(reclaimable - min(reclaimable / 2, wmark_low));
    return available < 0 ? 0 : available;
}

bool pageblock_has_unmovable(zone* z, page* p, int count, int migratetype, int flags)
{
    unsigned long pfn = page_to_pfn(p);
    unsigned long start = pfn & ~(PAGEBLOCK_PAGES - 1);
    int found = 0;
    const char* reason = "unmovable page";
    page* culprit = nullptr;
    for (unsigned long iter = start; iter < start + PAGEBLOCK_PAGES; iter++) {
        if (!pfn_valid(iter))
            continue;
        page* pg = pfn_to_page(iter);
        if (PageReserved(pg)) {
            WARN_ON_ONCE(zone_idx(z) == ZONE_MOVABLE);
            culprit = pg;
            goto unmovable;
        }
        if (zone_idx(z) == ZONE_MOVABLE)
            continue;
        if (!page_ref_count(compound_head(pg))) {
            // Skips the rest of a free block: for order 3 it adds 7 and the loop's own step makes
            // 8.
            if (PageBuddy(pg))
                iter += (1UL << buddy_order(pg)) - 1;
            continue;
        }
        if (__PageMovable(pg) || PageLRU(compound_head(pg)))
            continue;
        // Up to count such pages are tolerated; with a count of 0 the first one decides.
        if (++found > count) {
            culprit = pg;
            goto unmovable;
        }
    }
    return false;
unmovable:
    if (flags & 0x2)
        dump_page(culprit, reason);
    return true;
}

void free_pfn_range(unsigned long pfn, unsigned nr_pages)
{
    int in_use = 0;
    for (unsigned i = 0; i < nr_pages; i++, pfn++) {
        page* p = pfn_to_page(pfn);
        // Checked before the free, which drops just one reference: a page with other users stays
        // allocated.
        if (page_count(p) != 1)
            in_use++;
        __free_page(p);
    }
    WARN(in_use, "%d pages are still in use!\n", in_use);
}

}  // namespace varnu
