// Fixed links: the registers the software emulation synthesises for each speed, duplex and
// pause setting, and fixed PHYs on the software bus "fixed-0" (addresses, link changes
// through the carrier, the owner's callback and a link line, and what unregistering gives
// back).
#include "phy_attach_fixture.h"

#include <host_hooks.h>
#include <varnu/gpio/consumer.h>
#include <varnu/gpio/driver.h>
#include <varnu/gpio/machine.h>
#include <varnu/phy_fixed.h>

using namespace varnu;
using namespace varnu::test;

namespace {

constexpr fixed_phy_status link_up(int speed, int duplex, int pause = 0, int asym = 0)
{
    return {1, speed, duplex, pause, asym};
}
// Speed and duplex still matter with the link down: they decide the ability bits in registers 1
// and 15 and the modes a registered PHY supports.
constexpr fixed_phy_status link_down(int speed, int duplex) { return {0, speed, duplex, 0, 0}; }

TEST(Swphy, RegistersFollowSpeedDuplexPauseAndLink)
{
    // Values are sums of standard MII bits. A live link adds 0x24 to the status, link up and
    // negotiation complete: 100 half reads 0x202c up and 0x2008 down. The partner register is
    // 0x0100 + 0x0400 + 0x0800 = 0x0d00 for 100 full with both pauses, and 0 without a link,
    // whatever the pause settings. A register below 30 with no emulation reads 0xffff, but 13, 14
    // and everything from 30 on give -1.
    struct {
        const char* what;
        fixed_phy_status st;
        int reg;
        int value;
    } cases[] = {
        {"1000 full: control", link_up(1000, 1), 0, 0x1000},
        {"1000 full: status", link_up(1000, 1), 1, 0x012c},
        {"1000 full: identifier", link_up(1000, 1), 2, 0},
        {"1000 full: identifier low", link_up(1000, 1), 3, 0},
        {"1000 full: partner", link_up(1000, 1), 5, 0},
        {"1000 full: 1000BASE-T partner", link_up(1000, 1), 10, 0x0800},
        {"1000 full: extended status", link_up(1000, 1), 15, 0x2000},
        {"1000 full with pause: partner", link_up(1000, 1, 1), 5, 0x0400},
        {"1000 half: 1000BASE-T partner", link_up(1000, 0), 10, 0x0400},
        {"1000 half: extended status", link_up(1000, 0), 15, 0x1000},
        {"1000 down: no 1000BASE-T partner", link_down(1000, 1), 10, 0},
        {"1000 down: extended status stays", link_down(1000, 1), 15, 0x2000},
        {"100 half: status", link_up(100, 0), 1, 0x202c},
        {"100 half: partner", link_up(100, 0), 5, 0x0080},
        {"100 half down: status", link_down(100, 0), 1, 0x2008},
        {"100 half down: partner", link_down(100, 0), 5, 0},
        {"100 full: status", link_up(100, 1), 1, 0x402c},
        {"100 full, both pauses: partner", link_up(100, 1, 1, 1), 5, 0x0d00},
        {"100 down with pause: no partner", {0, 100, 1, 1, 1}, 5, 0},
        {"10 full: status", link_up(10, 1), 1, 0x002c},
        {"10 full: partner", link_up(10, 1), 5, 0x0040},
        {"10 half: partner", link_up(10, 0), 5, 0x0020},
        {"10 half, asymmetric: partner", link_up(10, 0, 0, 1), 5, 0x0820},
        {"10: no extended status", link_up(10, 1), 15, 0},
        {"indirect MMD control", link_up(100, 1), 13, -1},
        {"indirect MMD data", link_up(100, 1), 14, -1},
        {"advertisement: not emulated", link_up(100, 1), 4, 0xffff},
        {"last emulated register", link_up(100, 1), 29, 0xffff},
        {"past the emulated set", link_up(100, 1), 30, -1},
        {"page register", link_up(100, 1), 31, -1},
        {"a Clause-45 frame", link_up(100, 1), int(c45_regnum(1, 1)), -1},
    };
    for (auto& c : cases)
        EXPECT_EQ(swphy_read_reg(c.reg, &c.st), c.value) << c.what;
}

TEST(Swphy, UnknownSpeedsAreRefusedWhileTheLinkIsUp)
{
    std::string log;
    host::console_capture capture(&log, 7);
    // Speed is judged only while the link is up, so 2500 and 0 both pass with it down. That is why
    // the reads below must cope with a speed they do not know.
    struct {
        fixed_phy_status st;
        int result;
    } cases[] = {
        {link_up(10, 0), 0},           {link_up(100, 1), 0},          {link_up(1000, 1), 0},
        {link_up(2500, 1), -EINVAL},   {link_up(0, 1), -EINVAL},      {link_up(-1, 1), -EINVAL},
        {link_down(2500, 1), 0},       {link_down(0, 0), 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(swphy_validate_state(&c.st), c.result) << c.st.link << " at " << c.st.speed;
    EXPECT_NE(log.find("swphy: unknown speed"), std::string::npos) << log;

    // A status that got past validation with its link down reads nothing at all.
    fixed_phy_status odd = link_up(2500, 1);
    EXPECT_EQ(swphy_read_reg(1, &odd), 0);
    // The register's range is checked ahead of the speed: the same odd status gives 0 for register
    // 1 but still -1 for register 30.
    EXPECT_EQ(swphy_read_reg(30, &odd), -1);
}

// A link line the test drives, the one line of a chip over memory, looked up as the "link"
// function of no device; reading it fails with `error` when that is set. Whoever is handed
// `desc` releases it (gpiod_put) before the line goes.
struct test_line {
    // Must stay the first member, and the struct must stay free of virtual functions: of() turns a
    // gpiochip pointer straight back into the test_line around it.
    gpiochip chip{};
    // The first field has to match the chip's label set in the constructor, and the empty second
    // entry ends the table.
    gpiod_lookup_entry entries[2] = {{"link-model", 0, "link", 0, 0}, {}};
    gpiod_lookup_table lookup{};
    gpio_desc* desc = nullptr;
    int value = 1;
    int error = 0;
    static test_line* of(gpiochip* c) { return reinterpret_cast<test_line*>(c); }
    test_line()
    {
        chip.label = "link-model";
        chip.base = -1;
        chip.ngpio = 1;
        // The lambda captures nothing, because the chip wants a plain function pointer; it finds
        // value and error through of(). A set error is returned in place of the level, and both
        // are read afresh on each call, so a test can change them between reads.
        chip.get = [](gpiochip* c, unsigned) { return of(c)->error ? of(c)->error : of(c)->value; };
        // The order matters: the chip and then the lookup table must be in place before gpiod_get,
        // which goes from the "link" function through the table to the chip's line.
        EXPECT_EQ(gpiochip_register(&chip, this), 0);
        lookup.table = entries;
        gpiod_add_lookup_table(&lookup);
        desc = gpiod_get(nullptr, "link", gpio_init::in);
        EXPECT_FALSE(IS_ERR(desc));
    }
    ~test_line()
    {
        gpiod_remove_lookup_table(&lookup);
        gpiochip_remove(&chip);
    }
};

class FixedPhyTest : public MdioTest {
protected:
    // The PHYs that TearDown still has to unregister and free. Whatever a test disposes of itself
    // must be taken out first, or it would be freed twice.
    std::vector<phy_device*> made;

    void SetUp() override
    {
        MdioTest::SetUp();
        ASSERT_EQ(fixed_mdio_bus_init(), 0);
    }
    void TearDown() override
    {
        // The PHYs go while their bus still exists; then the bus is reset, so that the next test's
        // addresses start from 0 again.
        for (phy_device* p : made) {
            fixed_phy_unregister(p);
            phy_device_free(p);
        }
        fixed_mdio_bus_reset_for_test();
        MdioTest::TearDown();
    }
    phy_device* reg(const fixed_phy_status& st, int irq = PHY_IRQ_POLLED)
    {
        phy_device* p = fixed_phy_register(irq, &st, nullptr);
        // A refused registration returns an error pointer, which is handed back to the caller but
        // never recorded, so TearDown does not try to unregister it.
        if (!IS_ERR(p))
            made.push_back(p);
        return p;
    }
    void unreg(phy_device* p)
    {
        std::erase(made, p);
        fixed_phy_unregister(p);
        phy_device_free(p);
    }
};

TEST(FixedPhyBeforeStartUp, RegistrationAsksToComeBackLater)
{
    // A plain TEST without the fixture, so fixed_mdio_bus_init has not been called for it. Both
    // ways of registering must then give -EPROBE_DEFER, which tells a driver to try again, and not
    // a final error.
    fixed_phy_status st = link_up(100, 1);
    EXPECT_EQ(PTR_ERR(fixed_phy_register(PHY_IRQ_POLLED, &st, nullptr)), -EPROBE_DEFER);
    EXPECT_EQ(PTR_ERR(fixed_phy_register_with_gpiod(PHY_IRQ_POLLED, &st, nullptr)), -EPROBE_DEFER);
}

TEST_F(FixedPhyTest, RegisteredPhysTakeTheLowestFreeAddressesOfTheSoftwareBus)
{
    phy_device* a = reg(link_up(1000, 1, 1, 0), 42);
    phy_device* b = reg(link_up(100, 0));
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_EQ(a->mdio.addr, 0);
    EXPECT_EQ(b->mdio.addr, 1);
    EXPECT_STREQ(phy_name(a), "fixed-0:00");
    EXPECT_STREQ(a->mdio.bus->name, "Fixed MDIO Bus");
    EXPECT_STREQ(dev_name(a->mdio.bus->parent), "Fixed MDIO bus");
    EXPECT_EQ(mdiobus_get_phy(a->mdio.bus, 1), b);
    // Follows from the emulation: identifier registers 2 and 3 read as 0, so the PHY is known as
    // fixed by pseudo_fixed and not by its id.
    EXPECT_EQ(a->phy_id, 0u);
    EXPECT_TRUE(a->pseudo_fixed);
    EXPECT_EQ(a->irq, 42);
    EXPECT_EQ(b->irq, PHY_IRQ_POLLED);

    // The link as registered, and the modes up to the link's speed.
    EXPECT_TRUE(a->link);
    EXPECT_EQ(a->speed, 1000);
    EXPECT_EQ(a->duplex, 1);
    EXPECT_EQ(a->pause, 1);
    EXPECT_EQ(a->asym_pause, 0);
    for (int m : {LM_10T_HALF, LM_10T_FULL, LM_100TX_HALF, LM_100TX_FULL, LM_1000T_HALF, LM_1000T_FULL}) {
        EXPECT_TRUE(lm_test(m, a->supported)) << m;
        EXPECT_TRUE(lm_test(m, a->advertising)) << m;
    }
    EXPECT_TRUE(lm_test(LM_100TX_FULL, b->supported));
    EXPECT_FALSE(lm_test(LM_1000T_FULL, b->supported));

    // Reads through the bus reach the emulation; writes are ignored.
    EXPECT_EQ(phy_reg_read(a, 1), 0x012c);
    EXPECT_EQ(phy_reg_read(b, 5), 0x0080);
    // The write reports success although it is dropped. 0x8000 is the reset bit of the control
    // register, and the register still reads 0x1000 afterwards.
    EXPECT_EQ(phy_reg_write(a, 0, 0x8000), 0);
    EXPECT_EQ(phy_reg_read(a, 0), 0x1000);
    EXPECT_EQ(mdiobus_read(a->mdio.bus, 7, 1), 0xffff);  // no record there
}

TEST_F(FixedPhyTest, ALinkRegisteredDownStaysDownThroughTheReads)
{
    phy_device* p = reg(link_down(100, 1));
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_FALSE(p->link);  // identification has read the PHY by then
    // The record says 100, but a PHY without a link reports no speed. The supported modes below do
    // come from the record's speed, so they reach 100 and stop short of 1000. The status 0x4008 is
    // the 100 full value 0x402c without the 0x24 of a live link.
    EXPECT_EQ(p->speed, PHY_SPEED_UNKNOWN);
    EXPECT_EQ(phy_reg_read(p, 1), 0x4008);
    EXPECT_TRUE(lm_test(LM_100TX_FULL, p->supported));
    EXPECT_FALSE(lm_test(LM_1000T_FULL, p->supported));
}

TEST_F(FixedPhyTest, TheThirtyThirdFailsAndUnregisteringFreesAnAddress)
{
    std::vector<phy_device*> all;
    // Fills every address of the bus, 0 to 31, which leaves none for the registration after the
    // loop.
    for (int i = 0; i < MDIO_ADDR_COUNT; i++) {
        phy_device* p = reg(link_up(100, 1));
        ASSERT_FALSE(IS_ERR(p)) << i;
        EXPECT_EQ(p->mdio.addr, i);
        all.push_back(p);
    }
    fixed_phy_status st = link_up(100, 1);
    EXPECT_EQ(PTR_ERR(fixed_phy_register(PHY_IRQ_POLLED, &st, nullptr)), -ENOSPC);

    // From here on all[5] points to a freed device and must not be used; the bus is reached
    // through all[0] instead.
    unreg(all[5]);
    EXPECT_EQ(mdiobus_get_phy(all[0]->mdio.bus, 5), nullptr);
    EXPECT_EQ(mdiobus_read(all[0]->mdio.bus, 5, 1), 0xffff);  // its record went too
    phy_device* again = reg(link_up(10, 0));
    ASSERT_FALSE(IS_ERR(again));
    EXPECT_EQ(again->mdio.addr, 5);
    // A 10 half record gives 0x0020 as partner, where the old 100 full one would give 0x0100.
    EXPECT_EQ(phy_reg_read(again, 5), 0x0020);  // the new record's status, not the old one's
}

TEST_F(FixedPhyTest, AnAddressGivenBackKeepsNoInterruptOfItsLastHolder)
{
    phy_device* p = reg(link_up(100, 1), 42);
    ASSERT_FALSE(IS_ERR(p));
    unreg(p);
    // Registered without an interrupt at the address just given back, so the 42 of the earlier
    // holder would show in q->irq if the bus still kept it for address 0.
    phy_device* q = reg(link_up(100, 1));
    ASSERT_FALSE(IS_ERR(q));
    EXPECT_EQ(q->mdio.addr, 0);
    EXPECT_EQ(q->irq, PHY_IRQ_POLLED);
}

TEST_F(FixedPhyTest, ARefusedStatusGivesItsAddressBack)
{
    EXPECT_EQ(PTR_ERR(reg(link_up(2500, 1))), -EINVAL);
    EXPECT_TRUE(logged("swphy: unknown speed")) << test_log;
    // Had the refused registration kept its address, this one would get 1.
    phy_device* p = reg(link_up(100, 1));
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_EQ(p->mdio.addr, 0);
}

TEST_F(FixedPhyTest, AddedRecordsKeepTheirAddressFromRegistration)
{
    fixed_phy_status st = link_up(1000, 1);
    // fixed_phy_add only makes a record; there is no phy_device to unregister, so it stays until
    // TearDown resets the bus. Address 32 is one past the last, and address 3 is tried with a bad
    // status so that r, further down, can show it was left free.
    ASSERT_EQ(fixed_phy_add(PHY_IRQ_POLLED, 0, &st), 0);
    EXPECT_EQ(fixed_phy_add(PHY_IRQ_POLLED, 0, &st), -EBUSY);
    EXPECT_EQ(fixed_phy_add(PHY_IRQ_POLLED, 32, &st), -EINVAL);
    fixed_phy_status bad = link_up(2500, 1);
    EXPECT_EQ(fixed_phy_add(PHY_IRQ_POLLED, 3, &bad), -EINVAL);

    phy_device* p = reg(link_up(100, 0));
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_EQ(p->mdio.addr, 1);  // 0 belongs to the added record
    EXPECT_EQ(phy_reg_read(p, 1), 0x202c);
    // The added record answers at its own address; the refused one holds none.
    EXPECT_EQ(mdiobus_read(p->mdio.bus, 0, 1), 0x012c);
    phy_device* q = reg(link_up(100, 0));
    ASSERT_FALSE(IS_ERR(q));
    EXPECT_EQ(q->mdio.addr, 2);
    phy_device* r = reg(link_up(100, 0));
    ASSERT_FALSE(IS_ERR(r));
    EXPECT_EQ(r->mdio.addr, 3);
}

struct seen_update {
    int calls = 0;
    // Starts as a non-null marker that is never dereferenced, so a callback that was passed null
    // can be told from one that never ran.
    net_device* dev = reinterpret_cast<net_device*>(1);
    bool drop_link = false;
};
// Global because the callback gets no context pointer of its own. Each test that uses it assigns
// {} first, since it outlives the fixtures.
seen_update seen;

int record_update(net_device* dev, fixed_phy_status* st)
{
    seen.calls++;
    seen.dev = dev;
    if (seen.drop_link)
        st->link = 0;
    return 0;
}

TEST_F(FixedPhyTest, TheLinkUpdateCallbackSeesEachReadAndMayChangeTheStatus)
{
    seen = {};
    phy_device* p = reg(link_up(100, 1));
    ASSERT_FALSE(IS_ERR(p));
    ASSERT_EQ(fixed_phy_set_link_update(p, record_update), 0);
    EXPECT_EQ(phy_reg_read(p, 1), 0x402c);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.dev, nullptr);  // no network device attached

    seen.drop_link = true;
    // Each register read runs the callback once: this is the second call and the next read the
    // third. Clearing the link in the status changes the value returned by that very read, 0x402c
    // becoming 0x4008.
    EXPECT_EQ(phy_reg_read(p, 1), 0x4008);
    EXPECT_EQ(phy_reg_read(p, 5), 0);
    // Each read starts again from the carrier: the callback's change does not stick.
    seen.drop_link = false;
    EXPECT_EQ(phy_reg_read(p, 1), 0x402c);
    EXPECT_EQ(seen.calls, 4);

    // Null takes the callback off again: the read still works, and the count stays at 4.
    ASSERT_EQ(fixed_phy_set_link_update(p, nullptr), 0);
    EXPECT_EQ(phy_reg_read(p, 1), 0x402c);
    EXPECT_EQ(seen.calls, 4);
}

TEST_F(FixedPhyTest, LinkUpdateIsRefusedForPhysThatAreNotFixed)
{
    phy_device* p = reg(link_up(100, 1));
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_EQ(fixed_phy_set_link_update(nullptr, record_update), -EINVAL);
    phy_device orphan;
    orphan.mdio.bus = nullptr;
    EXPECT_EQ(fixed_phy_set_link_update(&orphan, record_update), -EINVAL);

    // A real PHY at the fixed PHY's address on another bus.
    model.add_c22(0, 0x00137a10);
    // Leaves only address 0 to be scanned on the model bus, the same address as the fixed PHY p. A
    // lookup by address alone would find p's record, so the bus has to be compared as well.
    bus->skip_mask = ~1u;
    ASSERT_EQ(mdiobus_add(bus), 0);
    phy_device* real = mdiobus_get_phy(bus, 0);
    ASSERT_NE(real, nullptr);
    seen = {};
    EXPECT_EQ(fixed_phy_set_link_update(real, record_update), -ENOENT);
    EXPECT_EQ(phy_reg_read(p, 1), 0x402c);
    EXPECT_EQ(seen.calls, 0);  // the fixed PHY did not get the other one's callback

    unreg(p);
    p = nullptr;
    fixed_phy_status st = link_up(10, 1);
    phy_device* q = reg(st);
    ASSERT_FALSE(IS_ERR(q));
    // Takes q, just added by reg(), off the list, because the test needs the moment between
    // unregistering and freeing: the device still exists there while its record does not, which
    // gives -ENOENT.
    made.pop_back();
    fixed_phy_unregister(q);
    EXPECT_EQ(fixed_phy_set_link_update(q, record_update), -ENOENT);  // its record is gone
    phy_device_free(q);
}

TEST_F(FixedPhyTest, ALinkLineDecidesTheLinkAndAFailedReadIsNoLink)
{
    test_line line;
    line.value = 0;
    fixed_phy_status st = link_up(1000, 1);
    // Does not go through reg(): the line's chip is a local of this test and is gone before
    // TearDown runs, so the PHY, which now holds the descriptor, has to be unregistered in the
    // test body. The line is low here, and that overrides the link of 1 in the status.
    phy_device* p = fixed_phy_register_with_gpiod(PHY_IRQ_POLLED, &st, line.desc);
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_FALSE(p->link);  // read once at registration
    EXPECT_EQ(phy_reg_read(p, 1), 0x0108);
    line.value = 1;
    EXPECT_EQ(phy_reg_read(p, 1), 0x012c);
    // The error is negative and so not zero; treating the result as a plain truth value would
    // report a link. The read must give 0x0108, the same as for a low line.
    line.error = -EIO;
    EXPECT_EQ(phy_reg_read(p, 1), 0x0108);
    fixed_phy_unregister(p);  // releases the line while its chip is still there
    phy_device_free(p);
}

// A fixed PHY attached to a network device, beside the fixture's PHY on the model bus.
class FixedPhyAttachTest : public PhyAttachTest {
protected:
    phy_device* fixed = nullptr;
    void SetUp() override
    {
        PhyAttachTest::SetUp();
        ASSERT_EQ(fixed_mdio_bus_init(), 0);
        fixed_phy_status st = link_up(100, 1);
        fixed = fixed_phy_register(PHY_IRQ_POLLED, &st, nullptr);
        ASSERT_FALSE(IS_ERR(fixed));
    }
    void TearDown() override
    {
        // The test leaves its PHY attached, so it is detached here before it is unregistered and
        // freed.
        if (fixed->attached_dev)
            phy_detach(fixed);
        fixed_phy_unregister(fixed);
        phy_device_free(fixed);
        fixed_mdio_bus_reset_for_test();
        PhyAttachTest::TearDown();
    }
};

TEST_F(FixedPhyAttachTest, TheCarrierOfTheAttachedDeviceIsTheNextReadsLink)
{
    net_device* nd = make_netdev("fixeth0");
    EXPECT_EQ(fixed_phy_change_carrier(nd, false), -EINVAL);  // no PHY yet
    ASSERT_EQ(phy_attach_direct(nd, fixed, 0, PHY_IF_RGMII), 0);
    ASSERT_EQ(nd->phydev, fixed);
    seen = {};
    ASSERT_EQ(fixed_phy_set_link_update(fixed, record_update), 0);

    // Only records the new carrier; the next register read picks it up. It does not run the
    // callback itself, which is why the count at the end of this part is 3, one for each read.
    EXPECT_EQ(fixed_phy_change_carrier(nd, false), 0);
    EXPECT_EQ(phy_reg_read(fixed, 1), 0x4008);
    EXPECT_EQ(phy_reg_read(fixed, 5), 0);
    EXPECT_EQ(seen.dev, nd);  // the callback hears of the attached device
    EXPECT_EQ(fixed_phy_change_carrier(nd, true), 0);
    EXPECT_EQ(phy_reg_read(fixed, 1), 0x402c);
    EXPECT_EQ(seen.calls, 3);

    // A device whose PHY is not a fixed one, though its address has a fixed record.
    net_device* other = make_netdev("fixeth1");
    // Set by hand, without an attach, to put the fixture's PHY from the model bus behind this
    // device. It is cleared again below for the same reason: there is no attachment to undo.
    other->phydev = p;
    ASSERT_EQ(p->mdio.addr, 1);
    fixed_phy_status st = link_up(10, 0);
    // Address 0 is held by the fixed PHY of SetUp, so this one gets 1, the address of the model
    // PHY. If the carrier change went by address alone it would take this record's link down, and
    // the status would no longer read 0x002c.
    phy_device* at1 = fixed_phy_register(PHY_IRQ_POLLED, &st, nullptr);
    ASSERT_FALSE(IS_ERR(at1));
    ASSERT_EQ(at1->mdio.addr, 1);
    EXPECT_EQ(fixed_phy_change_carrier(other, false), -EINVAL);
    EXPECT_EQ(phy_reg_read(at1, 1), 0x002c);
    other->phydev = nullptr;
    fixed_phy_unregister(at1);
    phy_device_free(at1);
}

}  // namespace
