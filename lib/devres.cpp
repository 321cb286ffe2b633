// Device-managed register mappings: ioremaps, port mappings and PCI BAR mappings recorded on
// the device (drivers/base/devres.cpp), so that a driver's unbind or a failed probe undoes
// them. A managed ioremap or port mapping is a record holding the one mapped address; the PCI
// form is one table of the six BARs per device.
#include <asm/io.h>
#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/io.h>
#include <varnu/of_address.h>
#include <varnu/pci.h>

namespace varnu {

namespace {

using mapping = void __iomem*;

// Ties each mapping to a device record whose release callback undoes it. Single mappings go
// through managed_mapping, and the explicit unmap calls find their record again by release
// function and address. PCI mappings share one table that iomap_table finds or creates, with a
// slot per BAR that pcim_iomap fills and pcim_iounmap clears. The region helpers claim a resource
// before mapping it and give the claim back when a later step fails.
void devm_ioremap_release(device* dev, void* res) { iounmap(*static_cast<mapping*>(res)); }
void devm_ioport_map_release(device* dev, void* res) { ioport_unmap(*static_cast<mapping*>(res)); }

// Both kinds of record are matched by the address they hold.
int devm_mapping_match(device* dev, void* res, void* match_data)
{
    return *static_cast<mapping*>(res) == match_data;
}

// Records what map() returns on the device; a failed mapping leaves no record.
template <typename Map>
mapping managed_mapping(device* dev, dr_release_t release, Map map)
{
    // The record is allocated first, so nothing can fail once map() has succeeded and no mapping
    // needs undoing here.
    auto* slot = static_cast<mapping*>(devres_alloc(release, sizeof(mapping), GFP_KERNEL));
    if (!slot)
        return nullptr;
    mapping addr = map();
    if (!addr) {
        devres_free(slot);
        return nullptr;
    }
    *slot = addr;
    // Added only after the address is stored, because the release callback unmaps whatever the
    // record holds.
    devres_add(dev, slot);
    return addr;
}

}  // namespace

void __iomem* devm_ioremap_kind(device* dev, resource_size_t offset, resource_size_t size,
                                devm_ioremap_type type)
{
    return managed_mapping(dev, devm_ioremap_release, [&] {
        // Only write_combining selects another call; plain, nocache and uncached all use ioremap.
        return type == devm_ioremap_type::write_combining ? ioremap_wc(offset, size) : ioremap(offset, size);
    });
}

void __iomem* devm_ioremap(device* dev, resource_size_t offset, resource_size_t size)
{
    return devm_ioremap_kind(dev, offset, size, devm_ioremap_type::plain);
}

void __iomem* devm_ioremap_nocache(device* dev, resource_size_t offset, resource_size_t size)
{
    return devm_ioremap_kind(dev, offset, size, devm_ioremap_type::nocache);
}

void __iomem* devm_ioremap_uc(device* dev, resource_size_t offset, resource_size_t size)
{
    return devm_ioremap_kind(dev, offset, size, devm_ioremap_type::uncached);
}

void __iomem* devm_ioremap_wc(device* dev, resource_size_t offset, resource_size_t size)
{
    return devm_ioremap_kind(dev, offset, size, devm_ioremap_type::write_combining);
}

void devm_iounmap(device* dev, void __iomem* addr)
{
    // This drops the record without running its release, so the iounmap below is the one
    // unmapping. The warning fires if no record holds addr.
    WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_mapping_match, addr));
    iounmap(addr);
}

// Failures come back as ERR_PTR values, not as the null that devm_ioremap returns, so callers must
// test with IS_ERR.
void __iomem* devm_ioremap_resource(device* dev, const resource* res)
{
    BUG_ON(!dev);
    if (!res || resource_type(res) != IORESOURCE_MEM) {
        dev_err(dev, "invalid resource\n");
        return ERR_PTR(-EINVAL);
    }
    // The end is inclusive: 0x1000 to 0x1fff gives 0x1000.
    resource_size_t size = resource_size(res);
    // Device "foo" with resource "regs" claims the region as "foo regs"; an unnamed resource gives
    // just "foo".
    const char* name = res->name ? devm_kasprintf(dev, GFP_KERNEL, "%s %s", dev_name(dev), res->name)
                                 : devm_kstrdup(dev, dev_name(dev), GFP_KERNEL);
    if (!name)
        return ERR_PTR(-ENOMEM);
    if (!__devm_request_region(dev, &iomem_resource, res->start, size, name)) {
        dev_err(dev, "can't request region for resource %pR\n", res);
        devm_kfree(dev, name);
        return ERR_PTR(-EBUSY);
    }
    void __iomem* dest = devm_ioremap(dev, res->start, size);
    if (!dest) {
        dev_err(dev, "ioremap failed for resource %pR\n", res);
        // The region goes before the name it was claimed under, the reverse of the set-up order.
        __devm_release_region(dev, &iomem_resource, res->start, size);
        devm_kfree(dev, name);
        return ERR_PTR(-ENOMEM);
    }
    return dest;
}

void __iomem* devm_of_iomap(device* dev, of_node* node, int index, resource_size_t* size)
{
    resource res;
    if (of_address_to_resource(node, index, &res))
        return ERR_PTR(-EINVAL);
    // Written before the claim and the mapping, so it is set even if those then fail.
    if (size)
        *size = resource_size(&res);
    return devm_ioremap_resource(dev, &res);
}

void __iomem* devm_ioport_map(device* dev, unsigned long port, unsigned int nr)
{
    return managed_mapping(dev, devm_ioport_map_release, [&] { return ioport_map(port, nr); });
}

void devm_ioport_unmap(device* dev, void __iomem* addr)
{
    ioport_unmap(addr);
    // addr is only compared here, never dereferenced, so it may already be unmapped.
    WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_mapping_match, addr));
}

// ---- PCI ----

namespace {

// A null slot means the BAR is not mapped through this table. iomap_table stores no nulls itself
// and relies on devres_alloc returning zeroed memory.
struct pcim_iomap_devres {
    mapping table[PCI_STD_NUM_BARS];
};

void pcim_iomap_release(device* gendev, void* res)
{
    pci_dev* dev = to_pci_dev(gendev);
    auto* dr = static_cast<pcim_iomap_devres*>(res);
    for (mapping addr : dr->table)
        if (addr)
            pci_iounmap(dev, addr);
}

mapping* iomap_table(pci_dev* pdev)
{
    // With no match function, the release function alone identifies the record, hence one table
    // per device.
    auto* dr = static_cast<pcim_iomap_devres*>(devres_find(&pdev->dev, pcim_iomap_release, nullptr, nullptr));
    if (dr)
        return dr->table;
    auto* fresh = static_cast<pcim_iomap_devres*>(devres_alloc(pcim_iomap_release, sizeof(pcim_iomap_devres), GFP_KERNEL));
    if (!fresh)
        return nullptr;
    // Whoever added a table first keeps it; devres_get frees ours then.
    dr = static_cast<pcim_iomap_devres*>(devres_get(&pdev->dev, fresh, nullptr, nullptr));
    // fresh may already be freed, so only dr may be used from here on.
    return dr->table;
}

}  // namespace

void __iomem* const* pcim_iomap_table(pci_dev* pdev)
{
    return iomap_table(pdev);
}

void __iomem* pcim_iomap(pci_dev* pdev, int bar, unsigned long maxlen)
{
    BUG_ON(bar >= PCI_STD_NUM_BARS);
    mapping* table = iomap_table(pdev);
    // A filled slot is refused, since overwriting it would lose the only record of the first
    // mapping.
    if (!table || table[bar])
        return nullptr;
    table[bar] = pci_iomap(pdev, bar, maxlen);
    return table[bar];
}

void pcim_iounmap(pci_dev* pdev, void __iomem* addr)
{
    pci_iounmap(pdev, addr);
    mapping* table = iomap_table(pdev);
    BUG_ON(!table);
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        if (table[i] == addr) {
            // Without this, pcim_iomap_release would unmap the address a second time.
            table[i] = nullptr;
            return;
        }
    }
    WARN_ON(1);
}

int pcim_iomap_regions(pci_dev* pdev, int mask, const char* name)
{
    mapping* table = iomap_table(pdev);
    if (!table)
        return -ENOMEM;
    int i = 0;
    int rc = 0;
    for (; i < PCI_NUM_RESOURCES; i++) {
        if (!(mask & (1 << i)))
            continue;
        // The result for a selected BAR of zero length.
        rc = -EINVAL;
        if (!pci_resource_len(pdev, i))
            break;
        rc = pci_request_region(pdev, i, name);
        if (rc)
            break;
        // Null also means that the BAR was already mapped, so that case too is reported as
        // -ENOMEM.
        if (!pcim_iomap(pdev, i, 0)) {
            pci_release_region(pdev, i);
            rc = -ENOMEM;
            break;
        }
    }
    if (i == PCI_NUM_RESOURCES)
        return 0;
    // Undo the BARs done before the one that failed.
    while (--i >= 0) {
        // With mask 0x5 and a failure at BAR 2, i goes to 1, which is skipped, then to 0, which is
        // undone. BAR 2 has already dropped its own region.
        if (!(mask & (1 << i)))
            continue;
        pcim_iounmap(pdev, table[i]);
        pci_release_region(pdev, i);
    }
    return rc;
}

int pcim_iomap_regions_request_all(pci_dev* pdev, int mask, const char* name)
{
    // Mask 0x3 gives 0x3f & ~0x3 = 0x3c: BARs 2 to 5 are claimed but not mapped.
    int request_mask = ((1 << PCI_STD_NUM_BARS) - 1) & ~mask;
    int rc = pci_request_selected_regions(pdev, request_mask, name);
    if (rc)
        return rc;
    rc = pcim_iomap_regions(pdev, mask, name);
    // pcim_iomap_regions has undone its own BARs by now, so only the unmapped ones are left to
    // release.
    if (rc)
        pci_release_selected_regions(pdev, request_mask);
    return rc;
}

void pcim_iounmap_regions(pci_dev* pdev, int mask)
{
    mapping* table = iomap_table(pdev);
    if (!table)
        return;
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        if (!(mask & (1 << i)))
            continue;
        // mask must name only BARs that are mapped and claimed, as after pcim_iomap_regions; the
        // slot is not checked first.
        pcim_iounmap(pdev, table[i]);
        pci_release_region(pdev, i);
    }
}

}  // namespace varnu
