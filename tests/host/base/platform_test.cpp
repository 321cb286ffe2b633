// The platform bus: device names and automatic ids, resource claiming and its failures,
// resource and interrupt lookups, matching (override, id table, name), the modalias and
// override files, the probe-once registration, and finding a tree node's device.
#include "fixture.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/of_device.h>
#include <varnu/platform_device.h>

using namespace varnu;
using namespace varnu::test;

namespace {

// A platform driver that matches by its name unless a test gives it a table. The object must not
// move while registered, as the probe callback finds it from its member.
struct test_pdriver {
    platform_driver pdrv{};
    int probes = 0;
    // Returned from the probe callback as it stands; the default of 0 lets every matching device
    // bind.
    int result = 0;
    test_pdriver(const char* name)
    {
        pdrv.driver.name = name;
        pdrv.probe = [](platform_device* pdev) {
            // Two steps lead back to the test object: from the generic driver to the platform
            // driver, and from there to the structure around it.
            test_pdriver* t = container_of(to_platform_driver(pdev->dev.driver), &test_pdriver::pdrv);
            t->probes++;
            return t->result;
        };
    }
};

class PlatformTest : public DeviceModelTest {};

// Checks how the id shapes the device name: none gives "gpio", 3 gives "gpio.3", and an automatic
// id adds ".auto" to its number, which keeps it apart from a fixed id of the same value.
TEST_F(PlatformTest, NamesAndAutomaticIds)
{
    struct {
        int id;
        const char* name;
    } cases[] = {{PLATFORM_DEVID_NONE, "gpio"}, {3, "gpio.3"}, {0, "gpio.0"}};
    for (const auto& c : cases) {
        platform_device* pdev = platform_device_alloc("gpio", c.id);
        ASSERT_EQ(platform_device_add(pdev), 0);
        EXPECT_STREQ(dev_name(&pdev->dev), c.name);
        // The device was given no parent, so it appears under the common "platform" directory.
        EXPECT_NE(sysfs_lookup(node("devices/platform"), c.name), nullptr);
        platform_device_unregister(pdev);
    }

    platform_device* a = platform_device_alloc("auto", PLATFORM_DEVID_AUTO);
    platform_device* b = platform_device_alloc("auto", PLATFORM_DEVID_AUTO);
    ASSERT_EQ(platform_device_add(a), 0);
    ASSERT_EQ(platform_device_add(b), 0);
    EXPECT_STREQ(dev_name(&a->dev), "auto.0.auto");
    EXPECT_STREQ(dev_name(&b->dev), "auto.1.auto");
    EXPECT_TRUE(a->id_auto);
    // Frees id 0 while the second device keeps 1, so the next automatic device can show that the
    // lowest free number is taken.
    platform_device_unregister(a);
    platform_device* c = platform_device_alloc("auto", PLATFORM_DEVID_AUTO);
    ASSERT_EQ(platform_device_add(c), 0);
    EXPECT_STREQ(dev_name(&c->dev), "auto.0.auto") << "the freed id is reused";
    platform_device_unregister(b);
    platform_device_unregister(c);

    // Both calls must do nothing: a null pointer and an error pointer are accepted, so cleanup
    // code can pass on the result of a failed creation.
    platform_device_unregister(nullptr);
    platform_device_unregister(static_cast<platform_device*>(ERR_PTR(-ENOMEM)));
    EXPECT_EQ(platform_device_add(nullptr), -EINVAL);
}

TEST_F(PlatformTest, AddEventCarriesThePlatformModalias)
{
    platform_device* pdev = platform_device_alloc("gpio", PLATFORM_DEVID_NONE);
    // Empties the recorded events, so that the one counted below belongs to the add.
    events.clear();
    ASSERT_EQ(platform_device_add(pdev), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].header, "add@/devices/platform/gpio");
    ASSERT_EQ(events[0].vars.size(), 5u);
    EXPECT_EQ(events[0].vars[0], "ACTION=add");
    EXPECT_EQ(events[0].vars[1], "DEVPATH=/devices/platform/gpio");
    EXPECT_EQ(events[0].vars[2], "SUBSYSTEM=platform");
    EXPECT_EQ(events[0].vars[3], "MODALIAS=platform:gpio");
    // The sequence number depends on what ran before, so only the start of the entry is compared;
    // finding it at position 0 makes this a prefix test.
    EXPECT_EQ(events[0].vars[4].rfind("SEQNUM=", 0), 0u);
    EXPECT_EQ(read("devices/platform/gpio/modalias"), "platform:gpio\n");
    platform_device_unregister(pdev);
}

TEST_F(PlatformTest, ResourceConflictFailsTheAddAndReleasesWhatWasClaimed)
{
    // Occupies 0x80000000 to 0x80000fff in the global memory tree. It lives on the stack, so it
    // must be released before the test ends.
    resource claimed = {0x80000000, 0x80000fff, "claimed", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    ASSERT_EQ(insert_resource(&iomem_resource, &claimed), 0);

    // The first range is free. The second starts at 0x80000800, inside the claimed range, so the
    // add fails after one successful claim and has something to undo.
    const resource res[] = {
        {0x90000000, 0x900000ff, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr},
        {0x80000800, 0x800017ff, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr},
    };
    platform_device* pdev = platform_device_alloc("clash", PLATFORM_DEVID_AUTO);
    ASSERT_EQ(platform_device_add_resources(pdev, res, 2), 0);
    EXPECT_EQ(platform_device_add(pdev), -EBUSY);
    EXPECT_TRUE(logged("failed to claim resource 1: "));
    // A resource without a parent is not in the tree. The two checks after this one confirm from
    // the tree's side that only the test's own claim is left.
    EXPECT_EQ(pdev->resource[0].parent, nullptr) << "the first range is released again";
    EXPECT_EQ(iomem_resource.child, &claimed);
    EXPECT_EQ(claimed.sibling, nullptr);
    EXPECT_EQ(pdev->id, PLATFORM_DEVID_AUTO) << "the automatic id goes back";
    EXPECT_FALSE(pdev->id_auto);
    EXPECT_EQ(node("devices/platform/clash.0.auto"), nullptr);
    // The add failed, so the device was never registered: dropping the reference is enough, and
    // unregistering would be wrong.
    platform_device_put(pdev);

    // Without the conflict both ranges are claimed, named after the device, and released
    // when the device goes.
    platform_device* ok = platform_device_alloc("fine", PLATFORM_DEVID_NONE);
    // The count of 1 passes only the first row, 0x90000000 to 0x900000ff, which does not overlap
    // the claim that is still in place.
    ASSERT_EQ(platform_device_add_resources(ok, res, 1), 0);
    ASSERT_EQ(platform_device_add(ok), 0);
    EXPECT_EQ(ok->resource[0].parent, &iomem_resource);
    // The resource came without a name, so the add filled in the device's name.
    EXPECT_STREQ(ok->resource[0].name, "fine");
    platform_device_unregister(ok);
    EXPECT_EQ(claimed.sibling, nullptr);
    EXPECT_EQ(release_resource(&claimed), 0);
}

// Lookups by index count within one type, skipping the others: interrupt 1 is the second interrupt
// row, number 11, although it is the fourth row of the table.
TEST_F(PlatformTest, ResourceAndInterruptLookups)
{
    const resource res[] = {
        {0x1000, 0x10ff, "regs", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr},
        {10, 10, "rx", IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr},
        {0x2000, 0x20ff, "fifo", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr},
        {11, 11, "tx", IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr},
        {12, 12, nullptr, IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr},
    };
    platform_device* pdev = platform_device_alloc("lookup", PLATFORM_DEVID_NONE);
    ASSERT_EQ(platform_device_add_resources(pdev, res, 5), 0);
    EXPECT_EQ(platform_get_resource(pdev, IORESOURCE_MEM, 1)->start, 0x2000u);
    // The table has two memory rows, so index 2 is the first one past the end and gives a null
    // pointer.
    EXPECT_EQ(platform_get_resource(pdev, IORESOURCE_MEM, 2), nullptr);
    EXPECT_EQ(platform_get_resource(pdev, IORESOURCE_IO, 0), nullptr);
    EXPECT_EQ(platform_get_resource_byname(pdev, IORESOURCE_MEM, "fifo")->start, 0x2000u);
    EXPECT_EQ(platform_get_resource_byname(pdev, IORESOURCE_MEM, "rx"), nullptr) << "type must match";
    EXPECT_EQ(platform_irq_count(pdev), 3);
    EXPECT_EQ(platform_get_irq(pdev, 1), 11);
    EXPECT_EQ(platform_get_irq_byname(pdev, "rx"), 10);
    // The optional lookup fails with the same code but logs nothing. It has to run before the
    // normal lookup, whose message would otherwise already be in the log.
    EXPECT_EQ(platform_get_irq_optional(pdev, 3), -ENXIO);
    EXPECT_FALSE(logged("IRQ index"));
    EXPECT_EQ(platform_get_irq(pdev, 3), -ENXIO);
    EXPECT_TRUE(logged("IRQ index 3 not found"));
    EXPECT_EQ(platform_get_irq_byname(pdev, "nope"), -ENXIO);
    EXPECT_TRUE(logged("IRQ nope not found"));
    platform_device_put(pdev);
}

// Registers three drivers that could claim a device in different ways and checks which one the bus
// picks.
TEST_F(PlatformTest, MatchOrderOverrideIdTableName)
{
    static const platform_device_id ids[] = {{"uart-a", 1}, {"uart-b", 2}, {"", 0}};
    // The second driver's name equals the device name "uart-b", which is also in the first
    // driver's table, so both are candidates for that device.
    test_pdriver by_table("table"), by_name("uart-b"), chosen("chosen");
    by_table.pdrv.id_table = ids;
    for (test_pdriver* t : {&by_table, &by_name, &chosen})
        ASSERT_EQ(platform_driver_register(&t->pdrv), 0);

    platform_device* b = platform_device_alloc("uart-b", PLATFORM_DEVID_NONE);
    ASSERT_EQ(platform_device_add(b), 0);
    EXPECT_EQ(b->dev.driver, &by_table.pdrv.driver) << "the id table is consulted before the name";
    // The matching table row is remembered on the device, so a driver can tell which of its
    // variants it was bound for.
    EXPECT_EQ(platform_get_device_id(b), &ids[1]);

    platform_device* o = platform_device_alloc("uart-a", PLATFORM_DEVID_NONE);
    // Set before the add, because adding the device runs the match. The string is a heap copy, as
    // the device owns it and frees it.
    o->driver_override = kstrdup("chosen", GFP_KERNEL);
    ASSERT_EQ(platform_device_add(o), 0);
    EXPECT_EQ(o->dev.driver, &chosen.pdrv.driver) << "an override beats the id table";

    platform_device* n = platform_device_alloc("nomatch", PLATFORM_DEVID_NONE);
    ASSERT_EQ(platform_device_add(n), 0);
    EXPECT_EQ(n->dev.driver, nullptr);
    // A null start means a search from the beginning. The result carries a reference, which is
    // dropped after the comparison.
    device* found = platform_find_device_by_driver(nullptr, &by_table.pdrv.driver);
    EXPECT_EQ(found, &b->dev);
    put_device(found);

    for (platform_device* p : {b, o, n})
        platform_device_unregister(p);
    for (test_pdriver* t : {&by_table, &by_name, &chosen})
        platform_driver_unregister(&t->pdrv);
}

TEST_F(PlatformTest, DriverOverrideFile)
{
    test_pdriver named("ovr"), other("other");
    ASSERT_EQ(platform_driver_register(&named.pdrv), 0);
    ASSERT_EQ(platform_driver_register(&other.pdrv), 0);
    platform_device* pdev = platform_device_alloc("ovr", PLATFORM_DEVID_NONE);
    ASSERT_EQ(platform_device_add(pdev), 0);
    ASSERT_EQ(pdev->dev.driver, &named.pdrv.driver);

    // The write reports 6 bytes, the five letters and the newline, but the newline is not stored
    // in the override.
    EXPECT_EQ(write("devices/platform/ovr/driver_override", "other\n"), 6);
    EXPECT_STREQ(pdev->driver_override, "other");
    EXPECT_EQ(read("devices/platform/ovr/driver_override"), "other\n");
    EXPECT_EQ(pdev->dev.driver, &named.pdrv.driver) << "writing does not rebind";
    events.clear();
    // The new override takes effect on the next match, so the device is released here and attached
    // again below. That moves it from the driver "ovr" to "other".
    device_release_driver(&pdev->dev);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].header, "unbind@/devices/platform/ovr");
    EXPECT_FALSE(events[0].has_prefix("MODALIAS=")) << "an unbound device offers no module alias";
    EXPECT_EQ(device_attach(&pdev->dev), 1);
    EXPECT_EQ(pdev->dev.driver, &other.pdrv.driver);

    // A lone newline stands for an empty value and removes the override, so the device goes back
    // to normal matching.
    EXPECT_EQ(write("devices/platform/ovr/driver_override", "\n"), 1);
    EXPECT_EQ(pdev->driver_override, nullptr);
    EXPECT_EQ(read("devices/platform/ovr/driver_override"), "(null)\n");
    // One character short of a page is already refused, so the file can still print the stored
    // value with its newline and terminator.
    std::string too_long(PAGE_SIZE_SYSFS - 1, 'x');
    EXPECT_EQ(sysfs_write(node("devices/platform/ovr/driver_override"), too_long.data(), too_long.size()), -EINVAL);

    platform_device_unregister(pdev);
    platform_driver_unregister(&named.pdrv);
    platform_driver_unregister(&other.pdrv);
}

// Such a driver gets one pass over the devices present at registration. Afterwards it must refuse
// further ones, since its probe function may be gone.
TEST_F(PlatformTest, ProbeOnceDriversNeverBindLaterDevices)
{
    // Added before the driver, because devices that come later are not probed.
    platform_device* early = platform_device_alloc("once", PLATFORM_DEVID_NONE);
    ASSERT_EQ(platform_device_add(early), 0);
    static int probes;
    // The counter is static so that the callback can reach it without a capture, so it has to be
    // reset when the test runs again in the same process.
    probes = 0;
    test_pdriver once("once");
    EXPECT_EQ(__platform_driver_probe(&once.pdrv, [](platform_device*) { return ++probes, 0; }, nullptr), 0);
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(early->dev.driver, &once.pdrv.driver);
    // Without a bind file, user space cannot ask for a second probe either.
    EXPECT_EQ(node("bus/platform/drivers/once/bind"), nullptr);

    // With id 1 the device is called "once.1", yet matching uses the name without the id. Only the
    // probe-once rule keeps it unbound.
    platform_device* later = platform_device_alloc("once", 1);
    ASSERT_EQ(platform_device_add(later), 0);
    EXPECT_EQ(later->dev.driver, nullptr);
    EXPECT_EQ(probes, 1);
    platform_device_unregister(later);
    platform_device_unregister(early);
    platform_driver_unregister(&once.pdrv);

    test_pdriver none("absent");
    // No device matches, so the driver would never be of use: the call reports -ENODEV and takes
    // the registration back.
    EXPECT_EQ(__platform_driver_probe(&none.pdrv, [](platform_device*) { return 0; }, nullptr), -ENODEV);
    EXPECT_EQ(driver_find("absent", &platform_bus_type), nullptr) << "unregistered again";

    test_pdriver async("async");
    async.pdrv.driver.probe_type = PROBE_PREFER_ASYNCHRONOUS;
    // The null probe function is never reached, as the request for asynchronous probing is refused
    // first.
    EXPECT_EQ(__platform_driver_probe(&async.pdrv, nullptr, nullptr), -EINVAL);
    EXPECT_TRUE(logged("async: drivers registered with __platform_driver_probe can not be probed asynchronously"));

    // Such drivers cannot wait for a deferred dependency: the deferral becomes -ENXIO.
    platform_device* dep = platform_device_alloc("deferrer", PLATFORM_DEVID_NONE);
    ASSERT_EQ(platform_device_add(dep), 0);
    test_pdriver deferrer("deferrer");
    // The result is -ENODEV and not the deferral: the only candidate did not bind, so the driver
    // is unregistered by the call and needs no cleanup here.
    EXPECT_EQ(__platform_driver_probe(&deferrer.pdrv, [](platform_device*) { return -EPROBE_DEFER; }, nullptr),
              -ENODEV);
    EXPECT_TRUE(logged("deferrer deferrer: probe deferral not supported"));
    platform_device_unregister(dep);
}

TEST_F(PlatformTest, RegisterFullAndBundles)
{
    const resource res = {0x3000, 0x30ff, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    const int data = 42;
    // Zeroed first, so the fields not set below, such as the parent, count as not given.
    platform_device_info info{};
    info.name = "full";
    info.id = 2;
    info.res = &res;
    info.num_res = 1;
    info.data = &data;
    // The size tells the core how many bytes to copy; the device then no longer depends on the
    // local variable.
    info.size_data = sizeof(data);
    info.dma_mask = 0xffffff;
    platform_device* pdev = platform_device_register_full(&info);
    ASSERT_FALSE(IS_ERR(pdev));
    EXPECT_STREQ(dev_name(&pdev->dev), "full.2");
    EXPECT_EQ(*static_cast<int*>(dev_get_platdata(&pdev->dev)), 42);
    EXPECT_NE(dev_get_platdata(&pdev->dev), &data) << "a copy";
    // One mask in the description sets both the streaming and the coherent mask of the device.
    EXPECT_EQ(*pdev->dev.dma_mask, 0xffffffull);
    EXPECT_EQ(pdev->dev.coherent_dma_mask, 0xffffffull);
    EXPECT_EQ(pdev->resource[0].parent, &iomem_resource);
    platform_device_unregister(pdev);

    test_pdriver bundle("bundle");
    static int probes;
    probes = 0;
    // Creates the device and registers the driver in a single call. No resources or data are
    // passed, and the probe has already run when the call returns.
    platform_device* b = __platform_create_bundle(&bundle.pdrv, [](platform_device*) { return ++probes, 0; },
                                                  nullptr, 0, nullptr, 0, nullptr);
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(b->dev.driver, &bundle.pdrv.driver);
    // The bundle call leaves two registrations behind, and both have to be undone by the caller.
    platform_device_unregister(b);
    platform_driver_unregister(&bundle.pdrv);
}

TEST_F(PlatformTest, RegisterDriversUnwindsOnFailure)
{
    test_pdriver a("multi-a"), dup("multi-a"), c("multi-c");
    // The duplicate name stands last, so two registrations succeed before the third fails with
    // -EBUSY and both have to be rolled back.
    platform_driver* list[] = {&a.pdrv, &c.pdrv, &dup.pdrv};
    EXPECT_EQ(__platform_register_drivers(list, 3, nullptr), -EBUSY);
    EXPECT_TRUE(logged("failed to register platform driver"));
    EXPECT_EQ(driver_find("multi-a", &platform_bus_type), nullptr);
    EXPECT_EQ(driver_find("multi-c", &platform_bus_type), nullptr);
    platform_driver* ok[] = {&a.pdrv, &c.pdrv};
    // Registering the same two drivers again also shows that the rollback left them fit for reuse.
    ASSERT_EQ(__platform_register_drivers(ok, 2, nullptr), 0);
    platform_unregister_drivers(ok, 2);
    EXPECT_EQ(driver_find("multi-a", &platform_bus_type), nullptr);
}

TEST_F(PlatformTest, FindDeviceOfATreeNode)
{
    device_node serial{}, other{};
    platform_device* pdev = platform_device_alloc("serial", PLATFORM_DEVID_NONE);
    // The node is set before the add, so the device can be found by it as soon as it is on the
    // bus.
    pdev->dev.of_node = &serial;
    ASSERT_EQ(platform_device_add(pdev), 0);
    int refs = atomic_read(&pdev->dev.kobj.kref.refcount);
    platform_device* found = of_find_device_by_node(&serial);
    EXPECT_EQ(found, pdev);
    EXPECT_EQ(atomic_read(&pdev->dev.kobj.kref.refcount), refs + 1) << "a reference for the finder";
    platform_device_put(found);
    EXPECT_EQ(of_find_device_by_node(&other), nullptr);
    EXPECT_EQ(of_find_device_by_node(nullptr), nullptr);
    platform_device_unregister(pdev);
    // The lookup searches the devices on the bus, so a node whose device has been unregistered
    // gives a null pointer again.
    EXPECT_EQ(of_find_device_by_node(&serial), nullptr);
}

// Matches three devices named "uart" that differ only in node and override, to show the order:
// override, tree, id table.
TEST_F(PlatformTest, TreeMatchComesAfterTheOverrideAndBeforeTheIdTable)
{
    static char compat_name[] = "compatible";
    static char compat_value[] = "acme,uart";
    of_property compat{};
    compat.name = compat_name;
    // The size includes the terminating NUL, so the nine characters of "acme,uart" give a length
    // of 10, as string properties are stored.
    compat.length = sizeof(compat_value);
    compat.value = compat_value;
    device_node np{};
    np.full_name = "uart@0";
    np.properties = &compat;

    static const int uart_data = 7;
    // The last member is the data handed to a driver for this entry; the empty row ends the table.
    static const of_device_id of_ids[] = {{"", "", "acme,uart", &uart_data}, {}};
    static const platform_device_id ids[] = {{"uart", 1}, {"", 0}};
    static const platform_device_id other_ids[] = {{"other", 1}, {"", 0}};
    test_pdriver by_tree("by-tree"), by_table("by-table"), chosen("chosen");
    // The tree driver's own id table would turn the device down: its match table decides first.
    by_tree.pdrv.driver.of_match_table = of_ids;
    by_tree.pdrv.id_table = other_ids;
    by_table.pdrv.id_table = ids;
    for (test_pdriver* t : {&by_tree, &by_table, &chosen})
        ASSERT_EQ(platform_driver_register(&t->pdrv), 0);

    // Automatic ids let several devices share the name "uart", which is what the id table is
    // compared with.
    platform_device* a = platform_device_alloc("uart", PLATFORM_DEVID_AUTO);
    a->dev.of_node = &np;
    ASSERT_EQ(platform_device_add(a), 0);
    EXPECT_EQ(a->dev.driver, &by_tree.pdrv.driver) << "the node's compatible is tried before the id table";
    EXPECT_EQ(of_device_get_match_data(&a->dev), &uart_data);

    platform_device* o = platform_device_alloc("uart", PLATFORM_DEVID_AUTO);
    o->dev.of_node = &np;
    o->driver_override = kstrdup("chosen", GFP_KERNEL);
    ASSERT_EQ(platform_device_add(o), 0);
    EXPECT_EQ(o->dev.driver, &chosen.pdrv.driver) << "an override beats the tree";
    // The driver "chosen" has no match table, so there is no entry to take data from, even though
    // the device has a node.
    EXPECT_EQ(of_device_get_match_data(&o->dev), nullptr);

    platform_device* plain = platform_device_alloc("uart", PLATFORM_DEVID_AUTO);
    // With no node, the tree driver falls back to its id table, which lists only "other", so the
    // device goes to the driver whose table has "uart".
    ASSERT_EQ(platform_device_add(plain), 0);
    EXPECT_EQ(plain->dev.driver, &by_table.pdrv.driver) << "without a node the tree driver's id table says no";

    for (platform_device* p : {a, o, plain})
        platform_device_unregister(p);
    for (test_pdriver* t : {&by_tree, &by_table, &chosen})
        platform_driver_unregister(&t->pdrv);
}

}  // namespace
