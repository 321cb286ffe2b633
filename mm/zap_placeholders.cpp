// PLACEHOLDERS for population (populate_vma_page_range, __mm_populate), which is being
// written beside the page-table zap.
// Weak, so that each owner's definition replaces its line here; until then each does the
// least that keeps the callers honest.
#include <varnu/mm_unmap.h>

#include "zap_services.h"

namespace varnu {

// Nothing is populated ahead of the faults: the pages come in when touched.
__attribute__((weak)) long populate_vma_page_range(vm_area_struct* vma, unsigned long start, unsigned long end,
                                                   int* nonblocking)
{
    return 0;
}
__attribute__((weak)) int __mm_populate(unsigned long start, unsigned long len, int ignore_errors) { return 0; }

}  // namespace varnu
