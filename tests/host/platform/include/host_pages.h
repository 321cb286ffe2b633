// Host stand-in for physical memory: an arena of host pages run by the kernel's page
// allocator, so that page <-> address conversions and page allocation work in host tests.
#pragma once

#include <stddef.h>

namespace varnu {
struct page;
}

namespace varnu::host {

// 32 MiB: one Normal zone of 8192 frames, enough for mobility grouping to be on.
constexpr size_t ARENA_PAGES = 8192;

// The arena's first byte (frame 0).
char* page_arena();
// Pages allocated and not yet freed (counted in pages, not blocks).
long pages_live();
// Boots the page allocator afresh over `ram_pages` frames of RAM from frame 0: zone sizing,
// the memory map, and with `hand_over` (at most ARENA_PAGES frames) every frame handed to
// the buddy lists, then the per-CPU lists and the watermarks. Allocations made before are
// forgotten. The first allocation boots the arena as RAM on its own.
void pages_boot(unsigned long ram_pages, bool hand_over);

}  // namespace varnu::host
