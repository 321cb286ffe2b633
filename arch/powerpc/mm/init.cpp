// Memory set-up at boot on the e500: early allocations confined to the boot mapping, the
// TLB1 linear map of low memory, the decision how much RAM the kernel uses, and the RAM's
// entries in the I/O-memory tree.
#include <varnu/mmzone.h>
#include <varnu/swiotlb.h>

#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/reg.h>
#include <asm/sections.h>
#include <varnu/init.h>
#include <varnu/ioport.h>
#include <varnu/memblock.h>
#include <varnu/mm_types.h>
#include <varnu/slab.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/string.h>

extern "C" char _stext[], _etext[], _end[], __start_rodata[];
extern "C" char __init_begin[], __init_end[], _sinittext[], _einittext[];

namespace varnu {

unsigned long lowmem_limit = 0x30000000;  // 768 MB: what three TLB1 blocks can map at most
unsigned long lowmem_size;
unsigned long ram_in_use;
unsigned long lowmem_end;
void* high_memory;
bool init_sections_freed;

namespace {

constexpr unsigned long BOOT_MAP_SIZE = 64ul << 20;  // the boot entry's TLB1 slot 0


void progress(const char* text, unsigned short code)
{
    if (ppc_md.progress)
        ppc_md.progress(text, code);
}

// Set when the boot tree had to be copied into the boot mapping (see boot_tree_reach).
unsigned long boot_tree_moved_from;
unsigned long boot_tree_moved_to;
unsigned long boot_tree_unreachable;

__init_text void lowmem_adjust_to_cams()
{
    unsigned long ram = lowmem_size < lowmem_limit ? lowmem_size : lowmem_limit;
    int slot = switch_to_other_as();
    lowmem_limit = map_lowmem_in_cams(memstart_addr, ram, NUM_TLBCAMS, false);
    return_to_as0(slot, 0, 0, 1);

    printk(KERN_INFO "Memory CAM mapping: ");
    for (unsigned i = 0; i + 1 < tlbcam_count; i++)
        printk(KERN_CONT "%lu/", (tlbcam_ranges[i].limit - tlbcam_ranges[i].start + 1) >> 20);
    unsigned long last = tlbcam_count
                             ? (tlbcam_ranges[tlbcam_count - 1].limit -
                                tlbcam_ranges[tlbcam_count - 1].start + 1) >> 20
                             : 0;
    printk(KERN_CONT "%lu Mb, residual: %dMb\n", last, int((lowmem_size - lowmem_limit) >> 20));
    memblock_set_current_limit(memstart_addr + lowmem_limit);
}

// The small data's pages, between the vectors and the rest of the text (varnu.lds).
void small_data_pages(unsigned long* start, unsigned long* end)
{
    image_small_data(start, end);
    *end = (*end + PAGE_SIZE - 1) & PAGE_MASK;
}

__init_text bool in_small_data(unsigned long v)
{
    unsigned long start, end;
    small_data_pages(&start, &end);
    return v >= start && v < end;
}

__init_text bool in_kernel_text(unsigned long v)
{
    auto a = [](const char* s) { return reinterpret_cast<unsigned long>(s); };
    return (v >= a(_stext) && v < a(_etext) && !in_small_data(v)) || (v >= a(_sinittext) && v < a(_einittext));
}

// Pages of low memory beyond the TLB1 blocks (RAM sizes no three blocks cover exactly).
__init_text void linear_map_remaining_pages()
{
    unsigned long mapped = tlbcam_count ? tlbcam_ranges[tlbcam_count - 1].limit - PAGE_OFFSET + 1 : 0;
    for (u32 i = 0; i < memblock.memory.cnt; i++) {
        const memblock_range& r = memblock.memory.regions[i];
        unsigned long base = r.base - memstart_addr;
        unsigned long top = r.base + r.size - memstart_addr;
        if (top > lowmem_size)
            top = lowmem_size;
        if (base >= top)
            continue;
        if (base < mapped)
            base = mapped;
        for (unsigned long off = base & ~0xffful; off < top; off += PAGE_SIZE) {
            unsigned long v = PAGE_OFFSET + off;
            if (kernel_map_page(v, memstart_addr + off, in_kernel_text(v) ? KPROT_TEXT : KPROT_RW))
                break;
        }
    }
}

}  // namespace

__init_text void set_initial_memory_limit(unsigned long first_base, unsigned long first_size)
{
    // Early allocations must stay inside the boot entry's 64 MB mapping.
    unsigned long limit = first_base + first_size;
    if (limit > BOOT_MAP_SIZE || limit < first_base)
        limit = BOOT_MAP_SIZE;
    memblock_set_current_limit(limit);
}

__init_text void mmu_early_setup()
{
}

__init_text extern "C" void mmu_setup()
{
    progress("MMU:enter", 0x111);

    if (memblock.memory.cnt > 1) {
        memblock_enforce_memory_limit(memblock.memory.regions[0].size);
        printk(KERN_WARNING "Only using first contiguous memory region\n");
    }
    lowmem_end = memblock_end_of_DRAM();
    lowmem_size = ram_in_use = lowmem_end - memstart_addr;

    lowmem_adjust_to_cams();

    if (lowmem_size > lowmem_limit) {
        lowmem_size = ram_in_use = lowmem_limit;
        lowmem_end = memstart_addr + lowmem_limit;
        memblock_enforce_memory_limit(lowmem_limit);
    }

    progress("MMU:hw init", 0x300);
    mtspr(SPRN_L1CSR1, mfspr(SPRN_L1CSR1) | L1CSR1_ICFI);  // invalidate the whole i-cache
    isync();

    progress("MMU:mapin", 0x301);
    linear_map_remaining_pages();

    progress("MMU:exit", 0x211);
    memblock_set_current_limit(lowmem_end);

    if (boot_tree_moved_from)
        printk(KERN_WARNING "Device tree at 0x%08lx lay outside the boot mapping; using a copy at 0x%08lx\n",
               boot_tree_moved_from, boot_tree_moved_to);
    if (boot_tree_unreachable)
        printk(KERN_ERR "Device tree at 0x%08lx lies outside the boot mapping and could not be copied\n",
               boot_tree_unreachable);
}

// ---- zones and the hand-over to the page allocator ----

// The page allocator's frame limits: all of RAM is low memory, from frame 0 (the kernel is
// loaded at physical 0). Every region belongs to the one node.
__init_text void initmem_setup()
{
    max_page_frame = max_low_page_frame = memblock_end_of_DRAM() >> PAGE_SHIFT;
    min_low_page_frame = 0;
    memblock_set_node(0, ~phys_addr_t(0), &memblock.memory, 0);
}

// All of low memory is one Normal zone; the Movable zone takes its part of it only when
// "kernelcore" or "movablecore" ask for one.
__init_text void paging_setup()
{
    // The fixmap's page tables exist from here on; its entries are filled when used.
    for (unsigned long v = FIXMAP_START + PAGE_SIZE; v < FIXMAP_END; v += PAGE_SIZE)
        if (kernel_map_page(v, 0, 0))
            break;

    u64 top = memblock_end_of_DRAM();
    u64 total = memblock_phys_mem_size();
    printk(KERN_DEBUG "Top of RAM: 0x%llx, Total RAM: 0x%llx\n", (unsigned long long)top,
           (unsigned long long)total);
    printk(KERN_DEBUG "Memory hole size: %ldMB\n", long((top - total) >> 20));

    unsigned long max_pfn = (lowmem_end - memstart_addr) >> PAGE_SHIFT;
    unsigned long max_zone_pfn[ZONE_COUNT] = {max_pfn, max_pfn};
    zone_ranges_setup(max_zone_pfn);
}

// The architecture's memory initialisation: the bounce-buffer area is taken while boot
// memory can still be allocated (kernel/dma/swiotlb.cpp; it is kept or released at the subsys
// initcalls, arch/powerpc/kernel/dma.cpp), boot memory goes to the page allocator, the
// summary line reports what it holds, and the kernel's virtual layout is shown.
__init_text void arch_mem_init_report()
{
    swiotlb_setup_default(0);
    unsigned long max_pfn = (lowmem_end - memstart_addr) >> PAGE_SHIFT;
    high_memory = reinterpret_cast<void*>(PAGE_OFFSET + (max_pfn << PAGE_SHIFT));
    max_mapnr = max_pfn;
    memblock_release_all();
    mem_init_print_info(nullptr);

    // The vmalloc window begins 16 MiB above the linear map, on a 16 MiB boundary.
    unsigned long vmalloc_start = (reinterpret_cast<unsigned long>(high_memory) + (16ul << 20)) & ~((16ul << 20) - 1);
    printk(KERN_INFO "Kernel virtual memory layout:\n");
    printk(KERN_INFO "  * 0x%08lx..0x%08lx  : fixmap\n", (unsigned long)FIXMAP_START, (unsigned long)FIXMAP_END);
    if (ioremap_bot != FIXMAP_START)
        printk(KERN_INFO "  * 0x%08lx..0x%08lx  : early ioremap\n", ioremap_bot, (unsigned long)FIXMAP_START);
    printk(KERN_INFO "  * 0x%08lx..0x%08lx  : vmalloc & ioremap\n", vmalloc_start, ioremap_bot);
}

// Zeroed memory from whichever allocator works at the time: boot memory before the object
// allocator is up (its absence then is fatal), the object allocator afterwards.
__calls_init void* zalloc_maybe_bootmem(size_t size, gfp_t flags)
{
    if (slab_ready())
        return kmalloc(size, flags | __GFP_ZERO);
    void* p = memblock_alloc_try_nid(phys_addr_t(size), 32, 0, MEMBLOCK_ALLOC_ANYWHERE, NUMA_NO_NODE);
    if (!p)
        panic("%s: Failed to allocate %zu bytes\n", "zalloc_maybe_bootmem", size);
    return p;
}

// ---- the end of start-up ----------------------------------------------------------------

namespace {

unsigned long addr_of(const char* p) { return reinterpret_cast<unsigned long>(p); }

// Whether every page of [start, end) lies in a TLB1 block of the linear map. Those blocks
// carry one permission for all they map (supervisor read, write and execute), which no page
// table entry can narrow.
bool linear_blocks_cover(unsigned long start, unsigned long end)
{
    for (unsigned long v = start & PAGE_MASK; v < end; v += PAGE_SIZE) {
        bool inside = false;
        for (unsigned i = 0; i < tlbcam_count && !inside; i++)
            inside = tlbcam_ranges[i].start <= v && v + PAGE_SIZE - 1 <= tlbcam_ranges[i].limit;
        if (!inside)
            return false;
    }
    return true;
}

// Gives the pages of [start, end) the protection, unless the linear-map blocks hold them.
void kernel_range_set_prot(unsigned long start, unsigned long end, u32 prot)
{
    if (end <= start || linear_blocks_cover(start, end))
        return;
    unsigned long first = start & PAGE_MASK;
    if (kernel_pages_set_prot(first, (end - first + PAGE_SIZE - 1) >> PAGE_SHIFT, prot))
        printk(KERN_WARNING "Kernel pages 0x%08lx..0x%08lx: not all mapped, protection 0x%03x not applied\n",
               start, end, prot);
}

}  // namespace

// The start-up text stops being executable before its pages are handed out as memory.
void init_text_make_nonexec()
{
    kernel_range_set_prot(addr_of(_sinittext), addr_of(_einittext), KPROT_RW);
}

// Runs in the first process after the initcalls, from ordinary text: everything between
// __init_begin and __init_end (the start-up text, data and initcall tables, whole pages up
// to the data section) is filled with 0xcc and freed, so that a late use of any of it faults
// instead of running or reading stale contents.
void free_init_memory()
{
    // The board's early progress output may be gone with the rest.
    ppc_md.progress = printk_progress;
    init_text_make_nonexec();
    init_sections_freed = true;
    (void)reserved_area_release(__init_begin, __init_end, 0xcc, "unused kernel");
}

// The kernel text read-only and executable, the read-only data read-only: where the kernel
// page tables map them. The linear-map blocks hold the whole image on every board this
// kernel knows (the first block starts at the image and is at least 16 MB), so this
// normally changes nothing.
void protect_kernel_text_rodata()
{
    kernel_range_set_prot(addr_of(_stext), addr_of(__start_rodata), KPROT_TEXT);
    unsigned long small_start, small_end;
    small_data_pages(&small_start, &small_end);
    kernel_range_set_prot(small_start, small_end, KPROT_RW);
    kernel_range_set_prot(addr_of(__start_rodata), addr_of(__init_begin), KPROT_RO);
}

// ---- the boot device tree ----------------------------------------------------------------

namespace {

constexpr u32 FDT_MAGIC = 0xd00dfeed;
constexpr unsigned long TREE_WINDOW = 0xf0000000;  // unused until the linear map exists

__init_text u32 boot_map_phys_base()
{
    mtspr(SPRN_MAS0, MAS0_TLBSEL1);  // slot 0
    __asm__ __volatile__("tlbre" ::: "memory");
    return u32(mfspr(SPRN_MAS3)) & 0xfc000000;
}

__init_text void window_set(int slot, unsigned long virt, unsigned long phys, bool valid)
{
    mtspr(SPRN_MAS0, MAS0_TLBSEL1 | (u32(slot) << MAS0_ESEL_SHIFT));
    mtspr(SPRN_MAS1, valid ? MAS1_VALID | MAS1_TSIZE_64M : 0);
    mtspr(SPRN_MAS2, virt | 0x0a);  // guarded, inhibited: the tree is read once
    mtspr(SPRN_MAS3, phys | MAS3_SR);
    isync();
    __asm__ __volatile__("tlbwe" ::: "memory");
    isync();
}

}  // namespace

// The kernel reads the boot device tree at its physical address + 0xc0000000, which only
// works while the tree lies inside the boot mapping (the first 64 MB from the image's
// physical base). A boot loader may put it anywhere; then copy it to the first free page
// after the image (inside the mapping) through a temporary window. Returns the physical
// address to use.
__init_text extern "C" unsigned long boot_tree_reach(unsigned long dt_phys)
{
    unsigned long base = boot_map_phys_base();
    auto header_word = [](unsigned long v, int i) { return reinterpret_cast<const u32*>(v)[i]; };

    if (dt_phys >= base && dt_phys - base <= BOOT_MAP_SIZE - 8) {
        unsigned long v = dt_phys - base + PAGE_OFFSET;
        u32 size = header_word(v, 1);
        if (header_word(v, 0) != FDT_MAGIC || size <= BOOT_MAP_SIZE - (dt_phys - base))
            return dt_phys;  // inside (or not a tree at all: the tree check reports that)
    }

    // Two consecutive 64 MB blocks cover any tree that fits the destination.
    unsigned long block = dt_phys & ~(BOOT_MAP_SIZE - 1);
    window_set(1, TREE_WINDOW, block, true);
    window_set(2, TREE_WINDOW + BOOT_MAP_SIZE, block + BOOT_MAP_SIZE, true);
    unsigned long v = TREE_WINDOW + (dt_phys - block);
    unsigned long dest = (reinterpret_cast<unsigned long>(_end) - PAGE_OFFSET + base + 0xfff) & ~0xffful;
    u32 size = header_word(v, 1);
    unsigned long result = dt_phys;
    if (header_word(v, 0) == FDT_MAGIC && size <= BOOT_MAP_SIZE - (dest - base) &&
        size <= 2 * BOOT_MAP_SIZE - (dt_phys - block)) {
        memcpy(reinterpret_cast<void*>(dest - base + PAGE_OFFSET), reinterpret_cast<const void*>(v), size);
        boot_tree_moved_from = dt_phys;
        boot_tree_moved_to = dest;
        result = dest;
    } else {
        boot_tree_unreachable = dt_phys;
    }
    window_set(1, 0, 0, false);
    window_set(2, 0, 0, false);
    return result;
}

// Publishes every memory region as busy "System RAM" under the I/O-memory root, where
// page_is_ram and /proc/iomem find it. A region that cannot be entered is reported and the
// others still are.
__init_text int system_ram_resources_add()
{
    for (u32 i = 0; i < memblock.memory.cnt; i++) {
        const memblock_range& r = memblock.memory.regions[i];
        if (!r.size)
            continue;
        auto* res = static_cast<resource*>(kzalloc(sizeof(resource), GFP_KERNEL));
        if (!res) {
            pr_warn("System RAM at %#x: no memory for its resource\n", r.base);
            continue;
        }
        res->name = "System RAM";
        res->start = r.base;
        res->end = r.base + (r.size - 1);
        res->flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
        if (request_resource(&iomem_resource, res)) {
            pr_warn("System RAM %#x-%#x: the range is taken\n", r.base, r.base + (r.size - 1));
            kfree(res);
        }
    }
    return 0;
}
subsys_initcall(system_ram_resources_add);

}  // namespace varnu
