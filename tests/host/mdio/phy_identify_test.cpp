// PHY identification at a bus address (Clause 22 and Clause 45), identifier matching against
// drivers, and the fixups run as a PHY registers.
#include "mdio_fixture.h"

using namespace varnu;
using namespace varnu::test;

namespace {

// Tests what the core makes of an address: whether a PHY is there, which identifier it has, which
// driver fits and which fixups apply. SetUp adds the bus with every address skipped, so a test
// first places a PHY in the model and then calls the step it wants. PHYs obtained without
// registering are freed by the test. The fixup test instead adds the bus again with scanning on,
// and removes its fixups at the end because they are not tied to the bus.
class PhyIdentifyTest : public MdioTest {
protected:
    void SetUp() override
    {
        MdioTest::SetUp();
        bus->skip_mask = ~0u;  // the cases identify addresses themselves
        ASSERT_EQ(mdiobus_add(bus), 0);
    }
};

TEST_F(PhyIdentifyTest, Clause22IdentifierAndEmptyAddresses)
{
    // An address is empty when the low 29 bits are all ones: 0x3fffffff and 0x1fffffff qualify,
    // while 0x1ffffffe has bit 0 clear and counts as a PHY.
    struct {
        uint32_t id;
        bool present;
    } cases[] = {
        {0x001378e0, true}, {0xffffffff, false}, {0x1fffffff, false}, {0x3fffffff, false}, {0x1ffffffe, true},
        // Identifier 0 is a PHY: the software fixed-link PHY answers with it.
        {0x00000000, true},
    };
    for (auto& c : cases) {
        model.add_c22(6, c.id);
        phy_device* phy = get_phy_device(bus, 6, false);
        if (!c.present) {
            EXPECT_EQ(phy, ERR_PTR(-ENODEV)) << std::hex << c.id;
            continue;
        }
        ASSERT_FALSE(IS_ERR(phy)) << std::hex << c.id;
        EXPECT_EQ(phy->phy_id, c.id);
        EXPECT_FALSE(phy->clause45);
        phy_device_free(phy);
    }
}

TEST_F(PhyIdentifyTest, Clause45UsesTheFirstMmdWithAPackageMask)
{
    // MMDs 1, 3 and 7: the mask read from MMD 1, one identifier per present MMD.
    model.add_c45(4, (1u << 1) | (1u << 3) | (1u << 7) | 1u, 0x03a29410);
    // Registers 2 and 3 hold the upper and lower half of an identifier, so MMD 3 gives 0x01410e40;
    // MMD 7 keeps the one given to add_c45.
    model.set_mmd(4, 3, 2, 0x0141);
    model.set_mmd(4, 3, 3, 0x0e40);
    phy_device* phy = get_phy_device(bus, 4, true);
    ASSERT_FALSE(IS_ERR(phy));
    EXPECT_TRUE(phy->clause45);
    EXPECT_EQ(phy->phy_id, 0u);
    EXPECT_EQ(phy->c45.pkg_devices, (1u << 1) | (1u << 3) | (1u << 7));  // bit 0 dropped
    EXPECT_EQ(phy->c45.ids[1], 0x03a29410u);
    EXPECT_EQ(phy->c45.ids[3], 0x01410e40u);
    EXPECT_EQ(phy->c45.ids[7], 0x03a29410u);
    for (int i : {0, 2, 4, 5, 6})
        EXPECT_EQ(phy->c45.ids[i], 0xffffffffu) << i;
    phy_device_free(phy);
}

TEST_F(PhyIdentifyTest, Clause45FallsBackToMmdZeroWhenMmdOneReadsAllOnes)
{
    model.add_c45(4, 0, 0);
    // Registers 5 and 6 carry the two halves of the package mask. All ones in both means no answer
    // from MMD 1, so MMD 0 is asked, and its 1u << 2 leaves MMD 2 as the one to identify.
    model.set_mmd(4, 1, 5, 0xffff);
    model.set_mmd(4, 1, 6, 0xffff);
    model.set_mmd(4, 0, 5, 1u << 2);
    model.set_mmd(4, 0, 6, 0);
    model.set_mmd(4, 2, 2, 0x0022);
    model.set_mmd(4, 2, 3, 0x1620);
    phy_device* phy = get_phy_device(bus, 4, true);
    ASSERT_FALSE(IS_ERR(phy));
    EXPECT_EQ(phy->c45.pkg_devices, 1u << 2);
    EXPECT_EQ(phy->c45.ids[2], 0x00221620u);
    phy_device_free(phy);

    // Both all ones: nothing there. A failing read: an I/O error, whatever the bus said.
    model.set_mmd(4, 0, 5, 0xffff);
    model.set_mmd(4, 0, 6, 0xffff);
    EXPECT_EQ(get_phy_device(bus, 4, true), ERR_PTR(-ENODEV));
    // Passed on unchanged, -ENODEV would read as an empty address, so a failed mask read is turned
    // into -EIO.
    model.faults[{4, c45_regnum(1, 6)}] = -ENODEV;
    EXPECT_EQ(get_phy_device(bus, 4, true), ERR_PTR(-EIO));
    // An empty address has no MMD 1 to 7 answering either.
    EXPECT_EQ(get_phy_device(bus, 20, true), ERR_PTR(-ENODEV));
}

TEST_F(PhyIdentifyTest, DriverIdentifierUnderItsMask)
{
    phy_driver drv{};
    drv.base.flags = MDIODRV_IS_PHY;
    drv.phy_id = 0x001378e0;
    drv.id_mask = 0xfffffff0;
    struct {
        uint32_t id;
        int match;
    } cases[] = {{0x001378e0, 1}, {0x001378ef, 1}, {0x001378f0, 0}, {0x001378df, 0}, {0x011378e0, 0}};
    for (auto& c : cases) {
        phy_device* phy = phy_device_create(bus, 3, c.id, false, nullptr);
        ASSERT_FALSE(IS_ERR(phy));
        EXPECT_EQ(phy_id_match(&phy->mdio.dev, &drv.base.driver), c.match) << std::hex << c.id;
        phy_device_free(phy);
    }

    // A Clause-45 PHY matches on any of its present MMD identifiers.
    phy_c45_ident ids{};
    // All ones marks an absent MMD. phy_id is 0, so a match can come only from slot 3, where
    // 0x001378e5 under the mask is 0x001378e0.
    for (u32& id : ids.ids)
        id = 0xffffffff;
    ids.ids[3] = 0x001378e5;
    phy_device* c45 = phy_device_create(bus, 3, 0, true, &ids);
    ASSERT_FALSE(IS_ERR(c45));
    EXPECT_EQ(phy_id_match(&c45->mdio.dev, &drv.base.driver), 1);
    ids.ids[3] = 0x001379e5;
    // The device holds its own identifiers, so editing ids has no effect until it is assigned.
    // 0x001379e5 masks to 0x001379e0, no match.
    c45->c45 = ids;
    EXPECT_EQ(phy_id_match(&c45->mdio.dev, &drv.base.driver), 0);

    // A driver not marked as a PHY driver never matches; a device-match operation decides alone.
    c45->c45.ids[3] = 0x001378e5;
    drv.base.flags = 0;
    EXPECT_EQ(phy_id_match(&c45->mdio.dev, &drv.base.driver), 0);
    drv.base.flags = MDIODRV_IS_PHY;
    // The identifier in slot 3 would match again, so the 0 comes from this callback.
    drv.match_device = [](phy_device*) { return 0; };
    EXPECT_EQ(phy_id_match(&c45->mdio.dev, &drv.base.driver), 0);
    phy_device_free(c45);
}

std::vector<std::string> fixups_run;
int fixup_a(phy_device* p) { fixups_run.push_back(std::string("a ") + phy_name(p)); return 0; }
int fixup_b(phy_device* p) { fixups_run.push_back(std::string("b ") + phy_name(p)); return 0; }
int fixup_fail(phy_device* p) { fixups_run.push_back(std::string("fail ") + phy_name(p)); return -EIO; }

TEST_F(PhyIdentifyTest, FixupsRunInOrderOnMatchingPhys)
{
    fixups_run.clear();
    ASSERT_EQ(phy_register_fixup_for_uid(0x001378e0, 0xfffffff0, fixup_a), 0);
    ASSERT_EQ(phy_register_fixup_for_id("test-mii:07", fixup_b), 0);
    model.add_c22(6, 0x001378e3);
    model.add_c22(7, 0x00221610);
    // The bus was added with scanning off, so it has to go and come back for the scan to find the
    // PHYs. Address 6 matches by masked identifier, address 7 by device name.
    mdiobus_unregister(bus);
    bus->skip_mask = 0;
    ASSERT_EQ(mdiobus_add(bus), 0);
    EXPECT_EQ(fixups_run, (std::vector<std::string>{"a test-mii:06", "b test-mii:07"}));
    EXPECT_EQ(device_file("test-mii:06", "phy_has_fixups"), "1\n");

    // A failing fixup makes its address count as empty.
    ASSERT_EQ(phy_register_fixup_for_uid(0x00221610, 0xffffffff, fixup_fail), 0);
    mdiobus_unregister(bus);
    fixups_run.clear();
    ASSERT_EQ(mdiobus_add(bus), 0);
    // A failure at 7 does not undo the rest of the scan: 6 is still registered.
    EXPECT_TRUE(mdiobus_is_registered_device(bus, 6));
    EXPECT_FALSE(mdiobus_is_registered_device(bus, 7));
    EXPECT_TRUE(logged("test-mii:07: failed to initialize")) << test_log;

    EXPECT_EQ(phy_unregister_fixup_for_uid(0x001378e0, 0xfffffff0), 0);
    // The entry is gone after the first removal, so the same key now finds nothing.
    EXPECT_EQ(phy_unregister_fixup_for_uid(0x001378e0, 0xfffffff0), -ENODEV);
    EXPECT_EQ(phy_unregister_fixup_for_id("test-mii:07"), 0);
    EXPECT_EQ(phy_unregister_fixup_for_uid(0x00221610, 0xffffffff), 0);
}

TEST_F(PhyIdentifyTest, InterfaceFileNamesTheModeOrInternal)
{
    model.add_c22(2, 0x001378e0);
    phy_device* phy = mdiobus_scan(bus, 2);
    ASSERT_FALSE(IS_ERR(phy));
    // A mode outside the known list reads as unknown, no mode gives an empty line, and the
    // internal flag wins over the mode, as SGMII shows.
    struct {
        phy_iface mode;
        bool internal;
        const char* text;
    } cases[] = {{PHY_IF_RGMII_ID, false, "rgmii-id\n"},
                 {PHY_IF_NA, false, "\n"},
                 {PHY_IF_USXGMII, false, "usxgmii\n"},
                 {phy_iface(24), false, "unknown\n"},
                 {PHY_IF_SGMII, true, "internal\n"}};
    for (auto& c : cases) {
        phy->interface = c.mode;
        phy->internal = c.internal;
        EXPECT_EQ(device_file("test-mii:02", "phy_interface"), c.text);
    }

    // The standalone file says whether a network device is attached.
    ASSERT_EQ(device_create_file(&phy->mdio.dev, &dev_attr_phy_standalone), 0);
    EXPECT_EQ(device_file("test-mii:02", "phy_standalone"), "1\n");
    phy->attached_dev = reinterpret_cast<net_device*>(phy);  // only its presence is read
    EXPECT_EQ(device_file("test-mii:02", "phy_standalone"), "0\n");
    // Cleared so that tear-down does not see a network device behind this pointer.
    phy->attached_dev = nullptr;
    device_remove_file(&phy->mdio.dev, &dev_attr_phy_standalone);
}

}  // namespace
