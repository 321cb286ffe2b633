// Host stand-in of the memory controller's answers to control-group writeback and of the
// writeback contexts of memory groups; see host_memcg.h. It replaces
// mm/memcontrol_wb.cpp and mm/cgwb_placeholder.cpp in the folders that ask for it
// (CMakeLists.txt: VARNU_STANDIN_USERS_memcg).
//
// A group's context is made as the controller makes one: a context of the group's device
// with its own reference count (the registry holds the first reference), registered, on the
// device's wb_list, serving the group.
#include <host_memcg.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <varnu/backing-dev.h>
#include <varnu/bitops.h>
#include <varnu/memcontrol.h>
#include <varnu/slab.h>

#include "../../../mm/backing_dev.h"

namespace varnu {

namespace host {

cgroup_subsys_state* current_memcg;

namespace {

struct group {
    cgroup_subsys_state css;
    unsigned long dirty;
};

std::vector<std::unique_ptr<group>> groups;
std::map<page*, cgroup_subsys_state*> charges;
std::map<std::pair<backing_dev_info*, int>, bdi_writeback*> contexts;
std::vector<bdi_writeback*> killed;
int made;

group* group_of(cgroup_subsys_state* css)
{
    for (auto& g : groups)
        if (&g->css == css)
            return g.get();
    return nullptr;
}

// The registry's reference is the last to go, at the end of the case.
void context_released(percpu_ref*) {}

}  // namespace

cgroup_subsys_state* memcg_create(int id)
{
    auto g = std::make_unique<group>();
    refcount_set(&g->css.refcnt, 1);
    g->css.flags = CSS_ONLINE;
    g->css.id = id;
    groups.push_back(std::move(g));
    return &groups.back()->css;
}

void memcg_kill(cgroup_subsys_state* css)
{
    css->flags = (css->flags & ~CSS_ONLINE) | CSS_KILLED;
}

void memcg_charge(page* p, cgroup_subsys_state* css)
{
    if (css)
        charges[p] = css;
    else
        charges.erase(p);
}

void memcg_set_dirty(cgroup_subsys_state* css, unsigned long dirty)
{
    group_of(css)->dirty = dirty;
}

bdi_writeback* memcg_wb_of(backing_dev_info* bdi, cgroup_subsys_state* css)
{
    auto it = contexts.find({bdi, css->id});
    return it == contexts.end() ? nullptr : it->second;
}

int memcg_wbs_made()
{
    return made;
}

void memcg_reset()
{
    for (auto& [key, wb] : contexts)
        killed.push_back(wb);
    for (bdi_writeback* wb : killed) {
        // Off its device's list and its flusher stopped (unless the device's unregistration
        // did that already); the last context lets the device go.
        wb_shutdown(wb);
        synchronize_rcu();
        percpu_ref_exit(&wb->refcnt);
        wb_exit(wb);
        kfree(wb);
    }
    killed.clear();
    contexts.clear();
    charges.clear();
    groups.clear();
    current_memcg = nullptr;
    memcg_on_dfl = io_on_dfl = false;
    made = 0;
}

}  // namespace host

cgroup_subsys_state* css_from_id(int id, cgroup_subsys* ss)
{
    for (auto& g : host::groups)
        if (g->css.id == id && ss == &memory_cgrp_subsys)
            return &g->css;
    return nullptr;
}

cgroup_subsys_state* task_get_css(task_struct* task, cgroup_subsys* ss)
{
    cgroup_subsys_state* css = host::current_memcg;
    if (css)
        css_get(css);
    return css;
}

cgroup_subsys_state* mem_cgroup_css_from_page(page* p)
{
    auto it = host::charges.find(p);
    return it == host::charges.end() ? nullptr : it->second;
}

void mem_cgroup_wb_stats(bdi_writeback* wb, unsigned long* pfilepages, unsigned long* pheadroom,
                         unsigned long* pdirty, unsigned long* pwriteback)
{
    host::group* g = wb->memcg_css ? host::group_of(wb->memcg_css) : nullptr;
    *pfilepages = *pheadroom = *pwriteback = 0;
    *pdirty = g ? g->dirty : 0;
}

bdi_writeback* wb_get_lookup(backing_dev_info* bdi, cgroup_subsys_state* memcg_css)
{
    if (!memcg_css)
        return &bdi->wb;
    // A killed context is out of the lookup: its group gets a new one.
    bdi_writeback* wb = host::memcg_wb_of(bdi, memcg_css);
    return wb && !percpu_ref_is_dying(&wb->refcnt) && wb_tryget(wb) ? wb : nullptr;
}

bdi_writeback* wb_get_create(backing_dev_info* bdi, cgroup_subsys_state* memcg_css, gfp_t gfp)
{
    if (bdi_writeback* wb = wb_get_lookup(bdi, memcg_css))
        return wb;
    auto* wb = static_cast<bdi_writeback*>(kzalloc(sizeof(bdi_writeback), gfp));
    if (!wb)
        return nullptr;
    if (wb_init(wb, bdi, 1, gfp)) {
        kfree(wb);
        return nullptr;
    }
    if (percpu_ref_init(&wb->refcnt, host::context_released, PERCPU_REF_INIT_ATOMIC, gfp)) {
        wb_exit(wb);
        kfree(wb);
        return nullptr;
    }
    wb->memcg_css = memcg_css;
    set_bit(WBS_REGISTERED_BIT, &wb->state);
    list_push_back_rcu(&wb->bdi_node, &bdi->wb_list);
    // A killed context of the group is kept until the end of the case, as its holders keep it.
    if (bdi_writeback* old = host::memcg_wb_of(bdi, memcg_css))
        host::killed.push_back(old);
    host::contexts[{bdi, memcg_css->id}] = wb;
    host::made++;
    wb_get(wb);
    return wb;
}

void wb_memcg_offline(cgroup_subsys_state* memcg_css) {}

void wb_blkcg_offline(cgroup_subsys_state* blkcg_css) {}

}  // namespace varnu
