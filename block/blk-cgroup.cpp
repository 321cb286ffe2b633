// Block cgroups: the "io" controller (legacy name "blkio"). One blkcg per control group, one
// blkg per group and request queue, created on first use (bio association, configuration)
// or for the root at queue set-up, destroyed when the group goes offline or the queue exits,
// freed after its last reference and a grace period. Policies attach data to both; their
// data on a queue follows their activation there.
//
// Lock order: blkcg_register_lock, then blkcg_policy_lock; a queue's queue_lock (interrupts
// disabled) is a leaf below both. A blkg's parent is referenced by it and always exists on
// the same queue, so walks up the parents need no lock beyond RCU.
#include <varnu/blk-cgroup.h>

#include <varnu/backing-dev.h>
#include <varnu/blk-mq.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/ctype.h>
#include <varnu/devnum.h>
#include <varnu/errno.h>
#include <varnu/genhd.h>
#include <varnu/hrtimer.h>
#include <varnu/init.h>
#include <varnu/iocontext.h>
#include <varnu/irqflags.h>
#include <varnu/kthread.h>
#include <varnu/memcontrol.h>
#include <varnu/moduleparam.h>
#include <varnu/mutex.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>

#include "blk-throttle.h"
#include "blk.h"

namespace varnu {

// The root group's state: static, so that queues made before the control groups are set
// up (and a system without them) have their root group.
blkcg blkcg_root = {
    .css = {.refcnt = REFCOUNT_INIT(1),
            .flags = CSS_NO_REF | CSS_ONLINE,
            .id = 1,
            .ss = &io_cgrp_subsys,
            .cgroup = nullptr,
            .parent = nullptr,
            .sibling = list_head_init(blkcg_root.css.sibling),
            .children = list_head_init(blkcg_root.css.children)},
    .groups_tree = RADIX_TREE_INIT(GFP_NOWAIT | __GFP_NOWARN),
    .group_hint = nullptr,
    .groups = {nullptr},
    .pol_data = {},
    .all_link = list_head_init(blkcg_root.all_link),
    .wb_list = list_head_init(blkcg_root.wb_list),
    .wb_refs = ATOMIC_INIT(1),
};
cgroup_subsys_state* const blkcg_root_css = &blkcg_root.css;

// When set, blkcg_print_stat adds a group's use_delay and delay_nsec to its stat line, for blkgs
// whose use_delay is not zero.
bool blkcg_debug_stats;
component_param(blk_cgroup, blkcg_debug_stats, blkcg_debug_stats, bool, 0644);

// Set once by blkcg_init. The punt_work items that blkg_punt_bio queues run here.
workqueue* blkcg_punt_bio_wq;

namespace {

// Held over a whole policy registration or removal, including the cgroup file changes, which are
// made without blkcg_policy_lock.
DEFINE_MUTEX(blkcg_register_lock);
// Guards the policy table, the list of groups and the groups' policy data. The css callbacks below
// take it too, so it must not be held across calls that add or remove cgroup files.
DEFINE_MUTEX(blkcg_policy_lock);

// The index is the policy's plid, and a null slot is free. The same number indexes pol_data in
// groups and blkgs and is the policy's bit in a queue's blkcg_pols.
blkcg_policy* blkcg_policies[BLKCG_MAX_POLS];  // blkcg_policy_lock
// Groups join in blkcg_css_create, the root included, and leave in blkcg_css_release.
list_head all_blkcgs = list_head_init(all_blkcgs);  // blkcg_policy_lock

// The length of a decay window in blkg_decay_delay.
constexpr u64 NSEC_PER_SEC_64 = 1000000000ull;
// The longest single sleep in blkcg_maybe_throttle_blkg: 250 ms.
constexpr u64 BLKCG_MAX_DELAY_NS = 250000000ull;

// Indexed by the BLKG_RWSTAT_ constants, so the order must follow theirs.
const char* const rwstr[BLKG_RWSTAT_NR] = {"Read", "Write", "Sync", "Async", "Discard"};

// The group whose I/O the current task issues: a kernel thread's chosen group first.
cgroup_subsys_state* blkcg_css()
{
    // No reference is taken on the result, so callers stay inside an RCU read section while they
    // use it.
    if (cgroup_subsys_state* css = kthread_blkcg())
        return css;
    return task_css(current, io_cgrp_id);
}

// ---- blkg records ----

void blkg_free(blkg* g)
{
    // blkg_instantiate's error path comes here with null when the caller brought no record.
    if (!g)
        return;
    // The data is freed through the policy table, so a policy has to keep its slot for as long as
    // a blkg holds data of it.
    for (int i = 0; i < BLKCG_MAX_POLS; i++)
        if (g->pol_data[i])
            blkcg_policies[i]->pd_free(g->pol_data[i]);
    percpu_ref_exit(&g->refs);
    kfree(g);
}

void blkg_release_rcu(rcu_head* head)
{
    // Gives back what blkg_instantiate took for the record. Dropping the parent's reference may be
    // what lets the parent be released in turn, so a branch goes from the leaves upwards.
    blkg* g = container_of(head, &blkg::rcu);
    WARN_ON(!bio_list_is_empty(&g->punt_bios));
    css_put(&g->blkcg->css);
    if (g->parent)
        blkg_put(g->parent);
    wb_congested_put(g->wb_congested);
    blkg_free(g);
}

// The last reference: lookups under RCU may still see the record until a grace period.
void blkg_ref_release(percpu_ref* ref)
{
    blkg* g = container_of(ref, &blkg::refs);
    call_rcu(&g->rcu, blkg_release_rcu);
}

void blkg_punt_work_fn(work_item* work)
{
    // Submits what blkg_punt_bio collected, in a worker's context instead of that of the task that
    // issued the bios. The list is moved to a local one first, so that submit_bio runs with bottom
    // halves enabled.
    blkg* g = container_of(work, &blkg::punt_work);
    bio_list bios;
    local_bh_disable();
    bios = g->punt_bios;
    bio_list_reset(&g->punt_bios);
    local_bh_enable();
    while (bio* b = bio_list_take(&bios))
        submit_bio(b);
}

blkg* blkg_new(blkcg* bc, request_queue* q, gfp_t gfp)
{
    // The record gets data for the policies active on the queue at this moment, but is not yet
    // linked anywhere and has no parent. It starts with one base reference, which blkg_unlink
    // gives up.
    auto* g = static_cast<blkg*>(kzalloc(sizeof(blkg), gfp));
    if (!g)
        return nullptr;
    if (percpu_ref_init(&g->refs, blkg_ref_release, 0, gfp)) {
        // A plain kfree, because blkg_free would also tear down the reference counter that has
        // just failed to initialise.
        kfree(g);
        return nullptr;
    }
    g->q = q;
    list_init(&g->q_link);
    hlist_link_init(&g->blkcg_link);
    g->blkcg = bc;
    bio_list_reset(&g->punt_bios);
    INIT_WORK(&g->punt_work, blkg_punt_work_fn);
    for (int i = 0; i < BLKCG_MAX_POLS; i++) {
        blkcg_policy* pol = blkcg_policies[i];
        if (!blkcg_policy_enabled(q, pol))
            continue;
        // Only allocated here. pd_init runs in blkg_instantiate, once the parent is known.
        blkg_pol_data* pd = pol->pd_alloc(gfp, q, bc);
        if (!pd) {
            // Also frees the data already obtained from policies with lower numbers.
            blkg_free(g);
            return nullptr;
        }
        g->pol_data[i] = pd;
        pd->blkg = g;
        pd->plid = i;
    }
    return g;
}

// Visits the policies that have data on this blkg, in plid order.
template <typename Fn>
void blkg_for_each_pd(blkg* g, Fn&& fn)
{
    for (int i = 0; i < BLKCG_MAX_POLS; i++)
        if (g->pol_data[i])
            fn(blkcg_policies[i], g->pol_data[i]);
}

// Creates the group's blkg on the queue from `new_blkg` (or an allocation of its own), with
// the queue lock held and under RCU; an error pointer on failure.
blkg* blkg_instantiate(blkcg* bc, request_queue* q, blkg* new_blkg)
{
    // `new_blkg` is consumed on every path: it is linked, freed under err_free, or released
    // through its reference count. The caller must not free it after an error.
    int ret;
    bdi_writeback_congested* congested = nullptr;
    blkg* g;
    // A queue going away or a group already offline gets no new blkg. The css reference taken here
    // passes to the record and is returned in blkg_release_rcu.
    if (queue_flag_test(QF_DYING, q) || !css_tryget_online(&bc->css)) {
        ret = -ENODEV;
        goto err_free;
    }
    // The queue lock is held with interrupts off, so neither this allocation nor the one below may
    // sleep.
    congested = wb_congested_get_create(q->backing_dev_info, bc->css.id, GFP_NOWAIT | __GFP_NOWARN);
    if (!congested) {
        ret = -ENOMEM;
        goto err_put_css;
    }
    if (!new_blkg) {
        new_blkg = blkg_new(bc, q, GFP_NOWAIT | __GFP_NOWARN);
        if (!new_blkg) {
            ret = -ENOMEM;
            goto err_put_congested;
        }
    }
    g = new_blkg;
    g->wb_congested = congested;
    if (blkcg* parent = blkcg_parent(bc)) {
        // The parent's blkg has to be there already, which is why the callers create missing
        // ancestors from the top down. For a child of the root group this yields the queue's
        // root_blkg.
        g->parent = blkg_lookup(parent, q);
        if (WARN_ON_ONCE(!g->parent)) {
            ret = -ENODEV;
            goto err_put_congested;
        }
        // Held until the child is released, so that g->parent stays valid even after the parent
        // has been unlinked.
        blkg_get(g->parent);
    }
    // Runs after g->parent is set, so pd_init can reach the parent's data.
    blkg_for_each_pd(g, [](blkcg_policy* pol, blkg_pol_data* pd) {
        if (pol->pd_init)
            pol->pd_init(pd);
    });
    // The insertion may need memory for tree nodes. Callers that are able to sleep preload nodes
    // beforehand, the others accept that this can fail.
    ret = radix_tree_insert(&bc->groups_tree, u32(q->id), g);
    if (ret) {
        // The release drops what the record holds: the group, the parent, the congestion.
        percpu_ref_kill(&g->refs);
        return ERR_PTR<blkg>(ret);
    }
    hlist_push_front_rcu(&g->blkcg_link, &bc->groups);
    // Pushed at the front, so the list runs from newest to oldest and children stand before their
    // parents. blkcg_activate_policy and queue_unlink_all_blkgs depend on this order.
    list_push_front(&g->q_link, &q->blkg_list);
    blkg_for_each_pd(g, [](blkcg_policy* pol, blkg_pol_data* pd) {
        if (pol->pd_online)
            pol->pd_online(pd);
    });
    // Set last: until then the recursive sums pass over this blkg.
    g->online = true;
    return g;

// The labels undo the steps above in reverse order, each falling through to the next.
err_put_congested:
    wb_congested_put(congested);
err_put_css:
    css_put(&bc->css);
err_free:
    // Nothing has been taken on the new record's behalf yet.
    blkg_free(new_blkg);
    return ERR_PTR<blkg>(ret);
}

// Takes a blkg off its queue and group, folding its counts into its parent's; the last
// reference then frees it. With the queue lock held.
void blkg_unlink(blkg* g)
{
    blkcg* bc = g->blkcg;
    // An unlinked blkg has an empty q_link, so a second call warns and does nothing. Otherwise the
    // counts would be folded twice and the base reference dropped twice.
    if (WARN_ON_ONCE(list_empty(&g->q_link)))
        return;
    blkg_for_each_pd(g, [](blkcg_policy* pol, blkg_pol_data* pd) {
        if (pol->pd_offline)
            pol->pd_offline(pd);
    });
    // Keeps the parent's recursive totals from shrinking when a child goes. A child with 4096
    // bytes read in cnt and 8192 in aux_cnt adds 12288 to the parent's aux_cnt for reads.
    if (blkg* parent = g->parent) {
        for (int i = 0; i < BLKG_RWSTAT_NR; i++) {
            atomic64_add(s64(blkg_rwstat_read_counter(&g->stat_bytes, i)), &parent->stat_bytes.aux_cnt[i]);
            atomic64_add(s64(blkg_rwstat_read_counter(&g->stat_ios, i)), &parent->stat_ios.aux_cnt[i]);
        }
    }
    // From here on the recursive sums skip this blkg. Its counts are already in the parent, and
    // both changes happen under one hold of the queue lock, so a reader with that lock does not
    // see them twice.
    g->online = false;
    (void)radix_tree_delete(&bc->groups_tree, u32(g->q->id));
    list_unlink_init(&g->q_link);
    hlist_unlink_rcu(&g->blkcg_link);
    // Without this, lookups would go on finding the unlinked blkg through the hint.
    if (rcu_dereference_protected(bc->group_hint) == g)
        rcu_assign_pointer(bc->group_hint, static_cast<blkg*>(nullptr));
    // Gives up the base reference from blkg_new. Bios and children may still hold others, and the
    // record lives until those are gone.
    percpu_ref_kill(&g->refs);
}

void queue_unlink_all_blkgs(request_queue* q)
{
    spin_lock_irq(&q->queue_lock);
    // Newest first, so children are unlinked before their parents and their counts climb level by
    // level to the root blkg, which goes last. The safe iterator is needed because blkg_unlink
    // removes the current entry.
    for (blkg* g : list_entries_safe(&q->blkg_list, &blkg::q_link))
        blkg_unlink(g);
    // Lookups for the root group return this pointer directly, so it must not outlive the root
    // blkg's place on the queue.
    q->root_blkg = nullptr;
    spin_unlock_irq(&q->queue_lock);
}

// The group's blkgs on every queue go; the group has gone offline.
void blkcg_destroy_all_blkgs(blkcg* bc)
{
    local_irq_disable();
    while (!hlist_is_empty(&bc->groups)) {
        blkg* g = container_of(bc->groups.first, &blkg::blkcg_link);
        spin_lock(&g->q->queue_lock);
        // Copied because the unlock needs the queue after blkg_unlink has given up the blkg's base
        // reference.
        request_queue* q = g->q;
        blkg_unlink(g);
        spin_unlock(&q->queue_lock);
        // A group may have blkgs on many queues, so interrupts are let back in between two of them
        // when another task wants the CPU.
        if (need_resched()) {
            local_irq_enable();
            _cond_resched();
            local_irq_disable();
        }
    }
    local_irq_enable();
}

// ---- the controller's operations ----

void blkcg_free_cpds(blkcg* bc)
{
    // The slots are cleared as well as freed, so a later blkcg_css_create for the static root
    // group fills them again.
    for (int i = 0; i < BLKCG_MAX_POLS; i++)
        if (bc->pol_data[i]) {
            blkcg_policies[i]->cpd_free(bc->pol_data[i]);
            bc->pol_data[i] = nullptr;
        }
}

cgroup_subsys_state* blkcg_css_create(cgroup_subsys_state* parent_css)
{
    // Holding the lock from the policy scan to the list insertion leaves no gap: a policy being
    // registered either is in the table already or finds this group in all_blkcgs.
    mutex_guard m(&blkcg_policy_lock);
    blkcg* bc;
    if (!parent_css) {
        bc = &blkcg_root;
    } else {
        bc = static_cast<blkcg*>(kzalloc(sizeof(blkcg), GFP_KERNEL));
        if (!bc)
            return ERR_PTR<cgroup_subsys_state>(-ENOMEM);
        // Nodes are inserted under a queue lock, hence the allocation flags that do not sleep.
        INIT_RADIX_TREE(&bc->groups_tree, GFP_NOWAIT | __GFP_NOWARN);
        hlist_init(&bc->groups);
        list_init(&bc->all_link);
        list_init(&bc->wb_list);
        // The base reference, dropped in blkcg_css_going_offline.
        atomic_set(&bc->wb_refs, 1);
    }
    for (int i = 0; i < BLKCG_MAX_POLS; i++) {
        blkcg_policy* pol = blkcg_policies[i];
        // A slot that is already filled is left alone, so data that is in use is not overwritten.
        if (!pol || !pol->cpd_alloc || bc->pol_data[i])
            continue;
        blkcg_pol_data* cpd = pol->cpd_alloc(GFP_KERNEL);
        if (!cpd) {
            // Takes back the data of the policies already served. The root group is static and is
            // not freed.
            blkcg_free_cpds(bc);
            if (bc != &blkcg_root)
                kfree(bc);
            return ERR_PTR<cgroup_subsys_state>(-ENOMEM);
        }
        bc->pol_data[i] = cpd;
        cpd->blkcg = bc;
        cpd->plid = i;
        if (pol->cpd_init)
            pol->cpd_init(cpd);
    }
    // A group already on the list is not added again. For the static root group that depends on
    // all_link starting out as an empty list.
    if (list_empty(&bc->all_link))
        list_push_back(&bc->all_link, &all_blkcgs);
    return &bc->css;
}

void blkcg_css_going_offline(cgroup_subsys_state* css)
{
    // The put that follows destroys the group's blkgs at once if no write-back context holds a
    // reference. Otherwise the last blkcg_cgwb_put does it later.
    wb_blkcg_offline(css);
    // The base reference; the group's write-back contexts hold the others.
    blkcg_cgwb_put(css_to_blkcg(css));
}

void blkcg_css_release(cgroup_subsys_state* css)
{
    // Each blkg of a group other than the root holds a css reference until it is released, so none
    // is left by the time the group's memory is freed here.
    blkcg* bc = css_to_blkcg(css);
    mutex_guard m(&blkcg_policy_lock);
    list_unlink_init(&bc->all_link);
    blkcg_free_cpds(bc);
    if (bc != &blkcg_root)
        kfree(bc);
}

// A task that shares its I/O context cannot move alone.
int blkcg_check_attach(cgroup_taskset* tset)
{
    cgroup_subsys_state* dst;
    int ret = 0;
    // Stops at the first task that cannot move, and the error refuses the whole set.
    for (task_struct* t = cgroup_taskset_first(tset, &dst); t && !ret; t = cgroup_taskset_next(tset, &dst)) {
        // The task's alloc_lock keeps its io_context from being changed or dropped while the count
        // is read.
        spin_lock_guard g(&t->alloc_lock);
        io_context* ioc = t->io_context;
        if (ioc && atomic_read(&ioc->nr_tasks) > 1)
            ret = -EINVAL;
    }
    return ret;
}

void blkcg_task_exit(task_struct* t)
{
    // The task may exit between blkcg_queue_throttle_current and the sleep. The queue reference
    // stored in it would then never be returned.
    if (request_queue* q = t->throttle_queue) {
        t->throttle_queue = nullptr;
        blk_put_queue(q);
    }
}

void blkcg_rebind(cgroup_subsys_state* root_css)
{
    mutex_guard m(&blkcg_policy_lock);
    for (int i = 0; i < BLKCG_MAX_POLS; i++) {
        blkcg_policy* pol = blkcg_policies[i];
        if (!pol || !pol->cpd_bind)
            continue;
        // Only groups that hold data of the policy are passed to cpd_bind.
        for (blkcg* bc : list_entries(&all_blkcgs, &blkcg::all_link))
            if (bc->pol_data[i])
                pol->cpd_bind(bc->pol_data[i]);
    }
}

// ---- files ----

int blkcg_reset_stats(cgroup_subsys_state* css, cftype* cft, u64 val)
{
    blkcg* bc = css_to_blkcg(css);
    mutex_guard m(&blkcg_policy_lock);
    // Not synchronised with the counting: a concurrent update may survive the reset.
    rcu_read_lock();
    for (blkg* g : hlist_entries_rcu(&bc->groups, &blkg::blkcg_link)) {
        blkg_rwstat* both[] = {&g->stat_bytes, &g->stat_ios};
        for (blkg_rwstat* rw : both)
            for (int i = 0; i < BLKG_RWSTAT_NR; i++) {
                atomic64_set(&rw->cnt[i], 0);
                // Also forgets the counts inherited from children that have been unlinked.
                atomic64_set(&rw->aux_cnt[i], 0);
            }
        blkg_for_each_pd(g, [](blkcg_policy* pol, blkg_pol_data* pd) {
            if (pol->pd_reset_stats)
                pol->pd_reset_stats(pd);
        });
    }
    rcu_read_unlock();
    return 0;
}

int blkcg_print_stat(seq_file* sf, void* v)
{
    blkcg* bc = css_to_blkcg(seq_css(sf));
    rcu_read_lock();
    for (blkg* g : hlist_entries_rcu(&bc->groups, &blkg::blkcg_link)) {
        const char* dname = blkg_dev_name(g);
        if (!dname)
            continue;
        char* buf;
        // The line is formatted straight into the free tail of the seq_file buffer and counts only
        // once committed. A `continue` after this point therefore leaves no output behind.
        size_t size = seq_reserve_tail(sf, &buf);
        size_t off = 0;
        bool has_stats = false;
        blkg_rwstat_sample bytes, ios;
        // The online test and both sums are made under one hold of the queue lock, so a blkg being
        // unlinked cannot fold its counts in between.
        spin_lock_irq(&g->q->queue_lock);
        bool online = g->online;
        if (online) {
            blkg_rwstat_recursive_sum(g, nullptr, offsetof(blkg, stat_bytes), &bytes);
            blkg_rwstat_recursive_sum(g, nullptr, offsetof(blkg, stat_ios), &ios);
        }
        spin_unlock_irq(&g->q->queue_lock);
        if (!online)
            continue;
        // Written before it is known whether anything follows. A device without statistics is
        // dropped below by not committing the name.
        off += scnprintf(buf + off, size - off, "%s ", dname);
        if (bytes.cnt[BLKG_RWSTAT_READ] || bytes.cnt[BLKG_RWSTAT_WRITE] || ios.cnt[BLKG_RWSTAT_READ] ||
            ios.cnt[BLKG_RWSTAT_WRITE]) {
            has_stats = true;
            using ull = unsigned long long;
            off += scnprintf(buf + off, size - off, "rbytes=%llu wbytes=%llu rios=%llu wios=%llu dbytes=%llu dios=%llu",
                             ull(bytes.cnt[BLKG_RWSTAT_READ]), ull(bytes.cnt[BLKG_RWSTAT_WRITE]),
                             ull(ios.cnt[BLKG_RWSTAT_READ]), ull(ios.cnt[BLKG_RWSTAT_WRITE]),
                             ull(bytes.cnt[BLKG_RWSTAT_DISCARD]), ull(ios.cnt[BLKG_RWSTAT_DISCARD]));
        }
        if (blkcg_debug_stats && atomic_read(&g->use_delay)) {
            has_stats = true;
            off += scnprintf(buf + off, size - off, " use_delay=%d delay_nsec=%llu", atomic_read(&g->use_delay),
                             static_cast<unsigned long long>(atomic64_read(&g->delay_nsec)));
        }
        blkg_for_each_pd(g, [&](blkcg_policy* pol, blkg_pol_data* pd) {
            if (!pol->pd_stat)
                return;
            size_t written = pol->pd_stat(pd, buf + off, size - off);
            if (written)
                has_stats = true;
            off += written;
        });
        if (!has_stats)
            continue;
        // Room for the newline too, else the record layer retries with a larger buffer.
        if (size && off < size - 1) {
            // With a size of 64 and an offset of 62, the newline takes byte 62 and the terminator
            // byte 63. An offset of 63 means the text filled the buffer and may have been cut.
            off += scnprintf(buf + off, size - off, "\n");
            seq_commit_tail(sf, int(off));
        } else {
            seq_commit_tail(sf, -1);
        }
    }
    rcu_read_unlock();
    return 0;
}

// The empty entry ends the array.
cftype blkcg_files[] = {
    {.name = "stat", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = blkcg_print_stat},
    {},
};

cftype blkcg_legacy_files[] = {
    {.name = "reset_stats", .write_u64 = blkcg_reset_stats},
    {},
};

// ---- association of bios ----

// Drops the bio's association and takes one on `g`, walking up while a dying blkg refuses.
void blkg_associate(bio* b, blkg* g)
{
    bio_disassociate_blkg(b);
    // A refusing blkg is on its way out, and its ancestors may still accept. If none does, the bio
    // is left with a null blkg.
    while (g && !blkg_tryget(g))
        g = g->parent;
    b->blkg = g;
}

// The delay the blkg and its ancestors (not the root) charge now.
void blkcg_maybe_throttle_blkg(blkg* g, bool use_memdelay)
{
    u64 now = ktime_get_ns();
    u64 delay_nsec = 0;
    // Takes the largest delay on the path, not the sum: 30 ms on the group and 80 ms on its parent
    // give a sleep of 80 ms. The root has no parent, so the loop ends before it.
    for (; g->parent; g = g->parent) {
        if (!atomic_read(&g->use_delay))
            continue;
        // Decays first, so that a charge from earlier windows is not slept off at its full old
        // value.
        blkg_decay_delay(g, now);
        u64 d = u64(atomic64_read(&g->delay_nsec));
        if (d > delay_nsec)
            delay_nsec = d;
    }
    if (!delay_nsec)
        return;
    // A charge of 2 s gives a sleep of 250 ms. Sleeping takes nothing off delay_nsec, only
    // blkg_decay_delay does.
    if (delay_nsec > BLKCG_MAX_DELAY_NS)
        delay_nsec = BLKCG_MAX_DELAY_NS;
    // The sleep counts as I/O wait; this system keeps no pressure-stall accounting, so it is
    // recorded as a memory stall nowhere.
    ktime_t exp = ktime_t(now + delay_nsec);
    // The token carries the task's previous I/O wait state to io_schedule_finish_wait, which
    // restores it.
    int token = io_schedule_prepare_wait();
    // Until the end of the delay or a fatal signal.
    current->state = TASK_KILLABLE;
    (void)schedule_hrtimeout(&exp, HRTIMER_ABSOLUTE);
    current->state = TASK_RUNNING;
    io_schedule_finish_wait(token);
}

}  // namespace

// The sum of congestion_count over the cgroups. It lets blkcg_current_congested answer without a
// walk while nothing is marked.
atomic_t blkcg_congestion_marks;

void blkcg_congestion_mark(cgroup* cgrp)
{
    atomic_inc(&cgrp->congestion_count);
    atomic_inc(&blkcg_congestion_marks);
}

void blkcg_congestion_unmark(cgroup* cgrp)
{
    // An unmark without its mark is warned about and ignored, since it would drive both counts out
    // of step.
    if (WARN_ON_ONCE(atomic_read(&cgrp->congestion_count) <= 0))
        return;
    atomic_dec(&cgrp->congestion_count);
    atomic_dec(&blkcg_congestion_marks);
}

bool blkcg_current_congested()
{
    if (!atomic_read(&blkcg_congestion_marks))
        return false;
    rcu_read_lock();
    cgroup_subsys_state* css = blkcg_css();
    bool congested = false;
    // A mark on a cgroup applies to everything below it, so one marked ancestor is enough. Without
    // a css or a cgroup the answer is false.
    for (cgroup* c = css ? css->cgroup : nullptr; c && !congested; c = cgroup_parent(c))
        congested = atomic_read(&c->congestion_count) != 0;
    rcu_read_unlock();
    return congested;
}

// Delays the destruction of the group's blkgs. Each call needs its blkcg_cgwb_put.
void blkcg_cgwb_get(blkcg* bc) { atomic_inc(&bc->wb_refs); }

void blkcg_cgwb_put(blkcg* bc)
{
    // The last of them (the base reference goes when the group goes offline): the group's
    // blkgs serve nobody any more.
    if (atomic_dec_and_test(&bc->wb_refs))
        blkcg_destroy_all_blkgs(bc);
}

int blkcg_init()
{
    // WQ_MEM_RECLAIM guarantees the queue a rescuer thread, so punted writes can proceed even when
    // no new worker can be created for lack of memory.
    blkcg_punt_bio_wq = alloc_workqueue("blkcg_punt_bio", WQ_MEM_RECLAIM | WQ_FREEZABLE | WQ_UNBOUND | WQ_SYSFS, 0);
    return blkcg_punt_bio_wq ? 0 : -ENOMEM;
}
subsys_initcall(blkcg_init);

cgroup_subsys io_cgrp_subsys = {
    .css_alloc = blkcg_css_create,
    .css_online = nullptr,
    .css_offline = blkcg_css_going_offline,
    .css_released = nullptr,
    .css_free = blkcg_css_release,
    .can_attach = blkcg_check_attach,
    .attach = nullptr,
    .fork = nullptr,
    .exit = blkcg_task_exit,
    .bind = blkcg_rebind,
    .early_init = false,
    .id = io_cgrp_id,
    .name = "io",
    .legacy_name = "blkio",
    .dfl_cftypes = blkcg_files,
    .legacy_cftypes = blkcg_legacy_files,
    // Writeback of a group's pages goes through its memory group's context.
    .depends_on = 1u << memory_cgrp_id,
};

const char* blkg_dev_name(blkg* g)
{
    // Null while the queue has no registered backing device. The printing code then leaves the
    // blkg out.
    backing_dev_info* bdi = g->q->backing_dev_info;
    return bdi && bdi->dev ? bdi_dev_name(bdi) : nullptr;
}

blkg* blkg_lookup_slowpath(blkcg* bc, request_queue* q, bool update_hint)
{
    auto* g = static_cast<blkg*>(radix_tree_lookup(&bc->groups_tree, u32(q->id)));
    // The tree is keyed by queue id only, so the comparison makes sure that the record found
    // belongs to this very queue.
    if (g && g->q == q) {
        // Asked for only by callers that hold the queue lock, the lock under which blkg_unlink
        // clears the hint.
        if (update_hint)
            rcu_assign_pointer(bc->group_hint, g);
        return g;
    }
    return nullptr;
}

blkg* blkg_lookup(blkcg* bc, request_queue* q)
{
    // The root group is answered from the queue itself. This is null before queue_blkcg_init has
    // finished and again after the queue's blkgs are unlinked.
    if (bc == &blkcg_root)
        return q->root_blkg;
    // The hint remembers one queue per group, so a group working on a single device does not reach
    // the tree. A hint for another queue is ignored and left in place. Callers hold the RCU read
    // lock.
    blkg* g = rcu_dereference(bc->group_hint);
    if (g && g->q == q)
        return g;
    return blkg_lookup_slowpath(bc, q, false);
}

namespace {

// The lookup with the queue lock held, which may update the hint.
blkg* blkg_lookup_locked(blkcg* bc, request_queue* q, bool update_hint)
{
    if (bc == &blkcg_root)
        return q->root_blkg;
    blkg* g = rcu_dereference(bc->group_hint);
    if (g && g->q == q)
        return g;
    return blkg_lookup_slowpath(bc, q, update_hint);
}

}  // namespace

blkg* blkg_find_or_create(blkcg* bc, request_queue* q)
{
    // The common case, without the queue lock. The caller must be in an RCU read section, and the
    // result carries no reference.
    if (blkg* g = blkg_lookup(bc, q))
        return g;
    spin_lock_irqsave_guard guard(&q->queue_lock);
    // Another CPU may have created the blkg between the first lookup and taking the lock.
    if (blkg* g = blkg_lookup_locked(bc, q, true))
        return g;
    // Parents first: create the highest missing ancestor, then walk down to the group.
    for (;;) {
        // Each pass creates one blkg. For root/a/b/c with only the root present, the passes create
        // a, then b, then c, and the last one returns because `pos` is the group asked for.
        blkcg* pos = bc;
        blkcg* parent = blkcg_parent(bc);
        blkg* closest = q->root_blkg;
        while (parent) {
            if (blkg* pg = blkg_lookup_locked(parent, q, false)) {
                closest = pg;
                break;
            }
            pos = parent;
            parent = blkcg_parent(parent);
        }
        blkg* g = blkg_instantiate(pos, q, nullptr);
        // On failure the I/O is charged to the nearest ancestor that has a blkg instead of being
        // refused. The caller may thus get a blkg of another group, or null if the queue has no
        // root blkg.
        if (IS_ERR(g))
            return closest;
        if (pos == bc)
            return g;
    }
}

// ---- counting ----

namespace {

// The two counters an operation counts on: its direction's and its sync class's.
struct rwstat_slots {
    int dir;
    int sync;
};

// A synchronous write counts under Write and Sync, an asynchronous discard under Discard and
// Async. Discard is tested first, so a discard does not count as a write.
rwstat_slots rwstat_slots_of(u32 op_flags)
{
    int dir;
    if (op_number(op_flags) == BIO_OP_DISCARD)
        dir = BLKG_RWSTAT_DISCARD;
    else if (op_writes(op_flags))
        dir = BLKG_RWSTAT_WRITE;
    else
        dir = BLKG_RWSTAT_READ;
    return {dir, op_wants_sync(op_flags) ? BLKG_RWSTAT_SYNC : BLKG_RWSTAT_ASYNC};
}

void rwstat_add_irqs_off(blkg_rwstat* rwstat, rwstat_slots slots, u64 val)
{
    // Interrupts must be off already. Each amount goes into two counters, so the directions and
    // the sync classes each add up to the same total.
    atomic64_add_irqs_off(s64(val), &rwstat->cnt[slots.dir]);
    atomic64_add_irqs_off(s64(val), &rwstat->cnt[slots.sync]);
}

// A bio that throttling let through: its bytes (unless they were counted with the bio it was
// split from) and one I/O. All four additions share one interrupts-off section.
void blkg_count_bio(blkg* g, const bio* b)
{
    const rwstat_slots slots = rwstat_slots_of(b->op_flags);
    const bool count_bytes = !bio_state_test(b, BIO_STATE_QUEUE_ENTERED);
    irq_save_guard irq;
    if (count_bytes)
        rwstat_add_irqs_off(&g->stat_bytes, slots, b->iter.size);
    rwstat_add_irqs_off(&g->stat_ios, slots, 1);
}

}  // namespace

void blkg_rwstat_add(blkg_rwstat* rwstat, u32 op_flags, u64 val)
{
    irq_save_guard irq;
    rwstat_add_irqs_off(rwstat, rwstat_slots_of(op_flags), val);
}

u64 blkg_rwstat_read_counter(const blkg_rwstat* rwstat, int idx)
{
    // aux_cnt holds what unlinked children left behind, so a reading covers them as well as the
    // blkg's own I/O.
    return u64(atomic64_read(&rwstat->cnt[idx])) + u64(atomic64_read(&rwstat->aux_cnt[idx]));
}

void blkg_rwstat_recursive_sum(blkg* g, const blkcg_policy* pol, int off, blkg_rwstat_sample* sum)
{
    *sum = {};
    rcu_read_lock();
    // The walk starts with the group itself. `off` is an offset into the policy's data, or into
    // the blkg when `pol` is null.
    cgroup_subsys_state* root = &g->blkcg->css;
    for (cgroup_subsys_state* pos = css_next_descendant_pre(nullptr, root); pos;
         pos = css_next_descendant_pre(pos, root)) {
        blkg* pos_blkg = blkg_lookup(css_to_blkcg(pos), g->q);
        // An offline blkg has already folded its counts into its parent, and adding it would count
        // them twice. The callers hold the queue lock so that this cannot change during the walk.
        if (!pos_blkg || !pos_blkg->online)
            continue;
        char* base = pol ? reinterpret_cast<char*>(blkg_to_pd(pos_blkg, pol)) : reinterpret_cast<char*>(pos_blkg);
        if (!base)
            continue;
        auto* rwstat = reinterpret_cast<blkg_rwstat*>(base + off);
        for (int i = 0; i < BLKG_RWSTAT_NR; i++)
            sum->cnt[i] += blkg_rwstat_read_counter(rwstat, i);
    }
    rcu_read_unlock();
}

// ---- printing helpers ----

void blkcg_print_blkgs(seq_file* sf, blkcg* bc, blkg_prfill_fn prfill, const blkcg_policy* pol, int data,
                       bool show_total)
{
    u64 total = 0;
    rcu_read_lock();
    for (blkg* g : hlist_entries_rcu(&bc->groups, &blkg::blkcg_link)) {
        // `prfill` runs under the queue lock with interrupts off, so it must not sleep. What it
        // returns is added to the total.
        spin_lock_irq(&g->q->queue_lock);
        // On queues where the policy is not active there is no data to hand over.
        if (blkcg_policy_enabled(g->q, pol))
            total += prfill(sf, g->pol_data[pol->plid], data);
        spin_unlock_irq(&g->q->queue_lock);
    }
    rcu_read_unlock();
    if (show_total)
        seq_printf(sf, "Total %llu\n", static_cast<unsigned long long>(total));
}

u64 __blkg_prfill_u64(seq_file* sf, blkg_pol_data* pd, u64 v)
{
    const char* dname = blkg_dev_name(pd->blkg);
    // Returning 0 keeps a device that is not printed out of the total as well.
    if (!dname)
        return 0;
    seq_printf(sf, "%s %llu\n", dname, static_cast<unsigned long long>(v));
    return v;
}

u64 __blkg_prfill_rwstat(seq_file* sf, blkg_pol_data* pd, const blkg_rwstat_sample* rwstat)
{
    const char* dname = blkg_dev_name(pd->blkg);
    if (!dname)
        return 0;
    for (int i = 0; i < BLKG_RWSTAT_NR; i++)
        seq_printf(sf, "%s %s %llu\n", dname, rwstr[i], static_cast<unsigned long long>(rwstat->cnt[i]));
    // Only the directions are added, because Sync and Async count the same I/O again. Read 10,
    // Write 5, Discard 1 with Sync 12 and Async 4 gives a Total of 16.
    u64 v = rwstat->cnt[BLKG_RWSTAT_READ] + rwstat->cnt[BLKG_RWSTAT_WRITE] + rwstat->cnt[BLKG_RWSTAT_DISCARD];
    seq_printf(sf, "%s Total %llu\n", dname, static_cast<unsigned long long>(v));
    return v;
}

u64 blkg_prfill_rwstat(seq_file* sf, blkg_pol_data* pd, int off)
{
    blkg_rwstat_sample sample;
    // `off` counts from the start of the policy's own data, of which `pd` is the beginning.
    auto* rwstat = reinterpret_cast<blkg_rwstat*>(reinterpret_cast<char*>(pd) + off);
    for (int i = 0; i < BLKG_RWSTAT_NR; i++)
        sample.cnt[i] = blkg_rwstat_read_counter(rwstat, i);
    return __blkg_prfill_rwstat(sf, pd, &sample);
}

namespace {

// The blkg's own counters at `off` (the policy data only chooses the blkg).
u64 blkg_prfill_own_rwstat(seq_file* sf, blkg_pol_data* pd, int off)
{
    blkg_rwstat_sample sample;
    auto* rwstat = reinterpret_cast<blkg_rwstat*>(reinterpret_cast<char*>(pd->blkg) + off);
    for (int i = 0; i < BLKG_RWSTAT_NR; i++)
        sample.cnt[i] = blkg_rwstat_read_counter(rwstat, i);
    return __blkg_prfill_rwstat(sf, pd, &sample);
}

u64 blkg_prfill_recursive_rwstat(seq_file* sf, blkg_pol_data* pd, int off)
{
    blkg_rwstat_sample sum;
    // Runs under the queue lock that blkcg_print_blkgs holds, as the sum needs. The group's
    // descendants on the same queue are included.
    blkg_rwstat_recursive_sum(pd->blkg, nullptr, off, &sum);
    return __blkg_prfill_rwstat(sf, pd, &sum);
}

int print_blkg_stat(seq_file* sf, blkg_prfill_fn fill, int off)
{
    // The cftype carries its policy in private_value. The policy decides which queues are listed,
    // while the numbers come from the blkg itself.
    const auto* pol = reinterpret_cast<const blkcg_policy*>(seq_cft(sf)->private_value);
    blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), fill, pol, off, true);
    return 0;
}

}  // namespace

int blkg_print_stat_bytes(seq_file* sf, void* v)
{
    return print_blkg_stat(sf, blkg_prfill_own_rwstat, offsetof(blkg, stat_bytes));
}

int blkg_print_stat_ios(seq_file* sf, void* v)
{
    return print_blkg_stat(sf, blkg_prfill_own_rwstat, offsetof(blkg, stat_ios));
}

int blkg_print_stat_bytes_recursive(seq_file* sf, void* v)
{
    return print_blkg_stat(sf, blkg_prfill_recursive_rwstat, offsetof(blkg, stat_bytes));
}

int blkg_print_stat_ios_recursive(seq_file* sf, void* v)
{
    return print_blkg_stat(sf, blkg_prfill_recursive_rwstat, offsetof(blkg, stat_ios));
}

// ---- configuration ----

int blkg_conf_prep(blkcg* bc, const blkcg_policy* pol, char* input, blkg_conf_state* ctx)
{
    // On success this returns with the RCU read lock, the queue lock and a disk reference held,
    // and the caller must end with blkg_conf_finish. On failure nothing is held any more.
    unsigned major, minor;
    int key_len;
    // For "8:16 rbps=1048576", major is 8, minor 16 and key_len 4. Input then points at the space,
    // and after skip_spaces at "rbps=1048576". A bare "8:16" ends at the terminator, which is no
    // space, and is refused.
    if (sscanf(input, "%u:%u%n", &major, &minor, &key_len) != 2)
        return -EINVAL;
    input += key_len;
    if (!isspace(*input))
        return -EINVAL;
    input = skip_spaces(input);

    int part;
    gendisk* disk = get_gendisk(MKDEV(major, minor), &part);
    if (!disk)
        return -ENODEV;
    int ret;
    request_queue* q = disk->queue;
    blkg* g;
    // Configuration belongs to the whole disk, since a partition has no queue of its own.
    if (part) {
        ret = -ENODEV;
        goto fail;
    }

    rcu_read_lock();
    spin_lock_irq(&q->queue_lock);
    if (!blkcg_policy_enabled(q, pol)) {
        ret = -EOPNOTSUPP;
        goto fail_unlock;
    }
    g = blkg_lookup_locked(bc, q, true);
    // Parents first: each missing blkg is allocated with the locks dropped.
    while (!g) {
        blkcg* pos = bc;
        blkcg* parent = blkcg_parent(bc);
        // Leaves `pos` at the highest ancestor without a blkg, or at the group itself if only that
        // one is missing.
        while (parent && !blkg_lookup_locked(parent, q, false)) {
            pos = parent;
            parent = blkcg_parent(parent);
        }
        // The allocations below may sleep, which neither the queue lock nor an RCU read section
        // permits.
        spin_unlock_irq(&q->queue_lock);
        rcu_read_unlock();

        blkg* new_blkg = blkg_new(pos, q, GFP_KERNEL);
        if (!new_blkg) {
            ret = -ENOMEM;
            goto fail;
        }
        // After a successful preload preemption stays off until radix_tree_preload_end, so the
        // insertion can use the nodes set aside on this CPU. Each exit from here on has to pass
        // that call.
        if (radix_tree_preload(GFP_KERNEL)) {
            blkg_free(new_blkg);
            ret = -ENOMEM;
            goto fail;
        }
        rcu_read_lock();
        spin_lock_irq(&q->queue_lock);
        // The policy may have been deactivated while the lock was dropped.
        if (!blkcg_policy_enabled(q, pol)) {
            blkg_free(new_blkg);
            ret = -EOPNOTSUPP;
            goto fail_preloaded;
        }
        // The blkg may also have been created meanwhile by a bio or another write. That one is
        // used and ours is freed.
        blkg* found = blkg_lookup_locked(pos, q, true);
        if (found) {
            blkg_free(new_blkg);
        } else {
            found = blkg_instantiate(pos, q, new_blkg);
            // The record has been consumed by blkg_instantiate, so the error path does not free
            // it.
            if (IS_ERR(found)) {
                ret = int(PTR_ERR(found));
                goto fail_preloaded;
            }
        }
        radix_tree_preload_end();
        // If an ancestor was created, g stays null and the loop goes on with the next level down.
        if (pos == bc)
            g = found;
    }
    // The queue lock stays held, so the blkg cannot be unlinked before blkg_conf_finish.
    ctx->disk = disk;
    ctx->blkg = g;
    ctx->body = input;
    return 0;

fail_preloaded:
    radix_tree_preload_end();
fail_unlock:
    spin_unlock_irq(&q->queue_lock);
    rcu_read_unlock();
fail:
    put_disk_and_module(disk);
    // A busy queue (a policy switching) is retried by the write itself.
    if (ret == -EBUSY) {
        msleep(10);
        ret = system_call_restart();
    }
    return ret;
}

void blkg_conf_finish(blkg_conf_state* ctx)
{
    // Releases in the reverse order of blkg_conf_prep. The disk goes last because the queue is
    // reached through it.
    spin_unlock_irq(&ctx->disk->queue->queue_lock);
    rcu_read_unlock();
    put_disk_and_module(ctx->disk);
}

// ---- policies ----

int blkcg_policy_register(blkcg_policy* pol)
{
    mutex_guard reg(&blkcg_register_lock);
    {
        mutex_guard m(&blkcg_policy_lock);
        // Takes the lowest free slot, so numbers are reused after a policy has been unregistered.
        int i = 0;
        while (i < BLKCG_MAX_POLS && blkcg_policies[i])
            i++;
        if (i == BLKCG_MAX_POLS) {
            pr_warn("blkcg_policy_register: BLKCG_MAX_POLS too small\n");
            return -ENOSPC;
        }
        // Allocation and release come in pairs.
        if (!pol->cpd_alloc != !pol->cpd_free || !pol->pd_alloc != !pol->pd_free)
            return -ENOSPC;
        pol->plid = i;
        blkcg_policies[i] = pol;
        if (pol->cpd_alloc) {
            // Groups made before this policy get their data now. Later ones get it in
            // blkcg_css_create, which the lock keeps out until this loop is done.
            for (blkcg* bc : list_entries(&all_blkcgs, &blkcg::all_link)) {
                blkcg_pol_data* cpd = pol->cpd_alloc(GFP_KERNEL);
                if (!cpd) {
                    // Groups that the loop had not reached still have a null slot and are passed
                    // over.
                    for (blkcg* done : list_entries(&all_blkcgs, &blkcg::all_link))
                        if (done->pol_data[i]) {
                            pol->cpd_free(done->pol_data[i]);
                            done->pol_data[i] = nullptr;
                        }
                    blkcg_policies[i] = nullptr;
                    return -ENOSPC;
                }
                bc->pol_data[i] = cpd;
                cpd->blkcg = bc;
                cpd->plid = i;
                if (pol->cpd_init)
                    pol->cpd_init(cpd);
            }
        }
    }
    // The policy lock has been released by now, because the css callbacks take it when called from
    // the cgroup core. The register lock still keeps other registrations out.
    if (pol->dfl_cftypes)
        WARN_ON(cgroup_add_dfl_cftypes(&io_cgrp_subsys, pol->dfl_cftypes));
    if (pol->legacy_cftypes)
        WARN_ON(cgroup_add_legacy_cftypes(&io_cgrp_subsys, pol->legacy_cftypes));
    return 0;
}

void blkcg_policy_unregister(blkcg_policy* pol)
{
    mutex_guard reg(&blkcg_register_lock);
    // Refuses a policy that is not in the table under its own number, so another policy's slot is
    // not cleared.
    if (WARN_ON(pol->plid < 0 || pol->plid >= BLKCG_MAX_POLS || blkcg_policies[pol->plid] != pol))
        return;
    // The files go first, so that their handlers are gone before the group data they may read is
    // freed.
    if (pol->dfl_cftypes)
        cgroup_rm_cftypes(pol->dfl_cftypes);
    if (pol->legacy_cftypes)
        cgroup_rm_cftypes(pol->legacy_cftypes);
    mutex_guard m(&blkcg_policy_lock);
    if (pol->cpd_free)
        for (blkcg* bc : list_entries(&all_blkcgs, &blkcg::all_link))
            if (bc->pol_data[pol->plid]) {
                pol->cpd_free(bc->pol_data[pol->plid]);
                bc->pol_data[pol->plid] = nullptr;
            }
    blkcg_policies[pol->plid] = nullptr;
}

int blkcg_activate_policy(request_queue* q, const blkcg_policy* pol)
{
    if (blkcg_policy_enabled(q, pol))
        return 0;
    int plid = pol->plid;
    blkg_pol_data* pd_prealloc = nullptr;
    blkg* pinned = nullptr;
    int ret = 0;
    // Freezing waits for the requests in flight and holds back new ones, so none of them spans the
    // switch.
    if (q->mq_ops)
        blk_mq_freeze_queue(q);
retry:
    spin_lock_irq(&q->queue_lock);
    // Oldest first, so that every parent has its data before its children.
    for (blkg* g : list_entries_reverse(&q->blkg_list, &blkg::q_link)) {
        // After a retry the blkgs served in an earlier pass are skipped, so the walk in effect
        // continues where it stopped.
        if (g->pol_data[plid])
            continue;
        blkg_pol_data* pd;
        // The preallocated data was made for this blkg's group, so no other blkg may use it.
        if (g == pinned) {
            pd = pd_prealloc;
            pd_prealloc = nullptr;
        } else {
            pd = pol->pd_alloc(GFP_NOWAIT | __GFP_NOWARN, q, g->blkcg);
        }
        if (!pd) {
            // Keep the blkg while the lock is dropped for a sleeping allocation.
            if (pinned)
                blkg_put(pinned);
            // The reference keeps the record in memory but not on the queue. If it is unlinked
            // while the lock is dropped, the retry does not meet it again, and the preallocated
            // data is freed at the next sleeping allocation or at the end.
            blkg_get(g);
            pinned = g;
            spin_unlock_irq(&q->queue_lock);
            if (pd_prealloc)
                pol->pd_free(pd_prealloc);
            pd_prealloc = pol->pd_alloc(GFP_KERNEL, q, g->blkcg);
            if (pd_prealloc)
                goto retry;
            spin_lock_irq(&q->queue_lock);
            // Withdraws the data handed out in all passes so far. The policy's bit is not set yet,
            // so the queue looks as if activation had never begun.
            for (blkg* each : list_entries(&q->blkg_list, &blkg::q_link))
                if (blkg_pol_data* done = each->pol_data[plid]) {
                    pol->pd_free(done);
                    each->pol_data[plid] = nullptr;
                }
            spin_unlock_irq(&q->queue_lock);
            ret = -ENOMEM;
            goto out;
        }
        g->pol_data[plid] = pd;
        pd->blkg = g;
        pd->plid = plid;
    }
    // A separate pass, so that each blkg on the queue already has its data when the first pd_init
    // runs.
    if (pol->pd_init)
        for (blkg* g : list_entries_reverse(&q->blkg_list, &blkg::q_link))
            pol->pd_init(g->pol_data[plid]);
    // Set under the same hold of the lock as the last pass, so no blkg can be linked in between
    // and miss its data. From now on blkg_new allocates data for this policy itself.
    set_bit(unsigned(plid), &q->blkcg_pols);
    spin_unlock_irq(&q->queue_lock);
out:
    if (q->mq_ops)
        blk_mq_unfreeze_queue(q);
    if (pinned)
        blkg_put(pinned);
    if (pd_prealloc)
        pol->pd_free(pd_prealloc);
    return ret;
}

void blkcg_deactivate_policy(request_queue* q, const blkcg_policy* pol)
{
    if (!blkcg_policy_enabled(q, pol))
        return;
    if (q->mq_ops)
        blk_mq_freeze_queue(q);
    spin_lock_irq(&q->queue_lock);
    // Cleared before the data goes, so that code testing the bit under the queue lock does not
    // reach for freed data.
    clear_bit(unsigned(pol->plid), &q->blkcg_pols);
    for (blkg* g : list_entries(&q->blkg_list, &blkg::q_link))
        if (blkg_pol_data* pd = g->pol_data[pol->plid]) {
            if (pol->pd_offline)
                pol->pd_offline(pd);
            pol->pd_free(pd);
            g->pol_data[pol->plid] = nullptr;
        }
    spin_unlock_irq(&q->queue_lock);
    if (q->mq_ops)
        blk_mq_unfreeze_queue(q);
}

// ---- queues ----

int queue_blkcg_init(request_queue* q)
{
    list_init(&q->blkg_list);
    blkg* new_blkg = blkg_new(&blkcg_root, q, GFP_KERNEL);
    if (!new_blkg)
        return -ENOMEM;
    // A failed preload is tolerated: the insertion then depends on its own allocation, which does
    // not sleep. The flag records whether there is a preload to end.
    bool preloaded = !radix_tree_preload(GFP_KERNEL);
    rcu_read_lock();
    spin_lock_irq(&q->queue_lock);
    blkg* g = blkg_instantiate(&blkcg_root, q, new_blkg);
    // Set only after success. Creating a blkg for any other group needs it, as the topmost parent.
    if (!IS_ERR(g))
        q->root_blkg = g;
    spin_unlock_irq(&q->queue_lock);
    rcu_read_unlock();
    if (preloaded)
        radix_tree_preload_end();
    if (IS_ERR(g))
        return int(PTR_ERR(g));
    // Undoes the root blkg on failure. Unlinking also clears root_blkg, which leaves the queue
    // without blkgs.
    if (int ret = blk_throttle_init(q)) {
        queue_unlink_all_blkgs(q);
        return ret;
    }
    return 0;
}

void queue_blkcg_exit(request_queue* q)
{
    // Comes before blk_throttle_exit, so the pd_offline callbacks run ahead of the throttling
    // teardown.
    queue_unlink_all_blkgs(q);
    blk_throttle_exit(q);
}

// ---- bios ----

void bio_release_blkg(bio* b)
{
    blkg_put(b->blkg);
    b->blkg = nullptr;
}

void bio_associate_blkg_from_css(bio* b, cgroup_subsys_state* css)
{
    request_queue* q = b->disk->queue;
    rcu_read_lock();
    // With no css, or with the root's, the root blkg is used directly, without lookup or creation.
    if (!css || !css->parent)
        blkg_associate(b, q->root_blkg);
    else
        blkg_associate(b, blkg_find_or_create(css_to_blkcg(css), q));
    rcu_read_unlock();
}

void bio_associate_blkg(bio* b)
{
    rcu_read_lock();
    // An associated bio keeps its group, on the queue it is headed for now.
    cgroup_subsys_state* css = b->blkg ? &b->blkg->blkcg->css : blkcg_css();
    // The outer RCU section matters here: for an associated bio, blkg_associate drops the very
    // reference through which `css` was reached.
    bio_associate_blkg_from_css(b, css);
    rcu_read_unlock();
}

void bio_associate_blkg_from_page(bio* b, page* pg)
{
    cgroup_subsys_state* mem_css = mem_cgroup_css_from_page(pg);
    // A page that belongs to no memory group leaves the bio's association as it was.
    if (!mem_css)
        return;
    rcu_read_lock();
    // The page's group may not have the io controller enabled, and then its nearest ancestor that
    // has it is charged. The css comes with a reference, dropped below once the bio holds its
    // blkg.
    cgroup_subsys_state* css = cgroup_effective_css(mem_css->cgroup, &io_cgrp_subsys);
    bio_associate_blkg_from_css(b, css);
    if (css)
        css_put(css);
    rcu_read_unlock();
}

void bio_clone_blkg_association(bio* dst, bio* src)
{
    if (!src->blkg)
        return;
    bio_disassociate_blkg(dst);
    // A plain get is enough, because the source bio's own reference keeps the blkg alive.
    blkg_get(src->blkg);
    dst->blkg = src->blkg;
}

bool blkg_punt_bio(bio* b)
{
    blkg* g = b->blkg;
    // Cleared before the bio is queued, so that it is not punted again when the worker submits it.
    b->op_flags &= ~BIO_OPF_CGROUP_PUNT;
    // The root group's bios are issued where they are.
    if (!g || !g->parent)
        return false;
    local_bh_disable();
    bio_list_append(&g->punt_bios, b);
    local_bh_enable();
    // Does nothing if the work is already pending, in which case that run submits this bio too.
    // True tells the caller that the bio has been taken over.
    queue_work(blkcg_punt_bio_wq, &g->punt_work);
    return true;
}

bool blkcg_issue_bio(request_queue* q, bio* b)
{
    if (!b->blkg) {
        WARN_ONCE(1, "no blkg associated for bio on block-device: %s\n", b->disk ? b->disk->disk_name : "");
        // The bio is associated late rather than refused, so its I/O is still throttled and
        // counted.
        bio_associate_blkg(b);
    }
    rcu_read_lock();
    blkg* g = b->blkg;
    // True means that throttling has kept the bio, and the caller must not issue it now. Such a
    // bio is not counted here.
    bool throttled = blk_throttle_bio(q, g, b);
    if (!throttled && g)
        blkg_count_bio(g, b);
    rcu_read_unlock();
    bio_issue_stamp(b);
    return throttled;
}

// ---- delays ----

void blkg_decay_delay(blkg* g, u64 now)
{
    // The start of the current window. Until more than a second has passed since then, nothing
    // decays.
    u64 old = u64(atomic64_read(&g->delay_start));
    // One decay per window: whoever swaps the start does it.
    if (old + NSEC_PER_SEC_64 >= now || u64(atomic64_cmpxchg(&g->delay_start, s64(old), s64(now))) != old)
        return;
    u64 cur = u64(atomic64_read(&g->delay_nsec));
    // Takes off what was left after the previous decay, but no more than the time elapsed. With
    // last_delay 400 ms, 1.5 s elapsed and 600 ms charged, 400 ms go and 200 ms remain. If nothing
    // is added, the next window removes those as well.
    u64 sub = g->last_delay < now - old ? g->last_delay : now - old;
    int cur_use = atomic_read(&g->use_delay);
    // When fewer users demand the delay than last time, at least half of the previous remainder
    // goes. With last_delay 4 s and 1.2 s elapsed, 2 s are taken off instead of 1.2 s.
    if (cur_use < g->last_use && sub < g->last_delay / 2)
        sub = g->last_delay / 2;
    // The charge is unsigned, so it is set to zero rather than taken below it.
    if (cur < sub) {
        atomic64_set(&g->delay_nsec, 0);
        g->last_delay = 0;
    } else {
        atomic64_sub(s64(sub), &g->delay_nsec);
        g->last_delay = cur - sub;
    }
    g->last_use = cur_use;
}

void blkcg_queue_throttle_current(request_queue* q, bool use_memdelay)
{
    // Kernel threads do not return to user mode, where the notification set below is acted on.
    if (current->flags & PF_KTHREAD)
        return;
    // The reference passes to current->throttle_queue. blkcg_throttle_current_task or
    // blkcg_task_exit returns it.
    if (!blk_get_queue(q))
        return;
    // A task remembers one queue only, so a newer request replaces the older one and its reference
    // is returned.
    if (current->throttle_queue)
        blk_put_queue(current->throttle_queue);
    current->throttle_queue = q;
    if (use_memdelay)
        current->throttle_memstall = true;
    // The sleep is put off until the task is about to return to user mode, so it does not happen
    // here in the caller's context.
    word_fetch_or(&current->thread_flags, _TIF_NOTIFY_RESUME);
}

void blkcg_throttle_current_task()
{
    // Consumes what blkcg_queue_throttle_current left in the task. Without a stored queue there is
    // nothing to do.
    request_queue* q = current->throttle_queue;
    if (!q)
        return;
    bool use_memdelay = current->throttle_memstall;
    current->throttle_queue = nullptr;
    current->throttle_memstall = false;
    rcu_read_lock();
    // Only looked up, not created: a group without a blkg on this queue has no delay charged
    // there.
    blkg* g = blkg_lookup(css_to_blkcg(blkcg_css()), q);
    // The sleep cannot take place inside the RCU section, so a reference has to keep the blkg. If
    // it is already dying, the delay is skipped.
    if (g && !blkg_tryget(g))
        g = nullptr;
    rcu_read_unlock();
    if (g) {
        blkcg_maybe_throttle_blkg(g, use_memdelay);
        blkg_put(g);
    }
    // Returned last, so that the queue outlives the sleep and the use of its blkg.
    blk_put_queue(q);
}

}  // namespace varnu
