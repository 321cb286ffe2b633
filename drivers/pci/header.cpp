// Reading a newly found function's configuration header into its pci_dev: identity, port type,
// configuration-space size, interrupt pin, subsystem ids, the sizes and addresses of its BARs and
// ROM, and for bridges the windows they implement and decode.
//
// BARs are sized by writing all-ones and reading back which bits stuck. While that happens the
// BAR briefly holds all-ones and decoding is off, so nothing else may touch the function during
// its scan: the scan runs in process context, one bus at a time.
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/hexdump.h>
#include <varnu/ioport.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/printk.h>

namespace varnu {

namespace cfg = pcicfg;

namespace {

constexpr unsigned long IORESOURCE_READONLY = 0x4000;
// A ROM is memory, prefetchable, read-only and aligned to its size before it is sized.
constexpr unsigned long rom_preset_flags = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_READONLY | IORESOURCE_SIZEALIGN;
constexpr u32 class_bridge_pci = 0x0604;
constexpr u32 class_bridge_cardbus = 0x0607;
constexpr u32 class_bridge_host = 0x0600;
constexpr u32 class_storage_ide = 0x0101;
constexpr u64 four_gb = 0x100000000ull;

unsigned long decode_bar_flags(u32 bar)
{
    if (bar & cfg::bar_space_io)
        return (bar & 0x3) | IORESOURCE_IO | IORESOURCE_SIZEALIGN;
    unsigned long flags = (bar & 0xf) | IORESOURCE_MEM | IORESOURCE_SIZEALIGN;
    if (bar & cfg::bar_mem_prefetch)
        flags |= IORESOURCE_PREFETCH;
    if ((bar & cfg::bar_mem_type_mask) == cfg::bar_mem_type_64)
        flags |= IORESOURCE_MEM_64;
    return flags;
}

// The size the read-back `maxbase` gives under `mask`, or 0 when it cannot be a BAR: a register
// that reads back what it held and does not even cover its own size bits stuck rather than sized.
u64 bar_size(u64 base, u64 maxbase, u64 mask)
{
    u64 size = mask & maxbase;
    if (!size)
        return 0;
    size &= ~(size - 1);
    if (base == maxbase && ((base | (size - 1)) & mask) != mask)
        return 0;
    return size;
}

// Writes `probe`, reads back what stuck and restores the old value.
u32 probe_dword(pci_dev* dev, int pos, u32 old, u32 probe)
{
    u32 back = 0;
    pci_write_config_dword(dev, pos, probe);
    pci_read_config_dword(dev, pos, &back);
    pci_write_config_dword(dev, pos, old);
    return back;
}

void read_irq(pci_dev* dev)
{
    u8 pin = 0;
    pci_read_config_byte(dev, cfg::interrupt_pin, &pin);
    dev->pin = pin;
    u8 line = 0;
    if (pin)
        pci_read_config_byte(dev, cfg::interrupt_line, &line);
    dev->irq = line;
}

// Which windows a bridge implements: an unimplemented base/limit register stays 0 whatever is
// written to it.
void probe_bridge_windows(pci_dev* dev)
{
    u16 io = 0;
    pci_read_config_word(dev, cfg::io_base, &io);
    if (!io) {
        // A word: the dword would take the secondary status along, whose bits clear on a write.
        u16 back = 0;
        pci_write_config_word(dev, cfg::io_base, 0xe0f0);
        pci_read_config_word(dev, cfg::io_base, &back);
        pci_write_config_word(dev, cfg::io_base, 0x0);
        io = back;
    }
    if (io)
        dev->has_io_window = true;

    // This old bridge hangs when its prefetchable registers are written.
    if (dev->vendor == 0x1011 && dev->device == 0x0001)
        return;
    u32 pmem = 0;
    pci_read_config_dword(dev, cfg::pref_memory_base, &pmem);
    if (!pmem)
        pmem = probe_dword(dev, cfg::pref_memory_base, 0, 0xffe0fff0);
    if (!pmem)
        return;
    dev->has_pref_window = true;
    if ((pmem & cfg::pref_range_type_mask) == cfg::pref_range_type_64) {
        u32 upper = 0;
        pci_read_config_dword(dev, cfg::pref_base_upper32, &upper);
        if (probe_dword(dev, cfg::pref_base_upper32, upper, 0xffffffff))
            dev->has_pref64_window = true;
    }
}

void read_ssvid_capability(pci_dev* dev)
{
    int pos = pci_find_capability(dev, cfg::cap_id_ssvid);
    if (!pos)
        return;
    pci_read_config_word(dev, pos + cfg::ssvid_vendor_id, &dev->subsystem_vendor);
    pci_read_config_word(dev, pos + cfg::ssvid_device_id, &dev->subsystem_device);
}

// Controllers in compatibility mode decode the ISA-era addresses whatever their BARs say.
void legacy_ide_resources(pci_dev* dev)
{
    u8 progif = 0;
    pci_read_config_byte(dev, cfg::class_prog, &progif);
    struct legacy {
        u8 mode_bit;
        int index;
        u32 start, end;
    };
    static const legacy table[] = {
        {0x1, 0, 0x1f0, 0x1f7},
        {0x1, 1, 0x3f6, 0x3f6},
        {0x4, 2, 0x170, 0x177},
        {0x4, 3, 0x376, 0x376},
    };
    for (const legacy& l : table) {
        if (progif & l.mode_bit)
            continue;
        resource* res = &dev->resource[l.index];
        pci_bus_addr_range region = {l.start, l.end};
        res->flags = IORESOURCE_IO | IORESOURCE_PCI_FIXED;
        pcibios_bus_to_resource(dev->bus, res, &region);
        dev_info(&dev->dev, "legacy IDE quirk: reg 0x%x: %pR\n", cfg::bar0 + 4 * l.index, res);
    }
}

void early_dump(pci_dev* dev)
{
    u32 words[64];
    for (int i = 0; i < 64; i++) {
        words[i] = 0;
        pci_read_config_dword(dev, i * 4, &words[i]);
    }
    // Bytes in configuration-space order, whatever the CPU's byte order.
    u8 bytes[256];
    for (int i = 0; i < 256; i++)
        bytes[i] = u8(words[i / 4] >> (8 * (i % 4)));
    dev_info(&dev->dev, "config space:\n");
    print_hex_dump(KERN_INFO, "", DUMP_PREFIX_OFFSET, 16, 1, bytes, sizeof(bytes), false);
}

// Whether the function answers above offset 0xff with something other than offset 0's alias.
int extended_space_size(pci_dev* dev)
{
    u32 status = 0;
    if (pci_read_config_dword(dev, cfg::ext_cap_start, &status) != PCI_STATUS_SUCCESS || status == 0xffffffff)
        return 256;
    u32 header = 0;
    if (pci_read_config_dword(dev, 0, &header) != PCI_STATUS_SUCCESS)
        return 256;
    for (int pos = cfg::ext_cap_start; pos < 4096; pos += 0x100) {
        if (pci_read_config_dword(dev, pos, &status) != PCI_STATUS_SUCCESS)
            return 4096;
        if (status != header)
            return 4096;
    }
    return 256;
}

bool is_tunnelled_port(pci_dev* dev)
{
    if (dev->vendor != 0x8086)
        return false;
    int pos = 0;
    while ((pos = pci_find_next_ext_capability(dev, pos, cfg::ext_cap_id_vndr))) {
        u32 header = 0;
        pci_read_config_dword(dev, pos + 4, &header);
        if ((header & 0xffff) == 0x1234)
            return true;
    }
    return false;
}

// Records a window the bridge decodes now, from its bus addresses, and reports it. Resources
// are 32 bits wide: a window reaching past 4 GB is cut there.
void publish_window(pci_dev* dev, resource* res, unsigned long flags, u64 start, u64 end)
{
    if (end > 0xffffffffull)
        end = 0xffffffffull;
    res->flags = flags;
    pci_bus_addr_range region = {u32(start), u32(end)};
    pcibios_bus_to_resource(dev->bus, res, &region);
    dev_info(&dev->dev, "  bridge window %pR\n", res);
}

// A memory window's base and limit words: the flag bits of the base and the window's bus range.
u16 read_mem_window(pci_dev* dev, int base_pos, int limit_pos, u64* base, u64* limit)
{
    u16 base_lo = 0, limit_lo = 0;
    pci_read_config_word(dev, base_pos, &base_lo);
    pci_read_config_word(dev, limit_pos, &limit_lo);
    *base = u64(base_lo & ~0xfu) << 16;
    *limit = (u64(limit_lo & ~0xfu) << 16) + 0xfffff;
    return base_lo;
}

}  // namespace

void pcie_detect_port_type(pci_dev* dev)
{
    int pos = pci_find_capability(dev, cfg::cap_id_exp);
    if (!pos)
        return;
    dev->pcie_cap_pos = u8(pos);
    u16 flags = 0;
    pci_read_config_word(dev, pos + cfg::exp_flags, &flags);
    dev->pcie_caps_reg = flags;
    u32 devcap = 0;
    pci_read_config_dword(dev, pos + cfg::exp_devcap, &devcap);
    dev->pcie_mps_supported = devcap & cfg::exp_devcap_payload;

    pci_dev* parent = dev->bus->leading_bridge;
    if (!parent || !pci_is_pcie(parent))
        return;
    int type = pci_pcie_type(dev);
    int parent_type = pci_pcie_type(parent);
    auto set_type = [dev](int t) {
        dev->pcie_caps_reg = u16((dev->pcie_caps_reg & ~cfg::exp_flags_type) | (t << 4));
    };
    // Some switches report their ports the wrong way round; their place in the tree tells.
    if (type == cfg::exp_type_downstream &&
        (parent_type == cfg::exp_type_root_port || parent_type == cfg::exp_type_downstream ||
         parent_type == cfg::exp_type_pcie_bridge)) {
        dev_info(&dev->dev, "claims to be downstream port but is acting as upstream port, correcting type\n");
        set_type(cfg::exp_type_upstream);
    } else if (type == cfg::exp_type_upstream && parent_type == cfg::exp_type_upstream) {
        dev_info(&dev->dev, "claims to be upstream port but is acting as downstream port, correcting type\n");
        set_type(cfg::exp_type_downstream);
    }
}

int pci_config_space_size(pci_dev* dev)
{
    if (dev->bus->bus_flags & PCI_BUS_NO_EXT_CFG)
        return 256;
    bool probe = (dev->class_code >> 8) == class_bridge_host || pci_is_pcie(dev);
    if (!probe) {
        int pos = pci_find_capability(dev, cfg::cap_id_pcix);
        u32 status = 0;
        if (pos && pci_read_config_dword(dev, pos + cfg::pcix_status, &status) == PCI_STATUS_SUCCESS)
            probe = status & (cfg::pcix_status_266mhz | cfg::pcix_status_533mhz);
    }
    return probe ? extended_space_size(dev) : 256;
}

int pci_size_bar(pci_dev* dev, pci_bar_kind kind, struct resource* res, int pos)
{
    const bool rom = kind == pci_bar_kind::rom;
    const u32 mask = rom ? cfg::rom_address_mask : ~0u;

    u16 orig_cmd = 0;
    bool decode_off = false;
    if (!dev->decode_always_on) {
        pci_read_config_word(dev, cfg::command, &orig_cmd);
        if (orig_cmd & (cfg::cmd_io | cfg::cmd_memory)) {
            pci_write_config_word(dev, cfg::command, u16(orig_cmd & ~(cfg::cmd_io | cfg::cmd_memory)));
            decode_off = true;
        }
    }

    res->name = dev_name(&dev->dev);
    u32 l = 0, sz = 0;
    pci_read_config_dword(dev, pos, &l);
    sz = probe_dword(dev, pos, l, l | mask);
    // A function that went away reads all-ones: no BAR, not a huge one.
    if (sz == 0xffffffff)
        sz = 0;
    if (l == 0xffffffff)
        l = 0;

    u64 l64, sz64, mask64;
    if (!rom) {
        res->flags = decode_bar_flags(l);
        if (res->flags & IORESOURCE_IO) {
            l64 = l & cfg::bar_io_mask;
            sz64 = sz & cfg::bar_io_mask;
            mask64 = cfg::bar_io_mask;
        } else {
            l64 = l & cfg::bar_mem_mask;
            sz64 = sz & cfg::bar_mem_mask;
            mask64 = cfg::bar_mem_mask;
        }
    } else {
        if (l & cfg::rom_enable)
            res->flags |= IORESOURCE_ROM_ENABLE;
        l64 = l & cfg::rom_address_mask;
        sz64 = sz & cfg::rom_address_mask;
        mask64 = cfg::rom_address_mask;
    }

    if (res->flags & IORESOURCE_MEM_64) {
        u32 lhi = 0;
        pci_read_config_dword(dev, pos + 4, &lhi);
        u32 szhi = probe_dword(dev, pos + 4, lhi, 0xffffffff);
        l64 |= u64(lhi) << 32;
        sz64 |= u64(szhi) << 32;
        mask64 |= u64(0xffffffff) << 32;
    }

    if (decode_off)
        pci_write_config_word(dev, cfg::command, orig_cmd);

    if (!sz64) {
        res->flags = 0;
        return 0;
    }
    u64 size = bar_size(l64, sz64, mask64);
    if (!size) {
        dev_info(&dev->dev, "[Firmware Bug]: reg 0x%x: invalid BAR (can't size)\n", pos);
        res->flags = 0;
        return 0;
    }

    if (res->flags & IORESOURCE_MEM_64) {
        // Resources are 32 bits wide here: such a BAR can neither be used nor moved below 4 GB
        // when it is larger, and must be moved when firmware put it above.
        if (size > four_gb) {
            res->flags |= IORESOURCE_UNSET | IORESOURCE_DISABLED;
            res->start = 0;
            res->end = 0;
            dev_err(&dev->dev, "reg 0x%x: can't handle BAR larger than 4GB (size %#010llx)\n", pos,
                    (unsigned long long)size);
            goto out;
        }
        if (l64 >> 32) {
            res->flags |= IORESOURCE_UNSET;
            res->start = 0;
            res->end = resource_size_t(size - 1);
            dev_info(&dev->dev, "reg 0x%x: can't handle BAR above 4GB (bus address %#010llx)\n", pos,
                     (unsigned long long)l64);
            goto out;
        }
    }

    {
        pci_bus_addr_range region = {u32(l64), u32(l64 + size - 1)};
        pcibios_bus_to_resource(dev->bus, res, &region);
        pci_bus_addr_range back;
        pcibios_resource_to_bus(dev->bus, &back, res);
        // An address no window translates cannot have been placed by firmware on purpose.
        if (back.start != region.start) {
            res->flags |= IORESOURCE_UNSET;
            res->end = resource_size_t(size - 1);
            res->start = 0;
            dev_info(&dev->dev, "reg 0x%x: initial BAR value %#010llx invalid\n", pos,
                     (unsigned long long)region.start);
        }
    }

out:
    if (res->flags)
        dev_info(&dev->dev, "reg 0x%x: %pR\n", pos, res);
    return (res->flags & IORESOURCE_MEM_64) ? 1 : 0;
}

void pci_size_all_bars(pci_dev* dev, int count, int rom_offset)
{
    if (dev->bars_noncompliant)
        return;
    for (int i = 0; i < count; i++)
        i += pci_size_bar(dev, pci_bar_kind::bar, &dev->resource[i], cfg::bar0 + 4 * i);
    if (rom_offset) {
        dev->rom_bar_offset = u8(rom_offset);
        resource* res = &dev->resource[PCI_ROM_RESOURCE];
        res->flags = rom_preset_flags;
        pci_size_bar(dev, pci_bar_kind::rom, res, rom_offset);
    }
}

int pci_dev_read_header(pci_dev* dev)
{
    u8 hdr = 0;
    pci_read_config_byte(dev, cfg::header_type, &hdr);
    dev->header_type = hdr & cfg::header_type_mask;
    dev->multifunction = hdr & cfg::header_type_mfd;
    dev->host_data = dev->bus->host_data;
    dev->dev.parent = dev->bus->bridge;
    dev->dev.bus = &pci_bus_type;
    dev->channel_state = PCI_CHANNEL_NORMAL;

    pcie_detect_port_type(dev);
    pci_dev_attach_slot(dev);

    dev->dma_mask = 0xffffffff;
    (void)dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus), dev->bus->number,
                       PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));

    u32 cls = 0;
    pci_read_config_dword(dev, cfg::class_revision, &cls);
    dev->revision = cls & 0xff;
    dev->class_code = cls >> 8;
    dev_info(&dev->dev, "[%04x:%04x] type %02x class %#08x\n", dev->vendor, dev->device, dev->header_type,
             dev->class_code);
    if (pci_early_dump_enabled)
        early_dump(dev);

    dev->config_size = pci_config_space_size(dev);
    if (is_tunnelled_port(dev))
        dev->is_tunnelled_port = true;
    if (dev->bus->leading_bridge && dev->bus->leading_bridge->untrusted)
        dev->untrusted = true;

    dev->power_state = PCI_POWER_UNKNOWN;
    pci_fixup_device(PCI_FIXUP_EARLY, dev);

    u16 cmd = 0;
    if (dev->bars_noncompliant && !dev->decode_always_on) {
        pci_read_config_word(dev, cfg::command, &cmd);
        if (cmd & (cfg::cmd_io | cfg::cmd_memory)) {
            dev_info(&dev->dev, "device has non-compliant BARs; disabling IO/MEM decoding\n");
            pci_write_config_word(dev, cfg::command, u16(cmd & ~(cfg::cmd_io | cfg::cmd_memory)));
        }
    }

    // Whether the Interrupt Disable bit can be written at all.
    pci_read_config_word(dev, cfg::command, &cmd);
    u16 toggled = cmd ^ cfg::cmd_intx_disable;
    pci_write_config_word(dev, cfg::command, toggled);
    u16 back = 0;
    pci_read_config_word(dev, cfg::command, &back);
    pci_write_config_word(dev, cfg::command, cmd);
    dev->intx_mask_broken = back != toggled;

    const u32 cls16 = dev->class_code >> 8;
    switch (dev->header_type) {
    case cfg::header_type_normal:
        if (cls16 == class_bridge_pci)
            goto bad;
        read_irq(dev);
        pci_size_all_bars(dev, PCI_STD_NUM_BARS, cfg::rom_address);
        pci_read_config_word(dev, cfg::subsystem_vendor_id, &dev->subsystem_vendor);
        pci_read_config_word(dev, cfg::subsystem_id, &dev->subsystem_device);
        if (cls16 == class_storage_ide)
            legacy_ide_resources(dev);
        break;
    case cfg::header_type_bridge:
        read_irq(dev);
        dev->transparent = (dev->class_code & 0xff) == 0x01;
        pci_size_all_bars(dev, 2, cfg::rom_address1);
        probe_bridge_windows(dev);
        if (pci_is_pcie(dev)) {
            u32 sltcap = 0;
            pcie_capability_read_dword(dev, cfg::exp_sltcap, &sltcap);
            if (sltcap & cfg::exp_sltcap_hpc)
                dev->hotplug_bridge = true;
        }
        read_ssvid_capability(dev);
        break;
    case cfg::header_type_cardbus:
        if (cls16 != class_bridge_cardbus)
            goto bad;
        read_irq(dev);
        pci_size_all_bars(dev, 1, 0);
        pci_read_config_word(dev, cfg::cb_subsystem_vendor_id, &dev->subsystem_vendor);
        pci_read_config_word(dev, cfg::cb_subsystem_id, &dev->subsystem_device);
        break;
    default:
        dev_err(&dev->dev, "unknown header type %02x, ignoring device\n", dev->header_type);
        return -EIO;
    bad:
        dev_err(&dev->dev, "ignoring class %#08x (doesn't match header type %02x)\n", dev->class_code,
                dev->header_type);
        dev->class_code = 0;
    }
    return 0;
}

void pci_bridge_read_windows(pci_bus* child)
{
    pci_dev* dev = child->leading_bridge;
    if (!dev)
        return;
    dev_info(&dev->dev, "PCI bridge to %pR%s\n", &child->busn_res, dev->transparent ? " (subtractive decode)" : "");

    pci_bus_remove_resources(child);
    for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
        child->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];

    // I/O window. A window the bridge does not implement reads base 0 and limit 0, which
    // would otherwise pass for a window at the bottom of the space.
    if (dev->has_io_window) {
        resource* res = child->resource[0];
        u8 base_lo = 0, limit_lo = 0;
        pci_read_config_byte(dev, cfg::io_base, &base_lo);
        pci_read_config_byte(dev, cfg::io_limit, &limit_lo);
        u32 gran = dev->io_1k_granular ? 0x400 : 0x1000;
        u8 addr_mask = dev->io_1k_granular ? u8(~0x3) : u8(~0xf);
        u64 base = u64(base_lo & addr_mask) << 8;
        u64 limit = u64(limit_lo & addr_mask) << 8;
        if ((base_lo & cfg::io_range_type_mask) == cfg::io_range_type_32) {
            u16 base_hi = 0, limit_hi = 0;
            pci_read_config_word(dev, cfg::io_base_upper16, &base_hi);
            pci_read_config_word(dev, cfg::io_limit_upper16, &limit_hi);
            base |= u64(base_hi) << 16;
            limit |= u64(limit_hi) << 16;
        }
        if (base <= limit)
            publish_window(dev, res, (base_lo & cfg::io_range_type_mask) | IORESOURCE_IO, base, limit + gran - 1);
    }
    // Memory window.
    {
        u64 base, limit;
        u16 base_lo = read_mem_window(dev, cfg::memory_base, cfg::memory_limit, &base, &limit);
        if (base <= limit)
            publish_window(dev, child->resource[1], (base_lo & 0xf) | IORESOURCE_MEM, base, limit);
    }
    // Prefetchable window.
    if (dev->has_pref_window) {
        u64 base, limit;
        u16 base_lo = read_mem_window(dev, cfg::pref_memory_base, cfg::pref_memory_limit, &base, &limit);
        bool is64 = (base_lo & cfg::pref_range_type_mask) == cfg::pref_range_type_64;
        bool usable = true;
        if (is64) {
            u32 base_hi = 0, limit_hi = 0;
            pci_read_config_dword(dev, cfg::pref_base_upper32, &base_hi);
            pci_read_config_dword(dev, cfg::pref_limit_upper32, &limit_hi);
            if (base_hi <= limit_hi) {
                base |= u64(base_hi) << 32;
                limit |= u64(limit_hi) << 32;
                // Resources are 32 bits wide: a window above 4 GB cannot be recorded.
                if (base_hi) {
                    dev_err(&dev->dev, "can't handle bridge window above 4GB (bus address %#010llx)\n",
                            (unsigned long long)base);
                    usable = false;
                }
            }
        }
        if (usable && base <= limit) {
            unsigned long flags = (base_lo & cfg::pref_range_type_mask) | IORESOURCE_MEM | IORESOURCE_PREFETCH;
            if (is64)
                flags |= IORESOURCE_MEM_64;
            publish_window(dev, child->resource[2], flags, base, limit);
        }
    }

    // A subtractive-decode bridge also forwards whatever its parent decodes.
    if (dev->transparent && child->parent) {
        resource* r;
        for (int i = 0; (r = pci_bus_resource_n(child->parent, i)) || i < PCI_BUS_NUM_RESOURCES; i++) {
            if (!r || !r->flags)
                continue;
            pci_bus_add_resource(child, r, PCI_SUBTRACTIVE_DECODE);
            dev_info(&dev->dev, "  bridge window %pR (subtractive decode)\n", r);
        }
    }
}

bool pcie_relaxed_ordering_enabled(pci_dev* dev)
{
    u16 ctl = 0;
    pcie_capability_read_word(dev, cfg::exp_devctl, &ctl);
    return ctl & cfg::exp_devctl_relax_en;
}

}  // namespace varnu
