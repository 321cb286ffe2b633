// Choosing the board description at boot, and the last steps of halt, restart and power-off.
#include <asm/machdep.h>
#include <asm/reg.h>
#include <varnu/compiler.h>
#include <varnu/printk.h>
#include <varnu/reboot.h>
#include <varnu/string.h>

namespace varnu {

void udelay(unsigned long usecs);

machine_desc ppc_md;
machine_desc* machine_id;
void (*pm_power_off)();

namespace {

restart_handler* restart_chain;

inline void irqs_off() { __asm__ __volatile__("wrteei 0" ::: "memory"); }

}  // namespace

void register_restart_handler(restart_handler* h)
{
    restart_handler** p = &restart_chain;
    while (*p && (*p)->priority >= h->priority)
        p = &(*p)->next;
    h->next = *p;
    *p = h;
}

void restart_handlers_run(char* cmd)
{
    for (restart_handler* h = restart_chain; h; h = h->next)
        h->notifier_call(h, 0, cmd);
}

void board_record_probe()
{
    const unsigned long* words = reinterpret_cast<const unsigned long*>(&ppc_md);
    for (unsigned i = 0; i < sizeof(ppc_md) / sizeof(*words); i++) {
        if (words[i])
            printk(KERN_ERR "Entry %d in ppc_md non empty before machine probe !\n", int(i));
    }

    for (machine_desc* m = __machine_desc_start; m < __machine_desc_end; m++) {
        memcpy(&ppc_md, m, sizeof(ppc_md));
        if (ppc_md.probe && ppc_md.probe()) {
            machine_id = m;
            break;
        }
    }
    if (!machine_id) {
        printk(KERN_ERR "No suitable machine description found !\n");
        for (;;)
            ;
    }
    printk(KERN_INFO "Using %s machine description\n", ppc_md.name);
}

void halt_and_spin()
{
    printk(KERN_EMERG "System Halted, OK to turn off power\n");
    irqs_off();
    for (;;)
        ;
}

void machine_power_off()
{
    if (ppc_md.shutdown_hook)
        ppc_md.shutdown_hook();
    if (pm_power_off)
        pm_power_off();
    halt_and_spin();
}

void arch_machine_halt()
{
    if (ppc_md.shutdown_hook)
        ppc_md.shutdown_hook();
    if (ppc_md.halt)
        ppc_md.halt();
    halt_and_spin();
}

void arch_machine_restart(char* cmd)
{
    if (ppc_md.shutdown_hook)
        ppc_md.shutdown_hook();
    if (ppc_md.restart)
        ppc_md.restart(cmd);
    restart_handlers_run(cmd);
    // The SoC may take a moment to reset; give it a second before giving up.
    for (int i = 0; i < 1000; i++)
        udelay(1000);
    halt_and_spin();
}

}  // namespace varnu
