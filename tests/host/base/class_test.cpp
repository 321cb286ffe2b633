// Device classes: registration with the class directory and its files, created classes,
// class devices in their glue directories, iteration and lookup, interfaces, use before
// registration, and compatibility directories.
#include "fixture.h"

#include <host_alloc.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/sprintf.h>

#include "../../../drivers/base/base.h"

using namespace varnu;
using namespace varnu::test;

namespace {

// Exercises device classes through the host test fixture: the tests register classes and devices,
// then check sysfs nodes and links, events, return codes and reference counts. counted_class and
// class_device wrap the raw records and count their release callbacks, so a missing or repeated
// release shows up as a number. ClassTest registers a class called gadget before each test and
// unregisters it afterwards, comparing the live sysfs allocation count from before and after. A
// test must therefore unregister its own devices before it returns, while the class still exists.
struct counted_class {
    device_class cls{};
    int releases = 0;
    explicit counted_class(const char* name)
    {
        cls.name = name;
        // The callback is a plain function pointer and cannot capture, so container_of leads from
        // the embedded record back to the counter. It frees nothing, because the wrapper owns the
        // memory.
        cls.class_release = [](device_class* c) { container_of(c, &counted_class::cls)->releases++; };
    }
};

struct class_device {
    device dev{};
    int releases = 0;
    // Only fills in fields; the test registers the device itself. That leaves room to change the
    // record first, as IterationAndLookup does with dev.type.
    class_device(device_class* cls, const char* name, device* parent = nullptr, varnu::dev_t devt = 0)
    {
        dev.class_ = cls;
        dev.parent = parent;
        dev.devt = devt;
        dev.init_name = name;
        // Counts without freeing: the device sits in the test's stack frame, so its last reference
        // has to go before that frame does.
        dev.release = [](device* d) { container_of(d, &class_device::dev)->releases++; };
    }
};

struct ClassTest : DeviceModelTest {
    // A fixture object is built for each test, so releases starts at 0 and TearDown can expect
    // exactly 1.
    counted_class c{"gadget"};
    long live_before = 0;
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        virtual_device_parent(nullptr);  // made once, on first use: not a leak of any test
        // Taken after the shared virtual parent exists but before the class is registered, so the
        // class's own allocations count as leaks unless unregistering returns them.
        live_before = host_sysfs_alloc_live();
        ASSERT_EQ(class_register(&c.cls), 0);
    }
    void TearDown() override
    {
        // Has to precede the allocation check below, since the baseline was measured without the
        // class.
        class_unregister(&c.cls);
        EXPECT_EQ(node("class/gadget"), nullptr);
        EXPECT_EQ(c.releases, 1);
        // Switches injected allocation failure off again, whatever state the test left it in.
        host::alloc_fail_after = -1;
        EXPECT_EQ(host_sysfs_alloc_live(), live_before);
        DeviceModelTest::TearDown();
    }
};

// The outer record holds a class_attribute plus the string to show. The show function adds the
// newline, so "7" reads back as "7\n".
class_attribute_string version_attr = {{{"version", 0444}, show_class_attr_string, nullptr}, "7"};
// Written by level_attr's store and printed by its show. It outlives a single test, so a read
// means something only after a write in the same test.
int stored;
class_attribute level_attr = {
    {"level", 0644},
    [](device_class*, class_attribute*, char* buf) -> varnu::ssize_t { return scnprintf(buf, PAGE_SIZE_SYSFS, "%d\n", stored); },
    [](device_class* cls, class_attribute*, const char*, size_t count) -> varnu::ssize_t {
        // Keeps the length of the input, not its value: writing "abc" to gadget stores 3. strcmp
        // is non-zero for a class of another name, which would store -1 and expose a wrong class
        // pointer.
        stored = varnu::strcmp(cls->name, "gadget") ? -1 : int(count);
        return varnu::ssize_t(count);
    },
};
// The mode permits reading and writing but there are no callbacks, so the error must come from the
// dispatch code and not from a permission check.
class_attribute blind_attr = {{"blind", 0644}, nullptr, nullptr};

TEST_F(ClassTest, DirectoryFilesAndDefaults)
{
    EXPECT_NE(node("class/gadget"), nullptr);
    EXPECT_EQ(c.cls.dev_kobj, dev_char_dir) << "device-number links default to /sys/dev/char";

    ASSERT_EQ(class_create_file(&c.cls, &version_attr.attr), 0);
    ASSERT_EQ(class_create_file(&c.cls, &level_attr), 0);
    ASSERT_EQ(class_create_file(&c.cls, &blind_attr), 0);
    EXPECT_EQ(read("class/gadget/version"), "7\n");
    EXPECT_EQ(write("class/gadget/level", "abc"), 3);
    EXPECT_EQ(read("class/gadget/level"), "3\n") << "the store saw its own class";
    // The fixture's read reports failure as text, "error " followed by the negative code, whereas
    // write returns the number itself.
    EXPECT_EQ(read("class/gadget/blind"), "error " + std::to_string(-EIO));
    EXPECT_EQ(write("class/gadget/blind", "x"), -EIO);
    // Only this file is removed by hand. The other two stay in place for TearDown, where
    // unregistering must still make the whole directory disappear.
    class_remove_file(&c.cls, &blind_attr);
    EXPECT_EQ(node("class/gadget/blind"), nullptr);

    // Zero-initialized and not registered, so it has no private part and no directory to put a
    // file in.
    counted_class never("never");
    EXPECT_EQ(class_create_file(&never.cls, &level_attr), -EINVAL);
}

TEST_F(ClassTest, GroupFailureUndoesRegistrationWithoutRelease)
{
    // Two files of one name: the second fails and the class directory goes again.
    static attribute* attrs[] = {&level_attr.attr, &level_attr.attr, nullptr};
    static const attribute_group group = {nullptr, nullptr, nullptr, attrs, nullptr};
    static const attribute_group* groups[] = {&group, nullptr};
    counted_class bad("clash");
    bad.cls.class_groups = groups;
    EXPECT_EQ(class_register(&bad.cls), -EEXIST);
    EXPECT_EQ(node("class/clash"), nullptr);
    // A null private pointer is the state of an unregistered class; the second registration below
    // starts from it.
    EXPECT_EQ(bad.cls.p, nullptr);
    EXPECT_EQ(bad.releases, 0) << "the caller still owns the class";

    // Groups hold bare attributes, hence two steps inward: from the string attribute to its
    // class_attribute, then to the attribute within.
    static attribute* good_attrs[] = {&version_attr.attr.attr, nullptr};
    static const attribute_group good = {nullptr, nullptr, nullptr, good_attrs, nullptr};
    static const attribute_group* good_groups[] = {&good, nullptr};
    bad.cls.class_groups = good_groups;
    ASSERT_EQ(class_register(&bad.cls), 0) << "the same record registers once the fault is gone";
    EXPECT_EQ(read("class/clash/version"), "7\n");
    class_unregister(&bad.cls);
    EXPECT_EQ(bad.releases, 1);
}

TEST_F(ClassTest, CreatedClassesAreFreedByTheirRelease)
{
    device_class* made = class_create(nullptr, "made");
    ASSERT_FALSE(IS_ERR(made));
    EXPECT_NE(node("class/made"), nullptr);
    class_destroy(made);
    EXPECT_EQ(node("class/made"), nullptr);
    // Null and error pointers must be accepted, so a caller may pass on an unchecked class_create
    // result. There is nothing to compare; getting past both calls is the test.
    class_destroy(nullptr);
    class_destroy(static_cast<device_class*>(ERR_PTR(-ENOMEM)));

    // No allocation may succeed from here on. The failure has to come back encoded in the pointer,
    // with no directory left over.
    host::alloc_fail_after = 0;
    EXPECT_EQ(PTR_ERR(class_create(nullptr, "nomem")), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(node("class/nomem"), nullptr);
}

TEST_F(ClassTest, ClassDevicesLiveInGlueDirectories)
{
    device parent{};
    parent.release = [](device*) {};
    ASSERT_EQ(dev_set_name(&parent, "board"), 0);
    ASSERT_EQ(device_register(&parent), 0);

    // Three placements: a has a parent and a device number, b shares that parent without a number,
    // and lone has no parent and so lands under devices/virtual.
    class_device a(&c.cls, "gadget0", &parent, MKDEV(240, 0));
    class_device b(&c.cls, "gadget1", &parent);
    class_device lone(&c.cls, "gadget2");
    ASSERT_EQ(device_register(&a.dev), 0);
    ASSERT_EQ(device_register(&b.dev), 0);
    ASSERT_EQ(device_register(&lone.dev), 0);

    kernfs_node* glue = node("devices/board/gadget");
    ASSERT_NE(glue, nullptr);
    EXPECT_EQ(node("devices/board/gadget/gadget0"), a.dev.kobj.sd);
    EXPECT_EQ(node("devices/board/gadget/gadget1"), b.dev.kobj.sd) << "one glue directory per parent";
    EXPECT_EQ(node("devices/virtual/gadget/gadget2"), lone.dev.kobj.sd);

    // Each row pairs a path with the kobject its link must lead to. The last path is spelled from
    // the device number: MKDEV(240, 0) gives 240:0.
    struct {
        const char* path;
        kobject* target;
    } links[] = {
        {"class/gadget/gadget0", &a.dev.kobj},
        {"class/gadget/gadget2", &lone.dev.kobj},
        {"devices/board/gadget/gadget0/subsystem", &c.cls.p->subsys.kobj},
        {"devices/board/gadget/gadget0/device", &parent.kobj},
        {"dev/char/240:0", &a.dev.kobj},
    };
    for (auto& l : links) {
        kernfs_node* kn = node(l.path);
        ASSERT_NE(kn, nullptr) << l.path;
        EXPECT_EQ(kernfs_type(kn), KERNFS_LINK) << l.path;
        EXPECT_EQ(sysfs_link_target(kn), l.target) << l.path;
    }
    EXPECT_EQ(node("devices/virtual/gadget/gadget2/device"), nullptr) << "no parent, no device link";
    EXPECT_EQ(read("devices/board/gadget/gadget0/dev"), "240:0\n");

    // A class device below a class device sits directly in its parent's directory.
    class_device child(&c.cls, "gadget0.0", &a.dev);
    ASSERT_EQ(device_register(&child.dev), 0);
    EXPECT_EQ(node("devices/board/gadget/gadget0/gadget0.0"), child.dev.kobj.sd);
    // The child goes while its parent a is still registered.
    device_unregister(&child.dev);

    device_unregister(&a.dev);
    EXPECT_NE(node("devices/board/gadget"), nullptr) << "still holds gadget1";
    EXPECT_EQ(node("class/gadget/gadget0"), nullptr);
    EXPECT_EQ(node("dev/char/240:0"), nullptr);
    device_unregister(&b.dev);
    EXPECT_EQ(node("devices/board/gadget"), nullptr) << "the last device takes its glue directory";
    device_unregister(&lone.dev);
    EXPECT_EQ(node("devices/virtual/gadget"), nullptr);
    device_unregister(&parent);
    // Four class devices, one release each. The board parent has an empty release and is not part
    // of the sum.
    EXPECT_EQ(a.releases + b.releases + lone.releases + child.releases, 4);
}

TEST_F(ClassTest, ClassDeviceEventsNameTheClass)
{
    // Set before the device is registered, so that the add event already passes through the hook.
    c.cls.dev_uevent = [](device*, uevent_env* env) { return add_uevent_var(env, "GADGET=yes"); };
    class_device d(&c.cls, "evented");
    ASSERT_EQ(device_register(&d.dev), 0);
    ASSERT_FALSE(events.empty());
    // A reference into the event list, so it is used before the unregister call below can append
    // to that list.
    const event& add = events.back();
    EXPECT_EQ(add.header, "add@/devices/virtual/gadget/evented");
    EXPECT_TRUE(add.has("SUBSYSTEM=gadget"));
    EXPECT_TRUE(add.has("GADGET=yes"));
    device_unregister(&d.dev);
    c.cls.dev_uevent = nullptr;
}

TEST_F(ClassTest, IterationAndLookup)
{
    static const device_kind odd_kind = {"odd", nullptr, nullptr, nullptr, nullptr, nullptr};
    class_device d0(&c.cls, "g0"), d1(&c.cls, "g1"), d2(&c.cls, "g2");
    // Only d1 gets a type, which makes it the one device the filtered iterator further down may
    // return.
    d1.dev.type = &odd_kind;
    for (class_device* d : {&d0, &d1, &d2})
        ASSERT_EQ(device_register(&d->dev), 0);

    std::vector<std::string> seen;
    // Returns 42 at g1 and 0 elsewhere. A walk from the start records g0 and g1 and stops; a walk
    // starting after d1 sees only g2 and ends with 0.
    auto collect = [](device* dev, void* data) {
        static_cast<std::vector<std::string>*>(data)->push_back(dev_name(dev));
        return varnu::strcmp(dev_name(dev), "g1") ? 0 : 42;
    };
    // Also the baseline for d2 further down, which works because both devices were registered the
    // same way and nobody else holds them.
    int refs = atomic_read(&d1.dev.kobj.kref.refcount);
    EXPECT_EQ(class_for_each_device(&c.cls, nullptr, &seen, collect), 42) << "stops at the first non-zero";
    EXPECT_EQ(seen, (std::vector<std::string>{"g0", "g1"}));
    EXPECT_EQ(atomic_read(&d1.dev.kobj.kref.refcount), refs) << "the walk holds nothing afterwards";
    seen.clear();
    EXPECT_EQ(class_for_each_device(&c.cls, &d1.dev, &seen, collect), 0) << "starts after `start`";
    EXPECT_EQ(seen, (std::vector<std::string>{"g2"}));

    // A finder reports a match with non-zero, the opposite of strcmp, hence the negation.
    auto by_name = [](device* dev, const void* name) {
        return int(!varnu::strcmp(dev_name(dev), static_cast<const char*>(name)));
    };
    device* found = class_find_device(&c.cls, nullptr, "g2", by_name);
    EXPECT_EQ(found, &d2.dev);
    EXPECT_EQ(atomic_read(&d2.dev.kobj.kref.refcount), refs + 1) << "the caller owns a reference";
    put_device(found);
    // The start device itself is excluded and g2 is the last in the list, so nothing is left to
    // match.
    EXPECT_EQ(class_find_device(&c.cls, &d2.dev, "g2", by_name), nullptr);
    EXPECT_EQ(class_find_device(nullptr, nullptr, "g2", by_name), nullptr);

    class_dev_iter iter;
    class_dev_iter_init(&iter, &c.cls, nullptr, &odd_kind);
    EXPECT_EQ(class_dev_iter_next(&iter), &d1.dev);
    EXPECT_EQ(class_dev_iter_next(&iter), nullptr);
    // Closes the iteration opened by class_dev_iter_init, even though the walk already ran to its
    // end.
    class_dev_iter_exit(&iter);

    for (class_device* d : {&d0, &d1, &d2})
        device_unregister(&d->dev);
    EXPECT_EQ(class_find_device(&c.cls, nullptr, "g0", by_name), nullptr);
}

TEST_F(ClassTest, ClassesUsedBeforeRegistrationWarn)
{
    counted_class early("early");
    auto any = [](device*, void*) { return 1; };
    EXPECT_EQ(class_for_each_device(&early.cls, nullptr, nullptr, any), -EINVAL);
    EXPECT_TRUE(logged("class_for_each_device called for class 'early' before it was initialized"));
    // A null class gives the same code, but there is no name to put in a message, so only the
    // return value is checked.
    EXPECT_EQ(class_for_each_device(nullptr, nullptr, nullptr, any), -EINVAL);
    EXPECT_EQ(class_find_device(&early.cls, nullptr, nullptr, [](device*, const void*) { return 1; }), nullptr);
    EXPECT_TRUE(logged("class_find_device called for class 'early' before it was initialized"));

    class_device d(&early.cls, "orphan");
    // Initializing and adding are separate here so that the reference from device_initialize is
    // still held after the failed add; put_device below drops it.
    device_initialize(&d.dev);
    EXPECT_EQ(device_add(&d.dev), -EINVAL) << "a class device needs a registered class";
    put_device(&d.dev);
}

TEST_F(ClassTest, InterfacesSeeEveryDevice)
{
    struct watcher {
        class_interface intf{};
        std::vector<std::string> calls;
    };
    // The callbacks cannot capture, so the watcher they write to needs static storage. The
    // assignment below clears what an earlier run in the same process left.
    static watcher w;
    w = watcher{};
    w.intf.class_ = &c.cls;
    w.intf.add_dev = [](device* dev, class_interface*) {
        w.calls.push_back(std::string("add ") + dev_name(dev));
        return 0;
    };
    w.intf.remove_dev = [](device* dev, class_interface*) { w.calls.push_back(std::string("remove ") + dev_name(dev)); };

    class_device d0(&c.cls, "i0"), d1(&c.cls, "i1"), d2(&c.cls, "i2"), late(&c.cls, "i3");
    for (class_device* d : {&d0, &d1, &d2})
        ASSERT_EQ(device_register(&d->dev), 0);
    // Registration replays add_dev for the three devices already present, in list order. The
    // fourth, late, is held back to show that a later device is reported too.
    ASSERT_EQ(class_interface_register(&w.intf), 0);
    EXPECT_EQ(w.calls, (std::vector<std::string>{"add i0", "add i1", "add i2"}));
    ASSERT_EQ(device_register(&late.dev), 0);
    device_unregister(&d0.dev);
    EXPECT_EQ(w.calls.back(), "remove i0");
    w.calls.clear();
    // Unregistering reports removal for each device still in the class. i0 has already left, so it
    // is not reported twice.
    class_interface_unregister(&w.intf);
    EXPECT_EQ(w.calls, (std::vector<std::string>{"remove i1", "remove i2", "remove i3"}));
    for (class_device* d : {&d1, &d2, &late})
        device_unregister(&d->dev);
    EXPECT_EQ(w.calls.size(), 3u) << "an unregistered interface hears nothing more";

    // An interface without a class is refused with the same code as a null interface.
    class_interface no_class{};
    EXPECT_EQ(class_interface_register(&no_class), -ENODEV);
    EXPECT_EQ(class_interface_register(nullptr), -ENODEV);
}

TEST_F(ClassTest, CompatibilityDirectoryLinks)
{
    class_compat* compat = class_compat_register("legacy");
    ASSERT_NE(compat, nullptr);
    EXPECT_NE(node("class/legacy"), nullptr);
    device target{}, holder{};
    target.release = holder.release = [](device*) {};
    ASSERT_EQ(dev_set_name(&target, "real"), 0);
    ASSERT_EQ(dev_set_name(&holder, "holder"), 0);
    ASSERT_EQ(device_register(&target), 0);
    ASSERT_EQ(device_register(&holder), 0);

    // The "device" link cannot be made: the link in the compatibility directory goes too.
    ASSERT_EQ(sysfs_create_link(&holder.kobj, &target.kobj, "device"), 0);
    // The call makes two links, one in the compatibility directory named after holder and one
    // called "device" inside holder. Only the second clashes, so the first has to be undone.
    EXPECT_EQ(class_compat_create_link(compat, &holder, &target), -EEXIST);
    EXPECT_EQ(node("class/legacy/holder"), nullptr);
    sysfs_remove_link(&holder.kobj, "device");

    ASSERT_EQ(class_compat_create_link(compat, &holder, &target), 0);
    EXPECT_EQ(sysfs_link_target(node("class/legacy/holder")), &holder.kobj);
    EXPECT_EQ(sysfs_link_target(node("devices/holder/device")), &target.kobj);
    class_compat_remove_link(compat, &holder, &target);
    EXPECT_EQ(node("class/legacy/holder"), nullptr);
    EXPECT_EQ(node("devices/holder/device"), nullptr);

    device_unregister(&holder);
    device_unregister(&target);
    class_compat_unregister(compat);
    EXPECT_EQ(node("class/legacy"), nullptr);
}

}  // namespace
