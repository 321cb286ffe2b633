// Kernel virtual areas and the memory mapped into them: vmalloc, vmap, mapped-RAM blocks.
//
// Every range of the kernel's virtual space handed out here is a vmap_area; a range that
// vmalloc, vmap or ioremap own also has a vm_range descriptor. Ranges come from the vmalloc
// window, which begins on the 16 MiB boundary at least 16 MiB above the linear map and ends
// where the architecture's early ioremap region begins.
#pragma once

#include <stddef.h>

#include <asm/pgtable_types.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/llist.h>
#include <varnu/rbtree.h>
#include <varnu/types.h>

namespace varnu {

struct page;
struct seq_file;
struct notifier_block;

// The architecture's layout words (arch/powerpc/mm; the host tests' stand-in on the host).
extern void* high_memory;
extern unsigned long ioremap_bot;

// Both read at every use: early ioremap may still move the end down.
inline unsigned long vmalloc_window_start()
{
    return (reinterpret_cast<unsigned long>(high_memory) + (16ul << 20)) & ~((16ul << 20) - 1);
}
inline unsigned long vmalloc_window_end() { return ioremap_bot; }
#define VMALLOC_WINDOW_START (::varnu::vmalloc_window_start())
#define VMALLOC_WINDOW_END (::varnu::vmalloc_window_end())

inline bool is_vmalloc_addr(const void* p)
{
    auto a = reinterpret_cast<unsigned long>(p);
    return a >= VMALLOC_WINDOW_START && a < VMALLOC_WINDOW_END;
}

// Area flags.
constexpr u32 VMAREA_IOREMAP = 0x1;
constexpr u32 VMAREA_ALLOC = 0x2;
constexpr u32 VMAREA_MAP = 0x4;
constexpr u32 VMAREA_USERMAP = 0x8;
constexpr u32 VMAREA_DMA_COHERENT = 0x10;
constexpr u32 VMAREA_UNINITIALIZED = 0x20;
constexpr u32 VMAREA_NO_GUARD = 0x40;
constexpr u32 VMAREA_FLUSH_RESET_PERMS = 0x100;

// The descriptor of a mapped area (a zeroed kmalloc object).
struct vm_range {
    vm_range* next;  // in vm_early_list, before vmalloc_boot_init only
    void* addr;
    unsigned long size;  // guard page included, if any
    u32 flags;
    page** pages;
    u32 nr_pages;
    u32 phys_addr;  // ioremap areas
    const void* caller;
};

// One range of kernel virtual space, free or busy. Its rb and list links put it in the busy
// or the free tree and list; the shared word means what its place says.
struct vmap_area {
    unsigned long range_start;
    unsigned long range_end;  // first address after the range
    rb_node rb;
    list_head list;
    union {
        unsigned long subtree_largest_free;  // in the free tree
        vm_range* vm;                        // in the busy tree
        llist_link purge_list;               // on vmap_purge_list
    };
};

IMAGE_LAYOUT_ASSERT(sizeof(vm_range) == 32);
IMAGE_LAYOUT_ASSERT(sizeof(vmap_area) == 32);

// The usable size of an area: its size less the guard page.
inline unsigned long get_vm_area_size(const vm_range* area)
{
    return (area->flags & VMAREA_NO_GUARD) ? area->size : area->size - 4096;
}

// ---- the kernel page tables, as the mapping code sees them ----
// A directory of 4 MiB slots (0 empty, any of the low 12 bits set: not a table, else the
// table's address) over tables of 1024 entries (frame number x 4096 | protection, bit 0
// present). The architecture provides the services; the host tests a stand-in.
// The directory entry is kpgd_t (<asm/pgtable_types.h>).
using kpte_t = u32;

constexpr u32 KPTE_PRESENT = 0x1;
// The normal kernel read-write protection: present, writable, dirty, accessed.
constexpr u32 PAGE_KERNEL = 0x02d;

kpgd_t* kernel_pgd_entry(unsigned long addr);
[[nodiscard]] int __pte_alloc_kernel(kpgd_t* pgd);
void kernel_pte_set(unsigned long addr, kpte_t* ptep, kpte_t pte);
void pgd_clear_bad(kpgd_t* pgd);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);

inline bool kpgd_none(kpgd_t e) { return e == 0; }
inline bool kpgd_bad(kpgd_t e) { return (e & 0xfff) != 0; }
inline kpte_t* kpte_offset(kpgd_t e, unsigned long addr)
{
    return reinterpret_cast<kpte_t*>(static_cast<unsigned long>(e)) + ((addr >> 12) & 1023);
}

// The end of the directory slot (4 MiB) that holds addr, or end when that comes first.
inline unsigned long kpgd_range_end(unsigned long addr, unsigned long end)
{
    constexpr unsigned long SLOT = 4ul << 20;
    unsigned long b = (addr + SLOT) & ~(SLOT - 1);
    return b - 1 < end - 1 ? b : end;
}

// Walks the kernel page-table entries of the pages of [start, end) (start < end, both page
// aligned), allocating the tables that are missing, and calls fill(address, entry) on each in
// address order; fill sets the entry and returns 0, or an error that ends the walk. The
// result: 0, fill's error, or -ENOMEM when a slot has no table and none can be had (or holds
// something that is not a table).
template <typename Fill>
[[nodiscard]] int kernel_ptes_fill(unsigned long start, unsigned long end, Fill fill)
{
    unsigned long addr = start;
    do {
        unsigned long next = kpgd_range_end(addr, end);
        kpgd_t* pgd = kernel_pgd_entry(addr);
        if (kpgd_none(*pgd)) {
            if (__pte_alloc_kernel(pgd))
                return -ENOMEM;
        } else if (kpgd_bad(*pgd)) {
            return -ENOMEM;
        }
        kpte_t* pte = kpte_offset(*pgd, addr);
        do {
            if (int err = fill(addr, pte))
                return err;
            pte++;
            addr += 4096;
        } while (addr != next);
    } while (addr != end);
    return 0;
}

// ---- areas ----
[[nodiscard]] vmap_area* alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
                                         unsigned long vend, gfp_t gfp);
void vmap_area_free_lazy(vmap_area* va);
bool vmap_purge_lazy_areas(unsigned long start, unsigned long end);

vm_range* vm_area_reserve_node(unsigned long size, unsigned long align, u32 flags, unsigned long start,
                               unsigned long end, int node, gfp_t gfp, const void* caller);
vm_range* __get_vm_area(unsigned long size, u32 flags, unsigned long start, unsigned long end);
vm_range* vm_area_get_range_caller(unsigned long size, u32 flags, unsigned long start, unsigned long end,
                                   const void* caller);
vm_range* vm_area_get(unsigned long size, u32 flags);
vm_range* vm_area_get_caller(unsigned long size, u32 flags, const void* caller);
vm_range* vm_area_find(const void* addr);
vm_range* vm_area_remove(const void* addr);
void free_vm_area(vm_range* area);
vm_range* alloc_vm_area(size_t size, kpte_t** ptes);

int register_vmap_purge_notifier(notifier_block* nb);
int unregister_vmap_purge_notifier(notifier_block* nb);
void vm_unmap_aliases();
unsigned long vmalloc_pages_total();
void vmalloc_sync_page_tables();
void vm_area_early_register(vm_range* vm, unsigned long align);
void vm_area_early_add(vm_range* vm);
void vmalloc_boot_init();

// ---- vmalloc and friends ----
void* vmalloc_range_core(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                         gfp_t gfp, u32 prot, u32 vm_flags, int node, const void* caller);
[[nodiscard]] void* vmalloc(unsigned long size);
[[nodiscard]] void* vzalloc(unsigned long size);
[[nodiscard]] void* vmalloc_node(unsigned long size, int node);
[[nodiscard]] void* vzalloc_node(unsigned long size, int node);
[[nodiscard]] void* vmalloc_32(unsigned long size);
[[nodiscard]] void* vmalloc_user(unsigned long size);
[[nodiscard]] void* vmalloc_32_user(unsigned long size);
[[nodiscard]] void* __vmalloc(unsigned long size, gfp_t gfp, u32 prot);
void vfree(const void* addr);
void vfree_from_atomic(const void* addr);
void vunmap(const void* addr);
[[nodiscard]] void* vmap(page** pages, unsigned count, u32 flags, u32 prot);
[[nodiscard]] int map_vm_area(vm_range* area, u32 prot, page** pages);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
void unmap_kernel_range(unsigned long addr, unsigned long size);
[[nodiscard]] void* vm_map_ram(page** pages, unsigned count, int node, u32 prot);
void vm_unmap_ram(const void* addr, unsigned count);
page* vmalloc_to_page(const void* addr);
unsigned long vmalloc_to_pfn(const void* addr);
// Maps the pages of a user-mappable area (vmalloc_user, vmalloc_32_user, coherent DMA) into
// a user region: size bytes (rounded up to pages) from page pgoff of the area at kaddr, at
// uaddr. 0, -EINVAL for an area of another kind or a range beyond it, or the insert's error
// (pages inserted before it stay). The whole-region form maps from the region's start.
struct vm_area_struct;
[[nodiscard]] int remap_vmalloc_range_partial(vm_area_struct* vma, unsigned long uaddr, void* kaddr,
                                              unsigned long pgoff, unsigned long size);
[[nodiscard]] int remap_vmalloc_range(vm_area_struct* vma, void* addr, unsigned long pgoff);

// /proc/vmallocinfo: the whole text into m (the record file comes with procfs).
void vmallocinfo_show(seq_file* m);

// Runs the deferred frees now (the work item's body), for callers that must see them done.
void vfree_deferred_flush();

}  // namespace varnu
