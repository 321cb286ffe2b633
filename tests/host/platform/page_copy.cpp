// Host stand-in for the architecture's clears and copies of user pages (dcbz loops on the
// e500): plain memory operations over the arena.
#include <string.h>

#include <asm/cacheflush.h>
#include <varnu/mm_types.h>
#include <varnu/page-flags.h>

namespace varnu {

void clear_user_page(void* addr, unsigned long, page*)
{
    memset(addr, 0, 4096);
}

void copy_page_for_user(void* to, const void* from, unsigned long, page*)
{
    memcpy(to, from, 4096);
}

// flush_dcache_page's stand-in is in cacheflush.cpp.

}  // namespace varnu
