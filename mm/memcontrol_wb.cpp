// What control-group writeback asks of the memory controller: memory groups by id and of a
// task, the group a page is charged to, and the page figures of a writeback context's group.
#include <varnu/backing-dev-types.h>
#include <varnu/sched.h>

#include "memcontrol_internal.h"

namespace varnu {

cgroup_subsys_state* css_from_id(int id, cgroup_subsys* ss)
{
    return id > 0 ? static_cast<cgroup_subsys_state*>(idr_find(&ss->css_idr, unsigned(id))) : nullptr;
}

cgroup_subsys_state* task_get_css(task_struct* task, cgroup_subsys* ss)
{
    rcu_read_lock();
    cgroup_subsys_state* css;
    for (;;) {
        css = task_css(task, ss->id);
        // A state on its way out is replaced by the task's next one: look again.
        if (!css || css_tryget(css))
            break;
        cond_resched();
    }
    rcu_read_unlock();
    return css;
}

cgroup_subsys_state* mem_cgroup_css_from_page(page* p)
{
    mem_cgroup* memcg = page_memcg(p);
    if (!memcg || !cgroup_subsys_on_dfl(&memory_cgrp_subsys))
        memcg = root_mem_cgroup;
    return memcg ? &memcg->css : nullptr;
}

void mem_cgroup_wb_stats(bdi_writeback* wb, unsigned long* pfilepages, unsigned long* pheadroom,
                         unsigned long* pdirty, unsigned long* pwriteback)
{
    mem_cgroup* memcg = wb->memcg_css ? mem_cgroup_from_css(wb->memcg_css) : nullptr;
    *pfilepages = *pdirty = *pwriteback = 0;
    *pheadroom = PAGE_COUNTER_MAX;
    if (!memcg)
        return;
    // Exact values: the pending deltas of the one processor added to the totals.
    auto exact = [memcg](int item) {
        long x = atomic_read(&memcg->vmstats[item]) + memcg->vmstats_percpu.stat[item];
        return x < 0 ? 0UL : static_cast<unsigned long>(x);
    };
    *pdirty = exact(NR_FILE_DIRTY);
    *pwriteback = exact(NR_WRITEBACK);
    *pfilepages = exact(NR_INACTIVE_FILE) + exact(NR_ACTIVE_FILE);
    for (mem_cgroup* mi = memcg; parent_mem_cgroup(mi); mi = parent_mem_cgroup(mi)) {
        unsigned long ceiling = min(READ_ONCE(mi->memory.max), READ_ONCE(mi->high));
        unsigned long used = page_counter_read(&mi->memory);
        *pheadroom = min(*pheadroom, ceiling - min(ceiling, used));
    }
}

}  // namespace varnu
