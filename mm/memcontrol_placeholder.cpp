// The control groups' answers to control-group writeback: the states by id and of a task, and
// the memory controller's view of pages and of a writeback context's group.
//
// PLACEHOLDER until the control groups and the memory controller are built (include/varnu/
// cgroup.h, include/varnu/memcontrol.h): there is no state to find, every page and task
// belongs to the root groups and no group has pages.
#include <varnu/cgroup.h>
#include <varnu/memcontrol.h>

namespace varnu {

cgroup_subsys memory_cgrp_subsys = {.name = "memory"};

cgroup_subsys_state* css_from_id(int id, cgroup_subsys* ss)
{
    return nullptr;
}

cgroup_subsys_state* task_get_css(task_struct* task, cgroup_subsys* ss)
{
    return nullptr;
}

cgroup_subsys_state* mem_cgroup_css_from_page(page* p)
{
    return nullptr;
}

void mem_cgroup_wb_stats(bdi_writeback* wb, unsigned long* pfilepages, unsigned long* pheadroom,
                         unsigned long* pdirty, unsigned long* pwriteback)
{
    *pfilepages = *pheadroom = *pdirty = *pwriteback = 0;
}

}  // namespace varnu
