// USB host controllers taken from the firmware before any USB driver exists, and the chipset
// routines the host-controller drivers call.
//
// Firmware may leave a controller running for its own legacy support (system-management
// interrupts posing as a keyboard or a boot disk). One final-pass fixup asks every UHCI, OHCI,
// EHCI and xHCI controller for ownership through its legacy-support registers, waits a bounded
// time for the firmware to let go, switches the legacy interrupts off and halts the controller,
// whether the firmware answered or not: a controller that keeps raising system-management
// interrupts behind the kernel's back is worse than one taken by force.
//
// Lock: usb_amd_lock (interrupts off) guards the AMD record; the PLL workaround does its port
// and configuration accesses while holding it. The probe builds a record outside the lock (the
// device lookups may sleep) and commits it under the lock, keeping whichever came first.
//
// Registers: memory-mapped controller registers are little-endian (ioread32 and friends);
// I/O ports are offsets in the legacy port window.
#include <varnu/usb/pci_quirks.h>

#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/io.h>
#include <varnu/pci.h>
#include <varnu/printk.h>
#include <varnu/timer.h>

#include <asm/delay.h>
#include <asm/io.h>

namespace varnu {

DEFINE_SPINLOCK(usb_amd_lock);

namespace {

// The programming interfaces of class 0x0c03 (serial bus, USB) this hand-off knows.
constexpr u32 CLASS_UHCI = 0x0c0300;
constexpr u32 CLASS_OHCI = 0x0c0310;
constexpr u32 CLASS_EHCI = 0x0c0320;
constexpr u32 CLASS_XHCI = 0x0c0330;

constexpr u16 CMD_IO = 0x1;
constexpr u16 CMD_MEMORY = 0x2;

usb_amd_chipset amd_chipset;  // guarded by usb_amd_lock

// ---- legacy I/O ports ----

u8 port_in8(unsigned long port) { return ioread8(ioport_map(port, 1)); }
u16 port_in16(unsigned long port) { return ioread16(ioport_map(port, 2)); }
u32 port_in32(unsigned long port) { return ioread32(ioport_map(port, 4)); }
void port_out8(u8 v, unsigned long port) { iowrite8(v, ioport_map(port, 1)); }
void port_out16(u16 v, unsigned long port) { iowrite16(v, ioport_map(port, 2)); }
void port_out32(u32 v, unsigned long port) { iowrite32(v, ioport_map(port, 4)); }

u16 command_of(pci_dev* pdev)
{
    u16 cmd = 0;
    (void)pci_read_config_word(pdev, 0x04, &cmd);
    return cmd;
}

bool io_enabled(pci_dev* pdev) { return command_of(pdev) & CMD_IO; }

bool mmio_enabled(pci_dev* pdev) { return pci_resource_start(pdev, 0) > 0 && (command_of(pdev) & CMD_MEMORY); }

// Polls the 32-bit register until (value & mask) == done, every `step_us` for at most
// `limit_us`; 0 when it got there, -ETIMEDOUT when not.
int poll_register(void __iomem* reg, u32 mask, u32 done, unsigned step_us, unsigned limit_us)
{
    for (unsigned waited = 0;; waited += step_us) {
        if ((ioread32(reg) & mask) == done)
            return 0;
        if (waited >= limit_us)
            return -ETIMEDOUT;
        udelay(step_us);
    }
}

void __iomem* reg_at(void __iomem* base, unsigned offset) { return static_cast<u8 __iomem*>(base) + offset; }

// ---- UHCI ----

constexpr int UHCI_USBLEGSUP = 0xc0;        // legacy support, configuration word
constexpr u16 UHCI_USBLEGSUP_RWC = 0x8f00;  // status bits a written one clears
constexpr u16 UHCI_USBLEGSUP_DEFAULT = UHCI_USBLEGSUP_RWC;  // legacy interrupts off, statuses cleared
constexpr u16 UHCI_USBLEGSUP_ANY = 0x20bf;  // PIRQ and the system-management enables
constexpr unsigned UHCI_USBCMD = 0;
constexpr unsigned UHCI_USBINTR = 4;
constexpr u16 UHCI_USBCMD_RUN = 0x0001;
constexpr u16 UHCI_USBCMD_HCRESET = 0x0002;
constexpr u16 UHCI_USBCMD_EGSM = 0x0008;
constexpr u16 UHCI_USBCMD_CONFIGURE = 0x0040;
constexpr u16 UHCI_USBINTR_RESUME = 0x0002;

void handoff_uhci(pci_dev* pdev)
{
    if (!io_enabled(pdev))
        return;
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        if (!(pci_resource_flags(pdev, i) & IORESOURCE_IO))
            continue;
        unsigned long base = static_cast<unsigned long>(pci_resource_start(pdev, i));
        if (base)
            uhci_check_and_reset_hc(pdev, base);
        return;
    }
}

// ---- OHCI ----

constexpr unsigned OHCI_CONTROL = 0x04;
constexpr unsigned OHCI_CMDSTATUS = 0x08;
constexpr unsigned OHCI_INTRENABLE = 0x10;
constexpr unsigned OHCI_INTRDISABLE = 0x14;
constexpr unsigned OHCI_FMINTERVAL = 0x34;
constexpr u32 OHCI_CTRL_IR = 1u << 8;    // interrupts routed to the firmware
constexpr u32 OHCI_CTRL_RWC = 1u << 9;   // remote wakeup connected
constexpr u32 OHCI_HCR = 1u << 0;        // host-controller reset
constexpr u32 OHCI_OCR = 1u << 3;        // ownership change request
constexpr u32 OHCI_INTR_OC = 1u << 30;   // ownership change interrupt
constexpr int OHCI_HANDOFF_POLLS = 50;   // every 10 ms: half a second
constexpr int OHCI_RESET_POLLS = 30;     // every microsecond

// This controller's frame-interval register must not be touched.
bool ohci_keeps_fminterval(const pci_dev* pdev) { return !(pdev->vendor == 0x10b9 && pdev->device == 0x5237); }

void handoff_ohci(pci_dev* pdev)
{
    if (!mmio_enabled(pdev))
        return;
    void __iomem* base = pci_ioremap_bar(pdev, 0);
    if (!base)
        return;
    u32 control = ioread32(reg_at(base, OHCI_CONTROL));
    if (control & OHCI_CTRL_IR) {
        iowrite32(OHCI_INTR_OC, reg_at(base, OHCI_INTRENABLE));
        iowrite32(OHCI_OCR, reg_at(base, OHCI_CMDSTATUS));
        int polls = 0;
        while (polls < OHCI_HANDOFF_POLLS && (ioread32(reg_at(base, OHCI_CONTROL)) & OHCI_CTRL_IR)) {
            msleep(10);
            polls++;
        }
        u32 now = ioread32(reg_at(base, OHCI_CONTROL));
        if (now & OHCI_CTRL_IR)
            dev_warn(&pdev->dev, "OHCI: BIOS handoff failed (BIOS bug?) %08x\n", now);
    }
    // Everything off but the remote-wakeup wiring, which only the firmware knows; the read
    // back posts the write before the reset.
    iowrite32(0xffffffff, reg_at(base, OHCI_INTRDISABLE));
    iowrite32(control & OHCI_CTRL_RWC, reg_at(base, OHCI_CONTROL));
    (void)ioread32(reg_at(base, OHCI_CONTROL));
    bool keep = ohci_keeps_fminterval(pdev);
    u32 fminterval = keep ? ioread32(reg_at(base, OHCI_FMINTERVAL)) : 0;
    iowrite32(OHCI_HCR, reg_at(base, OHCI_CMDSTATUS));
    for (int i = 0; i < OHCI_RESET_POLLS && (ioread32(reg_at(base, OHCI_CMDSTATUS)) & OHCI_HCR); i++)
        udelay(1);
    if (keep)
        iowrite32(fminterval, reg_at(base, OHCI_FMINTERVAL));
    iounmap(base);
}

// ---- EHCI ----

constexpr unsigned EHCI_HCCPARAMS = 0x08;
constexpr unsigned EHCI_USBCMD = 0x00;  // operational registers
constexpr unsigned EHCI_USBSTS = 0x04;
constexpr unsigned EHCI_USBINTR = 0x08;
constexpr unsigned EHCI_CONFIGFLAG = 0x40;
constexpr u32 EHCI_USBCMD_RUN = 1u << 0;
constexpr u32 EHCI_USBSTS_HALTED = 1u << 12;
constexpr u32 EHCI_USBSTS_ACK = 0x3f;  // the status bits a written one clears
constexpr u8 EHCI_CAP_ID_LEGACY = 1;
constexpr u32 EHCI_LEGSUP_BIOS = 1u << 16;
constexpr int EHCI_LEGSUP_OS_BYTE = 3;
constexpr int EHCI_LEGSUP_BIOS_BYTE = 2;
constexpr int EHCI_LEGCTLSTS = 4;
constexpr int EHCI_CAP_STEPS = 63;  // more capabilities than configuration space holds dwords for
constexpr int EHCI_HANDOFF_POLLS = 100;  // every 10 ms: a second
constexpr int EHCI_HALT_POLLS = 20;      // every 100 us

// Takes the legacy-support capability at `offset` from the firmware; the last value read of
// it, whose next pointer continues the walk.
u32 ehci_legacy_handoff(pci_dev* pdev, int offset, u32 cap, void __iomem* op)
{
    bool bios_owned = cap & EHCI_LEGSUP_BIOS;
    if (bios_owned) {
        pci_write_config_byte(pdev, offset + EHCI_LEGSUP_OS_BYTE, 1);
        int polls = 0;
        while ((cap & EHCI_LEGSUP_BIOS) && polls < EHCI_HANDOFF_POLLS) {
            msleep(10);
            polls++;
            pci_read_config_dword(pdev, offset, &cap);
        }
        if (cap & EHCI_LEGSUP_BIOS) {
            dev_warn(&pdev->dev, "EHCI: BIOS handoff failed (BIOS bug?) %08x\n", cap);
            // The firmware did not answer: take the semaphore from it.
            pci_write_config_byte(pdev, offset + EHCI_LEGSUP_BIOS_BYTE, 0);
        }
    }
    pci_write_config_dword(pdev, offset + EHCI_LEGCTLSTS, 0);
    // The firmware routed the ports to companion controllers; give them back to this one's
    // driver to decide.
    if (bios_owned)
        iowrite32(0, reg_at(op, EHCI_CONFIGFLAG));
    return cap;
}

void handoff_ehci(pci_dev* pdev)
{
    if (!mmio_enabled(pdev))
        return;
    void __iomem* base = pci_ioremap_bar(pdev, 0);
    if (!base)
        return;
    void __iomem* op = reg_at(base, ioread8(base));
    int offset = (ioread32(reg_at(base, EHCI_HCCPARAMS)) >> 8) & 0xff;
    int steps = EHCI_CAP_STEPS;
    while (offset) {
        if (steps-- == 0) {
            dev_dbg(&pdev->dev, "EHCI: capability loop?\n");
            break;
        }
        u32 cap = 0;
        pci_read_config_dword(pdev, offset, &cap);
        u8 id = u8(cap);
        if (id == EHCI_CAP_ID_LEGACY) {
            cap = ehci_legacy_handoff(pdev, offset, cap, op);
        } else if (id == 0) {
            dev_warn(&pdev->dev, "EHCI: unrecognized capability %02x\n", 0);
            break;
        } else {
            dev_warn(&pdev->dev, "EHCI: unrecognized capability %02x\n", id);
        }
        offset = (cap >> 8) & 0xff;
    }
    u32 sts = ioread32(reg_at(op, EHCI_USBSTS));
    if (!(sts & EHCI_USBSTS_HALTED)) {
        iowrite32(ioread32(reg_at(op, EHCI_USBCMD)) & ~EHCI_USBCMD_RUN, reg_at(op, EHCI_USBCMD));
        for (int i = 0; i < EHCI_HALT_POLLS; i++) {
            iowrite32(EHCI_USBSTS_ACK, reg_at(op, EHCI_USBSTS));
            udelay(100);
            sts = ioread32(reg_at(op, EHCI_USBSTS));
            if (sts == 0xffffffff || (sts & EHCI_USBSTS_HALTED))
                break;
        }
    }
    iowrite32(0, reg_at(op, EHCI_USBINTR));
    iowrite32(EHCI_USBSTS_ACK, reg_at(op, EHCI_USBSTS));
    iounmap(base);
}

// ---- xHCI ----

constexpr unsigned XHCI_HCCPARAMS1 = 0x10;
constexpr unsigned XHCI_USBCMD = 0x00;  // operational registers
constexpr unsigned XHCI_USBSTS = 0x04;
constexpr u32 XHCI_USBCMD_OFF = 0x40d;  // run, interrupt, host-system-error and wrap-event enables
constexpr u32 XHCI_USBSTS_HALTED = 1u << 0;
constexpr u32 XHCI_USBSTS_CNR = 1u << 11;  // controller not ready
constexpr u8 XHCI_CAP_ID_LEGACY = 1;
constexpr u32 XHCI_LEGSUP_BIOS = 1u << 16;
constexpr u32 XHCI_LEGSUP_OS = 1u << 24;
constexpr unsigned XHCI_LEGCTLSTS = 4;
constexpr u32 XHCI_LEGCTLSTS_KEEP = 0x000e1fee;   // everything but the SMI enables
constexpr u32 XHCI_LEGCTLSTS_EVENTS = 0xe0000000;  // their status bits, written to clear
constexpr unsigned XHCI_HANDOFF_LIMIT_US = 1000000;
constexpr unsigned XHCI_READY_LIMIT_US = 5000000;
constexpr unsigned XHCI_HALT_LIMIT_US = 32000;

// The offset of the legacy-support capability in the register space, or 0 when there is
// none (an all-ones read counts as none: the controller does not answer).
unsigned xhci_find_legacy_cap(void __iomem* base, resource_size_t len)
{
    u32 params = ioread32(reg_at(base, XHCI_HCCPARAMS1));
    if (params == 0xffffffff || !(params >> 16))
        return 0;
    unsigned long offset = (params >> 16) * 4ul;
    for (;;) {
        // A pointer past the mapping is a broken list; the caller reports the offset itself.
        if (offset + 4 > len)
            return unsigned(offset);
        u32 val = ioread32(reg_at(base, unsigned(offset)));
        if (val == 0xffffffff)
            return 0;
        if (offset && u8(val) == XHCI_CAP_ID_LEGACY)
            return unsigned(offset);
        unsigned next = (val >> 8) & 0xff;
        if (!next)
            return 0;
        offset += next * 4ul;
    }
}

// A controller whose firmware never lets go, or that has no working handshake: both ids
// take ownership by writing it.
bool xhci_forced_ownership(const pci_dev* pdev)
{
    return (pdev->vendor == 0x104c && pdev->device == 0x8241) || (pdev->vendor == 0x1912 && pdev->device == 0x0014);
}

void handoff_xhci(pci_dev* pdev)
{
    if (!mmio_enabled(pdev))
        return;
    resource_size_t len = pci_resource_len(pdev, 0);
    void __iomem* base = ioremap(static_cast<unsigned long>(pci_resource_start(pdev, 0)), size_t(len));
    if (!base)
        return;
    unsigned ext = xhci_find_legacy_cap(base, len);
    if (ext) {
        if (ext + 4 > len) {
            dev_warn(&pdev->dev, "xHCI controller failing to respond");
            iounmap(base);
            return;
        }
        void __iomem* legsup = reg_at(base, ext);
        u32 val = ioread32(legsup);
        if (xhci_forced_ownership(pdev)) {
            iowrite32((val | XHCI_LEGSUP_OS) & ~XHCI_LEGSUP_BIOS, legsup);
        } else if (val & XHCI_LEGSUP_BIOS) {
            iowrite32(val | XHCI_LEGSUP_OS, legsup);
            if (poll_register(legsup, XHCI_LEGSUP_BIOS, 0, 10, XHCI_HANDOFF_LIMIT_US)) {
                dev_warn(&pdev->dev, "xHCI BIOS handoff failed (BIOS bug ?) %08x\n", val);
                iowrite32(val & ~XHCI_LEGSUP_BIOS, legsup);
            }
        }
        // The legacy control dword lies beyond the capability's first dword; a capability
        // found at the very end of the mapping has none to write.
        if (ext + XHCI_LEGCTLSTS + 4 <= len) {
            void __iomem* ctl = reg_at(base, ext + XHCI_LEGCTLSTS);
            iowrite32((ioread32(ctl) & XHCI_LEGCTLSTS_KEEP) | XHCI_LEGCTLSTS_EVENTS, ctl);
        }
    }
    if (pdev->vendor == 0x8086)
        usb_enable_intel_xhci_ports(pdev);
    void __iomem* op = reg_at(base, ioread8(base));
    void __iomem* sts = reg_at(op, XHCI_USBSTS);
    if (poll_register(sts, XHCI_USBSTS_CNR, 0, 10, XHCI_READY_LIMIT_US))
        dev_warn(&pdev->dev, "xHCI HW not ready after 5 sec (HC bug?) status = 0x%x\n", ioread32(sts));
    void __iomem* cmd = reg_at(op, XHCI_USBCMD);
    iowrite32(ioread32(cmd) & ~XHCI_USBCMD_OFF, cmd);
    if (poll_register(sts, XHCI_USBSTS_HALTED, XHCI_USBSTS_HALTED, 125, XHCI_HALT_LIMIT_US))
        dev_warn(&pdev->dev, "xHCI HW did not halt within %d usec status = 0x%x\n", int(XHCI_HALT_LIMIT_US),
                 ioread32(sts));
    iounmap(base);
}

// ---- AMD chipset ----

struct revision_span {
    u8 first, last;
    amd_sb_generation gen;
};

amd_sb_generation generation_of(u8 rev, const revision_span* spans, int n)
{
    for (int i = 0; i < n; i++)
        if (rev >= spans[i].first && rev <= spans[i].last)
            return spans[i].gen;
    return amd_sb_generation::unknown;
}

// Probes the chipset once; every later caller only counts itself as a user.
void usb_amd_find_chipset_info()
{
    {
        spin_lock_irqsave_guard g(&usb_amd_lock);
        if (amd_chipset.probe_count > 0) {
            amd_chipset.probe_count++;
            return;
        }
    }
    usb_amd_chipset info = {};
    static constexpr revision_span ati_spans[] = {
        {0x10, 0x1f, amd_sb_generation::sb600},
        {0x30, 0x3f, amd_sb_generation::sb700},
        {0x40, 0x4f, amd_sb_generation::sb800},
    };
    static constexpr revision_span amd_spans[] = {
        {0x11, 0x14, amd_sb_generation::hudson2},
        {0x15, 0x18, amd_sb_generation::bolton},
        {0x39, 0x3a, amd_sb_generation::yangtze},
    };
    if ((info.smbus_dev = pci_get_device(0x1002, 0x4385, nullptr))) {
        info.sb_revision = info.smbus_dev->revision;
        info.sb_generation = generation_of(info.sb_revision, ati_spans, 3);
    } else if ((info.smbus_dev = pci_get_device(0x1022, 0x780b, nullptr))) {
        info.sb_revision = info.smbus_dev->revision;
        info.sb_generation = generation_of(info.sb_revision, amd_spans, 3);
    } else if ((info.smbus_dev = pci_get_device(0x1022, 0x145c, nullptr))) {
        info.sb_revision = info.smbus_dev->revision;
        info.sb_generation = amd_sb_generation::taishan;
    }
    if (info.smbus_dev) {
        switch (info.sb_generation) {
        case amd_sb_generation::sb800:
        case amd_sb_generation::hudson2:
        case amd_sb_generation::bolton:
            info.need_pll_quirk = true;
            break;
        case amd_sb_generation::sb700:
            info.need_pll_quirk = info.sb_revision <= 0x3b;
            break;
        default:
            info.need_pll_quirk = false;
            break;
        }
        if (!info.need_pll_quirk) {
            pci_dev_put(info.smbus_dev);
            info.smbus_dev = nullptr;
        } else {
            static constexpr struct {
                u16 device;
                int type;
            } north_bridges[] = {{0x9601, 1}, {0x1510, 2}, {0x9600, 3}};
            for (const auto& nb : north_bridges) {
                if ((info.nb_dev = pci_get_device(0x1022, nb.device, nullptr))) {
                    info.nb_type = nb.type;
                    break;
                }
            }
            printk(KERN_DEBUG "QUIRK: Enable AMD PLL fix\n");
        }
    }

    spin_lock_irqsave_guard g(&usb_amd_lock);
    if (amd_chipset.probe_count > 0) {
        // Another prober committed first: count this caller and drop the spare references.
        amd_chipset.probe_count++;
        g.unlock();
        pci_dev_put(info.nb_dev);
        pci_dev_put(info.smbus_dev);
        return;
    }
    info.probe_count = 1;
    amd_chipset = info;
}

bool pll_family(const usb_amd_chipset& c)
{
    return c.sb_generation == amd_sb_generation::sb800 || c.sb_generation == amd_sb_generation::hudson2 ||
           c.sb_generation == amd_sb_generation::bolton;
}

// The alternate-bus register window's port, selected for the PLL registers; 0 when the
// chipset has none.
unsigned long amd_alt_window(const usb_amd_chipset& c)
{
    unsigned long addr;
    if (pll_family(c)) {
        port_out8(0xe0, 0xcd6);
        udelay(1);
        u8 low = port_in8(0xcd7);
        udelay(1);
        port_out8(0xe1, 0xcd6);
        udelay(1);
        u8 high = port_in8(0xcd7);
        udelay(1);
        addr = unsigned(high) << 8 | low;
    } else if (c.sb_generation == amd_sb_generation::sb700 && c.sb_revision <= 0x3b) {
        u32 a = 0;
        pci_read_config_dword(c.smbus_dev, 0xf0, &a);
        addr = a;
    } else {
        return 0;
    }
    port_out32(0x30, addr);
    port_out32(0x40, addr + 4);
    return addr;
}

void usb_amd_quirk_pll(bool disable)
{
    spin_lock_irqsave_guard g(&usb_amd_lock);
    usb_amd_chipset& c = amd_chipset;
    if (disable) {
        if (++c.isoc_reqs > 1)
            return;
    } else {
        if (--c.isoc_reqs > 0)
            return;
    }
    unsigned long addr = amd_alt_window(c);
    if (!addr)
        return;
    port_out32(0x34, addr);
    u32 val = port_in32(addr + 4);
    if (disable)
        val = (val & ~0x08u) | 0x10u | 0x200u;
    else
        val = (val | 0x08u) & ~(0x10u | 0x200u);
    port_out32(val, addr + 4);

    if (!c.nb_dev)
        return;
    u32 bit = disable ? 0 : 1;
    if (c.nb_type == 1 || c.nb_type == 3) {
        pci_write_config_dword(c.nb_dev, 0xe0, 0x10040);
        pci_read_config_dword(c.nb_dev, 0xe4, &val);
        val &= ~(0x1u | 0x8u | 0x10u | 0x200u | 0x1000u);
        val |= bit | bit << 3 | bit << 12;
        val |= (bit ^ 1) << 4 | (bit ^ 1) << 9;
        pci_write_config_dword(c.nb_dev, 0xe4, val);
        pci_write_config_dword(c.nb_dev, 0xe0, 0x10002);
        pci_read_config_dword(c.nb_dev, 0xe4, &val);
        val = (val & ~0x100u) | bit << 8;
        pci_write_config_dword(c.nb_dev, 0xe4, val);
    } else if (c.nb_type == 2) {
        static constexpr u32 indexes[] = {0x1100012, 0x1100013};
        for (u32 index : indexes) {
            pci_write_config_dword(c.nb_dev, 0xe0, index);
            pci_read_config_dword(c.nb_dev, 0xe4, &val);
            val = disable ? val & ~0x1f80u : val | 0x1f80u;
            pci_write_config_dword(c.nb_dev, 0xe4, val);
        }
    }
}

// ---- ASMedia ----

constexpr int ASMT_DATA_WRITE0 = 0xf8;
constexpr int ASMT_DATA_WRITE1 = 0xfc;
constexpr int ASMT_CONTROL = 0xe0;
constexpr u8 ASMT_CONTROL_GO = 0x02;
constexpr int ASMT_READY_TRIES = 1000;

int usb_asmedia_wait_write(pci_dev* pdev)
{
    for (int i = 0; i < ASMT_READY_TRIES; i++) {
        u8 v = 0;
        if (pci_read_config_byte(pdev, ASMT_CONTROL, &v) || v == 0xff) {
            dev_err(&pdev->dev, "%s: check_ready ERROR", "usb_asmedia_wait_write");
            return -EIO;
        }
        if (!(v & ASMT_CONTROL_GO))
            return 0;
        udelay(50);
    }
    dev_warn(&pdev->dev, "%s: check_write_ready timeout", "usb_asmedia_wait_write");
    return -ETIMEDOUT;
}

}  // namespace

// ---- exported operations ----

bool usb_amd_hang_symptom_quirk(pci_dev* pdev)
{
    usb_amd_find_chipset_info();
    spin_lock_irqsave_guard g(&usb_amd_lock);
    amd_sb_generation gen = amd_chipset.sb_generation;
    u8 rev = amd_chipset.sb_revision;
    return gen == amd_sb_generation::sb600 || (gen == amd_sb_generation::sb700 && (rev == 0x3a || rev == 0x3b));
}
EXPORT_SYMBOL_GPL(usb_amd_hang_symptom_quirk);

bool usb_amd_prefetch_quirk()
{
    usb_amd_find_chipset_info();
    spin_lock_irqsave_guard g(&usb_amd_lock);
    return amd_chipset.sb_generation == amd_sb_generation::sb800;
}
EXPORT_SYMBOL_GPL(usb_amd_prefetch_quirk);

bool usb_hcd_amd_remote_wakeup_quirk(pci_dev* pdev)
{
    usb_amd_find_chipset_info();
    spin_lock_irqsave_guard g(&usb_amd_lock);
    amd_sb_generation gen = amd_chipset.sb_generation;
    return gen == amd_sb_generation::yangtze || gen == amd_sb_generation::taishan;
}
EXPORT_SYMBOL_GPL(usb_hcd_amd_remote_wakeup_quirk);

bool usb_amd_quirk_pll_check()
{
    usb_amd_find_chipset_info();
    spin_lock_irqsave_guard g(&usb_amd_lock);
    return amd_chipset.need_pll_quirk;
}
EXPORT_SYMBOL_GPL(usb_amd_quirk_pll_check);

void usb_amd_quirk_pll_disable() { usb_amd_quirk_pll(true); }
EXPORT_SYMBOL_GPL(usb_amd_quirk_pll_disable);

void usb_amd_quirk_pll_enable() { usb_amd_quirk_pll(false); }
EXPORT_SYMBOL_GPL(usb_amd_quirk_pll_enable);

void usb_amd_dev_put()
{
    spin_lock_irqsave_guard g(&usb_amd_lock);
    if (amd_chipset.probe_count > 0)
        amd_chipset.probe_count--;
    if (amd_chipset.probe_count > 0)
        return;
    pci_dev* nb = amd_chipset.nb_dev;
    pci_dev* smbus = amd_chipset.smbus_dev;
    amd_chipset = {};
    g.unlock();
    pci_dev_put(nb);
    pci_dev_put(smbus);
}
EXPORT_SYMBOL_GPL(usb_amd_dev_put);

void sb800_prefetch(pci_dev* dev, bool on)
{
    u16 misc = 0;
    pci_read_config_word(dev, 0x50, &misc);
    misc = on ? u16(misc | 0x0300) : u16(misc & ~0x0300);
    pci_write_config_word(dev, 0x50, misc);
}
EXPORT_SYMBOL_GPL(sb800_prefetch);

bool usb_amd_pt_check_port(pci_dev* dev, int port)
{
    // The signature the controller answers at its first four registers.
    static constexpr u8 signature[] = {0x78, 0x56, 0x34, 0x12};
    for (int i = 0; i < 4; i++) {
        u8 v = 0;
        pci_write_config_word(dev, 0xe8, u16(0xa520 + i));
        pci_read_config_byte(dev, 0xe4, &v);
        if (v != signature[i])
            return false;
    }
    u16 reg;
    int shift;
    switch (dev->device) {
    case 0x43b9:
    case 0x43ba:
        reg = port > 6 ? 0xb522 : 0xb521;
        shift = port > 6 ? port - 7 : port + 1;
        break;
    case 0x43bb:
        reg = port > 2 ? 0xd521 : 0xd520;
        shift = port > 2 ? port - 3 : port + 5;
        break;
    case 0x43bc:
        reg = port > 3 ? 0xd523 : 0xd522;
        shift = port > 3 ? port - 4 : port + 4;
        break;
    default:
        return false;
    }
    // A port number below the register's first bit is none of its ports.
    if (shift < 0 || shift > 31)
        return false;
    u8 v = 0;
    pci_write_config_word(dev, 0xe8, reg);
    pci_read_config_byte(dev, 0xe4, &v);
    return !(v & (1u << shift));
}
EXPORT_SYMBOL_GPL(usb_amd_pt_check_port);

void usb_asmedia_modifyflowcontrol(pci_dev* pdev)
{
    if (usb_asmedia_wait_write(pdev))
        return;
    pci_write_config_dword(pdev, ASMT_DATA_WRITE0, 0x10423);  // write-register command
    pci_write_config_dword(pdev, ASMT_DATA_WRITE1, 0xfa30);   // the flow-control register
    pci_write_config_byte(pdev, ASMT_CONTROL, ASMT_CONTROL_GO);
    if (usb_asmedia_wait_write(pdev))
        return;
    pci_write_config_dword(pdev, ASMT_DATA_WRITE0, 0xba);
    pci_write_config_dword(pdev, ASMT_DATA_WRITE1, 0);
    pci_write_config_byte(pdev, ASMT_CONTROL, ASMT_CONTROL_GO);
}
EXPORT_SYMBOL_GPL(usb_asmedia_modifyflowcontrol);

void usb_enable_intel_xhci_ports(pci_dev* xhci_pdev)
{
    // This laptop's firmware routes the ports itself and breaks when they are moved.
    if (xhci_pdev->subsystem_vendor == 0x104d && xhci_pdev->subsystem_device == 0x90a8)
        return;
    // Without an Intel EHCI controller there is no companion to take the ports from.
    bool ehci_found = false;
    for (pci_dev* p = pci_get_class(CLASS_EHCI, nullptr); p; p = pci_get_class(CLASS_EHCI, p)) {
        if (p->vendor == 0x8086) {
            ehci_found = true;
            pci_dev_put(p);
            break;
        }
    }
    if (!ehci_found)
        return;
    u32 mask = 0;
    pci_read_config_dword(xhci_pdev, 0xdc, &mask);
    pci_write_config_dword(xhci_pdev, 0xd8, mask);
    pci_read_config_dword(xhci_pdev, 0xd8, &mask);
    dev_dbg(&xhci_pdev->dev, "USB 3.0 ports enabled: %08x\n", mask);
    pci_read_config_dword(xhci_pdev, 0xd4, &mask);
    pci_write_config_dword(xhci_pdev, 0xd0, mask);
    pci_read_config_dword(xhci_pdev, 0xd0, &mask);
    dev_dbg(&xhci_pdev->dev, "USB 2.0 ports switched to xHCI: %08x\n", mask);
}
EXPORT_SYMBOL_GPL(usb_enable_intel_xhci_ports);

void usb_disable_xhci_ports(pci_dev* xhci_pdev)
{
    pci_write_config_dword(xhci_pdev, 0xd8, 0);
    pci_write_config_dword(xhci_pdev, 0xd0, 0);
}
EXPORT_SYMBOL_GPL(usb_disable_xhci_ports);

void uhci_reset_hc(pci_dev* pdev, unsigned long base)
{
    // Legacy interrupts off and the sticky statuses cleared before the controller is reset,
    // so that the firmware's handler does not see the reset.
    pci_write_config_word(pdev, UHCI_USBLEGSUP, UHCI_USBLEGSUP_DEFAULT);
    port_out16(UHCI_USBCMD_HCRESET, base + UHCI_USBCMD);
    udelay(5);
    if (port_in16(base + UHCI_USBCMD) & UHCI_USBCMD_HCRESET)
        dev_warn(&pdev->dev, "HCRESET not completed yet!\n");
    port_out16(0, base + UHCI_USBINTR);
    port_out16(0, base + UHCI_USBCMD);
}
EXPORT_SYMBOL_GPL(uhci_reset_hc);

int uhci_check_and_reset_hc(pci_dev* pdev, unsigned long base)
{
    u16 legsup = 0;
    pci_read_config_word(pdev, UHCI_USBLEGSUP, &legsup);
    if (legsup & UHCI_USBLEGSUP_ANY)
        goto reset;
    // Idle means: stopped, configured, in global suspend; only the resume interrupt on.
    if ((port_in16(base + UHCI_USBCMD) & (UHCI_USBCMD_RUN | UHCI_USBCMD_CONFIGURE | UHCI_USBCMD_EGSM)) !=
        (UHCI_USBCMD_CONFIGURE | UHCI_USBCMD_EGSM))
        goto reset;
    if (port_in16(base + UHCI_USBINTR) & ~UHCI_USBINTR_RESUME)
        goto reset;
    return 0;
reset:
    uhci_reset_hc(pdev, base);
    return 1;
}
EXPORT_SYMBOL_GPL(uhci_check_and_reset_hc);

void usb_controller_handoff(pci_dev* pdev)
{
    // These controllers are ours from the start and do not take the hand-off's writes.
    if (pdev->vendor == 0x184e)
        return;
    u32 cls = pdev->class_code;
    if (cls != CLASS_UHCI && cls != CLASS_OHCI && cls != CLASS_EHCI && cls != CLASS_XHCI)
        return;
    if (pci_enable_device(pdev) < 0) {
        dev_warn(&pdev->dev, "Can't enable PCI device, BIOS handoff failed.\n");
        return;
    }
    switch (cls) {
    case CLASS_UHCI:
        handoff_uhci(pdev);
        break;
    case CLASS_OHCI:
        handoff_ohci(pdev);
        break;
    case CLASS_EHCI:
        handoff_ehci(pdev);
        break;
    default:
        handoff_xhci(pdev);
        break;
    }
    pci_disable_device(pdev);
}

PCI_FIXUP_RECORD(final, usb_controller_handoff_record, PCI_FIXUP_ANY_ID, PCI_FIXUP_ANY_ID, 0x0c03, 8,
                 usb_controller_handoff);

}  // namespace varnu
