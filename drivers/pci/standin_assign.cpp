// Stand-ins, for the assignment passes and slots, of what other PCI layers provide: the
// resource primitives and configuration accessors, the scan's root-bus list, enabling, the
// bus type and the boot options' tunables. Each is the least that the passes need.
#include <varnu/errno.h>
#include <varnu/ioport.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>

namespace varnu {

// ---- configuration accessors ----

int pci_read_config_word(const pci_dev* dev, int where, u16* val)
{
    u32 v = 0xffff;
    int r = dev->bus && dev->bus->ops && dev->bus->ops->read ? dev->bus->ops->read(dev->bus, dev->devfn, where, 2, &v)
                                                              : PCI_STATUS_DEVICE_NOT_FOUND;
    *val = u16(v);
    return r;
}

int pci_write_config_word(const pci_dev* dev, int where, u16 val)
{
    if (!dev->bus || !dev->bus->ops || !dev->bus->ops->write)
        return PCI_STATUS_DEVICE_NOT_FOUND;
    return dev->bus->ops->write(dev->bus, dev->devfn, where, 2, val);
}

// ---- resource primitives ----

resource* pci_bus_resource_n(const pci_bus* bus, int n)
{
    if (n < PCI_BUS_NUM_RESOURCES)
        return bus->resource[n];
    n -= PCI_BUS_NUM_RESOURCES;
    for (auto* br : list_entries(&bus->resources, &pci_bus_resource::list))
        if (n-- == 0)
            return br->res;
    return nullptr;
}

namespace {

bool window_takes(const resource* win, const resource* res, unsigned long mask)
{
    if ((res->flags ^ win->flags) & (mask | IORESOURCE_TYPE_BITS))
        return false;
    return !((win->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH));
}

int alloc_on_bus(pci_bus* bus, resource* res, u64 size, resource_size_t align, unsigned long mask)
{
    for (int i = 0;; i++) {
        resource* win = pci_bus_resource_n(bus, i);
        if (!win) {
            if (i >= PCI_BUS_NUM_RESOURCES)
                return -ENOMEM;
            continue;
        }
        if (!window_takes(win, res, mask) || (win->flags & IORESOURCE_UNSET))
            continue;
        if (!allocate_resource(win, res, resource_size_t(size), win->start, win->end, align, nullptr, nullptr))
            return 0;
    }
}

int alloc_up(pci_dev* dev, resource* res, u64 size, resource_size_t align)
{
    for (pci_bus* bus = dev->bus; bus; bus = bus->parent) {
        if (!alloc_on_bus(bus, res, size, align, IORESOURCE_PREFETCH | IORESOURCE_MEM_64))
            return 0;
        bool pref = res->flags & IORESOURCE_PREFETCH, m64 = res->flags & IORESOURCE_MEM_64;
        if (pref && m64 && !alloc_on_bus(bus, res, size, align, IORESOURCE_PREFETCH))
            return 0;
        if ((pref || m64) && !alloc_on_bus(bus, res, size, align, 0))
            return 0;
        if (!bus->leading_bridge || !bus->leading_bridge->transparent)
            break;
    }
    return -ENOMEM;
}

}  // namespace

int pci_assign_resource(pci_dev* dev, int resno)
{
    resource* res = &dev->resource[resno];
    if (res->flags & IORESOURCE_PCI_FIXED)
        return 0;
    res->flags |= IORESOURCE_UNSET;
    resource_size_t align = resource_alignment_of(res);
    if ((dev->class_code >> 8) == pcicfg::class_bridge_cardbus && resno >= PCI_BRIDGE_RESOURCES)
        align = res->flags & IORESOURCE_IO ? pci_cardbus_io_window : pci_cardbus_mem_window;
    if (!align)
        return -EINVAL;
    if (alloc_up(dev, res, u64(res->end) + 1 - res->start, align))
        return -ENOMEM;
    res->flags &= ~(IORESOURCE_UNSET | IORESOURCE_STARTALIGN);
    return 0;
}

int pci_expand_resource(pci_dev* dev, int resno, resource_size_t addsize, resource_size_t min_align)
{
    resource* res = &dev->resource[resno];
    if (res->flags & IORESOURCE_PCI_FIXED)
        return 0;
    if (!res->parent)
        return -EINVAL;
    resource* parent = res->parent;
    u64 size = u64(res->end) + 1 - res->start + addsize;
    if (allocate_resource(parent, res, resource_size_t(size), parent->start, parent->end,
                          min_align ? min_align : resource_alignment_of(res), nullptr, nullptr))
        return -ENOMEM;
    res->flags &= ~(IORESOURCE_UNSET | IORESOURCE_STARTALIGN);
    return 0;
}

int pci_claim_resource(pci_dev* dev, int resno)
{
    resource* res = &dev->resource[resno];
    for (int i = 0;; i++) {
        resource* win = pci_bus_resource_n(dev->bus, i);
        if (!win) {
            if (i >= PCI_BUS_NUM_RESOURCES)
                return -EINVAL;
            continue;
        }
        if (window_takes(win, res, 0) && win->start <= res->start && res->end <= win->end)
            return request_resource(win, res) ? -EBUSY : 0;
    }
}

void pci_program_bridge_windows(pci_bus* bus, unsigned long type) {}

void pci_setup_cardbus(pci_bus* bus) {}

// ---- scan ----

list_head pci_root_buses = {&pci_root_buses, &pci_root_buses};
rw_semaphore pci_bus_list_sem = {{0}, {0}, {&pci_bus_list_sem.wait_list, &pci_bus_list_sem.wait_list}};

// ---- enabling ----

int pci_reenable_device(pci_dev* dev) { return 0; }

void pci_set_master(pci_dev* dev) { dev->bus_master_on = true; }

int pci_bus_tree_depth(const pci_bus* bus)
{
    int depth = 0;
    for (auto* child : list_entries(&bus->children, &pci_bus::node))
        depth = max(depth, 1 + pci_bus_tree_depth(child));
    return depth;
}

// ---- the bus type ----

bus_type pci_bus_type = {.name = "pci"};

// ---- boot options ----

int pci_realloc_mode = -1;
resource_size_t pci_cardbus_io_window = 256;
resource_size_t pci_cardbus_mem_window = 0x4000000;
resource_size_t pci_hotplug_io_extra = 256;
resource_size_t pci_hotplug_mem_extra = 0x200000;

}  // namespace varnu
