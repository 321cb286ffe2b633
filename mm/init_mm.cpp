// The kernel's own address space: no regions, the kernel page directory, the MMU context id
// 0 that kernel translations carry, and the active count the context code keeps at 1 for it.
#include <varnu/mm_region.h>

#include <asm/mmu.h>

namespace varnu {

mm_struct init_mm = {
    .mmap = nullptr,
    .mm_rb = {nullptr},
    .task_size = 0xc0000000ul,
    .pgd = kernel_page_dir,
    .mm_users = {2},
    .mm_count = {1},
    .mmap_sem = __RWSEM_INITIALIZER(init_mm.mmap_sem),
    .mmlist = {&init_mm.mmlist, &init_mm.mmlist},
    .arg_lock = {0},
    .context_id = 0,
};

}  // namespace varnu
