// PLACEHOLDER for services that the e500 MMU (arch/powerpc/mm), asynchronous I/O (fs/aio),
// the virtual memory manager (mm/mmap) and the file subsystem own, which the address-space
// lifecycle calls. Weak, so that each owner's definition replaces its line here; until then
// each does the least: without the MMU's page directories no user address space can be
// made (mm_alloc reports none), no address space has asynchronous I/O contexts or regions
// yet, and file records carry no count, so there is nothing to release.
#include "fork_internal.h"

namespace varnu {

__attribute__((weak)) u32* pgd_alloc(mm_struct* mm) { return nullptr; }
__attribute__((weak)) void pgd_free(mm_struct* mm, u32* pgd) {}
__attribute__((weak)) int mmu_context_init_new(task_struct* task, mm_struct* mm) { return 0; }
__attribute__((weak)) void mmu_context_destroy(mm_struct* mm) {}
__attribute__((weak)) void exit_aio(mm_struct* mm) {}
__attribute__((weak)) void exit_mmap(mm_struct* mm) {}
__attribute__((weak)) file* get_file(file* f) { return f; }
__attribute__((weak)) bool get_file_rcu(file* f) { return true; }
__attribute__((weak)) void fput(file* f) {}

}  // namespace varnu
