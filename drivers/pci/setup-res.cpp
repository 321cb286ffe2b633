// Operations on one resource of a PCI function: claiming what the firmware assigned, placing,
// growing, releasing and resizing a BAR, writing BARs and bridge windows into the hardware, and
// turning decoding on for the BARs a driver asks for.
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/ioport.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>

namespace varnu {

namespace {

constexpr u32 CLASS_BRIDGE_PCI = 0x0604;
constexpr u32 CLASS_BRIDGE_CARDBUS = 0x0607;

bool is_io(const resource* r) { return r->flags & IORESOURCE_IO; }

}  // namespace

// ---- claims ----

int pci_claim_resource(pci_dev* dev, int idx)
{
    resource* res = &dev->resource[idx];
    if (res->flags & IORESOURCE_UNSET) {
        dev_info(&dev->dev, "can't claim BAR %d %pR: no address assigned\n", idx, res);
        return -EINVAL;
    }
    // A shadow copy of the ROM lies in RAM: nothing to claim in a bridge window.
    if (idx == PCI_ROM_RESOURCE && (res->flags & IORESOURCE_ROM_SHADOW))
        return 0;
    resource* root = pci_find_parent_resource(dev, res);
    if (!root) {
        dev_info(&dev->dev, "can't claim BAR %d %pR: no compatible bridge window\n", idx, res);
        res->flags |= IORESOURCE_UNSET;
        return -EINVAL;
    }
    resource* conflict = resource_request_get_conflict(root, res);
    if (conflict) {
        dev_info(&dev->dev, "can't claim BAR %d %pR: address conflict with %s %pR\n", idx, res,
                 conflict->name ? conflict->name : "", conflict);
        res->flags |= IORESOURCE_UNSET;
        return -EBUSY;
    }
    return 0;
}

namespace {

void program_io_window(pci_dev* bridge);
void program_mem_window(pci_dev* bridge);
void program_pref_window(pci_dev* bridge);

}  // namespace

int pci_claim_bridge_window(pci_dev* bridge, int idx)
{
    if (idx < PCI_BRIDGE_RESOURCES || idx >= PCI_BRIDGE_RESOURCES + PCI_BRIDGE_RESOURCE_NUM)
        return -EINVAL;
    if (!pci_claim_resource(bridge, idx))
        return 0;
    if ((bridge->class_code >> 8) != CLASS_BRIDGE_PCI)
        return -EINVAL;
    if (!pci_bus_clip_to_window(bridge, idx))
        return -EINVAL;
    switch (idx - PCI_BRIDGE_RESOURCES) {
    case 0:
        program_io_window(bridge);
        break;
    case 1:
        program_mem_window(bridge);
        break;
    case 2:
        program_pref_window(bridge);
        break;
    default:
        return -EINVAL;
    }
    return pci_claim_resource(bridge, idx);
}

namespace {

void claim_bridge_windows_below(pci_bus* bus)
{
    if (pci_dev* bridge = bus->leading_bridge) {
        pci_bridge_read_windows(bus);
        for (int i = PCI_BRIDGE_RESOURCES; i < PCI_BRIDGE_RESOURCES + PCI_BRIDGE_RESOURCE_NUM; i++) {
            resource* r = &bridge->resource[i];
            if (r->flags && !r->parent)
                (void)pci_claim_bridge_window(bridge, i);
        }
    }
    for (pci_bus* child : list_entries(&bus->children, &pci_bus::node))
        claim_bridge_windows_below(child);
}

void claim_device_resources_below(pci_bus* bus)
{
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_link)) {
        for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
            resource* r = &dev->resource[i];
            if (r->flags && !r->parent)
                (void)pci_claim_resource(dev, i);
        }
        if (dev->subordinate)
            claim_device_resources_below(dev->subordinate);
    }
}

}  // namespace

void pci_bus_claim_resources(pci_bus* bus)
{
    // The windows first, all the way down, so that every BAR finds its window claimed.
    claim_bridge_windows_below(bus);
    claim_device_resources_below(bus);
}

void pci_release_resource(pci_dev* dev, int idx)
{
    resource* res = &dev->resource[idx];
    dev_info(&dev->dev, "BAR %d: releasing %pR\n", idx, res);
    if (res->parent)
        release_resource(res);
    resource_size_t size = resource_size(res);
    res->start = 0;
    res->end = size - 1;
    res->flags |= IORESOURCE_UNSET;
}

// ---- placing ----

namespace {

// One bus: the window of the resource's exact kind first, then a 64-bit prefetchable BAR in a
// 32-bit prefetchable window, then any memory window.
int alloc_on_bus(pci_bus* bus, pci_dev* dev, resource* res, resource_size_t size, resource_size_t align)
{
    resource_size_t min = is_io(res) ? PCI_IO_ASSIGN_FLOOR : PCI_MEM_ASSIGN_FLOOR;
    unsigned long kind = res->flags & (IORESOURCE_PREFETCH | IORESOURCE_MEM_64);
    int ret = pci_bus_alloc_resource(bus, res, size, align, min, IORESOURCE_PREFETCH | IORESOURCE_MEM_64,
                                     pcibios_align_resource, dev);
    if (ret == 0)
        return 0;
    if (kind == (IORESOURCE_PREFETCH | IORESOURCE_MEM_64)) {
        ret = pci_bus_alloc_resource(bus, res, size, align, min, IORESOURCE_PREFETCH, pcibios_align_resource, dev);
        if (ret == 0)
            return 0;
    }
    if (kind)
        ret = pci_bus_alloc_resource(bus, res, size, align, min, 0, pcibios_align_resource, dev);
    return ret;
}

// On the device's bus, and up through transparent bridges while that fails.
int alloc_for_device(pci_dev* dev, resource* res, resource_size_t size, resource_size_t align)
{
    pci_bus* bus = dev->bus;
    for (;;) {
        int ret = alloc_on_bus(bus, dev, res, size, align);
        if (ret == 0)
            return 0;
        if (!bus->leading_bridge || !bus->leading_bridge->transparent || !bus->parent)
            return ret;
        bus = bus->parent;
    }
}

}  // namespace

resource_size_t pci_placement_alignment(const pci_dev* dev, const resource* res)
{
    if ((dev->class_code >> 8) == CLASS_BRIDGE_CARDBUS) {
        if (res->flags & IORESOURCE_IO)
            return pci_cardbus_io_window;
        if (res->flags & IORESOURCE_MEM)
            return pci_cardbus_mem_window;
        return 0;
    }
    return resource_alignment_of(res);
}

int pci_assign_resource(pci_dev* dev, int idx)
{
    resource* res = &dev->resource[idx];
    if (res->flags & IORESOURCE_PCI_FIXED)
        return 0;
    res->flags |= IORESOURCE_UNSET;
    resource_size_t align = pci_placement_alignment(dev, res);
    if (!align) {
        dev_info(&dev->dev, "BAR %d: can't assign %pR (bogus alignment)\n", idx, res);
        return -EINVAL;
    }
    if (alloc_for_device(dev, res, resource_size(res), align)) {
        dev_info(&dev->dev, "BAR %d: no space for %pR\n", idx, res);
        dev_info(&dev->dev, "BAR %d: failed to assign %pR\n", idx, res);
        return -ENOMEM;
    }
    res->flags &= ~(IORESOURCE_UNSET | IORESOURCE_STARTALIGN);
    dev_info(&dev->dev, "BAR %d: assigned %pR\n", idx, res);
    if (idx < PCI_BRIDGE_RESOURCES)
        pci_write_bar(dev, idx);
    return 0;
}

int pci_expand_resource(pci_dev* dev, int idx, resource_size_t extra, resource_size_t align)
{
    resource* res = &dev->resource[idx];
    if (res->flags & IORESOURCE_PCI_FIXED)
        return 0;
    if (!res->parent) {
        dev_info(&dev->dev, "BAR %d: can't reassign an unassigned resource %pR\n", idx, res);
        return -EINVAL;
    }
    unsigned long flags = res->flags;
    res->flags |= IORESOURCE_UNSET;
    int ret = alloc_for_device(dev, res, resource_size(res) + extra, align);
    if (ret) {
        res->flags = flags;
        dev_info(&dev->dev, "BAR %d: %pR (failed to expand by %#llx)\n", idx, res, (unsigned long long)extra);
        return ret;
    }
    res->flags &= ~(IORESOURCE_UNSET | IORESOURCE_STARTALIGN);
    dev_info(&dev->dev, "BAR %d: reassigned %pR (expanded by %#llx)\n", idx, res, (unsigned long long)extra);
    if (idx < PCI_BRIDGE_RESOURCES)
        pci_write_bar(dev, idx);
    return 0;
}

int pci_resize_resource(pci_dev* dev, int idx, int size)
{
    resource* res = &dev->resource[idx];
    pci_host_bridge* host = pci_find_host_bridge_of(dev->bus);
    if (host && host->keep_firmware_setup)
        return -ENOTSUPP;
    u16 cmd = 0;
    pci_read_config_word(dev, pcicfg::command, &cmd);
    if (res->parent || (cmd & pcicfg::cmd_memory))
        return -EBUSY;
    u32 sizes = pci_rebar_get_possible_sizes(dev, idx);
    if (!sizes)
        return -ENOTSUPP;
    // Addresses are 32 bits wide: a size code of 12 (4 GB) or more cannot be placed.
    if (size < 0 || size >= 12 || !(sizes & (1u << size)))
        return -EINVAL;
    int old = pci_rebar_get_current_size(dev, idx);
    if (old < 0)
        return old;
    int ret = pci_rebar_set_size(dev, idx, size);
    if (ret)
        return ret;
    res->end = res->start + (resource_size_t(1) << (size + 20)) - 1;
    if (pci_dev* bridge = dev->bus->leading_bridge) {
        ret = pci_regrow_bridge_windows(bridge, res->flags & IORESOURCE_TYPE_BITS);
        if (ret) {
            pci_rebar_set_size(dev, idx, old);
            res->end = res->start + (resource_size_t(1) << (old + 20)) - 1;
            return ret;
        }
    }
    return 0;
}

// ---- writing BARs ----

void pci_write_bar(pci_dev* dev, int idx)
{
    if (idx < 0 || idx > PCI_ROM_RESOURCE)
        return;
    resource* res = &dev->resource[idx];
    if (!res->flags || (res->flags & (IORESOURCE_UNSET | IORESOURCE_PCI_FIXED)))
        return;
    pci_bus_addr_range region;
    pcibios_resource_to_bus(dev->bus, &region, res);
    u32 val, mask;
    int reg;
    if (idx == PCI_ROM_RESOURCE) {
        if (!(res->flags & IORESOURCE_ROM_ENABLE))
            return;
        reg = dev->rom_bar_offset;
        val = region.start | pcicfg::rom_enable;
        mask = pcicfg::rom_address_mask;
    } else {
        reg = pcicfg::bar0 + 4 * idx;
        if (is_io(res)) {
            val = region.start | (res->flags & 0x3);
            mask = pcicfg::bar_io_mask;
        } else {
            val = region.start | (res->flags & 0xf);
            mask = pcicfg::bar_mem_mask;
        }
    }
    // A 64-bit BAR is written one half at a time: keep decoding off so that the function never
    // decodes a half-written address.
    bool wide = res->flags & IORESOURCE_MEM_64;
    u16 cmd = 0;
    bool decoding_off = false;
    if (wide && !dev->decode_always_on) {
        pci_read_config_word(dev, pcicfg::command, &cmd);
        if (cmd & pcicfg::cmd_memory) {
            pci_write_config_word(dev, pcicfg::command, cmd & ~pcicfg::cmd_memory);
            decoding_off = true;
        }
    }
    pci_write_config_dword(dev, reg, val);
    u32 check = 0;
    pci_read_config_dword(dev, reg, &check);
    if ((val ^ check) & mask)
        dev_err(&dev->dev, "BAR %d: error updating (%#08x != %#08x)\n", idx, val, check);
    if (wide) {
        pci_write_config_dword(dev, reg + 4, 0);
        pci_read_config_dword(dev, reg + 4, &check);
        if (check)
            dev_err(&dev->dev, "BAR %d: error updating (high %#08x != %#08x)\n", idx, 0u, check);
    }
    if (decoding_off)
        pci_write_config_word(dev, pcicfg::command, cmd);
}

int pci_enable_bar_decoding(pci_dev* dev, int mask)
{
    u16 cmd = 0;
    pci_read_config_word(dev, pcicfg::command, &cmd);
    u16 old = cmd;
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        if (!(mask & (1 << i)))
            continue;
        resource* r = &dev->resource[i];
        if (!(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
            continue;
        if (i == PCI_ROM_RESOURCE && !(r->flags & IORESOURCE_ROM_ENABLE))
            continue;
        if (r->flags & IORESOURCE_UNSET) {
            dev_err(&dev->dev, "can't enable device: BAR %d %pR not assigned\n", i, r);
            return -EINVAL;
        }
        if (!r->parent) {
            dev_err(&dev->dev, "can't enable device: BAR %d %pR not claimed\n", i, r);
            return -EINVAL;
        }
        cmd |= is_io(r) ? pcicfg::cmd_io : pcicfg::cmd_memory;
    }
    if (cmd != old) {
        dev_info(&dev->dev, "enabling device (%04x -> %04x)\n", old, cmd);
        pci_write_config_word(dev, pcicfg::command, cmd);
    }
    return 0;
}

// ---- bridge windows ----

void pci_close_bridge_windows(pci_dev* bridge)
{
    pci_write_config_dword(bridge, pcicfg::memory_base, 0x0000fff0);
    pci_write_config_dword(bridge, pcicfg::pref_limit_upper32, 0);
    pci_write_config_dword(bridge, pcicfg::pref_memory_base, 0x0000fff0);
    pci_write_config_dword(bridge, pcicfg::pref_base_upper32, 0xffffffff);
}

namespace {

// The base and limit dword of memory window `n` (1 or 2) when its resource has `kind`, else a
// closed window (base above limit): the top twelve bits of each bus address.
u32 mem_window_value(pci_dev* bridge, int n, unsigned long kind)
{
    resource* res = &bridge->resource[PCI_BRIDGE_RESOURCES + n];
    if (!(res->flags & kind))
        return 0x0000fff0;
    pci_bus_addr_range region;
    pcibios_resource_to_bus(bridge->bus, &region, res);
    dev_info(&bridge->dev, "  bridge window %pR\n", res);
    return ((region.start >> 16) & 0xfff0) | (region.end & 0xfff00000);
}

void program_io_window(pci_dev* bridge)
{
    resource* res = &bridge->resource[PCI_BRIDGE_RESOURCES + 0];
    u32 low, upper;
    if (res->flags & IORESOURCE_IO) {
        pci_bus_addr_range region;
        pcibios_resource_to_bus(bridge->bus, &region, res);
        u32 m = bridge->io_1k_granular ? 0xfc : 0xf0;
        low = (((region.end >> 8) & m) << 8) | ((region.start >> 8) & m);
        upper = (region.end & 0xffff0000) | (region.start >> 16);
        dev_info(&bridge->dev, "  bridge window %pR\n", res);
    } else {
        low = 0x00f0;
        upper = 0;
    }
    // The upper halves first set to an empty range, so that the window never spans a range
    // made of an old and a new half.
    pci_write_config_dword(bridge, pcicfg::io_base_upper16, 0x0000ffff);
    pci_write_config_word(bridge, pcicfg::io_base, u16(low));
    pci_write_config_dword(bridge, pcicfg::io_base_upper16, upper);
}

void program_mem_window(pci_dev* bridge)
{
    pci_write_config_dword(bridge, pcicfg::memory_base, mem_window_value(bridge, 1, IORESOURCE_MEM));
}

void program_pref_window(pci_dev* bridge)
{
    pci_write_config_dword(bridge, pcicfg::pref_limit_upper32, 0);
    pci_write_config_dword(bridge, pcicfg::pref_memory_base, mem_window_value(bridge, 2, IORESOURCE_PREFETCH));
    pci_write_config_dword(bridge, pcicfg::pref_base_upper32, 0);
    pci_write_config_dword(bridge, pcicfg::pref_limit_upper32, 0);
}

}  // namespace

void pci_program_bridge_windows(pci_bus* bus, unsigned long type)
{
    pci_dev* bridge = bus->leading_bridge;
    if (!bridge)
        return;
    if (!type)
        type = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;
    dev_info(&bridge->dev, "PCI bridge to %pR\n", &bus->busn_res);
    if (type & IORESOURCE_IO)
        program_io_window(bridge);
    if (type & IORESOURCE_MEM)
        program_mem_window(bridge);
    if (type & IORESOURCE_PREFETCH)
        program_pref_window(bridge);
    pci_write_config_word(bridge, pcicfg::bridge_control, bus->bridge_control_saved);
}

void pci_setup_cardbus(pci_bus* bus)
{
    pci_dev* bridge = bus->leading_bridge;
    if (!bridge)
        return;
    // Base and limit registers of I/O windows 0 and 1, then of memory windows 0 and 1.
    static constexpr int regs[4][2] = {{0x2c, 0x30}, {0x34, 0x38}, {0x1c, 0x20}, {0x24, 0x28}};
    dev_info(&bridge->dev, "CardBus bridge to %pR\n", &bus->busn_res);
    for (int i = 0; i < 4; i++) {
        resource* res = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
        unsigned long want = i < 2 ? IORESOURCE_IO : IORESOURCE_MEM;
        if (!(res->flags & want))
            continue;
        pci_bus_addr_range region;
        pcibios_resource_to_bus(bridge->bus, &region, res);
        dev_info(&bridge->dev, "  bridge window %pR\n", res);
        pci_write_config_dword(bridge, regs[i][0], region.start);
        pci_write_config_dword(bridge, regs[i][1], region.end);
    }
}

}  // namespace varnu
