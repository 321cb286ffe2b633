// PCI on the 32-bit side: configuration access before any bus exists (through a stand-in bus
// record), the map from kernel bus numbers to the device tree's once buses are renumbered, and
// the creation of PCI functions from device-tree nodes for a controller that asks for it.
#include <asm/export.h>
#include <asm/pci-bridge.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

// Ties the device tree's view of PCI to the kernel's. Early accessors rewrite a shared bus record
// and pass it to the ordinary bus-level calls. Once buses are numbered, of_bus_map_build fills the
// array below, indexed by kernel bus number and holding the tree's number, and
// pci_device_from_OF_node searches it in reverse. Tree scanning recurses: of_scan_bus creates the
// missing functions of a bus, then passes its bridges to of_scan_pci_bridge, which sets up the
// secondary bus and may call of_scan_bus again.
u8* of_bus_number_map;

namespace {
constexpr unsigned long RESOURCE_READONLY = 0x4000;  // a ROM BAR the tree describes
}  // namespace

namespace {

// These stand in for a controller's operations when there is no hose, so a bus record still has an
// ops table to call through and the access ends in an error status.
int null_config_read(pci_bus*, unsigned int, int, int, u32*) { return PCI_STATUS_DEVICE_NOT_FOUND; }
int null_config_write(pci_bus*, unsigned int, int, int, u32) { return PCI_STATUS_DEVICE_NOT_FOUND; }
pci_config_ops null_config_ops = {
    .read = null_config_read,
    .write = null_config_write,
};

// One record serves every early access: start-up is single-threaded.
pci_bus early_fake_bus;

}  // namespace

// The returned pointer is good only until the next call, which overwrites the number, hose and ops
// of the same record. It must not be kept or used for two buses at once.
pci_bus* pci_early_fake_bus(pci_hose* hose, int busnr)
{
    pci_bus* bus = &early_fake_bus;
    bus->number = u8(busnr);
    bus->host_data = hose;
    // With no parent the record looks like a root bus, so nothing tries to climb from it to a
    // bridge that has not been discovered.
    bus->parent = nullptr;
    if (!hose) {
        pr_err("Can't find hose for PCI bus %d!\n", busnr);
        bus->ops = &null_config_ops;
    } else {
        bus->ops = hose->ops;
    }
    return bus;
}

// The early accessors share this pattern, and the status returned is that of the bus-level call.
// The devfn argument packs the slot above three function bits, so slot 2, function 1 is 0x11.
int pci_early_read8(pci_hose* hose, int bus, int devfn, int offset, u8* val)
{
    return pci_bus_read_config_byte(pci_early_fake_bus(hose, bus), unsigned(devfn), offset, val);
}
int pci_early_read16(pci_hose* hose, int bus, int devfn, int offset, u16* val)
{
    return pci_bus_read_config_word(pci_early_fake_bus(hose, bus), unsigned(devfn), offset, val);
}
int pci_early_read32(pci_hose* hose, int bus, int devfn, int offset, u32* val)
{
    return pci_bus_read_config_dword(pci_early_fake_bus(hose, bus), unsigned(devfn), offset, val);
}
int pci_early_write8(pci_hose* hose, int bus, int devfn, int offset, u8 val)
{
    return pci_bus_write_config_byte(pci_early_fake_bus(hose, bus), unsigned(devfn), offset, val);
}
int pci_early_write16(pci_hose* hose, int bus, int devfn, int offset, u16 val)
{
    return pci_bus_write_config_word(pci_early_fake_bus(hose, bus), unsigned(devfn), offset, val);
}
int pci_early_write32(pci_hose* hose, int bus, int devfn, int offset, u32 val)
{
    return pci_bus_write_config_dword(pci_early_fake_bus(hose, bus), unsigned(devfn), offset, val);
}
int pci_early_find_cap(pci_hose* hose, int bus, int devfn, int cap)
{
    return pci_bus_find_capability(pci_early_fake_bus(hose, bus), unsigned(devfn), cap);
}

// ---- the device-tree bus map ----

namespace {

// Compared with class-code after its low byte, the programming interface, is shifted out: 0x060400
// becomes 0x0604.
constexpr u32 CLASS_BRIDGE_PCI = 0x0604;
constexpr u32 CLASS_BRIDGE_CARDBUS = 0x0607;

// Records the tree's first bus number for kernel bus busnr, then descends through the bridges
// below node. For a node whose bus-range is 4 to 6 on kernel bus 1, entry 1 becomes 4.
void of_bus_map_one(of_node* node, int busnr, int domain)
{
    // The map has exactly pci_bus_number_next entries, so this check keeps the store below inside
    // the allocation and ends the descent on a higher number.
    if (busnr >= pci_bus_number_next)
        return;
    u32 first = 0;
    if (of_property_read_u32_index(node, "bus-range", 0, &first)) {
        pr_warn("Can't get bus-range for %pOF, assuming it starts at 0\n", node);
        first = 0;
    }
    of_bus_number_map[busnr] = u8(first);
    for (of_node* child = node->child; child; child = child->sibling) {
        u32 cls, reg;
        // A nonzero return means that the property could not be read. Such children, and those
        // that are not bridges, have no bus of their own to record.
        if (of_property_read_u32(child, "class-code", &cls) || (cls >> 8 != CLASS_BRIDGE_PCI && cls >> 8 != CLASS_BRIDGE_CARDBUS))
            continue;
        if (of_property_read_u32_index(child, "reg", 0, &reg))
            continue;
        pci_bus* bus = pci_find_bus(domain, busnr);
        if (!bus)
            continue;
        // The tree node and the kernel's device are matched by devfn, bits 8 to 15 of the first
        // reg cell: 0x00021800 gives 0x18, slot 3, function 0. The bus bits are ignored because
        // they carry the tree's numbering. Without a subordinate bus there is no kernel number to
        // map.
        for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_link))
            if (dev->devfn == ((reg >> 8) & 0xff) && dev->subordinate)
                of_bus_map_one(child, dev->subordinate->number, domain);
    }
}

}  // namespace

// Must run after the buses have been numbered, since pci_bus_number_next sets the size of the map.
// If the allocation fails the pointer stays null, which pci_device_from_OF_node takes to mean that
// no translation is needed.
void of_bus_map_build()
{
    if (pci_bus_number_next <= 0)
        return;
    of_bus_number_map = static_cast<u8*>(kmalloc(size_t(pci_bus_number_next), GFP_KERNEL));
    if (!of_bus_number_map) {
        pr_err("Can't allocate OF bus map !\n");
        return;
    }
    // Buses that the walk below does not reach, for example because no tree node matches them,
    // keep 0xff.
    memset(of_bus_number_map, 0xff, size_t(pci_bus_number_next));
    for (pci_hose* hose : list_entries(&pci_hose_list, &pci_hose::link))
        if (hose->dt_node)
            of_bus_map_one(hose->dt_node, hose->bus_first, hose->domain_number);
    int len = 0;
    if (of_root) {
        // The const is cast away because the finished map is written into the property's own
        // storage, so len limits the copy. With len 4 and 6 buses, the error is logged and the
        // first 4 entries are copied.
        auto* map = static_cast<u8*>(const_cast<void*>(of_get_property(of_root, "pci-OF-bus-map", &len)));
        // The tree's property is outside input: a short one gets what fits.
        if (map && len < pci_bus_number_next)
            pr_err("PCI: pci-OF-bus-map holds %d bus numbers of %d\n", len, pci_bus_number_next);
        if (map && len > 0)
            memcpy(map, of_bus_number_map, size_t(len < pci_bus_number_next ? len : pci_bus_number_next));
    }
}

// Gives the kernel's bus number and devfn for a tree node, or -ENODEV. If the tree says bus 4 and
// entry 1 of the map is 4, a matching device on kernel bus 1 makes *bus 1. When the final search
// fails, the outputs still hold the tree's numbers, so they count only on a zero return.
int pci_device_from_OF_node(of_node* node, u8* bus, u8* devfn)
{
    if (!pci_host_bridge_for_of_node(node))
        return -ENODEV;
    int len = 0;
    auto* reg = static_cast<const u32*>(of_get_property(node, "reg", &len));
    // One reg entry is five 32-bit cells, 20 bytes; anything shorter has no complete address.
    if (!reg || len < 20)
        return -ENODEV;
    u32 hi = be32_to_cpu(reg[0]);
    *bus = u8(hi >> 16);
    *devfn = u8(hi >> 8);
    if (!of_bus_number_map)
        return 0;
    for (pci_bus* root : list_entries(&pci_root_buses, &pci_bus::node)) {
        struct match {
            u8 bus, devfn;
            int found;
        } m = {*bus, *devfn, -1};
        // The walk looks for a real device rather than just a map entry, so both the translated
        // bus and the devfn must match. Returning 1 stops the walk. The range check on nr comes
        // first because a bus numbered after the map was built would index past its end.
        pci_walk_bus(root, [](pci_dev* dev, void* data) -> int {
            auto* m = static_cast<match*>(data);
            int nr = dev->bus->number;
            if (nr < pci_bus_number_next && of_bus_number_map[nr] == m->bus && dev->devfn == m->devfn) {
                m->found = nr;
                return 1;
            }
            return 0;
        }, &m);
        if (m.found >= 0) {
            *bus = u8(m.found);
            return 0;
        }
    }
    return -ENODEV;
}
EXPORT_SYMBOL(pci_device_from_OF_node);

// ---- functions made from the device tree ----

unsigned long of_pci_flags_to_resource_flags(u32 phys_hi, bool bridge)
{
    unsigned long flags = 0;
    // These two bits select the address space: 1 is I/O, 2 is 32-bit memory and 3 is 64-bit
    // memory. Zero is configuration space, which yields no flags, and callers skip such entries.
    // For example, 0xc3000000 gives 64-bit prefetchable memory.
    switch ((phys_hi >> 24) & 3) {
    case 2:
        flags = IORESOURCE_MEM;
        break;
    case 3:
        flags = IORESOURCE_MEM | IORESOURCE_MEM_64 | pcicfg::bar_mem_type_64;
        break;
    case 1:
        // I/O returns here because the bits tested further down qualify memory only.
        return IORESOURCE_IO | pcicfg::bar_space_io | IORESOURCE_SIZEALIGN;
    default:
        return 0;
    }
    if (phys_hi & 0x20000000)
        flags |= pcicfg::bar_mem_type_1m;
    if (phys_hi & 0x40000000)
        flags |= IORESOURCE_PREFETCH | pcicfg::bar_mem_prefetch;
    // In a device's address the low byte is a configuration register number, here the ROM's. A
    // bridge's ranges entry names no register, so the test is left out for it.
    if (!bridge && (phys_hi & 0xff) == 0x30)
        flags |= RESOURCE_READONLY;
    return flags | IORESOURCE_SIZEALIGN;
}

namespace {

// The fallback covers both a missing property and one shorter than a cell.
u32 of_u32_or(of_node* node, const char* name, u32 fallback)
{
    int len = 0;
    auto* p = static_cast<const u32*>(of_get_property(node, name, &len));
    return p && len >= 4 ? be32_to_cpu(*p) : fallback;
}

// The bus addresses [base, base + size - 1] of the function's bus as a CPU resource.
void bus_range_to_resource(pci_bus* bus, resource* res, u64 base, u64 size)
{
    // The caller must set res->flags first, because the I/O bit decides which offset is used. With
    // no hose, or no window containing base, the offset stays 0 and bus addresses are used
    // unchanged.
    pci_hose* hose = pci_bus_to_hose(bus);
    resource_size_t offset = 0;
    if (hose) {
        if (res->flags & IORESOURCE_IO) {
            offset = pci_hose_io_offset(hose);
        } else {
            for (int i = 0; i < PCI_HOSE_MEM_WINDOWS; i++) {
                const resource* w = &hose->mem_windows[i];
                u64 lo = w->start - hose->mem_window_offsets[i];
                // Windows are stored as CPU addresses, so the offset is subtracted to compare on
                // the bus side. A window at 0xc0000000 with offset 0x40000000 starts at bus
                // address 0x80000000; base 0x80100000 with size 0x1000 then becomes 0xc0100000 to
                // 0xc0100fff.
                if (w->flags && base >= lo && base <= w->end - hose->mem_window_offsets[i]) {
                    offset = hose->mem_window_offsets[i];
                    break;
                }
            }
        }
    }
    res->start = resource_size_t(base + offset);
    // The end is inclusive, so size must not be 0; both callers skip empty entries.
    res->end = resource_size_t(base + size - 1 + offset);
}

// Fills the device's BAR and ROM resources from the tree. rom_bar_offset must already be set for
// the header type, or a ROM entry would not be recognised.
void of_pci_parse_addrs(of_node* node, pci_dev* dev)
{
    int len = 0;
    auto* addrs = static_cast<const u32*>(of_get_property(node, "assigned-addresses", &len));
    unsigned long extra = 0;
    if (!addrs || len <= 0) {
        addrs = static_cast<const u32*>(of_get_property(node, "reg", &len));
        if (!addrs)
            return;
        // Entries from reg describe the size and type of a region but not an assigned address, so
        // the resources are marked as still needing one.
        extra = IORESOURCE_UNSET;
    }
    // Five cells make an entry: flags and register, a 64-bit address and a 64-bit size. A trailing
    // fragment is ignored, so 44 bytes give two entries.
    for (; len >= 20; len -= 20, addrs += 5) {
        u32 hi = be32_to_cpu(addrs[0]);
        unsigned long flags = of_pci_flags_to_resource_flags(hi, false);
        u64 size = (u64(be32_to_cpu(addrs[3])) << 32) | be32_to_cpu(addrs[4]);
        if (!flags || !size)
            continue;
        u32 reg = hi & 0xff;
        resource* res;
        if (reg >= pcicfg::bar0 && reg <= pcicfg::bar0 + 0x14) {
            // BAR registers are four bytes apart, so register 0x18 with bar0 at 0x10 selects
            // resource 2.
            res = &dev->resource[(reg - pcicfg::bar0) / 4];
        } else if (reg == dev->rom_bar_offset) {
            res = &dev->resource[PCI_ROM_RESOURCE];
            flags |= RESOURCE_READONLY;
        } else {
            pr_err("PCI: bad cfg reg num 0x%x\n", reg);
            continue;
        }
        u64 base = (u64(be32_to_cpu(addrs[1])) << 32) | be32_to_cpu(addrs[2]);
        res->flags = flags | extra;
        res->name = pci_name(dev);
        bus_range_to_resource(dev->bus, res, base, size);
    }
}

}  // namespace

// Builds the device from node properties instead of probing its configuration header. Returns null
// only when the allocation fails.
pci_dev* of_create_pci_dev(of_node* node, pci_bus* bus, int devfn)
{
    pci_dev* dev = pci_alloc_dev(bus);
    if (!dev)
        return nullptr;
    // The device holds its own reference to the node, which later bridge scanning reads back
    // through dev.of_node.
    dev->dev.of_node = of_node_get(node);
    dev->dev.parent = bus->bridge;
    dev->dev.bus = &pci_bus_type;
    dev->devfn = u32(devfn);
    dev->multifunction = false;
    pcie_detect_port_type(dev);
    pci_dev_attach_slot(dev);

    // A missing vendor or device ID becomes 0xffff, the value PCI reserves for no device, while
    // missing subsystem IDs become 0.
    dev->vendor = u16(of_u32_or(node, "vendor-id", 0xffff));
    dev->device = u16(of_u32_or(node, "device-id", 0xffff));
    dev->subsystem_vendor = u16(of_u32_or(node, "subsystem-vendor-id", 0));
    dev->subsystem_device = u16(of_u32_or(node, "subsystem-id", 0));
    dev->class_code = of_u32_or(node, "class-code", 0) & 0xffffff;
    dev->revision = u8(of_u32_or(node, "revision-id", 0));
    dev->config_size = pci_config_space_size(dev);
    if (dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(bus), bus->number, PCI_SLOT(u32(devfn)),
                     int(PCI_FUNC(u32(devfn)))))
        pr_err("PCI: no name for %pOF\n", node);

    dev->power_state = PCI_POWER_UNKNOWN;
    dev->channel_state = PCI_CHANNEL_NORMAL;
    dev->dma_mask = 0xffffffffull;
    // Early fixups are matched on vendor, device and class, so those fields have to be filled in
    // before this call.
    pci_fixup_device(PCI_FIXUP_EARLY, dev);

    int type_len = 0;
    // The header type is deduced from device_type. It decides where the ROM register lies, so it
    // must be settled before the addresses are parsed.
    auto* type = static_cast<const char*>(of_get_property(node, "device_type", &type_len));
    if (type && (!strcmp(type, "pci") || !strcmp(type, "pciex"))) {
        dev->header_type = pcicfg::header_type_bridge;
        dev->rom_bar_offset = u8(pcicfg::rom_address1);
    } else if (type && !strcmp(type, "cardbus")) {
        dev->header_type = pcicfg::header_type_cardbus;
    } else {
        dev->header_type = pcicfg::header_type_normal;
        dev->rom_bar_offset = u8(pcicfg::rom_address);
        dev->irq = 0;
    }
    of_pci_parse_addrs(node, dev);
    pci_apply_device_settings(dev, bus);
    return dev;
}
EXPORT_SYMBOL(of_create_pci_dev);

namespace {

bool is_bridge_header(const pci_dev* dev)
{
    return dev->header_type == pcicfg::header_type_bridge || dev->header_type == pcicfg::header_type_cardbus;
}

// Works in passes: create the missing functions, run the architecture's setup, then descend into
// bridges. Both entry points share it; a rescan differs only in skipping the setup of the bus
// itself.
void of_scan_bus_children(of_node* node, pci_bus* bus, bool rescan)
{
    for (of_node* child = node->child; child; child = child->sibling) {
        if (!of_device_is_available(child))
            continue;
        int len = 0;
        auto* reg = static_cast<const u32*>(of_get_property(child, "reg", &len));
        if (!reg || len < 20)
            continue;
        int devfn = int((be32_to_cpu(reg[0]) >> 8) & 0xff);
        bool exists = false;
        // A function already on the bus is left as it is, which lets a rescan add only what is
        // new.
        for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_link))
            if (dev->devfn == u32(devfn)) {
                exists = true;
                break;
            }
        if (!exists)
            of_create_pci_dev(child, bus, devfn);
    }
    if (!rescan)
        pci_bus_arch_setup_self(bus);
    pci_bus_arch_setup_devices(bus);
    // Bridges wait for their own pass so that the devices on this bus have had their architecture
    // setup before any bus behind them is scanned.
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_link))
        if (is_bridge_header(dev))
            of_scan_pci_bridge(dev);
}

}  // namespace

void of_scan_bus(of_node* node, pci_bus* bus) { of_scan_bus_children(node, bus, false); }
EXPORT_SYMBOL(of_scan_bus);
void of_rescan_bus(of_node* node, pci_bus* bus) { of_scan_bus_children(node, bus, true); }
EXPORT_SYMBOL(of_rescan_bus);

// Sets up the bus behind a bridge from its node's bus-range and ranges. If either is unusable it
// returns before creating a bus, and nothing behind the bridge is scanned.
void of_scan_pci_bridge(pci_dev* dev)
{
    of_node* node = dev->dev.of_node;
    int len = 0;
    auto* busrange = static_cast<const u32*>(of_get_property(node, "bus-range", &len));
    if (!busrange || len != 8) {
        pr_debug("Can't get bus-range for PCI-PCI bridge %pOF\n", node);
        return;
    }
    int rlen = 0;
    auto* ranges = static_cast<const u32*>(of_get_property(node, "ranges", &rlen));
    if (!ranges) {
        pr_debug("Can't get ranges for PCI-PCI bridge %pOF\n", node);
        return;
    }
    int first = int(be32_to_cpu(busrange[0]));
    int last = int(be32_to_cpu(busrange[1]));
    // On a rescan the secondary bus may already exist; it is then reused and its windows are
    // rebuilt below.
    pci_bus* bus = pci_find_bus(pci_domain_nr(dev->bus), first);
    if (!bus) {
        bus = pci_add_new_bus(dev->bus, dev, first);
        if (!bus) {
            pr_err("Failed to create pci bus for %pOF\n", node);
            return;
        }
    }
    bus->primary = dev->bus->number;
    pci_bus_claim_bus_numbers(bus, first, last);
    bus->bridge_control_saved = 0;

    for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) {
        // The bus's windows point at the bridge's own resources, so filling one fills both.
        // Clearing the flags first leaves a window without a ranges entry marked as unused.
        bus->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];
        bus->resource[i]->flags = 0;
    }
    int memno = 0;
    bool have_io = false;
    // Eight cells make an entry. The base comes from cells 1 and 2 of the child address and the
    // size from cells 6 and 7; the parent address between them is not read.
    for (; rlen >= 32; rlen -= 32, ranges += 8) {
        u32 hi = be32_to_cpu(ranges[0]);
        unsigned long flags = of_pci_flags_to_resource_flags(hi, true);
        u64 size = (u64(be32_to_cpu(ranges[6])) << 32) | be32_to_cpu(ranges[7]);
        if (!flags || !size)
            continue;
        resource* res;
        // Slot 0 is kept for the single I/O window and memory windows take the slots from 1
        // upwards in tree order. A memory, I/O, memory sequence therefore fills slots 1, 0 and 2.
        if (flags & IORESOURCE_IO) {
            if (have_io) {
                pr_err("PCI: ignoring extra I/O range for bridge %pOF\n", node);
                continue;
            }
            have_io = true;
            res = bus->resource[0];
        } else {
            if (memno >= PCI_BRIDGE_RESOURCE_NUM - 1) {
                pr_err("PCI: too many memory ranges for bridge %pOF\n", node);
                continue;
            }
            res = bus->resource[1 + memno++];
        }
        res->flags = flags;
        res->name = pci_name(dev);
        u64 base = (u64(be32_to_cpu(ranges[1])) << 32) | be32_to_cpu(ranges[2]);
        bus_range_to_resource(dev->bus, res, base, size);
    }
    snprintf(bus->name, sizeof(bus->name), "PCI Bus %04x:%02x", pci_domain_nr(bus), bus->number);

    pci_hose* hose = pci_bus_to_hose(bus);
    // Normal probing is the default when the controller has no preference. A mode other than the
    // two tested below leaves the new bus set up but unscanned.
    int mode = PCI_PROBE_NORMAL;
    if (hose && hose->ops_table.probe_mode_get)
        mode = hose->ops_table.probe_mode_get(bus);
    if (mode == PCI_PROBE_DEVTREE)
        of_scan_bus(node, bus);
    else if (mode == PCI_PROBE_NORMAL)
        pci_scan_child_bus(bus);
}
EXPORT_SYMBOL(of_scan_pci_bridge);

}  // namespace varnu
