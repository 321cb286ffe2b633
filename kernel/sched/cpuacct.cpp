// The "cpuacct" controller: the processor time of each group's tasks, user and system, and a
// copy of the processor-time counters by kind, charged to the group and its ancestors.
#include "cpuacct.h"
#include "sched.h"

#include <asm/ptrace.h>
#include <varnu/cgroup.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/math64.h>
#include <varnu/sched_clock.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

const char* const cpuacct_stat_desc[] = {"user", "system"};

cpuacct root_cpuacct;

cpuacct* task_ca(task_struct* tsk) { return css_ca(task_css(tsk, cpuacct_cgrp_id)); }

cgroup_subsys_state* cpuacct_css_alloc(cgroup_subsys_state* parent_css)
{
    if (!parent_css)
        return &root_cpuacct.css;
    auto* ca = static_cast<cpuacct*>(kzalloc(sizeof(cpuacct), GFP_KERNEL));
    if (!ca)
        return ERR_PTR<cgroup_subsys_state>(-ENOMEM);
    return &ca->css;
}

void cpuacct_css_free(cgroup_subsys_state* css)
{
    cpuacct* ca = css_ca(css);
    if (ca != &root_cpuacct)
        kfree(ca);
}

// One 64-bit counter read whole: interrupts masked around it.
u64 read_masked(const u64* counter)
{
    irq_save_guard irq;
    return *counter;
}

u64 cpuusage_read(cgroup_subsys_state* css, int index)
{
    cpuacct_usage* u = &css_ca(css)->cpuusage[0];
    if (index == CPUACCT_STAT_NSTATS)
        return read_masked(&u->usages[CPUACCT_STAT_USER]) + read_masked(&u->usages[CPUACCT_STAT_SYSTEM]);
    return read_masked(&u->usages[index]);
}

u64 cpuusage_read_all(cgroup_subsys_state* css, cftype*) { return cpuusage_read(css, CPUACCT_STAT_NSTATS); }
u64 cpuusage_user_read(cgroup_subsys_state* css, cftype*) { return cpuusage_read(css, CPUACCT_STAT_USER); }
u64 cpuusage_sys_read(cgroup_subsys_state* css, cftype*) { return cpuusage_read(css, CPUACCT_STAT_SYSTEM); }

int cpuusage_write(cgroup_subsys_state* css, cftype*, u64 val)
{
    // Only a reset.
    if (val)
        return -EINVAL;
    irq_save_guard irq;
    cpuacct_usage* u = &css_ca(css)->cpuusage[0];
    u->usages[CPUACCT_STAT_USER] = u->usages[CPUACCT_STAT_SYSTEM] = 0;
    return 0;
}

int percpu_show(seq_file* m, int index)
{
    seq_printf(m, "%llu ", static_cast<unsigned long long>(cpuusage_read(seq_css(m), index)));
    seq_puts(m, "\n");
    return 0;
}

int cpuacct_percpu_seq_show(seq_file* m, void*) { return percpu_show(m, CPUACCT_STAT_NSTATS); }
int cpuacct_percpu_user_seq_show(seq_file* m, void*) { return percpu_show(m, CPUACCT_STAT_USER); }
int cpuacct_percpu_sys_seq_show(seq_file* m, void*) { return percpu_show(m, CPUACCT_STAT_SYSTEM); }

int cpuacct_all_seq_show(seq_file* m, void*)
{
    seq_puts(m, "cpu");
    for (const char* desc : cpuacct_stat_desc)
        seq_printf(m, " %s", desc);
    seq_puts(m, "\n");
    seq_printf(m, "%d", 0);
    for (int index = 0; index < CPUACCT_STAT_NSTATS; index++)
        seq_printf(m, " %llu", static_cast<unsigned long long>(cpuusage_read(seq_css(m), index)));
    seq_puts(m, "\n");
    return 0;
}

// In clock ticks of 1/100 s.
int cpuacct_stats_show(seq_file* sf, void*)
{
    cpuacct* ca = css_ca(seq_css(sf));
    const u64* cpustat = ca == &root_cpuacct ? kernel_cpustat.cpustat : ca->cpustat[0].cpustat;
    u64 val[CPUACCT_STAT_NSTATS];
    {
        irq_save_guard irq;
        val[CPUACCT_STAT_USER] = cpustat[CPUTIME_USER] + cpustat[CPUTIME_NICE];
        val[CPUACCT_STAT_SYSTEM] = cpustat[CPUTIME_SYSTEM] + cpustat[CPUTIME_IRQ] + cpustat[CPUTIME_SOFTIRQ];
    }
    for (int stat = 0; stat < CPUACCT_STAT_NSTATS; stat++)
        seq_printf(sf, "%s %lld\n", cpuacct_stat_desc[stat], static_cast<long long>(div_u64(val[stat], 10000000)));
    return 0;
}

cftype cpuacct_files[] = {
    {.name = "usage", .write_u64 = cpuusage_write, .read_u64 = cpuusage_read_all},
    {.name = "usage_user", .read_u64 = cpuusage_user_read},
    {.name = "usage_sys", .read_u64 = cpuusage_sys_read},
    {.name = "usage_percpu", .seq_show = cpuacct_percpu_seq_show},
    {.name = "usage_percpu_user", .seq_show = cpuacct_percpu_user_seq_show},
    {.name = "usage_percpu_sys", .seq_show = cpuacct_percpu_sys_seq_show},
    {.name = "usage_all", .seq_show = cpuacct_all_seq_show},
    {.name = "stat", .seq_show = cpuacct_stats_show},
    {},
};

}  // namespace

void cpuacct_charge(task_struct* tsk, u64 cputime)
{
    cpuacct_charge_usage(task_css(tsk, cpuacct_cgrp_id), tsk, cputime);
}

namespace {

// The charges that make calls: a task without a groups record, or one in a group below the
// root of the unified hierarchy, whose statistics are kept.
__noinline void charge_runtime_with_stats(task_struct* tsk, css_set* cset, u64 cputime)
{
    if (!cset) {
        // The root groups: no statistics below the root, the root's cpuacct.
        cpuacct_charge(tsk, cputime);
        return;
    }
    cgroup_account_cputime(cset->dfl_cgrp, cputime);
    cpuacct_charge_usage(cset->subsys[cpuacct_cgrp_id], tsk, cputime);
}

}  // namespace

bool cgroups_charge_root(task_struct* tsk, u64 cputime)
{
    css_set* cset = READ_ONCE(tsk->cgroups);
    if (unlikely(!cset || cgroup_parent(cset->dfl_cgrp)))
        return false;
    cpuacct_charge_usage(cset->subsys[cpuacct_cgrp_id], tsk, cputime);
    return true;
}

void cgroups_charge_runtime(task_struct* tsk, u64 cputime)
{
    // The groups record read once: the same record task_dfl_cgroup_for_stats and task_ca
    // would each read again (a task without one is in the root groups of init_css_set).
    css_set* cset = READ_ONCE(tsk->cgroups);
    // A task of the unified hierarchy's root (the common case) has only its cpuacct charge,
    // made here without saving registers for the calls of the other cases.
    if (likely(cset && !cgroup_parent(cset->dfl_cgrp))) {
        cpuacct_charge_usage(cset->subsys[cpuacct_cgrp_id], tsk, cputime);
        return;
    }
    charge_runtime_with_stats(tsk, cset, cputime);
}

void cpuacct_account_field(task_struct* tsk, int index, u64 val)
{
    rcu_read_lock();
    for (cpuacct* ca = task_ca(tsk); ca != &root_cpuacct && ca; ca = parent_ca(ca))
        ca->cpustat[0].cpustat[index] += val;
    rcu_read_unlock();
}

cgroup* task_dfl_cgroup_for_stats(task_struct* p)
{
    // The root's statistics are the processor's own.
    if (!p->cgroups)
        return nullptr;
    cgroup* cgrp = task_dfl_cgroup(p);
    return cgroup_parent(cgrp) ? cgrp : nullptr;
}

cgroup_subsys cpuacct_cgrp_subsys = {
    .css_alloc = cpuacct_css_alloc,
    .css_free = cpuacct_css_free,
    .early_init = true,
    .legacy_cftypes = cpuacct_files,
};

}  // namespace varnu
