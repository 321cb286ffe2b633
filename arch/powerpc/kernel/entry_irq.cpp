// The external-input vector's handler, the interrupt and softirq stacks, and the
// architecture's interrupt counters.
#include <asm/hardirq.h>
#include <asm/machdep.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <varnu/hardirq.h>
#include <varnu/interrupt.h>
#include <varnu/irq.h>
#include <varnu/irqdesc.h>
#include <varnu/irq_regs.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>

namespace varnu {

extern int boot_cpuid_phys;

irq_cpustat irq_stat;

namespace {

unsigned long current_stack_base()
{
    unsigned long sp;
    __asm__ __volatile__("mr %0, 1" : "=r"(sp));
    return sp & ~static_cast<unsigned long>(THREAD_SIZE - 1);
}

bool on_stack(unsigned long base, void* stack)
{
    return stack && base == reinterpret_cast<unsigned long>(stack);
}

void dispatch_entry(unsigned long regs)
{
    irq_dispatch(reinterpret_cast<exception_regs*>(regs));
}

}  // namespace

void irq_dispatch(exception_regs* regs)
{
    irq_enter();
    unsigned irq = ppc_md.irq_fetch ? ppc_md.irq_fetch() : 0;
    if (!irq)
        irq_stat.spurious_irqs++;
    else
        generic_handle_irq(irq);
    irq_exit();
}

// An interrupt that finds itself already on one of the two interrupt stacks stays there:
// moving to the top of the stack in use would overwrite the frames below.
extern "C" void irq_entry(exception_regs* regs)
{
    exception_regs* old = set_irq_regs(regs);
    unsigned long base = current_stack_base();
    if (!hardirq_stack || on_stack(base, hardirq_stack) || on_stack(base, softirq_stack))
        irq_dispatch(regs);
    else
        irq_stack_call(reinterpret_cast<unsigned long>(regs), dispatch_entry, hardirq_stack);
    set_irq_regs(old);
}

namespace {

// The softirq loop on its own stack: the hardirq stack's switch, to the other stack.
void softirq_stack_call()
{
    irq_stack_call(0, softirq_handle_pending, softirq_stack);
}

}  // namespace

void softirq_run_on_irq_stack()
{
    if (!softirq_stack || on_stack(current_stack_base(), softirq_stack))
        softirq_handle_pending();
    else
        softirq_stack_call();
}

unsigned long virq_to_hw(unsigned virq)
{
    irq_data* d = irq_get_irq_data(virq);
    if (!d) {
        printk(KERN_WARNING "virq_to_hw: no interrupt data for virq %u\n", virq);
        return 0;
    }
    return irqd_to_hwirq(d);
}

int arch_show_interrupt_counts(seq_file* p, int prec)
{
    struct row {
        const char* name;
        u32 irq_cpustat::*count;
        const char* text;
    };
    static const row rows[] = {
        {"LOC", &irq_cpustat::timer_irqs_event, "  Local timer interrupts for timer event device\n"},
        {"BCT", &irq_cpustat::broadcast_irqs_event, "  Broadcast timer interrupts for timer event device\n"},
        {"LOC", &irq_cpustat::timer_irqs_others, "  Local timer interrupts for others\n"},
        {"SPU", &irq_cpustat::spurious_irqs, "  Spurious interrupts\n"},
        {"PMI", &irq_cpustat::pmu_irqs, "  Performance monitoring interrupts\n"},
        {"MCE", &irq_cpustat::mce_exceptions, "  Machine check exceptions\n"},
        {"NMI", &irq_cpustat::sreset_irqs, "  System Reset interrupts\n"},
    };
    // One processor: its counters are the only column.
    for (const row& r : rows) {
        seq_printf(p, "%*s: ", prec, r.name);
        seq_printf(p, "%10u ", irq_stat.*r.count);
        seq_puts(p, r.text);
    }
    return 0;
}

u64 arch_irq_stat_total(unsigned cpu)
{
    const irq_cpustat& s = irq_stat;
    return u64(s.timer_irqs_event) + s.broadcast_irqs_event + s.timer_irqs_others + s.pmu_irqs +
           s.mce_exceptions + s.spurious_irqs + s.unused + s.sreset_irqs + s.doorbell_irqs;
}

int irq_pick_target_cpu()
{
    return boot_cpuid_phys;
}

}  // namespace varnu
