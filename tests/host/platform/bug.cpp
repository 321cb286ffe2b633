// The host's bug table (see asm/bug.h) and the architecture's dumps: every address is a
// kernel address, and the dumps print their headings only.
#include <varnu/bug.h>
#include <varnu/compiler.h>
#include <varnu/printk.h>

namespace varnu {

namespace {
bug_entry* host_bug_table[256];
unsigned host_bug_count;
}  // namespace

void bug_table_host_register(bug_entry* bug)
{
    if (host_bug_count < ARRAY_SIZE(host_bug_table))
        host_bug_table[host_bug_count++] = bug;
}

unsigned kernel_bug_table_size() { return host_bug_count; }
bug_entry* kernel_bug_table_entry(unsigned i) { return host_bug_table[i]; }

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
