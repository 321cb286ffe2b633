// The fixture of the binding, removal, ROM and interrupt tests: the bus type "pci" registered
// once, and per case a root bus of its own whose functions answer from the configuration-space
// model. TearDown removes whatever a case left, so no case sees another's devices.
#pragma once

#include "../base/fixture.h"
#include "../pci/pci_model.h"

#include <varnu/errno.h>
#include <new>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/slab.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace varnu::test {

class PciBindTest : public DeviceModelTest {
protected:
    pci_model model;
    pci_host_bridge* host = nullptr;
    pci_bus* root = nullptr;
    std::vector<pci_bus*> buses;  // every bus made here, root first
    bool expect_warning = false;

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        static bool started;
        if (!started) {
            ASSERT_EQ(bus_register(&pci_bus_type), 0);
            ASSERT_EQ(bus_register(&pcie_port_bus), 0);
            started = true;
        }
        host = new (kzalloc(sizeof(pci_host_bridge), GFP_KERNEL)) pci_host_bridge{};
        device_initialize(&host->dev);
        host->dev.release = [](device* d) { kfree(to_pci_host_bridge(d)); };
        ASSERT_EQ(dev_set_name(&host->dev, "pci0000:00"), 0);
        ASSERT_EQ(device_add(&host->dev), 0);
        root = new_bus(nullptr, nullptr, 0);
        root->bridge = get_device(&host->dev);
        host->bus = root;
        list_push_back(&root->node, &pci_root_buses);
    }
    void TearDown() override
    {
        // Remove what the case left, leaves first, and drop the buses' own references.
        if (root) {
            for (pci_dev* d : list_entries_safe(&root->devices, &pci_dev::bus_link))
                pci_stop_and_remove_bus_device(d);
            // Functions that never reached the device model stay listed: free them here.
            for (pci_dev* d : list_entries_safe(&root->devices, &pci_dev::bus_link)) {
                list_unlink(&d->bus_link);
                put_device(&d->dev);
            }
            pci_remove_bus(root);
        }
        if (device_is_registered(&host->dev))
            device_del(&host->dev);
        put_device(&host->dev);
        if (!expect_warning)
            EXPECT_FALSE(logged("WARNING")) << test_log;
        DeviceModelTest::TearDown();
    }

    // A bus record as the scan leaves it, registered in the device model.
    pci_bus* new_bus(pci_bus* parent, pci_dev* bridge, int number)
    {
        pci_bus* b = new (kzalloc(sizeof(pci_bus), GFP_KERNEL)) pci_bus{};
        list_init(&b->node);
        list_init(&b->children);
        list_init(&b->devices);
        list_init(&b->slots);
        list_init(&b->resources);
        b->parent = parent;
        b->leading_bridge = bridge;
        b->number = u8(number);
        b->ops = &model.ops;
        device_initialize(&b->dev);
        b->dev.release = pci_bus_release;
        EXPECT_EQ(dev_set_name(&b->dev, "0000:%02x", number), 0);
        EXPECT_EQ(device_add(&b->dev), 0);
        if (parent) {
            list_push_back(&b->node, &parent->children);
            b->bridge = get_device(&bridge->dev);
            bridge->subordinate = b;
        }
        buses.push_back(b);
        return b;
    }

    // A function with a configuration space of its own, added and open to drivers when `add`.
    pci_dev* new_dev(pci_bus* bus, unsigned devfn, u16 vendor, u16 device, u32 class_code = 0,
                     u16 subvendor = 0, u16 subdevice = 0, bool add = true)
    {
        // A case that adds a function again after removing it starts from a fresh space.
        if (model.find(bus->number, u8(devfn)))
            model.remove(bus->number, u8(devfn));
        model.add(bus->number, u8(devfn), vendor, device, class_code);
        pci_dev* d = new (kzalloc(sizeof(pci_dev), GFP_KERNEL)) pci_dev{};
        d->bus = bus;
        get_device(&bus->dev);
        d->devfn = devfn;
        d->vendor = vendor;
        d->device = device;
        d->class_code = class_code;
        d->subsystem_vendor = subvendor;
        d->subsystem_device = subdevice;
        d->rom_bar_offset = pcicfg::rom_address;
        d->power_state = PCI_D0;
        list_init(&d->saved_caps);
        device_initialize(&d->dev);
        d->dev.bus = &pci_bus_type;
        d->dev.parent = bus->bridge ? bus->bridge : &bus->dev;
        d->dev.release = pci_dev_release;
        EXPECT_EQ(dev_set_name(&d->dev, "0000:%02x:%02x.%u", bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn)), 0);
        list_push_back(&d->bus_link, &bus->devices);
        if (add) {
            d->driver_match_ok = true;
            d->core_flags |= PCI_DEV_ADDED;
            EXPECT_EQ(device_add(&d->dev), 0);
        }
        return d;
    }
    // The model's bytes of a function made by new_dev.
    u8* cfg(pci_bus* bus, unsigned devfn) { return model.find(bus->number, u8(devfn))->cfg; }
    static int refs(pci_dev* d) { return atomic_read(&d->dev.kobj.kref.refcount); }
};

}  // namespace varnu::test
