// The swap cache's release helpers for pages whose page-table mappings are being torn down:
// a page that only the swap cache still keeps gives up its swap slot before its references
// are dropped, so that the slot does not outlive the last user.
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/swap.h>

namespace varnu {

void free_swap_cache(page* p)
{
    // Only without sleeping: the callers tear page tables down under their locks.
    if (PageSwapCache(p) && !page_mapped(p) && trylock_page(p)) {
        (void)try_to_free_swap(p);
        unlock_page(p);
    }
}

void free_page_and_swap_cache(page* p)
{
    free_swap_cache(p);
    put_page(p);
}

void free_pages_and_swap_cache(page** pages, int nr)
{
    // Pages still queued for the lists hold a vector reference that would keep them alive.
    lru_add_drain();
    for (int i = 0; i < nr; i++)
        free_swap_cache(pages[i]);
    release_pages(pages, nr);
}

}  // namespace varnu
