// Device mappings. Before the slab allocator works, every mapping comes from the early ioremap
// window, growing down from just below the fixmap, and stays for the life of the system (the
// board's early console and reset register live there). Afterwards each mapping is an area of
// the vmalloc window, given back by iounmap.
// Before the architecture headers: they define the page size as macros.
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

#include <asm/mmio_sim.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <varnu/bug.h>
#include <varnu/io.h>
#include <varnu/ioport.h>
#include <varnu/printk.h>

namespace varnu {

// Set before the MMU set-up runs: the board maps its console during the early scan.
unsigned long ioremap_bot = EARLY_IOREMAP_TOP;
// Where the legacy ISA memory space (the first 16 MB of physical addresses a driver names)
// lies: 0 unless a PCI host bridge brings an ISA memory window.
unsigned long isa_mem_base;

namespace {

// The window may not reach down into the largest possible linear map (768 MB) and the gap
// behind it.
constexpr unsigned long EARLY_IOREMAP_FLOOR = 0xf1000000;
constexpr unsigned long ISA_MEM_END = 16ul << 20;

}  // namespace

void* __ioremap_caller(unsigned long addr, size_t size, u32 prot, void* caller)
{
    unsigned long base = addr & ~0xffful;
    unsigned long p = base < ISA_MEM_END ? base + isa_mem_base : base;

    // RAM has its linear mapping; a second, uncached one would alias it with other attributes.
    if (slab_ready() && p <= __pa(static_cast<char*>(high_memory) - 1) && page_is_ram(p >> PAGE_SHIFT)) {
        printk(KERN_WARNING "%s(): phys addr 0x%llx is RAM lr %ps\n", "__ioremap_caller",
               static_cast<unsigned long long>(p), __builtin_return_address(0));
        return nullptr;
    }
    // Size 0, or a range that wraps past 4 GB. A range may end at 4 GB itself (the boot flash
    // does), so the end is computed from the last byte, which the address space holds.
    if (!size || addr + size - 1 < addr)
        return nullptr;
    // A register model of the test image standing at this address (asm/mmio_sim.h).
    if (slab_ready()) {
        bool simulated;
        if (void* v = mmio_sim_ioremap(addr, size, caller, &simulated); simulated)
            return v;
    }
    size = ((addr + size - 1) | 0xfff) - base + 1;

    if (unsigned long v = cam_block_phys_to_virt(p))
        return reinterpret_cast<void*>(v + (addr & 0xfff));

    if (slab_ready()) {
        vm_range* area = vm_area_get_range_caller(size, VMAREA_IOREMAP, VMALLOC_WINDOW_START,
                                                  ioremap_bot, caller);
        if (!area)
            return nullptr;
        area->phys_addr = u32(p);
        unsigned long ea = reinterpret_cast<unsigned long>(area->addr);
        if (ioremap_map_range(ea, ea + size, p, prot)) {
            free_vm_area(area);  // unmaps what was mapped
            return nullptr;
        }
        return reinterpret_cast<void*>(ea + (addr & 0xfff));
    }

    if (size > ioremap_bot - EARLY_IOREMAP_FLOOR) {
        WARN_ONCE_PRINTK("ioremap: early window exhausted mapping 0x%lx (%zu bytes)\n", addr, size);
        return nullptr;
    }
    unsigned long ea = ioremap_bot - size;
    for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
        if (kernel_map_page(ea + off, p + off, prot)) {
            WARN_ONCE_PRINTK("ioremap: cannot map 0x%lx at 0x%lx\n", p + off, ea + off);
            return nullptr;
        }
    }
    ioremap_bot = ea;
    return reinterpret_cast<void*>(ea + (addr & 0xfff));
}

void* ioremap(unsigned long phys, size_t size)
{
    return __ioremap_caller(phys, size, KPROT_DEVICE, __builtin_return_address(0));
}

void* ioremap_wc(unsigned long phys, size_t size)
{
    return __ioremap_caller(phys, size, KPROT_UNCACHED, __builtin_return_address(0));
}

void* ioremap_wt(unsigned long phys, size_t size)
{
    return __ioremap_caller(phys, size, KPROT_WRITETHRU, __builtin_return_address(0));
}

void* ioremap_prot(unsigned long phys, size_t size, unsigned long flags)
{
    u32 prot = u32(flags) & 0xfed;  // never user-accessible, never executable
    if (prot & PTE_RW)
        prot |= PTE_DIRTY;
    return __ioremap_caller(phys, size, prot, __builtin_return_address(0));
}

void iounmap(volatile void* addr)
{
    // Linear-map addresses were never mapped, and early mappings are never unmapped.
    auto a = reinterpret_cast<unsigned long>(addr);
    if (mmio_sim_iounmap(addr))
        return;
    if (a > reinterpret_cast<unsigned long>(high_memory) && a < ioremap_bot)
        vunmap(reinterpret_cast<const void*>(a & ~0xffful));
}

}  // namespace varnu
