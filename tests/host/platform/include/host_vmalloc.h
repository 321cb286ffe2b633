// Host stand-in for the kernel page tables under the vmalloc window.
//
// The window is a reserved range of host address space; the "directory" has one slot per
// 4 MiB of it and tables are host allocations. Setting a present entry really maps the arena
// frame it names at that address (the arena is turned into shared memory on first use, so a
// frame can appear at two addresses), clearing it makes the page inaccessible again: writes
// through a vmalloc address land in the page that vmalloc_to_page names.
#pragma once

#include <stddef.h>

namespace varnu::host {

constexpr unsigned long VMALLOC_WINDOW_BYTES = 256ul << 20;

// Reserves the window (once), points high_memory and ioremap_bot at it and runs the boot
// initialisation of the area allocator (once). Returns the window's first address.
unsigned long vmalloc_boot_once();

// For binaries that boot the object allocator afresh for every test: forgets the areas of
// the last boot (their records went with the old caches) and boots the area allocator again;
// before_init runs just before the boot initialisation (to register early areas).
void vmalloc_reboot(void (*before_init)() = nullptr);

// In a process just forked: the arena, shared with the parent once it is shared memory,
// becomes this process's own copy, at the same addresses in the arena and in the window.
void arena_unshare();

// Kernel TLB flushes seen, and the range of the last one.
extern unsigned long tlb_flushes;
extern unsigned long tlb_flush_start, tlb_flush_end;
// Page tables allocated for the window.
extern unsigned long page_tables;

}  // namespace varnu::host
