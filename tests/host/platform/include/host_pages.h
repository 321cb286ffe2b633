// Host stand-in for physical memory: an arena of host pages with one descriptor each, so that
// page <-> address conversions and page allocation work in host tests.
#pragma once

#include <stddef.h>

namespace varnu {
struct page;
}

namespace varnu::host {

constexpr size_t ARENA_PAGES = 1024;

// The arena's first byte and the descriptor of its first page (frame 0 of mem_map).
char* page_arena();
// Pages handed out by alloc_pages and not yet freed.
long pages_live();

}  // namespace varnu::host
