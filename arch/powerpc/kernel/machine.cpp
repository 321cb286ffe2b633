// Choosing the board description at boot, and the last steps of halt, restart and power-off.
#include <asm/delay.h>
#include <asm/machdep.h>
#include <asm/reg.h>
#include <asm/udbg.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/of.h>
#include <varnu/of_irq.h>
#include <varnu/of_fdt.h>
#include <varnu/printk.h>
#include <varnu/reboot.h>
#include <varnu/string.h>

namespace varnu {

machine_desc ppc_md;
machine_desc* machine_id;

namespace {

inline void irqs_off() { __asm__ __volatile__("wrteei 0" ::: "memory"); }

// The root's compatible strings as one line of quoted words, "(none)" when there are none.
// The tree is outside input: the value need not end in a NUL, and bytes that are not
// printable are shown as '?'.
void root_compatible_text(char* buf, size_t size)
{
    size_t out = 0;
    auto put = [&](char c) {
        if (out + 1 < size)
            buf[out++] = c;
    };
    int len = 0;
    const char* p = static_cast<const char*>(flat_dt_get_property(flat_dt_root_node(), "compatible", &len));
    bool open = false;
    for (int i = 0; p && i < len; i++) {
        char c = p[i];
        if (!c) {
            if (open)
                put('"');
            open = false;
            continue;
        }
        if (!open) {
            if (out)
                put(' ');
            put('"');
            open = true;
        }
        put(c >= 0x20 && c < 0x7f ? c : '?');
    }
    if (open)
        put('"');
    if (!out) {
        for (const char* t = "(none)"; *t; t++)
            put(*t);
    }
    buf[out] = '\0';
}

// No board takes this tree: say so where the user looks, the boot console, which is not up
// yet at this point of the boot, and stop.
__init_text __noreturn void no_machine_description()
{
    memset(&ppc_md, 0, sizeof(ppc_md));
    legacy_serial_scan();
    early_debug_console_register();
    static char compatible[256];
    root_compatible_text(compatible, sizeof(compatible));
    printk(KERN_ERR "No suitable machine description found !\n");
    printk(KERN_ERR "No machine description matches the root's compatible strings: %s\n", compatible);
    halt_and_spin();
}

}  // namespace

__init_text void board_record_probe()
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
    if (!machine_id)
        no_machine_description();
    printk(KERN_INFO "Using %s machine description\n", ppc_md.name);
}

void halt_and_spin()
{
    printk(KERN_EMERG "System Halted, OK to turn off power\n");
    irqs_off();
    // The empty asm is what keeps the loop: a C++ loop without side effects may be assumed
    // to end, and the compiler would drop it and run off the end of this function.
    for (;;)
        __asm__ __volatile__("" ::: "memory");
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

// ---- legacy ISA devices ----

unsigned of_i8042_kbd_irq;
unsigned of_i8042_aux_irq;

// A keyboard controller (port 0x60) or a floppy controller (0x3f0) counts only below an ISA
// bridge. Looking for the keyboard controller also tells the i8042 driver its interrupts: the
// tree's where its node has them, the PC's 1 and 12 otherwise.
int check_legacy_ioport(unsigned long base_port)
{
    of_node* np = nullptr;
    switch (base_port) {
    case 0x60:
        np = of_find_compatible_node(nullptr, nullptr, "pnpPNP,303");
        if (!np)
            np = of_find_compatible_node(nullptr, nullptr, "pnpPNP,f03");
        if (np) {
            of_node* parent = of_get_parent(np);
            of_i8042_kbd_irq = irq_of_parse_and_map(parent, 0);
            if (!of_i8042_kbd_irq)
                of_i8042_kbd_irq = 1;
            of_i8042_aux_irq = irq_of_parse_and_map(parent, 1);
            if (!of_i8042_aux_irq)
                of_i8042_aux_irq = 12;
            of_node_put(np);
            np = parent;
            break;
        }
        np = of_find_node_by_type(nullptr, "8042");
        if (!np)
            np = of_find_node_by_name(nullptr, "8042");
        if (np) {
            of_i8042_kbd_irq = 1;
            of_i8042_aux_irq = 12;
        }
        break;
    case 0x3f0:
        np = of_find_node_by_type(nullptr, "fdc");
        break;
    default:
        break;
    }
    if (!np)
        return -ENODEV;
    of_node* parent = of_get_parent(np);
    of_node_put(np);
    const char* type = nullptr;
    int ret = parent && !of_property_read_string(parent, "device_type", &type) && !strcmp(type, "isa") ? 0 : -ENODEV;
    of_node_put(parent);
    return ret;
}

}  // namespace varnu
