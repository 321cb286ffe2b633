// Quirk hooks of chipsets: registers of north and south bridges the firmware left wrong, the
// legacy I/O regions south bridges decode behind their functions, and the chipset problems
// that drivers doing peer-to-peer DMA look up in `pci_pci_problems`.
//
// The chipset state below is written at scan time, which handles one function at a time, and
// so has no lock. Problem bits are only ever set.
#include <asm/delay.h>
#include <asm/io.h>
#include <varnu/device.h>
#include <varnu/io.h>
#include <varnu/isa_dma.h>
#include <varnu/ioport.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/printk.h>

#include "quirk_hooks.h"

namespace varnu {

namespace cfg = pcicfg;

u32 pci_pci_problems;
bool smbus_hidden_by_board;
void __iomem* ich6_rcba_mapping;
int via_vlink_dev_lo = -1;
int via_vlink_dev_hi = 18;

namespace {

// A region a south bridge decodes at the base in its register `where`, made a resource of the
// function so that nothing else is placed over it.
void legacy_io_claim(pci_dev* dev, int where, unsigned size, int idx, const char* name)
{
    u32 base = quirk_read16(dev, where) & ~(size - 1);
    if (!base)
        return;
    resource& r = dev->resource[idx];
    r.name = pci_name(dev);
    r.flags = IORESOURCE_IO;
    pci_bus_addr_range region = {base, base + size - 1};
    pcibios_bus_to_resource(dev->bus, &r, &region);
    if (!pci_claim_resource(dev, idx))
        dev_info(&dev->dev, "quirk: %pR claimed by %s\n", &r, name);
}

// The decoder ignores the address bits of its mask: from the largest size down, halve while
// the half's bit is not one the mask ignores.
u32 region_size(u32 size, u32 mask)
{
    while ((mask & (size / 2)) != size / 2)
        size /= 2;
    return size;
}

void piix4_io_print(pci_dev* dev, const char* name, int where, u32 enable)
{
    u32 devres = quirk_read32(dev, where);
    if ((devres & enable) != enable)
        return;
    u32 mask = (devres >> 16) & 0xf;
    u32 size = region_size(16, mask);
    u32 base = (devres & 0xffff) & ~(size - 1);
    dev_info(&dev->dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

void piix4_mem_print(pci_dev* dev, const char* name, int where)
{
    u32 devres = quirk_read32(dev, where);
    if (!(devres & 0x80))
        return;
    u32 mask = (devres & 0x3f) << 16;
    u32 size = region_size(0x800000, mask);
    u32 base = (devres & 0xffff0000) & ~(size - 1);
    dev_info(&dev->dev, "%s MMIO at %04x-%04x\n", name, base, base + size - 1);
}

enum class ich6_decode : u8 { fixed, dynamic };

void ich6_generic_print(pci_dev* dev, int where, const char* name, ich6_decode kind)
{
    u32 val = quirk_read32(dev, where);
    if (!(val & 1))
        return;
    u32 size = kind == ich6_decode::dynamic ? 16 : 128;
    u32 base = (val & 0xfffc) & ~(size - 1);
    dev_info(&dev->dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

void ich7_generic_print(pci_dev* dev, int where, const char* name)
{
    u32 val = quirk_read32(dev, where);
    if (!(val & 1))
        return;
    u32 base = val & 0xfffc;
    u32 mask = ((val >> 16) & 0xfc) | 3;
    dev_info(&dev->dev, "%s PIO at %04x (mask %04x)\n", name, base, mask);
}

void ich6_acpi_gpio(pci_dev* dev)
{
    if (quirk_read8(dev, 0x44) & 0x80)
        legacy_io_claim(dev, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH6 ACPI/GPIO/TCO");
    if (quirk_read8(dev, 0x4c) & 0x10)
        legacy_io_claim(dev, 0x48, 64, PCI_BRIDGE_RESOURCES + 1, "ICH6 GPIO");
}

// Raises one problem bit, logging once per bit however many matching devices there are.
void problem_once(pci_dev* dev, u32 bit, u32 also, const char* msg)
{
    if (pci_pci_problems & bit)
        return;
    dev_info(&dev->dev, "%s", msg);
    pci_pci_problems |= bit | also;
}

constexpr char LIMITING[] = "Limiting direct PCI/PCI transfers\n";

}  // namespace

// ---- 6. chipset registers ----

void quirk_via_latency(pci_dev* dev)
{
    // The affected south bridges, by revision: 686B, else 8231.
    pci_dev* p = pci_get_device(0x1106, 0x0686, nullptr);
    bool affected = false;
    if (p) {
        affected = p->revision >= 0x40 && p->revision <= 0x42;
    } else {
        p = pci_get_device(0x1106, 0x8231, nullptr);
        affected = p && p->revision >= 0x10 && p->revision <= 0x12;
    }
    if (affected) {
        u8 busarb = quirk_read8(dev, 0x76);
        busarb = (busarb & ~0x20) | 0x10;
        pci_write_config_byte(dev, 0x76, busarb);
        dev_info(&dev->dev, "Applying VIA southbridge workaround\n");
    }
    pci_dev_put(p);
}

void quirk_via_cx700_caching(pci_dev* dev)
{
    pci_dev* other = pci_get_device(0x1106, 0x3104, nullptr);
    if (!other)
        return;
    pci_dev_put(other);
    u8 b = quirk_read8(dev, 0x76);
    if (b & 0x40) {
        pci_write_config_byte(dev, 0x76, b & ~0x40);
        dev_info(&dev->dev, "Disabling VIA CX700 PCI parking\n");
    }
    if (quirk_read8(dev, 0x72)) {
        pci_write_config_byte(dev, 0x72, 0);
        pci_write_config_byte(dev, 0x75, 1);
        pci_write_config_byte(dev, 0x77, 0);
        dev_info(&dev->dev, "Disabling VIA CX700 PCI caching\n");
    }
}

void quirk_via_vlink_range(pci_dev* dev)
{
    switch (dev->device) {
    case 0x0686:
        via_vlink_dev_lo = via_vlink_dev_hi = int(PCI_SLOT(dev->devfn));
        break;
    case 0x8231:
    case 0x3074:
    case 0x3109:
    case 0x3147:
        via_vlink_dev_lo = 17;
        break;
    case 0x3177:
        via_vlink_dev_lo = 16;
        break;
    case 0x3227:
    case 0x3337:
        via_vlink_dev_lo = 15;
        break;
    }
}

void quirk_via_vlink_irq(pci_dev* dev)
{
    if (via_vlink_dev_lo == -1 || dev->irq < 1 || dev->irq > 15)
        return;
    if (!dev->bus || dev->bus->number != 0)
        return;
    int slot = int(PCI_SLOT(dev->devfn));
    if (slot < via_vlink_dev_lo || slot > via_vlink_dev_hi)
        return;
    u8 line = quirk_read8(dev, cfg::interrupt_line);
    if (line != dev->irq) {
        dev_info(&dev->dev, "VIA VLink IRQ fixup, from %d to %d\n", line, int(dev->irq));
        udelay(15);  // the bridge must see the line settle before the new value
        pci_write_config_byte(dev, cfg::interrupt_line, u8(dev->irq));
    }
}

void quirk_via_sci_irq(pci_dev* dev)
{
    u8 irq = quirk_read8(dev, 0x42) & 0x0f;
    if (irq && irq != 2)
        dev->irq = irq;
}

void quirk_mediagx_disconnect(pci_dev* dev)
{
    u8 reg = quirk_read8(dev, 0x41);
    if (reg & 2) {
        reg &= ~2;
        dev_info(&dev->dev, "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x%02x)\n", reg);
        pci_write_config_byte(dev, 0x41, reg);
    }
}

void quirk_piix3_passive_release(pci_dev* dev)
{
    for (pci_dev* isa = pci_get_device(0x8086, 0x7000, nullptr); isa; isa = pci_get_device(0x8086, 0x7000, isa)) {
        u8 dlc = quirk_read8(isa, 0x82);
        if (!(dlc & 2)) {
            dev_info(&isa->dev, "PIIX3: Enabling Passive Release\n");
            pci_write_config_byte(isa, 0x82, dlc | 2);
        }
    }
}

void quirk_mch_overflow_device(pci_dev* dev)
{
    u8 reg;
    if (pci_read_config_byte(dev, 0xf4, &reg) == 0 && !(reg & 0x02)) {
        dev_info(&dev->dev, "Enabling MCH 'Overflow' Device\n");
        pci_write_config_byte(dev, 0xf4, reg | 0x02);
    }
}

void quirk_tigerpoint_bm_sts(pci_dev* dev)
{
    u32 pmbase = quirk_read32(dev, 0x40) & 0xff80;
    void __iomem* port = ioport_map(pmbase, 2);
    // Bus-master status left set stops the processor entering its deeper idle states.
    if (ioread16(port) & 0x0010) {
        dev_info(&dev->dev, "[Firmware Bug]: TigerPoint LPC.BM_STS cleared\n");
        iowrite16(0x0010, port);
    }
    ioport_unmap(port);
}

void quirk_sis_96x_smbus(pci_dev* dev)
{
    u8 val = quirk_read8(dev, 0x77);
    if (val & 0x10) {
        dev_info(&dev->dev, "Enabling SiS 96x SMBus\n");
        pci_write_config_byte(dev, 0x77, val & ~0x10);
    }
}

namespace {

struct smbus_board {
    u16 subsystem_vendor;
    u16 bridge;
    u16 subsystem_device;
};

// Boards whose firmware hides the SMBus controller, by the host bridge's subsystem.
constexpr smbus_board smbus_hiding_boards[] = {
    {0x1043, 0x1a30, 0x1626}, {0x1043, 0x1a30, 0x8025}, {0x1043, 0x1a30, 0x8070}, {0x1043, 0x1a30, 0x8088},
    {0x1043, 0x2530, 0x8030}, {0x1043, 0x254c, 0x80c9}, {0x1043, 0x255d, 0x8070}, {0x1043, 0x2560, 0x8093},
    {0x1043, 0x2560, 0x80b1}, {0x1043, 0x2560, 0x80b2}, {0x1043, 0x2570, 0x80f2}, {0x1043, 0x2590, 0x1882},
    {0x1043, 0x2590, 0x1977}, {0x1043, 0x3340, 0x184b}, {0x1043, 0x3340, 0x186a}, {0x1043, 0x3580, 0x1751},
    {0x1043, 0x3580, 0x1821}, {0x1043, 0x3580, 0x1897}, {0x103c, 0x3340, 0x088c}, {0x103c, 0x3340, 0x0890},
    {0x103c, 0x2570, 0x006a}, {0x103c, 0x2570, 0x12bc}, {0x103c, 0x2570, 0x12bd}, {0x103c, 0x2578, 0x12bf},
    {0x144d, 0x3340, 0xc00c}, {0x0e11, 0x3340, 0x0058}, {0x0e11, 0x7123, 0xb16c}, {0x0e11, 0x24c2, 0x00b8},
    {0x0e11, 0x24c2, 0x00b9}, {0x0e11, 0x24c2, 0x00ba}, {0x0e11, 0x1132, 0x001a},
};

}  // namespace

void quirk_smbus_hiding_host_bridge(pci_dev* dev)
{
    for (const smbus_board& b : smbus_hiding_boards)
        if (b.subsystem_vendor == dev->subsystem_vendor && b.bridge == dev->device &&
            b.subsystem_device == dev->subsystem_device)
            smbus_hidden_by_board = true;
}

namespace {

// Clears the hiding bits of a register and reads it back: firmware on some boards sets them
// again at once.
void unhide(pci_dev* dev, int where, int size, u32 bits, const char* still_hidden, const char* enabled)
{
    u32 v = size == 1 ? quirk_read8(dev, where) : quirk_read16(dev, where);
    if (!(v & bits))
        return;
    if (size == 1)
        pci_write_config_byte(dev, where, u8(v & ~bits));
    else
        pci_write_config_word(dev, where, u16(v & ~bits));
    v = size == 1 ? quirk_read8(dev, where) : quirk_read16(dev, where);
    if (v & bits)
        dev_info(&dev->dev, still_hidden, v);
    else
        dev_info(&dev->dev, "%s", enabled);
}

}  // namespace

void quirk_i801_smbus_unhide(pci_dev* dev)
{
    if (smbus_hidden_by_board)
        unhide(dev, 0xf2, 2, 0x8, "i801 SMBus device continues to play 'hide and seek'! 0x%x\n",
               "Enabled i801 SMBus device\n");
}

void quirk_ich6_smbus_suspend(pci_dev* dev)
{
    if (!smbus_hidden_by_board)
        return;
    // A mapping still held is a resume that never came: keep it rather than leak it.
    if (ich6_rcba_mapping)
        return;
    u32 rcba = quirk_read32(dev, 0xf0);
    ich6_rcba_mapping = ioremap(rcba & 0xffffc000, 0x4000);
}

void quirk_ich6_smbus_resume_early(pci_dev* dev)
{
    if (!smbus_hidden_by_board || !ich6_rcba_mapping)
        return;
    u8 __iomem* fd = static_cast<u8 __iomem*>(ich6_rcba_mapping) + 0x3418;
    iowrite32(ioread32(fd) & ~0x8u, fd);
}

void quirk_ich6_smbus_resume(pci_dev* dev)
{
    if (!smbus_hidden_by_board || !ich6_rcba_mapping)
        return;
    iounmap(ich6_rcba_mapping);
    ich6_rcba_mapping = nullptr;
    dev_info(&dev->dev, "Enabled ICH6/i801 SMBus device\n");
}

void quirk_ich6_smbus_unhide(pci_dev* dev)
{
    quirk_ich6_smbus_suspend(dev);
    quirk_ich6_smbus_resume_early(dev);
    quirk_ich6_smbus_resume(dev);
}

void quirk_asus_ac97_unhide(pci_dev* dev)
{
    if (dev->subsystem_vendor == 0x1043)
        unhide(dev, 0x50, 1, 0xc0, "Onboard AC97/MC97 devices continue to play 'hide and seek'! 0x%x\n",
               "Enabled onboard AC97/MC97 devices\n");
}

// ---- 7. legacy I/O regions of south bridges ----

void quirk_ali7101_regions(pci_dev* dev)
{
    legacy_io_claim(dev, 0xe0, 64, PCI_BRIDGE_RESOURCES, "ali7101 ACPI");
    legacy_io_claim(dev, 0xe2, 32, PCI_BRIDGE_RESOURCES + 1, "ali7101 SMB");
}

void quirk_vt8235_regions(pci_dev* dev)
{
    legacy_io_claim(dev, 0x88, 128, PCI_BRIDGE_RESOURCES, "vt8235 PM");
    legacy_io_claim(dev, 0xd0, 16, PCI_BRIDGE_RESOURCES + 1, "vt8235 SMB");
}

void quirk_vt82c586_regions(pci_dev* dev)
{
    if (dev->revision & 0x10)
        legacy_io_claim(dev, 0x48, 256, PCI_BRIDGE_RESOURCES, "vt82c586 ACPI");
}

void quirk_vt82c686_regions(pci_dev* dev)
{
    quirk_vt82c586_regions(dev);
    legacy_io_claim(dev, 0x70, 128, PCI_BRIDGE_RESOURCES + 1, "vt82c686 HW-mon");
    legacy_io_claim(dev, 0x90, 16, PCI_BRIDGE_RESOURCES + 2, "vt82c686 SMB");
}

void quirk_ich4_regions(pci_dev* dev)
{
    if (quirk_read8(dev, 0x44) & 0x10)
        legacy_io_claim(dev, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH4 ACPI/GPIO/TCO");
    if (quirk_read8(dev, 0x5c) & 0x10)
        legacy_io_claim(dev, 0x58, 64, PCI_BRIDGE_RESOURCES + 1, "ICH4 GPIO");
}

void quirk_ich6_regions(pci_dev* dev)
{
    ich6_acpi_gpio(dev);
    ich6_generic_print(dev, 0x84, "LPC Generic IO decode 1", ich6_decode::fixed);
    ich6_generic_print(dev, 0x88, "LPC Generic IO decode 2", ich6_decode::dynamic);
}

void quirk_ich7_regions(pci_dev* dev)
{
    ich6_acpi_gpio(dev);
    ich7_generic_print(dev, 0x84, "ICH7 LPC Generic IO decode 1");
    ich7_generic_print(dev, 0x88, "ICH7 LPC Generic IO decode 2");
    ich7_generic_print(dev, 0x8c, "ICH7 LPC Generic IO decode 3");
    ich7_generic_print(dev, 0x90, "ICH7 LPC Generic IO decode 4");
}

void quirk_piix4_regions(pci_dev* dev)
{
    legacy_io_claim(dev, 0x40, 64, PCI_BRIDGE_RESOURCES, "PIIX4 ACPI");
    legacy_io_claim(dev, 0x90, 16, PCI_BRIDGE_RESOURCES + 1, "PIIX4 SMB");
    u32 res_a = quirk_read32(dev, 0x5c);
    piix4_io_print(dev, "PIIX4 devres B", 0x60, 0x600000);
    piix4_io_print(dev, "PIIX4 devres C", 0x64, 0x600000);
    if (res_a & (1u << 29)) {
        piix4_io_print(dev, "PIIX4 devres E", 0x68, 0x100000);
        piix4_mem_print(dev, "PIIX4 devres F", 0x6c);
    }
    if (res_a & (1u << 30)) {
        piix4_io_print(dev, "PIIX4 devres G", 0x70, 0x100000);
        piix4_mem_print(dev, "PIIX4 devres H", 0x74);
    }
    piix4_io_print(dev, "PIIX4 devres I", 0x78, 0x100000);
    piix4_io_print(dev, "PIIX4 devres J", 0x7c, 0x100000);
}

// ---- 8. chipset problem flags ----

void quirk_passive_release_fail(pci_dev* dev) { problem_once(dev, PCIPP_FAIL, 0, "Disabling direct PCI/PCI transfers\n"); }
void quirk_triton(pci_dev* dev) { problem_once(dev, PCIPP_TRITON, 0, LIMITING); }
void quirk_natoma(pci_dev* dev) { problem_once(dev, PCIPP_NATOMA, 0, LIMITING); }
void quirk_via_etbf(pci_dev* dev) { problem_once(dev, PCIPP_VIAETBF, 0, LIMITING); }
void quirk_vsfx(pci_dev* dev) { problem_once(dev, PCIPP_VSFX, 0, LIMITING); }
void quirk_alimagik(pci_dev* dev) { problem_once(dev, PCIPP_ALIMAGIK, PCIPP_TRITON, LIMITING); }

void quirk_amd_agp_erratum(pci_dev* dev)
{
    if (dev->revision == 0x13) {
        dev_info(&dev->dev, "Chipset erratum: Disabling direct PCI/AGP transfers\n");
        pci_pci_problems |= PCIAGP_FAIL;
    }
}

void quirk_isa_dma_hangs(pci_dev* dev)
{
    if (isa_dma_bridge_buggy)
        return;
    isa_dma_bridge_buggy = 1;
    dev_info(&dev->dev, "Activating ISA DMA hang workarounds\n");
}

}  // namespace varnu
