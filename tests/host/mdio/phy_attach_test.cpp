// Attaching PHYs: the generic driver bound to a PHY without one and released at detach, the
// references and sysfs links that attachment makes and detachment undoes, a second
// attachment refused, an initialisation failure undone, attaching by name, suspend refused
// for wake-on-LAN, loopback, the reset after a clock change and the attachment message.
#include "phy_attach_fixture.h"

#include <varnu/gpio/consumer.h>
#include <varnu/gpio/driver.h>

using namespace varnu;
using namespace varnu::test;

namespace {

// Scripts the model driver and counts what the PHY core asks of it: a case sets the results and
// the wake-on-LAN bits first, then attaches, detaches or suspends and reads the counters. Zero
// results mean success, so a fresh record describes a chip that works.
struct driver_calls {
    int soft_reset = 0, config_init = 0, detach = 0, loopback = 0;
    int soft_reset_result = 0, config_init_result = 0;
    unsigned wol = 0;
};
// The driver's operations are lambdas without captures, as they become plain function pointers, so
// they reach the running case's record through this pointer. AttachTest::SetUp sets it; no
// operation may run before that.
driver_calls* calls;

// A specific driver for the model PHY, owned by a test module.
phy_driver model_driver(module* owner)
{
    phy_driver d{};
    d.name = "Model PHY";
    // The identifier the fixture gives its PHY at address 1; with every mask bit set only that
    // exact value matches.
    d.phy_id = 0x00112233;
    d.id_mask = 0xffffffff;
    d.reset_chip = [](phy_device*) {
        calls->soft_reset++;
        return calls->soft_reset_result;
    };
    d.init_config = [](phy_device*) {
        calls->config_init++;
        return calls->config_init_result;
    };
    d.detach = [](phy_device*) { calls->detach++; };
    d.wol_get = [](phy_device*, ethtool_wol_rec* wol) { wol->enabled = calls->wol; };
    (void)owner;  // given at registration
    // Returned by value into a local of the case. The bound PHY's `drv` points at that local, so
    // the case has to unbind before it goes out of scope.
    return d;
}

// Starts each case with a PHY that is scanned but has no driver, and with its own zeroed call
// record. Cases that want the specific driver call bind; the others get the generic one at
// attachment.
class AttachTest : public PhyAttachTest {
protected:
    driver_calls c;
    module drv_mod{};
    void SetUp() override
    {
        PhyAttachTest::SetUp();
        calls = &c;
        // live() stores a reference count of 1, which module_refcount reports as 0, so a 1 in the
        // cases below means exactly one holder.
        live(&drv_mod);
    }
    // Registers the specific driver and binds it to the already scanned PHY. The test module
    // has no sysfs directory for the driver's link, so it becomes the owner only once the
    // driver is registered (and stops being it before unregistering, in unbind).
    void bind(phy_driver* drv)
    {
        ASSERT_EQ(phy_driver_register(drv, nullptr), 0);
        drv->base.driver.owner = &drv_mod;
        ASSERT_EQ(p->drv, drv);
    }
    void unbind(phy_driver* drv)
    {
        drv->base.driver.owner = nullptr;
        phy_driver_unregister(drv);
    }
};

TEST_F(AttachTest, GenericDriverBoundAtAttachAndReleasedAtDetach)
{
    net_device* nd = make_netdev("eth-a");
    // Powered down beforehand, so the cleared bit after the attachment proves a resume and the set
    // bit after the detachment a suspend.
    m->regs[C22_CONTROL] = CTL_ANEG_ENABLE | CTL_POWER_DOWN;
    int kref = kref_of(p);
    ASSERT_EQ(p->drv, nullptr);

    ASSERT_EQ(phy_attach_direct(nd, p, 0x5, PHY_IF_RGMII), 0);
    EXPECT_EQ(p->drv, &genphy_driver);
    EXPECT_TRUE(phy_driver_is_genphy(p));
    EXPECT_TRUE(exists("bus/mdio_bus/drivers/Generic PHY/test-mii:01"));
    EXPECT_EQ(p->attached_dev, nd);
    EXPECT_EQ(nd->phydev, p);
    EXPECT_EQ(p->state, PHY_ST_READY);
    EXPECT_EQ(p->interface, PHY_IF_RGMII);
    EXPECT_EQ(p->mac_flags, 0x5u);
    // make_netdev leaves the carrier on, so it was the attachment that switched it off.
    EXPECT_FALSE(netdev_has_carrier(nd));
    EXPECT_EQ(link_of(&p->mdio.dev.kobj, "attached_dev"), &nd->device.kobj);
    EXPECT_EQ(link_of(&nd->device.kobj, "phydev"), &p->mdio.dev.kobj);
    EXPECT_EQ(model.reg(1, C22_CONTROL) & CTL_POWER_DOWN, 0) << "resumed";
    // One device reference and one hold on the bus's module belong to the attachment; both must be
    // back at their old values after phy_detach.
    EXPECT_EQ(kref_of(p), kref + 1);
    EXPECT_EQ(module_refcount(&bus_mod), 1u);

    phy_detach(p);
    // The generic driver was bound only for this attachment and goes with it, which leaves the PHY
    // free for a specific driver.
    EXPECT_EQ(p->drv, nullptr);
    EXPECT_FALSE(exists("bus/mdio_bus/drivers/Generic PHY/test-mii:01"));
    EXPECT_EQ(p->attached_dev, nullptr);
    EXPECT_EQ(nd->phydev, nullptr);
    EXPECT_EQ(sysfs_lookup(p->mdio.dev.kobj.sd, "attached_dev"), nullptr);
    EXPECT_EQ(sysfs_lookup(nd->device.kobj.sd, "phydev"), nullptr);
    EXPECT_NE(model.reg(1, C22_CONTROL) & CTL_POWER_DOWN, 0) << "suspended";
    EXPECT_EQ(kref_of(p), kref);
    EXPECT_EQ(module_refcount(&bus_mod), 0u);
}

TEST_F(AttachTest, Clause45PhyWithoutNetworkDeviceIsStandalone)
{
    model.add_c45(2, (1u << 1) | (1u << MMD_AN), 0x0033aa00);
    phy_c45_ident ids = {};
    ids.pkg_devices = (1u << 1) | (1u << MMD_AN);
    // All ones in every slot, so none carries the model's 0x0033aa00 and the generic Clause-45
    // driver is what gets bound.
    for (u32& id : ids.ids)
        id = 0xffffffff;
    // Created by hand, because the fixture scanned the bus before this PHY was added to the model.
    phy_device* q = phy_device_create(bus, 2, 0, true, &ids);
    ASSERT_FALSE(IS_ERR(q));
    ASSERT_EQ(phy_device_register(q), 0);

    ASSERT_EQ(phy_attach_direct(nullptr, q, 0, PHY_IF_XGMII), 0);
    EXPECT_TRUE(phy_driver_is_genphy_10g(q));
    // Without a network device there is nothing to link to; this attribute marks the attachment
    // instead and disappears at detach.
    EXPECT_EQ(device_file("test-mii:02", "phy_standalone"), "1\n");
    EXPECT_EQ(sysfs_lookup(q->mdio.dev.kobj.sd, "attached_dev"), nullptr);
    EXPECT_EQ(module_refcount(&bus_mod), 1u) << "no network driver keeps the bus";
    phy_detach(q);
    EXPECT_EQ(q->drv, nullptr);
    EXPECT_EQ(sysfs_lookup(q->mdio.dev.kobj.sd, "phy_standalone"), nullptr);
    EXPECT_EQ(module_refcount(&bus_mod), 0u);
    // The fixture knows nothing of this PHY, so the case takes it off the bus first and then gives
    // up the reference from its creation.
    phy_device_remove(q);
    phy_device_free(q);
}

TEST_F(AttachTest, SecondAttachmentIsBusyAndLeavesTheFirstIntact)
{
    phy_driver drv = model_driver(&drv_mod);
    bind(&drv);
    net_device* a = make_netdev("eth-a");
    net_device* b = make_netdev("eth-b");
    ASSERT_EQ(phy_attach_direct(a, p, 0, PHY_IF_GMII), 0);
    EXPECT_EQ(c.soft_reset, 1);
    EXPECT_EQ(c.config_init, 1);
    // Taken after the first attachment: an unchanged count later means the refused one kept no
    // reference.
    int kref = kref_of(p);
    EXPECT_EQ(module_refcount(&drv_mod), 1u);
    EXPECT_EQ(module_refcount(&bus_mod), 1u);

    test_log.clear();
    // Asks for another interface mode than the first attachment, so a mode stored before the
    // refusal would show in the check for GMII.
    EXPECT_EQ(phy_attach_direct(b, p, 0, PHY_IF_SGMII), -EBUSY);
    EXPECT_TRUE(logged("eth-b") && logged(": PHY already attached")) << test_log;
    EXPECT_EQ(p->attached_dev, a);
    EXPECT_EQ(a->phydev, p);
    EXPECT_EQ(b->phydev, nullptr);
    EXPECT_EQ(p->interface, PHY_IF_GMII);
    EXPECT_EQ(link_of(&p->mdio.dev.kobj, "attached_dev"), &a->device.kobj);
    EXPECT_EQ(link_of(&a->device.kobj, "phydev"), &p->mdio.dev.kobj);
    EXPECT_EQ(sysfs_lookup(b->device.kobj.sd, "phydev"), nullptr);
    EXPECT_EQ(kref_of(p), kref);
    EXPECT_EQ(module_refcount(&drv_mod), 1u);
    EXPECT_EQ(module_refcount(&bus_mod), 1u);
    EXPECT_EQ(c.soft_reset, 1) << "the chip was not touched";

    phy_detach(p);
    EXPECT_EQ(c.detach, 1);
    EXPECT_EQ(p->drv, &drv) << "a specific driver stays bound";
    EXPECT_EQ(module_refcount(&drv_mod), 0u);
    EXPECT_EQ(module_refcount(&bus_mod), 0u);
    // The bus goes first here, taking the PHY with it, and the driver is unregistered afterwards.
    // The fixture's teardown skips a bus that is no longer registered.
    mdiobus_unregister(bus);
    unbind(&drv);
}

TEST_F(AttachTest, InitialisationFailureDetachesAgain)
{
    // `init_calls` pins the order: a failed soft reset ends the attachment before the
    // configuration init runs (0 calls), while a failing init has run once.
    struct row {
        const char* what;
        int reset_result, init_result, init_calls;
    } rows[] = {{"soft reset fails", -ETIMEDOUT, 0, 0}, {"configuration init fails", 0, -EIO, 1}};
    phy_driver drv = model_driver(&drv_mod);
    bind(&drv);
    net_device* nd = make_netdev("eth-a");
    int kref = kref_of(p);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Clears the counters and results of the previous row; `calls` still points here, as the
        // object stays the same.
        c = {};
        c.soft_reset_result = r.reset_result;
        c.config_init_result = r.init_result;
        EXPECT_EQ(phy_attach_direct(nd, p, 0, PHY_IF_GMII), r.reset_result ? r.reset_result : r.init_result);
        EXPECT_EQ(c.config_init, r.init_calls);
        // The failure path goes through the driver's detach operation as a normal detachment does,
        // once per row.
        EXPECT_EQ(c.detach, 1);
        EXPECT_EQ(p->attached_dev, nullptr);
        EXPECT_EQ(nd->phydev, nullptr);
        EXPECT_EQ(sysfs_lookup(p->mdio.dev.kobj.sd, "attached_dev"), nullptr);
        EXPECT_EQ(kref_of(p), kref);
        EXPECT_EQ(module_refcount(&drv_mod), 0u);
        EXPECT_EQ(module_refcount(&bus_mod), 0u);
    }
    // Unbound so that the next attachment has to fall back on the generic driver.
    unbind(&drv);
    ASSERT_EQ(p->drv, nullptr);

    // The generic driver bound for an attachment whose fixup fails lets go again.
    ASSERT_EQ(phy_register_fixup_for_uid(0x00112233, 0xffffffff, [](phy_device*) { return -EIO; }), 0);
    EXPECT_EQ(phy_attach_direct(nd, p, 0, PHY_IF_GMII), -EIO);
    EXPECT_EQ(p->drv, nullptr);
    EXPECT_EQ(kref_of(p), kref);
    EXPECT_EQ(module_refcount(&bus_mod), 0u);
    // The fixup is registered by identifier, not for one PHY object, so left in place it would
    // fail later cases that attach this model PHY.
    EXPECT_EQ(phy_unregister_fixup_for_uid(0x00112233, 0xffffffff), 0);
}

TEST_F(AttachTest, ConnectAndAttachByName)
{
    net_device* nd = make_netdev("eth-a");
    phy_device* r = phy_connect(nd, "test-mii:07", nullptr, PHY_IF_GMII);
    EXPECT_EQ(PTR_ERR(r), -ENODEV);
    EXPECT_TRUE(logged("libphy: PHY test-mii:07 not found")) << test_log;
    // Attaching by name insists on a network device, whereas phy_attach_direct takes null for a
    // standalone PHY.
    EXPECT_EQ(PTR_ERR(phy_attach(nullptr, "test-mii:01", PHY_IF_GMII)), -EINVAL);
    EXPECT_EQ(phy_connect_direct(nullptr, p, nullptr, PHY_IF_GMII), -EINVAL);

    int kref = kref_of(p);
    // Static, so that the lambda can write to it without a capture; cleared by hand because it
    // would keep its value if the case ran again.
    static net_device* adjusted;
    adjusted = nullptr;
    r = phy_connect(nd, "test-mii:01", [](net_device* d) { adjusted = d; }, PHY_IF_RGMII_ID);
    ASSERT_EQ(r, p);
    EXPECT_EQ(kref_of(p), kref + 1) << "the lookup's reference is dropped";
    EXPECT_EQ(p->irq, PHY_IRQ_POLLED);
    // Calls the hook as the state machine would on link-up: it must turn the carrier on and then
    // run the MAC's own callback.
    p->link_change_fn(p, true, true);
    EXPECT_EQ(adjusted, nd);
    EXPECT_TRUE(netdev_has_carrier(nd));
    phy_disconnect(p);
    EXPECT_EQ(p->adjust_link_fn, nullptr);
    EXPECT_EQ(kref_of(p), kref);

    // A plain attachment installs no callback, and none is left over from the earlier connection.
    r = phy_attach(nd, "test-mii:01", PHY_IF_MII);
    ASSERT_EQ(r, p);
    EXPECT_EQ(p->adjust_link_fn, nullptr);
    phy_detach(p);
}

TEST_F(AttachTest, SuspendIsRefusedWhileWakeOnLanIsArmed)
{
    phy_driver drv = model_driver(&drv_mod);
    // The generic operations move the real power-down bit in the model, so the case can tell a
    // refused suspend from one that reached the chip.
    drv.suspend = genphy_suspend;
    drv.resume = genphy_resume;
    bind(&drv);
    net_device* nd = make_netdev("eth-a");
    ASSERT_EQ(phy_attach_direct(nd, p, 0, PHY_IF_GMII), 0);

    c.wol = 0x20;  // the PHY wakes on a magic packet
    EXPECT_EQ(phy_suspend(p), -EBUSY);
    c.wol = 0;
    // The second, independent reason to refuse: the PHY now reports nothing armed, but the network
    // device does.
    nd->wol_enabled = 1;
    EXPECT_EQ(phy_suspend(p), -EBUSY);
    EXPECT_FALSE(p->suspended);
    EXPECT_EQ(model.reg(1, C22_CONTROL) & CTL_POWER_DOWN, 0);
    nd->wol_enabled = 0;
    EXPECT_EQ(phy_suspend(p), 0);
    EXPECT_TRUE(p->suspended);
    EXPECT_NE(model.reg(1, C22_CONTROL) & CTL_POWER_DOWN, 0);
    EXPECT_EQ(phy_resume(p), 0);
    EXPECT_FALSE(p->suspended);
    EXPECT_EQ(model.reg(1, C22_CONTROL) & CTL_POWER_DOWN, 0);
    phy_detach(p);
    mdiobus_unregister(bus);
    unbind(&drv);
}

TEST_F(AttachTest, LoopbackTogglesOnceEachWay)
{
    ASSERT_EQ(phy_attach_direct(nullptr, p, 0, PHY_IF_GMII), 0);
    // Asking for the state it is already in is an error each way: off while off is -EINVAL, on
    // while on is -EBUSY.
    EXPECT_EQ(phy_loopback(p, false), -EINVAL);
    EXPECT_EQ(phy_loopback(p, true), 0);
    EXPECT_TRUE(p->in_loopback);
    EXPECT_NE(model.reg(1, C22_CONTROL) & CTL_LOOPBACK, 0);
    EXPECT_EQ(phy_loopback(p, true), -EBUSY);
    EXPECT_EQ(phy_loopback(p, false), 0);
    EXPECT_EQ(model.reg(1, C22_CONTROL) & CTL_LOOPBACK, 0);
    EXPECT_FALSE(p->in_loopback);
    phy_detach(p);

    // Detaching has released the generic driver, so this one can be bound to the same PHY.
    phy_driver drv = model_driver(&drv_mod);  // no loopback operation
    bind(&drv);
    EXPECT_EQ(phy_loopback(p, true), -EOPNOTSUPP);
    EXPECT_FALSE(p->in_loopback);
    mdiobus_unregister(bus);
    unbind(&drv);
}

// A reset line that records the values driven on it: the one line of a chip over memory.
struct recorded_line {
    // Has to stay the first member: `of` turns the chip's address straight into the line's
    // address.
    gpiochip chip{};
    gpio_desc* desc = nullptr;
    std::vector<int> values;
    static recorded_line* of(gpiochip* c) { return reinterpret_cast<recorded_line*>(c); }
    recorded_line()
    {
        chip.label = "reset-model";
        // A negative base lets the GPIO library choose the number; the line is requested through
        // the chip, so the number is not needed here.
        chip.base = -1;
        chip.ngpio = 1;
        chip.set = [](gpiochip* c, unsigned, int v) { of(c)->values.push_back(v); };
        EXPECT_EQ(gpiochip_register(&chip, this), 0);
        desc = gpiochip_request_own_desc(&chip, 0, "reset", 0, 0);
        EXPECT_FALSE(IS_ERR(desc));
    }
    ~recorded_line()
    {
        // The descriptor belongs to the chip, so it is given back before the chip is removed.
        gpiochip_free_own_desc(desc);
        gpiochip_remove(&chip);
    }
};

TEST_F(AttachTest, ResetAfterClockEnablePulsesTheLineWhenTheDriverAsks)
{
    EXPECT_EQ(phy_reset_after_clk_enable(nullptr), -ENODEV);
    EXPECT_EQ(phy_reset_after_clk_enable(p), -ENODEV) << "no driver";
    phy_driver drv = model_driver(&drv_mod);
    bind(&drv);
    recorded_line line;
    p->mdio.reset_line = line.desc;
    EXPECT_EQ(phy_reset_after_clk_enable(p), 0);
    // A driver without the flag gets 0 back and the line stays untouched.
    EXPECT_EQ(line.values, std::vector<int>{});
    // Takes effect without binding again, as the PHY points at this very object.
    drv.flags = PHYDRV_RESET_AFTER_CLOCK;
    EXPECT_EQ(phy_reset_after_clk_enable(p), 1);
    // Asserted, then released, in that order and once.
    EXPECT_EQ(line.values, (std::vector<int>{1, 0}));
    // The line frees its descriptor itself, so the PHY must let go of it before the bus is
    // unregistered.
    p->mdio.reset_line = nullptr;
    mdiobus_unregister(bus);
    unbind(&drv);
}

TEST_F(AttachTest, AttachedMessageNamesDriverAddressAndInterrupt)
{
    struct row {
        int irq;
        const char* text;
    } rows[] = {
        {PHY_IRQ_POLLED, "attached PHY driver [unbound] (mii_bus:phy_addr=test-mii:01, irq=POLL)\n"},
        {PHY_IRQ_BY_MAC, "attached PHY driver [unbound] (mii_bus:phy_addr=test-mii:01, irq=IGNORE)\n"},
        {1234567, "attached PHY driver [unbound] (mii_bus:phy_addr=test-mii:01, irq=1234567)\n"},
    };
    for (const row& r : rows) {
        test_log.clear();
        // Only the field the message prints from; the PHY is not attached, which is also why the
        // driver reads as unbound.
        p->irq = r.irq;
        phy_attached_info(p);
        EXPECT_TRUE(logged(r.text)) << test_log;
    }
    p->irq = PHY_IRQ_POLLED;
    ASSERT_EQ(phy_attach_direct(nullptr, p, 0, PHY_IF_GMII), 0);
    test_log.clear();
    // The caller's text follows the closing bracket on the same line and brings its own newline,
    // which phy_attached_info otherwise supplies.
    phy_attached_print(p, " - %s %d\n", "extra", 7);
    EXPECT_TRUE(logged("attached PHY driver [Generic PHY] (mii_bus:phy_addr=test-mii:01, irq=POLL) - extra 7\n"))
        << test_log;
    phy_detach(p);
}

}  // namespace
