// Stopping and removing: drivers unbound from the leaves up, the last function scanned first;
// removed functions leave their bus, release their claims and their references; a function
// that never reached the device model only loses its subordinate bus.
#include "pcibind_fixture.h"

using namespace varnu;
using namespace varnu::test;

namespace {

// Builds small bus hierarchies, removes parts of them and checks what is left in the lists, the
// resource tree and the reference counts. Driver callbacks carry no context of their own, so the
// remove hook reports through this pointer, which is set only while the case that registers the
// driver runs.
std::vector<std::string>* removed_names;
// Returning 0 accepts the device; only a bound device gets the remove call that the case records.
int bind_probe(pci_dev*, const pci_id_entry*) { return 0; }
void note_remove(pci_dev* dev) { removed_names->push_back(pci_name(dev)); }
// The first entry matches any function, and the empty one ends the table.
const pci_id_entry all_ids[] = {{PCI_ID_ANY, PCI_ID_ANY, PCI_ID_ANY, PCI_ID_ANY, 0, 0, 0}, {}};

TEST_F(PciBindTest, StoppingABridgeUnbindsWhatLiesBehindItLastFirst)
{
    std::vector<std::string> order;
    removed_names = &order;
    pci_driver drv{};
    drv.name = "everything";
    drv.static_ids = all_ids;
    drv.probe = bind_probe;
    drv.remove = note_remove;
    pci_dev* bridge = new_dev(root, PCI_DEVFN(2, 0), 0x1b36, 0x0001);
    pci_bus* below = new_bus(root, bridge, 1);
    new_dev(below, PCI_DEVFN(0, 0), 0x8086, 0x100e);
    new_dev(below, PCI_DEVFN(1, 0), 0x8086, 0x100e);
    new_dev(below, PCI_DEVFN(2, 0), 0x8086, 0x100e);
    // The functions are already present, so registering the driver binds all four, the bridge
    // included.
    ASSERT_EQ(pci_register_driver(&drv), 0);
    pci_stop_and_remove_bus_device(bridge);
    std::vector<std::string> want = {"0000:01:02.0", "0000:01:01.0", "0000:01:00.0", "0000:00:02.0"};
    EXPECT_EQ(order, want);
    EXPECT_TRUE(list_empty(&root->devices));
    EXPECT_TRUE(list_empty(&root->children)) << "the bus behind the bridge is unlinked";
    EXPECT_EQ(pci_find_bus(0, 1), nullptr);
    // The driver is on the stack, so it must be unregistered before the case returns, and before
    // the name list is detached.
    pci_unregister_driver(&drv);
    removed_names = nullptr;
}

TEST_F(PciBindTest, RemovalReleasesClaimsAndTheReference)
{
    pci_dev* dev = new_dev(root, PCI_DEVFN(4, 0), 0x1af4, 0x1000);
    struct resource window = {};
    window.start = 0xc0000000;
    window.end = 0xc00fffff;
    window.flags = IORESOURCE_MEM;
    // This refers to memory inside `dev`, so it is dead after the removal; the checks below look
    // only at the window and the bus.
    struct resource& bar = dev->resource[0];
    bar.start = 0xc0001000;
    bar.end = 0xc0001fff;
    bar.flags = IORESOURCE_MEM;
    ASSERT_EQ(request_resource(&window, &bar), 0);
    // Read after new_dev took its reference on the bus, so dropping that one reference gives
    // exactly one less.
    int bus_refs = atomic_read(&root->dev.kobj.kref.refcount);
    pci_stop_and_remove_bus_device(dev);  // frees `dev`
    EXPECT_EQ(window.child, nullptr) << "the BAR's claim is released";
    EXPECT_EQ(atomic_read(&root->dev.kobj.kref.refcount), bus_refs - 1) << "the bus reference is dropped";
    EXPECT_TRUE(list_empty(&root->devices));
}

TEST_F(PciBindTest, AnUnregisteredFunctionOnlyLosesItsSubordinateBus)
{
    pci_dev* bridge = new_dev(root, PCI_DEVFN(2, 0), 0x1b36, 0x0001, 0, 0, 0, /*add=*/false);
    pci_bus* below = new_bus(root, bridge, 1);
    ASSERT_EQ(bridge->subordinate, below);
    pci_stop_and_remove_bus_device(bridge);
    // Reading `bridge` is still valid here, because a function that was never added is not freed
    // by the removal.
    EXPECT_EQ(bridge->subordinate, nullptr);
    EXPECT_TRUE(list_empty(&root->children));
    EXPECT_FALSE(list_empty(&root->devices)) << "still listed; the fixture frees it";
}

TEST_F(PciBindTest, RemovingTheRootBusTakesTheHostBridgeWithIt)
{
    new_dev(root, PCI_DEVFN(1, 0), 0x1af4, 0x1000);
    // TearDown drops a reference on the host bridge as well, so without this one it would touch
    // freed memory.
    get_device(&host->dev);  // the fixture's own reference survives the removal
    pci_stop_root_bus(root);
    pci_remove_root_bus(root);
    EXPECT_EQ(host->bus, nullptr);
    EXPECT_TRUE(list_empty(&pci_root_buses));
    EXPECT_FALSE(device_is_registered(&host->dev));
    // Tells TearDown that the root bus is already gone, so it skips the bus and only releases the
    // host bridge.
    root = nullptr;
}

}  // namespace
