// Quirk hooks that correct what a function reports about itself: class codes and identities,
// resources and configuration size, power-management, reset and interrupt flags, DMA
// requester aliases, PCI Express attributes, and adapters the firmware left running.
//
// Hooks run in the scan, registration or enable path, one function at a time, and may sleep.
#include <asm/delay.h>
#include <asm/io.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/ioport.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/printk.h>
#include <varnu/slab.h>

#include "quirk_hooks.h"

namespace varnu {

namespace cfg = pcicfg;

namespace {

void class_override(pci_dev* dev, u32 cls, const char* fmt)
{
    u32 old = dev->class_code;
    dev->class_code = cls;
    dev_info(&dev->dev, fmt, old, cls);
}

// Re-reads the header type after a mode change that may have made the function
// multi-function.
void reread_header_type(pci_dev* dev)
{
    u8 hdr = quirk_read8(dev, cfg::header_type);
    dev->header_type = hdr & cfg::header_type_mask;
    dev->multifunction = hdr & cfg::header_type_mfd;
}

// A resource to be placed afresh: [0, size - 1], marked unset.
void resource_unset(pci_dev* dev, int idx, resource_size_t size)
{
    dev->resource[idx].start = 0;
    dev->resource[idx].end = size - 1;
    dev->resource[idx].flags |= IORESOURCE_UNSET;
}

}  // namespace

// ---- 1. class codes and identities ----

void quirk_ti_class_override(pci_dev* dev) { class_override(dev, 0x040000, "PCI class overridden (%#08x -> %#08x)\n"); }

void quirk_tw686x_class(pci_dev* dev) { class_override(dev, 0x048001, "TW686x PCI class overridden (%#08x -> %#08x)\n"); }

void quirk_synopsys_class_other(pci_dev* dev) { dev->class_code |= 0x088000; }

void quirk_eisa_bridge_class(pci_dev* dev) { dev->class_code = 0x060200; }

void quirk_ncr53c810_class(pci_dev* dev)
{
    if (dev->class_code)
        return;
    class_override(dev, 0x010000, "NCR 53c810 rev 1 PCI class overridden (%#08x -> %#08x)\n");
}

void quirk_dwc3_class(pci_dev* dev)
{
    class_override(dev, 0x0c03fe, "PCI class overridden (%#08x -> %#08x) so dwc3 driver can claim this instead of xhci\n");
}

void quirk_dwc3_class_synopsys(pci_dev* dev)
{
    static constexpr u16 ids[] = {0xabcd, 0xabce, 0xabcf};
    if (quirk_id_in(dev->device, ids))
        quirk_dwc3_class(dev);
}

void quirk_netmos_class(pci_dev* dev)
{
    static constexpr u16 ids[] = {0x9735, 0x9745, 0x9835, 0x9845, 0x9855};
    if (!quirk_id_in(dev->device, ids))
        return;
    // This IBM-branded card has its parallel port wired as a serial one.
    if (dev->device == 0x9835 && dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299)
        return;
    unsigned parallel = (dev->subsystem_device >> 4) & 0xf;
    unsigned serial = dev->subsystem_device & 0xf;
    if (!parallel)
        return;
    dev_info(&dev->dev, "Netmos %04x (%u parallel, %u serial); changing class SERIAL to OTHER (use parport_serial)\n",
             dev->device, parallel, serial);
    dev->class_code = 0x078000 | (dev->class_code & 0xff);
}

void quirk_via_vt82c598_id(pci_dev* dev)
{
    pci_write_config_byte(dev, 0xfc, 0);
    dev->device = quirk_read16(dev, cfg::device_id);
}

void quirk_sis_lpc_bridge(pci_dev* dev)
{
    // Bit 6 of 0x40 unhides the real device id of the south bridge behind this one.
    u8 enable = quirk_read8(dev, 0x40);
    pci_write_config_byte(dev, 0x40, enable | 0x40);
    u16 id = quirk_read16(dev, cfg::device_id);
    if ((id & 0xfff0) == 0x0960 || id == 0x0018) {
        dev->device = id;
        quirk_sis_96x_smbus(dev);
        return;
    }
    pci_write_config_byte(dev, 0x40, enable);
}

void quirk_jmicron_sata_mode(pci_dev* dev)
{
    if (PCI_FUNC(dev->devfn) != 0)
        return;
    u32 conf1 = quirk_read32(dev, 0x40) & ~0x00cff302u;
    u32 conf5 = quirk_read32(dev, 0x80) & ~0x01000000u;
    switch (dev->device) {
    case 0x2360:
    case 0x2362:
    case 0x2364:
        conf1 |= 0x0002a100;  // SATA on function 0, IDE on function 1
        break;
    case 0x2365:
    case 0x2366:
        conf5 |= 0x01000000;
        conf1 |= 0x00c2a1b3;
        break;
    case 0x2361:
    case 0x2363:
    case 0x2369:
        conf1 |= 0x00c2a1b3;
        break;
    case 0x2368:
        conf1 |= 0x00c00000;
        break;
    }
    pci_write_config_dword(dev, 0x40, conf1);
    pci_write_config_dword(dev, 0x80, conf5);
    reread_header_type(dev);
    dev->class_code = quirk_read32(dev, cfg::class_revision) >> 8;
}

void quirk_amd_sata_ahci(pci_dev* dev)
{
    if (quirk_read8(dev, cfg::class_device) != 0x01)
        return;
    // Bit 0 of 0x40 unlocks the class registers.
    u8 tmp = quirk_read8(dev, 0x40);
    pci_write_config_byte(dev, 0x40, tmp | 1);
    pci_write_config_byte(dev, cfg::class_prog, 0x01);
    pci_write_config_byte(dev, cfg::class_device, 0x06);
    pci_write_config_byte(dev, 0x40, tmp);
    dev->class_code = 0x010601;
    dev_info(&dev->dev, "set SATA to AHCI mode\n");
}

void quirk_nvidia_hda_enable(pci_dev* dev)
{
    if (dev->device < 0x0aa0)
        return;
    u32 val = quirk_read32(dev, 0x488);
    if (!(val & (1u << 25))) {
        dev_info(&dev->dev, "Enabling HDA controller\n");
        pci_write_config_dword(dev, 0x488, val | (1u << 25));
    }
    // The audio function appears beside the display one only now.
    dev->multifunction = quirk_read8(dev, cfg::header_type) & cfg::header_type_mfd;
}

void quirk_svwks_csb5_ide(pci_dev* dev)
{
    u8 prog = quirk_read8(dev, cfg::class_prog);
    if (prog & 5) {
        prog &= ~5;
        dev->class_code &= ~5u;
        pci_write_config_byte(dev, cfg::class_prog, prog);
    }
}

void quirk_ide_legacy_mismatch(pci_dev* dev)
{
    u8 prog = quirk_read8(dev, cfg::class_prog);
    if (((prog & 1) != 0) != ((prog & 4) != 0)) {
        dev_info(&dev->dev, "IDE mode mismatch; forcing legacy mode\n");
        prog &= ~5;
        dev->class_code &= ~5u;
        pci_write_config_byte(dev, cfg::class_prog, prog);
    }
}

// ---- 2. resources and configuration size ----

void quirk_s3_64m(pci_dev* dev)
{
    const resource& r = dev->resource[0];
    if ((r.start & 0x3ffffff) || r.end != r.start + 0x3ffffff)
        resource_unset(dev, 0, 0x4000000);
}

void quirk_dunord_bar1(pci_dev* dev) { resource_unset(dev, 1, 0x1000000); }

void quirk_extend_bar_to_page(pci_dev* dev)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        resource& r = dev->resource[i];
        if ((r.flags & IORESOURCE_MEM) && pci_resource_len(dev, i) < 4096) {
            resource_unset(dev, i, 4096);
            dev_info(&dev->dev, "expanded BAR %d to page size: %pR\n", i, &r);
        }
    }
}

void quirk_toshiba_tc86c001(pci_dev* dev)
{
    if (dev->resource[0].start & 0x8)
        resource_unset(dev, 0, 0x10);
}

void quirk_plx_9050_bar7(pci_dev* dev)
{
    if (dev->revision >= 2)
        return;
    // The bridge mis-decodes a 128-byte BAR whose address has bit 7 set.
    for (unsigned bar = 0; bar <= 1; bar++) {
        resource& r = dev->resource[bar];
        if (pci_resource_len(dev, int(bar)) == 0x80 && (r.start & 0x80)) {
            dev_info(&dev->dev, "Re-allocating PLX PCI 9050 BAR %u to length 256 to avoid bit 7 bug\n", bar);
            resource_unset(dev, int(bar), 0x100);
        }
    }
}

void quirk_intel_ntb_sizes(pci_dev* dev)
{
    // The size registers hold log2 of the BAR sizes; a value past the width of an address
    // cannot be one.
    constexpr unsigned bits = 8 * sizeof(resource_size_t);
    u8 val;
    if (!pci_read_config_byte(dev, 0xd0, &val) && val < bits)
        dev->resource[2].end = dev->resource[2].start + (resource_size_t(1) << val) - 1;
    if (!pci_read_config_byte(dev, 0xd1, &val) && val < bits)
        dev->resource[4].end = dev->resource[4].start + (resource_size_t(1) << val) - 1;
}

namespace {

void fixed_bar_repair(pci_dev* dev, int idx, unsigned size, const char* name)
{
    int reg = cfg::bar0 + 4 * idx;
    u32 bar = quirk_read32(dev, reg);
    if (!bar)
        return;
    resource& r = dev->resource[idx];
    r.name = pci_name(dev);
    r.flags = (bar & 3) | IORESOURCE_IO | IORESOURCE_PCI_FIXED | IORESOURCE_SIZEALIGN;
    u32 base = bar & ~(size - 1);
    pci_bus_addr_range region = {base, base + size - 1};
    pcibios_bus_to_resource(dev->bus, &r, &region);
    dev_info(&dev->dev, "[Firmware Bug]: %s quirk: reg 0x%x: %pR\n", name, reg, &r);
}

}  // namespace

void quirk_cs5536_isa_bars(pci_dev* dev)
{
    static const char name[] = "CS5536 ISA bridge";
    if (pci_resource_len(dev, 0) == 8)
        return;
    fixed_bar_repair(dev, 0, 8, name);
    fixed_bar_repair(dev, 1, 256, name);
    fixed_bar_repair(dev, 2, 64, name);
    dev_info(&dev->dev, "%s bug detected (incorrect header); workaround applied\n", name);
}

void quirk_p64h2_io_1k(pci_dev* dev)
{
    if (quirk_read16(dev, 0x40) & (1 << 9)) {
        dev_info(&dev->dev, "Enable I/O Space to 1KB granularity\n");
        dev->io_1k_granular = 1;
    }
}

void quirk_config_size_a0(pci_dev* dev) { dev->config_size = 0xa0; }

void quirk_config_size_600(pci_dev* dev) { dev->config_size = 0x600; }

void quirk_ati_vga_ports(pci_dev* dev)
{
    dev_info(&dev->dev, "ATI Northbridge, reserving I/O ports 0x3b0 to 0x3bb\n");
    __request_region(&ioport_resource, 0x3b0, 12, "RadeonIGP", 0);
    __request_region(&ioport_resource, 0x3d3, 1, "RadeonIGP", 0);
}

void quirk_cardbus_legacy_off(pci_dev* dev) { pci_write_config_dword(dev, 0x44, 0); }

void quirk_missing_pcie_cap(pci_dev* dev)
{
    if (dev->pcie_cap_pos || pci_find_capability(dev, cfg::cap_id_exp))
        return;
    u8 msi = pci_find_capability(dev, cfg::cap_id_msi);
    if (!msi || quirk_read8(dev, msi + cfg::cap_list_next))
        return;
    // The capability sits at 0x50 with nothing linking to it.
    if (quirk_read16(dev, 0x50) != 0x0010)
        return;
    dev->pcie_cap_pos = 0x50;
    dev->pcie_caps_reg = quirk_read16(dev, 0x52);
    dev->pcie_mps_supported = quirk_read16(dev, 0x54) & 7;
    u32 ext = 0;
    dev->config_size = (pci_read_config_dword(dev, 0x100, &ext) || ext == 0xffffffff) ? 256 : 4096;
    if (pci_saved_cap_find(dev, cfg::cap_id_exp))
        return;
    constexpr int words = 7;
    auto* rec = static_cast<pci_saved_cap_record*>(kzalloc(sizeof(pci_saved_cap_record) + 2 * words, GFP_KERNEL));
    if (!rec)
        return;
    rec->cap_id = cfg::cap_id_exp;
    rec->is_extended = 0;
    rec->size = 2 * words;
    static constexpr int regs[words] = {cfg::exp_devctl, cfg::exp_lnkctl, cfg::exp_sltctl, cfg::exp_rtctl,
                                        cfg::exp_devctl2, cfg::exp_lnkctl2, cfg::exp_sltctl2};
    auto* data = reinterpret_cast<u16*>(rec->data);
    for (int i = 0; i < words; i++)
        pcie_capability_read_word(dev, regs[i], &data[i]);
    list_push_front(&rec->link, &dev->saved_caps);
}

// ---- 3. power management, reset and interrupt flags ----

void quirk_host_bridge_decode_on(pci_dev* dev) { dev->decode_always_on = 1; }

void quirk_ide_no_d3(pci_dev* dev) { dev->quirk_flags |= PCI_QUIRK_NO_D3; }

void quirk_intel_d3_delay_120(pci_dev* dev)
{
    pci_min_d3_delay = 120;
    dev->d1d2_forbidden = 1;
}

void quirk_no_d3hot_delay(pci_dev* dev) { dev->d3hot_delay_ms = 0; }

void quirk_d3hot_delay_20(pci_dev* dev)
{
    if (dev->d3hot_delay_ms >= 20)
        return;
    dev->d3hot_delay_ms = 20;
    dev_info(&dev->dev, "extending delay after power-on from D3hot to %d msec\n", int(dev->d3hot_delay_ms));
}

void quirk_radeon_d3hot_delay(pci_dev* dev)
{
    if (dev->subsystem_vendor == 0x106b && dev->subsystem_device == 0x00e2)
        quirk_d3hot_delay_20(dev);
}

void quirk_pme_not_in_d0(pci_dev* dev)
{
    dev_info(&dev->dev, "PME# does not work under D0, disabling it\n");
    dev->pme_states &= ~1u;
}

void quirk_pme_unreliable(pci_dev* dev)
{
    dev_info(&dev->dev, "PME# is unreliable, disabling it\n");
    dev->pme_states = 0;
}

void quirk_retrain_link_clear(pci_dev* dev)
{
    dev->retrain_link_needs_clear = 1;
    dev_info(&dev->dev, "Enable PCIe Retrain Link quirk\n");
}

void quirk_transparent_bridge(pci_dev* dev) { dev->transparent = 1; }

void quirk_hotplug_bridge(pci_dev* dev) { dev->hotplug_bridge = 1; }

void quirk_parity_unreliable(pci_dev* dev) { dev->parity_status_unreliable = 1; }

void quirk_pxh_msi_off(pci_dev* dev)
{
    dev->msi_forbidden = 1;
    dev_warn(&dev->dev, "PXH quirk detected; SHPC device MSI disabled\n");
}

void quirk_msi_forbidden(pci_dev* dev) { dev->msi_forbidden = 1; }

void quirk_fsl_root_port_msi_off(pci_dev* dev)
{
    if (pci_pcie_type(dev) == cfg::exp_type_root_port)
        dev->msi_forbidden = 1;
}

void quirk_thunderbolt_msi_off(pci_dev* dev)
{
    if (dev->hotplug_bridge && (dev->device != 0x1547 || dev->revision <= 1))
        dev->msi_forbidden = 1;
}

void quirk_msi_masking_works(pci_dev* dev) { dev->quirk_flags |= PCI_QUIRK_HAS_MSI_MASKING; }

void quirk_intx_mask_broken(pci_dev* dev) { dev->intx_mask_broken = 1; }

void quirk_connectx_intx(pci_dev* dev)
{
    static constexpr u16 broken[] = {0x6340, 0x634a, 0x6354, 0x6732, 0x673c, 0x6368, 0x6750,
                                     0x6372, 0x675a, 0x6764, 0x6746, 0x676e, 0x1003, 0x1007};
    if (quirk_id_in(dev->device, broken)) {
        dev->intx_mask_broken = 1;
        return;
    }
    if (dev->device != 0x1013 && dev->device != 0x1015)
        return;
    if (pci_enable_device_mem(dev)) {
        dev_warn(&dev->dev, "Can't enable device memory\n");
        return;
    }
    // Both firmware dwords are read, so both are mapped (not the first 4 bytes alone).
    void __iomem* seg = pci_iomap(dev, 0, 8);
    if (!seg) {
        dev_warn(&dev->dev, "Can't map ConnectX-4 initialization segment\n");
    } else {
        // Firmware revision: major and minor in the first dword, sub-minor in the second.
        u32 first = ioread32be(seg);
        u32 second = ioread32be(static_cast<u8 __iomem*>(seg) + 4);
        unsigned major = first & 0xffff, minor = first >> 16, sub_minor = second & 0xffff;
        if (minor < 14 || minor > 99) {
            dev_warn(&dev->dev,
                     "ConnectX-4: FW %u.%u.%u doesn't support INTx masking, disabling. Please upgrade FW to %d.14.1100 and up for INTx support\n",
                     major, minor, sub_minor, dev->device == 0x1013 ? 12 : 14);
            dev->intx_mask_broken = 1;
        }
        pci_iounmap(dev, seg);
    }
    pci_disable_device(dev);
}

void quirk_no_flr(pci_dev* dev) { dev->quirk_flags |= PCI_QUIRK_NO_FLR; }

void quirk_no_bus_reset(pci_dev* dev) { dev->quirk_flags |= PCI_QUIRK_NO_BUS_RESET; }

void quirk_nvidia_no_bus_reset(pci_dev* dev)
{
    if ((dev->device & 0xffc0) == 0x2340)
        quirk_no_bus_reset(dev);
}

void quirk_ati_no_pm_reset(pci_dev* dev)
{
    if (dev->bus && dev->bus->parent)
        dev->quirk_flags |= PCI_QUIRK_NO_PM_RESET;
}

void quirk_bridge_xlate_root(pci_dev* dev) { dev->quirk_flags |= PCI_QUIRK_BRIDGE_XLATE_ROOT; }

void quirk_gpu_left_running(pci_dev* dev)
{
    if (dev->subsystem_vendor != 0x17aa || dev->subsystem_device != 0x222e || !dev->reset_capable)
        return;
    if (pci_enable_device_mem(dev))
        return;
    void __iomem* map = pci_iomap(dev, 0, 0x23000);
    if (!map) {
        dev_err(&dev->dev, "Can't map MMIO space\n");
    } else {
        // The display engine's enable bit: firmware left the GPU scanning out.
        if (ioread32(static_cast<u8 __iomem*>(map) + 0x2240c) & 0x2) {
            dev_info(&dev->dev, "[Firmware Bug]: GPU left initialized by EFI, resetting\n");
            int ret = pci_reset_bus(dev);
            if (ret < 0)
                dev_err(&dev->dev, "Failed to reset GPU: %d\n", ret);
        }
        pci_iounmap(dev, map);
    }
    pci_disable_device(dev);
}

void quirk_no_async_suspend(pci_dev* dev)
{
    if (!dev->multifunction)
        return;
    dev->dev.power.async_suspend = 0;
    dev_info(&dev->dev, "async suspend disabled to avoid multi-function power-on ordering issue\n");
}

namespace {

// The audio, USB and USB Type-C functions of a graphics card wake only with its display
// function 0.
void gpu_companion_link(pci_dev* dev, unsigned fn)
{
    if (PCI_FUNC(dev->devfn) != fn)
        return;
    pci_dev* supplier =
        pci_get_domain_bus_and_slot(pci_domain_nr(dev->bus), dev->bus->number, PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
    if (!supplier)
        return;
    if ((supplier->class_code >> 16) == 0x03) {
        if (device_link_add(&dev->dev, &supplier->dev, LINKF_STATELESS | LINKF_PM_RUNTIME))
            dev_info(&dev->dev, "D0 power state depends on %s\n", pci_name(supplier));
        else
            dev_err(&dev->dev, "Cannot enforce power dependency on %s\n", pci_name(supplier));
    }
    pci_dev_put(supplier);
}

}  // namespace

void quirk_gpu_usb_typec_link(pci_dev* dev) { gpu_companion_link(dev, 3); }
void quirk_gpu_usb_link(pci_dev* dev) { gpu_companion_link(dev, 2); }
void quirk_gpu_hda_link(pci_dev* dev) { gpu_companion_link(dev, 1); }

// ---- 4. DMA requester aliases ----

void quirk_alias_fn0(pci_dev* dev)
{
    if (PCI_FUNC(dev->devfn) != 0)
        pci_dma_alias_add(dev, PCI_DEVFN(PCI_SLOT(dev->devfn), 0), 1);
}

void quirk_alias_fn1(pci_dev* dev)
{
    if (PCI_FUNC(dev->devfn) != 1)
        pci_dma_alias_add(dev, PCI_DEVFN(PCI_SLOT(dev->devfn), 1), 1);
}

void quirk_alias_mic_x200(pci_dev* dev)
{
    pci_dma_alias_add(dev, PCI_DEVFN(0x10, 0), 1);
    pci_dma_alias_add(dev, PCI_DEVFN(0x11, 0), 1);
    pci_dma_alias_add(dev, PCI_DEVFN(0x12, 3), 1);
}

void quirk_alias_ich9_raid(pci_dev* dev)
{
    for (unsigned slot = 0; slot < 32; slot++)
        pci_dma_alias_add(dev, PCI_DEVFN(slot, 0), 5);
}

void quirk_alias_plx_ntb(pci_dev* dev)
{
    dev_info(&dev->dev, "Setting PLX NTB proxy ID aliases\n");
    pci_dma_alias_add(dev, 0, 256);
}

void quirk_alias_adaptec(pci_dev* dev)
{
    if (dev->subsystem_vendor == 0x9005 && (dev->subsystem_device == 0x02bb || dev->subsystem_device == 0x02bc))
        pci_dma_alias_add(dev, 0x08, 1);
}

void quirk_pcie_bridge_alias(pci_dev* dev)
{
    pci_dev* up = pci_upstream_bridge(dev);
    if (!dev->bus || !dev->bus->parent || dev->header_type != cfg::header_type_bridge || pci_is_pcie(dev))
        return;
    if (!up || !pci_is_pcie(up) || pci_pcie_type(up) == cfg::exp_type_pci_bridge)
        return;
    dev->quirk_flags |= PCI_QUIRK_PCIE_BRIDGE_ALIAS;
}

void quirk_switchtec_aliases(pci_dev* dev)
{
    if (pci_enable_device(dev)) {
        dev_err(&dev->dev, "Cannot enable Switchtec device\n");
        return;
    }
    u8 __iomem* mmio = static_cast<u8 __iomem*>(pci_iomap(dev, 0, 0));
    if (!mmio) {
        pci_disable_device(dev);
        dev_err(&dev->dev, "Cannot iomap Switchtec device\n");
        return;
    }
    dev_info(&dev->dev, "Setting Switchtec proxy ID aliases\n");
    constexpr unsigned NTB = 0x10000;
    unsigned partition = ioread8(mmio + NTB + 0x01);
    u64 map = u64(ioread32(mmio + NTB + 0x04)) | u64(ioread32(mmio + NTB + 0x08)) << 32;
    map &= ~(u64(1) << (partition & 63));
    for (unsigned p = 0; p < 64; p++) {
        if (!(map & (u64(1) << p)))
            continue;
        u8 __iomem* block = mmio + 0x14000 + p * 0x2000;
        unsigned table_sz = ioread16(block + 0x1c);
        if (!table_sz) {
            dev_warn(&dev->dev, "Partition %d table_sz 0\n", int(p));
            continue;
        }
        if (table_sz > 512) {
            dev_warn(&dev->dev, "Invalid Switchtec partition %d table_sz %d\n", int(p), int(table_sz));
            continue;
        }
        for (unsigned i = 0; i < table_sz; i++) {
            u32 entry = ioread32(block + 0x400 + 4 * i);
            pci_dma_alias_add(dev, (entry >> 1) & 0xff, 1);
        }
    }
    pci_iounmap(dev, mmio);
    pci_disable_device(dev);
}

// ---- 5. PCI Express and bus attributes ----

void quirk_no_relaxed_ordering(pci_dev* dev)
{
    dev->quirk_flags |= PCI_QUIRK_NO_RELAXED_ORDERING;
    dev_info(&dev->dev, "Disable Relaxed Ordering Attributes to avoid PCIe Completion erratum\n");
}

void quirk_chelsio_no_snoop(pci_dev* dev)
{
    if ((dev->device & 0xff00) != 0x5400)
        return;
    pci_dev* root = pci_find_pcie_root_port(dev);
    if (!root) {
        dev_warn(&dev->dev, "PCIe Completion erratum may cause device errors\n");
        return;
    }
    dev_info(&root->dev, "Disabling No Snoop/Relaxed Ordering Attributes to avoid PCIe Completion erratum in %s\n",
             pci_name(dev));
    pcie_capability_clear_and_set_word(root, cfg::exp_devctl, 0x0810, 0);
}

namespace {

int reapply_ext_tags(pci_dev* dev, void*)
{
    pcie_set_extended_tags(dev);
    return 0;
}

}  // namespace

void quirk_no_ext_tags(pci_dev* dev)
{
    pci_host_bridge* bridge = dev->bus ? pci_find_host_bridge_of(dev->bus) : nullptr;
    if (!bridge)
        return;
    bridge->ext_tags_forbidden = 1;
    dev_info(&dev->dev, "disabling Extended Tags (this device can't handle them)\n");
    if (bridge->bus)
        pci_walk_bus(bridge->bus, reapply_ext_tags, nullptr);
}

void quirk_mps_256(pci_dev* dev) { dev->pcie_mps_supported = 1; }

void quirk_tg3_readrq(pci_dev* dev)
{
    if (quirk_read32(dev, 0xf4) == 0x05719000 && pcie_get_readrq(dev) > 2048)
        (void)pcie_set_readrq(dev, 2048);
}

void quirk_read_completion_coalescing(pci_dev* dev)
{
    static bool reported;
    if (pcie_mps_policy != PCIE_MPS_SAFE && pcie_mps_policy != PCIE_MPS_PERFORMANCE &&
        pcie_mps_policy != PCIE_MPS_PEER2PEER)
        return;
    u16 rcc;
    if (pci_read_config_word(dev, 0x48, &rcc)) {
        dev_err(&dev->dev, "Error attempting to read the read completion coalescing register\n");
        return;
    }
    if (!(rcc & (1 << 10)))
        return;
    rcc &= ~(1 << 10);
    if (pci_write_config_word(dev, 0x48, rcc)) {
        dev_err(&dev->dev, "Error attempting to write the read completion coalescing register\n");
        return;
    }
    if (!reported) {
        reported = true;
        pr_info("Read completion coalescing disabled due to hardware erratum relating to 256B MPS\n");
    }
}

void quirk_aspm_l0s_l1_off(pci_dev* dev)
{
    dev_info(&dev->dev, "Disabling ASPM L0s/L1\n");
    pci_disable_link_state(dev, PCIE_LINK_STATE_L0S | PCIE_LINK_STATE_L1);
}

void quirk_aspm_l0s_off(pci_dev* dev)
{
    dev_info(&dev->dev, "Disabling L0s\n");
    pci_disable_link_state(dev, PCIE_LINK_STATE_L0S);
}

void quirk_nvidia_aer_link(pci_dev* dev)
{
    u8 b;
    if (pci_read_config_byte(dev, 0xf41, &b) == 0 && !(b & 0x20)) {
        pci_write_config_byte(dev, 0xf41, b | 0x20);
        dev_info(&dev->dev, "Linking AER extended capability\n");
    }
}

void quirk_450nx_restreaming(pci_dev* dev)
{
    if (dev->revision != 4)
        return;
    u16 cfg40 = quirk_read16(dev, 0x40);
    if (cfg40 & (1 << 6)) {
        pci_write_config_word(dev, 0x40, cfg40 & ~(1 << 6));
        dev_info(&dev->dev, "C0 revision 450NX. Disabling PCI restreaming\n");
    }
}

void quirk_amd8131_mmrbc(pci_dev* dev)
{
    if (dev->subordinate && dev->revision <= 0x12) {
        dev_info(&dev->dev, "AMD8131 rev %x detected; disabling PCI-X MMRBC\n", dev->revision);
        dev->subordinate->bus_flags |= PCI_BUS_NO_MMRBC;
    }
}

void quirk_xio2000a_fast_back(pci_dev* dev)
{
    dev_warn(&dev->dev, "TI XIO2000a quirk detected; secondary bus fast back-to-back transfers disabled\n");
    if (!dev->subordinate)
        return;
    for (pci_dev* child : list_entries(&dev->subordinate->devices, &pci_dev::bus_link)) {
        u16 command = quirk_read16(child, cfg::command);
        if (command & cfg::cmd_fast_back)
            pci_write_config_word(child, cfg::command, command & ~cfg::cmd_fast_back);
    }
}

void quirk_amd_780_compliance(pci_dev* dev)
{
    u32 val = quirk_read32(dev, 0x4c);
    if ((val & 6) == 6)
        return;
    val |= 6;
    dev_warn(&dev->dev, "BIOS failed to enable PCI standards compliance; fixing this error\n");
    pci_write_config_dword(dev, 0x4c, val);
    pci_write_config_dword(dev, 0x84, quirk_read32(dev, 0x84) | (1u << 23));
}

// ---- 9. adapters left active by firmware ----

void quirk_e100_interrupt(pci_dev* dev)
{
    static constexpr u16 ids[] = {0x1029, 0x1030, 0x1031, 0x1032, 0x1033, 0x1034, 0x1038, 0x1039, 0x103a, 0x103b,
                                  0x103c, 0x103d, 0x103e, 0x1050, 0x1051, 0x1052, 0x1053, 0x1054, 0x1055, 0x1056,
                                  0x1057, 0x1059, 0x1064, 0x1065, 0x1066, 0x1067, 0x1068, 0x1069, 0x106a, 0x106b,
                                  0x1091, 0x1092, 0x1093, 0x1094, 0x1095, 0x1209, 0x1229, 0x2449, 0x2459, 0x245d,
                                  0x27dc};
    if (!quirk_id_in(dev->device, ids))
        return;
    if (!(quirk_read16(dev, cfg::command) & cfg::cmd_memory) || !pci_resource_start(dev, 0))
        return;
    // A function in a low-power state does not answer its registers.
    if (dev->pm_cap_pos && (quirk_read16(dev, dev->pm_cap_pos + cfg::pm_ctrl) & cfg::pm_ctrl_state_mask))
        return;
    u8 __iomem* csr = static_cast<u8 __iomem*>(pci_iomap(dev, 0, 8));
    if (!csr) {
        dev_warn(&dev->dev, "Can't map e100 registers\n");
        return;
    }
    // Byte 3 of the command register masks the interrupts.
    if (!ioread8(csr + 3)) {
        dev_warn(&dev->dev, "Firmware left e100 interrupts enabled; disabling\n");
        iowrite8(1, csr + 3);
    }
    pci_iounmap(dev, csr);
}

void quirk_igfx_interrupts(pci_dev* dev)
{
    u8 __iomem* regs = static_cast<u8 __iomem*>(pci_iomap(dev, 0, 0));
    if (!regs) {
        dev_warn(&dev->dev, "igfx quirk: Can't iomap PCI device\n");
        return;
    }
    // The display engine's interrupt enable register.
    if (ioread32(regs + 0x4400c)) {
        dev_warn(&dev->dev, "BIOS left Intel GPU interrupts enabled; disabling\n");
        iowrite32(0, regs + 0x4400c);
    }
    pci_iounmap(dev, regs);
}

}  // namespace varnu
