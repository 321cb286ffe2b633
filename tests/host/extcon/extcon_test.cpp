// External connectors: registration and its limits, the device's and the cables' files, state
// changes under mutual exclusion with their notifier calls and "change" uevents, cable
// properties and capabilities, lookup by name, node and phandle, and the managed forms.
#include "../base/fixture.h"
#include "../of/dt_fixture.h"

#include <host_hooks.h>

#include <vector>

#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/extcon.h>

using namespace varnu;
using namespace varnu::test;

namespace {

// EXTCON_NONE ends the list. A cable's place in it is its number in the cable.N directories and
// its bit in the state and the masks: USB is bit 0, USB-HOST bit 1.
const unsigned usb_cables[] = {EXTCON_USB, EXTCON_USB_HOST, EXTCON_NONE};
// Each mask names cables that may not be attached together, and a 0 ends the list. 0x3 covers bits
// 0 and 1, so USB excludes USB-HOST.
const u32 usb_exclusive[] = {0x3, 0};

// What one notifier block heard.
struct listener {
    // The callback finds its listener from the address of this member, so a listener must stay
    // where it is while its block is registered.
    notifier_block nb{};
    std::vector<std::pair<unsigned long, void*>> heard;
    listener()
    {
        // A notifier callback is a plain function pointer, so the lambda captures nothing and gets
        // back to the listener with container_of.
        nb.notifier_call = [](notifier_block* b, unsigned long event, void* data) {
            container_of(b, &listener::nb)->heard.emplace_back(event, data);
            return NOTIFY_OK;
        };
    }
};

// The fixture registers a parent for the devices under test and keeps those made by add() in
// owned, so that TearDown can take them apart whether or not the test got to its end.
struct ExtconTest : DeviceModelTest {
    device parent{};
    std::vector<extcon_dev*> owned;

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        // An extcon device takes its name from its parent, which is why the tests look for
        // "musb-phy".
        parent.init_name = "musb-phy";
        // The parent is a member of the fixture and not a heap object, so its release has nothing
        // to free.
        parent.release = [](device*) {};
        ASSERT_EQ(device_register(&parent), 0);
    }
    void TearDown() override
    {
        // The devices go before their parent, and each is unregistered before its record is freed.
        for (extcon_dev* edev : owned) {
            extcon_dev_unregister(edev);
            extcon_dev_free(edev);
        }
        device_unregister(&parent);
        // Checked after everything is unregistered, so that a warning raised during the removal
        // also fails the test.
        EXPECT_FALSE(logged("WARNING")) << test_log;
        dt_test::reset_live_tree();
        DeviceModelTest::TearDown();
    }

    // Returns a registered device that TearDown will remove, or null after a failure that has
    // already been reported. A device whose registration failed is freed here and not put into
    // owned, since it must not be unregistered.
    extcon_dev* add(const unsigned* cables, const u32* exclusive = nullptr, device* owner = nullptr)
    {
        extcon_dev* edev = extcon_dev_allocate(cables);
        EXPECT_FALSE(IS_ERR(edev));
        if (IS_ERR(edev))
            return nullptr;
        // The masks and the parent are set before the registration, which makes the files for the
        // masks and takes the name from the parent.
        edev->mutually_exclusive = exclusive;
        edev->dev.parent = owner ? owner : &parent;
        int ret = extcon_dev_register(edev);
        EXPECT_EQ(ret, 0);
        if (ret) {
            extcon_dev_free(edev);
            return nullptr;
        }
        owned.push_back(edev);
        return edev;
    }

    static kernfs_node* file(extcon_dev* edev, const char* name)
    {
        return sysfs_lookup(edev->dev.kobj.sd, name);
    }
    // Gives a file's text, or "error " and the negative code when the read fails, so one
    // comparison covers both results. The static buffer is reused by the next call, which is fine
    // because the text is returned as a copy.
    static std::string attr(extcon_dev* edev, const char* name)
    {
        alignas(PAGE_SIZE_SYSFS) static char buf[PAGE_SIZE_SYSFS];  // what show functions are given
        varnu::ssize_t n = sysfs_read(file(edev, name), buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    // rfind with position 0 can match at the very start alone, so this is a test for the prefix
    // "change@".
    std::vector<event> change_events() const
    {
        std::vector<event> out;
        for (const event& e : events)
            if (e.header.rfind("change@", 0) == 0)
                out.push_back(e);
        return out;
    }
};

TEST_F(ExtconTest, RegistrationPublishesTheDeviceAndItsCables)
{
    extcon_dev* edev = add(usb_cables, usb_exclusive);
    ASSERT_NE(edev, nullptr);
    // A copy, because the name is used again below after the device has been unregistered.
    std::string name = dev_name(&edev->dev);
    ASSERT_EQ(name.rfind("extcon", 0), 0u);
    EXPECT_EQ(sysfs_link_target(node(("class/extcon/" + name).c_str())), &edev->dev.kobj);
    EXPECT_EQ(edev->name, std::string("musb-phy"));
    EXPECT_EQ(attr(edev, "name"), "musb-phy\n");
    EXPECT_EQ(attr(edev, "state"), "USB=0\nUSB-HOST=0\n");
    EXPECT_EQ(attr(edev, "cable.0/name"), "USB\n");
    EXPECT_EQ(attr(edev, "cable.1/name"), "USB-HOST\n");
    EXPECT_EQ(attr(edev, "cable.1/state"), "0\n");
    // The mask's file exists and cannot be read.
    kernfs_node* mask = file(edev, "mutually_exclusive/0x3");
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->mode & 0777, 0);
    // The file has no permission bits, so the read is refused; 13 is EACCES.
    EXPECT_EQ(attr(edev, "mutually_exclusive/0x3"), "error -13");
    EXPECT_EQ(edev->state, 0u);

    // Devices are numbered in registration order.
    extcon_dev* next = add(usb_cables);
    ASSERT_NE(next, nullptr);
    // "extcon" has six letters, so substr(6) leaves the number. The first number depends on how
    // many devices were made before, so just the difference of one is checked.
    unsigned long first = std::stoul(name.substr(6)), second = std::stoul(std::string(dev_name(&next->dev)).substr(6));
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(file(next, "mutually_exclusive"), nullptr);

    extcon_dev_unregister(edev);
    EXPECT_EQ(node(("class/extcon/" + name).c_str()), nullptr);
    extcon_dev_free(edev);
    // The device was freed by hand, so it has to leave owned or TearDown would free it again. It
    // was the first one added, hence begin().
    owned.erase(owned.begin());
}

TEST_F(ExtconTest, RegistrationRefusals)
{
    std::vector<unsigned> many(33, EXTCON_USB);
    // The terminator is not a cable: this list has 33 cables and 34 entries. The limit of 32
    // matches the width of a u32 mask with one bit for each cable.
    many.push_back(EXTCON_NONE);
    extcon_dev* edev = extcon_dev_allocate(many.data());
    ASSERT_FALSE(IS_ERR(edev));
    edev->dev.parent = &parent;
    EXPECT_EQ(extcon_dev_register(edev), -EINVAL);
    EXPECT_TRUE(logged("exceed the maximum number of supported cables"));
    // The registration was refused, so the record is freed without being unregistered.
    extcon_dev_free(edev);

    // 32 are allowed.
    std::vector<unsigned> most(32, EXTCON_USB);
    most.push_back(EXTCON_NONE);
    ASSERT_NE(add(most.data()), nullptr);

    // The name comes from the parent: without one there is none.
    extcon_dev* orphan = extcon_dev_allocate(usb_cables);
    ASSERT_FALSE(IS_ERR(orphan));
    EXPECT_EQ(extcon_dev_register(orphan), -EINVAL);
    EXPECT_TRUE(logged("extcon device name is null"));
    extcon_dev_free(orphan);

    // A missing cable list gives an error pointer and not null, so callers test the result with
    // IS_ERR. Unregistering a null device does nothing.
    EXPECT_EQ(extcon_dev_allocate(nullptr), ERR_PTR<extcon_dev>(-EINVAL));
    EXPECT_EQ(extcon_dev_register(nullptr), -EINVAL);
    extcon_dev_unregister(nullptr);
}

// With an empty list there are no names to print, so the state file shows the bare number in place
// of NAME=value lines.
TEST_F(ExtconTest, ADeviceWithoutCablesShowsTheRawState)
{
    static const unsigned none[] = {EXTCON_NONE};
    extcon_dev* edev = add(none);
    ASSERT_NE(edev, nullptr);
    EXPECT_EQ(attr(edev, "state"), "0\n");
    EXPECT_EQ(extcon_set_state_sync(edev, EXTCON_USB, true), -EINVAL);
    EXPECT_EQ(file(edev, "cable.0"), nullptr);
}

// Trace with the mask 0x3: USB alone makes the state 0x1. Adding USB-HOST would make it 0x3, which
// has both bits of the mask, so it is refused with -EPERM and the state stays 0x1. After USB is
// detached the state is 0, and USB-HOST can be set to give 0x2.
TEST_F(ExtconTest, MutuallyExclusiveCablesRefuseToBeAttachedTogether)
{
    extcon_dev* edev = add(usb_cables, usb_exclusive);
    ASSERT_NE(edev, nullptr);
    EXPECT_EQ(extcon_set_state_sync(edev, EXTCON_USB, true), 0);
    EXPECT_EQ(extcon_set_state_sync(edev, EXTCON_USB_HOST, true), -EPERM);
    EXPECT_EQ(extcon_get_state(edev, EXTCON_USB_HOST), 0);
    // The rule is kept by the plain setter as well, not just by the one that tells the listeners.
    EXPECT_EQ(extcon_set_state(edev, EXTCON_USB_HOST, true), -EPERM);
    EXPECT_EQ(extcon_set_state_sync(edev, EXTCON_USB, false), 0);
    EXPECT_EQ(extcon_set_state_sync(edev, EXTCON_USB_HOST, true), 0);
    EXPECT_EQ(extcon_get_state(edev, EXTCON_USB_HOST), 1);
    EXPECT_EQ(extcon_get_state(edev, EXTCON_USB), 0);
    EXPECT_EQ(attr(edev, "cable.1/state"), "1\n");
    // Unsupported cables and missing devices.
    EXPECT_EQ(extcon_get_state(edev, EXTCON_DISP_HDMI), -EINVAL);
    EXPECT_EQ(extcon_get_state(nullptr, EXTCON_USB), -EINVAL);
    EXPECT_EQ(extcon_set_state(nullptr, EXTCON_USB, true), -EINVAL);
    EXPECT_EQ(extcon_sync(edev, EXTCON_JIG), -EINVAL);
}

TEST_F(ExtconTest, AChangeRunsTheChainsAndSendsTheStateInAUevent)
{
    extcon_dev* edev = add(usb_cables, usb_exclusive);
    ASSERT_NE(edev, nullptr);
    // The three listeners separate the two kinds of chain: usb and host hear one cable each, all
    // hears the whole device.
    listener usb, host, all;
    ASSERT_EQ(extcon_register_notifier(edev, EXTCON_USB, &usb.nb), 0);
    ASSERT_EQ(extcon_register_notifier(edev, EXTCON_USB_HOST, &host.nb), 0);
    ASSERT_EQ(extcon_register_notifier_all(edev, &all.nb), 0);
    EXPECT_EQ(extcon_register_notifier(edev, EXTCON_DOCK, &usb.nb), -EINVAL);
    EXPECT_EQ(extcon_register_notifier(edev, EXTCON_USB, nullptr), -EINVAL);
    EXPECT_EQ(extcon_register_notifier_all(nullptr, &all.nb), -EINVAL);

    ASSERT_EQ(extcon_set_state_sync(edev, EXTCON_USB, true), 0);
    using heard_t = std::vector<std::pair<unsigned long, void*>>;
    EXPECT_EQ(usb.heard, (heard_t{{1, edev}}));
    EXPECT_TRUE(host.heard.empty());
    EXPECT_EQ(all.heard, (heard_t{{1, edev}}));
    EXPECT_EQ(attr(edev, "state"), "USB=1\nUSB-HOST=0\n");
    auto sent = change_events();
    ASSERT_EQ(sent.size(), 1u);
    // The path is allocated for the caller, who frees it. The uevent's header is the action, an @
    // and this path.
    char* path = kobject_get_path(&edev->dev.kobj, GFP_KERNEL);
    EXPECT_EQ(sent[0].header, "change@" + std::string(path));
    kfree(path);
    EXPECT_TRUE(sent[0].has("NAME=musb-phy"));
    // The variable carries the text of the state file without its last newline.
    EXPECT_TRUE(sent[0].has("STATE=USB=1\nUSB-HOST=0"));
    EXPECT_TRUE(sent[0].has("SUBSYSTEM=extcon"));

    // The same state again: nothing is told.
    events.clear();
    ASSERT_EQ(extcon_set_state_sync(edev, EXTCON_USB, true), 0);
    EXPECT_TRUE(change_events().empty());
    EXPECT_EQ(usb.heard.size(), 1u);

    // A state set without sync is told by a later sync, with the state it then has.
    ASSERT_EQ(extcon_set_state(edev, EXTCON_USB, false), 0);
    EXPECT_TRUE(change_events().empty());
    ASSERT_EQ(extcon_sync(edev, EXTCON_USB), 0);
    // The lists are not cleared between steps, so the earlier attach (1) is still first and the
    // late sync adds the detach (0). The repeated attach in between added nothing.
    EXPECT_EQ(usb.heard, (heard_t{{1, edev}, {0, edev}}));
    sent = change_events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].has("STATE=USB=0\nUSB-HOST=0"));

    // A block that left hears no more.
    ASSERT_EQ(extcon_unregister_notifier(edev, EXTCON_USB, &usb.nb), 0);
    ASSERT_EQ(extcon_unregister_notifier_all(edev, &all.nb), 0);
    ASSERT_EQ(extcon_set_state_sync(edev, EXTCON_USB_HOST, true), 0);
    EXPECT_EQ(usb.heard.size(), 2u);
    EXPECT_EQ(all.heard.size(), 2u);
    EXPECT_EQ(host.heard, (heard_t{{1, edev}}));
    // The listeners are locals, so their blocks have to leave the device's chains before the test
    // returns; usb and all have left already.
    ASSERT_EQ(extcon_unregister_notifier(edev, EXTCON_USB_HOST, &host.nb), 0);
}

// A property can be used on a cable if its type has that group of properties and the capability
// was set for it. Breaking the first rule gives -EINVAL, the second -EPERM.
TEST_F(ExtconTest, PropertiesNeedTheirCapabilityAndADetachResetsThem)
{
    static const unsigned cables[] = {EXTCON_USB, EXTCON_CHG_USB_SDP, EXTCON_JACK_HEADPHONE, EXTCON_DISP_DP,
                                      EXTCON_NONE};
    extcon_dev* edev = add(cables);
    ASSERT_NE(edev, nullptr);
    // Starts at a value other than 0, so that the first refused read below can show that the
    // output was cleared.
    extcon_property_value v = {7};

    // Numbers outside the cable's type, unknown numbers and ids, missing devices.
    struct {
        const char* what;
        extcon_dev* dev;
        unsigned id;
        unsigned prop;
    } invalid[] = {
        {"jack property of USB", edev, EXTCON_USB, EXTCON_PROP_JACK_MIN},
        {"display property of USB", edev, EXTCON_USB, EXTCON_PROP_DISP_HPD},
        {"property 3", edev, EXTCON_USB, 3},
        {"property 152", edev, EXTCON_DISP_DP, 152},
        {"id 63", edev, 63, EXTCON_PROP_USB_VBUS},
        {"unsupported cable", edev, EXTCON_USB_HOST, EXTCON_PROP_USB_VBUS},
        {"no device", nullptr, EXTCON_USB, EXTCON_PROP_USB_VBUS},
    };
    // All four calls must refuse a bad combination in the same way, so none of them can be used to
    // get past the checks of the others.
    for (auto& c : invalid) {
        EXPECT_EQ(extcon_get_property(c.dev, c.id, c.prop, &v), -EINVAL) << c.what;
        EXPECT_EQ(v.intval, 0) << c.what;  // the output is cleared first
        EXPECT_EQ(extcon_set_property(c.dev, c.id, c.prop, {1}), -EINVAL) << c.what;
        EXPECT_EQ(extcon_get_property_capability(c.dev, c.id, c.prop), -EINVAL) << c.what;
        EXPECT_EQ(extcon_set_property_capability(c.dev, c.id, c.prop), -EINVAL) << c.what;
    }

    // Without the capability: refused.
    EXPECT_EQ(extcon_get_property_capability(edev, EXTCON_USB, EXTCON_PROP_USB_VBUS), 0);
    EXPECT_EQ(extcon_get_property(edev, EXTCON_USB, EXTCON_PROP_USB_VBUS, &v), -EPERM);
    EXPECT_EQ(extcon_set_property(edev, EXTCON_USB, EXTCON_PROP_USB_VBUS, {1}), -EPERM);

    // Every group of a cable's type is reachable; a detached cable reads 0 and keeps what
    // was set until it is attached.
    struct {
        // Some cables have two groups: the charging port takes USB and charger properties,
        // DisplayPort takes display and USB ones.
        unsigned id;
        unsigned prop;
    } owned_props[] = {
        {EXTCON_USB, EXTCON_PROP_USB_VBUS},         {EXTCON_USB, EXTCON_PROP_USB_SS},
        {EXTCON_CHG_USB_SDP, EXTCON_PROP_USB_TYPEC_POLARITY}, {EXTCON_CHG_USB_SDP, EXTCON_PROP_CHG_MIN},
        {EXTCON_JACK_HEADPHONE, EXTCON_PROP_JACK_MIN}, {EXTCON_DISP_DP, EXTCON_PROP_DISP_ROTATION},
        {EXTCON_DISP_DP, EXTCON_PROP_USB_VBUS},
    };
    // Goes up by one for each row, so the seven rows store 10 to 16 and a value read from the
    // wrong place would show. The headphone jack is the fifth row and gets 14, which is checked
    // again further down.
    int value = 10;
    for (auto& p : owned_props) {
        // Each row starts detached. USB has two rows, so its second one detaches the cable that
        // the first left attached, and this already resets the VBUS value of 10.
        ASSERT_EQ(extcon_set_state(edev, p.id, false), 0);
        ASSERT_EQ(extcon_set_property_capability(edev, p.id, p.prop), 0);
        EXPECT_EQ(extcon_get_property_capability(edev, p.id, p.prop), 1);
        EXPECT_EQ(extcon_set_property(edev, p.id, p.prop, {value}), 0);
        // Neither 0 nor a stored value, so the 0 expected for the detached cable must have been
        // written by the call.
        v.intval = 99;
        EXPECT_EQ(extcon_get_property(edev, p.id, p.prop, &v), 0);
        EXPECT_EQ(v.intval, 0) << p.id << "/" << p.prop << " detached";
        ASSERT_EQ(extcon_set_state(edev, p.id, true), 0);
        EXPECT_EQ(extcon_get_property(edev, p.id, p.prop, &v), 0);
        EXPECT_EQ(v.intval, value) << p.id << "/" << p.prop << " attached";
        value++;
    }
    // The capability of one property is its own.
    EXPECT_EQ(extcon_get_property_capability(edev, EXTCON_USB, EXTCON_PROP_USB_TYPEC_POLARITY), 0);

    // Detaching resets the values of the cable's groups: attached again, they read 0.
    ASSERT_EQ(extcon_set_state(edev, EXTCON_USB, false), 0);
    // Attached again, because a detached cable reads 0 in any case. This way the 0 for USB_SS,
    // which held 11 before the detach, shows that the stored value itself was reset.
    ASSERT_EQ(extcon_set_state(edev, EXTCON_USB, true), 0);
    EXPECT_EQ(extcon_get_property(edev, EXTCON_USB, EXTCON_PROP_USB_VBUS, &v), 0);
    EXPECT_EQ(v.intval, 0);
    EXPECT_EQ(extcon_get_property(edev, EXTCON_USB, EXTCON_PROP_USB_SS, &v), 0);
    EXPECT_EQ(v.intval, 0);
    // The others kept theirs.
    EXPECT_EQ(extcon_get_property(edev, EXTCON_JACK_HEADPHONE, EXTCON_PROP_JACK_MIN, &v), 0);
    EXPECT_EQ(v.intval, 14);

    // set_property_sync tells the cable's listeners.
    listener dp;
    ASSERT_EQ(extcon_register_notifier(edev, EXTCON_DISP_DP, &dp.nb), 0);
    events.clear();
    // The cable's state does not change here, yet its listeners are called and one uevent is sent,
    // since a new property value is news as well.
    EXPECT_EQ(extcon_set_property_sync(edev, EXTCON_DISP_DP, EXTCON_PROP_DISP_ROTATION, {90}), 0);
    EXPECT_EQ(dp.heard.size(), 1u);
    EXPECT_EQ(change_events().size(), 1u);
    EXPECT_EQ(extcon_unregister_notifier(edev, EXTCON_DISP_DP, &dp.nb), 0);
}

TEST_F(ExtconTest, LookupByNameNodeAndPhandle)
{
    // The consumer's list holds two phandles: index 0 leads to the node that gets a device, index
    // 1 to one that has none, and index 2 is past the end.
    dt_test::make_live_tree(dt_test::compile_dts(R"(/ {
        phy: phy { };
        other: other { };
        consumer { extcon = <&phy &other>; };
    };)"));
    // Set before the device is added, because the extcon device is found through the node of its
    // parent.
    parent.of_node = of_find_node_by_path("/phy");
    extcon_dev* edev = add(usb_cables);
    ASSERT_NE(edev, nullptr);
    EXPECT_EQ(extcon_get_extcon_dev("musb-phy"), edev);
    // An unknown name gives null, while a missing name gives an error pointer, so a caller has to
    // check for both.
    EXPECT_EQ(extcon_get_extcon_dev("no-such-phy"), nullptr);
    EXPECT_EQ(extcon_get_extcon_dev(nullptr), ERR_PTR<extcon_dev>(-EINVAL));
    EXPECT_EQ(extcon_find_edev_by_node(of_find_node_by_path("/phy")), edev);
    // The node exists but no extcon device belongs to it yet. -EPROBE_DEFER tells the caller to
    // try again later.
    EXPECT_EQ(extcon_find_edev_by_node(of_find_node_by_path("/other")), ERR_PTR<extcon_dev>(-EPROBE_DEFER));

    // This device is never registered; it does no more than carry the node whose extcon property
    // is read.
    device consumer{};
    consumer.of_node = of_find_node_by_path("/consumer");
    EXPECT_EQ(extcon_get_edev_by_phandle(&consumer, 0), edev);
    EXPECT_EQ(extcon_get_edev_by_phandle(&consumer, 1), ERR_PTR<extcon_dev>(-EPROBE_DEFER));
    EXPECT_EQ(extcon_get_edev_by_phandle(&consumer, 2), ERR_PTR<extcon_dev>(-ENODEV));
    device bare{};
    EXPECT_EQ(extcon_get_edev_by_phandle(&bare, 0), ERR_PTR<extcon_dev>(-EINVAL));
    EXPECT_EQ(extcon_get_edev_by_phandle(nullptr, 0), ERR_PTR<extcon_dev>(-EINVAL));
    // The parent outlives this test body, so it gives up its pointer into the tree before TearDown
    // resets that tree.
    parent.of_node = nullptr;
}

TEST_F(ExtconTest, ManagedRecordsGoWithTheOwnersResources)
{
    // Not put into owned: the parent's managed resources unregister and free this device, and
    // TearDown must not do it again.
    extcon_dev* edev = devm_extcon_dev_allocate(&parent, usb_cables);
    ASSERT_FALSE(IS_ERR(edev));
    EXPECT_EQ(edev->dev.parent, &parent);
    ASSERT_EQ(devm_extcon_dev_register(&parent, edev), 0);
    std::string name = dev_name(&edev->dev);
    listener one, all;
    ASSERT_EQ(devm_extcon_register_notifier(&parent, edev, EXTCON_USB, &one.nb), 0);
    ASSERT_EQ(devm_extcon_register_notifier_all(&parent, edev, &all.nb), 0);
    // A refused registration leaves no resource behind. The release further down therefore counts
    // three: the allocated record, its registration and the block for all cables. The block for
    // USB has been taken off by hand before that.
    EXPECT_EQ(devm_extcon_register_notifier(&parent, edev, EXTCON_JIG, &one.nb), -EINVAL);
    ASSERT_EQ(extcon_set_state_sync(edev, EXTCON_USB, true), 0);
    EXPECT_EQ(one.heard.size(), 1u);
    EXPECT_EQ(all.heard.size(), 1u);

    // Released early, the block hears no more.
    devm_extcon_unregister_notifier(&parent, edev, EXTCON_USB, &one.nb);
    ASSERT_EQ(extcon_set_state_sync(edev, EXTCON_USB, false), 0);
    EXPECT_EQ(one.heard.size(), 1u);
    EXPECT_EQ(all.heard.size(), 2u);

    // The rest goes with the owner: the device leaves sysfs and the record is freed.
    EXPECT_EQ(devres_release_device(&parent), 3);
    EXPECT_EQ(node(("class/extcon/" + name).c_str()), nullptr);
    EXPECT_EQ(extcon_get_extcon_dev("musb-phy"), nullptr);
}

// Further calls of the setup succeed and keep the class that is there, so devices already in it
// are not cut off by a second one.
TEST_F(ExtconTest, TheClassIsMadeOnce)
{
    ASSERT_EQ(extcon_class_setup(), 0);
    device_class* cls = extcon_class;
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(extcon_class_setup(), 0);
    EXPECT_EQ(extcon_class, cls);
    EXPECT_NE(node("class/extcon"), nullptr);
}

}  // namespace
