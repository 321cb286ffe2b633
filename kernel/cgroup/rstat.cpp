// Recursive statistics of unified groups: each processor keeps, per group, its counts and a
// tree of the groups updated since the last flush; a flush folds only those into the totals,
// children before parents. The core keeps CPU time this way for "cpu.stat".
#include "cgroup-internal.h"

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/math64.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

DEFINE_SPINLOCK(cgroup_rstat_lock);

// This build has one processor: its record is the group's only one.
cgroup_rstat_cpu* cgroup_rstat_cpu_of(cgroup* cgrp, int cpu) { return cgrp->rstat_cpu; }

// The next group to fold after `pos` in post-order below `root`, unlinked from its parent's
// updated list; none at the end.
cgroup* cgroup_rstat_cpu_pop_updated(cgroup* pos, cgroup* root, int cpu)
{
    if (pos == root)
        return nullptr;
    pos = pos ? cgroup_parent(pos) : root;
    if (!pos)
        return nullptr;
    // Descend to the leftmost group without updated children.
    for (;;) {
        cgroup_rstat_cpu* rc = cgroup_rstat_cpu_of(pos, cpu);
        if (rc->updated_children == pos)
            break;
        pos = rc->updated_children;
    }
    cgroup_rstat_cpu* rstatc = cgroup_rstat_cpu_of(pos, cpu);
    if (rstatc->updated_next) {
        cgroup* parent = cgroup_parent(pos);
        cgroup_rstat_cpu* prstatc = cgroup_rstat_cpu_of(parent, cpu);
        cgroup** nextp = &prstatc->updated_children;
        while (true) {
            cgroup_rstat_cpu* nrstatc = cgroup_rstat_cpu_of(*nextp, cpu);
            if (*nextp == pos)
                break;
            WARN_ON_ONCE(*nextp == parent);
            nextp = &nrstatc->updated_next;
        }
        *nextp = rstatc->updated_next;
        rstatc->updated_next = nullptr;
        return pos;
    }
    // Only the flushed group itself is left in this state.
    return nullptr;
}

void add_bstat(cgroup_base_stat* dst, const cgroup_base_stat* src)
{
    dst->stime += src->stime;
    dst->utime += src->utime;
    dst->sum_exec_runtime += src->sum_exec_runtime;
}

void cgroup_base_stat_flush(cgroup* cgrp, int cpu)
{
    cgroup_rstat_cpu* rstatc = cgroup_rstat_cpu_of(cgrp, cpu);
    cgroup* parent = cgroup_parent(cgrp);
    cgroup_base_stat delta = rstatc->bstat;
    delta.stime -= rstatc->last_bstat.stime;
    delta.utime -= rstatc->last_bstat.utime;
    delta.sum_exec_runtime -= rstatc->last_bstat.sum_exec_runtime;
    rstatc->last_bstat = rstatc->bstat;
    add_bstat(&delta, &cgrp->pending_bstat);
    cgrp->pending_bstat = {};
    add_bstat(&cgrp->bstat, &delta);
    if (parent)
        add_bstat(&parent->pending_bstat, &delta);
}

void cgroup_rstat_flush_locked(cgroup* cgrp)
{
    int cpu = 0;
    unsigned long irqflags = local_irq_save();
    for (cgroup* pos = nullptr; (pos = cgroup_rstat_cpu_pop_updated(pos, cgrp, cpu));) {
        cgroup_base_stat_flush(pos, cpu);
        rcu_read_lock();
        for (cgroup_subsys_state* css : list_entries_rcu(&pos->rstat_css_list, &cgroup_subsys_state::rstat_css_node))
            css->ss->css_rstat_flush(css, cpu);
        rcu_read_unlock();
    }
    local_irq_restore(irqflags);
}

}  // namespace

void cgroup_rstat_updated(cgroup* cgrp, int cpu)
{
    if (!cgroup_parent(cgrp) || !cgrp->rstat_cpu)
        return;
    if (cgroup_rstat_cpu_of(cgrp, cpu)->updated_next)
        return;
    unsigned long irqflags = local_irq_save();
    for (;;) {
        cgroup* parent = cgroup_parent(cgrp);
        if (!parent)
            break;
        cgroup_rstat_cpu* rstatc = cgroup_rstat_cpu_of(cgrp, cpu);
        if (rstatc->updated_next)
            break;
        cgroup_rstat_cpu* prstatc = cgroup_rstat_cpu_of(parent, cpu);
        rstatc->updated_next = prstatc->updated_children;
        prstatc->updated_children = cgrp;
        cgrp = parent;
    }
    local_irq_restore(irqflags);
}

void cgroup_rstat_flush(cgroup* cgrp)
{
    if (!cgrp->rstat_cpu)
        return;
    spin_lock_irq(&cgroup_rstat_lock);
    cgroup_rstat_flush_locked(cgrp);
    spin_unlock_irq(&cgroup_rstat_lock);
}

int cgroup_rstat_init(cgroup* cgrp)
{
    if (!cgrp->rstat_cpu) {
        cgrp->rstat_cpu = static_cast<cgroup_rstat_cpu*>(kzalloc(sizeof(cgroup_rstat_cpu), GFP_KERNEL));
        if (!cgrp->rstat_cpu)
            return -ENOMEM;
    }
    cgrp->rstat_cpu->updated_children = cgrp;
    return 0;
}

void cgroup_rstat_exit(cgroup* cgrp)
{
    if (!cgrp->rstat_cpu)
        return;
    cgroup_rstat_flush(cgrp);
    cgroup_rstat_cpu* rstatc = cgroup_rstat_cpu_of(cgrp, 0);
    if (WARN_ON_ONCE(rstatc->updated_children != cgrp) || WARN_ON_ONCE(rstatc->updated_next))
        return;
    kfree(cgrp->rstat_cpu);
    cgrp->rstat_cpu = nullptr;
}

void cgroup_account_cputime(cgroup* cgrp, u64 delta_exec)
{
    if (!cgrp->rstat_cpu)
        return;
    cgrp->rstat_cpu->bstat.sum_exec_runtime += delta_exec;
    cgroup_rstat_updated(cgrp, 0);
}

void cgroup_account_cputime_field(cgroup* cgrp, int index, u64 delta_exec)
{
    if (!cgrp->rstat_cpu)
        return;
    switch (index) {
    case 0:
    case 1:
        cgrp->rstat_cpu->bstat.utime += delta_exec;
        break;
    case 2:
    case 3:
    case 4:
        cgrp->rstat_cpu->bstat.stime += delta_exec;
        break;
    default:
        break;
    }
    cgroup_rstat_updated(cgrp, 0);
}

// User and system time scaled so that they add up to the executed time, never going back
// from what was shown before.
namespace {

void cputime_adjust(cgroup* cgrp, u64 rtime, u64 utime, u64 stime, u64* ut, u64* st)
{
    u64 total = utime + stime;
    u64 s;
    if (!total) {
        s = rtime;
    } else if (!utime) {
        s = rtime;
    } else if (!stime) {
        s = 0;
    } else {
        // stime * rtime / total: drop low bits until the product fits 64 bits.
        u64 a = stime, b = rtime, d = total;
        while ((a >> 32) || (b >> 32)) {
            if (a > b)
                a >>= 1;
            else
                b >>= 1;
            d >>= 1;
        }
        s = d ? div64_u64(a * b, d) : rtime;
        if (s > rtime)
            s = rtime;
    }
    if (s < cgrp->prev_stime)
        s = cgrp->prev_stime;
    u64 u = rtime > s ? rtime - s : 0;
    if (u < cgrp->prev_utime) {
        u = cgrp->prev_utime;
        s = rtime > u ? rtime - u : 0;
    }
    if (u + s <= rtime) {
        cgrp->prev_stime = s;
        cgrp->prev_utime = u;
    }
    *ut = cgrp->prev_utime;
    *st = cgrp->prev_stime;
}

}  // namespace

void cgroup_base_stat_cputime_show(seq_file* seq)
{
    cgroup* cgrp = seq_css(seq)->cgroup;
    if (!cgroup_parent(cgrp))
        return;
    spin_lock_irq(&cgroup_rstat_lock);
    cgroup_rstat_flush_locked(cgrp);
    u64 usage = cgrp->bstat.sum_exec_runtime;
    u64 utime, stime;
    cputime_adjust(cgrp, usage, cgrp->bstat.utime, cgrp->bstat.stime, &utime, &stime);
    spin_unlock_irq(&cgroup_rstat_lock);
    seq_printf(seq, "usage_usec %llu\nuser_usec %llu\nsystem_usec %llu\n",
               static_cast<unsigned long long>(usage / 1000), static_cast<unsigned long long>(utime / 1000),
               static_cast<unsigned long long>(stime / 1000));
}

}  // namespace varnu
