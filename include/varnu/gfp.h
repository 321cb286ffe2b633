// Allocation flags and the page-level allocation calls.
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr unsigned PAGE_SHIFT = 12;
constexpr unsigned long PAGE_SIZE = 1UL << PAGE_SHIFT;
constexpr unsigned long PAGE_MASK = ~(PAGE_SIZE - 1);

constexpr gfp_t GFP_DMA = 0x1;
constexpr gfp_t __GFP_DMA = 0x1;
constexpr gfp_t __GFP_HIGHMEM = 0x2;
constexpr gfp_t __GFP_DMA32 = 0x4;
constexpr gfp_t __GFP_MOVABLE = 0x8;
constexpr gfp_t __GFP_RECLAIMABLE = 0x10;
constexpr gfp_t __GFP_HIGH = 0x20;
constexpr gfp_t __GFP_IO = 0x40;
constexpr gfp_t __GFP_FS = 0x80;
constexpr gfp_t __GFP_ZERO = 0x100;
constexpr gfp_t __GFP_ATOMIC = 0x200;
constexpr gfp_t __GFP_DIRECT_RECLAIM = 0x400;
constexpr gfp_t __GFP_KSWAPD_RECLAIM = 0x800;
constexpr gfp_t __GFP_RECLAIM = 0xc00;
constexpr gfp_t __GFP_WRITE = 0x1000;
constexpr gfp_t __GFP_NOWARN = 0x2000;
constexpr gfp_t __GFP_RETRY_MAYFAIL = 0x4000;
constexpr gfp_t __GFP_NOFAIL = 0x8000;
constexpr gfp_t __GFP_NORETRY = 0x10000;
constexpr gfp_t __GFP_MEMALLOC = 0x20000;
constexpr gfp_t __GFP_COMP = 0x40000;
constexpr gfp_t __GFP_NOMEMALLOC = 0x80000;
constexpr gfp_t __GFP_HARDWALL = 0x100000;
constexpr gfp_t __GFP_THISNODE = 0x200000;
constexpr gfp_t __GFP_ACCOUNT = 0x400000;
// Only bits 0 to 22 mean anything.
constexpr gfp_t __GFP_BITS_MASK = 0x7fffff;

constexpr gfp_t GFP_NOWAIT = 0x800;
constexpr gfp_t GFP_NOIO = 0xc00;
constexpr gfp_t GFP_ATOMIC = 0xa20;
constexpr gfp_t GFP_NOFS = 0xc40;
constexpr gfp_t GFP_KERNEL = 0xcc0;
constexpr gfp_t GFP_KERNEL_ACCOUNT = 0x400cc0;
constexpr gfp_t GFP_USER = 0x100cc0;
constexpr gfp_t GFP_HIGHUSER = 0x100cc2;
constexpr gfp_t GFP_HIGHUSER_MOVABLE = 0x100cca;
constexpr gfp_t GFP_TRANSHUGE_LIGHT = 0x1c20ca;
constexpr gfp_t GFP_TRANSHUGE = 0x1c24ca;

inline bool gfpflags_allow_blocking(gfp_t flags) { return flags & __GFP_DIRECT_RECLAIM; }

// Every request is masked with this first: until scheduling works, no request may reclaim,
// wake the page-out thread, start I/O or call into file systems.
extern gfp_t gfp_boot_allowed_mask;
constexpr gfp_t GFP_BOOT_MASK = 0x7ff33f;

// Blocks of 2^order pages, as kernel addresses (0 on failure).
[[nodiscard]] unsigned long __get_free_pages(gfp_t flags, unsigned order);
[[nodiscard]] unsigned long get_zeroed_page(gfp_t flags);
inline unsigned long __get_free_page(gfp_t flags) { return __get_free_pages(flags, 0); }
void free_pages(unsigned long addr, unsigned order);
inline void free_page(unsigned long addr) { free_pages(addr, 0); }

// Exact byte sizes: the block is trimmed to the whole pages the size needs.
[[nodiscard]] void* alloc_pages_exact(size_t size, gfp_t flags);
[[nodiscard]] void* alloc_pages_exact_node(int nid, size_t size, gfp_t flags);
void free_pages_exact(void* addr, size_t size);

}  // namespace varnu
