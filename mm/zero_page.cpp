// The zero page: the frame every untouched anonymous read maps, never written. The host test
// platform takes one of its arena's frames instead (zero_page.cpp there).
#include <varnu/init.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_types.h>

namespace varnu {

__attribute__((aligned(4096))) unsigned char empty_zero_page[4096];

int zero_page_init()
{
    zero_pfn = page_to_pfn(virt_to_page(empty_zero_page));
    return 0;
}
early_initcall(zero_page_init);

}  // namespace varnu
