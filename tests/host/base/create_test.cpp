// Creation helpers, renames and moves, the online state, shutdown order, and the smaller
// device services: variable-backed attributes, match predicates, child walks, firmware-node
// setters, managed attribute groups and root devices.
#include "fixture.h"

#include <stdio.h>
#include <unistd.h>

#include <host_alloc.h>
#include <host_waits.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fwnode.h>
#include <varnu/signal.h>
#include <varnu/sprintf.h>

using namespace varnu;
using namespace varnu::test;

namespace {

// Drives device creation, renaming, moving, onlining, attribute and shutdown calls, then checks
// the sysfs tree, the events, the reference counts and the error codes. CreateTest registers a
// class called widget around each test, while plain() registers classless devices that serve as
// parents and move targets. Those devices live on the stack or in static storage, so their release
// callback is empty. Failures are provoked by name clashes, refusing callbacks or injected
// allocation failures, after which the old state must still be there. TearDown compares live sysfs
// allocations, so each test has to unregister what it made.
void no_release(device*) {}

struct CreateTest : DeviceModelTest {
    device_class cls{};
    long live_before = 0;
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        virtual_device_parent(nullptr);  // made once, on first use
        cls.name = "widget";
        ASSERT_EQ(class_register(&cls), 0);
        // Measured after the class is registered, so TearDown must compare before it unregisters
        // the class; the other order would make the two counts differ.
        live_before = host_sysfs_alloc_live();
    }
    void TearDown() override
    {
        host::alloc_fail_after = -1;
        EXPECT_EQ(host_sysfs_alloc_live(), live_before) << "something created here was not freed";
        class_unregister(&cls);
        DeviceModelTest::TearDown();
    }
    // A plain device for parents and move targets.
    static void plain(device* d, const char* name, device* parent = nullptr)
    {
        d->release = no_release;
        d->parent = parent;
        // dev_set_name takes a format string, so the name goes through "%s" and a percent sign in
        // it stays literal.
        ASSERT_EQ(dev_set_name(d, "%s", name), 0);
        ASSERT_EQ(device_register(d), 0);
    }
    // Returns the first event with this header, or null. The pointer leads into the event list and
    // must not be kept across calls that change it.
    static const event* find_event(const std::string& header)
    {
        for (const event& e : events)
            if (e.header == header)
                return &e;
        return nullptr;
    }
};

TEST_F(CreateTest, CreateAndDestroyWithADeviceNumber)
{
    // Only the address matters, as driver data; the value is not read.
    int cookie;
    // The name is formatted, so "widget%d" with 1 gives widget1. The number appears as 240:1 in
    // the dev file and in the link name.
    device* d = device_create(&cls, nullptr, MKDEV(240, 1), &cookie, "widget%d", 1);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(dev_get_drvdata(d), &cookie);
    EXPECT_EQ(read("devices/virtual/widget/widget1/dev"), "240:1\n");
    EXPECT_EQ(sysfs_link_target(node("class/widget/widget1")), &d->kobj);
    EXPECT_EQ(sysfs_link_target(node("dev/char/240:1")), &d->kobj);
    const event* add = find_event("add@/devices/virtual/widget/widget1");
    ASSERT_NE(add, nullptr);
    EXPECT_TRUE(add->has("MAJOR=240"));
    EXPECT_TRUE(add->has("MINOR=1"));
    EXPECT_TRUE(add->has("DEVNAME=widget1"));

    // Devices are looked up by class and number, so a different minor must leave widget1 alone.
    device_destroy(&cls, MKDEV(240, 2));  // no such number: nothing happens
    EXPECT_NE(node("class/widget/widget1"), nullptr);
    device_destroy(&cls, MKDEV(240, 1));
    EXPECT_EQ(node("devices/virtual/widget/widget1"), nullptr);
    EXPECT_EQ(node("class/widget/widget1"), nullptr);
    EXPECT_EQ(node("dev/char/240:1"), nullptr);
}

TEST_F(CreateTest, CreationWithGroupsAndItsFailures)
{
    static device_attribute flag = {{"flag", 0444}, [](device*, device_attribute*, char* buf) -> varnu::ssize_t {
                                        return scnprintf(buf, PAGE_SIZE_SYSFS, "up\n");
                                    }, nullptr};
    static attribute* attrs[] = {&flag.attr, nullptr};
    static const attribute_group group = {nullptr, nullptr, nullptr, attrs, nullptr};
    static const attribute_group* groups[] = {&group, nullptr};
    device* d = device_create_with_groups(&cls, nullptr, 0, nullptr, groups, "flagged");
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(read("devices/virtual/widget/flagged/flag"), "up\n");
    EXPECT_EQ(node("devices/virtual/widget/flagged/dev"), nullptr) << "no number, no dev file";

    // A second device of the same name, a missing class, no memory: nothing is left behind.
    EXPECT_EQ(PTR_ERR(device_create(&cls, nullptr, 0, nullptr, "flagged")), -EEXIST);
    EXPECT_EQ(PTR_ERR(device_create(nullptr, nullptr, 0, nullptr, "x")), -ENODEV);
    // An error pointer counts as no class at all: the result is -ENODEV, not the -ENOMEM carried
    // inside the pointer.
    EXPECT_EQ(PTR_ERR(device_create(static_cast<device_class*>(ERR_PTR(-ENOMEM)), nullptr, 0, nullptr, "x")),
              -ENODEV);
    host::alloc_fail_after = 0;
    EXPECT_EQ(PTR_ERR(device_create(&cls, nullptr, 0, nullptr, "nomem")), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(node("devices/virtual/widget/nomem"), nullptr);
    device_unregister(d);
}

TEST_F(CreateTest, RenameMovesTheClassLinkAndAnnouncesTheOldPath)
{
    device* d = device_create(&cls, nullptr, 0, nullptr, "before");
    device* other = device_create(&cls, nullptr, 0, nullptr, "taken");
    ASSERT_FALSE(IS_ERR(d));
    ASSERT_FALSE(IS_ERR(other));
    // Drops the add events of both devices, so that the count below covers the rename alone.
    events.clear();
    ASSERT_EQ(device_rename(d, "after"), 0);
    EXPECT_STREQ(dev_name(d), "after");
    EXPECT_EQ(node("devices/virtual/widget/after"), d->kobj.sd);
    EXPECT_EQ(sysfs_link_target(node("class/widget/after")), &d->kobj);
    EXPECT_EQ(node("class/widget/before"), nullptr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].header, "move@/devices/virtual/widget/after");
    EXPECT_TRUE(events[0].has("DEVPATH_OLD=/devices/virtual/widget/before"));

    // A name already in use: directory and class link both keep the old name.
    events.clear();
    // other already holds this name in the class directory as well as in the shared glue
    // directory.
    EXPECT_EQ(device_rename(d, "taken"), -EEXIST);
    EXPECT_STREQ(dev_name(d), "after");
    EXPECT_EQ(sysfs_link_target(node("class/widget/after")), &d->kobj);
    EXPECT_EQ(sysfs_link_target(node("class/widget/taken")), &other->kobj);
    EXPECT_TRUE(events.empty());

    // The class link is free but the directory cannot take the name: the link goes back.
    kobject* squatter = kobject_create_and_add("squat", d->kobj.parent);
    ASSERT_NE(squatter, nullptr);
    EXPECT_EQ(device_rename(d, "squat"), -EEXIST);
    EXPECT_STREQ(dev_name(d), "after");
    EXPECT_EQ(node("class/widget/squat"), nullptr);
    EXPECT_EQ(sysfs_link_target(node("class/widget/after")), &d->kobj);
    // Gives up the only reference, which takes the extra directory out before the devices are
    // unregistered.
    kobject_put(squatter);

    // Without a class only the directory is renamed.
    device loose{};
    plain(&loose, "loose");
    ASSERT_EQ(device_rename(&loose, "tight"), 0);
    EXPECT_NE(node("devices/tight"), nullptr);
    EXPECT_EQ(device_rename(nullptr, "x"), -EINVAL);
    device_unregister(&loose);
    device_unregister(d);
    device_unregister(other);
}

TEST_F(CreateTest, MoveBetweenParentsCarriesGlueDirectoriesAndLinks)
{
    // Neither parent has a class, so the moved device sits in a widget glue directory below
    // whichever one it belongs to.
    device a{}, b{};
    plain(&a, "parent-a");
    plain(&b, "parent-b");
    device* d = device_create(&cls, &a, 0, nullptr, "mover");
    ASSERT_FALSE(IS_ERR(d));
    ASSERT_NE(node("devices/parent-a/widget/mover"), nullptr);

    events.clear();
    ASSERT_EQ(device_move(d, &b, MOVE_ORDER_NONE), 0);
    EXPECT_EQ(d->parent, &b);
    EXPECT_EQ(node("devices/parent-b/widget/mover"), d->kobj.sd);
    EXPECT_EQ(node("devices/parent-a/widget"), nullptr) << "the emptied glue directory goes";
    EXPECT_EQ(sysfs_link_target(node("devices/parent-b/widget/mover/device")), &b.kobj);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].header, "move@/devices/parent-b/widget/mover");
    EXPECT_TRUE(events[0].has("DEVPATH_OLD=/devices/parent-a/widget/mover"));
    // Looks in the parents' child lists, which the move has to update separately from the
    // directories.
    EXPECT_EQ(device_find_child_by_name(&a, "mover"), nullptr);
    device* found = device_find_child_by_name(&b, "mover");
    EXPECT_EQ(found, d);
    // The lookup returned a counted reference. Keeping it would hold the device alive past its
    // unregistration.
    put_device(found);

    // With no parent a class device belongs under devices/virtual, and both the "device" link and
    // parent-b's glue directory must go.
    ASSERT_EQ(device_move(d, nullptr, MOVE_ORDER_NONE), 0);
    EXPECT_EQ(d->parent, nullptr);
    EXPECT_EQ(node("devices/virtual/widget/mover"), d->kobj.sd);
    EXPECT_EQ(node("devices/virtual/widget/mover/device"), nullptr);
    EXPECT_EQ(node("devices/parent-b/widget"), nullptr);
    // Old and new glue directory are the same here, so letting go of the old one must not remove
    // the directory the device still uses.
    ASSERT_EQ(device_move(d, nullptr, MOVE_ORDER_NONE), 0) << "to the same place";
    EXPECT_EQ(node("devices/virtual/widget/mover"), d->kobj.sd);

    EXPECT_EQ(device_move(nullptr, &a, MOVE_ORDER_NONE), -EINVAL);
    device_unregister(d);
    EXPECT_EQ(node("devices/virtual/widget"), nullptr) << "glue references balance after the moves";
    device_unregister(&a);
    device_unregister(&b);
}

TEST_F(CreateTest, FailedMoveLeavesTheDeviceWhereItWas)
{
    // A file called "device" blocks the link to the new parent.
    static device_attribute clash = {{"device", 0444}, [](device*, device_attribute*, char*) -> varnu::ssize_t { return 0; },
                                     nullptr};
    static attribute* attrs[] = {&clash.attr, nullptr};
    static const attribute_group group = {nullptr, nullptr, nullptr, attrs, nullptr};
    static const attribute_group* groups[] = {&group, nullptr};
    device target{};
    plain(&target, "target");
    device* d = device_create_with_groups(&cls, nullptr, 0, nullptr, groups, "stuck");
    ASSERT_FALSE(IS_ERR(d)) << PTR_ERR(d);
    // By the time the link fails, a glue directory exists under target. The checks below cover the
    // undoing: parent pointer, directory, glue and child list.
    EXPECT_EQ(device_move(d, &target, MOVE_ORDER_NONE), -EEXIST);
    EXPECT_EQ(d->parent, nullptr);
    EXPECT_EQ(node("devices/virtual/widget/stuck"), d->kobj.sd);
    EXPECT_EQ(node("devices/target/widget"), nullptr) << "the glue directory made for the move goes";
    EXPECT_EQ(device_find_child_by_name(&target, "stuck"), nullptr);
    device_unregister(d);
    EXPECT_EQ(node("devices/virtual/widget"), nullptr);
    device_unregister(&target);
}

// A bus whose callbacks count their calls and whose offline result can be set by the test. The
// callbacks cannot capture, so they find the object through the static self pointer; with two
// objects alive, both would report to the one built last.
struct online_bus {
    bus_type bus{};
    int offline_result = 0;
    int onlines = 0, offlines = 0;
    online_bus()
    {
        bus.name = "hotbus";
        bus.online = [](device*) {
            self->onlines++;
            return 0;
        };
        bus.offline = [](device*) {
            self->offlines++;
            return self->offline_result;
        };
        self = this;
    }
    static inline online_bus* self;
};

TEST_F(CreateTest, OnlineFileAndBusCallbacks)
{
    online_bus ob;
    ASSERT_EQ(bus_register(&ob.bus), 0);
    device cpu{}, core{};
    // The bus is set before registration, which is when the online file has to be created.
    cpu.bus = &ob.bus;
    core.bus = &ob.bus;
    plain(&cpu, "cpu0");
    // core0 is a child of cpu0, and that relation decides when cpu0 may go offline.
    plain(&core, "core0", &cpu);
    EXPECT_EQ(read("devices/cpu0/online"), "1\n");

    // One write to an online file, with the expected return value, event and state afterwards. A
    // successful write returns the length of its text.
    struct step {
        const char* path;
        const char* text;
        varnu::ssize_t want;
        const char* want_event;  // or null for none
        const char* want_read;
    };
    // The rows depend on their order, since each starts from the state the previous one left. cpu0
    // is refused in the first row, yet accepts "off" in the fourth because core0 went offline in
    // between.
    const step steps[] = {
        {"devices/cpu0/online", "0", -EBUSY, nullptr, "1\n"},  // its child is online
        {"devices/cpu0/core0/online", "0", 1, "offline@/devices/cpu0/core0", "0\n"},
        {"devices/cpu0/core0/online", "0\n", 2, nullptr, "0\n"},  // already offline
        {"devices/cpu0/online", "off", 3, "offline@/devices/cpu0", "0\n"},
        {"devices/cpu0/online", "y", 1, "online@/devices/cpu0", "1\n"},
        {"devices/cpu0/online", "1", 1, nullptr, "1\n"},  // already online: no event
        {"devices/cpu0/online", "maybe", -EINVAL, nullptr, "1\n"},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(std::string(s.path) + " <- " + s.text);
        events.clear();
        EXPECT_EQ(write(s.path, s.text), s.want);
        if (s.want_event) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].header, s.want_event);
        } else {
            EXPECT_TRUE(events.empty());
        }
        EXPECT_EQ(read(s.path), s.want_read);
    }
    // Seven writes make three changes: core0 and cpu0 go offline, then cpu0 comes back. The
    // refused, repeated and unparsable writes must not reach the bus callbacks.
    EXPECT_EQ(ob.offlines, 2);
    EXPECT_EQ(ob.onlines, 1);

    // Another request in progress: the writer is told to retry, nothing changes.
    lock_device_hotplug();
    // Replaces the sleep with an immediate return, so the test does not wait.
    host_schedule_timeout = [](long) -> long { return 0; };  // the pause before the retry
    EXPECT_EQ(write("devices/cpu0/online", "0"), -ERESTARTNOINTR);
    host_schedule_timeout = nullptr;
    EXPECT_TRUE(signal_pending(current)) << "only the pending-signal flag makes the write start again";
    // The flag would otherwise stay set on the current task and affect whatever checks for signals
    // next.
    clear_tsk_sigpending(current);
    unlock_device_hotplug();
    EXPECT_EQ(ob.offlines, 2);

    // The bus refuses: the state stays; a device that may not go offline is refused first.
    ob.offline_result = -EIO;
    // core0 is still offline from the table, so the child check passes and the error can only come
    // from the bus.
    EXPECT_EQ(device_offline(&cpu), -EIO);
    EXPECT_FALSE(cpu.offline);
    // An offline device would not get as far as the bus callback, so core0 is brought online
    // before the refusal is tried on it.
    ASSERT_EQ(device_online(&core), 0);
    EXPECT_EQ(device_offline(&core), -EIO);
    EXPECT_FALSE(core.offline);
    // The bus would still answer -EIO, so getting -EPERM shows that this flag is tested before the
    // callback.
    core.offline_disabled = true;
    EXPECT_EQ(device_offline(&core), -EPERM);

    // Child before parent, and the bus only after both of its devices are gone.
    device_unregister(&core);
    device_unregister(&cpu);
    bus_unregister(&ob.bus);
}

TEST_F(CreateTest, VariableBackedAttributes)
{
    static unsigned long ul;
    static int i;
    static bool b;
    // Each record pairs a device attribute with the address of its variable, so the shared show
    // and store functions know what to work on.
    static device_ext_attribute ul_attr = {{{"ul", 0644}, device_show_ulong, device_store_ulong}, &ul};
    static device_ext_attribute int_attr = {{{"int", 0644}, device_show_int, device_store_int}, &i};
    static device_ext_attribute bool_attr = {{{"bool", 0644}, device_show_bool, device_store_bool}, &b};
    device d{};
    plain(&d, "vars");
    ASSERT_EQ(device_create_file(&d, &ul_attr.attr), 0);
    ASSERT_EQ(device_create_file(&d, &int_attr.attr), 0);
    ASSERT_EQ(device_create_file(&d, &bool_attr.attr), 0);
    // The unsigned long is printed in hex and the int in decimal, while input may use either
    // prefix: "010" is octal and reads back as 8, "0x10" becomes 16. Returned lengths include the
    // newline, so "0x1f\n" gives 5. Rejected input must leave the variable alone, which is why
    // each failing row repeats the reading before it. 99999999999 parses as a number but does not
    // fit an int, hence -ERANGE.
    struct {
        const char* file;
        const char* text;
        varnu::ssize_t want;
        const char* want_read;
    } cases[] = {
        {"ul", "0x1f\n", 5, "1f\n"},
        {"ul", "010", 3, "8\n"},
        {"ul", "12z", -EINVAL, "8\n"},
        {"int", "-42", 3, "-42\n"},
        {"int", "0x10", 4, "16\n"},
        {"int", "99999999999", -ERANGE, "16\n"},
        {"bool", "Y", 1, "1\n"},
        {"bool", "off", 3, "0\n"},
        {"bool", "2", -EINVAL, "0\n"},
    };
    for (auto& c : cases) {
        std::string path = std::string("devices/vars/") + c.file;
        SCOPED_TRACE(path + " <- " + c.text);
        EXPECT_EQ(write(path.c_str(), c.text), c.want);
        EXPECT_EQ(read(path.c_str()), c.want_read);
    }
    device_unregister(&d);
}

TEST_F(CreateTest, MatchPredicatesAndChildWalks)
{
    device parent{}, c0{}, c1{};
    plain(&parent, "walker");
    plain(&c0, "kid0", &parent);
    plain(&c1, "kid1", &parent);
    // Set after registration, so no dev file or number link is made for it; only the match
    // predicates read it.
    c1.devt = MKDEV(5, 6);
    fwnode fw{};
    c0.fwnode = &fw;

    // The predicate takes its argument by pointer, so the number needs a variable with an address.
    varnu::dev_t want = MKDEV(5, 6);
    // A trailing newline is ignored, as with names written to a sysfs file, but a mere prefix does
    // not match.
    EXPECT_TRUE(device_match_name(&c0, "kid0\n"));
    EXPECT_FALSE(device_match_name(&c0, "kid"));
    EXPECT_TRUE(device_match_devt(&c1, &want));
    EXPECT_FALSE(device_match_devt(&c0, &want));
    EXPECT_TRUE(device_match_fwnode(&c0, &fw));
    // c0 has a firmware node but no of_node, and the two fields are compared separately.
    EXPECT_FALSE(device_match_of_node(&c0, &fw));
    EXPECT_FALSE(device_match_acpi_dev(&c0, nullptr));
    EXPECT_TRUE(device_match_any(&c0, nullptr));

    std::vector<std::string> order;
    auto note = [](device* dev, void* data) {
        static_cast<std::vector<std::string>*>(data)->push_back(dev_name(dev));
        return 0;
    };
    EXPECT_EQ(device_for_each_child(&parent, &order, note), 0);
    // Appends to the same list, so the expected result is the forward walk followed by its mirror
    // image.
    EXPECT_EQ(device_for_each_child_reverse(&parent, &order, note), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"kid0", "kid1", "kid1", "kid0"}));
    // A non-zero result from the callback ends the walk and becomes its return value.
    EXPECT_EQ(device_for_each_child(&parent, nullptr, [](device*, void*) { return 9; }), 9);
    // Neither initialized nor registered, so it has no child list; the walk must return 0 without
    // calling the callback.
    device orphan{};
    EXPECT_EQ(device_for_each_child(&orphan, nullptr, [](device*, void*) { return 9; }), 0) << "no private part";

    int refs = atomic_read(&c1.kobj.kref.refcount);
    device* found = device_find_child(&parent, &want, [](device* dev, void* p) {
        return device_match_devt(dev, p);
    });
    EXPECT_EQ(found, &c1);
    EXPECT_EQ(atomic_read(&c1.kobj.kref.refcount), refs + 1);
    put_device(found);
    // Unlike device_match_name above, this lookup does not ignore the newline.
    EXPECT_EQ(device_find_child_by_name(&parent, "kid0\n"), nullptr) << "a plain comparison";

    device_unregister(&c0);
    device_unregister(&c1);
    device_unregister(&parent);
}

TEST_F(CreateTest, FirmwareNodeSetters)
{
    // The device is not registered in this test; only its node pointers are changed.
    device d{};
    fwnode primary{}, secondary{}, other{};
    device_set_secondary_fwnode(&d, &secondary);
    EXPECT_EQ(d.fwnode, &secondary) << "alone, the secondary is the device's node";
    // The secondary's own link holds an error pointer, which sets it apart from a primary node,
    // whose link is either null or a real node.
    EXPECT_TRUE(IS_ERR(secondary.secondary));
    set_primary_fwnode(&d, &primary);
    EXPECT_EQ(d.fwnode, &primary);
    EXPECT_EQ(primary.secondary, &secondary);
    // Clearing the primary promotes the secondary and also cuts the link from the old primary, so
    // that node no longer leads to it.
    set_primary_fwnode(&d, nullptr);
    EXPECT_EQ(d.fwnode, &secondary);
    EXPECT_EQ(primary.secondary, nullptr);
    set_primary_fwnode(&d, &other);
    EXPECT_EQ(other.secondary, &secondary) << "a new primary keeps the secondary reachable";
    set_primary_fwnode(&d, &primary);
    EXPECT_EQ(primary.secondary, &secondary);
    EXPECT_EQ(d.fwnode, &primary);

    // A parent sharing the primary keeps its secondary.
    device parent{};
    parent.fwnode = &other;
    device child{};
    child.parent = &parent;
    child.fwnode = &other;
    // other still links to secondary from its time as d's primary, because replacing a primary
    // leaves its link in place. The parent uses other too, so cutting that link for the child
    // would take the secondary away from the parent.
    set_primary_fwnode(&child, nullptr);
    EXPECT_EQ(child.fwnode, &secondary);
    EXPECT_EQ(other.secondary, &secondary);

    device src{};
    of_node np{};
    src.of_node = &np;
    device_set_of_node_from_dev(&d, &src);
    EXPECT_EQ(d.of_node, &np);
    // Records that the node is borrowed from another device.
    EXPECT_TRUE(d.of_node_reused);
}

TEST_F(CreateTest, ManagedAttributeGroups)
{
    static device_attribute a = {{"a", 0444}, [](device*, device_attribute*, char*) -> varnu::ssize_t { return 0; }, nullptr};
    static attribute* attrs[] = {&a.attr, nullptr};
    // A named group gets its own subdirectory, so its file appears as grp/a.
    static const attribute_group named = {"grp", nullptr, nullptr, attrs, nullptr};
    static const attribute_group* groups[] = {&named, nullptr};
    device d{};
    plain(&d, "grouped");
    ASSERT_EQ(devm_device_add_group(&d, &named), 0);
    EXPECT_NE(node("devices/grouped/grp/a"), nullptr);
    EXPECT_EQ(devm_device_add_group(&d, &named), -EEXIST) << "the resource is freed again";
    // Returns the number of resources released. One means that the failed second add left no
    // record behind.
    EXPECT_EQ(devres_release_device(&d), 1);
    EXPECT_EQ(node("devices/grouped/grp"), nullptr);

    ASSERT_EQ(devm_device_add_groups(&d, groups), 0);
    // Removes the group early and drops its record, so unregistering the device does not try to
    // remove it again.
    devm_device_remove_groups(&d, groups);
    EXPECT_EQ(node("devices/grouped/grp"), nullptr);
    // The group was recorded through the groups array and that record is already gone, so nothing
    // matches here.
    devm_device_remove_group(&d, &named);
    EXPECT_TRUE(logged("drivers/base/core")) << "nothing recorded: a warning";
    // With no memory the add must fail without leaving a group that nothing would remove later.
    host::alloc_fail_after = 0;
    EXPECT_EQ(devm_device_add_group(&d, &named), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(node("devices/grouped/grp"), nullptr);
    device_unregister(&d);
}

TEST_F(CreateTest, RootDevices)
{
    device* root = root_device_register("rooty");
    ASSERT_FALSE(IS_ERR(root));
    EXPECT_EQ(node("devices/rooty"), root->kobj.sd);
    // The second registration clashes with the first. TearDown's allocation check also covers the
    // failed device.
    EXPECT_EQ(PTR_ERR(root_device_register("rooty")), -EEXIST);
    root_device_unregister(root);
    EXPECT_EQ(node("devices/rooty"), nullptr);
}

// Shutdown empties the device list and blocks probing for good, so it runs in a child
// process that reports the order on its error stream.
TEST_F(CreateTest, ShutdownRunsLastRegisteredFirst)
{
    // Static because the callbacks cannot capture. It is filled in the child process, so the
    // parent's copy stays empty.
    static std::string order;
    auto run = [this] {
        static bus_type bus{};
        bus.name = "downbus";
        bus.shutdown = [](device* dev) { order += std::string("bus:") + dev_name(dev) + " "; };
        static bus_type plainbus{};
        plainbus.name = "plainbus";
        // Each setup stage has its own exit code, so a failed run shows how far it got.
        if (bus_register(&bus) || bus_register(&plainbus))
            _exit(2);
        static driver drv{};
        drv.name = "downdrv";
        drv.bus = &bus;
        drv.probe = [](device*) { return 0; };
        drv.shutdown = [](device* dev) { order += std::string("drv:") + dev_name(dev) + " "; };
        // This driver sits on a bus without a shutdown callback, so its own shutdown is the one
        // that has to run.
        static driver pdrv{};
        pdrv.name = "plaindrv";
        pdrv.bus = &plainbus;
        pdrv.probe = [](device*) { return 0; };
        pdrv.shutdown = [](device* dev) { order += std::string("drv:") + dev_name(dev) + " "; };
        cls.shutdown_pre = [](device* dev) {
            order += std::string("pre:") + dev_name(dev) + " ";
            return 0;
        };
        if (driver_register(&drv) || driver_register(&pdrv))
            _exit(3);
        // Both buses match everything from here on. It is set before the devices are registered,
        // so each can bind to its bus's driver.
        bus.match = plainbus.match = [](device*, driver*) { return 1; };
        static device first{}, second{};
        first.bus = &bus;
        second.bus = &plainbus;
        plain(&first, "first");
        plain(&second, "second", &first);
        device* third_dev = device_create(&cls, nullptr, 0, nullptr, "third");
        // device_attach returns 1 for a device that is bound to a driver. Shutdown callbacks of a
        // driver need that binding.
        if (IS_ERR(third_dev) || device_attach(&first) != 1 || device_attach(&second) != 1)
            _exit(4);
        // Moved to the end: the first one to go down.
        if (device_move(&first, nullptr, MOVE_ORDER_DEV_LAST))
            _exit(5);
        device_shutdown_all();
        // The death test matches its pattern against this stream, which is unbuffered, so the text
        // is out before _exit skips the usual cleanup.
        fprintf(stderr, "order: %s\n", order.c_str());
        _exit(0);
    };
    // first has a shutdown on both its bus and its driver, and only the bus one may run. third has
    // neither and shows just the class's pre hook. second falls back to its driver.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "order: bus:first pre:third drv:second \n");
}

}  // namespace
