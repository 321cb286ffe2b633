// The control-group core: the controller table, the state records and their references,
// the css_sets that tasks share with their hash table and populated counts, task membership
// and migration, the controller masks with threaded mode, group creation and removal,
// hierarchy binding, and start-up with its boot options.
//
// Lock order: cgroup_threadgroup_rwsem, then cgroup_mutex, then css_set_lock (interrupts
// disabled); css_set_lock is a leaf.
#include "cgroup-internal.h"

#include <varnu/bpf_cgroup.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kernfs.h>
#include <varnu/kstrtox.h>
#include <varnu/memcontrol.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

DEFINE_MUTEX(cgroup_mutex);
DEFINE_SPINLOCK(css_set_lock);
rw_semaphore cgroup_threadgroup_rwsem;

// A controller's index here is its id, its bit in each u16 controller mask and its slot in every
// per-controller array. Memory sits at index 3, so its mask bit is 1 << 3 = 8. The name and key
// arrays below must keep the same order.
cgroup_subsys* const cgroup_subsys_table[CGROUP_SUBSYS_COUNT] = {
    &cpu_cgrp_subsys, &cpuacct_cgrp_subsys, &io_cgrp_subsys, &memory_cgrp_subsys, &pids_cgrp_subsys, &rdma_cgrp_subsys,
};
const char* const cgroup_subsys_name[CGROUP_SUBSYS_COUNT] = {
    "cpu", "cpuacct", "io", "memory", "pids", "rdma",
};
// Each controller's two switches: enabled (on from boot, off only through "cgroup_disable=";
// the memory controller's is its own, mm/memcontrol.cpp) and bound to the unified hierarchy.
static_key cpu_cgrp_subsys_enabled_key = STATIC_KEY_INIT_TRUE;
static_key cpuacct_cgrp_subsys_enabled_key = STATIC_KEY_INIT_TRUE;
static_key io_cgrp_subsys_enabled_key = STATIC_KEY_INIT_TRUE;
static_key pids_cgrp_subsys_enabled_key = STATIC_KEY_INIT_TRUE;
static_key rdma_cgrp_subsys_enabled_key = STATIC_KEY_INIT_TRUE;
static_key cpu_cgrp_subsys_on_dfl_key = STATIC_KEY_INIT_FALSE;
static_key cpuacct_cgrp_subsys_on_dfl_key = STATIC_KEY_INIT_FALSE;
static_key io_cgrp_subsys_on_dfl_key = STATIC_KEY_INIT_FALSE;
static_key memory_cgrp_subsys_on_dfl_key = STATIC_KEY_INIT_FALSE;
static_key pids_cgrp_subsys_on_dfl_key = STATIC_KEY_INIT_FALSE;
static_key rdma_cgrp_subsys_on_dfl_key = STATIC_KEY_INIT_FALSE;

static_key* const cgroup_subsys_enabled_key[CGROUP_SUBSYS_COUNT] = {
    &cpu_cgrp_subsys_enabled_key,    &cpuacct_cgrp_subsys_enabled_key, &io_cgrp_subsys_enabled_key,
    &memory_cgrp_subsys_enabled_key, &pids_cgrp_subsys_enabled_key,    &rdma_cgrp_subsys_enabled_key,
};
static_key* const cgroup_subsys_on_dfl_key[CGROUP_SUBSYS_COUNT] = {
    &cpu_cgrp_subsys_on_dfl_key,    &cpuacct_cgrp_subsys_on_dfl_key, &io_cgrp_subsys_on_dfl_key,
    &memory_cgrp_subsys_on_dfl_key, &pids_cgrp_subsys_on_dfl_key,    &rdma_cgrp_subsys_on_dfl_key,
};

// These three masks are filled per controller in cgroup_boot_init: inhibit for one without files
// for the unified hierarchy, implicit for one that is active there without being asked for,
// threaded for one that may be used inside threaded subtrees.
u16 cgrp_dfl_inhibit_ss_mask;
u16 cgrp_dfl_implicit_ss_mask;
u16 cgrp_dfl_threaded_ss_mask;
// One bit per controller that supplies the hook, set by cgroup_init_subsys.
u16 have_fork_callback, have_exit_callback, have_release_callback, have_canfork_callback;
bool cgrp_dfl_visible;
bool use_task_css_set_links;
bool cgroup_debug;
u16 cgroup_no_v1_mask;
bool cgroup_no_v1_named;
workqueue* cgroup_destroy_wq;
list_head cgroup_roots = {&cgroup_roots, &cgroup_roots};
int cgroup_root_count;
// Starts at 1 because init_css_set is static and exists before any other set.
int css_set_count = 1;

cgroup_root cgrp_dfl_root;
css_set init_css_set;

namespace {

idr cgroup_hierarchy_idr;
// One counter numbers both groups and controller states. Children are appended in the order of
// these numbers, so every sibling list is sorted by serial_nr, which css_next_child relies on.
u64 css_serial_nr_next = 1;

void css_release_work_fn(work_item* work);
void css_free_rwork_fn(work_item* work);
void css_killed_work_fn(work_item* work);

inline bool css_visible(cgroup_subsys_state* css);

}  // namespace

// ---- lookups and walks ----

bool cgroup_on_dfl(const cgroup* cgrp) { return cgrp->root == &cgrp_dfl_root; }

bool cgroup_subsys_on_dfl(const cgroup_subsys* ss)
{
    // Compares pointers instead of indexing by ss->id, because ids are only filled in by
    // cgroup_boot_early. A controller that is not in the table yields false.
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
        if (cgroup_subsys_table[i] == ss)
            return static_key_enabled(cgroup_subsys_on_dfl_key[i]);
    return false;
}

// A switch is set or cleared, never counted: each stands for one fact about its controller.
void cgroup_subsys_key_set(static_key* key, bool on, const char* op)
{
    // An early call is only warned about; the value is still stored.
    WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()", op, key);
    atomic_set(&key->enabled, on ? 1 : 0);
}

cgroup_subsys_state* cgroup_css(cgroup* cgrp, cgroup_subsys* ss)
{
    // A null controller selects the group's own embedded state. No reference is taken, so the
    // caller needs the RCU read lock, cgroup_mutex or a reference of its own to keep the result
    // usable.
    return ss ? rcu_dereference(cgrp->subsys[ss->id]) : &cgrp->self;
}

// Steps through the children of parent; a null pos asks for the first one and null is returned at
// the end. The walk survives the removal of pos: with children numbered 5, 8 and 11 and pos = 8
// already released, its own next pointer can no longer be trusted, so the list is searched from
// the start for the first number above 8, giving 11.
cgroup_subsys_state* css_next_child(cgroup_subsys_state* pos, cgroup_subsys_state* parent)
{
    list_head* next;
    if (!pos) {
        next = READ_ONCE(parent->children.next);
    } else if (!(READ_ONCE(pos->flags) & CSS_RELEASED)) {
        next = READ_ONCE(pos->sibling.next);
    } else {
        // Off the list: the first child created after it.
        for (next = READ_ONCE(parent->children.next); next != &parent->children; next = READ_ONCE(next->next))
            if (list_entry(next, &cgroup_subsys_state::sibling)->serial_nr > pos->serial_nr)
                break;
    }
    return next == &parent->children ? nullptr : list_entry(next, &cgroup_subsys_state::sibling);
}

// Pre-order walk that passes over dead groups but always yields the root itself, even a dead one,
// so callers can start from a group that is being removed.
cgroup* cgroup_next_descendant_pre(cgroup* pos, cgroup* root)
{
    cgroup_subsys_state* css = pos ? &pos->self : nullptr;
    while ((css = css_next_descendant_pre(css, &root->self)))
        if (!cgroup_is_dead(css->cgroup) || css == &root->self)
            return css->cgroup;
    return nullptr;
}

// Finds the state that governs cgrp for this controller: its own, or that of the nearest ancestor
// having one, or the boot-time state. It uses a plain css_get, so the caller must make sure the
// states cannot drop their last reference meanwhile.
cgroup_subsys_state* cgroup_effective_css(cgroup* cgrp, cgroup_subsys* ss)
{
    for (; cgrp; cgrp = cgroup_parent(cgrp))
        if (cgroup_subsys_state* css = rcu_dereference(cgrp->subsys[ss->id])) {
            css_get(css);
            return css;
        }
    cgroup_subsys_state* css = init_css_set.subsys[ss->id];
    if (css)
        css_get(css);
    return css;
}

// Same walk as cgroup_effective_css, but under RCU and with a conditional get: a state that is
// going offline is passed over and the search goes on at the parent.
cgroup_subsys_state* cgroup_get_e_css(cgroup* cgrp, cgroup_subsys* ss)
{
    rcu_read_lock();
    for (; cgrp; cgrp = cgroup_parent(cgrp)) {
        cgroup_subsys_state* css = rcu_dereference(cgrp->subsys[ss->id]);
        if (css && css_tryget_online(css)) {
            rcu_read_unlock();
            return css;
        }
    }
    rcu_read_unlock();
    cgroup_subsys_state* css = init_css_set.subsys[ss->id];
    css_get(css);
    return css;
}

cgroup_subsys_state* task_css(task_struct* task, int subsys_id)
{
    // A task without a css_set is treated as belonging to init_css_set. The result is borrowed,
    // not referenced.
    css_set* cset = READ_ONCE(task->cgroups);
    return cset ? cset->subsys[subsys_id] : init_css_set.subsys[subsys_id];
}

// task_get_css and css_from_id live beside the memory controller (mm/memcontrol_wb.cpp), their
// only users being writeback's lookups of memory groups.

cgroup* task_dfl_cgroup(task_struct* task)
{
    css_set* cset = READ_ONCE(task->cgroups);
    return cset ? cset->dfl_cgrp : init_css_set.dfl_cgrp;
}

// ---- references, release and free ----

void cgroup_get_live(cgroup* cgrp)
{
    // Only warns on a dead group; the reference is taken either way.
    WARN_ON_ONCE(cgroup_is_dead(cgrp));
    css_get(&cgrp->self);
}

// Runs when the last reference is gone. The rest needs cgroup_mutex, which may sleep, while the
// last put may come from a context that cannot, so it is handed to a work item.
void css_release(cgroup_subsys_state* css)
{
    INIT_WORK(&css->destroy_work, css_release_work_fn);
    queue_work(cgroup_destroy_wq, &css->destroy_work);
}

namespace {

// First half of the teardown: under cgroup_mutex the state or group is taken out of every place
// where it can be looked up. The memory stays until css_free_rwork_fn runs after an RCU grace
// period, since lockless walkers may still stand on it.
void css_release_work_fn(work_item* work)
{
    auto* css = container_of(work, &cgroup_subsys_state::destroy_work);
    cgroup_subsys* ss = css->ss;
    cgroup* cgrp = css->cgroup;

    mutex_lock(&cgroup_mutex);
    // Set before the unlink, so that an iterator resting on this entry knows to resume by serial
    // number instead of following its next pointer.
    css->flags |= CSS_RELEASED;
    list_unlink_rcu(&css->sibling);
    if (ss) {
        // Pending statistics are flushed while the state is still on the group's list; once
        // unlinked, a flush would not reach it any more.
        if (!list_empty(&css->rstat_css_node)) {
            cgroup_rstat_flush(cgrp);
            list_unlink_init(&css->rstat_css_node);
        }
        // The slot is emptied but not given up, so lookups find nothing and the number cannot be
        // reused until css_free_rwork_fn removes it.
        if (css->id > 0)
            idr_replace(&ss->css_idr, nullptr, unsigned(css->id));
        if (ss->css_released)
            ss->css_released(css);
    } else {
        if (cgroup_on_dfl(cgrp))
            cgroup_rstat_flush(cgrp);
        spin_lock_irq(&css_set_lock);
        // The group was moved from live to dying in all its ancestors when it was destroyed; here
        // it leaves the dying count as well.
        for (cgroup* tcgrp = cgroup_parent(cgrp); tcgrp; tcgrp = cgroup_parent(tcgrp))
            tcgrp->nr_dying_descendants--;
        spin_unlock_irq(&css_set_lock);
        if (cgrp->id > 0)
            idr_remove(&cgrp->root->cgroup_idr, unsigned(cgrp->id));
        cgrp->id = -1;
        // The directory node can outlive the group. cgroup_kn_lock_live tests for this null before
        // it tries to take a reference.
        if (cgrp->kn)
            WRITE_ONCE(cgrp->kn->priv, nullptr);
    }
    mutex_unlock(&cgroup_mutex);

    INIT_RCU_WORK(&css->destroy_rwork, css_free_rwork_fn);
    queue_rcu_work(cgroup_destroy_wq, &css->destroy_rwork);
}

// Second half of the teardown, after the grace period. A controller state gives back its
// references on its group and its parent state; a group gives back the one on its parent group.
// Each child therefore keeps its ancestors allocated until it is itself freed.
void css_free_rwork_fn(work_item* work)
{
    auto* css = container_of(to_rcu_work(work), &cgroup_subsys_state::destroy_rwork);
    cgroup_subsys* ss = css->ss;
    cgroup* cgrp = css->cgroup;

    if (ss) {
        // Parent and id are read first because css_free may release the memory they are stored in.
        cgroup_subsys_state* parent = css->parent;
        int id = css->id;
        ss->css_free(css);
        if (id > 0)
            idr_remove(&ss->css_idr, unsigned(id));
        cgroup_put(cgrp);
        if (parent)
            css_put(parent);
    } else {
        atomic_dec(&cgrp->root->nr_cgrps);
        cgroup1_pidlist_destroy_all(cgrp);
        // Waits for a release-agent run that is still in progress, since that work item lies
        // inside the group about to be freed.
        cancel_work_sync(&cgrp->release_agent_work);
        if (cgroup_parent(cgrp)) {
            cgroup_put(cgroup_parent(cgrp));
            if (cgrp->kn)
                kernfs_put(cgrp->kn);
            if (cgroup_on_dfl(cgrp))
                cgroup_rstat_exit(cgrp);
            kfree(cgrp);
        } else if (cgrp->root != &cgrp_dfl_root) {
            // A first-version root: its last reference went with its last mount.
            cgroup_destroy_root(cgrp->root);
        }
    }
}

}  // namespace

// ---- masks and threaded mode ----

u16 cgroup_control(const cgroup* cgrp)
{
    // The controllers the user may configure in this group: what the parent hands down through
    // subtree_control, cut to threaded ones in a threaded group. A root has no parent and takes
    // its hierarchy's mask; on the unified hierarchy the inhibited and implicit controllers are
    // left out.
    cgroup* parent = cgroup_parent(cgrp);
    u16 root_ss_mask = u16(cgrp->root->subsys_mask);
    if (parent) {
        u16 ss_mask = parent->subtree_control;
        if (cgroup_is_threaded(cgrp))
            ss_mask &= cgrp_dfl_threaded_ss_mask;
        return ss_mask;
    }
    if (cgroup_on_dfl(cgrp))
        root_ss_mask &= u16(~(cgrp_dfl_inhibit_ss_mask | cgrp_dfl_implicit_ss_mask));
    return root_ss_mask;
}

// The controllers that must have a state in this group, wanted by the user or not. It differs from
// cgroup_control by including dependencies and implicit controllers, which come in through the
// parent's subtree_ss_mask.
u16 cgroup_ss_mask(const cgroup* cgrp)
{
    cgroup* parent = cgroup_parent(cgrp);
    if (parent) {
        u16 ss_mask = parent->subtree_ss_mask;
        if (cgroup_is_threaded(cgrp))
            ss_mask &= cgrp_dfl_threaded_ss_mask;
        return ss_mask;
    }
    return u16(cgrp->root->subsys_mask);
}

namespace {

// Closes the requested set over the controllers' dependencies, limited to what this group has
// itself. Suppose io (4) depended on memory (8) and nothing were implicit: a request of 4 becomes
// 12 in the first pass and stays 12 in the second, which ends the loop. If this_ss_mask lacks 8,
// the result stays 4. After the first clipping the set can only grow, so the loop ends.
u16 cgroup_calc_subtree_ss_mask(u16 subtree_control, u16 this_ss_mask)
{
    u16 cur_ss_mask = subtree_control | cgrp_dfl_implicit_ss_mask;
    for (;;) {
        u16 new_ss_mask = cur_ss_mask;
        for_each_subsys(ss, ssid)
            if (cur_ss_mask & (1u << ssid))
                new_ss_mask |= u16(ss->depends_on);
        new_ss_mask &= this_ss_mask;
        if (new_ss_mask == cur_ss_mask)
            break;
        cur_ss_mask = new_ss_mask;
    }
    return cur_ss_mask;
}

// Tells whether the controller's files belong in the group's directory. A state that exists only
// because another controller depends on it stays hidden, while an implicit controller on the
// unified hierarchy is shown although cgroup_control leaves it out.
inline bool css_visible(cgroup_subsys_state* css)
{
    cgroup_subsys* ss = css->ss;
    cgroup* cgrp = css->cgroup;
    if (cgroup_control(cgrp) & (1u << ss->id))
        return true;
    if (!(cgroup_ss_mask(cgrp) & (1u << ss->id)))
        return false;
    return cgroup_on_dfl(cgrp) && ss->implicit_on_dfl;
}

// All the groups of a subtree, alive or not, in pre-order.
template <typename Fn>
void for_each_live_descendant_pre(cgroup* root, Fn&& fn)
{
    // Dead groups are skipped, with the exception of the starting group, which is visited in any
    // state. Parents come before their children, as needed when a value is derived from the
    // parent's.
    for (cgroup_subsys_state* css = nullptr; (css = css_next_descendant_pre(css, &root->self));)
        if (css == &root->self || !cgroup_is_dead(css->cgroup))
            fn(css->cgroup);
}

// The same selection of groups with children before their parents, for undoing and disabling from
// the leaves upwards.
template <typename Fn>
void for_each_live_descendant_post(cgroup* root, Fn&& fn)
{
    for (cgroup_subsys_state* css = nullptr; (css = css_next_descendant_post(css, &root->self));)
        if (css == &root->self || !cgroup_is_dead(css->cgroup))
            fn(css->cgroup);
}

}  // namespace

// A domain group is the root of a threaded subtree if it has threaded children, or if it holds
// tasks while handing threaded controllers to its children. The second case makes a group a thread
// root without any child having been switched.
bool cgroup_is_thread_root(const cgroup* cgrp)
{
    if (cgroup_is_threaded(cgrp))
        return false;
    if (cgrp->nr_threaded_children)
        return true;
    if (cgrp->nr_populated_csets && (cgrp->subtree_control & cgrp_dfl_threaded_ss_mask))
        return true;
    return false;
}

// The hierarchy root always qualifies. Any other group must be a domain, have no populated domain
// children and hand down only threaded controllers, because domain controllers cannot divide
// resources among threads of one process.
bool cgroup_can_be_thread_root(const cgroup* cgrp)
{
    if (!cgroup_parent(cgrp))
        return true;
    if (cgroup_is_threaded(cgrp))
        return false;
    if (cgrp->nr_populated_domain_children)
        return false;
    if (cgrp->subtree_control & ~cgrp_dfl_threaded_ss_mask)
        return false;
    return true;
}

// The group itself may be a thread root, but nothing above it may be threaded or a thread root.
// The hierarchy root is exempt from the thread-root test, as it may have threaded and domain
// children side by side.
bool cgroup_is_valid_domain(const cgroup* cgrp)
{
    if (cgroup_is_threaded(cgrp))
        return false;
    while ((cgrp = cgroup_parent(cgrp))) {
        if (cgroup_parent(cgrp) && cgroup_is_thread_root(cgrp))
            return false;
        if (cgroup_is_threaded(cgrp))
            return false;
    }
    return true;
}

// Decides whether the controllers in enable may be handed to the children of cgrp. -EOPNOTSUPP
// means the threaded layout forbids it; -EBUSY means tasks in the group itself stand in the way.
int cgroup_vet_subtree_control_enable(cgroup* cgrp, u16 enable)
{
    u16 domain_enable = enable & u16(~cgrp_dfl_threaded_ss_mask);
    if (!enable)
        return 0;
    if (!cgroup_is_valid_domain(cgrp->dom_cgrp))
        return -EOPNOTSUPP;
    // The hierarchy root may hold tasks and hand down controllers at the same time.
    if (!cgroup_parent(cgrp))
        return 0;
    if (domain_enable) {
        // A single domain controller in the request is enough to get here, even when it comes with
        // threaded ones. A request of only threaded controllers is allowed even with tasks
        // present, provided the group is threaded or can become a thread root.
        if (cgroup_is_thread_root(cgrp) || cgroup_is_threaded(cgrp))
            return -EOPNOTSUPP;
    } else if (cgroup_can_be_thread_root(cgrp) || cgroup_is_threaded(cgrp)) {
        return 0;
    }
    // Outside those cases a group may not have tasks of its own while its children compete for the
    // controller.
    if (cgrp->nr_populated_csets)
        return -EBUSY;
    return 0;
}

// Recomputes the masks downwards. Pre-order matters: both cgroup_control and cgroup_ss_mask read
// the parent's fields, which must be final first. A controller withdrawn at the top thus
// disappears from every subtree_control below it in one pass.
void cgroup_propagate_control(cgroup* cgrp)
{
    for_each_live_descendant_pre(cgrp, [](cgroup* dsct) {
        dsct->subtree_control &= cgroup_control(dsct);
        dsct->subtree_ss_mask = cgroup_calc_subtree_ss_mask(dsct->subtree_control, cgroup_ss_mask(dsct));
    });
}

// Takes the snapshot that cgroup_finalize_control falls back to on failure, so it has to run
// before the masks or dom_cgrp are altered.
void cgroup_save_control(cgroup* cgrp)
{
    for_each_live_descendant_pre(cgrp, [](cgroup* dsct) {
        dsct->old_subtree_control = dsct->subtree_control;
        dsct->old_subtree_ss_mask = dsct->subtree_ss_mask;
        dsct->old_dom_cgrp = dsct->dom_cgrp;
    });
}

namespace {

void cgroup_restore_control(cgroup* cgrp)
{
    for_each_live_descendant_post(cgrp, [](cgroup* dsct) {
        dsct->subtree_control = dsct->old_subtree_control;
        dsct->subtree_ss_mask = dsct->old_subtree_ss_mask;
        dsct->dom_cgrp = dsct->old_dom_cgrp;
    });
}

cgroup_subsys_state* css_create(cgroup* cgrp, cgroup_subsys* ss);
void kill_css(cgroup_subsys_state* css);

// Creates the missing states and shows the files that should be visible. Parents are visited first
// because css_create needs the parent's state. After an error the remaining groups are passed over
// and the states made so far are kept; cgroup_finalize_control or the caller's destroy path
// removes them.
int cgroup_apply_control_enable(cgroup* cgrp)
{
    int ret = 0;
    for_each_live_descendant_pre(cgrp, [&](cgroup* dsct) {
        if (ret)
            return;
        for_each_subsys(ss, ssid) {
            cgroup_subsys_state* css = dsct->subsys[ssid];
            if (!(cgroup_ss_mask(dsct) & (1u << ssid)))
                continue;
            if (!css) {
                css = css_create(dsct, ss);
                if (IS_ERR(css)) {
                    ret = int(PTR_ERR(css));
                    return;
                }
            }
            // Dying states must have been drained by cgroup_lock_and_drain_offline before
            // controllers are enabled again; otherwise the old state would still occupy the slot.
            WARN_ON_ONCE(css_is_dying(css));
            if (css_visible(css)) {
                ret = css_populate_dir(css);
                if (ret)
                    return;
            }
        }
    });
    return ret;
}

// The counterpart, leaves first. A state no longer in the group's mask is killed. One that is
// still needed but no longer visible, such as a mere dependency, loses its files and has its
// settings reset, so that hidden configuration does not keep acting.
void cgroup_apply_control_disable(cgroup* cgrp)
{
    for_each_live_descendant_post(cgrp, [](cgroup* dsct) {
        for_each_subsys(ss, ssid) {
            cgroup_subsys_state* css = dsct->subsys[ssid];
            if (!css)
                continue;
            WARN_ON_ONCE(css_is_dying(css));
            // A root state has no parent and is never killed here; that lets rebind_subsystems
            // carry it over to another hierarchy.
            if (css->parent && !(cgroup_ss_mask(dsct) & (1u << ssid))) {
                kill_css(css);
            } else if (!css_visible(css)) {
                css_clear_dir(css);
                if (ss->css_reset)
                    ss->css_reset(css);
            }
        }
    });
}

// After the masks change, tasks in the subtree may need css_sets that point to other states. Every
// live css_set linked to the subtree is gathered as a source, the destinations are prepared, and
// then all the tasks are moved in one migration. The write lock keeps thread groups from changing
// in between.
int cgroup_update_dfl_csses(cgroup* cgrp)
{
    cgroup_migration_context mgctx;
    cgroup_migration_context_init(&mgctx);
    down_write(&cgroup_threadgroup_rwsem);
    spin_lock_irq(&css_set_lock);
    for_each_live_descendant_pre(cgrp, [&](cgroup* dsct) {
        for (cgroup_cset_link* link : list_entries(&dsct->cset_links, &cgroup_cset_link::cset_link))
            if (!link->cset->dead)
                cgroup_migrate_add_src(link->cset, dsct, &mgctx);
    });
    spin_unlock_irq(&css_set_lock);

    // Done without css_set_lock held, since preparing destinations may need to allocate new sets.
    // The lock is taken again only to collect the tasks.
    int ret = cgroup_migrate_prepare_dst(&mgctx);
    if (!ret) {
        spin_lock_irq(&css_set_lock);
        for (css_set* src_cset : list_entries(&mgctx.preloaded_src_csets, &css_set::mg_preload_node))
            for (list_head* l = src_cset->tasks.next; l != &src_cset->tasks;) {
                task_struct* task = container_of(l, &task_struct::cg_list);
                // The next link is read first because adding a task to the migration can move it
                // to another list.
                l = l->next;
                cgroup_migrate_add_task(task, &mgctx);
            }
        spin_unlock_irq(&css_set_lock);
        ret = cgroup_migrate_execute(&mgctx);
    }
    // Runs on success and failure alike, to let go of the preloaded sets.
    cgroup_migrate_finish(&mgctx);
    up_write(&cgroup_threadgroup_rwsem);
    return ret;
}

}  // namespace

// First the masks, then the states, then the tasks: a task can only be moved to states that exist.
// States no longer wanted stay until cgroup_finalize_control, when tasks have left them, so both
// calls belong together even after an error.
int cgroup_apply_control(cgroup* cgrp)
{
    cgroup_propagate_control(cgrp);
    int ret = cgroup_apply_control_enable(cgrp);
    if (ret)
        return ret;
    return cgroup_update_dfl_csses(cgrp);
}

void cgroup_finalize_control(cgroup* cgrp, int ret)
{
    // On failure the saved masks come back, and the disable pass below then removes what the
    // failed attempt had created.
    if (ret) {
        cgroup_restore_control(cgrp);
        cgroup_propagate_control(cgrp);
    }
    cgroup_apply_control_disable(cgrp);
}

// Returns with cgroup_mutex held and no dying state left in the subtree. Whenever one is found,
// the mutex is dropped, the caller sleeps until it goes offline, and the scan starts over, because
// the tree may have changed meanwhile.
void cgroup_lock_and_drain_offline(cgroup* cgrp)
{
restart:
    mutex_lock(&cgroup_mutex);
    for (cgroup_subsys_state* d = nullptr; (d = css_next_descendant_post(d, &cgrp->self));) {
        cgroup* dsct = d->cgroup;
        if (d != &cgrp->self && cgroup_is_dead(dsct))
            continue;
        for_each_subsys(ss, ssid) {
            cgroup_subsys_state* css = dsct->subsys[ssid];
            if (!css || !css_is_dying(css))
                continue;
            // Keeps the group, and with it the wait queue, in existence while the mutex is not
            // held.
            cgroup_get_live(dsct);
            wait_queue_entry wait;
            init_wait_entry(&wait, 0);
            // Queued before the mutex is released: offline_css runs under that mutex, so its
            // wake-up cannot slip in between the check and the sleep.
            prepare_to_wait(&dsct->offline_waitq, &wait, TASK_UNINTERRUPTIBLE);
            mutex_unlock(&cgroup_mutex);
            schedule();
            finish_wait(&dsct->offline_waitq, &wait);
            cgroup_put(dsct);
            goto restart;
        }
    }
}

// ---- groups and states: creation and removal ----

namespace {

// Sets the fields that need no parent, for hierarchy roots and ordinary groups alike. A new group
// starts as its own domain and without practical limits on depth or descendants.
void init_cgroup_housekeeping(cgroup* cgrp)
{
    list_init(&cgrp->self.sibling);
    list_init(&cgrp->self.children);
    list_init(&cgrp->self.rstat_css_node);
    list_init(&cgrp->cset_links);
    list_init(&cgrp->rstat_css_list);
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
        list_init(&cgrp->e_csets[i]);
    init_waitqueue_head(&cgrp->offline_waitq);
    list_init(&cgrp->pidlists);
    mutex_init(&cgrp->pidlist_mutex);
    INIT_WORK(&cgrp->release_agent_work, cgroup1_release_agent);
    cgroup_file_init_handle(&cgrp->procs_file);
    cgroup_file_init_handle(&cgrp->events_file);
    cgrp->self.cgroup = cgrp;
    cgrp->self.flags |= CSS_ONLINE;
    cgrp->dom_cgrp = cgrp;
    cgrp->max_descendants = CGROUP_MAX_LIMIT;
    cgrp->max_depth = CGROUP_MAX_LIMIT;
}

// Ties a fresh state to its group and to the parent group's state, taking a reference on each;
// css_free_rwork_fn gives them back. The parent state must therefore already exist.
void init_and_link_css(cgroup_subsys_state* css, cgroup_subsys* ss, cgroup* cgrp)
{
    cgroup_get_live(cgrp);
    css->cgroup = cgrp;
    css->ss = ss;
    // An id of -1 marks that no number was allocated, so the free path knows there is nothing to
    // remove.
    css->id = -1;
    css->flags = 0;
    list_init(&css->sibling);
    list_init(&css->children);
    list_init(&css->rstat_css_node);
    css->serial_nr = css_serial_nr_next++;
    atomic_set(&css->online_cnt, 0);
    css->parent = nullptr;
    if (cgroup* parent = cgroup_parent(cgrp)) {
        css->parent = parent->subsys[ss->id];
        css_get(css->parent);
    }
    if (cgroup_on_dfl(cgrp) && ss->css_rstat_flush)
        list_push_back_rcu(&css->rstat_css_node, &cgrp->rstat_css_list);
    BUG_ON(cgrp->subsys[ss->id]);
}

// The state is published in its group only after the controller's own callback succeeded.
int online_css(cgroup_subsys_state* css)
{
    cgroup_subsys* ss = css->ss;
    int ret = 0;
    if (ss->css_online)
        ret = ss->css_online(css);
    if (!ret) {
        css->flags |= CSS_ONLINE;
        rcu_assign_pointer(css->cgroup->subsys[ss->id], css);
        // online_cnt holds one for the state itself and one for each online child. A parent with
        // one child has 2; killing the parent leaves 1, so it stays online until the child is
        // offline too.
        atomic_inc(&css->online_cnt);
        if (css->parent)
            atomic_inc(&css->parent->online_cnt);
    }
    return ret;
}

// Does nothing for a state that never came online. Clearing the slot comes before the wake-up, so
// that a waiter in cgroup_lock_and_drain_offline finds it empty on its next scan.
void offline_css(cgroup_subsys_state* css)
{
    cgroup_subsys* ss = css->ss;
    if (!(css->flags & CSS_ONLINE))
        return;
    if (ss->css_offline)
        ss->css_offline(css);
    css->flags &= ~CSS_ONLINE;
    RCU_INIT_POINTER(css->cgroup->subsys[ss->id], nullptr);
    wake_up_all(&css->cgroup->offline_waitq);
}

// Allocates, links, numbers and onlines a state; the result is the state or an error pointer,
// never null.
cgroup_subsys_state* css_create(cgroup* cgrp, cgroup_subsys* ss)
{
    cgroup* parent = cgroup_parent(cgrp);
    cgroup_subsys_state* parent_css = cgroup_css(parent, ss);
    cgroup_subsys_state* css = ss->css_alloc(parent_css);
    if (!css)
        css = ERR_PTR<cgroup_subsys_state>(-ENOMEM);
    if (IS_ERR(css))
        return css;
    init_and_link_css(css, ss, cgrp);
    refcount_set(&css->refcnt, 1);

    idr_preload(GFP_KERNEL);
    // Ids start at 2 because 1 belongs to the root state. The slot first holds null and gets the
    // pointer once the state is linked, so a lookup by id cannot meet a half-built one.
    int err = idr_alloc(&ss->css_idr, nullptr, 2, 0, GFP_NOWAIT);
    idr_preload_end();
    if (err < 0)
        goto err_free_css;
    css->id = err;

    list_push_back_rcu(&css->sibling, &parent_css->children);
    idr_replace(&ss->css_idr, css, unsigned(css->id));

    err = online_css(css);
    if (err)
        goto err_list_del;

    if (ss->broken_hierarchy && !ss->warned_broken_hierarchy && cgroup_parent(parent)) {
        pr_warn("cgroup: %s (%d) created nested cgroup for controller \"%s\" which has incomplete "
                "hierarchy support. Nested cgroups may change behavior in the future.\n",
                current->comm, current->pid, ss->name);
        if (!strcmp(ss->name, "memory"))
            pr_warn("cgroup: \"memory\" requires setting use_hierarchy to 1 on the root\n");
        ss->warned_broken_hierarchy = true;
    }
    return css;

err_list_del:
    list_unlink_rcu(&css->sibling);
// The references taken by init_and_link_css are returned through the normal free work, after a
// grace period, since RCU walkers may have seen the state on its parent's list.
err_free_css:
    list_unlink_init(&css->rstat_css_node);
    INIT_RCU_WORK(&css->destroy_rwork, css_free_rwork_fn);
    queue_rcu_work(cgroup_destroy_wq, &css->destroy_rwork);
    return ERR_PTR<cgroup_subsys_state>(err);
}

// Takes the state offline and then climbs: each parent loses the count this child held, and a
// parent that was already killed and reaches zero goes offline in the same run. Children are thus
// always offline before their parents.
void css_killed_work_fn(work_item* work)
{
    auto* css = container_of(work, &cgroup_subsys_state::destroy_work);
    mutex_lock(&cgroup_mutex);
    do {
        offline_css(css);
        // Drops the reference taken in kill_css. Reading css->parent afterwards is still allowed,
        // because the release work needs cgroup_mutex, which is held here.
        css_put(css);
        css = css->parent;
    } while (css && atomic_dec_and_test(&css->online_cnt));
    mutex_unlock(&cgroup_mutex);
}

// The kill is in effect at once here: no try-get-if-online succeeds after CSS_DYING.
void css_killed_ref_fn(cgroup_subsys_state* css)
{
    if (atomic_dec_and_test(&css->online_cnt)) {
        INIT_WORK(&css->destroy_work, css_killed_work_fn);
        queue_work(cgroup_destroy_wq, &css->destroy_work);
    }
}

// Starts the removal of a state; a second call has no effect. The files go first, then the state's
// own online count is dropped. The extra reference lasts until css_killed_work_fn has taken it
// offline, even if that is delayed by online children.
void kill_css(cgroup_subsys_state* css)
{
    if (css->flags & CSS_DYING)
        return;
    css->flags |= CSS_DYING;
    css_clear_dir(css);
    css_get(css);
    css_killed_ref_fn(css);
    // The base reference goes with the kill.
    css_put(css);
}

}  // namespace

// Builds a group below parent and links it into the tree, but makes no directory and no controller
// states; cgroup_mkdir adds those. Called with cgroup_mutex held. Returns an error pointer on
// failure.
cgroup* cgroup_create(cgroup* parent)
{
    cgroup_root* root = parent->root;
    int level = parent->level + 1;
    auto* cgrp = static_cast<cgroup*>(kzalloc(sizeof(cgroup) + sizeof(int) * size_t(level), GFP_KERNEL));
    if (!cgrp)
        return ERR_PTR<cgroup>(-ENOMEM);
    refcount_set(&cgrp->self.refcnt, 1);
    int ret;
    if (cgroup_on_dfl(parent)) {
        ret = cgroup_rstat_init(cgrp);
        if (ret)
            goto out_free;
    }
    idr_preload(GFP_KERNEL);
    // As with states, 1 is the root's id and the number stays without an object until the group is
    // complete.
    ret = idr_alloc(&root->cgroup_idr, nullptr, 2, 0, GFP_NOWAIT);
    idr_preload_end();
    if (ret < 0) {
        ret = -ENOMEM;
        goto out_stat_exit;
    }
    cgrp->id = ret;
    init_cgroup_housekeeping(cgrp);
    cgrp->self.parent = &parent->self;
    cgrp->root = root;
    cgrp->level = level;

    if (cgroup_on_dfl(cgrp)) {
        ret = cgroup_bpf_init_inherited(cgrp);
        if (ret) {
            idr_remove(&root->cgroup_idr, unsigned(cgrp->id));
            goto out_stat_exit;
        }
    }

    cgrp->freezer.e_freeze = parent->freezer.e_freeze;
    // A child of a frozen parent is born frozen. It has no tasks yet, so it counts as frozen at
    // once and is added to the ancestors' totals below.
    if (cgrp->freezer.e_freeze) {
        set_bit(CGRP_FREEZE, &cgrp->flags);
        set_bit(CGRP_FROZEN, &cgrp->flags);
    }

    spin_lock_irq(&css_set_lock);
    // Walks from the new group to the root, filling in the id at each level and counting itself in
    // each ancestor. A level-2 group with id 9 under group 4 under root 1 ends with ancestor_ids
    // 1, 4, 9.
    for (cgroup* tcgrp = cgrp; tcgrp; tcgrp = cgroup_parent(tcgrp)) {
        cgrp->ancestor_ids[tcgrp->level] = tcgrp->id;
        if (tcgrp != cgrp) {
            tcgrp->nr_descendants++;
            if (cgrp->freezer.e_freeze)
                tcgrp->freezer.nr_frozen_descendants++;
        }
    }
    spin_unlock_irq(&css_set_lock);

    if (test_bit(CGRP_NOTIFY_ON_RELEASE, &parent->flags))
        set_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags);
    if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &parent->flags))
        set_bit(CGRP_CPUSET_CLONE_CHILDREN, &cgrp->flags);

    cgrp->self.serial_nr = css_serial_nr_next++;
    list_push_back_rcu(&cgrp->self.sibling, &parent->self.children);
    atomic_inc(&root->nr_cgrps);
    cgroup_get_live(parent);
    idr_replace(&root->cgroup_idr, cgrp, unsigned(cgrp->id));

    // In first-version hierarchies every controller passes straight down to the children. On the
    // unified one subtree_control stays empty until it is written explicitly.
    if (!cgroup_on_dfl(cgrp))
        cgrp->subtree_control = cgroup_control(cgrp);
    cgroup_propagate_control(cgrp);
    return cgrp;

out_stat_exit:
    // Tests the parent, because the new group's own root pointer may not be set yet when an early
    // step fails.
    if (cgroup_on_dfl(parent))
        cgroup_rstat_exit(cgrp);
out_free:
    kfree(cgrp);
    return ERR_PTR<cgroup>(ret);
}

// Turns a directory or one of its files into its group and returns it with cgroup_mutex held, a
// group reference taken and the node's active reference dropped. Null means the group is gone and
// nothing is held; otherwise cgroup_kn_unlock must follow with the same node.
cgroup* cgroup_kn_lock_live(kernfs_node* kn, bool drain_offline)
{
    cgroup* cgrp;
    if (kernfs_type(kn) == KERNFS_DIR)
        cgrp = static_cast<cgroup*>(kn->priv);
    else
        cgrp = static_cast<cgroup*>(kn->parent->priv);
    if (!cgrp || !cgroup_tryget(cgrp))
        return nullptr;
    // Removing a node waits for its active references while the remover holds cgroup_mutex.
    // Sleeping on that mutex with an active reference would deadlock, so the group reference takes
    // over the protection.
    kernfs_drop_active_ref(kn);
    if (drain_offline)
        cgroup_lock_and_drain_offline(cgrp);
    else
        mutex_lock(&cgroup_mutex);
    // The group may have died while the mutex was awaited, hence the check after locking.
    if (!cgroup_is_dead(cgrp))
        return cgrp;
    cgroup_kn_unlock(kn);
    return nullptr;
}

// Undoes cgroup_kn_lock_live. The group reference goes last, since it is what keeps the group
// behind kn->priv valid up to here.
void cgroup_kn_unlock(kernfs_node* kn)
{
    cgroup* cgrp;
    if (kernfs_type(kn) == KERNFS_DIR)
        cgrp = static_cast<cgroup*>(kn->priv);
    else
        cgrp = static_cast<cgroup*>(kn->parent->priv);
    mutex_unlock(&cgroup_mutex);
    kernfs_restore_active_ref(kn);
    cgroup_put(cgrp);
}

namespace {

// Checks whether one more group fits below parent, against the limits of every ancestor. The depth
// is that of the new group seen from each one: 1 from the parent, 2 from the grandparent. So
// max_depth = 0 forbids children altogether, and max_depth = 1 allows children but no
// grandchildren.
bool cgroup_check_hierarchy_limits(cgroup* parent)
{
    int depth = 1;
    for (cgroup* c = parent; c; c = cgroup_parent(c), depth++) {
        if (c->nr_descendants >= c->max_descendants)
            return false;
        if (depth > c->max_depth)
            return false;
    }
    return true;
}

}  // namespace

int cgroup_mkdir(kernfs_node* parent_kn, const char* name, umode_t mode)
{
    // A newline in a name would garble the listings that print one group path per line.
    if (strchr(name, '\n'))
        return -EINVAL;
    cgroup* parent = cgroup_kn_lock_live(parent_kn, false);
    if (!parent)
        return -ENODEV;
    int ret;
    cgroup* cgrp;
    kernfs_node* kn;
    if (!cgroup_check_hierarchy_limits(parent)) {
        ret = -EAGAIN;
        goto out_unlock;
    }
    cgrp = cgroup_create(parent);
    if (IS_ERR(cgrp)) {
        ret = int(PTR_ERR(cgrp));
        goto out_unlock;
    }
    kn = kernfs_add_dir_ns(parent->kn, name, mode, current_fsuid(), current_fsgid(), cgrp, nullptr);
    if (IS_ERR(kn)) {
        ret = int(PTR_ERR(kn));
        goto out_destroy;
    }
    cgrp->kn = kn;
    // This extra reference keeps the node valid for as long as the group exists, even after the
    // directory is removed; css_free_rwork_fn puts it.
    kernfs_get(kn);
    ret = css_populate_dir(&cgrp->self);
    if (ret)
        goto out_destroy;
    ret = cgroup_apply_control_enable(cgrp);
    if (ret)
        goto out_destroy;
    // The hierarchies are created with nodes inactive, so the directory appears to users only now,
    // with all its files in place.
    kernfs_activate_subtree(kn);
    ret = 0;
    goto out_unlock;

out_destroy:
    if (cgrp->kn) {
        (void)cgroup_destroy_locked(cgrp);
    } else {
        // No directory yet: take the half-made group apart by hand.
        cgrp->self.flags &= ~CSS_ONLINE;
        spin_lock_irq(&css_set_lock);
        for (cgroup* tcgrp = parent; tcgrp; tcgrp = cgroup_parent(tcgrp)) {
            tcgrp->nr_descendants--;
            tcgrp->nr_dying_descendants++;
        }
        spin_unlock_irq(&css_set_lock);
        css_put(&cgrp->self);
    }
out_unlock:
    cgroup_kn_unlock(parent_kn);
    return ret;
}

// Removes an empty group with cgroup_mutex held; tasks in it or below it, or a child still online,
// give -EBUSY. Only the visible part ends here: the memory remains until the last reference is
// dropped and the release and free work have run.
int cgroup_destroy_locked(cgroup* cgrp)
{
    cgroup* parent = cgroup_parent(cgrp);
    if (cgroup_is_populated(cgrp))
        return -EBUSY;
    for (cgroup_subsys_state* child : list_entries(&cgrp->self.children, &cgroup_subsys_state::sibling))
        if (child->flags & CSS_ONLINE)
            return -EBUSY;

    // From here on the group counts as dead, so cgroup_kn_lock_live refuses it and the live walks
    // pass over it.
    cgrp->self.flags &= ~CSS_ONLINE;
    if (cgroup_on_dfl(cgrp))
        cgroup_bpf_go_offline(cgrp);
    spin_lock_irq(&css_set_lock);
    // Marks the sets that refer to this group, so that cgroup_update_dfl_csses no longer picks
    // them as migration sources.
    for (cgroup_cset_link* link : list_entries(&cgrp->cset_links, &cgroup_cset_link::cset_link))
        link->cset->dead = true;
    spin_unlock_irq(&css_set_lock);

    for_each_subsys(ss, ssid)
        if (cgroup_subsys_state* css = cgrp->subsys[ssid])
            kill_css(css);

    css_clear_dir(&cgrp->self);
    kernfs_remove_subtree(cgrp->kn);

    if (parent && cgroup_is_threaded(cgrp))
        parent->nr_threaded_children--;

    spin_lock_irq(&css_set_lock);
    // The group moves from live to dying in every ancestor, which frees its place under
    // max_descendants immediately. A frozen group also leaves the frozen totals, or an ancestor's
    // count would exceed its live descendants.
    for (cgroup* tcgrp = parent; tcgrp; tcgrp = cgroup_parent(tcgrp)) {
        tcgrp->nr_descendants--;
        tcgrp->nr_dying_descendants++;
        if (test_bit(CGRP_FROZEN, &cgrp->flags))
            tcgrp->freezer.nr_frozen_descendants--;
    }
    spin_unlock_irq(&css_set_lock);

    // The parent may have become empty for its release agent.
    if (parent)
        cgroup1_check_for_release(parent);

    // The base reference of the group goes with the kill.
    css_put(&cgrp->self);
    return 0;
}

int cgroup_rmdir(kernfs_node* kn)
{
    // If the group is already dead, another remover got there first, and the request counts as
    // fulfilled.
    cgroup* cgrp = cgroup_kn_lock_live(kn, false);
    if (!cgrp)
        return 0;
    int ret = cgroup_destroy_locked(cgrp);
    cgroup_kn_unlock(kn);
    return ret;
}

// ---- hierarchies ----

void init_cgroup_root(cgroup_root* root)
{
    cgroup* cgrp = &root->cgrp;
    list_init(&root->root_list);
    // The count includes the root group itself; it reaches zero only when that group is freed.
    atomic_set(&root->nr_cgrps, 1);
    cgrp->root = root;
    init_cgroup_housekeeping(cgrp);
    idr_init(&root->cgroup_idr);
}

// Moves the controllers in ss_mask to dst_root. Everything is checked in a first loop before
// anything is changed, so -EBUSY leaves all hierarchies as they were. cgroup_mutex must be held.
int rebind_subsystems(cgroup_root* dst_root, u16 ss_mask)
{
    for_each_subsys(ss, ssid) {
        if (!(ss_mask & (1u << ssid)))
            continue;
        cgroup_subsys_state* css = cgroup_css(&ss->root->cgrp, ss);
        // A controller with states below its root is in use and stays where it is, unless it is
        // implicit.
        if (css && !list_empty(&css->children) && !ss->implicit_on_dfl)
            return -EBUSY;
        // One side of each move has to be the unified hierarchy; first-version hierarchies cannot
        // take a controller directly from each other.
        if (ss->root != &cgrp_dfl_root && dst_root != &cgrp_dfl_root)
            return -EBUSY;
    }
    for_each_subsys(ss, ssid) {
        if (!(ss_mask & (1u << ssid)))
            continue;
        cgroup_root* src_root = ss->root;
        cgroup* scgrp = &src_root->cgrp;
        cgroup_subsys_state* css = cgroup_css(scgrp, ss);
        WARN_ON(!css || (src_root != dst_root && cgroup_css(&dst_root->cgrp, ss)));
        if (src_root != dst_root) {
            // The controller is switched off in the source first, so tasks there leave its states
            // and files are cleared. The root state itself is not destroyed but handed to the new
            // root just below.
            src_root->subsys_mask &= ~(1u << ssid);
            WARN_ON(cgroup_apply_control(scgrp));
            cgroup_finalize_control(scgrp, 0);
            RCU_INIT_POINTER(scgrp->subsys[ssid], nullptr);
            rcu_assign_pointer(dst_root->cgrp.subsys[ssid], css);
        }
        ss->root = dst_root;
        cgroup_subsys_key_set(cgroup_subsys_on_dfl_key[ssid], dst_root == &cgrp_dfl_root,
                              dst_root == &cgrp_dfl_root ? "static_key_enable" : "static_key_disable");
        css->cgroup = &dst_root->cgrp;
        spin_lock_irq(&css_set_lock);
        for (list_head* l = scgrp->e_csets[ssid].next; l != &scgrp->e_csets[ssid];) {
            list_head* next = l->next;
            list_move_back(l, &dst_root->cgrp.e_csets[ssid]);
            l = next;
            // When source and destination are the same list, entries moved to the back would come
            // round forever, so the loop stops after one.
            if (scgrp == &dst_root->cgrp)
                break;
        }
        spin_unlock_irq(&css_set_lock);
        dst_root->subsys_mask |= 1u << ssid;
        // A first-version root hands its controllers down from the start; on the unified hierarchy
        // they wait for an explicit request.
        if (dst_root != &cgrp_dfl_root)
            dst_root->cgrp.subtree_control |= u16(1u << ssid);
        int ret = cgroup_apply_control(&dst_root->cgrp);
        // The controller has already changed hands at this point, so an error is reported and the
        // rebinding goes on.
        if (ret)
            pr_warn("cgroup: partial failure to rebind %s controller (err=%d)\n", ss->name, ret);
        if (ss->bind)
            ss->bind(css);
    }
    if (dst_root->cgrp.kn)
        kernfs_activate_subtree(dst_root->cgrp.kn);
    return 0;
}

// Brings a prepared root into service: id, hierarchy number, directory tree, controllers, and
// links from all existing css_sets. Steps that can fail come before the root is put on the global
// list.
int cgroup_setup_root(cgroup_root* root, u16 ss_mask)
{
    cgroup* root_cgrp = &root->cgrp;
    // The range holds the single value 1, so every root group has id 1.
    int ret = idr_alloc(&root->cgroup_idr, root_cgrp, 1, 2, GFP_KERNEL);
    if (ret < 0)
        return ret;
    root_cgrp->id = ret;
    root_cgrp->ancestor_ids[0] = ret;
    refcount_set(&root_cgrp->self.refcnt, 1);

    list_head tmp_links;
    // Links are allocated ahead because they are used under a spinlock. Rebinding can take
    // controllers from the unified hierarchy and create a new css_set for an existing one, so
    // twice the current count is reserved: 10 sets give 20 links.
    ret = allocate_cgrp_cset_links(2 * css_set_count, &tmp_links);
    if (ret)
        return ret;
    ret = idr_alloc_cyclic(&cgroup_hierarchy_idr, root, 0, 0, GFP_KERNEL);
    if (ret < 0)
        goto out_links;
    root->hierarchy_id = ret;

    root->kf_root = create_kernfs_root(root == &cgrp_dfl_root ? &cgroup_kf_syscall_ops : &cgroup1_kf_syscall_ops,
                                       KERNFS_ROOT_CREATE_DEACTIVATED | KERNFS_ROOT_SUPPORT_EXPORTOP, root_cgrp);
    if (IS_ERR(root->kf_root)) {
        ret = int(PTR_ERR(root->kf_root));
        root->kf_root = nullptr;
        goto out_hier;
    }
    root_cgrp->kn = root->kf_root->kn;
    if (root == &cgrp_dfl_root) {
        ret = cgroup_bpf_init_inherited(root_cgrp);
        if (ret)
            goto out_kf;
    }
    ret = css_populate_dir(&root_cgrp->self);
    if (ret)
        goto out_kf;
    ret = rebind_subsystems(root, ss_mask);
    if (ret)
        goto out_kf;

    list_push_front(&root->root_list, &cgroup_roots);
    cgroup_root_count++;

    spin_lock_irq(&css_set_lock);
    // Every css_set must have exactly one group in each hierarchy. In the new one all start at its
    // root, and each set with tasks makes that root populated.
    for (auto& bucket : css_set_table)
        for (css_set* cset : hlist_entries(&bucket, &css_set::hlist)) {
            link_css_set(&tmp_links, cset, root_cgrp);
            if (css_set_populated(cset))
                cgroup_update_populated(root_cgrp, true);
        }
    spin_unlock_irq(&css_set_lock);

    BUG_ON(!list_empty(&root_cgrp->self.children));
    BUG_ON(atomic_read(&root->nr_cgrps) != 1);
    kernfs_activate_subtree(root_cgrp->kn);
    ret = 0;
    goto out_links;

out_kf:
    kernfs_destroy_hierarchy(root->kf_root);
    root->kf_root = nullptr;
out_hier:
    idr_remove(&cgroup_hierarchy_idr, unsigned(root->hierarchy_id));
// Success comes through here as well, to free the links that were allocated in reserve but not
// used.
out_links:
    free_cgrp_cset_links(&tmp_links);
    return ret;
}

// A first-version hierarchy whose root was released: its controllers go back to the unified
// hierarchy, its links to css_sets, its number and its directory tree go.
void cgroup_destroy_root(cgroup_root* root)
{
    cgroup* cgrp = &root->cgrp;
    cgroup_lock_and_drain_offline(&cgrp_dfl_root.cgrp);
    BUG_ON(atomic_read(&root->nr_cgrps));
    BUG_ON(!list_empty(&cgrp->self.children));
    // The controllers go home before the links are cut, since rebinding still works on the old
    // root's groups and sets.
    WARN_ON(rebind_subsystems(&cgrp_dfl_root, u16(root->subsys_mask)));
    spin_lock_irq(&css_set_lock);
    while (!list_empty(&cgrp->cset_links)) {
        auto* link = container_of(cgrp->cset_links.next, &cgroup_cset_link::cset_link);
        list_unlink(&link->cset_link);
        list_unlink(&link->cgrp_link);
        kfree(link);
    }
    spin_unlock_irq(&css_set_lock);
    // A root whose setup failed was never put on the list and was not counted.
    if (!list_empty(&root->root_list)) {
        list_unlink(&root->root_list);
        cgroup_root_count--;
    }
    idr_remove(&cgroup_hierarchy_idr, unsigned(root->hierarchy_id));
    mutex_unlock(&cgroup_mutex);
    kernfs_destroy_hierarchy(root->kf_root);
    idr_destroy(&root->cgroup_idr);
    kfree(root);
}

// ---- start-up ----

namespace {

// Gives a controller its root state on the unified hierarchy and enters it in init_css_set, so the
// first task has a state for it. Failures stop the boot, as nothing could run without these
// states.
void cgroup_init_subsys(cgroup_subsys* ss, bool early)
{
    mutex_lock(&cgroup_mutex);
    idr_init(&ss->css_idr);
    list_init(&ss->cfts);
    ss->root = &cgrp_dfl_root;
    cgroup_subsys_state* css = ss->css_alloc(nullptr);
    BUG_ON(IS_ERR_OR_NULL(css));
    init_and_link_css(css, ss, &cgrp_dfl_root.cgrp);
    refcount_set(&css->refcnt, 1);
    css->flags |= CSS_NO_REF;
    // Early controllers come up before ids can be allocated. They get the number 1 by hand, and
    // cgroup_boot_init later reserves the same number for them.
    if (early) {
        css->id = 1;
    } else {
        css->id = idr_alloc(&ss->css_idr, css, 1, 2, GFP_KERNEL);
        BUG_ON(css->id < 0);
    }
    have_fork_callback |= u16(bool(ss->fork) << ss->id);
    have_exit_callback |= u16(bool(ss->exit) << ss->id);
    have_release_callback |= u16(bool(ss->release) << ss->id);
    have_canfork_callback |= u16(bool(ss->can_fork) << ss->id);
    init_css_set.subsys[ss->id] = css;
    BUG_ON(online_css(css));
    mutex_unlock(&cgroup_mutex);
}

}  // namespace

// First boot stage, done once: makes init_css_set, the unified root and the first task usable
// without allocating directories or ids, and sets up only the controllers that ask for early_init.
void cgroup_boot_early()
{
    static bool done;
    if (done)
        return;
    done = true;
    refcount_set(&init_css_set.refcount, 1);
    init_css_set.dom_cset = &init_css_set;
    init_css_set.dfl_cgrp = &cgrp_dfl_root.cgrp;
    list_init(&init_css_set.tasks);
    list_init(&init_css_set.mg_tasks);
    list_init(&init_css_set.dying_tasks);
    list_init(&init_css_set.task_iters);
    list_init(&init_css_set.threaded_csets);
    list_init(&init_css_set.threaded_csets_node);
    hlist_link_init(&init_css_set.hlist);
    list_init(&init_css_set.cgrp_links);
    list_init(&init_css_set.mg_preload_node);
    list_init(&init_css_set.mg_node);
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
        list_init(&init_css_set.e_cset_node[i]);
    init_rwsem(&cgroup_threadgroup_rwsem);
    idr_init(&cgroup_hierarchy_idr);

    init_cgroup_root(&cgrp_dfl_root);
    cgrp_dfl_root.cgrp.self.flags |= CSS_NO_REF;
    RCU_INIT_POINTER(init_task.cgroups, &init_css_set);
    list_init(&init_task.cg_list);

    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        cgroup_subsys* ss = cgroup_subsys_table[i];
        if (!ss)
            continue;
        // Only warns about a bad table entry; id and name are then overwritten from the table
        // position, which is what the masks depend on.
        if (!ss->css_alloc || !ss->css_free || (ss->name && strcmp(ss->name, cgroup_subsys_name[i])) ||
            (ss->id && ss->id != i))
            pr_warn("invalid cgroup_subsys %d:%s css_alloc=%p css_free=%p id:name=%d:%s\n", i,
                    cgroup_subsys_name[i], reinterpret_cast<void*>(ss->css_alloc),
                    reinterpret_cast<void*>(ss->css_free), ss->id, ss->name ? ss->name : "(null)");
        ss->id = i;
        ss->name = cgroup_subsys_name[i];
        if (!ss->legacy_name)
            ss->legacy_name = cgroup_subsys_name[i];
        if (ss->early_init)
            cgroup_init_subsys(ss, true);
    }
}

// Second boot stage, also done once, after cgroup_boot_early. It sets up the unified hierarchy
// without controllers, then brings them in one by one and sorts each into the masks.
void cgroup_boot_init()
{
    static bool done;
    if (done)
        return;
    done = true;
    cgroup_destroy_wq = alloc_workqueue("cgroup_destroy", 0, 1);
    BUG_ON(!cgroup_destroy_wq);
    cgroup1_boot_init();
    BUG_ON(cgroup_init_cftypes(nullptr, cgroup_base_files));
    BUG_ON(cgroup_init_cftypes(nullptr, cgroup1_base_files));
    BUG_ON(cgroup_rstat_init(&cgrp_dfl_root.cgrp));

    mutex_lock(&cgroup_mutex);
    // cgroup_setup_root links the sets it finds in the hash table, so the initial set must be in
    // there first.
    hlist_push_front(&init_css_set.hlist, &css_set_table[css_set_hash_of(init_css_set.subsys)]);
    BUG_ON(cgroup_setup_root(&cgrp_dfl_root, 0));
    mutex_unlock(&cgroup_mutex);

    for_each_subsys(ss, ssid) {
        if (ss->early_init) {
            cgroup_subsys_state* css = init_css_set.subsys[ss->id];
            idr_init(&ss->css_idr);
            css->id = idr_alloc(&ss->css_idr, css, 1, 2, GFP_KERNEL);
            BUG_ON(css->id < 0);
        } else {
            cgroup_init_subsys(ss, false);
        }
        list_push_back(&init_css_set.e_cset_node[ssid], &cgrp_dfl_root.cgrp.e_csets[ssid]);
        // A controller disabled at boot still has its root state, but stays out of subsys_mask. No
        // group's mask can then contain it, so no further states or files are made for it.
        if (!static_key_enabled(cgroup_subsys_enabled_key[ssid]))
            continue;
        cgroup_subsys_key_set(cgroup_subsys_on_dfl_key[ssid], true, "static_key_enable");
        if (cgroup_no_v1_mask & (1u << ssid))
            pr_info("Disabling %s control group subsystem in v1 mounts\n", ss->name);
        cgrp_dfl_root.subsys_mask |= 1u << ssid;
        WARN_ON(ss->implicit_on_dfl && !ss->threaded);
        if (ss->implicit_on_dfl)
            cgrp_dfl_implicit_ss_mask |= u16(1u << ssid);
        else if (!ss->dfl_cftypes)
            cgrp_dfl_inhibit_ss_mask |= u16(1u << ssid);
        if (ss->threaded)
            cgrp_dfl_threaded_ss_mask |= u16(1u << ssid);
        // A controller with one shared file table registers it once for both kinds of hierarchy;
        // separate tables are registered each for its own kind.
        if (ss->dfl_cftypes == ss->legacy_cftypes) {
            WARN_ON(cgroup_add_cftypes(ss, ss->dfl_cftypes));
        } else {
            WARN_ON(cgroup_add_dfl_cftypes(ss, ss->dfl_cftypes));
            WARN_ON(cgroup_add_legacy_cftypes(ss, ss->legacy_cftypes));
        }
        if (ss->bind)
            ss->bind(init_css_set.subsys[ssid]);
        mutex_lock(&cgroup_mutex);
        css_populate_dir(init_css_set.subsys[ssid]);
        mutex_unlock(&cgroup_mutex);
    }

    // The key now covers every controller's root state.
    spin_lock_irq(&css_set_lock);
    // The hash is computed from the subsys pointers, which were filled in since the first
    // insertion. Left in the old bucket, the set would not be found by later lookups.
    hlist_unlink(&init_css_set.hlist);
    hlist_push_front(&init_css_set.hlist, &css_set_table[css_set_hash_of(init_css_set.subsys)]);
    spin_unlock_irq(&css_set_lock);

    WARN_ON(cgroup_register_fs_types());
}

// ---- boot options ----

namespace {

// Splits str in place at the commas, so the option string is modified. Empty items are skipped:
// "cpu,,io" calls fn for cpu and io only.
template <typename Fn>
void for_each_option_item(char* str, Fn&& fn)
{
    char* token;
    while ((token = strsep(&str, ","))) {
        if (!*token)
            continue;
        fn(token);
    }
}

// Accepts the current name or the first-version one. legacy_name may still be null if options are
// parsed before cgroup_boot_early has filled it in.
bool subsys_matches(int i, const char* token)
{
    cgroup_subsys* ss = cgroup_subsys_table[i];
    if (!strcmp(token, cgroup_subsys_name[i]))
        return true;
    return ss && ss->legacy_name && !strcmp(token, ss->legacy_name);
}

}  // namespace

// Has to take effect before cgroup_boot_init, which reads the enabled keys once. Unknown names are
// ignored without a message.
int cgroup_disable_option(char* str)
{
    for_each_option_item(str, [](char* token) {
        for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
            if (!subsys_matches(i, token))
                continue;
            cgroup_subsys_key_set(cgroup_subsys_enabled_key[i], false, "static_key_disable");
            pr_info("cgroup: Disabling %s control group subsystem\n", cgroup_subsys_name[i]);
        }
    });
    return 1;
}

// "all" covers every controller but not hierarchies mounted by name alone, which need "named" as
// well. Items add up: "io,pids" sets bits 2 and 4, giving 0x14.
int cgroup_no_v1_option(char* str)
{
    for_each_option_item(str, [](char* token) {
        if (!strcmp(token, "all")) {
            cgroup_no_v1_mask = 0xffff;
            return;
        }
        if (!strcmp(token, "named")) {
            cgroup_no_v1_named = true;
            return;
        }
        for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
            if (subsys_matches(i, token))
                cgroup_no_v1_mask |= u16(1u << i);
    });
    return 1;
}

int cgroup_debug_option(char* str)
{
    cgroup_debug = true;
    return 1;
}

}  // namespace varnu
