// The page allocator on the running e500: after the hand-over it holds the free RAM, blocks
// of every order come back naturally aligned at their linear-map addresses, never overlap,
// keep what is written to them, every page comes back to the free lists, and a full drain
// of the per-CPU lists runs on its workqueue.
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/string.h>

#include "../../../mm/internal.h"
#include "../ktest.h"

namespace varnu::ktest {

namespace {

// The linear map's start: every frame is mapped here plus its physical address.
constexpr unsigned long PAGE_OFFSET = 0xC0000000ul;

zone* normal_zone() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

unsigned long free_now()
{
    pcp_drain_local(nullptr);
    return global_free_pages();
}

void hand_over_holds_free_ram()
{
    zone* z = normal_zone();
    KTEST_EXPECT(z->pages_present == max_mapnr);
    KTEST_EXPECT(zone_managed_pages(z) == totalram_pages());
    KTEST_EXPECT(totalram_pages() > z->pages_present / 2);
    KTEST_EXPECT(totalram_pages() < z->pages_present);  // the image and the map are reserved
    KTEST_EXPECT(free_now() > totalram_pages() / 2);
    KTEST_EXPECT(PageReserved(virt_to_page(reinterpret_cast<void*>(PAGE_OFFSET))));  // the image's first page
    KTEST_EXPECT(z->_watermark[WMARK_MIN] > 0 && z->_watermark[WMARK_LOW] > z->_watermark[WMARK_MIN]);
    KTEST_EXPECT(z->pageset->high > 0 && z->pageset->batch > 0);
}

void every_order_round_trips()
{
    unsigned long before = free_now();
    for (unsigned order = 0; order < BUDDY_ORDERS; order++) {
        page* p = alloc_pages(GFP_KERNEL, order);
        if (!KTEST_EXPECT(p != nullptr))
            continue;
        unsigned long pfn = page_to_pfn(p);
        KTEST_EXPECT((pfn & ((1ul << order) - 1)) == 0);
        unsigned long addr = reinterpret_cast<unsigned long>(page_address(p));
        KTEST_EXPECT(addr == PAGE_OFFSET + (pfn << PAGE_SHIFT));
        KTEST_EXPECT(virt_to_page(reinterpret_cast<void*>(addr + (PAGE_SIZE << order) - 1)) == p + (1ul << order) - 1);
        u32* words = reinterpret_cast<u32*>(addr);
        unsigned long n = (PAGE_SIZE << order) / 4;
        for (unsigned long i = 0; i < n; i += 97)
            words[i] = u32(pfn + i);
        bool kept = true;
        for (unsigned long i = 0; i < n; i += 97)
            kept &= words[i] == u32(pfn + i);
        KTEST_EXPECT(kept);
        __free_pages(p, order);
    }
    KTEST_EXPECT(free_now() == before);
}

void burst_never_overlaps()
{
    unsigned long before = free_now();
    constexpr int N = 96;
    unsigned long addrs[N];
    unsigned orders[N];
    int got = 0;
    for (int i = 0; i < N; i++) {
        orders[i] = unsigned(i % 4);
        addrs[i] = __get_free_pages(i % 3 ? GFP_KERNEL : GFP_ATOMIC, orders[i]);
        if (addrs[i])
            got++;
    }
    KTEST_EXPECT(got == N);
    bool disjoint = true;
    for (int i = 0; i < N; i++)
        for (int j = i + 1; j < N; j++) {
            unsigned long ei = addrs[i] + (PAGE_SIZE << orders[i]), ej = addrs[j] + (PAGE_SIZE << orders[j]);
            if (addrs[i] && addrs[j] && addrs[i] < ej && addrs[j] < ei)
                disjoint = false;
        }
    KTEST_EXPECT(disjoint);
    for (int i = N - 1; i >= 0; i--)
        free_pages(addrs[i], orders[i]);
    KTEST_EXPECT(free_now() == before);
}

void zeroed_compound_and_exact()
{
    unsigned long before = free_now();
    // A block dirtied and freed, then one asked for zeroed: every byte of every page is zero
    // (the per-CPU list hands the same page back at once; the buddy lists may give another).
    const unsigned orders[] = {0, 2};
    for (unsigned order : orders) {
        unsigned long bytes = PAGE_SIZE << order;
        unsigned long z = __get_free_pages(GFP_KERNEL, order);
        if (!KTEST_EXPECT(z != 0))
            continue;
        memset(reinterpret_cast<void*>(z), 0xa5, bytes);
        free_pages(z, order);
        unsigned long zz = __get_free_pages(GFP_KERNEL | __GFP_ZERO, order);
        bool zero = zz != 0;
        for (unsigned long i = 0; zz && i < bytes; i++)
            zero &= reinterpret_cast<const u8*>(zz)[i] == 0;
        KTEST_EXPECT(zero);
        if (zz)
            free_pages(zz, order);
    }

    page* c = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
    if (KTEST_EXPECT(c != nullptr)) {
        KTEST_EXPECT(PageHead(c) && compound_order(c) == 2 && compound_head(c + 3) == c);
        put_page(c + 3);
    }

    void* e = alloc_pages_exact(3 * PAGE_SIZE + 1, GFP_KERNEL);
    KTEST_EXPECT(e != nullptr);
    KTEST_EXPECT(free_now() == before - 4);
    free_pages_exact(e, 3 * PAGE_SIZE + 1);
    KTEST_EXPECT(free_now() == before);
}

void oversized_request_fails_cleanly()
{
    KTEST_EXPECT(alloc_pages(GFP_KERNEL | __GFP_NOWARN, BUDDY_ORDERS) == nullptr);
    KTEST_EXPECT(alloc_pages_exact(size_t(8) << 20, GFP_KERNEL | __GFP_NOWARN) == nullptr);
}

// Whether the page sits on one of the zone's per-CPU lists (interrupts off while looking).
bool on_pcp_list(zone* z, page* p)
{
    irq_save_guard irq;
    for (list_head& l : z->pageset->lists)
        for (list_head* e = l.next; e != &l; e = e->next)
            if (e == &p->lru)
                return true;
    return false;
}

// A drain of every CPU's lists runs as a work item on "mm_percpu_wq" and is over when the
// call returns: a page freed to the lists just before is no longer on them. (Other tasks may
// free pages to the lists while the caller waits, so their count need not be 0 afterwards.)
void full_drain_runs_on_its_workqueue()
{
    if (!KTEST_EXPECT(mm_percpu_wq != nullptr))
        return;
    zone* z = normal_zone();
    page* p = alloc_page(GFP_KERNEL);
    if (!KTEST_EXPECT(p != nullptr))
        return;
    __free_page(p);
    KTEST_EXPECT(on_pcp_list(z, p));
    pcp_drain_all(nullptr);
    KTEST_EXPECT(!on_pcp_list(z, p));
}

}  // namespace

extern const test_case page_alloc_cases[] = {
    {"page allocator holds the free RAM", hand_over_holds_free_ram},
    {"every order round trips", every_order_round_trips},
    {"a burst never overlaps", burst_never_overlaps},
    {"zeroed, compound and exact pages", zeroed_compound_and_exact},
    {"oversized requests fail", oversized_request_fails_cleanly},
    {"a full drain runs on its workqueue", full_drain_runs_on_its_workqueue},
};
extern const unsigned page_alloc_case_count = ARRAY_SIZE(page_alloc_cases);

}  // namespace varnu::ktest
