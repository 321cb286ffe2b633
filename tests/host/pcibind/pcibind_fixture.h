// The fixture of the binding, removal, ROM and interrupt tests: the bus type "pci" registered
// once, and per case a root bus of its own whose functions answer from small configuration
// spaces held here. TearDown removes whatever a case left, so no case sees another's devices.
#pragma once

#include "../base/fixture.h"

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

// One function's configuration space: plain bytes, every byte writable.
struct cfg_space {
    u8 bytes[256] = {};
};

// The spaces behind each bus, by (bus number, devfn); a missing function reads all-ones.
inline std::map<std::pair<int, unsigned>, cfg_space>* config_spaces;

inline int model_read(pci_bus* bus, unsigned int devfn, int where, int size, u32* val)
{
    auto it = config_spaces->find({bus->number, devfn});
    if (it == config_spaces->end()) {
        *val = ~0u;
        return PCI_STATUS_DEVICE_NOT_FOUND;
    }
    u32 v = 0;
    for (int i = 0; i < size; i++)
        v |= u32(it->second.bytes[where + i]) << (8 * i);
    *val = v;
    return PCI_STATUS_SUCCESS;
}

inline int model_write(pci_bus* bus, unsigned int devfn, int where, int size, u32 val)
{
    auto it = config_spaces->find({bus->number, devfn});
    if (it == config_spaces->end())
        return PCI_STATUS_DEVICE_NOT_FOUND;
    for (int i = 0; i < size; i++)
        it->second.bytes[where + i] = u8(val >> (8 * i));
    return PCI_STATUS_SUCCESS;
}

inline pci_config_ops model_ops = {.read = model_read, .write = model_write};

class PciBindTest : public DeviceModelTest {
protected:
    std::map<std::pair<int, unsigned>, cfg_space> spaces;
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
        config_spaces = &spaces;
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
        config_spaces = nullptr;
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
        b->ops = &model_ops;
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
        cfg_space& cs = spaces[{bus->number, devfn}];
        cs.bytes[0] = u8(vendor);
        cs.bytes[1] = u8(vendor >> 8);
        cs.bytes[2] = u8(device);
        cs.bytes[3] = u8(device >> 8);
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
    static int refs(pci_dev* d) { return atomic_read(&d->dev.kobj.kref.refcount); }
};

}  // namespace varnu::test
