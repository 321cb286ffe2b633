// PLACEHOLDERS for the services of mm/zap_services.h that subsystems being written beside
// the page-table zap provide: the reverse mapping (page_dup_rmap, page_remove_rmap,
// __anon_vma_prepare), the read-write semaphores (down_write_killable, downgrade_write),
// population (populate_vma_page_range, __mm_populate) and page-fault handling (zero_pfn).
// Weak, so that each owner's definition replaces its line here; until then each does the
// least that keeps the callers honest.
#include <varnu/mm_unmap.h>

#include "zap_services.h"

namespace varnu {

// No zero page is mapped yet: no frame is the zero page's.
__attribute__((weak)) unsigned long zero_pfn = ~0ul;

// Map counts only: there are no reverse-map statistics yet.
__attribute__((weak)) void page_dup_rmap(page* p, bool compound) { atomic_inc(&p->_mapcount); }
__attribute__((weak)) void page_remove_rmap(page* p, bool compound) { atomic_dec(&p->_mapcount); }

namespace {
// Stands for the anon_vma of every region: the anon_vma placeholders never look inside it.
long placeholder_anon_vma_word;
}  // namespace

__attribute__((weak)) int __anon_vma_prepare(vm_area_struct* vma)
{
    vma->anon_vma = reinterpret_cast<struct anon_vma*>(&placeholder_anon_vma_word);
    return 0;
}

// No signal can be pending yet, so the wait is never interrupted.
__attribute__((weak)) int down_write_killable(rw_semaphore* sem)
{
    down_write(sem);
    return 0;
}
// Gives the write lock up and takes it for reading: on one processor with nothing else
// taking mmap_sem meanwhile, the same as a downgrade.
__attribute__((weak)) void downgrade_write(rw_semaphore* sem)
{
    up_write(sem);
    down_read(sem);
}

// Nothing is populated ahead of the faults: the pages come in when touched.
__attribute__((weak)) long populate_vma_page_range(vm_area_struct* vma, unsigned long start, unsigned long end,
                                                   int* nonblocking)
{
    return 0;
}
__attribute__((weak)) int __mm_populate(unsigned long start, unsigned long len, int ignore_errors) { return 0; }

}  // namespace varnu
