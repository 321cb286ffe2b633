// The zero page on the host: the arena stands for physical memory, so the zero page is one of
// its frames, taken when a test calls zero_page_init.
#include <varnu/bug.h>
#include <varnu/gfp.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_types.h>
#include <varnu/page-flags.h>

namespace varnu {

int zero_page_init()
{
    page* pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
    BUG_ON(!pg);
    SetPageReserved(pg);
    zero_pfn = page_to_pfn(pg);
    return 0;
}

}  // namespace varnu
