// Host stand-in for the architecture's kernel page-table services (see host_vmalloc.h).
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <asm/mmu.h>
#include <host_alloc.h>
#include <host_pages.h>
#include <host_vmalloc.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/radix-tree.h>
#include <varnu/vmalloc.h>

#include "../../../mm/vmalloc_internal.h"

namespace varnu {

// The kernel's page directory (init_mm's): the host maps nothing through it; the kernel
// mappings of the tests are the stand-ins' below.
pgd_t kernel_page_dir[PTRS_PER_PGD];

void* high_memory;
unsigned long ioremap_bot;

namespace host {
unsigned long tlb_flushes;
unsigned long tlb_flush_start, tlb_flush_end;
unsigned long page_tables;
}  // namespace host

namespace {

constexpr unsigned long SLOT_BYTES = 4ul << 20;
constexpr unsigned long ALIGN_16M = 16ul << 20;

unsigned long window;
kpgd_t directory[host::VMALLOC_WINDOW_BYTES / SLOT_BYTES];
kpgd_t outside_slot;  // every address outside the window: always empty
int arena_fd = -1;

// Re-maps the arena over a memory file with the same contents, so that its frames can also
// be mapped at window addresses.
void arena_share()
{
    if (arena_fd >= 0)
        return;
    char* arena = host::page_arena();
    size_t bytes = host::ARENA_PAGES * 4096;
    int fd = memfd_create("varnu-arena", 0);
    BUG_ON(fd < 0);
    BUG_ON(ftruncate(fd, off_t(bytes)) != 0);
    BUG_ON(pwrite(fd, arena, bytes, 0) != ssize_t(bytes));
    void* p = mmap(arena, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    BUG_ON(p != arena);
    arena_fd = fd;
}

}  // namespace

kpgd_t* kernel_pgd_entry(unsigned long addr)
{
    if (window && addr >= window && addr - window < host::VMALLOC_WINDOW_BYTES)
        return &directory[(addr - window) / SLOT_BYTES];
    outside_slot = 0;
    return &outside_slot;
}

int __pte_alloc_kernel(kpgd_t* pgd)
{
    if (pgd == &outside_slot || host::take_alloc_failure())
        return -ENOMEM;
    void* table = ::aligned_alloc(4096, 4096);
    if (!table)
        return -ENOMEM;
    ::memset(table, 0, 4096);
    host::page_tables++;
    *pgd = reinterpret_cast<kpgd_t>(table);
    return 0;
}

void kernel_pte_set(unsigned long addr, kpte_t* ptep, kpte_t pte)
{
    *ptep = pte;
    void* where = reinterpret_cast<void*>(addr);
    if (pte & KPTE_PRESENT) {
        unsigned long pfn = pte >> 12;
        BUG_ON(pfn >= host::ARENA_PAGES);
        arena_share();
        BUG_ON(mmap(where, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, arena_fd, off_t(pfn * 4096)) !=
               where);
    } else {
        BUG_ON(mmap(where, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) !=
               where);
    }
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    host::tlb_flushes++;
    host::tlb_flush_start = start;
    host::tlb_flush_end = end;
}

namespace host {

namespace {

void window_setup()
{
    if (!window) {
        // Below 4 GiB where the host allows it, as on the board: module loading keeps area
        // addresses in 32-bit ELF section and symbol fields.
        void* p = MAP_FAILED;
#ifdef MAP_32BIT
        p = mmap(nullptr, VMALLOC_WINDOW_BYTES + ALIGN_16M, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
#endif
        if (p == MAP_FAILED)
            p = mmap(nullptr, VMALLOC_WINDOW_BYTES + ALIGN_16M, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        BUG_ON(p == MAP_FAILED);
        window = (reinterpret_cast<unsigned long>(p) + ALIGN_16M - 1) & ~(ALIGN_16M - 1);
    }
    high_memory = reinterpret_cast<void*>(window - ALIGN_16M);
    ioremap_bot = window + VMALLOC_WINDOW_BYTES;
    page_arena();  // the page allocator boots over the arena first
}

}  // namespace

unsigned long vmalloc_boot_once()
{
    window_setup();
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    if (!vmap_ready)
        vmalloc_boot_init();
    return window;
}

void vmalloc_reboot(void (*before_init)())
{
    window_setup();
    // Whatever the last boot left mapped goes; the records went with the object allocator.
    for (auto& slot : directory) {
        if (slot && !kpgd_bad(slot)) {
            ::free(reinterpret_cast<void*>(slot));
            page_tables--;
        }
        slot = 0;
    }
    BUG_ON(mmap(reinterpret_cast<void*>(window), VMALLOC_WINDOW_BYTES, PROT_NONE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) != reinterpret_cast<void*>(window));
    vmap_busy_tree = {};
    vmap_free_tree = {};
    list_init(&vmap_busy_list);
    list_init(&vmap_free_list);
    llist_init(&vmap_purge_list);
    atomic_set(&vmap_lazy_pages, 0);
    atomic_set(&vmalloc_page_count, 0);
    vmap_split_spare = nullptr;
    vm_early_list = nullptr;
    INIT_RADIX_TREE(&vmap_block_index, GFP_ATOMIC);
    vmap_ready = false;
    radix_tree_node_cachep = nullptr;
    radix_tree_cache_init();
    if (before_init)
        before_init();
    vmalloc_boot_init();
}

}  // namespace host

}  // namespace varnu
