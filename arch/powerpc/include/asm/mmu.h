// The e500 MMU as the kernel uses it: the page-table entry format, the TLB1 linear map, the
// kernel page tables, the kernel virtual layout and early ioremap.
#pragma once

// Page-table entry bits (the TLB refill turns them into MAS2/MAS3 fields).
#define PTE_PRESENT 0x001
#define PTE_USER 0x002
#define PTE_RW 0x004
#define PTE_DIRTY 0x008
#define PTE_EXEC 0x010
#define PTE_ACCESSED 0x020
#define PTE_ENDIAN 0x040
#define PTE_GUARDED 0x080
#define PTE_COHERENT 0x100
#define PTE_NO_CACHE 0x200
#define PTE_WRITETHRU 0x400
#define PTE_SPECIAL 0x800

#define KPROT_RW 0x02d
#define KPROT_TEXT 0x031
#define KPROT_RO 0x021
#define KPROT_DEVICE 0x2ad
#define KPROT_UNCACHED 0x22d
#define KPROT_WRITETHRU 0x52d

#define PGDIR_SHIFT 22
#define PTRS_PER_PTE 1024
#define PTRS_PER_PGD 1024

// Fixed parts of the kernel virtual layout.
#define FIXMAP_START 0xfffdf000
#define FIXMAP_END 0xfffff000
#define EARLY_IOREMAP_TOP 0xfffdf000

// MMU feature bits that select code.
#define MMU_FTR_USE_TLBILX 0x00080000
#define MMU_FTR_BIG_PHYS 0x00020000

#define NUM_TLBCAMS 3

#ifndef __ASSEMBLY__
#include <stddef.h>
#include <asm/pgtable_types.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

using pte_t = u32;

// One TLB1 slot of the linear map as written to the MMU assist registers.
struct tlbcam_entry {
    u32 MAS0;
    u32 MAS1;
    u32 MAS2;
    u32 MAS3;
    u32 MAS7;
};

struct tlbcam_range {
    unsigned long start;  // virtual
    unsigned long limit;  // virtual address of the block's last byte
    unsigned long phys;
};

IMAGE_LAYOUT_ASSERT(sizeof(tlbcam_entry) == 20);
IMAGE_LAYOUT_ASSERT(sizeof(tlbcam_range) == 12);

extern "C" tlbcam_entry tlbcam_entries[NUM_TLBCAMS];
extern tlbcam_range tlbcam_ranges[NUM_TLBCAMS];
extern unsigned tlbcam_count;

// The kernel's page directory: every address at or above 0xc0000000 is looked up here.
extern "C" pgd_t kernel_page_dir[PTRS_PER_PGD];

// Boot memory layout (see mmu_setup).
extern unsigned long lowmem_limit;
extern unsigned long lowmem_size;
extern unsigned long ram_in_use;
extern unsigned long lowmem_end;
// Sizes the zones and builds the memory map from boot memory (end of the architecture's setup).
void paging_setup();
extern void* high_memory;
extern unsigned long ioremap_bot;
extern unsigned long isa_mem_base;
extern bool init_sections_freed;

// Block size for the next linear-map block, from the MMU configuration registers given.
// Pure, so that the arithmetic can be checked at compile time.
constexpr unsigned long cam_block_size(unsigned long ram, unsigned long virt, unsigned long phys,
                                       u32 mmucfg, u32 tlb1cfg, u32 tlb1ps)
{
    auto floor_log2 = [](unsigned long v) { return 31 - __builtin_clz(u32(v)); };
    unsigned size_shift = floor_log2(ram);
    unsigned long va_pa = virt | phys;
    unsigned align_shift = va_pa ? unsigned(__builtin_ctz(u32(va_pa))) : 31;
    unsigned max_shift;
    if ((mmucfg & 3) == 0) {
        // MMU architecture 1.0: sizes are 4 KB times a power of 4.
        size_shift &= ~1u;
        align_shift &= ~1u;
        max_shift = 2 * ((tlb1cfg >> 16) & 0xf) + 10;
    } else {
        max_shift = floor_log2(tlb1ps) + 10;
    }
    unsigned shift = size_shift;
    if (align_shift < shift)
        shift = align_shift;
    if (max_shift < shift)
        shift = max_shift;
    return 1ul << shift;
}

unsigned long cam_size_for(unsigned long ram, unsigned long virt, unsigned long phys);
unsigned long map_lowmem_in_cams(unsigned long phys, unsigned long ram, int max_slots, bool dry_run);
extern "C" void tlbcam_load_entry(int slot);
void tlbcam_load_range(int first, int count, int temp_slot);
unsigned long cam_block_virt_to_phys(unsigned long va);
unsigned long cam_block_phys_to_virt(unsigned long pa);

// Boot steps, in the order they run.
void set_initial_memory_limit(unsigned long first_base, unsigned long first_size);
void mmu_early_setup();
extern "C" void mmu_setup();
void initmem_setup();
// Zeroed memory: from boot memory until the object allocator works, then from it.
void* zalloc_maybe_bootmem(size_t size, gfp_t flags);
// After the initcalls: the start-up area goes back to the page allocator (init_sections_freed
// is set from then on), and the kernel text and read-only data are write-protected where the
// kernel page tables map them.
void free_init_memory();
void init_text_make_nonexec();
void protect_kernel_text_rodata();

// Page tables.
pte_t* __find_varnu_pte(u32* pgdir, unsigned long address, bool* huge, unsigned* huge_shift);
[[nodiscard]] int kernel_map_page(unsigned long va, unsigned long pa, u32 prot);
// Physical address behind a vmalloc address (which must have a page).
unsigned long vmalloc_to_phys(const void* address);
// Rewrites the protection of `count` mapped kernel pages from `first` (pages inside the TLB1
// blocks are left alone), then flushes them; -EINVAL stops at a page without a mapping.
[[nodiscard]] int kernel_pages_set_prot(unsigned long first, unsigned long count, u32 prot);

// Device mappings. Before the slab allocator works, mappings come from the early ioremap
// window below the fixmap and stay for the life of the system.
void* ioremap(unsigned long phys, size_t size);
void* ioremap_wc(unsigned long phys, size_t size);
void* ioremap_wt(unsigned long phys, size_t size);
void* ioremap_prot(unsigned long phys, size_t size, unsigned long flags);
void* __ioremap_caller(unsigned long phys, size_t size, u32 prot, void* caller);
void iounmap(volatile void* addr);

// TLB maintenance, local to the one core.
extern "C" void flush_tlb_all_local();
extern "C" void flush_tlb_pid(unsigned pid);
extern "C" void flush_tlb_va(unsigned long address, unsigned pid);
// Loads the refill's entry for a new user entry `pte` at `address` (tlb_fsl.cpp).
extern "C" void tlb_preload_user(unsigned long address, u32 pte, unsigned pid);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);

// Entry-code helpers for rewriting TLB1 (assembly).
extern "C" int switch_to_other_as();
extern "C" void return_to_as0(int slot, long offset, unsigned long dt, int boot_cpu);
extern "C" void set_mmu_pid(unsigned pid);

}  // namespace varnu
#endif
