// Memory pressure from reclaim efficiency. Reclaim reports, for each group it scanned, how many
// pages it scanned and how many it got back. A window of 512 scanned pages gives a pressure in
// percent (the share of scanned pages that could not be reclaimed) and a level: low, medium
// from 60, critical from 95. The subtree window of the reclaim target is turned into events by
// a work item, which signals the eventfds registered on the group and its ancestors as their
// modes say; the group's own window raises its socket pressure hint for a second.
#include <varnu/vmpressure.h>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/eventfd.h>
#include <varnu/jiffies.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "memcontrol_internal.h"

namespace varnu {

namespace {

struct vmpressure_event {
    eventfd_ctx* efd;
    vmpressure_levels level;
    vmpressure_modes mode;
    list_head node;
};

constexpr const char* vmpressure_str_levels[] = {"low", "medium", "critical"};
constexpr const char* vmpressure_str_modes[] = {"default", "hierarchy", "local"};
// "critical" + "," + "hierarchy" and the terminator.
constexpr size_t MAX_VMPRESSURE_ARGS_LEN = 19;

mem_cgroup* vmpressure_memcg(struct vmpressure* vmpr) { return container_of(vmpr, &mem_cgroup::vmpressure); }

struct vmpressure* vmpressure_parent(struct vmpressure* vmpr)
{
    mem_cgroup* parent = parent_mem_cgroup(vmpressure_memcg(vmpr));
    return parent ? &parent->vmpressure : nullptr;
}

// Signals the registrations of one group: true if any was signalled.
bool vmpressure_signal(struct vmpressure* vmpr, vmpressure_levels level, bool ancestor, bool signalled)
{
    bool ret = false;
    mutex_lock(&vmpr->events_lock);
    for (list_head* pos = vmpr->events.next; pos != &vmpr->events; pos = pos->next) {
        vmpressure_event* ev = list_entry(pos, &vmpressure_event::node);
        if (ancestor && ev->mode == VMPRESSURE_LOCAL)
            continue;
        if (signalled && ev->mode == VMPRESSURE_NO_PASSTHROUGH)
            continue;
        if (level < ev->level)
            continue;
        (void)eventfd_signal(ev->efd, 1);
        ret = true;
    }
    mutex_unlock(&vmpr->events_lock);
    return ret;
}

void vmpressure_work_fn(work_item* work)
{
    struct vmpressure* vmpr = container_of(work, &vmpressure::work);
    spin_lock(&vmpr->sr_lock);
    // Several windows may have queued the work once: a later run finds nothing.
    unsigned long scanned = vmpr->tree_scanned;
    if (!scanned) {
        spin_unlock(&vmpr->sr_lock);
        return;
    }
    unsigned long reclaimed = vmpr->tree_reclaimed;
    vmpr->tree_scanned = 0;
    vmpr->tree_reclaimed = 0;
    spin_unlock(&vmpr->sr_lock);
    vmpressure_levels level = vmpressure_calc_level(scanned, reclaimed);
    bool ancestor = false;
    bool signalled = false;
    do {
        if (vmpressure_signal(vmpr, level, ancestor, signalled))
            signalled = true;
        ancestor = true;
    } while ((vmpr = vmpressure_parent(vmpr)));
}

// The index of `word` in `table`, or -1.
template <size_t N>
int match_word(const char* const (&table)[N], const char* word)
{
    for (size_t i = 0; i < N; i++)
        if (!strcmp(table[i], word))
            return int(i);
    return -1;
}

}  // namespace

unsigned long vmpressure_calc_pressure(unsigned long scanned, unsigned long reclaimed)
{
    // Reclaim may get back more than it scanned (pages freed meanwhile): no pressure.
    if (reclaimed >= scanned)
        return 0;
    unsigned long scale = scanned + reclaimed;
    unsigned long pressure = scale - (reclaimed * scale / scanned);
    return pressure * 100 / scale;
}

vmpressure_levels vmpressure_calc_level(unsigned long scanned, unsigned long reclaimed)
{
    unsigned long pressure = vmpressure_calc_pressure(scanned, reclaimed);
    if (pressure >= vmpressure_level_critical)
        return VMPRESSURE_CRITICAL;
    if (pressure >= vmpressure_level_med)
        return VMPRESSURE_MEDIUM;
    return VMPRESSURE_LOW;
}

struct vmpressure* memcg_to_vmpressure(mem_cgroup* memcg)
{
    if (!memcg)
        memcg = root_mem_cgroup;
    return memcg ? &memcg->vmpressure : nullptr;
}

cgroup_subsys_state* vmpressure_to_css(struct vmpressure* vmpr) { return &vmpressure_memcg(vmpr)->css; }

void vmpressure(gfp_t gfp, mem_cgroup* memcg, bool tree, unsigned long scanned, unsigned long reclaimed)
{
    if (mem_cgroup_disabled())
        return;
    struct vmpressure* vmpr = memcg_to_vmpressure(memcg);
    if (!vmpr)
        return;
    // Only reclaim for allocations user space could help with: page cache and anonymous
    // memory, not the kernel's own atomic or no-I/O allocations.
    if (!(gfp & (__GFP_HIGHMEM | __GFP_MOVABLE | __GFP_IO | __GFP_FS)))
        return;
    if (!scanned)
        return;
    if (tree) {
        spin_lock(&vmpr->sr_lock);
        unsigned long total = vmpr->tree_scanned += scanned;
        vmpr->tree_reclaimed += reclaimed;
        spin_unlock(&vmpr->sr_lock);
        if (total < vmpressure_win)
            return;
        schedule_work(&vmpr->work);
    } else {
        if (!memcg || mem_cgroup_is_root(memcg))
            return;
        spin_lock(&vmpr->sr_lock);
        scanned = vmpr->scanned += scanned;
        reclaimed = vmpr->reclaimed += reclaimed;
        if (scanned < vmpressure_win) {
            spin_unlock(&vmpr->sr_lock);
            return;
        }
        vmpr->scanned = vmpr->reclaimed = 0;
        spin_unlock(&vmpr->sr_lock);
        if (vmpressure_calc_level(scanned, reclaimed) > VMPRESSURE_LOW)
            WRITE_ONCE(memcg->socket_pressure, jiffies + HZ);
    }
}

void vmpressure_prio(gfp_t gfp, mem_cgroup* memcg, int prio)
{
    // Reclaim that had to raise its priority this far is close to OOM: a whole window with
    // nothing reclaimed, which reads as critical.
    if (prio > vmpressure_level_critical_prio)
        return;
    vmpressure(gfp, memcg, true, vmpressure_win, 0);
}

int vmpressure_register_event(mem_cgroup* memcg, eventfd_ctx* eventfd, const char* args)
{
    char buf[MAX_VMPRESSURE_ARGS_LEN + 1];
    // Longer text is cut, as a word longer than any known one would be refused anyway.
    (void)strscpy(buf, args, sizeof(buf));
    char* spec = buf;
    char* token = strsep(&spec, ",");
    int level = match_word(vmpressure_str_levels, token);
    if (level < 0)
        return -EINVAL;
    int mode = VMPRESSURE_NO_PASSTHROUGH;
    token = strsep(&spec, ",");
    if (token) {
        mode = match_word(vmpressure_str_modes, token);
        if (mode < 0)
            return -EINVAL;
    }
    auto* ev = static_cast<vmpressure_event*>(kmalloc(sizeof(vmpressure_event), GFP_KERNEL));
    if (!ev)
        return -ENOMEM;
    ev->efd = eventfd;
    ev->level = vmpressure_levels(level);
    ev->mode = vmpressure_modes(mode);
    struct vmpressure* vmpr = memcg_to_vmpressure(memcg);
    mutex_lock(&vmpr->events_lock);
    list_push_back(&ev->node, &vmpr->events);
    mutex_unlock(&vmpr->events_lock);
    return 0;
}

void vmpressure_unregister_event(mem_cgroup* memcg, eventfd_ctx* eventfd)
{
    struct vmpressure* vmpr = memcg_to_vmpressure(memcg);
    mutex_lock(&vmpr->events_lock);
    for (list_head* pos = vmpr->events.next; pos != &vmpr->events; pos = pos->next) {
        vmpressure_event* ev = list_entry(pos, &vmpressure_event::node);
        if (ev->efd != eventfd)
            continue;
        list_unlink(&ev->node);
        kfree(ev);
        break;
    }
    mutex_unlock(&vmpr->events_lock);
}

void vmpressure_init(struct vmpressure* vmpr)
{
    spin_lock_init(&vmpr->sr_lock);
    mutex_init(&vmpr->events_lock);
    list_init(&vmpr->events);
    INIT_WORK(&vmpr->work, vmpressure_work_fn);
}

void vmpressure_cleanup(struct vmpressure* vmpr)
{
    // The work item holds no reference: it must be done before the group is freed.
    (void)flush_work(&vmpr->work);
}

}  // namespace varnu
