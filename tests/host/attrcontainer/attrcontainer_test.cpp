// Attribute containers and transport classes: one class device per matched device with the
// container's files, the stages of a transport's life and the order of their callbacks,
// anonymous classes that make no class devices, busy unregistration, and the failure paths
// (no memory, a class device whose add failed).
#include "../base/fixture.h"

#include <host_alloc.h>
#include <varnu/attribute_container.h>
#include <varnu/errno.h>
#include <varnu/sprintf.h>
#include <varnu/transport_class.h>

#include <string>
#include <vector>

using namespace varnu;
using namespace varnu::test;

namespace {

// Serves all three attributes below, so the text says "speed" even when the file is called
// "state". The device passed in is the class device that owns the file, whose name equals its
// parent's.
varnu::ssize_t show_speed(device* dev, device_attribute*, char* buf) { return scnprintf(buf, PAGE_SIZE_SYSFS, "speed of %s\n", dev_name(dev)); }
device_attribute speed_attr = {{"speed", 0444}, show_speed, nullptr};
device_attribute state_attr = {{"state", 0444}, show_speed, nullptr};
device_attribute speed_again_attr = {{"speed", 0444}, show_speed, nullptr};  // clashes with speed

sysfs_attr* stats_files[] = {&state_attr.attr, nullptr};
// The group's name makes a subdirectory, so the file appears as statistics/state. link_group has
// no name and puts its file directly into the class device's directory. Both lists end with a null
// pointer.
const attribute_group stats_group = {.name = "statistics", .attrs = stats_files};
sysfs_attr* link_files[] = {&speed_attr.attr, nullptr};
const attribute_group link_group = {.attrs = link_files};

// A transport whose callbacks write to its log, with one container that accepts the devices
// whose names start with `prefix`.
struct fake_transport {
    // The class and the container are embedded, and the driver core keeps their addresses while
    // they are registered. The object must therefore stay where it is until both are unregistered;
    // a copy would also keep pointing at the original's class and log.
    transport_class tclass{};
    transport_container tcont{};
    std::vector<std::string> log;
    std::vector<std::string>* sink = &log;  // where note writes; shared to show an order
    std::string tag;                        // put before each line
    std::string prefix;

    static fake_transport* of(transport_container* tc)
    {
        // Goes from the container to its class and from the class to the object around it. Any
        // container whose class_ is this tclass leads here, not just tcont, which the test with
        // two containers of one class depends on.
        return container_of(class_to_transport_class(tc->ac.class_), &fake_transport::tclass);
    }
    void note(const char* what, device* dev, device* classdev)
    {
        std::string line = tag + what + " " + dev_name(dev);
        if (!classdev)
            line += " -";
        else
            line += device_is_registered(classdev) ? " shown" : " hidden";
        sink->push_back(line);
    }

    fake_transport(const char* class_name, const char* match_prefix) : prefix(match_prefix)
    {
        tclass.class_.name = class_name;
        // The callbacks are plain function pointers, so these lambdas cannot capture this and have
        // to find their object through of().
        tclass.setup = [](transport_container* tc, device* dev, device* cd) {
            of(tc)->note("setup", dev, cd);
            return 0;
        };
        tclass.configure = [](transport_container* tc, device* dev, device* cd) {
            of(tc)->note("configure", dev, cd);
            return 0;
        };
        tclass.remove = [](transport_container* tc, device* dev, device* cd) {
            of(tc)->note("remove", dev, cd);
            return 0;
        };
        tcont.ac.class_ = &tclass.class_;
        tcont.ac.match = [](attribute_container* ac, device* dev) {
            fake_transport* t = of(attribute_container_to_transport_container(ac));
            // rfind with position 0 can match at the start alone, which makes this a prefix test:
            // for the prefix "port", "port0" gives 1 and "disk0" gives 0.
            return int(std::string(dev_name(dev)).rfind(t->prefix, 0) == 0);
        };
    }
};

// A bus-less device at the top of /sys/devices that counts its releases.
struct port {
    device dev{};
    int releases = 0;
    explicit port(const char* name)
    {
        dev.init_name = name;
        // The device lives inside the port, so release must not free anything. It counts instead,
        // which lets drop check that the last reference went away exactly once.
        dev.release = [](device* d) { container_of(d, &port::dev)->releases++; };
    }
};

struct TransportTest : DeviceModelTest {
    long live_before = 0;
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        // The baseline is taken after the base fixture is set up and compared before it is torn
        // down, so its own allocations do not count as leaks.
        live_before = host_sysfs_alloc_live();
    }
    void TearDown() override
    {
        // A case that stopped early may have left allocation failure switched on, which would
        // upset the teardown that follows.
        host::alloc_fail_after = -1;
        EXPECT_TRUE(list_empty(&attribute_container_list)) << "a case left a container registered";
        EXPECT_EQ(host_sysfs_alloc_live(), live_before) << "class devices or files leaked";
        DeviceModelTest::TearDown();
    }
    // A failed ASSERT here returns from this helper and not from the test that called it; the test
    // is marked as failed but goes on.
    static void add(port* p) { ASSERT_EQ(device_register(&p->dev), 0); }
    // Call this after the class devices are destroyed. Each of them holds its parent, so
    // unregistering the port earlier would leave a reference behind and the count of releases at
    // 0.
    static void drop(port* p)
    {
        device_unregister(&p->dev);
        EXPECT_EQ(p->releases, 1) << "the class device gave back its hold on " << dev_name(&p->dev);
    }
};

TEST_F(TransportTest, EachMatchingDeviceGetsItsOwnClassDeviceWithTheFiles)
{
    fake_transport t("xlink", "port");
    t.tcont.ac.attrs = nullptr;
    t.tcont.ac.grp = &link_group;
    t.tcont.statistics = &stats_group;
    ASSERT_EQ(transport_class_register(&t.tclass), 0);
    transport_container_register(&t.tcont);
    port a("port0"), b("port1"), other("disk0");
    add(&a), add(&b), add(&other);

    // All three devices are offered, and the container's match does the choosing: disk0 is passed
    // over without an error. The same holds for the unregister loop further down.
    for (port* p : {&a, &b, &other})
        transport_register_device(&p->dev);

    device* ca = attribute_container_find_class_device(&t.tcont.ac, &a.dev);
    device* cb = attribute_container_find_class_device(&t.tcont.ac, &b.dev);
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(cb, nullptr);
    EXPECT_NE(ca, cb);
    EXPECT_EQ(attribute_container_find_class_device(&t.tcont.ac, &other.dev), nullptr);
    EXPECT_STREQ(dev_name(ca), "port0");
    EXPECT_EQ(ca->parent, &a.dev);
    EXPECT_EQ(ca->class_, &t.tclass.class_);
    EXPECT_EQ(attribute_container_classdev_to_container(cb), &t.tcont.ac);
    EXPECT_EQ(node("devices/port0/xlink/port0"), ca->kobj.sd);
    EXPECT_NE(node("class/xlink/port1"), nullptr);
    EXPECT_EQ(read("devices/port1/xlink/port1/speed"), "speed of port1\n");
    EXPECT_EQ(read("devices/port0/xlink/port0/statistics/state"), "speed of port0\n");
    EXPECT_EQ(node("devices/disk0/xlink"), nullptr);
    // Registering a device covers setup and add but not configure, so the log holds one line per
    // matching port. "hidden" proves that setup ran before the add.
    EXPECT_EQ(t.log, (std::vector<std::string>{"setup port0 hidden", "setup port1 hidden"}))
        << "setup runs before the class device is shown, and only for matching devices";

    for (port* p : {&a, &b, &other})
        transport_unregister_device(&p->dev);
    EXPECT_EQ(node("devices/port0/xlink"), nullptr);
    EXPECT_EQ(node("class/xlink/port1"), nullptr);
    EXPECT_EQ(attribute_container_find_class_device(&t.tcont.ac, &a.dev), nullptr);
    // The container goes before its class, because it refers to the class for as long as it is
    // registered.
    EXPECT_EQ(transport_container_unregister(&t.tcont), 0);
    transport_class_unregister(&t.tclass);
    for (port* p : {&a, &b, &other})
        drop(p);
}

TEST_F(TransportTest, CallbacksFollowTheStagesInContainerOrder)
{
    fake_transport first("xfirst", "port"), second("xsecond", "port");
    for (fake_transport* t : {&first, &second}) {
        ASSERT_EQ(transport_class_register(&t->tclass), 0);
        transport_container_register(&t->tcont);
    }
    std::vector<std::string> both;
    // Both transports write into one vector, with a tag to tell them apart, since two separate
    // logs could not show which container was called first.
    first.sink = second.sink = &both;
    first.tag = "1 ";
    second.tag = "2 ";
    port p("port3");
    add(&p);

    transport_setup_device(&p.dev);
    transport_add_device(&p.dev);
    transport_configure_device(&p.dev);
    // Configure may be repeated: the second call runs both callbacks again. Neither the add nor
    // the destroy stage leaves a line, as the fake has no callback for them.
    transport_configure_device(&p.dev);
    transport_remove_device(&p.dev);
    EXPECT_EQ(node("devices/port3/xfirst"), nullptr) << "remove deletes the class device";
    EXPECT_NE(attribute_container_find_class_device(&first.tcont.ac, &p.dev), nullptr)
        << "but it stays in its container until destroyed";
    transport_destroy_device(&p.dev);

    // The containers are visited in the order of registration at every stage, removal included; it
    // is not reversed there. "remove ... shown" means that the callback runs while the class
    // device is still registered, and the delete follows it.
    EXPECT_EQ(both, (std::vector<std::string>{"1 setup port3 hidden", "2 setup port3 hidden",
                                              "1 configure port3 shown", "2 configure port3 shown",
                                              "1 configure port3 shown", "2 configure port3 shown",
                                              "1 remove port3 shown", "2 remove port3 shown"}));
    for (fake_transport* t : {&first, &second}) {
        EXPECT_EQ(transport_container_unregister(&t->tcont), 0);
        transport_class_unregister(&t->tclass);
    }
    drop(&p);
}

TEST_F(TransportTest, UnregisterIsRefusedWhileClassDevicesRemain)
{
    fake_transport t("xbusy", "port");
    ASSERT_EQ(transport_class_register(&t.tclass), 0);
    transport_container_register(&t.tcont);
    port p("port4");
    add(&p);

    // Setup alone makes the class device and puts it on the container's list, and that list is
    // what the unregister looks at. Showing and removing the device does not take it off; only the
    // destroy stage does, after which the same call returns 0.
    transport_setup_device(&p.dev);
    EXPECT_EQ(transport_container_unregister(&t.tcont), -EBUSY) << "a hidden class device counts";
    transport_add_device(&p.dev);
    transport_remove_device(&p.dev);
    EXPECT_EQ(transport_container_unregister(&t.tcont), -EBUSY) << "removed is not yet destroyed";
    EXPECT_EQ(list_empty(&attribute_container_list), false) << "a refused unregister keeps the container";

    transport_destroy_device(&p.dev);
    EXPECT_EQ(transport_container_unregister(&t.tcont), 0);
    transport_class_unregister(&t.tclass);
    drop(&p);
}

// An anonymous class only runs callbacks: configure sees no class device, and nothing is made
// or deleted at any stage.
TEST_F(TransportTest, AnonymousClassRunsConfigureWithoutClassDevices)
{
    // Static because the configure callback is a captureless lambda and cannot reach an ordinary
    // local. It is cleared since its contents would survive if the test ran again in the same
    // process.
    static std::vector<std::string> seen;
    seen.clear();
    anon_transport_class anon{};
    anon.container.match = [](attribute_container*, device*) { return 1; };
    anon.tclass.configure = [](transport_container* tc, device* dev, device* cd) {
        seen.push_back(std::string(dev_name(dev)) + (cd ? " with class device" : " alone"));
        return 0;
    };
    ASSERT_EQ(anon_transport_class_register(&anon), 0);
    EXPECT_EQ(anon.container.class_, &anon.tclass.class_);
    EXPECT_TRUE(attribute_container_no_classdevs(&anon.container));
    ASSERT_NE(anon.tclass.setup, nullptr);
    // Both pointers were null before the registration, which fills them with one shared stub. The
    // configure callback set by the test is kept.
    ASSERT_EQ(anon.tclass.setup, anon.tclass.remove) << "both are the do-nothing callback";
    port p("port5");
    add(&p);

    transport_register_device(&p.dev);
    EXPECT_EQ(attribute_container_find_class_device(&anon.container, &p.dev), nullptr);
    transport_configure_device(&p.dev);
    // One entry after both calls shows that registering the device did not run configure by
    // itself.
    EXPECT_EQ(seen, std::vector<std::string>{"port5 alone"});
    transport_unregister_device(&p.dev);

    anon_transport_class_unregister(&anon);
    EXPECT_TRUE(list_empty(&attribute_container_list));
    drop(&p);
}

// A plain container: without a step the class device is shown at once with its files, and
// removal without a step takes both away. attrs stop at the first file that fails.
struct attrs_case {
    const char* name;
    const attribute_group* grp;
    // Kept without the null so that an empty vector can stand for "no attrs"; the test appends the
    // terminator to its own copy.
    std::vector<device_attribute*> attrs;  // without the terminating null
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

TEST_F(TransportTest, ContainerFilesComeAndGoWithTheClassDevice)
{
    const attrs_case cases[] = {
        {"group", &link_group, {}, {"speed"}, {"state"}},
        {"attrs", nullptr, {&speed_attr, &state_attr}, {"speed", "state"}, {}},
        {"first error stops", nullptr, {&speed_attr, &speed_again_attr, &state_attr}, {"speed"}, {"state"}},
        {"no files", nullptr, {}, {}, {"speed", "state"}},
    };
    device_class cls{};
    cls.name = "xplain";
    ASSERT_EQ(class_register(&cls), 0);
    for (const attrs_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows are const, so the null is appended to a copy. data() must be taken after the
        // push_back, which may move the elements, and the copy has to live until the container is
        // unregistered.
        std::vector<device_attribute*> attrs = c.attrs;
        attribute_container cont{};
        cont.class_ = &cls;
        cont.grp = c.grp;
        cont.attrs = nullptr;
        if (!attrs.empty()) {
            attrs.push_back(nullptr);
            cont.attrs = attrs.data();
        }
        cont.match = [](attribute_container*, device*) { return 1; };
        cont.flags = 0;
        // The container and the port are new in each round while the class is shared, so every
        // round must take its files and its class device away completely before the next one
        // reuses the same paths.
        attribute_container_register(&cont);
        port p("port6");
        add(&p);

        attr_container_add_device(&p.dev, nullptr);
        device* cd = attribute_container_find_class_device(&cont, &p.dev);
        ASSERT_NE(cd, nullptr);
        EXPECT_TRUE(device_is_registered(cd)) << "no step: shown at once";
        for (const std::string& f : c.present)
            EXPECT_NE(node(("devices/port6/xplain/port6/" + f).c_str()), nullptr) << f;
        for (const std::string& f : c.absent)
            EXPECT_EQ(node(("devices/port6/xplain/port6/" + f).c_str()), nullptr) << f;

        attr_container_remove_device(&p.dev, nullptr);
        // The directory named after the class disappears along with the last class device in it,
        // not just the class device itself.
        EXPECT_EQ(node("devices/port6/xplain"), nullptr);
        EXPECT_EQ(attribute_container_unregister(&cont), 0);
        drop(&p);
    }
    class_unregister(&cls);
}

TEST_F(TransportTest, ContainerWithBothGroupAndAttrsIsFatal)
{
    device_class cls{};
    cls.name = "xboth";
    device_attribute* attrs[] = {&state_attr, nullptr};
    attribute_container cont{};
    cont.class_ = &cls;
    cont.grp = &link_group;
    cont.attrs = attrs;
    cont.match = [](attribute_container*, device*) { return 1; };
    cont.flags = 0;
    // The statement runs in a child process, so whatever it registers is not seen by this one, and
    // the teardown still finds the container list empty. That is why registration happens inside
    // the block. The empty pattern accepts any output.
    EXPECT_DEATH(
        {
            ASSERT_EQ(class_register(&cls), 0);
            attribute_container_register(&cont);
            port p("port7");
            ASSERT_EQ(device_register(&p.dev), 0);
            attr_container_add_device(&p.dev, nullptr);
        },
        "");
}

// A class device that cannot be allocated is reported and skipped; the next container still
// makes its own, and the later stages pass over the missing one.
TEST_F(TransportTest, NoMemoryForOneContainerLeavesTheOthers)
{
    // The order of this pair matters: the loop below registers starved first, so its allocation is
    // attempted while failure is still switched on.
    fake_transport starved("xstarved", "port"), fed("xfed", "port");
    // The second container's match runs after the first's allocation failed: it lifts the
    // failure so that its own allocation goes through.
    fed.tcont.ac.match = [](attribute_container*, device*) {
        host::alloc_fail_after = -1;
        return 1;
    };
    for (fake_transport* t : {&starved, &fed}) {
        ASSERT_EQ(transport_class_register(&t->tclass), 0);
        transport_container_register(&t->tcont);
    }
    port p("port8");
    add(&p);

    // From here the very next allocation fails. The port was registered before this line so that
    // its own allocations were not affected.
    host::alloc_fail_after = 0;
    transport_setup_device(&p.dev);
    host::alloc_fail_after = -1;
    EXPECT_TRUE(logged("port8: failed to allocate class container\n")) << test_log;
    EXPECT_EQ(attribute_container_find_class_device(&starved.tcont.ac, &p.dev), nullptr);
    EXPECT_NE(attribute_container_find_class_device(&fed.tcont.ac, &p.dev), nullptr);
    transport_add_device(&p.dev);
    EXPECT_EQ(node("devices/port8/xstarved"), nullptr);
    EXPECT_NE(node("devices/port8/xfed/port8"), nullptr);
    transport_unregister_device(&p.dev);

    EXPECT_TRUE(starved.log.empty());
    // The starved transport logs nothing, not even setup, because its callbacks run for a class
    // device that exists. The other one goes through its stages as if it were alone.
    EXPECT_EQ(fed.log, (std::vector<std::string>{"setup port8 hidden", "remove port8 shown"}));
    for (fake_transport* t : {&starved, &fed}) {
        EXPECT_EQ(transport_container_unregister(&t->tcont), 0);
        transport_class_unregister(&t->tclass);
    }
    drop(&p);
}

// Two containers of one class make two class devices of one name under one parent: the second
// one's add fails. Its removal must not delete what was never added, and everything is freed.
TEST_F(TransportTest, ClassDeviceWhoseAddFailedIsOnlyReleased)
{
    fake_transport t("xtwice", "port");
    transport_container twin{};
    twin.ac.class_ = &t.tclass.class_;
    // The borrowed match works for the twin too, since it finds the prefix through the class and
    // the class leads to t. Both containers therefore accept the port and log into t.log.
    twin.ac.match = t.tcont.ac.match;
    ASSERT_EQ(transport_class_register(&t.tclass), 0);
    transport_container_register(&t.tcont);
    transport_container_register(&twin);
    port p("port9");
    add(&p);

    transport_register_device(&p.dev);
    device* shown = attribute_container_find_class_device(&t.tcont.ac, &p.dev);
    device* failed = attribute_container_find_class_device(&twin.ac, &p.dev);
    ASSERT_NE(shown, nullptr);
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(device_is_registered(shown));
    // The failed class device stays in its container, so it can still be found and has to be
    // released by the unregister below.
    EXPECT_FALSE(device_is_registered(failed));
    transport_unregister_device(&p.dev);

    EXPECT_EQ(node("devices/port9/xtwice"), nullptr);
    // Setup comes before the add, so it ran for both. On removal the callback runs for both as
    // well, and "hidden" marks the one whose add failed, which is then released without a delete.
    EXPECT_EQ(t.log, (std::vector<std::string>{"setup port9 hidden", "setup port9 hidden", "remove port9 shown",
                                               "remove port9 hidden"}));
    EXPECT_EQ(transport_container_unregister(&twin), 0);
    EXPECT_EQ(transport_container_unregister(&t.tcont), 0);
    transport_class_unregister(&t.tclass);
    drop(&p);
}

}  // namespace
