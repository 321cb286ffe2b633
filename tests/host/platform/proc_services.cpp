// Host stand-ins for the e500 MMU contexts (see host_proc_services.h).
#include <host_proc_services.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/mm_region.h>
#include <varnu/slab.h>

namespace varnu::host {

long mmu_contexts_live;

bool mmu_context_fail;

}  // namespace varnu::host

namespace varnu {

int mmu_context_init_new(task_struct* task, mm_struct* mm)
{
    if (host::mmu_context_fail)
        return -ENOMEM;
    mm->context_id = -1;
    mm->context_active = 0;
    host::mmu_contexts_live++;
    return 0;
}

void mmu_context_destroy(mm_struct* mm)
{
    host::mmu_contexts_live--;
}

}  // namespace varnu
