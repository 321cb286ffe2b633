// Stand-ins for the scheduler's architecture services; see host_sched.h. A fixture that
// needs a different switch sets host_switch_stacks rather than defining its own.
#include <varnu/irqflags.h>
#include <varnu/sched.h>

#include "host_sched.h"

namespace varnu {

host_sched_record host_sched;
void (*host_idle_interrupt)();
task_struct* (*host_switch_stacks)(task_struct* prev, task_struct* next);

void host_sched_reset() { host_sched = {}; }

task_struct* arch_switch_to(task_struct* prev, task_struct* next)
{
    host_sched.switches++;
    host_sched.last_prev = prev;
    host_sched.last_next = next;
    host_current_task = next;
    if (host_switch_stacks)
        return host_switch_stacks(prev, next);
    return prev;
}

void mmu_switch_context(mm_struct* prev, mm_struct* next, task_struct* tsk)
{
    host_sched.mmu_switches++;
    host_sched.last_mmu_next = next;
}

void arch_idle_once()
{
    host_sched.idle_calls++;
    host_sched.irqs_off_at_idle = irqs_disabled();
    local_irq_enable();
    if (host_idle_interrupt)
        host_idle_interrupt();
}

}  // namespace varnu
