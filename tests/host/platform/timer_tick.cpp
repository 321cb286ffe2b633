// The timer wheel's softirq run as an interrupt's exit runs it (see host_hooks.h).
#include <host_hooks.h>

#include <varnu/irqflags.h>
#include <varnu/preempt.h>
#include <varnu/timer.h>

namespace varnu {

void timer_softirq_host_run()
{
    local_irq_disable();
    preempt_count_set(preempt_count() + SOFTIRQ_OFFSET);
    local_irq_enable();
    timer_wheel_softirq(nullptr);
    local_irq_disable();
    preempt_count_set(preempt_count() - SOFTIRQ_OFFSET);
    local_irq_enable();
}

}  // namespace varnu
