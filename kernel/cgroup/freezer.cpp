// The unified hierarchy's freezer: "cgroup.freeze" stops every task of a group and of its
// descendants in signal delivery (the freeze trap of the job-control word), and the group
// reports frozen once all its own tasks have stopped and all its descendants are frozen.
#include "cgroup-internal.h"

#include <varnu/bug.h>
#include <varnu/sched.h>
#include <varnu/signal.h>

namespace varnu {

namespace {

// Carries one group's change of frozen state up through its ancestors, with css_set_lock held. An
// ancestor whose own state flips as a result is added to the amount passed on to the groups above
// it.
void cgroup_propagate_frozen(cgroup* cgrp, bool frozen)
{
    // Number of groups whose state has changed so far. If leaf C freezes and that completes its
    // parent B, B's count rises by 1, desc becomes 2, and B's parent A gains 2, for B and C.
    int desc = 1;
    while ((cgrp = cgroup_parent(cgrp))) {
        if (frozen) {
            cgrp->freezer.nr_frozen_descendants += desc;
            // An ancestor that was not asked to freeze still has its count raised, but is never
            // marked frozen here.
            if (!test_bit(CGRP_FROZEN, &cgrp->flags) && test_bit(CGRP_FREEZE, &cgrp->flags) &&
                cgrp->freezer.nr_frozen_descendants == cgrp->nr_descendants) {
                set_bit(CGRP_FROZEN, &cgrp->flags);
                cgroup_file_notify(&cgrp->events_file);
                desc++;
            }
        } else {
            cgrp->freezer.nr_frozen_descendants -= desc;
            // One thawed descendant is enough to end an ancestor's frozen state. An ancestor that
            // was not frozen passes desc on unchanged.
            if (test_bit(CGRP_FROZEN, &cgrp->flags)) {
                clear_bit(CGRP_FROZEN, &cgrp->flags);
                cgroup_file_notify(&cgrp->events_file);
                desc++;
            }
        }
    }
}

// The group's own tasks, css_set_lock held.
int cgroup_task_count_locked(cgroup* cgrp)
{
    int count = 0;
    // A group's tasks are spread over the css_sets linked to it, so the total is the sum over
    // those sets.
    for (cgroup_cset_link* link : list_entries(&cgrp->cset_links, &cgroup_cset_link::cset_link))
        count += link->cset->nr_tasks;
    return count;
}

// Only requests the change. The frozen counts move later, when the task itself runs
// cgroup_enter_frozen or cgroup_leave_frozen.
void cgroup_freeze_task(task_struct* task, bool freeze)
{
    if (!task->sighand)
        return;
    unsigned long irqflags = local_irq_save();
    if (freeze) {
        task->job_control |= JOBCTL_TRAP_FREEZE;
        signal_wake_task_state(task, 0);
    } else {
        task->job_control &= ~JOBCTL_TRAP_FREEZE;
        // The trap bit is cleared before the wakeup, so the woken task no longer finds it set.
        wake_up_process(task);
    }
    local_irq_restore(irqflags);
}

void cgroup_do_freeze(cgroup* cgrp, bool freeze)
{
    spin_lock_irq(&css_set_lock);
    // The flag changes before the task walk because cgroup_update_frozen tests it: a task that
    // stops early must already count towards a freezing group.
    if (freeze)
        set_bit(CGRP_FREEZE, &cgrp->flags);
    else
        clear_bit(CGRP_FREEZE, &cgrp->flags);
    spin_unlock_irq(&css_set_lock);

    css_task_iter it;
    css_task_iter_start(&cgrp->self, 0, &it);
    while (task_struct* task = css_task_iter_next(&it)) {
        // Kernel threads never stop here; a group holding one never reports frozen.
        if (task->flags & PF_KTHREAD)
            continue;
        cgroup_freeze_task(task, freeze);
    }
    css_task_iter_end(&it);

    spin_lock_irq(&css_set_lock);
    // Needed for a group without tasks: 0 frozen of 0 counts as frozen, and no task would ever
    // arrive to trigger the update.
    if (cgrp->nr_descendants == cgrp->freezer.nr_frozen_descendants)
        cgroup_update_frozen(cgrp);
    spin_unlock_irq(&css_set_lock);
}

}  // namespace

bool cgroup_task_frozen(const task_struct* task) { return task->frozen; }

// Recomputes the group's state and needs css_set_lock for the counts. With 3 tasks and 2 stopped
// it is not frozen; once CGRP_FREEZE is clear it is not frozen whatever the counts say.
void cgroup_update_frozen(cgroup* cgrp)
{
    bool frozen = test_bit(CGRP_FREEZE, &cgrp->flags) &&
                  cgrp->freezer.nr_frozen_tasks == cgroup_task_count_locked(cgrp);
    // Going on without a change would move the ancestors' descendant counts a second time for the
    // same group.
    if (frozen == test_bit(CGRP_FROZEN, &cgrp->flags))
        return;
    if (frozen)
        set_bit(CGRP_FROZEN, &cgrp->flags);
    else
        clear_bit(CGRP_FROZEN, &cgrp->flags);
    cgroup_file_notify(&cgrp->events_file);
    cgroup_propagate_frozen(cgrp, frozen);
}

void cgroup_enter_frozen()
{
    task_struct* tsk = current;
    // A task that enters the trap again is already in nr_frozen_tasks and must not be counted
    // twice.
    if (tsk->frozen)
        return;
    spin_lock_irq(&css_set_lock);
    tsk->frozen = true;
    cgroup* cgrp = task_dfl_cgroup(tsk);
    cgrp->freezer.nr_frozen_tasks++;
    cgroup_update_frozen(cgrp);
    spin_unlock_irq(&css_set_lock);
}

// The current task stops counting as frozen if always_leave is set or its group is no longer
// freezing. Otherwise it stays counted.
void cgroup_leave_frozen(bool always_leave)
{
    task_struct* tsk = current;
    spin_lock_irq(&css_set_lock);
    cgroup* cgrp = task_dfl_cgroup(tsk);
    if (always_leave || !test_bit(CGRP_FREEZE, &cgrp->flags)) {
        // The count drops before the update, so a task forced out of a group that is still
        // freezing also ends that group's frozen state.
        cgrp->freezer.nr_frozen_tasks--;
        WARN_ON_ONCE(cgrp->freezer.nr_frozen_tasks < 0);
        cgroup_update_frozen(cgrp);
        WARN_ON_ONCE(!tsk->frozen);
        tsk->frozen = false;
    } else if (!(tsk->job_control & JOBCTL_TRAP_FREEZE)) {
        // Still freezing: back into the trap, still counted as frozen.
        unsigned long irqflags = local_irq_save();
        tsk->job_control |= JOBCTL_TRAP_FREEZE;
        // The pending-signal flag sends the task through signal delivery again, where the trap bit
        // takes effect.
        set_tsk_sigpending(tsk);
        local_irq_restore(irqflags);
    }
    spin_unlock_irq(&css_set_lock);
}

void cgroup_freezer_migrate_task(task_struct* task, cgroup* src, cgroup* dst)
{
    if (task->flags & PF_KTHREAD)
        return;
    if (!test_bit(CGRP_FREEZE, &src->flags) && !test_bit(CGRP_FREEZE, &dst->flags) && !task->frozen)
        return;
    // A stopped task takes its share of the count along; a running one has none to move.
    if (task->frozen) {
        dst->freezer.nr_frozen_tasks++;
        src->freezer.nr_frozen_tasks--;
        WARN_ON_ONCE(src->freezer.nr_frozen_tasks < 0);
    }
    // Both groups are rechecked even for a running task, since its move changes the task totals:
    // it can end the frozen state of dst or leave src with stopped tasks only.
    cgroup_update_frozen(dst);
    cgroup_update_frozen(src);
    // The destination alone decides: a stopped task moved to a group that is not freezing is
    // woken.
    cgroup_freeze_task(task, test_bit(CGRP_FREEZE, &dst->flags));
}

void cgroup_freeze(cgroup* cgrp, bool freeze)
{
    // Writing the same value twice must not reach the e_freeze counters below, which would then
    // need two thaws.
    if (cgrp->freezer.freeze == freeze)
        return;
    cgrp->freezer.freeze = freeze;
    bool applied = false;
    for (cgroup* dsct = nullptr; (dsct = cgroup_next_descendant_pre(dsct, cgrp));) {
        if (cgroup_is_dead(dsct))
            continue;
        // e_freeze counts the freeze requests in force on a group, its own and its ancestors'. If
        // A and its child B both ask, B holds 2; thawing A leaves B at 1, so B stays frozen.
        if (freeze) {
            if (++dsct->freezer.e_freeze > 1)
                continue;
        } else {
            if (--dsct->freezer.e_freeze > 0)
                continue;
            WARN_ON_ONCE(dsct->freezer.e_freeze < 0);
        }
        cgroup_do_freeze(dsct, freeze);
        applied = true;
    }
    // If other requests already decide the state everywhere, no group changes, so the watchers of
    // the events file are notified here.
    if (!applied)
        cgroup_file_notify(&cgrp->events_file);
}

}  // namespace varnu
