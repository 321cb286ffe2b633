// vmalloc on the running e500: the window lies where the boot layout says, a multi-page area
// is written and read back through its mapping (the TLB refill fills from the kernel page
// tables), vmap'd pages show up where vmalloc_to_page says, vm_map_ram blocks map, and
// everything freed and purged returns its pages and its range.
#include <varnu/kernel.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

#include <asm/io.h>

#include "../../../arch/powerpc/sysdev/mpic.h"
#include "../../../mm/vmalloc_internal.h"
#include "../ktest.h"

namespace varnu::ktest {

namespace {

void window_follows_the_linear_map()
{
    auto hm = reinterpret_cast<unsigned long>(high_memory);
    KTEST_EXPECT(vmap_ready);
    KTEST_EXPECT(VMALLOC_WINDOW_START == ((hm + (16ul << 20)) & ~((16ul << 20) - 1)));
    KTEST_EXPECT(VMALLOC_WINDOW_END == ioremap_bot);
    KTEST_EXPECT(VMALLOC_WINDOW_START < VMALLOC_WINDOW_END);
}

// The interrupt controller is mapped after the slab allocator came up: its registers sit in
// an area of the window, and a second mapping of them is one more area, given back by iounmap.
void device_mappings_are_window_areas()
{
    mpic* m = mpic_main;
    if (!KTEST_EXPECT(m != nullptr && m->gregs != nullptr))
        return;
    KTEST_EXPECT(is_vmalloc_addr(m->gregs));
    const unsigned long phys = static_cast<unsigned long>(m->paddr) + MPIC_GREG_BASE;
    auto again = static_cast<char*>(ioremap(phys, 0x1000));
    if (!KTEST_EXPECT(again != nullptr && is_vmalloc_addr(again) && again != m->gregs))
        return;
    vm_range* vm = vm_area_find(again);
    KTEST_EXPECT(vm != nullptr && (vm->flags & VMAREA_IOREMAP) && vm->phys_addr == phys);
    // Both mappings reach the same register.
    KTEST_EXPECT(mpic_io_read(again + MPIC_GREG_FEATURE_0, true) ==
                 mpic_io_read(static_cast<char*>(m->gregs) + MPIC_GREG_FEATURE_0, true));
    iounmap(again);
    KTEST_EXPECT(vm_area_find(again) == nullptr);
}

void multi_page_area_reads_back_through_its_mapping()
{
    constexpr unsigned N = 40;
    unsigned long pages_before = vmalloc_pages_total();
    auto p = static_cast<u32*>(vmalloc(N * 4096));
    if (!KTEST_EXPECT(p != nullptr))
        return;
    KTEST_EXPECT(is_vmalloc_addr(p));
    KTEST_EXPECT(vmalloc_pages_total() == pages_before + N);
    for (unsigned i = 0; i < N * 1024; i++)
        p[i] = 0x5a000000u + i;
    bool same = true, own_pages = true;
    for (unsigned i = 0; i < N * 1024; i++)
        same = same && p[i] == 0x5a000000u + i;
    KTEST_EXPECT(same);
    // The linear-map view of each page holds what was written through the window.
    for (unsigned pg = 0; pg < N; pg++) {
        page* backing = vmalloc_to_page(p + pg * 1024);
        own_pages = own_pages && backing &&
                    static_cast<u32*>(page_address(backing))[7] == 0x5a000000u + pg * 1024 + 7;
    }
    KTEST_EXPECT(own_pages);
    KTEST_EXPECT(vmalloc_to_page(p + N * 1024) == nullptr);  // guard page
    vfree(p);
    KTEST_EXPECT(vmalloc_pages_total() == pages_before);
    KTEST_EXPECT(vmalloc_to_page(p) == nullptr);
}

void vmap_shows_the_given_pages()
{
    page* pages[3] = {};
    for (auto& pg : pages)
        pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (!KTEST_EXPECT(pages[0] && pages[1] && pages[2]))
        return;
    auto v = static_cast<char*>(vmap(pages, 3, VMAREA_MAP, PAGE_KERNEL));
    if (KTEST_EXPECT(v != nullptr)) {
        bool ok = true;
        for (int i = 0; i < 3; i++) {
            ok = ok && vmalloc_to_page(v + i * 4096 + 12) == pages[i];
            v[i * 4096 + 5] = char('a' + i);
            ok = ok && static_cast<char*>(page_address(pages[i]))[5] == 'a' + i;
        }
        KTEST_EXPECT(ok);
        vunmap(v);
        KTEST_EXPECT(vmalloc_to_page(v) == nullptr);
        KTEST_EXPECT(static_cast<char*>(page_address(pages[2]))[5] == 'c');  // pages stay
    }
    for (auto pg : pages)
        __free_page(pg);
}

void map_ram_blocks_map_and_give_back()
{
    page* pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (!KTEST_EXPECT(pg != nullptr))
        return;
    page* pages[4] = {pg, pg, pg, pg};
    auto m = static_cast<char*>(vm_map_ram(pages, 4, -1, PAGE_KERNEL));
    if (KTEST_EXPECT(m != nullptr)) {
        // Four views of one page. Volatile: the compiler takes m[9] and m[3 * 4096 + 9] for
        // different bytes and could read one before writing the other.
        volatile char* views = m;
        views[3 * 4096 + 9] = 'q';
        KTEST_EXPECT(views[9] == 'q' && static_cast<volatile char*>(page_address(pg))[9] == 'q');
        KTEST_EXPECT(vmalloc_to_page(m + 4096) == pg);
        vm_unmap_ram(m, 4);
    }
    vm_unmap_aliases();
    KTEST_EXPECT(list_empty(&vmap_ram_block_queue.free));
    __free_page(pg);
}

void freed_ranges_are_reused_after_the_purge()
{
    void* a = vmalloc(8 * 4096);
    if (!KTEST_EXPECT(a != nullptr))
        return;
    vfree(a);
    vm_unmap_aliases();
    void* b = vmalloc(8 * 4096);
    KTEST_EXPECT(b == a);  // the lowest fit is the range just given back
    if (b)
        static_cast<char*>(b)[8 * 4096 - 1] = 1;
    static char buf[4096];
    seq_file sf = {buf, sizeof(buf), 0, 0};
    vmallocinfo_show(&sf);
    KTEST_EXPECT(!seq_has_overflowed(&sf) && strstr(buf, "   36864 ") && strstr(buf, " pages=8 vmalloc\n"));
    vfree(b);
    vm_unmap_aliases();
    KTEST_EXPECT(llist_is_empty(&vmap_purge_list));
}

}  // namespace

extern const test_case vmalloc_cases[] = {
    {"vmalloc: the window follows the linear map", window_follows_the_linear_map},
    {"vmalloc: device mappings are window areas", device_mappings_are_window_areas},
    {"vmalloc: a multi-page area reads back through its mapping", multi_page_area_reads_back_through_its_mapping},
    {"vmalloc: vmap shows the given pages", vmap_shows_the_given_pages},
    {"vmalloc: mapped-RAM blocks map and give back", map_ram_blocks_map_and_give_back},
    {"vmalloc: freed ranges are reused after the purge", freed_ranges_are_reused_after_the_purge},
};
extern const unsigned vmalloc_case_count = ARRAY_SIZE(vmalloc_cases);

}  // namespace varnu::ktest
