// What control-group writeback asks of the memory controller: memory groups by id and of a
// task, the group a page is charged to, the page figures and the dirty-limit domain of a
// writeback context's group, and the foreign contexts a group dirtied pages under.
//
// A page dirtied by one group on an inode another group owns counts on the owner's context,
// so that the dirtier's own throttle cannot write it. The dirtier remembers up to four such
// contexts (device id, owner's id, when); when it is throttled, it asks for writeback of
// those it dirtied under within the dirty-expire interval, one request per record at a time.
#include <varnu/backing-dev.h>
#include <varnu/dirty_limits.h>
#include <varnu/jiffies.h>
#include <varnu/sched.h>
#include <varnu/writeback.h>

#include "memcontrol_internal.h"

namespace varnu {

// The foreign-dirty test of <varnu/memcontrol.h> compares a group's record with its state.
static_assert(__builtin_offsetof(mem_cgroup, css) == 0);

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

wb_domain* mem_cgroup_wb_domain(bdi_writeback* wb)
{
    mem_cgroup* memcg = wb->memcg_css ? mem_cgroup_from_css(wb->memcg_css) : nullptr;
    if (!memcg || !memcg->css.parent)
        return nullptr;
    return &memcg->cgwb_domain;
}

namespace {

// The dirty-expire interval in ticks: a foreign record older than that has been written by
// the owner's own periodic writeback already.
u64 dirty_expire_ticks() { return __msecs_to_jiffies(unsigned(dirty_expire_interval) * 10); }

}  // namespace

void mem_cgroup_track_foreign_dirty_slowpath(page* p, bdi_writeback* wb)
{
    mem_cgroup* memcg = page_memcg(p);
    const u64 bdi_id = wb->bdi->id;
    const int memcg_id = wb->memcg_css->id;
    const u64 now = get_jiffies_64();
    // A busy dirtier refreshes its record only now and then: often enough to stay within
    // the expire interval, rarely enough to cost nothing per page.
    const u64 update_intv = min<u64>(HZ, dirty_expire_ticks() / 8);

    memcg_cgwb_frn* oldest = nullptr;
    u64 oldest_at = now;
    for (memcg_cgwb_frn& frn : memcg->cgwb_frn) {
        if (frn.bdi_id == bdi_id && frn.memcg_id == memcg_id) {
            if (s64(frn.at - (now - update_intv)) < 0)
                frn.at = now;
            return;
        }
        // A record whose flush is still in flight keeps its completion: it is not reused.
        if (s64(frn.at - oldest_at) < 0 && atomic_read(&frn.done.count) == 1) {
            oldest = &frn;
            oldest_at = frn.at;
        }
    }
    if (oldest) {
        // Racing writers may each take the slot: either record is as good.
        oldest->bdi_id = bdi_id;
        oldest->memcg_id = memcg_id;
        oldest->at = now;
    }
}

void mem_cgroup_flush_foreign(bdi_writeback* wb)
{
    mem_cgroup* memcg = wb->memcg_css ? mem_cgroup_from_css(wb->memcg_css) : root_mem_cgroup;
    if (!memcg)
        return;
    const u64 now = get_jiffies_64();
    const u64 intv = dirty_expire_ticks();
    for (memcg_cgwb_frn& frn : memcg->cgwb_frn) {
        // Only recent records, and one request per record at a time: a flush that has not
        // finished yet is not asked for again.
        if (s64(frn.at - (now - intv)) > 0 && atomic_read(&frn.done.count) == 1) {
            frn.at = 0;
            (void)cgroup_writeback_by_ids(frn.bdi_id, frn.memcg_id, 0, CAUSE_FOREIGN_FLUSH, &frn.done);
        }
    }
}

}  // namespace varnu
