// Legacy (INTx) interrupts of PCI functions: routing a function's pin to an interrupt through
// its host bridge's hooks before each probe, requesting and freeing it for drivers, and the
// report of an interrupt that went astray. This system has no MSI, so only vector 0 exists.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/interrupt.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

namespace varnu {

namespace {

void report_lost_interrupt(pci_dev* dev, const char* reason)
{
    pci_dev* bridge = dev->bus->leading_bridge;
    dev_err(&dev->dev, "Potentially misrouted IRQ (Bridge %s %04x:%04x)\n", bridge ? pci_name(bridge) : "none",
            bridge ? bridge->vendor : 0, bridge ? bridge->device : 0);
    dev_err(&dev->dev, "%s\n", reason);
    dev_err(&dev->dev, "Please report the board, the function and this log to the Varnu kernel developers\n");
    WARN_ON(1);
}

}  // namespace

void pci_assign_legacy_irq(pci_dev* dev)
{
    pci_host_bridge* hbrg = pci_find_host_bridge_of(dev->bus);
    if (!hbrg || !hbrg->irq_map_hook)
        return;
    u8 pin = 0;
    pci_read_config_byte(dev, pcicfg::interrupt_pin, &pin);
    // A pin above INTD is a broken header: treat the function as wired to INTA.
    if (pin > 4)
        pin = 1;
    if (pin == 0) {
        dev->irq = 0;
    } else {
        u8 slot = hbrg->irq_swizzle_hook ? hbrg->irq_swizzle_hook(dev, &pin) : 0xff;
        int irq = hbrg->irq_map_hook(dev, slot, pin);
        dev->irq = irq == -1 ? 0 : u32(irq);
    }
    // Drivers and user space read the line from the header too.
    pci_write_config_byte(dev, pcicfg::interrupt_line, u8(dev->irq));
}

int pci_request_irq(pci_dev* dev, unsigned int nr, irq_handler_t handler, irq_handler_t thread_fn, void* dev_id,
                    const char* fmt, ...)
{
    unsigned long flags = IRQA_SHARED;
    if (!handler)
        flags |= IRQA_ONESHOT;
    if (WARN_ON_ONCE(nr != 0))
        return -EINVAL;
    va_list ap;
    va_start(ap, fmt);
    char* name = kvasprintf(GFP_KERNEL, fmt, ap);
    va_end(ap);
    if (!name)
        return -ENOMEM;
    int ret = request_threaded_irq(dev->irq, handler, thread_fn, flags, name, dev_id);
    if (ret)
        kfree(name);
    return ret;
}

void pci_free_irq(pci_dev* dev, unsigned int nr, void* dev_id)
{
    if (WARN_ON_ONCE(nr != 0))
        return;
    kfree(const_cast<void*>(free_irq(dev->irq, dev_id)));
}

int pci_lost_interrupt(pci_dev* dev)
{
    if (dev->msix_on) {
        report_lost_interrupt(dev, "MSIX routing failure");
        return 2;
    }
    if (dev->msi_on) {
        report_lost_interrupt(dev, "MSI routing failure");
        return 1;
    }
    report_lost_interrupt(dev, "unknown cause (not MSI or ACPI)");
    return 0;
}

}  // namespace varnu
