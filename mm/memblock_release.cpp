// The hand-over of boot memory to the page allocator: reserved pages are marked, every free
// range goes to the buddy lists in naturally aligned blocks, and so do late frees after
// start-up.
#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/kernel.h>
#include <varnu/memblock.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/printk.h>

#include "memblock_internal.h"

namespace varnu {

namespace {

bool managed_pages_reset_done;

void give_to_buddy(unsigned long pfn, unsigned order) { free_pages_boot_core(pfn_to_page(pfn), order); }

const memblock_release_ops page_allocator_release = {
    .reserve_region = reserve_bootmem_region,
    .give_block = give_to_buddy,
};

}  // namespace

__init_text unsigned long memblock_release_all()
{
    if (!managed_pages_reset_done) {
        // From here on a zone manages exactly the pages handed to it.
        for (zone& z : contig_page_data.node_zones)
            atomic_set(&z.pages_managed, 0);
        managed_pages_reset_done = true;
    }
    unsigned long pages = memblock_release_walk(&page_allocator_release, max_mapnr);
    atomic_add(long(pages), &_totalram_pages);
    return pages;
}

void __memblock_free_late(phys_addr_t base, phys_addr_t size)
{
    if (memblock_debug_on) {
        phys_addr_t end = base + size - 1;
        printk(KERN_INFO "%s: [%pa-%pa] %pS\n", "__memblock_free_late", &base, &end, __builtin_return_address(0));
    }
    unsigned long first = (u64(base) + 4095) / 4096;
    unsigned long last = static_cast<unsigned long>((u64(base) + size) / 4096);
    // Whole pages, given in the largest naturally aligned blocks that fit (the same pages
    // end up free as one by one, without a buddy merge per page: the bounce area alone is
    // 16,384 pages).
    unsigned long pfn = first;
    while (pfn < last) {
        unsigned order = 0;
        while (order + 1 < BUDDY_ORDERS && !(pfn & ((2ul << order) - 1)) && pfn + (2ul << order) <= last)
            order++;
        unsigned long n = 1ul << order;
        // Frames outside the memory map have no descriptor to free.
        if (pfn_valid(pfn) && pfn_valid(pfn + n - 1)) {
            free_pages_boot_core(pfn_to_page(pfn), order);
            atomic_add(long(n), &_totalram_pages);
            pfn += n;
            continue;
        }
        if (pfn_valid(pfn)) {
            free_pages_boot_core(pfn_to_page(pfn), 0);
            atomic_inc(&_totalram_pages);
        }
        pfn++;
    }
}

}  // namespace varnu
