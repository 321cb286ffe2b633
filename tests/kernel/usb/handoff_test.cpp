// The USB host-controller hand-off on the emulator's own controllers (booted with an OHCI, a
// UHCI, an EHCI and an xHCI function: "ktest.usb_handoff"): after the boot's final fixup
// pass each is halted with its legacy interrupts off, and a controller set running with its
// interrupts on is taken back to that state by the hand-off.
#include "../ktest.h"

#include <asm/io.h>
#include <varnu/io.h>
#include <varnu/kernel.h>
#include <varnu/pci.h>
#include <varnu/usb/pci_quirks.h>

namespace varnu::ktest {
namespace {

constexpr u32 CLASS_UHCI = 0x0c0300, CLASS_OHCI = 0x0c0310, CLASS_EHCI = 0x0c0320, CLASS_XHCI = 0x0c0330;

// The controller of the class with its decoding on and BAR 0 mapped (null for UHCI, whose
// registers are ports); released by the destructor.
struct controller {
    pci_dev* dev = nullptr;
    void __iomem* regs = nullptr;
    unsigned long port = 0;  // UHCI: the I/O BAR's first port

    explicit controller(u32 class_code)
    {
        dev = pci_get_class(class_code, nullptr);
        if (!KTEST_EXPECT(dev != nullptr) || !KTEST_EXPECT(pci_enable_device(dev) == 0)) {
            pci_dev_put(dev);
            dev = nullptr;
            return;
        }
        if (class_code == CLASS_UHCI) {
            for (int i = 0; i < PCI_STD_NUM_BARS && !port; i++)
                if (pci_resource_flags(dev, i) & IORESOURCE_IO)
                    port = static_cast<unsigned long>(pci_resource_start(dev, i));
            KTEST_EXPECT(port != 0);
        } else {
            regs = pci_ioremap_bar(dev, 0);
            KTEST_EXPECT(regs != nullptr);
        }
    }
    ~controller()
    {
        if (regs)
            iounmap(regs);
        if (dev) {
            pci_disable_device(dev);
            pci_dev_put(dev);
        }
    }
    bool ok() const { return dev && (regs || port); }
    u32 rd(unsigned off) const { return ioread32(static_cast<u8 __iomem*>(regs) + off); }
    void wr(unsigned off, u32 v) const { iowrite32(v, static_cast<u8 __iomem*>(regs) + off); }
    u16 port_rd(unsigned off) const { return ioread16(ioport_map(port + off, 2)); }
    void port_wr(unsigned off, u16 v) const { iowrite16(v, ioport_map(port + off, 2)); }
    unsigned op() const { return ioread8(regs); }  // CAPLENGTH: where the operational registers start
    u32 cfg32(int where) const
    {
        u32 v = 0;
        pci_read_config_dword(dev, where, &v);
        return v;
    }
};

// UHCI: no PIRQ or system-management enable in the legacy word, stopped, interrupts off.
void check_uhci(const controller& c)
{
    u16 legsup = 0;
    pci_read_config_word(c.dev, 0xc0, &legsup);
    u16 cmd = c.port_rd(0), intr = c.port_rd(4);
    printk(KERN_INFO "ktest: uhci legacy %04x command %04x interrupts %04x\n", legsup, cmd, intr);
    KTEST_EXPECT((legsup & 0x20bf) == 0);
    KTEST_EXPECT((cmd & 0x0001) == 0);
    KTEST_EXPECT(intr == 0);
}

// OHCI: interrupts not routed to firmware, not operational, no interrupt source enabled (the
// master enable alone raises nothing; the controller's reset turns it back on).
void check_ohci(const controller& c)
{
    u32 control = c.rd(0x04), intr = c.rd(0x10);
    printk(KERN_INFO "ktest: ohci control %08x interrupts %08x\n", control, intr);
    KTEST_EXPECT((control & 0x100) == 0);
    KTEST_EXPECT((control & 0xc0) != 0x80);
    KTEST_EXPECT((intr & 0x4000007f) == 0);
}

// EHCI: halted, run bit clear, interrupts off; a legacy-support capability, when there is
// one, owned by the system with its legacy interrupt enables off.
void check_ehci(const controller& c)
{
    unsigned op = c.op();
    u32 cmd = c.rd(op), sts = c.rd(op + 4), intr = c.rd(op + 8);
    int eecp = int(c.rd(0x08) >> 8) & 0xff;
    printk(KERN_INFO "ktest: ehci command %08x status %08x interrupts %08x eecp %02x\n", cmd, sts, intr, eecp);
    KTEST_EXPECT(sts & (1u << 12));
    KTEST_EXPECT((cmd & 1) == 0);
    KTEST_EXPECT(intr == 0);
    for (int steps = 0; eecp && steps < 63; steps++) {
        u32 cap = c.cfg32(eecp);
        if ((cap & 0xff) == 1) {
            u32 ctl = c.cfg32(eecp + 4);
            printk(KERN_INFO "ktest: ehci legacy support %08x control %08x\n", cap, ctl);
            KTEST_EXPECT((cap & (1u << 16)) == 0);
            KTEST_EXPECT(ctl == 0);
        }
        eecp = int(cap >> 8) & 0xff;
    }
}

// xHCI: run and the interrupt enables off, halted.
void check_xhci(const controller& c)
{
    unsigned op = c.op();
    u32 cmd = c.rd(op), sts = c.rd(op + 4);
    printk(KERN_INFO "ktest: xhci command %08x status %08x\n", cmd, sts);
    KTEST_EXPECT((cmd & 0x40d) == 0);
    KTEST_EXPECT(sts & 1);
}

void usb_controllers_halted_after_boot()
{
    {
        controller c(CLASS_UHCI);
        if (c.ok())
            check_uhci(c);
    }
    {
        controller c(CLASS_OHCI);
        if (c.ok())
            check_ohci(c);
    }
    {
        controller c(CLASS_EHCI);
        if (c.ok())
            check_ehci(c);
    }
    {
        controller c(CLASS_XHCI);
        if (c.ok())
            check_xhci(c);
    }
}

// Each controller is set to what firmware might leave (running, interrupts on, legacy
// enables on; never anything that makes the controller fetch from memory), and the hand-off
// is run on it again.
void usb_handoff_takes_controllers_back()
{
    {
        controller c(CLASS_UHCI);
        if (c.ok()) {
            pci_write_config_word(c.dev, 0xc0, 0x2010);  // PIRQ and a system-management enable
            c.port_wr(4, 0x000f);
            u16 legsup = 0;
            pci_read_config_word(c.dev, 0xc0, &legsup);
            KTEST_EXPECT(legsup & 0x20bf);
            usb_controller_handoff(c.dev);
            check_uhci(c);
        }
    }
    {
        controller c(CLASS_OHCI);
        if (c.ok()) {
            u32 fminterval = (c.rd(0x34) & 0x3fff) | 0x27780000;  // a largest packet of our own
            c.wr(0x34, fminterval);
            c.wr(0x10, 0x8000007f);
            KTEST_EXPECT(c.rd(0x10) != 0);
            usb_controller_handoff(c.dev);
            check_ohci(c);
            KTEST_EXPECT(c.rd(0x34) == fminterval);  // kept across the reset
        }
    }
    {
        controller c(CLASS_EHCI);
        if (c.ok()) {
            unsigned op = c.op();
            c.wr(op + 8, 0x3f);
            c.wr(op, c.rd(op) | 1);
            KTEST_EXPECT((c.rd(op + 4) & (1u << 12)) == 0);  // running now
            usb_controller_handoff(c.dev);
            check_ehci(c);
        }
    }
    {
        controller c(CLASS_XHCI);
        if (c.ok()) {
            unsigned op = c.op();
            c.wr(op, c.rd(op) | 0x5);  // run, interrupts on
            KTEST_EXPECT((c.rd(op + 4) & 1) == 0);
            usb_controller_handoff(c.dev);
            check_xhci(c);
        }
    }
}

}  // namespace

extern const test_case usb_handoff_cases[] = {
    {"usb controllers halted after boot", usb_controllers_halted_after_boot},
    {"usb hand-off takes running controllers back", usb_handoff_takes_controllers_back},
};
extern const unsigned usb_handoff_case_count = ARRAY_SIZE(usb_handoff_cases);

}  // namespace varnu::ktest
