// The memory controller: the group records and their life cycle, the lookups other code
// uses, charging and uncharging with the per-CPU stock, the batched statistics and the
// memory events, protection, limits and the OOM situation of a group.
//
// Locking: the charge fast path takes no lock (the stock is per CPU with interrupts off, the
// counters are atomic). memcg_oom_lock guards every group's oom_lock flag; memcg_max_mutex
// serialises the first version's limit changes; the drain of all stocks is only try-locked.
#include <varnu/memcontrol.h>

#include <varnu/backing-dev.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/idr.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_region.h>
#include <varnu/oom.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/swap.h>
#include <varnu/swap_cgroup.h>
#include <varnu/vmscan.h>

#include "../kernel/cgroup/cgroup-internal.h"
#include "memcontrol_internal.h"

namespace varnu {

mem_cgroup* root_mem_cgroup;
static_key memory_cgrp_subsys_enabled_key = STATIC_KEY_INIT_TRUE;
memcg_stock_pcp memcg_stock;
DEFINE_MUTEX(memcg_max_mutex);
DEFINE_SPINLOCK(memcg_oom_lock);

namespace {

idr mem_cgroup_idr = IDR_INIT;
DEFINE_MUTEX(percpu_charge_mutex);
constinit wait_queue_head memcg_oom_waitq = wait_queue_head_init(memcg_oom_waitq);

// The groups over their soft limit, by excess (one node), with the largest cached.
struct soft_limit_tree {
    rb_root tree;
    rb_node* rb_rightmost;
    spinlock lock;
};
soft_limit_tree soft_limit_tree_node0 = {{nullptr}, nullptr, {0}};

void mem_cgroup_remove_exceeded(mem_cgroup_per_node* mz, soft_limit_tree* mctz);

constexpr unsigned long MEMCG_THRESHOLD_EVENTS_TARGET = 128;
constexpr unsigned long MEMCG_SOFTLIMIT_EVENTS_TARGET = 1024;


// The unified hierarchy was mounted with "memory_localevents".
bool local_events_only(mem_cgroup* memcg)
{
    cgroup* cgrp = memcg->css.cgroup;
    return cgrp && cgrp->root && (cgrp->root->flags & CGRP_ROOT_MEMORY_LOCAL_EVENTS);
}

mem_cgroup* css_memcg(cgroup_subsys_state* css) { return mem_cgroup_from_css(css); }

void init_counters(mem_cgroup* memcg, mem_cgroup* parent)
{
    page_counter_init(&memcg->memory, parent ? &parent->memory : nullptr);
    page_counter_init(&memcg->swap, parent ? &parent->swap : nullptr);
    page_counter_init(&memcg->memsw, parent ? &parent->memsw : nullptr);
    page_counter_init(&memcg->kmem, parent ? &parent->kmem : nullptr);
    page_counter_init(&memcg->tcpmem, parent ? &parent->tcpmem : nullptr);
}

void high_work_func(work_item* work)
{
    mem_cgroup* memcg = container_of(work, &mem_cgroup::high_work);
    reclaim_high(memcg, MEMCG_CHARGE_BATCH, GFP_KERNEL);
}

void mem_cgroup_free(mem_cgroup* memcg);

}  // namespace

// ---- records and life cycle ----

namespace {

void mem_cgroup_id_remove(mem_cgroup* memcg)
{
    if (memcg->id > 0) {
        idr_remove(&mem_cgroup_idr, unsigned(memcg->id));
        memcg->id = 0;
    }
}

}  // namespace

void mem_cgroup_id_get_many(mem_cgroup* memcg, unsigned n) { refcount_add(n, &memcg->id_ref); }

mem_cgroup* mem_cgroup_id_get_online(mem_cgroup* memcg)
{
    while (!refcount_inc_not_zero(&memcg->id_ref)) {
        // The root's id is never released.
        if (WARN_ON_ONCE(memcg == root_mem_cgroup))
            break;
        memcg = parent_mem_cgroup(memcg);
        if (!memcg)
            memcg = root_mem_cgroup;
    }
    return memcg;
}

void mem_cgroup_id_put_many(mem_cgroup* memcg, unsigned n)
{
    while (n--) {
        if (refcount_dec_and_test(&memcg->id_ref)) {
            mem_cgroup_id_remove(memcg);
            // The reference the online group took for its id.
            css_put(&memcg->css);
            return;
        }
    }
}

namespace {

mem_cgroup* mem_cgroup_alloc()
{
    auto* memcg = static_cast<mem_cgroup*>(kzalloc(sizeof(mem_cgroup), GFP_KERNEL));
    if (!memcg)
        return ERR_PTR<mem_cgroup>(-ENOMEM);
    int id = idr_alloc(&mem_cgroup_idr, nullptr, 1, MEM_CGROUP_ID_MAX, GFP_KERNEL);
    if (id < 0) {
        kfree(memcg);
        return ERR_PTR<mem_cgroup>(id);
    }
    memcg->id = id;
    auto* pn = static_cast<mem_cgroup_per_node*>(kzalloc(sizeof(mem_cgroup_per_node), GFP_KERNEL));
    if (!pn) {
        mem_cgroup_id_remove(memcg);
        kfree(memcg);
        return ERR_PTR<mem_cgroup>(-ENOMEM);
    }
    if (wb_domain_init(&memcg->cgwb_domain, GFP_KERNEL)) {
        kfree(pn);
        mem_cgroup_id_remove(memcg);
        kfree(memcg);
        return ERR_PTR<mem_cgroup>(-ENOMEM);
    }
    lruvec_lists_init(&pn->lruvec_own);
    pn->memcg = memcg;
    memcg->nodeinfo[0] = pn;
    INIT_WORK(&memcg->high_work, high_work_func);
    memcg->last_scanned_node = 1;
    list_init(&memcg->oom_notify);
    list_init(&memcg->event_list);
    list_init(&memcg->cgwb_list);
    list_init(&memcg->kmem_caches);
    spin_lock_init(&memcg->move_lock);
    spin_lock_init(&memcg->event_list_lock);
    mutex_init(&memcg->thresholds_lock);
    vmpressure_init(&memcg->vmpressure);
    memcg->kmemcg_id = -1;
    memcg->socket_pressure = jiffies;
    init_waitqueue_head(&memcg->cgwb_frn_waitq);
    for (memcg_cgwb_frn& frn : memcg->cgwb_frn)
        frn.done = {ATOMIC_INIT(1), &memcg->cgwb_frn_waitq};
    (void)idr_replace(&mem_cgroup_idr, memcg, unsigned(memcg->id));
    return memcg;
}

cgroup_subsys_state* mem_cgroup_css_alloc(cgroup_subsys_state* parent_css)
{
    mem_cgroup* parent = css_memcg(parent_css);
    mem_cgroup* memcg = mem_cgroup_alloc();
    if (IS_ERR(memcg))
        return ERR_PTR<cgroup_subsys_state>(PTR_ERR(memcg));
    memcg->high = PAGE_COUNTER_MAX;
    memcg->soft_limit = PAGE_COUNTER_MAX;
    if (parent) {
        memcg->swappiness = memcg_swappiness_of(parent);
        memcg->oom_kill_disable = parent->oom_kill_disable;
    }
    if (parent && parent->use_hierarchy) {
        memcg->use_hierarchy = true;
        init_counters(memcg, parent);
    } else {
        init_counters(memcg, nullptr);
        // A first-version child of a flat group that is not the root: its charges stop here.
        if (parent && parent != root_mem_cgroup)
            memory_cgrp_subsys.broken_hierarchy = true;
    }
    if (!parent) {
        root_mem_cgroup = memcg;
        return &memcg->css;
    }
    if (int err = memcg_online_kmem(memcg)) {
        mem_cgroup_free(memcg);
        return ERR_PTR<cgroup_subsys_state>(err);
    }
    memcg_sockets_group_created(memcg);
    return &memcg->css;
}

int mem_cgroup_css_online(cgroup_subsys_state* css)
{
    mem_cgroup* memcg = css_memcg(css);
    if (int err = memcg_alloc_shrinker_maps(memcg))
        return err;
    refcount_set(&memcg->id_ref, 1);
    css_get(css);
    return 0;
}

void mem_cgroup_css_offline(cgroup_subsys_state* css)
{
    mem_cgroup* memcg = css_memcg(css);
    memcg_event_offline(memcg);
    page_counter_set_min(&memcg->memory, 0);
    page_counter_set_low(&memcg->memory, 0);
    memcg_offline_kmem(memcg);
    wb_memcg_offline(css);
    drain_all_stock(memcg);
    mem_cgroup_id_put_many(memcg, 1);
}

void invalidate_reclaim_iterators(mem_cgroup* dead)
{
    auto clear = [dead](mem_cgroup* memcg) {
        mem_cgroup_per_node* pn = memcg->nodeinfo[0];
        for (mem_cgroup_reclaim_iter& it : pn->iter) {
            mem_cgroup* expected = dead;
            try_cmpxchg(&it.position, &expected, nullptr);
        }
    };
    mem_cgroup* memcg = dead;
    mem_cgroup* last = nullptr;
    for (; memcg; memcg = parent_mem_cgroup(memcg)) {
        clear(memcg);
        last = memcg;
    }
    // A flat first-version chain ends below the root: its walks start there too.
    if (last != root_mem_cgroup)
        clear(root_mem_cgroup);
}

void mem_cgroup_css_released(cgroup_subsys_state* css) { invalidate_reclaim_iterators(css_memcg(css)); }

void mem_cgroup_css_free(cgroup_subsys_state* css)
{
    mem_cgroup* memcg = css_memcg(css);
    // Foreign flushes still queued hold the group's completion counts.
    for (memcg_cgwb_frn& frn : memcg->cgwb_frn)
        wb_completion_wait(&frn.done);
    if (memcg != root_mem_cgroup)
        memcg_sockets_group_freed(memcg);
    vmpressure_cleanup(&memcg->vmpressure);
    cancel_work_sync(&memcg->high_work);
    mem_cgroup_remove_exceeded(memcg->nodeinfo[0], &soft_limit_tree_node0);
    memcg_free_kmem(memcg);
    memcg_free_shrinker_maps(memcg);
    mem_cgroup_free(memcg);
}

void mem_cgroup_css_reset(cgroup_subsys_state* css)
{
    mem_cgroup* memcg = css_memcg(css);
    (void)page_counter_set_max(&memcg->memory, PAGE_COUNTER_MAX);
    (void)page_counter_set_max(&memcg->swap, PAGE_COUNTER_MAX);
    (void)page_counter_set_max(&memcg->memsw, PAGE_COUNTER_MAX);
    (void)page_counter_set_max(&memcg->kmem, PAGE_COUNTER_MAX);
    (void)page_counter_set_max(&memcg->tcpmem, PAGE_COUNTER_MAX);
    page_counter_set_min(&memcg->memory, 0);
    page_counter_set_low(&memcg->memory, 0);
    memcg->high = PAGE_COUNTER_MAX;
    memcg->soft_limit = PAGE_COUNTER_MAX;
    // The dirty limit starts afresh from the unlimited group's threshold.
    memcg->cgwb_domain.dirty_limit = 0;
    memcg->cgwb_domain.dirty_limit_tstamp = jiffies;
}

void mem_cgroup_bind(cgroup_subsys_state* root_css)
{
    css_memcg(root_css)->use_hierarchy = on_dfl();
}

// Fold what is still pending into the totals of the group and its ancestors, so that no
// count is lost with the group: its statistics with its node record's, then its events.
void memcg_flush_percpu_vmstats(mem_cgroup* memcg)
{
    memcg_vmstats_percpu* pcp = &memcg->vmstats_percpu;
    for (int i = 0; i < MEMCG_NR_STAT; i++)
        if (long x = __atomic_exchange_n(&pcp->stat[i], 0L, __ATOMIC_RELAXED))
            for (mem_cgroup* mi = memcg; mi; mi = parent_mem_cgroup(mi))
                atomic_add(x, &mi->vmstats[i]);
    mem_cgroup_per_node* pn = memcg->nodeinfo[0];
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
        if (long x = __atomic_exchange_n(&pn->lruvec_stat_cpu[i], 0L, __ATOMIC_RELAXED))
            for (mem_cgroup* mi = memcg; mi; mi = parent_mem_cgroup(mi))
                atomic_add(x, &mi->nodeinfo[0]->lruvec_stat[i]);
}

void memcg_flush_percpu_vmevents(mem_cgroup* memcg)
{
    memcg_vmstats_percpu* pcp = &memcg->vmstats_percpu;
    for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
        if (unsigned long x = __atomic_exchange_n(&pcp->events[i], 0UL, __ATOMIC_RELAXED))
            for (mem_cgroup* mi = memcg; mi; mi = parent_mem_cgroup(mi))
                atomic_add(long(x), &mi->vmevents[i]);
}

void mem_cgroup_free(mem_cgroup* memcg)
{
    wb_domain_exit(&memcg->cgwb_domain);
    memcg_flush_percpu_vmstats(memcg);
    memcg_flush_percpu_vmevents(memcg);
    mem_cgroup_id_remove(memcg);
    kfree(memcg->nodeinfo[0]);
    kfree(memcg);
}

}  // namespace

// ---- lookups ----

void mem_cgroup_put(mem_cgroup* memcg)
{
    if (memcg)
        css_put(&memcg->css);
}

unsigned long mem_cgroup_size(mem_cgroup* memcg) { return page_counter_read(&memcg->memory); }

void mem_cgroup_effective_protection(mem_cgroup* memcg, unsigned long* emin, unsigned long* elow)
{
    if (mem_cgroup_disabled() || !memcg) {
        *emin = 0;
        *elow = 0;
        return;
    }
    *emin = READ_ONCE(memcg->memory.effective_min);
    *elow = READ_ONCE(memcg->memory.effective_low);
}

bool mem_cgroup_online(mem_cgroup* memcg)
{
    if (mem_cgroup_disabled() || !memcg)
        return true;
    return css_is_online(&memcg->css);
}

mem_cgroup* mem_cgroup_from_task(task_struct* task)
{
    if (!task)
        return nullptr;
    return css_memcg(task_css(task, memory_cgrp_id));
}

namespace {

// The group of the address space's owner, or nullptr for an address space without one;
// under RCU. The owner pointer is read once: it may change under the reader.
inline mem_cgroup* mm_owner_memcg(mm_struct* mm)
{
    task_struct* owner = mm ? rcu_dereference(mm->owner) : nullptr;
    return mem_cgroup_from_task(owner);
}

}  // namespace

mem_cgroup* get_mem_cgroup_from_mm(mm_struct* mm)
{
    if (mem_cgroup_disabled())
        return nullptr;
    rcu_read_lock();
    mem_cgroup* memcg;
    do {
        memcg = nullptr;
        if (mm && mm->owner)
            memcg = mem_cgroup_from_task(rcu_dereference(mm->owner));
        if (!memcg)
            memcg = root_mem_cgroup;
    } while (!css_tryget(&memcg->css));
    rcu_read_unlock();
    return memcg;
}

mem_cgroup* get_mem_cgroup_from_page(page* p)
{
    if (mem_cgroup_disabled())
        return nullptr;
    rcu_read_lock();
    mem_cgroup* memcg = page_memcg(p);
    if (!memcg || !css_tryget_online(&memcg->css))
        memcg = root_mem_cgroup;
    rcu_read_unlock();
    return memcg;
}

mem_cgroup* mem_cgroup_from_id(unsigned short id)
{
    return static_cast<mem_cgroup*>(idr_find(&mem_cgroup_idr, id));
}

lruvec* mem_cgroup_own_lruvec(pgdat* node, mem_cgroup* memcg)
{
    lruvec* lv = &memcg->nodeinfo[0]->lruvec_own;
    if (unlikely(lv->node != node))
        lv->node = node;
    return lv;
}

lruvec* mem_cgroup_lruvec(pgdat* node, mem_cgroup* memcg)
{
    if (mem_cgroup_disabled() || !memcg || memcg == root_mem_cgroup)
        return &node->node_lruvec;
    return mem_cgroup_own_lruvec(node, memcg);
}

mem_cgroup* lruvec_memcg(lruvec* lv)
{
    if (mem_cgroup_disabled())
        return nullptr;
    if (lv == &lv->node->node_lruvec)
        return root_mem_cgroup;
    return container_of(lv, &mem_cgroup_per_node::lruvec_own)->memcg;
}

namespace {

mem_cgroup_per_node* lruvec_pn(lruvec* lv)
{
    mem_cgroup* memcg = lruvec_memcg(lv);
    return memcg ? memcg->nodeinfo[0] : nullptr;
}

}  // namespace

mem_cgroup* lock_page_memcg(page* p)
{
    if (mem_cgroup_disabled())
        return nullptr;
    for (;;) {
        mem_cgroup* memcg = page_memcg(compound_head(p));
        if (!memcg || atomic_read(&memcg->moving_account) <= 0)
            return memcg;
        unsigned long flags = local_irq_save();
        spin_lock(&memcg->move_lock);
        if (memcg != page_memcg(compound_head(p))) {
            spin_unlock(&memcg->move_lock);
            local_irq_restore(flags);
            continue;
        }
        memcg->move_lock_task = current;
        memcg->move_lock_flags = flags;
        return memcg;
    }
}

void __unlock_page_memcg(mem_cgroup* memcg)
{
    if (memcg && memcg->move_lock_task == current) {
        unsigned long flags = memcg->move_lock_flags;
        memcg->move_lock_task = nullptr;
        memcg->move_lock_flags = 0;
        spin_unlock(&memcg->move_lock);
        local_irq_restore(flags);
    }
}

void unlock_page_memcg(page* p) { __unlock_page_memcg(page_memcg(compound_head(p))); }

bool mem_cgroup_is_descendant(mem_cgroup* memcg, mem_cgroup* root)
{
    if (root == memcg)
        return true;
    if (!root->use_hierarchy)
        return false;
    return cgroup_is_descendant(memcg->css.cgroup, root->css.cgroup);
}

bool mm_match_cgroup(mm_struct* mm, mem_cgroup* memcg)
{
    if (mem_cgroup_disabled() || !memcg)
        return true;
    rcu_read_lock();
    mem_cgroup* task_memcg = mm->owner ? mem_cgroup_from_task(rcu_dereference(mm->owner)) : nullptr;
    bool match = task_memcg && mem_cgroup_is_descendant(task_memcg, memcg);
    rcu_read_unlock();
    return match;
}

mem_cgroup* mem_cgroup_iter(mem_cgroup* root, mem_cgroup* prev, mem_cgroup_reclaim_cookie* reclaim)
{
    if (mem_cgroup_disabled())
        return nullptr;
    if (!root)
        root = root_mem_cgroup;
    if (!root->use_hierarchy && root != root_mem_cgroup) {
        if (prev)
            goto out;
        return root;
    }
    {
        rcu_read_lock();
        mem_cgroup_reclaim_iter* iter = nullptr;
        mem_cgroup* pos = nullptr;
        mem_cgroup* memcg = nullptr;
        if (reclaim) {
            iter = &root->nodeinfo[0]->iter[reclaim->priority];
            if (prev && reclaim->generation != iter->generation)
                goto out_unlock;
            for (;;) {
                pos = smp_load_acquire(&iter->position);
                if (!pos || css_tryget(&pos->css))
                    break;
                // A group on its way out: forget the position and read again.
                mem_cgroup* expected = pos;
                try_cmpxchg(&iter->position, &expected, nullptr);
            }
        } else {
            pos = prev;
        }
        {
            cgroup_subsys_state* css = pos ? &pos->css : nullptr;
            for (;;) {
                css = css_next_descendant_pre(css, &root->css);
                if (!css) {
                    // The end of the walk: a first call starts again so that it sees a group.
                    if (!prev)
                        continue;
                    break;
                }
                if (css == &root->css || css_tryget(css))
                    break;
            }
            memcg = css ? css_memcg(css) : nullptr;
        }
        if (reclaim) {
            mem_cgroup* expected = pos;
            try_cmpxchg(&iter->position, &expected, memcg);
            if (pos && pos != root)
                css_put(&pos->css);
            if (!memcg)
                iter->generation++;
            else if (!prev)
                reclaim->generation = iter->generation;
        }
    out_unlock:
        rcu_read_unlock();
        if (prev && prev != root)
            css_put(&prev->css);
        return memcg;
    }
out:
    if (prev && prev != root)
        css_put(&prev->css);
    return nullptr;
}

void mem_cgroup_iter_break(mem_cgroup* root, mem_cgroup* prev)
{
    if (!root)
        root = root_mem_cgroup;
    if (prev && prev != root)
        css_put(&prev->css);
}

// ---- statistics and events ----

void __mod_memcg_state(mem_cgroup* memcg, int item, long delta)
{
    if (mem_cgroup_disabled() || !memcg)
        return;
    long x = delta + memcg->vmstats_percpu.stat[item];
    if (x > long(MEMCG_CHARGE_BATCH) || x < -long(MEMCG_CHARGE_BATCH)) {
        memcg->vmstats_local.stat[item] += x;
        for (mem_cgroup* mi = memcg; mi; mi = parent_mem_cgroup(mi))
            atomic_add(x, &mi->vmstats[item]);
        x = 0;
    }
    memcg->vmstats_percpu.stat[item] = x;
}

void __count_memcg_events(mem_cgroup* memcg, vm_event_item item, unsigned long count)
{
    if (mem_cgroup_disabled() || !memcg)
        return;
    unsigned long x = count + memcg->vmstats_percpu.events[item];
    if (x > MEMCG_CHARGE_BATCH) {
        memcg->vmstats_local.events[item] += x;
        for (mem_cgroup* mi = memcg; mi; mi = parent_mem_cgroup(mi))
            atomic_add(long(x), &mi->vmevents[item]);
        x = 0;
    }
    memcg->vmstats_percpu.events[item] = x;
}

void __mod_lruvec_state(lruvec* lv, node_stat_item item, long delta)
{
    mod_node_page_state(lv->node, item, delta);
    if (mem_cgroup_disabled())
        return;
    mem_cgroup_per_node* pn = lruvec_pn(lv);
    __mod_memcg_state(pn->memcg, item, delta);
    pn->lruvec_stat_local[item] += delta;
    long x = delta + pn->lruvec_stat_cpu[item];
    if (x > long(MEMCG_CHARGE_BATCH) || x < -long(MEMCG_CHARGE_BATCH)) {
        for (mem_cgroup* mi = pn->memcg; mi; mi = parent_mem_cgroup(mi))
            atomic_add(x, &mi->nodeinfo[0]->lruvec_stat[item]);
        x = 0;
    }
    pn->lruvec_stat_cpu[item] = x;
}

void count_memcg_event_mm(mm_struct* mm, vm_event_item item)
{
    if (mem_cgroup_disabled() || !mm)
        return;
    rcu_read_lock();
    if (mem_cgroup* memcg = mm_owner_memcg(mm))
        count_memcg_events(memcg, item, 1);
    rcu_read_unlock();
}

unsigned long memcg_page_state(mem_cgroup* memcg, int item)
{
    long x = atomic_read(&memcg->vmstats[item]);
    return x < 0 ? 0 : static_cast<unsigned long>(x);
}

unsigned long memcg_page_state_local(mem_cgroup* memcg, int item)
{
    long x = memcg->vmstats_local.stat[item];
    return x < 0 ? 0 : static_cast<unsigned long>(x);
}

unsigned long memcg_events(mem_cgroup* memcg, int event)
{
    return static_cast<unsigned long>(atomic_read(&memcg->vmevents[event]));
}

unsigned long memcg_events_local(mem_cgroup* memcg, int event) { return memcg->vmstats_local.events[event]; }

unsigned long lruvec_page_state_local(lruvec* lv, node_stat_item item)
{
    mem_cgroup_per_node* pn = lruvec_pn(lv);
    if (!pn)
        return node_page_state(lv->node, item);
    long x = pn->lruvec_stat_local[item];
    return x < 0 ? 0 : static_cast<unsigned long>(x);
}

namespace {

// A list size gone negative is an accounting fault somewhere else: reported once and reset,
// out of line, since the list operations call the update for every page.
__noinline long lru_size_underflow(lruvec* lv, int lru, long nr_pages, long size)
{
    WARN_ONCE(true, "%s(%p, %d, %d): lru_size %ld\n", "mem_cgroup_update_lru_size", lv, lru, int(nr_pages), size);
    return 0;
}

}  // namespace

void mem_cgroup_update_lru_size(lruvec* lv, int lru, int zid, long nr_pages)
{
    if (mem_cgroup_disabled())
        return;
    mem_cgroup_per_node* pn = lruvec_pn(lv);
    long* size = &pn->lru_zone_size[zid][lru];
    long v = *size;
    if (nr_pages < 0)
        v += nr_pages;
    if (v < 0)
        v = lru_size_underflow(lv, lru, nr_pages, v);
    if (nr_pages > 0)
        v += nr_pages;
    *size = v;
}

unsigned long mem_cgroup_get_zone_lru_size(lruvec* lv, int lru, int zone_idx)
{
    mem_cgroup_per_node* pn = lruvec_pn(lv);
    unsigned long size = 0;
    for (int zid = 0; zid <= zone_idx && zid < ZONE_COUNT; zid++)
        size += pn->lru_zone_size[zid][lru] > 0 ? static_cast<unsigned long>(pn->lru_zone_size[zid][lru]) : 0;
    return size;
}

void memcg_memory_event(mem_cgroup* memcg, memcg_event_item event)
{
    atomic_inc(&memcg->memory_events_local[event]);
    cgroup_file_notify(&memcg->events_local_file);
    do {
        atomic_inc(&memcg->memory_events[event]);
        cgroup_file_notify(&memcg->events_file);
        if (!on_dfl() || local_events_only(memcg))
            break;
        memcg = parent_mem_cgroup(memcg);
    } while (memcg && !mem_cgroup_is_root(memcg));
}

namespace {

unsigned long soft_limit_excess(mem_cgroup* memcg)
{
    unsigned long usage = page_counter_read(&memcg->memory);
    unsigned long limit = READ_ONCE(memcg->soft_limit);
    return usage > limit ? usage - limit : 0;
}

void __mem_cgroup_insert_exceeded(mem_cgroup_per_node* mz, soft_limit_tree* mctz, unsigned long new_usage_in_excess)
{
    if (mz->on_tree)
        return;
    mz->usage_in_excess = new_usage_in_excess;
    if (!mz->usage_in_excess)
        return;
    rb_node** p = &mctz->tree.node;
    rb_node* parent = nullptr;
    bool rightmost = true;
    while (*p) {
        parent = *p;
        mem_cgroup_per_node* mz_node = container_of(parent, &mem_cgroup_per_node::tree_node);
        if (mz->usage_in_excess < mz_node->usage_in_excess) {
            p = &(*p)->rb_left;
            rightmost = false;
        } else {
            p = &(*p)->rb_right;
        }
    }
    if (rightmost)
        mctz->rb_rightmost = &mz->tree_node;
    rb_link_node(&mz->tree_node, parent, p);
    rb_insert_color(&mz->tree_node, &mctz->tree);
    mz->on_tree = true;
}

void __mem_cgroup_remove_exceeded(mem_cgroup_per_node* mz, soft_limit_tree* mctz)
{
    if (!mz->on_tree)
        return;
    if (&mz->tree_node == mctz->rb_rightmost)
        mctz->rb_rightmost = rb_prev(&mz->tree_node);
    rb_erase(&mz->tree_node, &mctz->tree);
    mz->on_tree = false;
}

void mem_cgroup_remove_exceeded(mem_cgroup_per_node* mz, soft_limit_tree* mctz)
{
    unsigned long flags = local_irq_save();
    spin_lock(&mctz->lock);
    __mem_cgroup_remove_exceeded(mz, mctz);
    spin_unlock(&mctz->lock);
    local_irq_restore(flags);
}

// The group and each ancestor that exceeds its soft limit, or is listed, at its new excess.
void mem_cgroup_update_tree(mem_cgroup* memcg, page* p)
{
    soft_limit_tree* mctz = &soft_limit_tree_node0;
    for (; memcg; memcg = parent_mem_cgroup(memcg)) {
        mem_cgroup_per_node* mz = memcg->nodeinfo[0];
        unsigned long excess = soft_limit_excess(memcg);
        if (excess || mz->on_tree) {
            unsigned long flags = local_irq_save();
            spin_lock(&mctz->lock);
            __mem_cgroup_remove_exceeded(mz, mctz);
            __mem_cgroup_insert_exceeded(mz, mctz, excess);
            spin_unlock(&mctz->lock);
            local_irq_restore(flags);
        }
    }
}

mem_cgroup_per_node* __mem_cgroup_largest_soft_limit_node(soft_limit_tree* mctz)
{
    for (;;) {
        if (!mctz->rb_rightmost)
            return nullptr;
        mem_cgroup_per_node* mz = container_of(mctz->rb_rightmost, &mem_cgroup_per_node::tree_node);
        // Taken off the tree; put back by the reclaimer with its new excess.
        __mem_cgroup_remove_exceeded(mz, mctz);
        if (soft_limit_excess(mz->memcg) && css_tryget_online(&mz->memcg->css))
            return mz;
    }
}

}  // namespace

mem_cgroup_per_node* mem_cgroup_largest_soft_limit_node()
{
    soft_limit_tree* mctz = &soft_limit_tree_node0;
    spin_lock_irq(&mctz->lock);
    mem_cgroup_per_node* mz = __mem_cgroup_largest_soft_limit_node(mctz);
    spin_unlock_irq(&mctz->lock);
    return mz;
}

namespace {

// The threshold and soft-limit work, due once in MEMCG_THRESHOLD_EVENTS_TARGET page events:
// out of line, so that every charge and uncharge pays one compare for it.
__noinline void memcg_events_due(mem_cgroup* memcg, page* p, unsigned long clock)
{
    memcg_vmstats_percpu* pcp = &memcg->vmstats_percpu;
    pcp->targets[0] = clock + MEMCG_THRESHOLD_EVENTS_TARGET;
    bool do_softlimit = long(clock - pcp->targets[1]) >= 0;
    if (do_softlimit)
        pcp->targets[1] = clock + MEMCG_SOFTLIMIT_EVENTS_TARGET;
    mem_cgroup_threshold(memcg);
    if (do_softlimit)
        mem_cgroup_update_tree(memcg, p);
}

}  // namespace

void memcg_check_events(mem_cgroup* memcg, page* p)
{
    unsigned long clock = memcg->vmstats_percpu.nr_page_events;
    if (long(clock - memcg->vmstats_percpu.targets[0]) >= 0)
        memcg_events_due(memcg, p, clock);
}

namespace {

// Inline in the commit, which every charged fault makes; the other callers share the copy
// below.
__always_inline void charge_statistics(mem_cgroup* memcg, page* p, bool compound, long nr)
{
    if (PageAnon(p)) {
        __mod_memcg_state(memcg, MEMCG_RSS, nr);
    } else {
        __mod_memcg_state(memcg, MEMCG_CACHE, nr);
        if (PageSwapBacked(p))
            __mod_memcg_state(memcg, NR_SHMEM, nr);
    }
    if (compound)
        __mod_memcg_state(memcg, MEMCG_RSS_HUGE, nr);
    __count_memcg_events(memcg, nr > 0 ? PGPGIN : PGPGOUT, 1);
    memcg->vmstats_percpu.nr_page_events += static_cast<unsigned long>(nr < 0 ? -nr : nr);
}

}  // namespace

void mem_cgroup_charge_statistics(mem_cgroup* memcg, page* p, bool compound, long nr)
{
    charge_statistics(memcg, p, compound, nr);
}

// ---- the stock ----

namespace {

void drain_stock(memcg_stock_pcp* stock)
{
    mem_cgroup* old = stock->cached;
    if (stock->nr_pages) {
        page_counter_uncharge(&old->memory, stock->nr_pages);
        if (do_memsw_account())
            page_counter_uncharge(&old->memsw, stock->nr_pages);
        css_put_many(&old->css, stock->nr_pages);
        stock->nr_pages = 0;
    }
    stock->cached = nullptr;
}

bool consume_stock(mem_cgroup* memcg, unsigned long nr_pages)
{
    if (nr_pages > MEMCG_CHARGE_BATCH)
        return false;
    irq_save_guard g;
    memcg_stock_pcp* stock = &memcg_stock;
    unsigned long have = stock->nr_pages;
    bool ok = stock->cached == memcg && have >= nr_pages;
    if (ok)
        stock->nr_pages = have - nr_pages;
    return ok;
}

}  // namespace

void refill_stock(mem_cgroup* memcg, unsigned long nr_pages)
{
    irq_save_guard g;
    memcg_stock_pcp* stock = &memcg_stock;
    if (stock->cached != memcg) {
        drain_stock(stock);
        stock->cached = memcg;
    }
    stock->nr_pages += nr_pages;
    if (stock->nr_pages > MEMCG_CHARGE_BATCH)
        drain_stock(stock);
}

namespace {

void drain_local_stock(work_item* work)
{
    {
        irq_save_guard g;
        drain_stock(&memcg_stock);
    }
    clear_bit(FLUSHING_CACHED_CHARGE, &memcg_stock.flags);
}

}  // namespace

mem_cgroup* memcg_stock_cached(unsigned long* nr_pages)
{
    *nr_pages = memcg_stock.nr_pages;
    return memcg_stock.cached;
}

void drain_all_stock(mem_cgroup* root)
{
    if (!mutex_trylock(&percpu_charge_mutex))
        return;
    // One processor: its stock is the current one, drained at once.
    memcg_stock_pcp* stock = &memcg_stock;
    mem_cgroup* memcg = stock->cached;
    if (memcg && stock->nr_pages && mem_cgroup_is_descendant(memcg, root) &&
        !test_and_set_bit(FLUSHING_CACHED_CHARGE, &stock->flags))
        drain_local_stock(&stock->work);
    mutex_unlock(&percpu_charge_mutex);
}

// ---- charging ----

unsigned long mem_cgroup_margin(mem_cgroup* memcg)
{
    unsigned long count = page_counter_read(&memcg->memory);
    unsigned long limit = READ_ONCE(memcg->memory.max);
    unsigned long margin = count < limit ? limit - count : 0;
    if (do_memsw_account()) {
        count = page_counter_read(&memcg->memsw);
        limit = READ_ONCE(memcg->memsw.max);
        margin = min(margin, count < limit ? limit - count : 0UL);
    }
    return margin;
}

namespace {

enum class oom_status { success, failure, skipped, deferred };

oom_status mem_cgroup_oom(mem_cgroup* memcg, gfp_t gfp, int order);

int order_of(unsigned long nr_pages)
{
    int order = 0;
    while ((1UL << order) < nr_pages)
        order++;
    return order;
}

}  // namespace

int try_charge(mem_cgroup* memcg, gfp_t gfp, unsigned long nr_pages)
{
    if (mem_cgroup_is_root(memcg))
        return 0;
    unsigned long batch = max<unsigned long>(MEMCG_CHARGE_BATCH, nr_pages);
    int nr_retries = MEM_CGROUP_RECLAIM_RETRIES;
    bool may_swap = true;
    bool drained = false;
    task_struct* tsk = current;
    mem_cgroup* mem_over_limit;
    page_counter* counter;
    unsigned long nr_reclaimed;
    oom_status oom;

retry:
    if (consume_stock(memcg, nr_pages))
        return 0;
    if (!do_memsw_account() || page_counter_try_charge(&memcg->memsw, batch, &counter)) {
        if (page_counter_try_charge(&memcg->memory, batch, &counter))
            goto done_restock;
        if (do_memsw_account())
            page_counter_uncharge(&memcg->memsw, batch);
        mem_over_limit = container_of(counter, &mem_cgroup::memory);
    } else {
        mem_over_limit = container_of(counter, &mem_cgroup::memsw);
        may_swap = false;
    }
    if (batch > nr_pages) {
        batch = nr_pages;
        goto retry;
    }
    if (gfp & __GFP_ATOMIC)
        goto force;
    if (tsk_is_oom_victim(tsk) || fatal_signal_pending(tsk) || (tsk->flags & (PF_EXITING | PF_MEMALLOC)))
        goto force;
    if (tsk->memcg_in_oom || !gfpflags_allow_blocking(gfp))
        goto nomem;

    memcg_memory_event(mem_over_limit, MEMCG_MAX);
    nr_reclaimed = try_to_free_mem_cgroup_pages(mem_over_limit, nr_pages, gfp, may_swap);
    if (mem_cgroup_margin(mem_over_limit) >= nr_pages)
        goto retry;
    if (!drained) {
        drain_all_stock(mem_over_limit);
        drained = true;
        goto retry;
    }
    if (gfp & __GFP_NORETRY)
        goto nomem;
    // A move of charges out of or into the group may give room back when it ends.
    if (mem_cgroup_wait_acct_move(mem_over_limit))
        goto retry;
    // Reclaim made progress for a small charge: it may well fit now.
    if (nr_reclaimed && nr_pages <= (1UL << 3))
        goto retry;
    if (nr_retries--)
        goto retry;
    if (gfp & __GFP_RETRY_MAYFAIL)
        goto nomem;
    if (gfp & __GFP_NOFAIL)
        goto force;
    if (fatal_signal_pending(tsk))
        goto force;
    oom = mem_cgroup_oom(mem_over_limit, gfp, order_of(nr_pages));
    switch (oom) {
    case oom_status::success:
        nr_retries = MEM_CGROUP_RECLAIM_RETRIES;
        goto retry;
    case oom_status::failure:
        goto force;
    default:
        goto nomem;
    }
nomem:
    if (!(gfp & __GFP_NOFAIL))
        return -ENOMEM;
force:
    page_counter_charge(&memcg->memory, nr_pages);
    if (do_memsw_account())
        page_counter_charge(&memcg->memsw, nr_pages);
    css_get_many(&memcg->css, nr_pages);
    return 0;

done_restock:
    css_get_many(&memcg->css, batch);
    if (batch > nr_pages)
        refill_stock(memcg, batch - nr_pages);
    // The first group above its memory.high: reclaimed before the task goes back to user
    // space (or by the group's work item for a charge in interrupt context).
    for (mem_cgroup* mi = memcg; mi; mi = parent_mem_cgroup(mi)) {
        if (page_counter_read(&mi->memory) > READ_ONCE(mi->high)) {
            if (in_interrupt()) {
                schedule_work(&mi->high_work);
                break;
            }
            tsk->memcg_nr_pages_over_high += unsigned(batch);
            word_fetch_or(&tsk->thread_flags, _TIF_NOTIFY_RESUME);
            break;
        }
    }
    return 0;
}

void cancel_charge(mem_cgroup* memcg, unsigned long nr_pages)
{
    if (mem_cgroup_is_root(memcg))
        return;
    page_counter_uncharge(&memcg->memory, nr_pages);
    if (do_memsw_account())
        page_counter_uncharge(&memcg->memsw, nr_pages);
    css_put_many(&memcg->css, nr_pages);
}

namespace {

// A page in the swap cache: true with *ret and *memcgp set when it is charged already (every
// fault on a shared swap page) or was charged to the group that owns its slot, if that group
// is still online; false for the ordinary charge.
__noinline bool try_charge_swap_cache(page* head, gfp_t gfp, mem_cgroup** memcgp, int* ret)
{
    if (page_memcg(head)) {
        *ret = 0;
        return true;
    }
    if (!do_swap_account)
        return false;
    unsigned short id = lookup_swap_cgroup_id(head->private_data);
    rcu_read_lock();
    mem_cgroup* owner = id ? mem_cgroup_from_id(id) : nullptr;
    if (owner && !css_tryget_online(&owner->css))
        owner = nullptr;
    rcu_read_unlock();
    if (!owner)
        return false;
    *ret = try_charge(owner, gfp, 1);
    css_put(&owner->css);
    *memcgp = owner;
    return true;
}

// The charge when the stock cannot give it: the group's counters, with a reference held on
// the group for the time of the charge.
__noinline int try_charge_counters(mm_struct* mm, gfp_t gfp, mem_cgroup** memcgp)
{
    mem_cgroup* memcg = get_mem_cgroup_from_mm(mm);
    int ret = try_charge(memcg, gfp, 1);
    css_put(&memcg->css);
    *memcgp = memcg;
    return ret;
}

// The charge to the group of the address space's owner. The common case: a page from the
// group's stock, whose charge carries the reference the page needs; the root group is never
// charged.
__always_inline int charge_owner_group(mm_struct* mm, gfp_t gfp, mem_cgroup** memcgp)
{
    rcu_read_lock();
    mem_cgroup* fast = mm_owner_memcg(mm);
    if (!fast)
        fast = root_mem_cgroup;
    if (mem_cgroup_is_root(fast) || consume_stock(fast, 1)) {
        rcu_read_unlock();
        *memcgp = fast;
        return 0;
    }
    rcu_read_unlock();
    return try_charge_counters(mm, gfp, memcgp);
}

}  // namespace

int mem_cgroup_try_charge(page* p, mm_struct* mm, gfp_t gfp, mem_cgroup** memcgp, bool compound)
{
    *memcgp = nullptr;
    if (mem_cgroup_disabled())
        return 0;
    page* head = compound_head(p);
    int ret;
    if (PageSwapCache(head) && try_charge_swap_cache(head, gfp, memcgp, &ret))
        return ret;
    return charge_owner_group(mm, gfp, memcgp);
}

namespace {

// The group of a page that may be on a list already (a swap-cache page read back): it leaves
// the old group's list and joins the new one's under the node's LRU lock.
__noinline void commit_charge_lrucare(page* p, mem_cgroup* memcg)
{
    pgdat* node = page_pgdat(p);
    spin_lock_irq(&node->lru_list_lock);
    bool was_on_lru = PageLRU(p);
    if (was_on_lru) {
        lruvec* lv = mem_cgroup_page_lruvec(p, node);
        ClearPageLRU(p);
        del_page_from_lru_list(p, lv, page_lru(p));
    }
    p->mem_cgroup = memcg;
    if (was_on_lru) {
        lruvec* lv = mem_cgroup_page_lruvec(p, node);
        SetPageLRU(p);
        add_page_to_lru_list(p, lv, page_lru(p));
    }
    spin_unlock_irq(&node->lru_list_lock);
}

}  // namespace

void mem_cgroup_commit_charge(page* p, mem_cgroup* memcg, bool lrucare, bool compound)
{
    if (mem_cgroup_disabled() || !memcg)
        return;
    if (lrucare)
        commit_charge_lrucare(p, memcg);
    else
        p->mem_cgroup = memcg;
    local_irq_disable();
    charge_statistics(memcg, p, compound, 1);
    memcg_check_events(memcg, p);
    local_irq_enable();
    // The page carries the memory+swap charge now: its slot's own is dropped.
    if (PageSwapCache(p) && do_memsw_account())
        mem_cgroup_uncharge_swap(p->private_data, 1);
}

void mem_cgroup_cancel_charge(page* p, mem_cgroup* memcg, bool compound)
{
    if (mem_cgroup_disabled() || !memcg)
        return;
    cancel_charge(memcg, 1);
}

namespace {

struct uncharge_gather {
    mem_cgroup* memcg;
    unsigned long pgpgout;
    unsigned long nr_anon;
    unsigned long nr_file;
    unsigned long nr_kmem;
    unsigned long nr_huge;
    unsigned long nr_shmem;
    page* dummy_page;
};

void uncharge_batch(const uncharge_gather* ug)
{
    mem_cgroup* memcg = ug->memcg;
    unsigned long nr = ug->nr_anon + ug->nr_file + ug->nr_kmem;
    if (!mem_cgroup_is_root(memcg)) {
        page_counter_uncharge(&memcg->memory, nr);
        if (do_memsw_account())
            page_counter_uncharge(&memcg->memsw, nr);
        if (!on_dfl() && ug->nr_kmem)
            page_counter_uncharge(&memcg->kmem, ug->nr_kmem);
        memcg_oom_recover(memcg);
    }
    unsigned long flags = local_irq_save();
    __mod_memcg_state(memcg, MEMCG_RSS, -long(ug->nr_anon));
    __mod_memcg_state(memcg, MEMCG_CACHE, -long(ug->nr_file));
    __mod_memcg_state(memcg, MEMCG_RSS_HUGE, -long(ug->nr_huge));
    __mod_memcg_state(memcg, NR_SHMEM, -long(ug->nr_shmem));
    __count_memcg_events(memcg, PGPGOUT, ug->pgpgout);
    memcg->vmstats_percpu.nr_page_events += nr;
    memcg_check_events(memcg, ug->dummy_page);
    local_irq_restore(flags);
    if (!mem_cgroup_is_root(memcg))
        css_put_many(&memcg->css, nr);
}

void uncharge_page(page* p, uncharge_gather* ug)
{
    mem_cgroup* memcg = page_memcg(p);
    if (!memcg)
        return;
    if (ug->memcg != memcg) {
        if (ug->memcg)
            uncharge_batch(ug);
        *ug = {};
        ug->memcg = memcg;
    }
    if (PageKmemcg(p)) {
        ug->nr_kmem += PageHead(p) ? 1UL << compound_order(p) : 1;
        __ClearPageKmemcg(p);
    } else {
        if (PageAnon(p)) {
            ug->nr_anon++;
        } else {
            ug->nr_file++;
            if (PageSwapBacked(p))
                ug->nr_shmem++;
        }
        ug->pgpgout++;
    }
    ug->dummy_page = p;
    p->mem_cgroup = nullptr;
}

// The commit of a fresh anonymous page to the group its charge went to, with interrupts
// masked: charge_statistics of an anonymous page that is not compound.
__always_inline void commit_new_anon_irqoff(page* p, mem_cgroup* memcg)
{
    p->mem_cgroup = memcg;
    mod_memcg_state_in_batch(memcg, MEMCG_RSS, 1);
    count_memcg_events_in_batch(memcg, PGPGIN, 1);
    memcg->vmstats_percpu.nr_page_events += 1;
    memcg_check_events(memcg, p);
}

// The charge to the counters when the stock cannot give it (it may sleep in reclaim): the
// group charged, or nullptr with the throttle of the charge that failed.
__noinline mem_cgroup* charge_new_anon_counters(mm_struct* mm, gfp_t gfp)
{
    mem_cgroup* memcg;
    if (try_charge_counters(mm, gfp, &memcg)) {
        mem_cgroup_throttle_swaprate(memcg, 0, gfp);
        return nullptr;
    }
    return memcg;
}

}  // namespace

int mem_cgroup_charge_new_anon(page* p, mm_struct* mm, gfp_t gfp, unsigned fault_events)
{
    if (mem_cgroup_disabled())
        return 0;
    // charge_owner_group's look-up and stock, the event and the commit, in one stretch with
    // interrupts masked: the group found, the stock taken and the page's counts are one
    // decision. The owner's task record is reached through the pointer just read, an order
    // the processor keeps for dependent loads, so the read needs no barrier of its own.
    // The owner's set is read here as task_css reads it, without its call (which would cost
    // its arguments and the values kept across it); a task without a set yet is its.
    rcu_read_lock();
    task_struct* owner = mm ? READ_ONCE(mm->owner) : nullptr;
    mem_cgroup* memcg = nullptr;
    if (owner) {
        css_set* cset = READ_ONCE(owner->cgroups);
        memcg = css_memcg(cset ? cset->subsys[memory_cgrp_id] : task_css(owner, memory_cgrp_id));
    }
    unsigned long flags = local_irq_save();
    // A count rather than a flag: a test of it would keep it in a condition field across the
    // look-up's call, which the frame would then save and restore.
    if (!memcg)
        memcg = root_mem_cgroup;
    else
        count_memcg_events_in_batch(memcg, PGFAULT, fault_events);
    memcg_stock_pcp* stock = &memcg_stock;
    if (!mem_cgroup_is_root(memcg)) {
        if (stock->cached == memcg && stock->nr_pages) {
            stock->nr_pages--;
        } else {
            local_irq_restore(flags);
            rcu_read_unlock();
            memcg = charge_new_anon_counters(mm, gfp);
            if (!memcg)
                return -ENOMEM;
            rcu_read_lock();
            flags = local_irq_save();
        }
    }
    commit_new_anon_irqoff(p, memcg);
    local_irq_restore(flags);
    rcu_read_unlock();
    mem_cgroup_throttle_swaprate(memcg, 0, gfp);
    return 0;
}

void mem_cgroup_uncharge_new_anon(page* p)
{
    if (mem_cgroup_disabled() || !page_memcg(p))
        return;
    // uncharge_page's gather of an anonymous page: its charge, its RSS count and its
    // reference on the group go back, and the page leaves the group.
    uncharge_gather ug = {};
    ug.memcg = page_memcg(p);
    ug.pgpgout = 1;
    ug.nr_anon = 1;
    ug.dummy_page = p;
    p->mem_cgroup = nullptr;
    uncharge_batch(&ug);
}

void mem_cgroup_uncharge(page* p)
{
    if (mem_cgroup_disabled() || !page_memcg(p))
        return;
    uncharge_gather ug = {};
    uncharge_page(p, &ug);
    uncharge_batch(&ug);
}

void mem_cgroup_uncharge_list(list_head* pages)
{
    if (mem_cgroup_disabled() || list_empty(pages))
        return;
    uncharge_gather ug = {};
    for (list_head* pos = pages->next; pos != pages; pos = pos->next)
        uncharge_page(list_entry(pos, &page::lru), &ug);
    if (ug.memcg)
        uncharge_batch(&ug);
}

void mem_cgroup_migrate(page* oldpage, page* newpage)
{
    if (mem_cgroup_disabled() || page_memcg(newpage))
        return;
    mem_cgroup* memcg = page_memcg(oldpage);
    if (!memcg)
        return;
    page_counter_charge(&memcg->memory, 1);
    if (do_memsw_account())
        page_counter_charge(&memcg->memsw, 1);
    css_get(&memcg->css);
    newpage->mem_cgroup = memcg;
    unsigned long flags = local_irq_save();
    mem_cgroup_charge_statistics(memcg, newpage, false, 1);
    memcg_check_events(memcg, newpage);
    local_irq_restore(flags);
}

// ---- memory.high ----

void reclaim_high(mem_cgroup* memcg, unsigned long nr_pages, gfp_t gfp)
{
    for (; memcg; memcg = parent_mem_cgroup(memcg)) {
        if (page_counter_read(&memcg->memory) <= READ_ONCE(memcg->high))
            continue;
        memcg_memory_event(memcg, MEMCG_HIGH);
        (void)try_to_free_mem_cgroup_pages(memcg, nr_pages, gfp, true);
    }
}

// A task whose charges stay above memory.high after its reclaim is not made to wait: the
// over-high excess is only reclaimed. Throttling the return would stall a task for memory
// that others may hold; the limit that must hold is memory.max, enforced at charge time.
void mem_cgroup_handle_over_high()
{
    task_struct* tsk = current;
    unsigned nr_pages = tsk->memcg_nr_pages_over_high;
    if (likely(!nr_pages))
        return;
    mem_cgroup* memcg = get_mem_cgroup_from_mm(tsk->mm);
    if (memcg) {
        reclaim_high(memcg, nr_pages, GFP_KERNEL);
        css_put(&memcg->css);
    }
    tsk->memcg_nr_pages_over_high = 0;
}

// ---- protection ----

namespace {

// A child's share of its parent's effective protection: at most its own value, and, when the
// children's protected usage together exceeds what the parent has, in proportion to its own.
unsigned long effective_protection(unsigned long usage, unsigned long own, unsigned long parent_effective,
                                   atomic_long_t* siblings_usage)
{
    unsigned long e = min(own, parent_effective);
    if (e && parent_effective) {
        unsigned long protected_usage = min(usage, own);
        unsigned long siblings = static_cast<unsigned long>(atomic_read(siblings_usage));
        if (protected_usage && siblings)
            e = min(e, parent_effective * protected_usage / siblings);
    }
    return e;
}

}  // namespace

mem_cgroup_protection mem_cgroup_protected(mem_cgroup* root, mem_cgroup* memcg)
{
    if (mem_cgroup_disabled())
        return MEMCG_PROT_NONE;
    if (!root)
        root = root_mem_cgroup;
    if (memcg == root)
        return MEMCG_PROT_NONE;
    unsigned long usage = page_counter_read(&memcg->memory);
    if (!usage)
        return MEMCG_PROT_NONE;
    mem_cgroup* parent = parent_mem_cgroup(memcg);
    if (!parent)
        return MEMCG_PROT_NONE;
    unsigned long emin, elow;
    if (parent == root) {
        emin = READ_ONCE(memcg->memory.min);
        elow = READ_ONCE(memcg->memory.low);
    } else {
        emin = effective_protection(usage, READ_ONCE(memcg->memory.min), READ_ONCE(parent->memory.effective_min),
                                    &parent->memory.children_min_usage);
        elow = effective_protection(usage, READ_ONCE(memcg->memory.low), READ_ONCE(parent->memory.effective_low),
                                    &parent->memory.children_low_usage);
    }
    WRITE_ONCE(memcg->memory.effective_min, emin);
    WRITE_ONCE(memcg->memory.effective_low, elow);
    if (usage <= emin)
        return MEMCG_PROT_MIN;
    if (usage <= elow)
        return MEMCG_PROT_LOW;
    return MEMCG_PROT_NONE;
}

namespace {

constexpr int MEM_CGROUP_MAX_RECLAIM_LOOPS = 100;
constexpr int MEM_CGROUP_MAX_SOFT_LIMIT_RECLAIM_LOOPS = 2;

// Reclaims from the groups under `root_memcg` until its excess is gone or enough came back.
unsigned long mem_cgroup_soft_reclaim(mem_cgroup* root_memcg, pgdat* node, gfp_t gfp, unsigned long* total_scanned)
{
    mem_cgroup_reclaim_cookie reclaim = {node, 0, 0};
    unsigned long excess = soft_limit_excess(root_memcg);
    unsigned long total = 0;
    int loop = 0;
    mem_cgroup* victim = nullptr;
    for (;;) {
        victim = mem_cgroup_iter(root_memcg, victim, &reclaim);
        if (!victim) {
            loop++;
            if (loop >= 2) {
                // Twice round without a page, or a quarter of the excess back: enough.
                if (!total)
                    break;
                if (total >= (excess >> 2) || loop > MEM_CGROUP_MAX_RECLAIM_LOOPS)
                    break;
            }
            continue;
        }
        unsigned long scanned = 0;
        total += mem_cgroup_shrink_node(victim, gfp, false, node, &scanned);
        *total_scanned += scanned;
        if (!soft_limit_excess(root_memcg))
            break;
    }
    mem_cgroup_iter_break(root_memcg, victim);
    return total;
}

}  // namespace

unsigned long mem_cgroup_soft_limit_reclaim(pgdat* node, int order, gfp_t gfp, unsigned long* total_scanned)
{
    soft_limit_tree* mctz = &soft_limit_tree_node0;
    if (order > 0 || mem_cgroup_disabled())
        return 0;
    if (!READ_ONCE(mctz->rb_rightmost))
        return 0;
    unsigned long nr_reclaimed = 0;
    mem_cgroup_per_node* next_mz = nullptr;
    int loop = 0;
    do {
        mem_cgroup_per_node* mz = next_mz ? next_mz : mem_cgroup_largest_soft_limit_node();
        if (!mz)
            break;
        next_mz = nullptr;
        unsigned long nr_scanned = 0;
        unsigned long reclaimed = mem_cgroup_soft_reclaim(mz->memcg, node, gfp, &nr_scanned);
        nr_reclaimed += reclaimed;
        *total_scanned += nr_scanned;
        spin_lock_irq(&mctz->lock);
        __mem_cgroup_remove_exceeded(mz, mctz);
        if (!reclaimed)
            next_mz = __mem_cgroup_largest_soft_limit_node(mctz);
        __mem_cgroup_insert_exceeded(mz, mctz, soft_limit_excess(mz->memcg));
        spin_unlock_irq(&mctz->lock);
        css_put(&mz->memcg->css);
        loop++;
        if (!nr_reclaimed && (!next_mz || loop > MEM_CGROUP_MAX_SOFT_LIMIT_RECLAIM_LOOPS))
            break;
    } while (!nr_reclaimed);
    if (next_mz)
        css_put(&next_mz->memcg->css);
    return nr_reclaimed;
}

int mem_cgroup_swappiness(mem_cgroup* memcg)
{
    if (mem_cgroup_disabled() || !memcg || on_dfl() || mem_cgroup_is_root(memcg))
        return vm_swappiness;
    return memcg->swappiness;
}

int memcg_swappiness_of(mem_cgroup* memcg) { return mem_cgroup_swappiness(memcg); }


// ---- limits ----

int mem_cgroup_resize_max(mem_cgroup* memcg, unsigned long max, bool memsw)
{
    bool enlarge = false;
    bool drained = false;
    page_counter* counter = memsw ? &memcg->memsw : &memcg->memory;
    int ret;
    for (;;) {
        if (signal_pending(current))
            return -EINTR;
        mutex_lock(&memcg_max_mutex);
        // memory <= memory+swap always.
        bool limits_invariant = memsw ? max >= memcg->memory.max : max <= memcg->memsw.max;
        if (!limits_invariant) {
            mutex_unlock(&memcg_max_mutex);
            return -EINVAL;
        }
        if (max > counter->max)
            enlarge = true;
        ret = page_counter_set_max(counter, max);
        mutex_unlock(&memcg_max_mutex);
        if (!ret)
            break;
        if (!drained) {
            drain_all_stock(memcg);
            drained = true;
            continue;
        }
        if (!try_to_free_mem_cgroup_pages(memcg, 1, GFP_KERNEL, !memsw))
            return -EBUSY;
    }
    if (enlarge)
        memcg_oom_recover(memcg);
    return 0;
}

// ---- OOM ----

namespace {

// Takes the OOM lock of the whole subtree, or nothing when part of it is held.
bool mem_cgroup_oom_trylock(mem_cgroup* memcg)
{
    spin_lock(&memcg_oom_lock);
    mem_cgroup* failed = nullptr;
    mem_cgroup* iter;
    for (iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter; iter = mem_cgroup_iter(memcg, iter, nullptr)) {
        if (iter->oom_lock) {
            failed = iter;
            mem_cgroup_iter_break(memcg, iter);
            break;
        }
        iter->oom_lock = true;
    }
    if (failed) {
        for (iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter; iter = mem_cgroup_iter(memcg, iter, nullptr)) {
            if (iter == failed) {
                mem_cgroup_iter_break(memcg, iter);
                break;
            }
            iter->oom_lock = false;
        }
    }
    spin_unlock(&memcg_oom_lock);
    return !failed;
}

void mem_cgroup_oom_unlock(mem_cgroup* memcg)
{
    spin_lock(&memcg_oom_lock);
    for (mem_cgroup* iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter; iter = mem_cgroup_iter(memcg, iter, nullptr))
        iter->oom_lock = false;
    spin_unlock(&memcg_oom_lock);
}

void mem_cgroup_mark_under_oom(mem_cgroup* memcg)
{
    spin_lock(&memcg_oom_lock);
    for (mem_cgroup* iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter; iter = mem_cgroup_iter(memcg, iter, nullptr))
        iter->under_oom++;
    spin_unlock(&memcg_oom_lock);
}

void mem_cgroup_unmark_under_oom(mem_cgroup* memcg)
{
    spin_lock(&memcg_oom_lock);
    for (mem_cgroup* iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter; iter = mem_cgroup_iter(memcg, iter, nullptr))
        if (iter->under_oom > 0)
            iter->under_oom--;
    spin_unlock(&memcg_oom_lock);
}

oom_status mem_cgroup_oom(mem_cgroup* memcg, gfp_t gfp, int order)
{
    if (order > 3)
        return oom_status::skipped;
    memcg_memory_event(memcg, MEMCG_OOM);
    task_struct* tsk = current;
    if (memcg->oom_kill_disable) {
        if (!tsk->in_user_fault)
            return oom_status::skipped;
        css_get(&memcg->css);
        tsk->memcg_in_oom = memcg;
        tsk->memcg_oom_gfp_mask = gfp;
        tsk->memcg_oom_order = order;
        return oom_status::deferred;
    }
    mem_cgroup_mark_under_oom(memcg);
    bool locked = mem_cgroup_oom_trylock(memcg);
    if (locked)
        mem_cgroup_oom_notify(memcg);
    mem_cgroup_unmark_under_oom(memcg);
    oom_status ret = mem_cgroup_out_of_memory(memcg, gfp, order) ? oom_status::success : oom_status::failure;
    if (locked)
        mem_cgroup_oom_unlock(memcg);
    return ret;
}

}  // namespace

bool mem_cgroup_out_of_memory(mem_cgroup* memcg, gfp_t gfp, int order)
{
    oom_control oc = {};
    oc.memcg = memcg;
    oc.gfp_mask = gfp;
    oc.order = order;
    if (mutex_lock_killable(&oom_lock))
        return true;
    task_struct* tsk = current;
    bool ret = true;
    // The current task is going anyway: its memory comes back without a kill.
    if (!(tsk_is_oom_victim(tsk) || fatal_signal_pending(tsk) || (tsk->flags & PF_EXITING)))
        ret = out_of_memory(&oc);
    mutex_unlock(&oom_lock);
    return ret;
}

void memcg_oom_recover(mem_cgroup* memcg)
{
    if (memcg && memcg->under_oom)
        wake_up_all(&memcg_oom_waitq);
}

bool task_in_memcg_oom(task_struct* p) { return p->memcg_in_oom != nullptr; }

bool mem_cgroup_oom_synchronize(bool handle)
{
    task_struct* tsk = current;
    mem_cgroup* memcg = tsk->memcg_in_oom;
    if (!memcg)
        return false;
    if (handle) {
        mem_cgroup_mark_under_oom(memcg);
        bool locked = mem_cgroup_oom_trylock(memcg);
        if (locked)
            mem_cgroup_oom_notify(memcg);
        if (locked && !memcg->oom_kill_disable) {
            mem_cgroup_unmark_under_oom(memcg);
            (void)mem_cgroup_out_of_memory(memcg, tsk->memcg_oom_gfp_mask, tsk->memcg_oom_order);
        } else {
            // Until memory is uncharged in the group or the killer is enabled again.
            unsigned long usage = page_counter_read(&memcg->memory);
            (void)wait_event_killable(&memcg_oom_waitq, [&] {
                return page_counter_read(&memcg->memory) < usage || !READ_ONCE(memcg->oom_kill_disable);
            });
            mem_cgroup_unmark_under_oom(memcg);
        }
        if (locked) {
            mem_cgroup_oom_unlock(memcg);
            memcg_oom_recover(memcg);
        }
    }
    tsk->memcg_in_oom = nullptr;
    css_put(&memcg->css);
    return true;
}

mem_cgroup* mem_cgroup_get_oom_group(task_struct* victim, mem_cgroup* oom_domain)
{
    if (!on_dfl() || !victim || mem_cgroup_disabled())
        return nullptr;
    if (!oom_domain)
        oom_domain = root_mem_cgroup;
    rcu_read_lock();
    mem_cgroup* memcg = mem_cgroup_from_task(victim);
    mem_cgroup* found = nullptr;
    if (memcg && !mem_cgroup_is_root(memcg)) {
        for (; memcg; memcg = parent_mem_cgroup(memcg)) {
            if (memcg->oom_group)
                found = memcg;
            if (memcg == oom_domain)
                break;
        }
    }
    if (found)
        css_get(&found->css);
    rcu_read_unlock();
    return found;
}

namespace {

void pr_cont_cgroup_path(cgroup* cgrp)
{
    char buf[256];
    if (cgroup_path(cgrp, buf, sizeof(buf)) < 0)
        pr_cont("?");
    else
        pr_cont("%s", buf);
}

}  // namespace

void mem_cgroup_print_oom_group(mem_cgroup* memcg)
{
    pr_info("Tasks in ");
    pr_cont_cgroup_path(memcg->css.cgroup);
    pr_cont(" are going to be killed due to memory.oom.group set\n");
}

void mem_cgroup_print_oom_context(mem_cgroup* memcg, task_struct* p)
{
    if (mem_cgroup_disabled())
        return;
    rcu_read_lock();
    if (memcg) {
        pr_cont(",oom_memcg=");
        pr_cont_cgroup_path(memcg->css.cgroup);
    } else {
        pr_cont(",global_oom");
    }
    if (p) {
        pr_cont(",task_memcg=");
        if (mem_cgroup* tm = mem_cgroup_from_task(p))
            pr_cont_cgroup_path(tm->css.cgroup);
    }
    rcu_read_unlock();
}

void mem_cgroup_print_oom_meminfo(mem_cgroup* memcg)
{
    auto line = [](const char* name, page_counter* c) {
        pr_info("%s: usage %llukB, limit %llukB, failcnt %lu\n", name,
                static_cast<unsigned long long>(page_counter_read(c)) * 4, static_cast<unsigned long long>(c->max) * 4,
                c->failcnt);
    };
    line("memory", &memcg->memory);
    if (on_dfl()) {
        line("swap", &memcg->swap);
    } else {
        line("memory+swap", &memcg->memsw);
        line("kmem", &memcg->kmem);
    }
    pr_info("Memory cgroup stats for ");
    pr_cont_cgroup_path(memcg->css.cgroup);
    pr_cont(":");
    char* buf = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
    if (!buf)
        return;
    (void)memory_stat_format(memcg, buf, 4096);
    pr_info("%s", buf);
    kfree(buf);
}

unsigned long mem_cgroup_get_max(mem_cgroup* memcg)
{
    unsigned long max = READ_ONCE(memcg->memory.max);
    if (mem_cgroup_swappiness(memcg)) {
        unsigned long swap_max = min<unsigned long>(READ_ONCE(memcg->swap.max),
                                                    total_swap_pages > 0 ? static_cast<unsigned long>(total_swap_pages) : 0UL);
        unsigned long memsw_max = READ_ONCE(memcg->memsw.max);
        max = min(max + swap_max, memsw_max);
    }
    return max;
}

int mem_cgroup_scan_tasks(mem_cgroup* memcg, int (*fn)(task_struct*, void*), void* arg)
{
    BUG_ON(mem_cgroup_is_root(memcg));
    int ret = 0;
    for (mem_cgroup* iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter && !ret;
         iter = mem_cgroup_iter(memcg, iter, nullptr)) {
        css_task_iter it;
        css_task_iter_start(&iter->css, CSS_TASK_ITER_PROCS, &it);
        while (!ret) {
            task_struct* task = css_task_iter_next(&it);
            if (!task)
                break;
            ret = fn(task, arg);
        }
        css_task_iter_end(&it);
        if (ret) {
            mem_cgroup_iter_break(memcg, iter);
            break;
        }
    }
    return ret;
}

// ---- start-up ----

namespace {

int mem_cgroup_init()
{
    INIT_WORK(&memcg_stock.work, drain_local_stock);
    return 0;
}
subsys_initcall(mem_cgroup_init);

}  // namespace

cgroup_subsys memory_cgrp_subsys = {
    .css_alloc = mem_cgroup_css_alloc,
    .css_online = mem_cgroup_css_online,
    .css_offline = mem_cgroup_css_offline,
    .css_released = mem_cgroup_css_released,
    .css_free = mem_cgroup_css_free,
    .can_attach = mem_cgroup_can_attach,
    .bind = mem_cgroup_bind,
    .id = memory_cgrp_id,
    .name = "memory",
    .dfl_cftypes = memory_files,
    .legacy_cftypes = mem_cgroup_legacy_files,
    .css_reset = mem_cgroup_css_reset,
    .cancel_attach = mem_cgroup_cancel_attach,
    .post_attach = mem_cgroup_move_task,
};

}  // namespace varnu
