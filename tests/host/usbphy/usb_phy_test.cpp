// The USB PHY registry: registration rules, lookups by type and by device-tree phandle with
// their references, the managed put giving the PHY back, the charger currents and state with
// what listeners and user space see, and the interface mode of "phy_type".
#include <gtest/gtest.h>

#include <host_hooks.h>

#include <string>
#include <vector>

#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/of.h>
#include <varnu/platform_device.h>
#include <varnu/usb/phy.h>

#include "../base/fixture.h"
#include "../of/dt_fixture.h"

using namespace varnu;
using varnu::test::events;
using varnu::test::test_log;

namespace {

// What the PHY's listeners were told: the currents announced.
std::vector<unsigned long> announced;

int listen(notifier_block*, unsigned long event, void*)
{
    announced.push_back(event);
    return NOTIFY_OK;
}

usb_charger_type detect_dcp(usb_phy*) { return DCP_TYPE; }

struct usb_phy_registry : test::DeviceModelTest {
    std::vector<platform_device*> devices;
    std::vector<usb_phy*> registered;
    std::vector<usb_phy*> phys;

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        workqueue_host_setup();
        announced.clear();
    }
    void TearDown() override
    {
        workqueue_host_run_pending();
        for (usb_phy* phy : registered)
            usb_remove_phy(phy);
        for (usb_phy* phy : phys)
            delete phy;
        for (platform_device* pdev : devices)
            platform_device_unregister(pdev);
        dt_test::reset_live_tree();
        DeviceModelTest::TearDown();
    }
    device* new_device(const char* name, of_node* np = nullptr)
    {
        platform_device_info info = {};
        info.name = name;
        info.id = -1;
        platform_device* pdev = platform_device_register_full(&info);
        EXPECT_FALSE(IS_ERR(pdev));
        pdev->dev.of_node = np;
        devices.push_back(pdev);
        return &pdev->dev;
    }
    usb_phy* new_phy(device* dev, const char* label = "phy")
    {
        usb_phy* phy = new usb_phy{};
        phy->dev = dev;
        phy->label = label;
        phys.push_back(phy);
        return phy;
    }
    int add(usb_phy* phy, usb_phy_type type)
    {
        int err = usb_add_phy(phy, type);
        if (!err)
            registered.push_back(phy);
        return err;
    }
    int add_dev(usb_phy* phy)
    {
        int err = usb_add_phy_dev(phy);
        if (!err)
            registered.push_back(phy);
        return err;
    }
    static int refs(device* dev) { return atomic_read(&dev->kobj.kref.refcount); }
    static void load(const std::string& source)
    {
        dt_test::make_live_tree(dt_test::compile_dts(source));
        of_core_init();
    }
    // The charger-state variables of the "change" events delivered so far.
    static std::vector<std::string> charger_events()
    {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e.header.rfind("change@", 0))
                continue;
            for (const auto& v : e.vars)
                if (v.rfind("USB_CHARGER_STATE=", 0) == 0)
                    out.push_back(v);
        }
        return out;
    }
};

TEST_F(usb_phy_registry, one_phy_per_type_but_any_number_by_device)
{
    usb_phy* first = new_phy(new_device("phy-a"), "first");
    usb_phy* second = new_phy(new_device("phy-b"), "second");
    ASSERT_EQ(add(first, USB_PHY_TYPE_USB2), 0);
    EXPECT_EQ(first->type, USB_PHY_TYPE_USB2);
    EXPECT_EQ(add(second, USB_PHY_TYPE_USB2), -EBUSY);
    EXPECT_TRUE(logged("transceiver type USB2 PHY already exists")) << test_log;
    EXPECT_EQ(second->type, USB_PHY_TYPE_UNDEFINED);
    EXPECT_EQ(add_dev(second), 0);

    usb_phy* typed = new_phy(new_device("phy-c"), "typed");
    typed->type = USB_PHY_TYPE_USB3;
    EXPECT_EQ(add(typed, USB_PHY_TYPE_USB3), -EINVAL);
    EXPECT_TRUE(logged("not accepting initialized PHY typed")) << test_log;

    usb_phy* orphan = new_phy(nullptr, "orphan");
    EXPECT_EQ(usb_add_phy_dev(orphan), -EINVAL);
    EXPECT_TRUE(logged("no device provided for PHY")) << test_log;

    // Registration leaves the charger at its defaults and unknown.
    EXPECT_EQ(first->chg_type, UNKNOWN_TYPE);
    EXPECT_EQ(first->chg_state, USB_CHARGER_DEFAULT);
    EXPECT_EQ(first->chg_cur.sdp_max, 500u);
    EXPECT_EQ(first->chg_cur.cdp_min, 1500u);
}

TEST_F(usb_phy_registry, lookup_by_type_holds_the_device_until_put)
{
    device* dev = new_device("phy-usb3");
    usb_phy* phy = new_phy(dev);
    EXPECT_EQ(PTR_ERR(usb_get_phy(USB_PHY_TYPE_USB3)), -ENODEV);
    ASSERT_EQ(add(phy, USB_PHY_TYPE_USB3), 0);
    int before = refs(dev);
    usb_phy* got = usb_get_phy(USB_PHY_TYPE_USB3);
    ASSERT_EQ(got, phy);
    EXPECT_EQ(refs(dev), before + 1);
    usb_put_phy(got);
    EXPECT_EQ(refs(dev), before);
    usb_put_phy(nullptr);
    EXPECT_EQ(PTR_ERR(usb_get_phy(USB_PHY_TYPE_USB2)), -ENODEV);

    usb_remove_phy(phy);
    registered.clear();
    EXPECT_EQ(PTR_ERR(usb_get_phy(USB_PHY_TYPE_USB3)), -ENODEV);
}

TEST_F(usb_phy_registry, lookup_by_phandle_follows_the_tree)
{
    load(R"(
/ {
    phy0: phy0 { compatible = "usb-nop-xceiv"; };
    phy1: phy1 { compatible = "usb-nop-xceiv"; };
    off: off { status = "disabled"; };
    controller { usb-phy = <&phy0 &phy1 &off>; };
};
)");
    device* phy_dev = new_device("phy0", of_find_node_by_path("/phy0"));
    usb_phy* phy = new_phy(phy_dev);
    ASSERT_EQ(add_dev(phy), 0);
    device* controller = new_device("controller", of_find_node_by_path("/controller"));
    device* treeless = new_device("treeless");

    struct {
        device* dev;
        const char* property;
        u8 index;
        long result;  // 0: the PHY
    } cases[] = {
        {treeless, "usb-phy", 0, -EINVAL},
        {controller, "usb-phy", 0, 0},
        {controller, "usb-phy", 1, -EPROBE_DEFER},  // node there, its PHY not yet
        {controller, "usb-phy", 2, -ENODEV},        // node disabled
        {controller, "usb-phy", 3, -ENODEV},
        {controller, "phys", 0, -ENODEV},
    };
    int before = refs(phy_dev);
    for (const auto& c : cases) {
        usb_phy* got = devm_usb_get_phy_by_phandle(c.dev, c.property, c.index);
        if (c.result)
            EXPECT_EQ(PTR_ERR(got), c.result) << c.property << "[" << int(c.index) << "]";
        else
            EXPECT_EQ(got, phy);
    }
    EXPECT_EQ(refs(phy_dev), before + 1);
    // The managed reference goes with the controller's resources.
    EXPECT_EQ(devres_release_device(controller), 1);
    EXPECT_EQ(refs(phy_dev), before);
}

TEST_F(usb_phy_registry, managed_put_gives_the_phy_back_at_once)
{
    load("/ { phy0: phy0 { }; controller { usb-phy = <&phy0>; }; };");
    device* phy_dev = new_device("phy0", of_find_node_by_path("/phy0"));
    usb_phy* phy = new_phy(phy_dev);
    ASSERT_EQ(add(phy, USB_PHY_TYPE_USB2), 0);
    device* controller = new_device("controller", of_find_node_by_path("/controller"));
    int before = refs(phy_dev);

    usb_phy* by_type = devm_usb_get_phy(controller, USB_PHY_TYPE_USB2);
    ASSERT_EQ(by_type, phy);
    EXPECT_EQ(refs(phy_dev), before + 1);
    devm_usb_put_phy(controller, by_type);
    EXPECT_EQ(refs(phy_dev), before);

    // The record of a lookup by node, with its listener: both go.
    notifier_block nb = {};
    nb.notifier_call = listen;
    usb_phy* by_node = devm_usb_get_phy_by_node(controller, of_find_node_by_path("/phy0"), &nb);
    ASSERT_EQ(by_node, phy);
    EXPECT_EQ(phy->notifier.head, &nb);
    devm_usb_put_phy(controller, by_node);
    EXPECT_EQ(refs(phy_dev), before);
    EXPECT_EQ(phy->notifier.head, nullptr);
    EXPECT_EQ(devres_release_device(controller), 0);

    // Nothing left to put: a warning, once.
    test_log.clear();
    devm_usb_put_phy(controller, phy);
    EXPECT_TRUE(logged("couldn't find PHY resource")) << test_log;
}

TEST_F(usb_phy_registry, charger_current_limits_and_reports)
{
    device* dev = new_device("charger-phy");
    usb_phy* phy = new_phy(dev);
    ASSERT_EQ(add_dev(phy), 0);
    notifier_block nb = {};
    nb.notifier_call = listen;
    ASSERT_EQ(usb_register_notifier(phy, &nb), 0);

    struct {
        usb_charger_type type;
        unsigned mA;
        unsigned min, max;
        bool queued;
    } cases[] = {
        {SDP_TYPE, 1500, 2, 900, true},
        {SDP_TYPE, 900, 2, 900, false},  // already stored
        {SDP_TYPE, 100, 2, 100, true},
        {DCP_TYPE, 6000, 500, 5000, true},
        {CDP_TYPE, 1000, 1500, 1000, true},
        {ACA_TYPE, 5000, 1500, 5000, false},  // the default already
        {UNKNOWN_TYPE, 700, 0, 0, false},
    };
    for (const auto& c : cases) {
        phy->chg_type = c.type;
        usb_phy_set_charger_current(phy, c.mA);
        EXPECT_EQ(work_pending(&phy->chg_work), c.queued) << c.type << " " << c.mA;
        unsigned min = 1, max = 1;
        usb_phy_get_charger_current(phy, &min, &max);
        EXPECT_EQ(min, c.min) << c.type;
        EXPECT_EQ(max, c.max) << c.type;
        workqueue_host_run_pending();
    }
    usb_unregister_notifier(phy, &nb);
}

TEST_F(usb_phy_registry, charger_state_reaches_listeners_and_user_space)
{
    device* dev = new_device("state-phy");
    usb_phy* phy = new_phy(dev);
    ASSERT_EQ(add_dev(phy), 0);
    notifier_block nb = {};
    nb.notifier_call = listen;
    ASSERT_EQ(usb_register_notifier(phy, &nb), 0);

    // Without its own detection the PHY ignores state changes.
    usb_phy_set_charger_state(phy, USB_CHARGER_PRESENT);
    EXPECT_EQ(phy->chg_state, USB_CHARGER_DEFAULT);
    EXPECT_FALSE(work_pending(&phy->chg_work));

    phy->charger_detect = detect_dcp;
    usb_phy_set_charger_state(phy, USB_CHARGER_PRESENT);
    EXPECT_EQ(phy->chg_type, DCP_TYPE);
    workqueue_host_run_pending();
    usb_phy_set_charger_state(phy, USB_CHARGER_PRESENT);  // unchanged: nothing more
    EXPECT_FALSE(work_pending(&phy->chg_work));
    phy->chg_cur.sdp_max = 100;
    usb_phy_set_charger_state(phy, USB_CHARGER_ABSENT);
    EXPECT_EQ(phy->chg_type, UNKNOWN_TYPE);
    workqueue_host_run_pending();
    EXPECT_EQ(phy->chg_cur.sdp_max, 500u);  // defaults again

    EXPECT_EQ(announced, (std::vector<unsigned long>{5000, 0}));
    EXPECT_EQ(charger_events(), (std::vector<std::string>{"USB_CHARGER_STATE=USB_CHARGER_PRESENT",
                                                          "USB_CHARGER_STATE=USB_CHARGER_ABSENT"}));

    // A state the registry does not know is reported on the device, not sent.
    events.clear();
    phy->chg_state = usb_charger_state(7);
    schedule_work(&phy->chg_work);
    workqueue_host_run_pending();
    EXPECT_TRUE(logged("Unknown USB charger state: 7")) << test_log;
    EXPECT_TRUE(charger_events().empty());
    usb_unregister_notifier(phy, &nb);
}

TEST_F(usb_phy_registry, extcon_is_used_only_when_the_node_names_one)
{
    load("/ { ec: ec { }; plain { }; wired { extcon = <&ec>; }; };");
    usb_phy* plain = new_phy(new_device("plain", of_find_node_by_path("/plain")));
    ASSERT_EQ(add_dev(plain), 0);
    EXPECT_EQ(plain->type_nb.notifier_call, nullptr);
    EXPECT_EQ(plain->edev, nullptr);
    EXPECT_EQ(plain->chg_type, UNKNOWN_TYPE);
    // The connector's device is not registered: the PHY waits for it.
    usb_phy* wired = new_phy(new_device("wired", of_find_node_by_path("/wired")));
    EXPECT_EQ(usb_add_phy_dev(wired), -EPROBE_DEFER);
}

TEST_F(usb_phy_registry, interface_mode_from_phy_type)
{
    load(R"(/ { a { phy_type = "ulpi"; }; b { phy_type = "hsic"; }; c { phy_type = "utmi_wide"; };
              d { phy_type = "usb"; }; e { phy_type = ""; }; f { }; };)");
    struct {
        const char* path;
        usb_phy_interface mode;
    } cases[] = {
        {"/a", USBPHY_INTERFACE_MODE_ULPI},  {"/b", USBPHY_INTERFACE_MODE_HSIC},
        {"/c", USBPHY_INTERFACE_MODE_UTMIW}, {"/d", USBPHY_INTERFACE_MODE_UNKNOWN},
        {"/e", USBPHY_INTERFACE_MODE_UNKNOWN}, {"/f", USBPHY_INTERFACE_MODE_UNKNOWN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(of_usb_get_phy_mode(of_find_node_by_path(c.path)), c.mode) << c.path;
}

}  // namespace
