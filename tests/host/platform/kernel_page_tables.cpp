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
    // Pages never written stay holes of the file, which a forked child need not copy.
    static const char zero[4096] = {};
    for (size_t off = 0; off < bytes; off += 4096)
        if (memcmp(arena + off, zero, 4096) != 0)
            BUG_ON(pwrite(fd, arena + off, 4096, off_t(off)) != 4096);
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

namespace host {

void arena_unshare()
{
    if (arena_fd < 0)
        return;  // still private memory: a fork gave this process a copy
    char* arena = page_arena();
    size_t bytes = ARENA_PAGES * 4096;
    int fd = memfd_create("varnu-arena", 0);
    BUG_ON(fd < 0);
    BUG_ON(ftruncate(fd, off_t(bytes)) != 0);
    // In the kernel, file to file (reading through the mapping would fault in every page),
    // and only what was ever written: the holes read as zeros in the copy too.
    for (off_t data = lseek(arena_fd, 0, SEEK_DATA); data >= 0 && size_t(data) < bytes;
         data = lseek(arena_fd, data, SEEK_DATA)) {
        off_t hole = lseek(arena_fd, data, SEEK_HOLE);
        BUG_ON(hole <= data);
        loff_t in = data, out = data;
        while (in < hole) {
            ssize_t n = copy_file_range(arena_fd, &in, fd, &out, size_t(hole - in), 0);
            BUG_ON(n <= 0);
        }
        data = hole;
    }
    BUG_ON(mmap(arena, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != arena);
    // Every frame the window maps follows to the new file.
    for (size_t slot = 0; slot < host::VMALLOC_WINDOW_BYTES / SLOT_BYTES; slot++) {
        kpgd_t e = directory[slot];
        if (kpgd_none(e) || kpgd_bad(e))
            continue;
        for (unsigned long i = 0; i < SLOT_BYTES / 4096; i++) {
            unsigned long addr = window + slot * SLOT_BYTES + i * 4096;
            kpte_t pte = *kpte_offset(e, addr);
            if (!(pte & KPTE_PRESENT))
                continue;
            void* where = reinterpret_cast<void*>(addr);
            BUG_ON(mmap(where, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, off_t((pte >> 12) * 4096)) !=
                   where);
        }
    }
    close(arena_fd);
    arena_fd = fd;
}

}  // namespace host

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
