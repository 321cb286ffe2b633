// The windows of PCI buses: translation between CPU and bus addresses through the host
// bridge's windows, the host bridge's window lists, and allocation inside a bus's windows.
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/ioport.h>
#include <varnu/pci.h>
#include <varnu/printk.h>
#include <varnu/slab.h>

namespace varnu {

pci_host_bridge* pci_find_host_bridge_of(pci_bus* bus)
{
    while (bus->parent)
        bus = bus->parent;
    return bus->bridge ? to_pci_host_bridge(bus->bridge) : nullptr;
}

namespace {

bool range_contains(resource_size_t outer_start, resource_size_t outer_end, resource_size_t start,
                    resource_size_t end)
{
    return start >= outer_start && end <= outer_end;
}

bool usable_for_translation(const resource* r) { return !(r->flags & IORESOURCE_UNSET); }

}  // namespace

void pcibios_resource_to_bus(pci_bus* bus, pci_bus_addr_range* region, const resource* res)
{
    resource_size_t offset = 0;
    pci_host_bridge* bridge = pci_find_host_bridge_of(bus);
    if (bridge && usable_for_translation(res)) {
        for (resource_list_entry* w : list_entries(&bridge->windows, &resource_list_entry::node)) {
            if (resource_type(w->res) == resource_type(res) && usable_for_translation(w->res) &&
                range_contains(w->res->start, w->res->end, res->start, res->end)) {
                offset = w->offset;
                break;
            }
        }
    }
    region->start = u32(res->start - offset);
    region->end = u32(res->end - offset);
}

void pcibios_bus_to_resource(pci_bus* bus, resource* res, const pci_bus_addr_range* region)
{
    resource_size_t offset = 0;
    pci_host_bridge* bridge = pci_find_host_bridge_of(bus);
    if (bridge) {
        for (resource_list_entry* w : list_entries(&bridge->windows, &resource_list_entry::node)) {
            if (resource_type(w->res) != resource_type(res) || !usable_for_translation(w->res))
                continue;
            if (range_contains(w->res->start - w->offset, w->res->end - w->offset, region->start, region->end)) {
                offset = w->offset;
                break;
            }
        }
    }
    res->start = region->start + offset;
    res->end = region->end + offset;
}

// ---- window lists ----

void pci_add_resource_offset(list_head* resources, resource* res, resource_size_t offset)
{
    resource_list_entry* entry = resource_list_create_entry(res, 0);
    if (!entry) {
        printk(KERN_ERR "PCI: can't add host bridge window %pR\n", res);
        return;
    }
    entry->offset = offset;
    list_push_back(&entry->node, resources);
}

void pci_add_resource(list_head* resources, resource* res) { pci_add_resource_offset(resources, res, 0); }

void pci_free_resource_list(list_head* resources) { resource_list_free(resources); }

int devm_request_pci_bus_resources(device* dev, list_head* resources)
{
    for (resource_list_entry* w : list_entries(resources, &resource_list_entry::node)) {
        resource* parent;
        if (resource_type(w->res) == IORESOURCE_IO)
            parent = &ioport_resource;
        else if (resource_type(w->res) == IORESOURCE_MEM)
            parent = &iomem_resource;
        else
            continue;
        int err = devm_request_resource(dev, parent, w->res);
        if (err)
            return err;
    }
    return 0;
}

resource* pci_bus_resource_n(const pci_bus* bus, int n)
{
    if (n < 0)
        return nullptr;
    if (n < PCI_BUS_NUM_RESOURCES)
        return bus->resource[n];
    n -= PCI_BUS_NUM_RESOURCES;
    for (const pci_bus_resource* br : list_entries(&bus->resources, &pci_bus_resource::list)) {
        if (n-- == 0)
            return br->res;
    }
    return nullptr;
}

int pci_bus_alloc_resource(pci_bus* bus, resource* res, resource_size_t size, resource_size_t align,
                           resource_size_t min, unsigned long type_mask, resource_alignf alignf, void* alignf_data)
{
    type_mask |= IORESOURCE_TYPE_BITS;
    bool placed = pci_bus_for_each_window(bus, [&](int, resource* w) {
        if ((res->flags ^ w->flags) & type_mask)
            return false;
        if ((w->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
            return false;
        // Bus addresses are 32 bits wide: the window as a whole is inside them.
        resource_size_t floor = w->start ? w->start : min;
        return allocate_resource(w, res, size, floor, w->end, align, alignf, alignf_data) == 0;
    });
    return placed ? 0 : -ENOMEM;
}

bool pci_bus_clip_to_window(pci_dev* dev, int idx)
{
    resource* res = &dev->resource[idx];
    resource* found = nullptr;
    pci_bus_for_each_window(dev->bus, [&](int, resource* w) {
        if (resource_type(w) != resource_type(res))
            return false;
        if (w->start > res->end || w->end < res->start)
            return false;
        found = w;
        return true;
    });
    if (!found)
        return false;
    if (range_contains(found->start, found->end, res->start, res->end))
        return false;
    resource old = *res;
    if (res->start < found->start)
        res->start = found->start;
    if (res->end > found->end)
        res->end = found->end;
    res->flags &= ~IORESOURCE_UNSET;
    dev_info(&dev->dev, "%pR clipped to %pR\n", &old, res);
    return true;
}

}  // namespace varnu
