// Devices and buses: naming, placement under parents and buses, the standard files and
// uevent variables, release, bus files and iteration, subsystems and interfaces.
#include "fixture.h"

#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/notifier.h>

#include "../../../drivers/base/base.h"

using namespace varnu;
using namespace varnu::test;

namespace {

// A device record owned by the test, whose release only counts.
struct test_device {
    // Embedded so that the release callback can find the enclosing record, and its counter, with
    // container_of.
    device dev{};
    int releases = 0;
    test_device()
    {
        // Frees nothing, because the storage belongs to the test. The counter can therefore be
        // read after the last reference has gone.
        dev.release = [](device* d) { container_of(d, &test_device::dev)->releases++; };
    }
};

// Registers one bus for each case. A case has to unregister its own devices before it returns,
// since TearDown expects the bus directory to vanish.
struct DeviceTest : DeviceModelTest {
    bus_type bus{};
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        bus.name = "tbus";
        ASSERT_EQ(bus_register(&bus), 0);
    }
    void TearDown() override
    {
        bus_unregister(&bus);
        EXPECT_EQ(node("bus/tbus"), nullptr);
        DeviceModelTest::TearDown();
    }
};

TEST_F(DeviceTest, NamesFromInitialNameOrBusStem)
{
    // The stem applies to devices that bring no name of their own: with id 3 it gives "stem3". The
    // other device has an initial name, and that one wins over the stem.
    bus.dev_name = "stem";
    test_device named, numbered;
    named.dev.init_name = "given";
    named.dev.bus = &bus;
    numbered.dev.bus = &bus;
    numbered.dev.id = 3;
    ASSERT_EQ(device_register(&named.dev), 0);
    ASSERT_EQ(device_register(&numbered.dev), 0);
    EXPECT_STREQ(dev_name(&named.dev), "given");
    // The initial name is copied during registration and the pointer cleared, so dev_name is the
    // one place to read the name afterwards.
    EXPECT_EQ(named.dev.init_name, nullptr);
    EXPECT_STREQ(dev_name(&numbered.dev), "stem3");
    EXPECT_NE(node("devices/stem3"), nullptr);
    EXPECT_NE(node("bus/tbus/devices/stem3"), nullptr);
    device_unregister(&named.dev);
    device_unregister(&numbered.dev);
    EXPECT_EQ(named.releases + numbered.releases, 2);
}

TEST_F(DeviceTest, NamelessDeviceIsRefusedAndHoldsNothing)
{
    test_device parent, orphan;
    ASSERT_EQ(dev_set_name(&parent.dev, "nameless-parent"), 0);
    ASSERT_EQ(device_register(&parent.dev), 0);
    // Taken before the failing addition, to show afterwards that the reference on the parent was
    // given back.
    int parent_refs = atomic_read(&parent.dev.kobj.kref.refcount);
    // Initialising and adding are done separately here, so that after a failed device_add the
    // caller still holds the initial reference and has to drop it with put_device.
    device_initialize(&orphan.dev);
    orphan.dev.parent = &parent.dev;
    // There is neither a name nor a bus whose stem could supply one, so the addition is refused.
    EXPECT_EQ(device_add(&orphan.dev), -EINVAL);
    // Just the initial reference is left, so whatever device_add took for itself was returned on
    // the error path.
    EXPECT_EQ(atomic_read(&orphan.dev.kobj.kref.refcount), 1);
    EXPECT_EQ(atomic_read(&parent.dev.kobj.kref.refcount), parent_refs);
    EXPECT_EQ(orphan.dev.p, nullptr);
    put_device(&orphan.dev);
    EXPECT_EQ(orphan.releases, 1);
    device_unregister(&parent.dev);
}

// A device whose bus is not registered yet joins no bus (as its addition already says) and
// comes and goes without touching the bus's missing records.
TEST_F(DeviceTest, DeviceOfAnUnregisteredBusIsAddedAndRemovedOffTheBus)
{
    bus_type later{};
    later.name = "later";
    test_device early;
    early.dev.bus = &later;
    ASSERT_EQ(dev_set_name(&early.dev, "early-device"), 0);
    ASSERT_EQ(device_register(&early.dev), 0);
    EXPECT_NE(node("devices/early-device"), nullptr);
    EXPECT_EQ(node("devices/early-device/subsystem"), nullptr);
    // The bus arriving meanwhile changes nothing for it, nor for the bus's references.
    ASSERT_EQ(bus_register(&later), 0);
    // Read once the bus has its records. Removing the device must not drop a reference on the bus
    // that its addition never took, so the count has to be the same afterwards.
    int bus_refs = atomic_read(&later.p->subsys.kobj.kref.refcount);
    device_unregister(&early.dev);
    EXPECT_EQ(node("devices/early-device"), nullptr);
    EXPECT_EQ(early.releases, 1);
    EXPECT_EQ(atomic_read(&later.p->subsys.kobj.kref.refcount), bus_refs);
    bus_unregister(&later);
}

TEST_F(DeviceTest, ChildOnParentAndBus)
{
    // Counts bus notifications by action number, without a range check, so every action the bus
    // sends has to be below 10. Static because the notifier callback cannot capture.
    static int notified[10];
    for (int& n : notified)
        n = 0;
    notifier_block nb = {[](notifier_block*, unsigned long action, void*) {
                             notified[action]++;
                             return NOTIFY_DONE;
                         },
                         nullptr, 0};
    ASSERT_EQ(bus_register_notifier(&bus, &nb), 0);

    test_device parent, child;
    ASSERT_EQ(dev_set_name(&parent.dev, "par"), 0);
    ASSERT_EQ(device_register(&parent.dev), 0);
    child.dev.parent = &parent.dev;
    child.dev.bus = &bus;
    ASSERT_EQ(dev_set_name(&child.dev, "kid"), 0);
    // Drops what was recorded before, so that the one event expected below is the child's.
    events.clear();
    ASSERT_EQ(device_register(&child.dev), 0);

    EXPECT_NE(node("devices/par/kid/uevent"), nullptr);
    kernfs_node* link = node("bus/tbus/devices/kid");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(kernfs_type(link), KERNFS_LINK);
    EXPECT_EQ(sysfs_link_target(link), &child.dev.kobj);
    ASSERT_NE(node("devices/par/kid/subsystem"), nullptr);
    EXPECT_EQ(sysfs_link_target(node("devices/par/kid/subsystem")), &bus.p->subsys.kobj);
    // Besides its directory, the child is also linked into the parent's own list of children.
    EXPECT_TRUE(klist_node_attached(&child.dev.p->knode_parent));
    EXPECT_EQ(notified[BUS_NOTIFY_ADD_DEVICE], 1);

    ASSERT_EQ(events.size(), 1u) << "the bus-less parent sends nothing";
    EXPECT_EQ(events[0].header, "add@/devices/par/kid");
    EXPECT_TRUE(events[0].has("SUBSYSTEM=tbus"));
    EXPECT_GE(atomic_read(&parent.dev.kobj.kref.refcount), 2) << "the child holds its parent";

    // "remove" goes out after the files and links are gone, while the directory stands.
    static bool dir_at_remove, uevent_at_remove, link_at_remove;
    // Replaces the event hook with one that still records the event through keep_event but also
    // looks at the tree at the moment of sending. Looking after device_del would be too late, as
    // the directory has gone by then.
    host::uevent_broadcast_tap = [](const char* msg, size_t len) {
        keep_event(msg, len);
        dir_at_remove = node("devices/par/kid") != nullptr;
        uevent_at_remove = node("devices/par/kid/uevent") != nullptr;
        link_at_remove = node("bus/tbus/devices/kid") != nullptr;
    };
    events.clear();
    // Removes the device from the tree but leaves the caller's reference, unlike
    // device_unregister, which does both. That is why releases stays 0 until the put_device below.
    device_del(&child.dev);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].header, "remove@/devices/par/kid");
    EXPECT_TRUE(dir_at_remove);
    EXPECT_FALSE(uevent_at_remove);
    EXPECT_FALSE(link_at_remove);
    EXPECT_EQ(node("devices/par/kid"), nullptr);
    EXPECT_EQ(notified[BUS_NOTIFY_DEL_DEVICE], 1);
    EXPECT_EQ(notified[BUS_NOTIFY_REMOVED_DEVICE], 1);
    EXPECT_EQ(child.releases, 0);
    put_device(&child.dev);
    EXPECT_EQ(child.releases, 1);
    // The notifier block is a local variable, so it has to come off the bus's chain before the
    // test returns.
    EXPECT_EQ(bus_unregister_notifier(&bus, &nb), 0);
    device_unregister(&parent.dev);
    EXPECT_EQ(parent.releases, 1);
}

TEST_F(DeviceTest, DeviceNumberFilesLinksAndVariables)
{
    // Supplies only the type name, which shows up as DEVTYPE. Static because the device keeps a
    // pointer to it.
    static const device_kind kind = {"widget", nullptr, nullptr, nullptr, nullptr, nullptr};
    test_device d;
    d.dev.bus = &bus;
    d.dev.type = &kind;
    // Major 4 and minor 64 give the text "4:64", both as the content of the dev file and as the
    // name of the link under dev/char.
    d.dev.devt = MKDEV(4, 64);
    ASSERT_EQ(dev_set_name(&d.dev, "%s", "tty/ttyX"), 0);  // stored as tty!ttyX
    ASSERT_EQ(device_register(&d.dev), 0);

    EXPECT_EQ(read("devices/tty!ttyX/dev"), "4:64\n");
    kernfs_node* link = node("dev/char/4:64");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(sysfs_link_target(link), &d.dev.kobj);
    // A slash cannot be part of a directory name, so the path has "!" in its place, while DEVNAME
    // gives the slash back.
    EXPECT_EQ(read("devices/tty!ttyX/uevent"), "MAJOR=4\nMINOR=64\nDEVNAME=tty/ttyX\nDEVTYPE=widget\n");

    device_unregister(&d.dev);
    EXPECT_EQ(node("dev/char/4:64"), nullptr);

    // Without a major there is neither file nor link nor variable.
    test_device plain;
    // This device has no type either, so all four variables are missing and the uevent file reads
    // as empty.
    plain.dev.bus = &bus;
    ASSERT_EQ(dev_set_name(&plain.dev, "plain"), 0);
    ASSERT_EQ(device_register(&plain.dev), 0);
    EXPECT_EQ(node("devices/plain/dev"), nullptr);
    EXPECT_EQ(read("devices/plain/uevent"), "");
    device_unregister(&plain.dev);
}

TEST_F(DeviceTest, SyntheticUeventThroughTheFile)
{
    test_device d;
    d.dev.bus = &bus;
    ASSERT_EQ(dev_set_name(&d.dev, "synth"), 0);
    ASSERT_EQ(device_register(&d.dev), 0);
    events.clear();
    // The result counts the whole write, 6 letters and the newline.
    EXPECT_EQ(write("devices/synth/uevent", "change\n"), 7);
    ASSERT_EQ(events.size(), 1u);
    // Marks an event asked for through the file when the writer gave no UUID of its own.
    EXPECT_TRUE(events[0].has("SYNTH_UUID=0"));
    // An unknown action is returned to the writer as an error and also logged against the device.
    EXPECT_EQ(write("devices/synth/uevent", "bogus"), -EINVAL);
    EXPECT_TRUE(logged("tbus synth: uevent: failed to send synthetic uevent"));
    device_unregister(&d.dev);
}

TEST_F(DeviceTest, ReleaseUndoesLeftoverResourcesAndNeedsACallback)
{
    static std::vector<int> undone;
    undone.clear();
    test_device d;
    ASSERT_EQ(dev_set_name(&d.dev, "leftover"), 0);
    ASSERT_EQ(device_register(&d.dev), 0);
    // No driver ever binds this device, so there is no unbinding to undo the resources; they go
    // when the device itself does, in reverse order, 2 before 1.
    for (int i = 1; i <= 2; i++) {
        int* r = static_cast<int*>(devres_alloc([](device*, void* res) { undone.push_back(*static_cast<int*>(res)); },
                                                sizeof(int), GFP_KERNEL));
        *r = i;
        devres_add(&d.dev, r);
    }
    device_unregister(&d.dev);
    EXPECT_EQ(undone, (std::vector<int>{2, 1}));
    EXPECT_EQ(d.releases, 1);

    // Allocated zeroed and given no release callback. It is only initialised and named, never
    // added, so put_device drops the last reference.
    device* bare = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
    device_initialize(bare);
    ASSERT_EQ(dev_set_name(bare, "no-release"), 0);
    put_device(bare);
    EXPECT_TRUE(logged("Device 'no-release' does not have a release() function, it is broken and must be fixed."));
    // Without a release callback nothing has freed the memory, so the test does it, after the
    // message has been checked.
    kfree(bare);
}

TEST_F(DeviceTest, AttributeFilesWarnAndReportOverruns)
{
    // Mode 0644 allows writing while the store callback is null. The show callback fills nothing
    // in; it only returns a count of a full page, which is already too large to be accepted
    // silently.
    static device_attribute no_store = {{"no_store", 0644}, [](device*, device_attribute*, char* buf) -> varnu::ssize_t {
                                            return varnu::ssize_t(PAGE_SIZE_SYSFS);  // claims a whole page
                                        },
                                        nullptr};
    static device_attribute no_show = {{"no_show", 0444}, nullptr, nullptr};
    test_device d;
    ASSERT_EQ(dev_set_name(&d.dev, "attrs"), 0);
    ASSERT_EQ(device_register(&d.dev), 0);
    // The mismatch between mode and callbacks is only warned about: the file is created and the
    // result is 0.
    ASSERT_EQ(device_create_file(&d.dev, &no_store), 0);
    EXPECT_TRUE(logged("Attribute no_store: write permission without 'store'"));
    ASSERT_EQ(device_create_file(&d.dev, &no_show), 0);
    EXPECT_TRUE(logged("Attribute no_show: read permission without 'show'"));
    // A null device is accepted: the call returns 0 and there is no directory to put a file in.
    EXPECT_EQ(device_create_file(nullptr, &no_show), 0);

    char buf[PAGE_SIZE_SYSFS];
    // The oversized count is logged but not corrected, so the reader gets the full page size back.
    EXPECT_EQ(sysfs_read(node("devices/attrs/no_store"), buf), varnu::ssize_t(PAGE_SIZE_SYSFS)) << "passed on";
    EXPECT_TRUE(logged("dev_attr_show: "));
    EXPECT_TRUE(logged(" returned bad count"));
    // Without a show callback the read fails with -EIO, that is -5, which the helper turns into
    // this text.
    EXPECT_EQ(read("devices/attrs/no_show"), "error -5");
    device_remove_file(&d.dev, &no_show);
    EXPECT_EQ(node("devices/attrs/no_show"), nullptr);
    device_unregister(&d.dev);
}

TEST_F(DeviceTest, BusFilesAutoprobeAndDriversProbe)
{
    for (const char* f : {"uevent", "drivers_probe", "drivers_autoprobe", "devices", "drivers"})
        EXPECT_NE(sysfs_lookup(node("bus/tbus"), f), nullptr) << f;
    // The events come from the bus registration in SetUp, so they must be looked at before the
    // list is cleared.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].header, "add@/bus/tbus");
    EXPECT_TRUE(events[0].has("SUBSYSTEM=bus"));
    events.clear();
    EXPECT_EQ(write("bus/tbus/uevent", "change"), 6);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].header, "change@/bus/tbus");
    EXPECT_EQ(read("bus/tbus/drivers_autoprobe"), "1\n");
    EXPECT_EQ(write("bus/tbus/drivers_autoprobe", "0\n"), 2);
    EXPECT_EQ(read("bus/tbus/drivers_autoprobe"), "0\n");
    // The value need not be a number: "yes" switches the flag back on after the "0" above.
    EXPECT_EQ(write("bus/tbus/drivers_autoprobe", "yes"), 3);
    EXPECT_EQ(read("bus/tbus/drivers_autoprobe"), "1\n");

    test_device d;
    d.dev.bus = &bus;
    ASSERT_EQ(dev_set_name(&d.dev, "probe-me"), 0);
    ASSERT_EQ(device_register(&d.dev), 0);
    // An unknown name is an error, whereas a known device that finds no driver is not; that write
    // returns its full length, 8 letters and the newline.
    EXPECT_EQ(write("bus/tbus/drivers_probe", "nobody\n"), -ENODEV);
    EXPECT_EQ(write("bus/tbus/drivers_probe", "probe-me\n"), 9) << "no driver is no error";
    device_unregister(&d.dev);
}

TEST_F(DeviceTest, IterationLookupAndSubsystems)
{
    test_device devs[4];
    for (unsigned i = 0; i < 4; i++) {
        devs[i].dev.bus = &bus;
        // The ids run from 10 to 13, so id 12 below belongs to devs[2], and 99 to none.
        devs[i].dev.id = 10 + i;
        ASSERT_EQ(dev_set_name(&devs[i].dev, "it%u", i), 0);
        ASSERT_EQ(device_register(&devs[i].dev), 0);
    }
    static std::vector<std::string> seen;
    seen.clear();
    // The start device itself is left out, so the walk begins at it1. At it2 the vector holds 2
    // names, the callback returns 7, and it3 is not visited.
    int ret = bus_for_each_dev(&bus, &devs[0].dev, nullptr, [](device* dev, void*) {
        seen.push_back(dev_name(dev));
        return seen.size() == 2 ? 7 : 0;
    });
    EXPECT_EQ(ret, 7) << "stops at the first non-zero result";
    EXPECT_EQ(seen, (std::vector<std::string>{"it1", "it2"}));
    // The missing bus is noticed before the null callback could be called.
    EXPECT_EQ(bus_for_each_dev(nullptr, nullptr, nullptr, nullptr), -EINVAL);

    device* found = bus_find_device_by_name(&bus, nullptr, "it3");
    EXPECT_EQ(found, &devs[3].dev);
    put_device(found);
    // The hint only says where to look first. devs[1] stands right before the wanted device,
    // devs[3] already past it, and null gives no hint; the result must be the same each time.
    for (device* hint : {&devs[1].dev, &devs[3].dev, static_cast<device*>(nullptr)}) {
        found = subsys_find_device_by_id(&bus, 12, hint);
        EXPECT_EQ(found, &devs[2].dev);
        // Each lookup hands over a reference of its own, so it is dropped inside the loop, once
        // per hint.
        put_device(found);
    }
    EXPECT_EQ(subsys_find_device_by_id(&bus, 99, nullptr), nullptr);

    // Interfaces hear of devices already there and of those that come and go.
    static int adds, removes;
    adds = removes = 0;
    // The last two members are the add and remove callbacks. Registration calls add for the 4
    // devices already on the bus.
    subsys_interface sif = {"tif", &bus, {}, [](device*, subsys_interface*) { return ++adds, 0; },
                            [](device*, subsys_interface*) { ++removes; }};
    ASSERT_EQ(subsys_interface_register(&sif), 0);
    EXPECT_EQ(adds, 4);
    device_unregister(&devs[0].dev);
    EXPECT_EQ(removes, 1);
    // Calls remove for the 3 devices still there, which with the one for devs[0] makes 4.
    subsys_interface_unregister(&sif);
    EXPECT_EQ(removes, 4);
    for (int i = 1; i < 4; i++)
        device_unregister(&devs[i].dev);

    // A system subsystem's root device lives under devices/system.
    bus_type cpu{};
    cpu.name = "tcpu";
    // Serves twice: as the name of the root device and as the stem for c, whose id 0 makes it
    // "tcpu0".
    cpu.dev_name = "tcpu";
    ASSERT_EQ(subsys_system_register(&cpu, nullptr), 0);
    EXPECT_NE(node("devices/system/tcpu"), nullptr);
    test_device c;
    // No parent is set, so the subsystem's root device becomes the parent.
    c.dev.bus = &cpu;
    c.dev.id = 0;
    ASSERT_EQ(device_register(&c.dev), 0);
    EXPECT_NE(node("devices/system/tcpu/tcpu0"), nullptr) << "placed under the root device";
    EXPECT_NE(node("bus/tcpu/devices/tcpu0"), nullptr);
    device_unregister(&c.dev);
    // Takes the root device away along with the bus.
    bus_unregister(&cpu);
    EXPECT_EQ(node("devices/system/tcpu"), nullptr);
}

TEST_F(DeviceTest, UnregisteringDuringIterationKeepsTheWalkGoing)
{
    static test_device* devs;
    devs = new test_device[3];
    for (unsigned i = 0; i < 3; i++) {
        devs[i].dev.bus = &bus;
        ASSERT_EQ(dev_set_name(&devs[i].dev, "walk%u", i), 0);
        ASSERT_EQ(device_register(&devs[i].dev), 0);
    }
    static std::string seen;
    seen.clear();
    bus_for_each_dev(&bus, nullptr, nullptr, [](device* dev, void*) {
        seen += dev_name(dev);
        // Deletes the device the walk is standing on. The walk has to be able to step on from a
        // deleted entry, and it drops its reference only when it does, so the release comes after
        // the callback returns.
        device_unregister(dev);
        // The walk still holds the device it stands on.
        EXPECT_EQ(container_of(dev, &test_device::dev)->releases, 0);
        return 0;
    });
    EXPECT_EQ(seen, "walk0walk1walk2");
    // By now the walk has let go of every device, so each has been released exactly once.
    for (unsigned i = 0; i < 3; i++)
        EXPECT_EQ(devs[i].releases, 1) << i;
    EXPECT_TRUE(list_empty(&bus.p->klist_devices.list));
    // Only after the walk, as the release callback writes to the counters inside these records.
    delete[] devs;
}

TEST_F(DeviceTest, SortBreadthFirst)
{
    test_device devs[4];
    // So s0 has key 3, s1 has 1, s2 has 2 and s3 has 1. Putting each in turn ahead of the first
    // entry that is not smaller gives s0, then s1 s0, then s1 s2 s0, then s3 s1 s2 s0.
    const unsigned ids[] = {3, 1, 2, 1};
    for (unsigned i = 0; i < 4; i++) {
        devs[i].dev.bus = &bus;
        devs[i].dev.id = ids[i];
        ASSERT_EQ(dev_set_name(&devs[i].dev, "s%u", i), 0);
        ASSERT_EQ(device_register(&devs[i].dev), 0);
    }
    // A negative result puts a before b. The ids are unsigned, so they are converted before
    // subtracting; values this small cannot overflow.
    bus_sort_breadthfirst(&bus, [](const device* a, const device* b) { return int(a->id) - int(b->id); });
    static std::string order;
    order.clear();
    // Walks the bus again to read the new order; the comma expression returns 0 so that the walk
    // reaches the end.
    bus_for_each_dev(&bus, nullptr, nullptr, [](device* dev, void*) { return order += dev_name(dev), 0; });
    EXPECT_EQ(order, "s3s1s2s0") << "equal keys: the later one goes first";
    for (auto& d : devs)
        device_unregister(&d.dev);
}

}  // namespace
