// Fixtures of the scan's tests: functions in the configuration-space model, the log kept, and
// for whole scans a registered device model with the bus "pci" and the class "pci_bus".
//
// Every case leaves the global state as it found it: the root buses it created are taken off
// the root-bus list and out of the device model, their bus numbers released, and their records
// parked (reachable, so that they are neither reused nor reported as leaks).
#pragma once

#include <gtest/gtest.h>

#include <host_console.h>
#include <host_sysfs.h>
#include <host_waits.h>

#include <memory>
#include <string>
#include <vector>

#include <varnu/device.h>
#include <varnu/ksysfs.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/slab.h>

#include "../pci/pci_model.h"

namespace varnu::test {

namespace cfg = pcicfg;

// The log of one case.
class PciLogTest : public ::testing::Test {
protected:
    std::string log;
    std::unique_ptr<host::console_capture> capture;
    u32 saved_policy = 0;
    int saved_mps = 0;

    void SetUp() override
    {
        capture = std::make_unique<host::console_capture>(&log, 8);
        saved_policy = pci_policy_flags;
        saved_mps = pcie_mps_policy;
        pci_policy_flags = 0;
        pcie_mps_policy = PCIE_MPS_DEFAULT;
        // Retry-status waits pass at once: the cases count reads, not time.
        host_schedule_timeout = [](long) -> long { return 0; };
    }
    void TearDown() override
    {
        host_schedule_timeout = nullptr;
        pci_policy_flags = saved_policy;
        pcie_mps_policy = saved_mps;
        capture.reset();
    }
    bool logged(const std::string& s) const { return log.find(s) != std::string::npos; }
    int count(const std::string& s) const
    {
        int n = 0;
        for (size_t at = log.find(s); at != std::string::npos; at = log.find(s, at + 1))
            n++;
        return n;
    }
};

// A function record on a bus of the model, outside the device model: for the header layer.
struct loose_dev {
    pci_dev dev{};
    loose_dev(pci_bus* bus, u8 devfn, u16 vendor, u16 device)
    {
        dev.bus = bus;
        dev.devfn = devfn;
        dev.vendor = vendor;
        dev.device = device;
        list_init(&dev.bus_link);
        list_init(&dev.saved_caps);
    }
    ~loose_dev() { kfree_const(dev.dev.kobj.name); }
    pci_dev* operator->() { return &dev; }
    pci_dev* get() { return &dev; }
};

// Whole scans: a root bus over the model, registered as the platform would.
class PciScanTest : public PciLogTest {
protected:
    pci_model model;
    std::vector<pci_bus*> roots;

    void SetUp() override
    {
        static bool started;
        if (!started) {
            host_sysfs_setup();
            device_model_init();
            ASSERT_EQ(kernel_sysfs_init(), 0);
            ASSERT_EQ(bus_register(&pci_bus_type), 0);
            ASSERT_EQ(class_register(&pcibus_class), 0);
            started = true;
        }
        PciLogTest::SetUp();
    }

    void TearDown() override
    {
        for (pci_bus* root : roots)
            retire_root(root);
        roots.clear();
        PciLogTest::TearDown();
    }

    // The root bus `number` with the whole bus-number range, not yet scanned.
    pci_bus* create_root(int number = 0)
    {
        list_head windows = {&windows, &windows};
        pci_bus* b = pci_create_root_bus(nullptr, number, &model.ops, nullptr, &windows);
        if (b)
            roots.push_back(b);
        return b;
    }

    pci_bus* scan_root(int number = 0)
    {
        pci_bus* b = create_root(number);
        if (b) {
            pci_bus_claim_bus_numbers(b, number, 0xff);
            last_max = pci_scan_child_bus(b);
        }
        return b;
    }
    unsigned int last_max = 0;

    static pci_dev* find_dev(pci_bus* bus, u8 devfn)
    {
        for (pci_dev* d : list_entries(&bus->devices, &pci_dev::bus_link))
            if (d->devfn == devfn)
                return d;
        return nullptr;
    }
    static int dev_count(pci_bus* bus)
    {
        int n = 0;
        for (pci_dev* d : list_entries(&bus->devices, &pci_dev::bus_link)) {
            (void)d;
            n++;
        }
        return n;
    }

private:
    // Never destroyed, so that what it holds stays reachable to the end.
    static inline std::vector<void*>& parked = *new std::vector<void*>;

    static void retire_bus(pci_bus* b)
    {
        for (pci_dev* d : list_entries(&b->devices, &pci_dev::bus_link)) {
            if (d->subordinate)
                retire_bus(d->subordinate);
            if (device_is_registered(&d->dev))
                device_del(&d->dev);
            parked.push_back(d);
        }
        if (device_is_registered(&b->dev))
            device_del(&b->dev);
        parked.push_back(b);
    }

    static void retire_root(pci_bus* root)
    {
        pci_host_bridge* bridge = to_pci_host_bridge(root->bridge);
        retire_bus(root);
        if (device_is_registered(&bridge->dev))
            device_del(&bridge->dev);
        parked.push_back(bridge);
        list_unlink(&root->node);
        if (root->busn_res.parent)
            release_resource(&root->busn_res);
    }
};

}  // namespace varnu::test
