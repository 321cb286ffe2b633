// Stopping and removing PCI functions and buses, and the release functions of their records.
//
// Stop and remove run in process context under pci_rescan_mutex (pci_*_locked take it); every
// change to a bus's lists takes pci_bus_list_sem for writing. Stopping unbinds drivers from
// the leaves up (the last function scanned first), so that no driver loses the function it
// sits behind while it still runs; removal then frees from the leaves too.
#include <varnu/pci.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

void pci_stop_dev_tree(pci_dev* dev)
{
    if (pci_bus* sub = dev->subordinate)
        for (pci_dev* child : list_entries_reverse(&sub->devices, &pci_dev::bus_link))
            pci_stop_dev_tree(child);
    pci_pme_active(dev, false);
    if (dev->core_flags & PCI_DEV_ADDED) {
        device_release_driver(&dev->dev);
        pci_proc_detach_device(dev);
        pci_remove_sysfs_dev_files(dev);
        word_fetch_and(&dev->core_flags, ~PCI_DEV_ADDED);
    }
}

void pci_remove_dev_tree(pci_dev* dev)
{
    if (pci_bus* sub = dev->subordinate) {
        for (pci_dev* child : list_entries_safe(&sub->devices, &pci_dev::bus_link))
            pci_remove_dev_tree(child);
        pci_remove_bus(sub);
        dev->subordinate = nullptr;
    }
    // A function that never reached the device model holds no reference of the bus list.
    if (!dev->dev.kobj.parent)
        return;
    device_del(&dev->dev);
    {
        rwsem_write_guard w(&pci_bus_list_sem);
        list_unlink(&dev->bus_link);
    }
    pcie_aspm_exit_link_state(dev);
    pci_bridge_d3_refresh(dev);
    for (struct resource& res : dev->resource)
        if (res.parent)
            release_resource(&res);
    put_device(&dev->dev);
}

pci_host_bridge* root_host_bridge(pci_bus* bus) { return bus->bridge ? to_pci_host_bridge(bus->bridge) : nullptr; }

}  // namespace

void pci_stop_and_remove_bus_device(pci_dev* dev)
{
    pci_stop_dev_tree(dev);
    pci_remove_dev_tree(dev);
}

void pci_stop_and_remove_bus_device_locked(pci_dev* dev)
{
    pci_lock_rescan_remove();
    pci_stop_and_remove_bus_device(dev);
    pci_unlock_rescan_remove();
}

void pci_stop_root_bus(pci_bus* bus)
{
    if (bus->parent)
        return;
    for (pci_dev* child : list_entries_reverse(&bus->devices, &pci_dev::bus_link))
        pci_stop_dev_tree(child);
    if (pci_host_bridge* hbrg = root_host_bridge(bus))
        device_release_driver(&hbrg->dev);
}

void pci_remove_root_bus(pci_bus* bus)
{
    if (bus->parent)
        return;
    pci_host_bridge* hbrg = root_host_bridge(bus);
    for (pci_dev* child : list_entries_safe(&bus->devices, &pci_dev::bus_link))
        pci_remove_dev_tree(child);
    pci_remove_bus(bus);
    if (hbrg) {
        hbrg->bus = nullptr;
        device_unregister(&hbrg->dev);
    }
}

void pci_remove_bus(pci_bus* bus)
{
    {
        rwsem_write_guard w(&pci_bus_list_sem);
        list_unlink(&bus->node);
        pci_bus_drop_bus_numbers(bus);
    }
    if (bus->ops && bus->ops->remove_bus)
        bus->ops->remove_bus(bus);
    pci_proc_detach_bus(bus);
    pci_remove_legacy_files(bus);
    device_unregister(&bus->dev);
}

void pci_dev_release(device* d)
{
    pci_dev* dev = to_pci_dev(d);
    pci_cap_save_buffers_free(dev);
    pci_vpd_release(dev);
    pci_release_of_node(dev);
    pci_bus* bus = dev->bus;
    kfree(dev->driver_override);
    pci_aer_teardown(dev);
    kfree(dev->dma_alias_bitmap);
    kfree(dev);
    if (bus)
        put_device(&bus->dev);
}

void pci_bus_release(device* d)
{
    pci_bus* bus = to_pci_bus(d);
    put_device(bus->bridge);
    bus->bridge = nullptr;
    for (struct resource*& window : bus->resource)
        window = nullptr;
    for (pci_bus_resource* extra : list_entries_safe(&bus->resources, &pci_bus_resource::list)) {
        list_unlink(&extra->list);
        kfree(extra);
    }
    pci_release_bus_of_node(bus);
    kfree(bus);
}

}  // namespace varnu
