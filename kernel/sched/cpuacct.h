// The "cpuacct" controller's group record and its run-time charge, which the fair class's
// common charge makes in line (fair.cpp) as well as cpuacct.cpp. Private to kernel/sched.
#pragma once

#include <asm/ptrace.h>
#include <varnu/cgroup.h>
#include <varnu/compiler.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/sched_clock.h>

namespace varnu {

enum cpuacct_stat_index { CPUACCT_STAT_USER, CPUACCT_STAT_SYSTEM, CPUACCT_STAT_NSTATS };

struct cpuacct_usage {
    u64 usages[CPUACCT_STAT_NSTATS];
};

struct cpuacct {
    cgroup_subsys_state css;
    cpuacct_usage cpuusage[1];   // one processor
    cpu_usage_stat cpustat[1];
};

inline cpuacct* css_ca(cgroup_subsys_state* css) { return css ? container_of(css, &cpuacct::css) : nullptr; }
inline cpuacct* parent_ca(cpuacct* ca) { return css_ca(ca->css.parent); }

// The run time charged to the group of `css` and its ancestors: user time when the saved user
// registers show user mode. In line wherever it is made, so that it makes no call.
__always_inline void cpuacct_charge_usage(cgroup_subsys_state* css, task_struct* tsk, u64 cputime)
{
    exception_regs* regs = tsk->thread.user_regs;
    int index = regs && user_mode(regs) ? CPUACCT_STAT_USER : CPUACCT_STAT_SYSTEM;
    rcu_read_lock();
    for (cpuacct* ca = css_ca(css); ca; ca = parent_ca(ca))
        ca->cpuusage[0].usages[index] += cputime;
    rcu_read_unlock();
}

}  // namespace varnu
