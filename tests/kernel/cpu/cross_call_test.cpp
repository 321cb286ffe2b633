// Cross calls and hotplug states on the running e500: the function runs on the caller with
// the processor's interrupt enable really off and the caller's state given back, and a
// state registered after boot runs its start-up at once because the processor is online.
#include <varnu/cpuhotplug.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/smp.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

int runs;
bool irqs_off_inside;

void probe(void*)
{
    runs++;
    irqs_off_inside = irqs_disabled();
}

void cross_calls_run_here_with_interrupts_off()
{
    runs = 0;
    unsigned long outer = local_irq_save();
    local_irq_enable();
    KTEST_EXPECT(smp_call_function_single(0, probe, nullptr, 1) == 0);
    KTEST_EXPECT(runs == 1 && irqs_off_inside && !irqs_disabled());
    unsigned long flags = local_irq_save();
    on_each_cpu(probe, nullptr, 1);
    KTEST_EXPECT(runs == 2 && irqs_off_inside && irqs_disabled());
    local_irq_restore(flags);
    KTEST_EXPECT(!irqs_disabled());
    local_irq_restore(outer);
}

unsigned started_on = ~0u;
int note_startup(unsigned cpu)
{
    started_on = cpu;
    return 0;
}

void online_processor_runs_startup_at_registration()
{
    KTEST_EXPECT(cpu_online(0) && num_online_cpus() == 1 && cpu_active(0) && cpu_possible(0));
    started_on = ~0u;
    int state = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "ktest:online", note_startup, nullptr);
    KTEST_EXPECT(state >= CPUHP_AP_ONLINE_DYN && state <= CPUHP_AP_ONLINE_DYN_END);
    KTEST_EXPECT(started_on == 0);
    if (state > 0)
        cpuhp_remove_state(state);
}

// The softirq start-up took its fixed dead state: a second claim on it is refused.
void softirq_dead_state_is_taken_at_boot()
{
    int ret = __cpuhp_setup_state(CPUHP_SOFTIRQ_DEAD, "ktest:dead", false, nullptr, nullptr,
                                  false);
    KTEST_EXPECT(ret == -EBUSY);
    if (ret == 0)
        __cpuhp_remove_state(CPUHP_SOFTIRQ_DEAD, false);
}

}  // namespace

extern const test_case cpu_cases[] = {
    {"cpu: cross calls run here with interrupts off", cross_calls_run_here_with_interrupts_off},
    {"cpu: the online processor runs a new state's start-up",
     online_processor_runs_startup_at_registration},
    {"cpu: the softirq dead state is taken at boot", softirq_dead_state_is_taken_at_boot},
};
extern const unsigned cpu_case_count = ARRAY_SIZE(cpu_cases);

}  // namespace varnu::ktest
