// The "cpu" controller: a control group is a task group with its own fair and real-time
// queues under its parent's, a weight (shares) and bandwidth limits; moving a task between
// groups moves its entities between the groups' queues.
#include "fair.h"
#include "rt.h"
#include "sched.h"

#include <varnu/bug.h>
#include <varnu/cgroup.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kstrtox.h>
#include <varnu/mutex.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Binds the cgroup core to the scheduler: its callbacks create, link, populate and destroy task
// groups, and its file handlers turn text or numbers into shares and bandwidth settings. A group
// is allocated with its queues and entities first, linked into the group tree when it goes online,
// unlinked on release and freed last. Attach and fork both end in sched_change_group, which
// rebinds a task to the group of its current "cpu" state. Weight writes funnel into
// sched_group_set_shares, and limit writes into set_bandwidth or rt_set_bandwidth. Files use
// microseconds or weights, while the groups hold nanoseconds and shares.
constexpr unsigned long MIN_SHARES = 2;
constexpr unsigned long MAX_SHARES = 1ul << 18;
constexpr u64 CGROUP_WEIGHT_MIN = 1, CGROUP_WEIGHT_DFL = 100, CGROUP_WEIGHT_MAX = 10000;

// Serializes changes of tg->shares, so the comparison with the old value and the store that
// follows act as one step.
DEFINE_MUTEX(shares_mutex);

// A null css gives a null group; the alloc and online callbacks rely on this to recognise the
// root, which has no parent.
task_group* css_tg(cgroup_subsys_state* css) { return css ? container_of(css, &task_group::css) : nullptr; }

// ---- groups ----

void free_fair_sched_group(task_group* tg)
{
    // The group comes from zeroed memory, so a null link here means the bandwidth was never set up
    // and there are no timers to cancel. Cancelling must come before the memory that holds the
    // timers is freed.
    if (tg->cfs_bandwidth.throttled_list.next) {
        hrtimer_cancel(&tg->cfs_bandwidth.period_timer);
        hrtimer_cancel(&tg->cfs_bandwidth.slack_timer);
    }
    if (tg->cfs_rq)
        kfree(tg->cfs_rq[0]);
    if (tg->se)
        kfree(tg->se[0]);
    kfree(tg->cfs_rq);
    kfree(tg->se);
}

void free_rt_sched_group(task_group* tg)
{
    if (tg->rt_se)
        hrtimer_cancel(&tg->rt_bandwidth.rt_period_timer);
    if (tg->rt_rq)
        kfree(tg->rt_rq[0]);
    if (tg->rt_se)
        kfree(tg->rt_se[0]);
    kfree(tg->rt_rq);
    kfree(tg->rt_se);
}

void sched_free_group(task_group* tg)
{
    // Also cleans up after a half-finished allocation: pointers not yet filled in are still null
    // from the zeroed allocation. The group itself goes last, since both helpers read their
    // pointers from it.
    free_fair_sched_group(tg);
    free_rt_sched_group(tg);
    kmem_cache_free(task_group_cache, tg);
}

// Builds the group's fair queue and the entity that stands for it in the parent's queue. On
// failure it frees nothing and returns -ENOMEM; the caller hands the partial group to
// sched_free_group.
int alloc_fair_sched_group(task_group* tg, task_group* parent)
{
    run_queue* rq = this_rq();
    // The array has a single slot, so index 0 is the one used throughout.
    tg->cfs_rq = static_cast<fair_queue**>(kzalloc(sizeof(fair_queue*), GFP_KERNEL));
    tg->se = static_cast<fair_entity**>(kzalloc(sizeof(fair_entity*), GFP_KERNEL));
    if (!tg->cfs_rq || !tg->se)
        return -ENOMEM;
    tg->shares = NICE_0_LOAD;
    init_bandwidth(&tg->cfs_bandwidth);
    auto* fq = static_cast<fair_queue*>(kzalloc(sizeof(fair_queue), GFP_KERNEL));
    if (!fq)
        return -ENOMEM;
    // Stored at once, so that a later failure leaves the queue reachable for freeing.
    tg->cfs_rq[0] = fq;
    auto* se = static_cast<fair_entity*>(kzalloc(sizeof(fair_entity), GFP_KERNEL));
    if (!se)
        return -ENOMEM;
    tg->se[0] = se;
    init_fair_queue(fq, rq);
    fq->tg = tg;
    // A parent without an entity is the top of the tree: the new entity then sits directly on the
    // run queue's fair queue at depth 0. Under a parent entity of depth 0 it would get depth 1.
    fair_entity* parent_se = parent->se[0];
    se->queue = parent_se ? parent_se->own_queue : &rq->cfs;
    se->depth = parent_se ? parent_se->depth + 1 : 0;
    se->parent = parent_se;
    se->own_queue = fq;
    se->load.weight = NICE_0_LOAD;
    se->runnable_weight = NICE_0_LOAD;
    list_init(&se->group_node);
    return 0;
}

int alloc_rt_sched_group(task_group* tg, task_group* parent)
{
    run_queue* rq = this_rq();
    tg->rt_rq = static_cast<rt_queue**>(kzalloc(sizeof(rt_queue*), GFP_KERNEL));
    tg->rt_se = static_cast<rt_entity**>(kzalloc(sizeof(rt_entity*), GFP_KERNEL));
    if (!tg->rt_rq || !tg->rt_se)
        return -ENOMEM;
    // A new group gets the default period but a runtime of 0, so it has no real-time budget of its
    // own until one is written.
    init_rt_bandwidth(&tg->rt_bandwidth, def_rt_bandwidth.rt_period, 0);
    auto* q = static_cast<rt_queue*>(kzalloc(sizeof(rt_queue), GFP_KERNEL));
    if (!q)
        return -ENOMEM;
    tg->rt_rq[0] = q;
    auto* e = static_cast<rt_entity*>(kzalloc(sizeof(rt_entity), GFP_KERNEL));
    if (!e)
        return -ENOMEM;
    tg->rt_se[0] = e;
    init_rt_queue(q, rq);
    q->tg = tg;
    q->rt_runtime = tg->rt_bandwidth.rt_runtime;
    rt_entity* parent_e = parent->rt_se[0];
    // Same shape as the fair side: the entity queues in the parent's own queue, or in the run
    // queue's real-time queue when the parent has no entity.
    e->queue = parent_e ? parent_e->own_queue : &rq->rt;
    e->own_queue = q;
    e->parent = parent_e;
    list_init(&e->run_list);
    return 0;
}

cgroup_subsys_state* cpu_cgroup_css_alloc(cgroup_subsys_state* parent_css)
{
    task_group* parent = css_tg(parent_css);
    // The root group is a static object, so nothing is allocated for it; cpu_cgroup_css_free skips
    // it for the same reason.
    if (!parent)
        return &root_task_group.css;
    auto* tg = static_cast<task_group*>(kmem_cache_zalloc(task_group_cache, GFP_KERNEL));
    if (!tg)
        return ERR_PTR<cgroup_subsys_state>(-ENOMEM);
    if (alloc_fair_sched_group(tg, parent) || alloc_rt_sched_group(tg, parent)) {
        sched_free_group(tg);
        return ERR_PTR<cgroup_subsys_state>(-ENOMEM);
    }
    return &tg->css;
}

int cpu_cgroup_css_online(cgroup_subsys_state* css)
{
    task_group* tg = css_tg(css);
    task_group* parent = css_tg(css->parent);
    if (!parent)
        return 0;
    {
        // The group becomes visible in the global list and in its parent's children only here,
        // after its queues and entities are complete.
        irq_save_guard irq;
        list_push_back(&tg->list, &task_groups);
        tg->parent = parent;
        list_init(&tg->children);
        list_push_back(&tg->siblings, &parent->children);
    }
    // The group's queue starts as its parent's is: throttled with it, on its clock.
    irq_save_guard irq;
    run_queue* rq = this_rq();
    // The clock is brought up to date first because clock_task is copied into the new queue below.
    update_rq_clock(rq);
    fair_entity* se = tg->se[0];
    se->depth = se->parent ? se->parent->depth + 1 : 0;
    fair_queue* fq = tg->cfs_rq[0];
    fair_queue* pfq = parent->cfs_rq[0];
    fq->throttle_count = pfq->throttle_count;
    fq->throttled_clock_task = rq->clock_task;
    return 0;
}

// Takes the group out of the leaf list and the group tree, but keeps its memory;
// cpu_cgroup_css_free releases that later.
void cpu_cgroup_css_released(cgroup_subsys_state* css)
{
    task_group* tg = css_tg(css);
    irq_save_guard irq;
    fair_list_del_leaf(tg->cfs_rq[0]);
    list_unlink(&tg->list);
    list_unlink(&tg->siblings);
}

void cpu_cgroup_css_free(cgroup_subsys_state* css)
{
    task_group* tg = css_tg(css);
    if (tg != &root_task_group)
        sched_free_group(tg);
}

// The task's group becomes the one of its "cpu" state; its entities follow.
void sched_change_group(task_struct* p, int kind)
{
    task_group* tg = css_tg(task_css(p, cpu_cgrp_id));
    // The root group is recorded as null, so readers of sched_task_group must treat null as root.
    p->sched_task_group = tg == &root_task_group ? nullptr : tg;
    // A task being forked may have no class yet: its entities are bound directly.
    if (p->sched_class && p->sched_class->change_group)
        p->sched_class->change_group(p, kind);
    else
        set_task_rq(p);
}

// Moves a task to the group of its current "cpu" state, with interrupts off throughout. The task
// must leave the old group's queues before its entities are rebound, and enter the new ones only
// afterwards.
void sched_move_task(task_struct* p)
{
    irq_save_guard irq;
    run_queue* rq = task_rq(p);
    update_rq_clock(rq);
    // Both states are sampled before the dequeue, since they decide what has to be restored at the
    // end.
    bool queued = task_on_rq_queued(p);
    bool running = task_current(rq, p);
    // The clock was updated just above, so NOCLOCK avoids doing it again in the dequeue and the
    // matching enqueue.
    constexpr int flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
    if (queued)
        dequeue_task(rq, p, flags);
    // A running task is also its class's current one; it is put back while its entities still
    // point to the old group, and set_next below picks it up in the new one.
    if (running && p->sched_class->put_prev)
        p->sched_class->put_prev(rq, p);
    sched_change_group(p, TASK_MOVE_GROUP);
    if (queued)
        enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_MOVE | ENQUEUE_NOCLOCK);
    if (running) {
        if (p->sched_class->set_next)
            p->sched_class->set_next(rq, p);
        // The new group may be throttled.
        resched_curr(rq);
    }
}

void cpu_cgroup_fork(task_struct* task)
{
    irq_save_guard irq;
    update_rq_clock(task_rq(task));
    sched_change_group(task, TASK_SET_GROUP);
}

// Checks the tasks in the set before attach moves them, and a single refusal rejects the whole set
// with -EINVAL.
int cpu_cgroup_can_attach(cgroup_taskset* tset)
{
    cgroup_subsys_state* css;
    for (task_struct* task = cgroup_taskset_first(tset, &css); task; task = cgroup_taskset_next(tset, &css)) {
        if (!rt_can_attach(css_tg(css), task))
            return -EINVAL;
        // A task in TASK_NEW is still being created and cannot be moved yet.
        if (READ_ONCE(task->state) == TASK_NEW)
            return -EINVAL;
    }
    return 0;
}

void cpu_cgroup_attach(cgroup_taskset* tset)
{
    cgroup_subsys_state* css;
    for (task_struct* task = cgroup_taskset_first(tset, &css); task; task = cgroup_taskset_next(tset, &css))
        sched_move_task(task);
}

void cpu_cgroup_bind(cgroup_subsys_state*)
{
    fair_bandwidth_unified = cgroup_subsys_on_dfl(&cpu_cgrp_subsys);
}

// ---- weights ----

int sched_group_set_shares(task_group* tg, unsigned long shares)
{
    // A group without an entity, such as the root, has no weight to set in a parent queue.
    if (!tg->se[0])
        return -EINVAL;
    // Out-of-range values are clamped, not refused: 0 becomes 2, and 1000000 becomes 262144.
    shares = shares < MIN_SHARES ? MIN_SHARES : shares > MAX_SHARES ? MAX_SHARES : shares;
    // The mutex may sleep, so it has to be taken before interrupts are turned off.
    mutex_guard m(&shares_mutex);
    if (tg->shares == shares)
        return 0;
    tg->shares = shares;
    irq_save_guard irq;
    update_rq_clock(this_rq());
    // A group's weight affects its parent's load, so the update climbs from this entity through
    // each ancestor to the top.
    for (fair_entity* se = tg->se[0]; se; se = se->parent)
        update_cfs_group(se);
    return 0;
}

int cpu_shares_write_u64(cgroup_subsys_state* css, cftype*, u64 shareval)
{
    // Capped before the cast, so a large value still ends at the maximum where unsigned long is 32
    // bits wide.
    if (shareval > 0xffffffffull)
        shareval = MAX_SHARES;
    return sched_group_set_shares(css_tg(css), (unsigned long)shareval);
}

u64 cpu_shares_read_u64(cgroup_subsys_state* css, cftype*) { return css_tg(css)->shares; }

u64 cpu_weight_read_u64(cgroup_subsys_state* css, cftype*)
{
    u64 weight = css_tg(css)->shares;
    // Adding 512 rounds to the nearest weight: 1024 shares read as 100, and 10 shares as 1.
    return (weight * CGROUP_WEIGHT_DFL + 512) / 1024;
}

int cpu_weight_write_u64(cgroup_subsys_state* css, cftype*, u64 weight)
{
    if (weight < CGROUP_WEIGHT_MIN || weight > CGROUP_WEIGHT_MAX)
        return -ERANGE;
    // The inverse of the read, also rounded: weight 1 gives 1074 / 100 = 10 shares, and 10000
    // gives 102400, so both ends stay within the share limits and read back unchanged.
    return sched_group_set_shares(css_tg(css), (unsigned long)((weight * 1024 + 50) / 100));
}

// Finds the nice level whose weight lies nearest to the shares. It relies on the table being
// ordered, so that the distance shrinks up to the best entry and then grows.
s64 cpu_weight_nice_read_s64(cgroup_subsys_state* css, cftype*)
{
    unsigned long weight = css_tg(css)->shares;
    int last_delta = 1 << 30;
    int prio;
    for (prio = 0; prio < 40; prio++) {
        int delta = int(sched_prio_to_weight[prio]) - int(weight);
        if (delta < 0)
            delta = -delta;
        // The scan stops one past the best entry. If index 20 is nearest, it breaks at 21 and
        // returns 21 - 1 - 20 = 0; if it never breaks, prio is 40 and the result is 19. On a tie
        // the earlier entry wins.
        if (delta >= last_delta)
            break;
        last_delta = delta;
    }
    return prio - 1 - 20;
}

int cpu_weight_nice_write_s64(cgroup_subsys_state* css, cftype*, s64 nice)
{
    if (nice < -20 || nice > 19)
        return -ERANGE;
    // Nice -20 to 19 maps to table index 0 to 39, which the range check above guarantees.
    return sched_group_set_shares(css_tg(css), sched_prio_to_weight[nice + 20]);
}

// ---- fair bandwidth ----

s64 cpu_cfs_quota_read_s64(cgroup_subsys_state* css, cftype*)
{
    fair_bandwidth* b = &css_tg(css)->cfs_bandwidth;
    // An unlimited quota reads as -1, and a negative value written below sets it again.
    return b->quota == RUNTIME_INF ? -1 : s64(b->quota / 1000);
}

int cpu_cfs_quota_write_s64(cgroup_subsys_state* css, cftype*, s64 value)
{
    task_group* tg = css_tg(css);
    s32 us = s32(value);
    u64 quota = us < 0 ? RUNTIME_INF : u64(us) * 1000;
    return set_bandwidth(tg, tg->cfs_bandwidth.period, quota);
}

u64 cpu_cfs_period_read_u64(cgroup_subsys_state* css, cftype*) { return css_tg(css)->cfs_bandwidth.period / 1000; }

int cpu_cfs_period_write_u64(cgroup_subsys_state* css, cftype*, u64 value)
{
    task_group* tg = css_tg(css);
    s32 us = s32(value);
    if (us < 0)
        return -EINVAL;
    // Only the period changes; the current quota is passed back along with it.
    return set_bandwidth(tg, u64(us) * 1000, tg->cfs_bandwidth.quota);
}

int cpu_cfs_stat_show(seq_file* sf, void*)
{
    fair_bandwidth* b = &css_tg(seq_css(sf))->cfs_bandwidth;
    seq_printf(sf, "nr_periods %d\n", b->nr_periods);
    seq_printf(sf, "nr_throttled %d\n", b->nr_throttled);
    seq_printf(sf, "throttled_time %llu\n", static_cast<unsigned long long>(b->throttled_time));
    return 0;
}

int cpu_max_show(seq_file* sf, void*)
{
    fair_bandwidth* b = &css_tg(seq_css(sf))->cfs_bandwidth;
    if (b->quota == RUNTIME_INF)
        seq_puts(sf, "max");
    else
        seq_printf(sf, "%ld", long(b->quota / 1000));
    seq_printf(sf, " %ld\n", long(b->period / 1000));
    return 0;
}

// Accepts "QUOTA" or "QUOTA PERIOD", where the quota may be "max". For "50000 100000" it sets a
// quota of 50000000 ns and a period of 100000000 ns. Nothing is applied until both parts have
// parsed.
ssize_t cpu_max_write(kernfs_open_file* of, char* buf, size_t nbytes, s64)
{
    task_group* tg = css_tg(of_css(of));
    // Keeps the current period when the input gives none.
    u64 period = tg->cfs_bandwidth.period;
    buf = strim(buf);
    // strsep ends the first token at the space and advances buf past it, or sets buf to null if
    // there is no space.
    char* quota_tok = strsep(&buf, " ");
    if (!quota_tok || !*quota_tok)
        return -EINVAL;
    // A period after the quota, in microseconds.
    if (buf) {
        buf = skip_spaces(buf);
        u64 p;
        if (*buf) {
            if (kstrtoull(buf, 10, &p))
                return -EINVAL;
            period = p * 1000;
        }
    }
    u64 quota;
    if (!strcmp(quota_tok, "max")) {
        quota = RUNTIME_INF;
    } else {
        u64 q;
        if (kstrtoull(quota_tok, 10, &q))
            return -EINVAL;
        quota = q * 1000;
    }
    int ret = set_bandwidth(tg, period, quota);
    return ret ? ret : ssize_t(nbytes);
}

int cpu_extra_stat_show(seq_file* sf, cgroup_subsys_state* css)
{
    fair_bandwidth* b = &css_tg(css)->cfs_bandwidth;
    // Reports microseconds, whereas the legacy stat file prints the same counter undivided.
    seq_printf(sf, "nr_periods %d\nnr_throttled %d\nthrottled_usec %llu\n", b->nr_periods, b->nr_throttled,
               static_cast<unsigned long long>(b->throttled_time / 1000));
    return 0;
}

// ---- real-time bandwidth ----

s64 cpu_rt_runtime_read(cgroup_subsys_state* css, cftype*) { return rt_group_runtime_us(css_tg(css)); }

int cpu_rt_runtime_write(cgroup_subsys_state* css, cftype*, s64 value)
{
    task_group* tg = css_tg(css);
    s32 us = s32(value);
    u64 runtime = us < 0 ? RUNTIME_INF : u64(us) * 1000;
    return rt_set_bandwidth(tg, tg->rt_bandwidth.rt_period, runtime);
}

u64 cpu_rt_period_read_uint(cgroup_subsys_state* css, cftype*) { return u64(rt_group_period_us(css_tg(css))); }

int cpu_rt_period_write_uint(cgroup_subsys_state* css, cftype*, u64 us)
{
    // Refuses a period whose conversion to nanoseconds would overflow 64 bits.
    if (us > ~0ull / 1000)
        return -EINVAL;
    task_group* tg = css_tg(css);
    return rt_set_bandwidth(tg, us * 1000, tg->rt_bandwidth.rt_runtime);
}

// Files for the legacy hierarchy; the empty entry ends the table.
cftype cpu_legacy_files[] = {
    {.name = "shares", .write_u64 = cpu_shares_write_u64, .read_u64 = cpu_shares_read_u64},
    {.name = "cfs_quota_us", .read_s64 = cpu_cfs_quota_read_s64, .write_s64 = cpu_cfs_quota_write_s64},
    {.name = "cfs_period_us", .write_u64 = cpu_cfs_period_write_u64, .read_u64 = cpu_cfs_period_read_u64},
    {.name = "stat", .seq_show = cpu_cfs_stat_show},
    {.name = "rt_runtime_us", .read_s64 = cpu_rt_runtime_read, .write_s64 = cpu_rt_runtime_write},
    {.name = "rt_period_us", .write_u64 = cpu_rt_period_write_uint, .read_u64 = cpu_rt_period_read_uint},
    {},
};

// Files for the default hierarchy. Both weight files set the same shares, so a write to one
// changes what the other reads.
cftype cpu_files[] = {
    {.name = "weight",
     .flags = CFTYPE_NOT_ON_ROOT,
     .write_u64 = cpu_weight_write_u64,
     .read_u64 = cpu_weight_read_u64},
    {.name = "weight.nice",
     .flags = CFTYPE_NOT_ON_ROOT,
     .read_s64 = cpu_weight_nice_read_s64,
     .write_s64 = cpu_weight_nice_write_s64},
    {.name = "max", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = cpu_max_show, .write = cpu_max_write},
    {},
};

}  // namespace

// Connects the callbacks to the cgroup core. With early_init set, the root state is requested
// early in boot, which works because css_alloc allocates nothing for the root.
cgroup_subsys cpu_cgrp_subsys = {
    .css_alloc = cpu_cgroup_css_alloc,
    .css_online = cpu_cgroup_css_online,
    .css_released = cpu_cgroup_css_released,
    .css_free = cpu_cgroup_css_free,
    .can_attach = cpu_cgroup_can_attach,
    .attach = cpu_cgroup_attach,
    .fork = cpu_cgroup_fork,
    .bind = cpu_cgroup_bind,
    .early_init = true,
    .dfl_cftypes = cpu_files,
    .legacy_cftypes = cpu_legacy_files,
    .css_extra_stat_show = cpu_extra_stat_show,
    .threaded = true,
};

}  // namespace varnu
