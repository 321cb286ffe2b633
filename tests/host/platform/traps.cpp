// The architecture's parts of the bug and warning reports: on the host every address counts
// as a kernel address, and the dumps print their headings only.
#include <varnu/bug.h>
#include <varnu/printk.h>

namespace varnu {

bool bug_address_is_kernel(unsigned long addr)
{
    return true;
}

void arch_dump_stack_trace(task_struct* task, unsigned long* sp)
{
    printk("Call Trace:\n");
}

void arch_dump_registers(exception_regs* regs)
{
    show_regs_banner(KERN_DEFAULT);
    arch_dump_stack_trace(nullptr, nullptr);
}

}  // namespace varnu
