// Stand-ins for the scheduler's architecture and process services; see host_sched.h. Weak,
// so that the real process-subsystem releases take over where a binary links them.
#include <varnu/irqflags.h>
#include <varnu/sched.h>

#include "host_sched.h"

namespace varnu {

host_sched_record host_sched;
void (*host_idle_interrupt)();
task_struct* (*host_switch_stacks)(task_struct* prev, task_struct* next);

void host_sched_reset() { host_sched = {}; }

__attribute__((weak)) task_struct* arch_switch_to(task_struct* prev, task_struct* next)
{
    host_sched.switches++;
    host_sched.last_prev = prev;
    host_sched.last_next = next;
    host_current_task = next;
    if (host_switch_stacks)
        return host_switch_stacks(prev, next);
    return prev;
}

__attribute__((weak)) void mmu_switch_context(mm_struct* prev, mm_struct* next, task_struct* tsk)
{
    host_sched.mmu_switches++;
    host_sched.last_mmu_next = next;
}

__attribute__((weak)) void arch_idle_once()
{
    host_sched.idle_calls++;
    host_sched.irqs_off_at_idle = irqs_disabled();
    local_irq_enable();
    if (host_idle_interrupt)
        host_idle_interrupt();
}

}  // namespace varnu
