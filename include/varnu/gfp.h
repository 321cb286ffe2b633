// Allocation flags and the page-level allocation calls.
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr unsigned PAGE_SHIFT = 12;
constexpr unsigned long PAGE_SIZE = 1UL << PAGE_SHIFT;
constexpr unsigned long PAGE_MASK = ~(PAGE_SIZE - 1);

constexpr gfp_t GFP_DMA = 0x1;
constexpr gfp_t __GFP_HIGHMEM = 0x2;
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
constexpr gfp_t __GFP_NOWARN = 0x2000;
constexpr gfp_t __GFP_NORETRY = 0x10000;
constexpr gfp_t __GFP_COMP = 0x40000;
constexpr gfp_t __GFP_ACCOUNT = 0x400000;

constexpr gfp_t GFP_NOWAIT = 0x800;
constexpr gfp_t GFP_NOIO = 0xc00;
constexpr gfp_t GFP_ATOMIC = 0xa20;
constexpr gfp_t GFP_NOFS = 0xc40;
constexpr gfp_t GFP_KERNEL = 0xcc0;
constexpr gfp_t GFP_KERNEL_ACCOUNT = 0x400cc0;
constexpr gfp_t GFP_USER = 0x100cc0;

inline bool gfpflags_allow_blocking(gfp_t flags) { return flags & __GFP_DIRECT_RECLAIM; }

// Blocks of 2^order pages, as kernel addresses (0 on failure).
[[nodiscard]] unsigned long __get_free_pages(gfp_t flags, unsigned order);
[[nodiscard]] unsigned long get_zeroed_page(gfp_t flags);
inline unsigned long __get_free_page(gfp_t flags) { return __get_free_pages(flags, 0); }
void free_pages(unsigned long addr, unsigned order);
inline void free_page(unsigned long addr) { free_pages(addr, 0); }

}  // namespace varnu
