// The css_sets that tasks share: their hash table, lookup and linking, the populated counts
// of groups, the task iterator, migration between css_sets and the process hooks.
#include "cgroup-internal.h"

#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kstrtox.h>
#include <varnu/pid.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// Tasks that sit in the same group of each hierarchy share one css_set, found through this table
// or created on demand, and links tie a set to its groups. css_set_lock guards the table, the
// links, the task lists and the iterators. A move collects source sets, finds their destinations,
// asks the controllers, switches the tasks and then lets go of the sets, success or not. A task
// iterator keeps a bare list position while unlocked, so taking a task off its list must first
// step the iterators past it. Fork, exit, release and free handle a task in that order.
hlist_head css_set_table[1u << CSS_SET_HASH_BITS];

// ---- css_sets ----

u32 css_set_hash_of(cgroup_subsys_state* const css[CGROUP_SUBSYS_COUNT])
{
    // The sum ignores which slot a state is in, and only controller states count, so different
    // sets can share a bucket; compare_css_sets settles it. The final shift keeps the top
    // CSS_SET_HASH_BITS bits, which fits the table's size.
    u32 key = 0;
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
        key += u32(uintptr_t(css[i]));
    key ^= key >> 16;
    return (key * 0x61C88647u) >> (32 - CSS_SET_HASH_BITS);
}

void get_css_set(css_set* cset) { refcount_inc(&cset->refcount); }


// Tasks on dying_tasks do not count, so a set whose last live task exits stops being populated
// even before cgroup_release.
bool css_set_populated(const css_set* cset) { return !list_empty(&cset->tasks) || !list_empty(&cset->mg_tasks); }

// Walks towards the root and stops at the first group whose own state does not flip. With /a and
// /a/b empty, b's first populated css_set takes b from 0 to 1 and then a's child count from 0 to
// 1; a second one takes b from 1 to 2 and ends there. css_set_lock held.
void cgroup_update_populated(cgroup* cgrp, bool populated)
{
    cgroup* child = nullptr;
    int adj = populated ? 1 : -1;
    do {
        bool was_populated = cgroup_is_populated(cgrp);
        if (!child) {
            cgrp->nr_populated_csets += adj;
        } else if (cgroup_is_threaded(child)) {
            cgrp->nr_populated_threaded_children += adj;
        } else {
            cgrp->nr_populated_domain_children += adj;
        }
        if (was_populated == cgroup_is_populated(cgrp))
            break;
        cgroup1_check_for_release(cgrp);
        cgroup_file_notify(&cgrp->events_file);
        child = cgrp;
        cgrp = cgroup_parent(cgrp);
    } while (cgrp);
}

void css_set_update_populated(css_set* cset, bool populated)
{
    for (cgroup_cset_link* link : list_entries(&cset->cgrp_links, &cgroup_cset_link::cgrp_link))
        cgroup_update_populated(link->cgrp, populated);
}

static void css_task_iter_skip(css_task_iter* it, task_struct* task);

// Moves a task between css_sets; either may be absent. css_set_lock held.
static void css_set_move_task(task_struct* task, css_set* from_cset, css_set* to_cset, bool use_mg_tasks)
{
    // The destination is counted before the source is let go, so a common parent never looks empty
    // in between: a lone task going from /a/b to /a/c takes a's count from 1 to 2 and back to 1.
    if (to_cset && !css_set_populated(to_cset))
        css_set_update_populated(to_cset, true);
    if (from_cset) {
        WARN_ON_ONCE(list_empty(&task->cg_list));
        // Must come before the unlink: afterwards the task's list node points at itself and an
        // iterator standing on it would never get on.
        for (css_task_iter* it : list_entries_safe(&from_cset->task_iters, &css_task_iter::iters_node))
            css_task_iter_skip(it, task);
        list_unlink_init(&task->cg_list);
        if (!css_set_populated(from_cset))
            css_set_update_populated(from_cset, false);
    } else {
        WARN_ON_ONCE(!list_empty(&task->cg_list));
    }
    // References and nr_tasks are left to the caller.
    if (to_cset) {
        WARN_ON_ONCE(task->flags & PF_EXITING);
        rcu_assign_pointer(task->cgroups, to_cset);
        list_push_back(&task->cg_list, use_mg_tasks ? &to_cset->mg_tasks : &to_cset->tasks);
    }
}

static void free_css_set_rcu(rcu_head* head) { kfree(container_of(head, &css_set::rcu)); }


void put_css_set_locked(css_set* cset)
{
    if (!refcount_dec_and_test(&cset->refcount))
        return;
    WARN_ON_ONCE(!list_empty(&cset->threaded_csets));
    for_each_subsys(ss, ssid) {
        list_unlink(&cset->e_cset_node[ssid]);
        css_put(cset->subsys[ssid]);
    }
    hlist_unlink(&cset->hlist);
    css_set_count--;
    for (cgroup_cset_link* link : list_entries_safe(&cset->cgrp_links, &cgroup_cset_link::cgrp_link)) {
        list_unlink(&link->cset_link);
        list_unlink(&link->cgrp_link);
        // Root groups are linked without a reference, see link_css_set.
        if (cgroup_parent(link->cgrp))
            cgroup_put(link->cgrp);
        kfree(link);
    }
    // A threaded set holds a reference on its domain set; the recursion ends at a set that is its
    // own domain.
    if (cset->dom_cset != cset) {
        list_unlink(&cset->threaded_csets_node);
        put_css_set_locked(cset->dom_cset);
    }
    // Freed after a grace period, for readers that got the pointer under RCU.
    call_rcu(&cset->rcu, free_css_set_rcu);
}

void put_css_set(css_set* cset)
{
    // Not the last reference: no lock needed.
    if (refcount_dec_not_one(&cset->refcount))
        return;
    // The count was one, but a lookup may raise it before the lock is ours, so the locked version
    // tests it again.
    unsigned long irqflags = spin_lock_irqsave(&css_set_lock);
    put_css_set_locked(cset);
    spin_unlock_irqrestore(&css_set_lock, irqflags);
}


int allocate_cgrp_cset_links(int count, list_head* tmp_links)
{
    list_init(tmp_links);
    for (int i = 0; i < count; i++) {
        auto* link = static_cast<cgroup_cset_link*>(kzalloc(sizeof(cgroup_cset_link), GFP_KERNEL));
        if (!link) {
            for (cgroup_cset_link* l : list_entries_safe(tmp_links, &cgroup_cset_link::cset_link)) {
                list_unlink(&l->cset_link);
                kfree(l);
            }
            return -ENOMEM;
        }
        list_push_back(&link->cset_link, tmp_links);
    }
    return 0;
}

void free_cgrp_cset_links(list_head* links_to_free)
{
    for (cgroup_cset_link* l : list_entries_safe(links_to_free, &cgroup_cset_link::cset_link)) {
        list_unlink(&l->cset_link);
        kfree(l);
    }
}

// Uses up one spare link. Links are appended, so a set made by find_css_set keeps the hierarchy
// order of the set it was made from, which compare_css_sets relies on.
void link_css_set(list_head* tmp_links, css_set* cset, cgroup* cgrp)
{
    BUG_ON(list_empty(tmp_links));
    if (cgroup_on_dfl(cgrp))
        cset->dfl_cgrp = cgrp;
    cgroup_cset_link* link = list_first_entry(tmp_links, &cgroup_cset_link::cset_link);
    link->cset = cset;
    link->cgrp = cgrp;
    list_move_back(&link->cset_link, &cgrp->cset_links);
    list_push_back(&link->cgrp_link, &cset->cgrp_links);
    if (cgroup_parent(cgrp))
        cgroup_get_live(cgrp);
}

// True if cset is what old_cset becomes after a move to new_cgrp. With old_cset in /a of one
// hierarchy and /x of another, a move to /y in the second matches only a set with /a and /y.
static bool compare_css_sets(css_set* cset, css_set* old_cset, cgroup* new_cgrp,
                      cgroup_subsys_state* const template_[CGROUP_SUBSYS_COUNT])
{
    if (memcmp(template_, cset->subsys, sizeof(cset->subsys)))
        return false;
    cgroup* new_dfl_cgrp = cgroup_on_dfl(new_cgrp) ? new_cgrp : old_cset->dfl_cgrp;
    // Equal groups and states are not enough: the set must also hang from the domain set of the
    // group's current dom_cgrp.
    if (new_dfl_cgrp->dom_cgrp != cset->dom_cset->dfl_cgrp)
        return false;
    list_head* l1 = &cset->cgrp_links;
    list_head* l2 = &old_cset->cgrp_links;
    for (;;) {
        l1 = l1->next;
        l2 = l2->next;
        if (l1 == &cset->cgrp_links) {
            BUG_ON(l2 != &old_cset->cgrp_links);
            break;
        }
        BUG_ON(l2 == &old_cset->cgrp_links);
        cgroup* c1 = list_entry(l1, &cgroup_cset_link::cgrp_link)->cgrp;
        cgroup* c2 = list_entry(l2, &cgroup_cset_link::cgrp_link)->cgrp;
        BUG_ON(c1->root != c2->root);
        if (c1->root == new_cgrp->root) {
            if (c1 != new_cgrp)
                return false;
        } else if (c1 != c2) {
            return false;
        }
    }
    return true;
}

static css_set* find_existing_css_set(css_set* old_cset, cgroup* cgrp,
                               cgroup_subsys_state* template_[CGROUP_SUBSYS_COUNT])
{
    cgroup_root* root = cgrp->root;
    for_each_subsys(ss, i) {
        if (root->subsys_mask & (1u << i)) {
            // The nearest group upwards with the controller enabled supplies the state: if memory
            // is on in /a but not in /a/b, a move to /a/b uses /a's state.
            cgroup* c = cgrp;
            for (;;) {
                if (cgroup_ss_mask(c) & (1u << i)) {
                    template_[i] = c->subsys[i];
                    break;
                }
                c = cgroup_parent(c);
                if (!c) {
                    template_[i] = nullptr;
                    break;
                }
            }
        } else {
            template_[i] = old_cset->subsys[i];
        }
    }
    u32 key = css_set_hash_of(template_);
    for (css_set* cset : hlist_entries(&css_set_table[key], &css_set::hlist))
        if (compare_css_sets(cset, old_cset, cgrp, template_))
            return cset;
    return nullptr;
}


// Returns a set with a reference for the caller, or null when memory runs out. It takes
// css_set_lock and may sleep, so the caller must not hold that lock.
css_set* find_css_set(css_set* old_cset, cgroup* cgrp)
{
    cgroup_subsys_state* template_[CGROUP_SUBSYS_COUNT] = {};

    spin_lock_irq(&css_set_lock);
    css_set* cset = find_existing_css_set(old_cset, cgrp, template_);
    if (cset)
        get_css_set(cset);
    spin_unlock_irq(&css_set_lock);
    if (cset)
        return cset;

    cset = static_cast<css_set*>(kzalloc(sizeof(css_set), GFP_KERNEL));
    if (!cset)
        return nullptr;
    list_head tmp_links;
    if (allocate_cgrp_cset_links(cgroup_root_count, &tmp_links) < 0) {
        kfree(cset);
        return nullptr;
    }
    refcount_set(&cset->refcount, 1);
    cset->dom_cset = cset;
    list_init(&cset->tasks);
    list_init(&cset->mg_tasks);
    list_init(&cset->dying_tasks);
    list_init(&cset->task_iters);
    list_init(&cset->threaded_csets);
    list_init(&cset->threaded_csets_node);
    hlist_link_init(&cset->hlist);
    list_init(&cset->cgrp_links);
    list_init(&cset->mg_preload_node);
    list_init(&cset->mg_node);
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
        list_init(&cset->e_cset_node[i]);
    memcpy(cset->subsys, template_, sizeof(cset->subsys));

    spin_lock_irq(&css_set_lock);
    for (cgroup_cset_link* link : list_entries(&old_cset->cgrp_links, &cgroup_cset_link::cgrp_link)) {
        cgroup* c = link->cgrp;
        if (c->root == cgrp->root)
            c = cgrp;
        link_css_set(&tmp_links, cset, c);
    }
    // One spare link per hierarchy has to be used up exactly, so cgroup_root_count must not change
    // between the allocation and here.
    BUG_ON(!list_empty(&tmp_links));
    css_set_count++;
    hlist_push_front(&cset->hlist, &css_set_table[css_set_hash_of(cset->subsys)]);
    for_each_subsys(ss, ssid) {
        cgroup_subsys_state* css = cset->subsys[ssid];
        if (!css)
            continue;
        // Listed at the group that owns the state, which may be an ancestor of the linked group;
        // iterating by controller therefore also finds tasks of descendants that share the state.
        list_push_back(&cset->e_cset_node[ssid], &css->cgroup->e_csets[ssid]);
        css_get(css);
    }
    spin_unlock_irq(&css_set_lock);

    // For a threaded group the matching domain set has the same groups except dom_cgrp in the
    // default hierarchy. The lookup takes the lock itself, so it runs after the unlock.
    if (cgroup_is_threaded(cset->dfl_cgrp)) {
        css_set* dcset = find_css_set(cset, cset->dfl_cgrp->dom_cgrp);
        if (!dcset) {
            put_css_set(cset);
            return nullptr;
        }
        spin_lock_irq(&css_set_lock);
        cset->dom_cset = dcset;
        list_push_back(&cset->threaded_csets_node, &dcset->threaded_csets);
        spin_unlock_irq(&css_set_lock);
    }
    return cset;
}

// css_set_lock must be held for the walk over the links. The initial set is at the root of each
// hierarchy, and a set with no group in root is a bug.
cgroup* cset_cgroup_from_root(css_set* cset, cgroup_root* root)
{
    cgroup* res = nullptr;
    if (cset == &init_css_set) {
        res = &root->cgrp;
    } else if (root == &cgrp_dfl_root) {
        res = cset->dfl_cgrp;
    } else {
        for (cgroup_cset_link* link : list_entries(&cset->cgrp_links, &cgroup_cset_link::cgrp_link))
            if (link->cgrp->root == root) {
                res = link->cgrp;
                break;
            }
    }
    BUG_ON(!res);
    return res;
}

cgroup* task_cgroup_from_root(task_struct* task, cgroup_root* root)
{
    return cset_cgroup_from_root(task->cgroups ? task->cgroups : &init_css_set, root);
}

int cgroup_task_count(cgroup* cgrp)
{
    int count = 0;
    spin_lock_irq(&css_set_lock);
    for (cgroup_cset_link* link : list_entries(&cgrp->cset_links, &cgroup_cset_link::cset_link))
        count += link->cset->nr_tasks;
    spin_unlock_irq(&css_set_lock);
    return count;
}

// ---- task iteration ----


static void css_task_iter_advance_css_set(css_task_iter* it)
{
    // Moves to the next set that has a task. With CSS_TASK_ITER_THREADED the threaded sets of the
    // current domain set come first, then the next set of the outer list; at the end both
    // positions are null.
    list_head* l;
    css_set* cset;
    do {
        cset = nullptr;
        if (it->tcset_pos) {
            l = it->tcset_pos->next;
            if (l != it->tcset_head) {
                it->tcset_pos = l;
                cset = container_of(l, &css_set::threaded_csets_node);
                goto found;
            }
            it->tcset_pos = nullptr;
        }
        l = it->cset_pos->next;
        if (l == it->cset_head) {
            it->cset_pos = nullptr;
            it->task_pos = nullptr;
            goto done;
        }
        it->cset_pos = l;
        // e_cset_node is an array, so the way back to the set also subtracts the slot: with id 2
        // and 16-byte list heads, 32 bytes more than the array's offset.
        if (it->ss)
            cset = reinterpret_cast<css_set*>(reinterpret_cast<char*>(l) - offsetof(css_set, e_cset_node) -
                                              size_t(it->ss->id) * sizeof(list_head));
        else
            cset = container_of(l, &cgroup_cset_link::cset_link)->cset;
        if (it->flags & CSS_TASK_ITER_THREADED) {
            if (it->cur_dcset)
                put_css_set_locked(it->cur_dcset);
            it->cur_dcset = cset;
            get_css_set(cset);
            it->tcset_head = &cset->threaded_csets;
            it->tcset_pos = &cset->threaded_csets;
        }
    found:
        if (!list_empty(&cset->tasks))
            it->task_pos = cset->tasks.next;
        else if (!list_empty(&cset->mg_tasks))
            it->task_pos = cset->mg_tasks.next;
        else if (!list_empty(&cset->dying_tasks))
            it->task_pos = cset->dying_tasks.next;
        else
            cset = nullptr;
    } while (!cset);

    it->tasks_head = &cset->tasks;
    it->mg_tasks_head = &cset->mg_tasks;
    it->dying_tasks_head = &cset->dying_tasks;
done:
    // The old set is given up only now, since the step above started from its nodes. Being on
    // task_iters is what lets css_task_iter_skip reach this iterator.
    if (it->cur_cset) {
        list_unlink(&it->iters_node);
        put_css_set_locked(it->cur_cset);
    }
    if (cset) {
        get_css_set(cset);
        list_push_back(&it->iters_node, &cset->task_iters);
    }
    it->cur_cset = cset;
}

static void css_task_iter_skip(css_task_iter* it, task_struct* task)
{
    if (it->task_pos == &task->cg_list) {
        // With the position on B of A, B, C when B leaves, it moves to C, and the flag stops the
        // next advance from stepping over C.
        it->task_pos = it->task_pos->next;
        it->flags |= CSS_TASK_ITER_SKIPPED;
    }
}

static void css_task_iter_advance(css_task_iter* it)
{
    task_struct* task;
repeat:
    if (it->task_pos) {
        if (it->flags & CSS_TASK_ITER_SKIPPED)
            it->flags &= ~CSS_TASK_ITER_SKIPPED;
        else
            it->task_pos = it->task_pos->next;
        // An empty list's next is its own head, so these tests fall through from tasks to mg_tasks
        // to dying_tasks and on to another set.
        if (it->task_pos == it->tasks_head)
            it->task_pos = it->mg_tasks_head->next;
        if (it->task_pos == it->mg_tasks_head)
            it->task_pos = it->dying_tasks_head->next;
        if (it->task_pos == it->dying_tasks_head)
            css_task_iter_advance_css_set(it);
    } else {
        css_task_iter_advance_css_set(it);
    }
    if (!it->task_pos)
        return;
    task = container_of(it->task_pos, &task_struct::cg_list);
    // The list the position is in: dying tasks come last.
    bool dying = false;
    // The lists are circular, so the first head met going forward is that of the list the task is
    // on.
    for (list_head* p = it->task_pos; p != it->tasks_head && p != it->mg_tasks_head; p = p->next)
        if (p == it->dying_tasks_head) {
            dying = true;
            break;
        }
    if (it->flags & CSS_TASK_ITER_PROCS) {
        if (!thread_group_leader(task))
            goto repeat;
        if (dying && !atomic_read(&task->signal->live))
            goto repeat;
    } else if (dying) {
        goto repeat;
    }
}


// Stops on the first task already, so css_task_iter_next returns the current position and then
// advances. A css without a controller walks the group's own sets; one with a controller walks the
// sets that use its state.
void css_task_iter_start(cgroup_subsys_state* css, unsigned flags, css_task_iter* it)
{
    WARN_ON_ONCE(!use_task_css_set_links);
    memset(it, 0, sizeof(*it));
    list_init(&it->iters_node);
    spin_lock_irq(&css_set_lock);
    it->ss = css->ss;
    it->flags = flags;
    if (it->ss)
        it->cset_pos = &css->cgroup->e_csets[css->ss->id];
    else
        it->cset_pos = &css->cgroup->cset_links;
    it->cset_head = it->cset_pos;
    css_task_iter_advance(it);
    spin_unlock_irq(&css_set_lock);
}

// The returned task is referenced only until the next call or css_task_iter_end. Null means the
// end.
task_struct* css_task_iter_next(css_task_iter* it)
{
    if (it->cur_task) {
        put_task_struct(it->cur_task);
        it->cur_task = nullptr;
    }
    spin_lock_irq(&css_set_lock);
    // The task at the position left while the lock was free; its successor may be a list head or a
    // task the flags exclude, so it is checked before use.
    if (it->flags & CSS_TASK_ITER_SKIPPED)
        css_task_iter_advance(it);
    if (it->task_pos) {
        it->cur_task = container_of(it->task_pos, &task_struct::cg_list);
        get_task_struct(it->cur_task);
        css_task_iter_advance(it);
    }
    spin_unlock_irq(&css_set_lock);
    return it->cur_task;
}

// Needed even when a walk stops early, or the iterator stays on the set's task_iters list and the
// references are lost.
void css_task_iter_end(css_task_iter* it)
{
    if (it->cur_cset) {
        spin_lock_irq(&css_set_lock);
        list_unlink(&it->iters_node);
        put_css_set_locked(it->cur_cset);
        spin_unlock_irq(&css_set_lock);
        it->cur_cset = nullptr;
    }
    if (it->cur_dcset) {
        put_css_set(it->cur_dcset);
        it->cur_dcset = nullptr;
    }
    if (it->cur_task) {
        put_task_struct(it->cur_task);
        it->cur_task = nullptr;
    }
}

// ---- migration ----

void cgroup_migration_context_init(cgroup_migration_context* mgctx)
{
    memset(mgctx, 0, sizeof(*mgctx));
    list_init(&mgctx->preloaded_src_csets);
    list_init(&mgctx->preloaded_dst_csets);
    list_init(&mgctx->tset.src_csets);
    list_init(&mgctx->tset.dst_csets);
    mgctx->tset.csets = &mgctx->tset.src_csets;
}

// Goes on from where the last call stopped, over the mg_tasks of each set on tset->csets. Reaching
// the list head is detected by address alone, so the css_set computed from the head is not read.
task_struct* cgroup_taskset_next(cgroup_taskset* tset, cgroup_subsys_state** dst_css)
{
    css_set* cset = tset->cur_cset;
    task_struct* task = tset->cur_task;
    while (&cset->mg_node != tset->csets) {
        if (!task)
            task = cset->mg_tasks.next == &cset->mg_tasks ? nullptr
                                                           : container_of(cset->mg_tasks.next, &task_struct::cg_list);
        else
            task = task->cg_list.next == &cset->mg_tasks ? nullptr
                                                          : container_of(task->cg_list.next, &task_struct::cg_list);
        if (task) {
            tset->cur_cset = cset;
            tset->cur_task = task;
            // Before the commit the sets iterated are the sources; after it the destinations.
            *dst_css = cset->mg_dst_cset ? cset->mg_dst_cset->subsys[tset->ssid] : cset->subsys[tset->ssid];
            return task;
        }
        cset = container_of(cset->mg_node.next, &css_set::mg_node);
        task = nullptr;
    }
    return nullptr;
}

task_struct* cgroup_taskset_first(cgroup_taskset* tset, cgroup_subsys_state** dst_css)
{
    tset->cur_cset = container_of(tset->csets->next, &css_set::mg_node);
    tset->cur_task = nullptr;
    return cgroup_taskset_next(tset, dst_css);
}

// css_set_lock held. Threads of a process often share a set, so one already on the list is passed
// over; otherwise the list takes a reference.
void cgroup_migrate_add_src(css_set* src_cset, cgroup* dst_cgrp, cgroup_migration_context* mgctx)
{
    if (!list_empty(&src_cset->mg_preload_node))
        return;
    cgroup* src_cgrp = cset_cgroup_from_root(src_cset, dst_cgrp->root);
    WARN_ON(src_cset->mg_src_cgrp);
    WARN_ON(src_cset->mg_dst_cgrp);
    WARN_ON(!list_empty(&src_cset->mg_tasks));
    WARN_ON(!list_empty(&src_cset->mg_node));
    src_cset->mg_src_cgrp = src_cgrp;
    src_cset->mg_dst_cgrp = dst_cgrp;
    get_css_set(src_cset);
    list_push_back(&src_cset->mg_preload_node, &mgctx->preloaded_src_csets);
}

// Has to run after a failure too. The put comes last, as it may free the set.
void cgroup_migrate_finish(cgroup_migration_context* mgctx)
{
    spin_lock_irq(&css_set_lock);
    list_head* heads[] = {&mgctx->preloaded_src_csets, &mgctx->preloaded_dst_csets};
    for (list_head* head : heads) {
        for (css_set* cset : list_entries_safe(head, &css_set::mg_preload_node)) {
            cset->mg_src_cgrp = nullptr;
            cset->mg_dst_cgrp = nullptr;
            cset->mg_dst_cset = nullptr;
            list_unlink_init(&cset->mg_preload_node);
            put_css_set_locked(cset);
        }
    }
    spin_unlock_irq(&css_set_lock);
}

int cgroup_migrate_prepare_dst(cgroup_migration_context* mgctx)
{
    for (css_set* src_cset : list_entries_safe(&mgctx->preloaded_src_csets, &css_set::mg_preload_node)) {
        css_set* dst_cset = find_css_set(src_cset, src_cset->mg_dst_cgrp);
        if (!dst_cset)
            return -ENOMEM;
        WARN_ON_ONCE(src_cset->mg_dst_cset || dst_cset->mg_dst_cset);
        // Nothing to move. Clearing mg_src_cgrp makes cgroup_migrate_add_task skip these tasks;
        // two references go, the list's and the one from find_css_set.
        if (src_cset == dst_cset) {
            src_cset->mg_src_cgrp = nullptr;
            src_cset->mg_dst_cgrp = nullptr;
            list_unlink_init(&src_cset->mg_preload_node);
            put_css_set(src_cset);
            put_css_set(dst_cset);
            continue;
        }
        src_cset->mg_dst_cset = dst_cset;
        if (list_empty(&dst_cset->mg_preload_node))
            list_push_back(&dst_cset->mg_preload_node, &mgctx->preloaded_dst_csets);
        else
            put_css_set(dst_cset);
        for_each_subsys(ss, ssid)
            if (src_cset->subsys[ssid] != dst_cset->subsys[ssid])
                mgctx->ss_mask |= u16(1u << ssid);
    }
    return 0;
}


void cgroup_migrate_add_task(task_struct* task, cgroup_migration_context* mgctx)
{
    if (list_empty(&task->cg_list))
        return;
    css_set* cset = task->cgroups;
    if (!cset->mg_src_cgrp)
        return;
    mgctx->tset.nr_tasks++;
    list_move_back(&task->cg_list, &cset->mg_tasks);
    if (list_empty(&cset->mg_node))
        list_push_back(&cset->mg_node, &mgctx->tset.src_csets);
    if (list_empty(&cset->mg_dst_cset->mg_node))
        list_push_back(&cset->mg_dst_cset->mg_node, &mgctx->tset.dst_csets);
}

// Controllers may refuse in can_attach; after that the move itself cannot fail. Tasks wait on
// mg_tasks from start to end, and both outcomes return them to tasks.
int cgroup_migrate_execute(cgroup_migration_context* mgctx)
{
    cgroup_taskset* tset = &mgctx->tset;
    int failed_ssid = -1;
    int ret = 0;

    if (tset->nr_tasks) {
        for_each_subsys(ss, ssid) {
            if (!(mgctx->ss_mask & (1u << ssid)) || !ss->can_attach)
                continue;
            tset->ssid = ssid;
            ret = ss->can_attach(tset);
            if (ret) {
                failed_ssid = ssid;
                goto out_cancel_attach;
            }
        }
    }

    spin_lock_irq(&css_set_lock);
    for (css_set* cset : list_entries(&tset->src_csets, &css_set::mg_node)) {
        for (list_head* l = cset->mg_tasks.next; l != &cset->mg_tasks;) {
            task_struct* task = container_of(l, &task_struct::cg_list);
            l = l->next;
            css_set* from_cset = task->cgroups;
            css_set* to_cset = cset->mg_dst_cset;
            // The task's reference passes from one set to the other: the new one is taken first
            // and the old one dropped last, after from_cset has been used.
            get_css_set(to_cset);
            to_cset->nr_tasks++;
            css_set_move_task(task, from_cset, to_cset, true);
            from_cset->nr_tasks--;
            cgroup_freezer_migrate_task(task, from_cset->dfl_cgrp, to_cset->dfl_cgrp);
            put_css_set_locked(from_cset);
        }
    }
    spin_unlock_irq(&css_set_lock);

    tset->csets = &tset->dst_csets;
    if (tset->nr_tasks) {
        for_each_subsys(ss, ssid) {
            if (!(mgctx->ss_mask & (1u << ssid)) || !ss->attach)
                continue;
            tset->ssid = ssid;
            ss->attach(tset);
        }
    }
    ret = 0;
    goto out_release_tset;

out_cancel_attach:
    if (tset->nr_tasks) {
        for_each_subsys(ss, ssid) {
            // If slot 3 refused, slots 0 to 2 are undone; the one that refused and those after it
            // are not called.
            if (ssid >= failed_ssid)
                break;
            if (!(mgctx->ss_mask & (1u << ssid)) || !ss->cancel_attach)
                continue;
            tset->ssid = ssid;
            ss->cancel_attach(tset);
        }
    }
out_release_tset:
    spin_lock_irq(&css_set_lock);
    // Joining the lists covers both outcomes, with tasks on the sources after a refusal and on the
    // destinations after a move.
    list_join_back_init(&tset->dst_csets, &tset->src_csets);
    for (css_set* cset : list_entries_safe(&tset->src_csets, &css_set::mg_node)) {
        list_join_back_init(&cset->mg_tasks, &cset->tasks);
        list_unlink_init(&cset->mg_node);
    }
    spin_unlock_irq(&css_set_lock);
    tset->nr_tasks = 0;
    tset->csets = &tset->src_csets;
    return ret;
}


int cgroup_migrate(task_struct* leader, bool threadgroup, cgroup_migration_context* mgctx)
{
    spin_lock_irq(&css_set_lock);
    task_struct* task = leader;
    do {
        if (!(task->flags & PF_EXITING))
            cgroup_migrate_add_task(task, mgctx);
        if (!threadgroup)
            break;
        task = next_thread(task);
    } while (task != leader);
    spin_unlock_irq(&css_set_lock);
    return cgroup_migrate_execute(mgctx);
}


// On the default hierarchy a group other than the root that passes controllers on to its children
// may not take tasks itself, unless it is threaded or can be a thread root.
static int cgroup_migrate_vet_dst(cgroup* dst_cgrp)
{
    if (!cgroup_on_dfl(dst_cgrp))
        return 0;
    if (!cgroup_is_valid_domain(dst_cgrp->dom_cgrp))
        return -EOPNOTSUPP;
    if (!cgroup_parent(dst_cgrp))
        return 0;
    if (cgroup_can_be_thread_root(dst_cgrp) || cgroup_is_threaded(dst_cgrp))
        return 0;
    if (dst_cgrp->subtree_control)
        return -EBUSY;
    return 0;
}


// Sources are gathered for the whole thread group first, as its threads may be in different sets,
// then destinations are found without the lock, since that can sleep.
int cgroup_attach_task(cgroup* dst_cgrp, task_struct* leader, bool threadgroup)
{
    int ret = cgroup_migrate_vet_dst(dst_cgrp);
    if (ret)
        return ret;
    cgroup_migration_context mgctx;
    cgroup_migration_context_init(&mgctx);
    spin_lock_irq(&css_set_lock);
    task_struct* task = leader;
    do {
        css_set* cset = task->cgroups ? task->cgroups : &init_css_set;
        if (!cset->dead)
            cgroup_migrate_add_src(cset, dst_cgrp, &mgctx);
        if (!threadgroup)
            break;
        task = next_thread(task);
    } while (task != leader);
    spin_unlock_irq(&css_set_lock);
    ret = cgroup_migrate_prepare_dst(&mgctx);
    if (!ret)
        ret = cgroup_migrate(leader, threadgroup, &mgctx);
    cgroup_migrate_finish(&mgctx);
    return ret;
}

// On success the caller has a task reference and cgroup_threadgroup_rwsem held for writing, both
// given up in cgroup_procs_write_finish; on an error it has neither. Process 0 means the caller
// itself.
task_struct* cgroup_procs_write_start(char* buf, bool threadgroup)
{
    s64 pid;
    if (kstrtoll(strim(buf), 0, &pid) || pid < 0)
        return ERR_PTR<task_struct>(-EINVAL);
    // Keeps out cgroup_threadgroup_change_begin, so the thread group holds still from the lookup
    // to the end of the move.
    down_write(&cgroup_threadgroup_rwsem);
    task_struct* tsk;
    if (pid) {
        tsk = pid_find_get_task_vnr(int(pid));
        if (!tsk) {
            up_write(&cgroup_threadgroup_rwsem);
            return ERR_PTR<task_struct>(-ESRCH);
        }
    } else {
        tsk = current;
        get_task_struct(tsk);
    }
    if (threadgroup && tsk != tsk->group_leader) {
        task_struct* leader = tsk->group_leader;
        get_task_struct(leader);
        put_task_struct(tsk);
        tsk = leader;
    }
    if ((tsk->flags & PF_NO_SETAFFINITY) || tsk->no_cgroup_migration) {
        put_task_struct(tsk);
        up_write(&cgroup_threadgroup_rwsem);
        return ERR_PTR<task_struct>(-EINVAL);
    }
    return tsk;
}

void cgroup_procs_write_finish(task_struct* task)
{
    put_task_struct(task);
    up_write(&cgroup_threadgroup_rwsem);
    for_each_subsys(ss, ssid)
        if (ss->post_attach)
            ss->post_attach();
}

// Until this runs, tasks are taken to be in init_css_set and no lists are kept. Exiting tasks are
// left off and get their reference in cgroup_exit.
void cgroup_enable_task_cg_lists()
{
    spin_lock_irq(&css_set_lock);
    if (use_task_css_set_links) {
        spin_unlock_irq(&css_set_lock);
        return;
    }
    use_task_css_set_links = true;
    rcu_read_lock();
    auto link = [](task_struct* p) {
        css_set* cset = p->cgroups ? p->cgroups : &init_css_set;
        WARN_ON_ONCE(!list_empty(&p->cg_list) || cset != &init_css_set);
        if (!(p->flags & PF_EXITING)) {
            if (!css_set_populated(cset))
                css_set_update_populated(cset, true);
            p->cgroups = cset;
            list_push_back(&p->cg_list, &cset->tasks);
            get_css_set(cset);
            cset->nr_tasks++;
        }
    };
    link(&init_task);
    for_each_process_thread(link);
    rcu_read_unlock();
    spin_unlock_irq(&css_set_lock);
}

// ---- process life ----

void cgroup_threadgroup_change_begin(task_struct* tsk) { down_read(&cgroup_threadgroup_rwsem); }

void cgroup_threadgroup_change_end(task_struct* tsk) { up_read(&cgroup_threadgroup_rwsem); }

// init_css_set is only a placeholder here, held without a reference; cgroup_post_fork gives the
// child its real set when task lists are in use.
void cgroup_fork(task_struct* child)
{
    child->frozen = false;
    RCU_INIT_POINTER(child->cgroups, &init_css_set);
    list_init(&child->cg_list);
}

int cgroup_can_fork(task_struct* child)
{
    for_each_subsys(ss, i) {
        if (!(have_canfork_callback & (1u << i)))
            continue;
        int ret = ss->can_fork(child);
        if (ret) {
            // Undoes the controllers below the one that refused, so a failed call leaves nothing
            // for cgroup_cancel_fork to do.
            for_each_subsys(css, j) {
                if (j >= i)
                    break;
                if (css->cancel_fork)
                    css->cancel_fork(child);
            }
            return ret;
        }
    }
    return 0;
}

void cgroup_cancel_fork(task_struct* child)
{
    for_each_subsys(ss, i)
        if (ss->cancel_fork)
            ss->cancel_fork(child);
}

void cgroup_post_fork(task_struct* child)
{
    if (use_task_css_set_links) {
        spin_lock_irq(&css_set_lock);
        // cgroup_enable_task_cg_lists may have linked the child already, with its reference and
        // count.
        if (list_empty(&child->cg_list)) {
            css_set* cset = current->cgroups ? current->cgroups : &init_css_set;
            get_css_set(cset);
            cset->nr_tasks++;
            css_set_move_task(child, nullptr, cset, false);
            // A child born into a freezing group stops on its way to user space.
            if (!(child->flags & PF_KTHREAD) && test_bit(CGRP_FREEZE, &cset->dfl_cgrp->flags)) {
                WARN_ON_ONCE(child->frozen);
                child->job_control |= JOBCTL_TRAP_FREEZE;
            }
        }
        spin_unlock_irq(&css_set_lock);
    }
    for_each_subsys(ss, i)
        if (have_fork_callback & (1u << i))
            ss->fork(child);
}

void cgroup_exit(task_struct* tsk)
{
    if (!list_empty(&tsk->cg_list)) {
        spin_lock_irq(&css_set_lock);
        css_set* cset = tsk->cgroups;
        // Unlinks the task and updates the populated state; it then joins dying_tasks so that a
        // leader with live threads can still be iterated. The set's reference is kept until
        // cgroup_free.
        css_set_move_task(tsk, cset, nullptr, false);
        list_push_back(&tsk->cg_list, &cset->dying_tasks);
        cset->nr_tasks--;
        WARN_ON_ONCE(tsk->frozen);
        if (!(tsk->flags & PF_KTHREAD) && test_bit(CGRP_FREEZE, &cset->dfl_cgrp->flags))
            cgroup_update_frozen(cset->dfl_cgrp);
        spin_unlock_irq(&css_set_lock);
    } else {
        // An unlinked task has no reference of its own yet, and cgroup_free will drop one.
        get_css_set(tsk->cgroups ? tsk->cgroups : &init_css_set);
    }
    for_each_subsys(ss, i)
        if (have_exit_callback & (1u << i))
            ss->exit(tsk);
}

void cgroup_release(task_struct* tsk)
{
    for_each_subsys(ss, i)
        if (have_release_callback & (1u << i))
            ss->release(tsk);
    if (use_task_css_set_links) {
        spin_lock_irq(&css_set_lock);
        if (!list_empty(&tsk->cg_list)) {
            css_set* cset = tsk->cgroups;
            for (css_task_iter* it : list_entries_safe(&cset->task_iters, &css_task_iter::iters_node))
                css_task_iter_skip(it, tsk);
            list_unlink_init(&tsk->cg_list);
        }
        spin_unlock_irq(&css_set_lock);
    }
}

void cgroup_free(task_struct* tsk)
{
    css_set* cset = tsk->cgroups;
    // Cleared before the put, which may free the set; task_cgroup_from_root then falls back to
    // init_css_set.
    tsk->cgroups = nullptr;
    if (cset)
        put_css_set(cset);
}

}  // namespace varnu
