// The LXT97x and Realtek PHY drivers on the model bus: which record each identifier binds,
// and each driver's own operations as register effects (interrupt registers, paged and
// extension-page registers, MMD registers emulated through vendor pages, the LXT973's fibre
// strapping and the LXT973-A2's stale reads).
#include "mdio_fixture.h"

#include <host_hooks.h>

#include <string>

using namespace varnu;
using namespace varnu::test;

namespace {

// Registers both vendor driver sets for each test, then binds a model PHY through bind() and calls
// the driver's operations directly, checking the registers they leave behind.
class VendorPhyTest : public MdioTest {
protected:
    void SetUp() override
    {
        MdioTest::SetUp();
        // Done before any driver is registered, as the feature masks have to be filled in by then.
        phy_features_build();
        ASSERT_EQ(lxt_phy_drivers_init(), 0);
        ASSERT_EQ(realtek_phy_drivers_init(), 0);
    }
    void TearDown() override
    {
        // The bus goes first, while the drivers bound to its PHYs are still registered. Some tests
        // have unregistered it already, hence the state check.
        if (bus->state == mii_bus_state::registered)
            mdiobus_unregister(bus);
        lxt_phy_drivers_unregister_for_test();
        realtek_phy_drivers_unregister_for_test();
        MdioTest::TearDown();
    }
    // A PHY of identifier `id` at `addr`, Realtek pages on, set up by `prepare` before the
    // bus is registered (and the PHY bound).
    template <typename F>
    phy_device* bind(int addr, u32 id, F prepare)
    {
        model.add_c22(addr, id).pages = true;
        // Has to happen before mdiobus_add, because matching and probing read these registers: the
        // RTL8125 capability and the fibre strapping are decided there.
        prepare(*model.phys[addr]);
        // Skips the scan of all addresses but this one.
        bus->skip_mask = ~(1u << addr);
        // EXPECT and not ASSERT, since a function that returns a value cannot use ASSERT. Callers
        // therefore check the result for null themselves.
        EXPECT_EQ(mdiobus_add(bus), 0);
        phy_device* p = mdiobus_get_phy(bus, addr);
        EXPECT_NE(p, nullptr);
        if (p)
            EXPECT_NE(p->drv, nullptr) << std::hex << id;
        // Drops the accesses of the scan and the probe, so a test's log starts with its own.
        model.log.clear();
        return p;
    }
    phy_device* bind(int addr, u32 id)
    {
        return bind(addr, id, [](mdio_model_phy&) {});
    }
    using access = mdio_model::access;
    // Expected log entries for comparison. A read carries 0 in the value field, whatever it
    // returned.
    static access rd(int addr, u32 reg) { return {false, addr, reg, 0, true}; }
    static access wr(int addr, u32 reg, u16 v) { return {true, addr, reg, v, true}; }
};

TEST_F(VendorPhyTest, EachIdentifierBindsItsRecord)
{
    // Most records ignore some low bits of the identifier: 0x78100000 and 0x7810000f are both
    // LXT970. 0x00137a10 must reach the A2 record while 0x00137a11 to 0x00137a1f stay LXT973. The
    // last four identifiers lie next to known ones and must match nothing.
    struct {
        u32 id;
        const char* name;  // none: no vendor record
        bool caps_2500 = false;
    } cases[] = {
        {0x78100000, "LXT970"},
        {0x7810000f, "LXT970"},
        {0x001378e3, "LXT971"},
        {0x00137a10, "LXT973-A2"},
        {0x00137a11, "LXT973"},
        {0x00137a1f, "LXT973"},
        {0x00008201, "RTL8201CP Ethernet"},
        {0x001cc816, "RTL8201F Fast Ethernet"},
        {0x001cc880, "RTL8208 Fast Ethernet"},
        {0x001cc88f, "RTL8208 Fast Ethernet"},
        {0x001cc910, "RTL8211 Gigabit Ethernet"},
        {0x001cc912, "RTL8211B Gigabit Ethernet"},
        {0x001cc913, "RTL8211C Gigabit Ethernet"},
        {0x001cc914, "RTL8211DN Gigabit Ethernet"},
        {0x001cc915, "RTL8211E Gigabit Ethernet"},
        {0x001cc916, "RTL8211F Gigabit Ethernet"},
        {0x001cc800, "Generic FE-GE Realtek PHY"},
        {0x001cc800, "RTL8125 2.5Gbps internal", true},
        {0x001cc961, "RTL8366RB Gigabit Ethernet"},
        {0x001cc917, nullptr},
        {0x001cc801, nullptr},
        {0x001cc962, nullptr},
        {0x00008202, nullptr},
    };
    // The row index is the address. The 23 rows take 0 to 22, which fits the 32 addresses of a
    // bus.
    int addr = 0;
    u32 mask = 0;
    for (auto& c : cases) {
        model.add_c22(addr, c.id).pages = true;
        // Two rows share 0x001cc800. This paged register is the only difference between them and
        // decides between the generic record and the RTL8125.
        if (c.caps_2500)
            model.paged(addr, 0xa61, 19) = 0x2000;
        mask |= 1u << addr++;
    }
    bus->skip_mask = ~mask;
    ASSERT_EQ(mdiobus_add(bus), 0);
    addr = 0;
    for (auto& c : cases) {
        phy_device* p = mdiobus_get_phy(bus, addr);
        ASSERT_NE(p, nullptr) << addr;
        // A row without a name passes null, and EXPECT_STREQ accepts null only if both sides are
        // null, so binding any driver there fails.
        EXPECT_STREQ(p->drv ? p->drv->name : nullptr, c.name) << std::hex << c.id << " at " << std::dec << addr;
        // The capability probe leaves the PHY on page 0, and touches no other PHY's
        // register 31 (a vendor register of its own there).
        EXPECT_EQ(model.phys[addr]->page, 0) << addr;
        bool paged = false;
        for (const access& a : model.log)
            paged |= a.addr == addr && a.write && a.regnum == 31;
        // Selecting a page means writing register 31, so that write must appear for 0x001cc800 and
        // for no other identifier.
        EXPECT_EQ(paged, c.id == 0x001cc800) << std::hex << c.id;
        addr++;
    }

    // The records in their registration order, none with fixed features.
    int n;
    const phy_driver* lxt = lxt_phy_drivers_for_test(&n);
    ASSERT_EQ(n, 4);
    EXPECT_STREQ(lxt[2].name, "LXT973-A2");
    const phy_driver* rtl = realtek_phy_drivers_for_test(&n);
    ASSERT_EQ(n, 12);
    EXPECT_STREQ(rtl[0].name, "RTL8201CP Ethernet");
    EXPECT_STREQ(rtl[11].name, "RTL8366RB Gigabit Ethernet");
    // n now holds the Realtek count, so this loop covers the twelve Realtek records.
    for (int i = 0; i < n; i++)
        EXPECT_EQ(rtl[i].features, nullptr) << rtl[i].name;
}

// For each chip: enabling writes the expected mask, disabling writes 0, acknowledging reads the
// status register on its own page, and page 0 is selected again afterwards.
TEST_F(VendorPhyTest, InterruptEnableAndAcknowledgeRegisters)
{
    // Enable and status registers may be on different pages. The 0x001cc916 row enables through
    // page 0xa42, register 18, and acknowledges through page 0xa43, register 29.
    struct {
        u32 id;
        int page;  // of the enable register; 0: the standard set
        u32 reg;
        u16 on;
        int ack_page;
        u32 ack_reg;
    } cases[] = {
        {0x78100000, 0, 17, 0x0002, 0, 18},
        {0x001378e0, 0, 18, 0x00f2, 0, 19},
        {0x001cc816, 7, 19, 0x3800, 0, 30},
        {0x001cc912, 0, 18, 0x6400, 0, 19},
        {0x001cc914, 0, 18, 0x0400, 0, 19},
        {0x001cc915, 0, 18, 0x0400, 0, 19},
        {0x001cc916, 0xa42, 18, 0x0010, 0xa43, 29},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.id);
        // A new model per row clears the registers, the log and the fault set at the end of the
        // previous row. This works because the bus was unregistered there.
        model = mdio_model();
        model.attach(bus, "test-mii");
        phy_device* p = bind(3, c.id);
        ASSERT_NE(p, nullptr);
        auto enable = [&]() -> uint16_t { return c.page ? model.paged(3, c.page, c.reg) : model.reg(3, c.reg); };

        // irq_setup takes its direction from this field: 1 turns the interrupts on, 0 turns them
        // off.
        p->interrupts = 1;
        EXPECT_EQ(p->drv->irq_setup(p), 0);
        EXPECT_EQ(enable(), c.on);
        p->interrupts = 0;
        EXPECT_EQ(p->drv->irq_setup(p), 0);
        EXPECT_EQ(enable(), 0);
        EXPECT_EQ(model.phys[3]->page, 0);

        model.log.clear();
        model.phys[3]->page = 0;
        EXPECT_EQ(p->drv->irq_ack(p), 0);
        bool read_it = false;
        int page = 0;
        for (const access& a : model.log) {
            // Follows the writes to register 31 to know which page is selected at each read. A
            // read of the right register number on the wrong page does not count.
            if (a.write && a.regnum == 31)
                page = a.value;
            else if (!a.write && a.regnum == c.ack_reg && page == c.ack_page)
                read_it = true;
        }
        EXPECT_TRUE(read_it);
        EXPECT_EQ(model.phys[3]->page, 0);
        // A failed read of the status register is the acknowledgement's result.
        model.faults[{3, c.ack_reg}] = -EIO;
        EXPECT_EQ(p->drv->irq_ack(p), -EIO);
        mdiobus_unregister(bus);
    }
}

TEST_F(VendorPhyTest, Rtl8366rbHasNoInterruptRegistersAndEnablesPowerSaving)
{
    phy_device* p = bind(4, 0x001cc961, [](mdio_model_phy& ph) { ph.regs[21] = 0x0003; });
    ASSERT_NE(p, nullptr);
    p->interrupts = 1;
    // Both operations exist and report success without a single bus access, which the empty log
    // proves.
    EXPECT_EQ(p->drv->irq_setup(p), 0);
    EXPECT_EQ(p->drv->irq_ack(p), 0);
    EXPECT_TRUE(model.log.empty());

    EXPECT_EQ(p->drv->init_config(p), 0);
    // 0x0003 | 0x1000: the power saving bit is added and the bits already there are kept.
    EXPECT_EQ(model.reg(4, 21), 0x1003);
    model.faults[{4, 21}] = -EIO;
    EXPECT_EQ(p->drv->init_config(p), -EIO);
    EXPECT_TRUE(logged("error enabling power management")) << test_log;
}

TEST_F(VendorPhyTest, PageOperationsUseRegister31WithoutTakingTheLock)
{
    phy_device* p = bind(2, 0x001cc916);
    ASSERT_NE(p, nullptr);
    // Starts on a page other than 0, so that restoring the page found can be told apart from
    // resetting it to 0.
    model.phys[2]->page = 0xa43;
    model.paged(2, 0xa43, 29) = 0x1234;
    model.paged(2, 0xd08, 17) = 0x0055;
    // The page operations expect their caller to hold the bus lock. If they took it themselves,
    // they would wait here for a lock already held.
    phy_bus_lock(p);
    EXPECT_EQ(p->drv->page_read(p), 0xa43);
    EXPECT_EQ(p->drv->page_write(p, 0xd08), 0);
    phy_bus_unlock(p);
    EXPECT_EQ(model.phys[2]->page, 0xd08);
    // One plain read and one plain write of register 31, nothing else.
    EXPECT_EQ(model.log, (std::vector<access>{rd(2, 31), wr(2, 31, 0xd08)}));

    // The core's paged access goes through them and restores the page it found.
    EXPECT_EQ(phy_read_paged(p, 0xa43, 29), 0x1234);
    EXPECT_EQ(model.phys[2]->page, 0xd08);
    EXPECT_EQ(phy_write_paged(p, 0xa43, 29, 0x4321), 0);
    EXPECT_EQ(model.paged(2, 0xa43, 29), 0x4321);
    // The write of 0x4321 went to page 0xa43, and the page that was selected before and after it
    // kept its contents.
    EXPECT_EQ(model.paged(2, 0xd08, 17), 0x0055);
}

TEST_F(VendorPhyTest, Rtl8211eDelaysByInterfaceModeInTheExtensionPage)
{
    // The two delay bits together are 0x6. The RGMII variants set or clear them, and the other
    // modes must not touch the chip at all.
    struct {
        phy_iface mode;
        int bits;  // -1: left alone
    } cases[] = {
        {PHY_IF_RGMII, 0},        {PHY_IF_RGMII_ID, 0x6}, {PHY_IF_RGMII_RXID, 0x4},
        {PHY_IF_RGMII_TXID, 0x2}, {PHY_IF_SGMII, -1},     {PHY_IF_GMII, -1},
    };
    phy_device* p = bind(5, 0x001cc915);
    ASSERT_NE(p, nullptr);
    for (auto& c : cases) {
        SCOPED_TRACE(phy_iface_name(c.mode));
        // The fourth argument names the extension page. The start value has delay bit 0x4 set
        // already, so plain RGMII has something to clear.
        model.paged(5, 7, 28, 0xa4) = 0x8005;
        model.paged(5, 7, 28, 0) = 0x0000;  // register 28 of page 7 outside the extension page
        model.paged(5, 7, 30) = 0;
        model.phys[5]->page = 0;
        p->interface = c.mode;
        EXPECT_EQ(p->drv->init_config(p), 0);
        if (c.bits < 0) {
            EXPECT_EQ(model.paged(5, 7, 28, 0xa4), 0x8005);
            EXPECT_EQ(model.paged(5, 7, 30), 0);
        } else {
            // Bits outside 0x6 survive. From 0x8005, RGMII gives 0x8001, RGMII_ID 0x8007 and
            // RGMII_TXID 0x8003.
            EXPECT_EQ(model.paged(5, 7, 28, 0xa4), 0x8001 | c.bits);
            // Register 30 of page 7 selects the extension page, so it must hold 0xa4 for register
            // 28 to mean the delay register.
            EXPECT_EQ(model.paged(5, 7, 30), 0xa4);
        }
        EXPECT_EQ(model.paged(5, 7, 28, 0), 0);
        EXPECT_EQ(model.phys[5]->page, 0);
    }
    model.faults[{5, 28}] = -EIO;
    p->interface = PHY_IF_RGMII_TXID;
    EXPECT_EQ(p->drv->init_config(p), -EIO);
    // The page is put back on the error path too. Otherwise later accesses to standard registers
    // would land on page 7.
    EXPECT_EQ(model.phys[5]->page, 0);
}

TEST_F(VendorPhyTest, Rtl8211fTransmitDelayByInterfaceMode)
{
    // Only bit 0x0100 may change. RGMII_ID turns 0x0002 into 0x0102, RGMII turns 0x0183 into
    // 0x0083, and SGMII leaves the bit as found, set or clear.
    struct {
        phy_iface mode;
        u16 start;
        u16 end;
    } cases[] = {
        {PHY_IF_RGMII, 0x0183, 0x0083},     {PHY_IF_RGMII_RXID, 0x0100, 0x0000},
        {PHY_IF_RGMII_ID, 0x0002, 0x0102},  {PHY_IF_RGMII_TXID, 0x0100, 0x0100},
        {PHY_IF_SGMII, 0x0100, 0x0100},     {PHY_IF_SGMII, 0x0000, 0x0000},
    };
    phy_device* p = bind(6, 0x001cc916);
    ASSERT_NE(p, nullptr);
    for (auto& c : cases) {
        SCOPED_TRACE(phy_iface_name(c.mode));
        model.paged(6, 0xd08, 17) = c.start;
        p->interface = c.mode;
        EXPECT_EQ(p->drv->init_config(p), 0);
        EXPECT_EQ(model.paged(6, 0xd08, 17), c.end);
        EXPECT_EQ(model.phys[6]->page, 0);
    }
    model.faults[{6, 17}] = -EIO;
    p->interface = PHY_IF_RGMII_ID;
    EXPECT_EQ(p->drv->init_config(p), -EIO);
    EXPECT_TRUE(logged("Failed to update the TX delay register")) << test_log;
    EXPECT_EQ(model.phys[6]->page, 0);
}

TEST_F(VendorPhyTest, Rtl8211cIsConfiguredMaster)
{
    phy_device* p = bind(7, 0x001cc913, [](mdio_model_phy& ph) { ph.regs[9] = 0x0200; });
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->drv->init_config(p), 0);
    // 0x0200 | 0x1800 = 0x1a00, so the advertisement bit already in the register is kept.
    EXPECT_EQ(model.reg(7, 9), 0x1a00);
}

TEST_F(VendorPhyTest, Rtl8211bPowerSaveAroundSuspend)
{
    phy_device* p = bind(8, 0x001cc912, [](mdio_model_phy& ph) { ph.regs[0] = 0x1140; });
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->drv->suspend(p), 0);
    // The vendor register is written before the control register, which front() checks. Resume
    // keeps the same order with 0.
    EXPECT_EQ(model.log.front(), wr(8, 14, 0x0200));
    // 0x1140 | 0x0800: the rest of the control register is left alone, so resume can return to
    // 0x1140.
    EXPECT_EQ(model.reg(8, 0), 0x1940);  // powered down
    model.log.clear();
    EXPECT_EQ(p->drv->resume(p), 0);
    EXPECT_EQ(model.log.front(), wr(8, 14, 0));
    EXPECT_EQ(model.reg(8, 0), 0x1140);
}

TEST_F(VendorPhyTest, Rtl8211ForcedHundredNeedsItsVendorRegisters)
{
    phy_device* p = bind(9, 0x001cc910, [](mdio_model_phy& ph) { ph.regs[0] = 0x1140; });
    ASSERT_NE(p, nullptr);
    p->autoneg = 0;
    p->speed = 100;
    p->duplex = PHY_DUPLEX_FULL;
    // The vendor writes come last, after the generic configuration.
    auto vendor_writes = [&] {
        std::vector<access> tail(model.log.end() - 2, model.log.end());
        model.log.clear();
        return tail;
    };
    EXPECT_EQ(p->drv->setup_aneg(p), 0);
    // The mask keeps the speed, autonegotiation and duplex bits: 0x2000 for 100 plus 0x0100 for
    // full duplex, with 0x1000 and 0x0040 clear.
    EXPECT_EQ(model.reg(9, 0) & 0x3140, 0x2100);  // forced 100 full
    EXPECT_EQ(vendor_writes(), (std::vector<access>{wr(9, 23, 0x2138), wr(9, 14, 0x0260)}));

    p->speed = 10;
    EXPECT_EQ(p->drv->setup_aneg(p), 0);
    EXPECT_EQ(vendor_writes(), (std::vector<access>{wr(9, 23, 0x2108), wr(9, 14, 0)}));
    // Speed is 100 again but autonegotiation is on, and the ordinary values are written. The
    // special ones belong to forced 100 alone.
    p->autoneg = 1;
    p->speed = 100;
    EXPECT_EQ(p->drv->setup_aneg(p), 0);
    EXPECT_EQ(vendor_writes(), (std::vector<access>{wr(9, 23, 0x2108), wr(9, 14, 0)}));

    // With autonegotiation on, the generic part has to access register 4, and its error must come
    // back from the vendor's operation.
    model.faults[{9, 4}] = -EIO;
    EXPECT_EQ(p->drv->setup_aneg(p), -EIO);
}

TEST_F(VendorPhyTest, MmdAccessIsRefusedWhereItMustNotBeTried)
{
    // These chips must refuse MMD access themselves. Otherwise the core would fall back to
    // indirect access through registers 13 and 14, which the empty log rules out.
    for (u32 id : {0x001cc880u, 0x001cc910u, 0x001cc912u, 0x001cc913u}) {
        SCOPED_TRACE(::testing::Message() << std::hex << id);
        model = mdio_model();
        model.attach(bus, "test-mii");
        phy_device* p = bind(10, id);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(phy_read_mmd(p, 7, 60), -EOPNOTSUPP);
        EXPECT_EQ(phy_write_mmd(p, 7, 60, 0x6), -EOPNOTSUPP);
        EXPECT_TRUE(model.log.empty());  // no indirect access through 13 and 14
        mdiobus_unregister(bus);
    }
}

TEST_F(VendorPhyTest, EeeRegistersLiveInVendorPages)
{
    // Maps an MMD device and register to a vendor page and register: 7.60 is register 16 of page
    // 0xa5d. Three of the six exist on the RTL8125 alone, and 7.60 and 7.62 are the writable ones.
    struct {
        int dev;
        u16 reg;
        int page;
        u32 preg;
        bool rtl8125_only;
        bool writable;
    } cases[] = {
        {3, 20, 0xa5c, 18, false, false}, {7, 60, 0xa5d, 16, false, true},  {7, 61, 0xa5d, 17, false, false},
        {3, 21, 0xa6e, 22, true, false},  {7, 62, 0xa6d, 18, true, true},   {7, 63, 0xa6d, 16, true, false},
    };
    for (bool is_8125 : {false, true}) {
        SCOPED_TRACE(is_8125 ? "RTL8125" : "generic");
        model = mdio_model();
        model.attach(bus, "test-mii");
        phy_device* p = bind(11, 0x001cc800, [&](mdio_model_phy& ph) {
            // The key order here is page, extension page, register, whereas model.paged() takes
            // the register before the extension page.
            ph.paged[{0xa61, 0, 19}] = is_8125 ? 0x2000 : 0;
        });
        ASSERT_NE(p, nullptr);
        ASSERT_STREQ(p->drv->name, is_8125 ? "RTL8125 2.5Gbps internal" : "Generic FE-GE Realtek PHY");
        u16 v = 0x100;
        for (auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.dev << "." << c.reg);
            bool served = is_8125 || !c.rtl8125_only;
            // A different value for each row, starting at 0x101, so a read from a neighbouring
            // page cannot pass by chance.
            model.paged(11, c.page, c.preg) = ++v;
            EXPECT_EQ(phy_read_mmd(p, c.dev, c.reg), served ? v : -EOPNOTSUPP);
            EXPECT_EQ(phy_write_mmd(p, c.dev, c.reg, 0x0abc), served && c.writable ? 0 : -EOPNOTSUPP);
            // A refused write must leave the value alone, whether the register is read-only or
            // does not exist on this chip.
            EXPECT_EQ(model.paged(11, c.page, c.preg), served && c.writable ? 0x0abc : v);
            EXPECT_EQ(model.phys[11]->page, 0);
        }
        // A device outside the table is refused as well and does not fall through to indirect
        // access.
        EXPECT_EQ(phy_read_mmd(p, 1, 0), -EOPNOTSUPP);
        EXPECT_EQ(phy_write_mmd(p, 7, 61, 1), -EOPNOTSUPP);
        mdiobus_unregister(bus);
    }
}

TEST_F(VendorPhyTest, Rtl8125MultiGigabitAbilitiesAdvertisementAndPartner)
{
    phy_device* p = bind(12, 0x001cc800, [](mdio_model_phy& ph) {
        ph.paged[{0xa61, 0, 19}] = 0x2001;
        ph.regs[1] = 0x796d;  // autonegotiation able and done, link, 10/100, extended status
        ph.regs[15] = 0x3000;
        ph.regs[0] = 0x1040;
        ph.restart_self_clears = true;
    });
    ASSERT_NE(p, nullptr);
    // 0x2001 in the ability register gives 2.5G and 10G but not 5G, so the abilities are decoded
    // bit by bit and not assumed from the chip.
    EXPECT_TRUE(lm_test(LM_2500T_FULL, p->supported));
    EXPECT_TRUE(lm_test(LM_10GT_FULL, p->supported));
    EXPECT_FALSE(lm_test(LM_5000T_FULL, p->supported));
    EXPECT_TRUE(lm_test(LM_1000T_FULL, p->supported));  // then the standard abilities

    // Advertising 2.5G sets the vendor bit and, being a change, restarts autonegotiation.
    model.paged(12, 0xa5d, 18) = 0x0001;
    p->autoneg = 1;
    lm_copy(p->advertising, p->supported);
    model.phys[12]->regs[0] = 0x1040;
    model.phys[12]->regs[4] = 0x01e1;
    model.phys[12]->regs[9] = 0x0300;
    EXPECT_EQ(p->drv->setup_aneg(p), 0);
    // 0x0001 | 0x0080: the 2.5G bit is added next to a bit that was there before. Removing the
    // mode later brings back 0x0001.
    EXPECT_EQ(model.paged(12, 0xa5d, 18), 0x0081);
    EXPECT_EQ(model.phys[12]->restarts, 1);
    // Unchanged: no restart.
    EXPECT_EQ(p->drv->setup_aneg(p), 0);
    EXPECT_EQ(model.phys[12]->restarts, 1);
    lm_clear(LM_2500T_FULL, p->advertising);
    EXPECT_EQ(p->drv->setup_aneg(p), 0);
    EXPECT_EQ(model.paged(12, 0xa5d, 18), 0x0001);
    // The count is cumulative: 1 for adding 2.5G, still 1 for the unchanged call, 2 for taking it
    // away.
    EXPECT_EQ(model.phys[12]->restarts, 2);

    // The partner's abilities in the vendor register: 0x0820 stands for 2.5G and 10G, without 5G.
    model.paged(12, 0xa5d, 19) = 0x0820;
    model.phys[12]->regs[5] = 0x45e1;
    p->link = 0;
    EXPECT_EQ(p->drv->update_status(p), 0);
    EXPECT_TRUE(lm_test(LM_2500T_FULL, p->partner_adv));
    EXPECT_TRUE(lm_test(LM_10GT_FULL, p->partner_adv));
    EXPECT_FALSE(lm_test(LM_5000T_FULL, p->partner_adv));
    EXPECT_TRUE(p->link);
    // The vendor read is part of update_status, so its failure is returned even though the
    // standard registers can still be read.
    model.faults[{12, 19}] = -EIO;
    EXPECT_EQ(p->drv->update_status(p), -EIO);
}

TEST_F(VendorPhyTest, Lxt970And971Registers)
{
    phy_device* p = bind(13, 0x78100001, [](mdio_model_phy& ph) { ph.regs[19] = 0x00ff; });
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->drv->init_config(p), 0);
    // init_config clears the whole register, whatever it held before.
    EXPECT_EQ(model.reg(13, 19), 0);
    model.log.clear();
    EXPECT_EQ(p->drv->irq_ack(p), 0);
    // Acknowledging takes two reads, status first and then register 18. The fault below hits the
    // first, and its error is the result.
    EXPECT_EQ(model.log, (std::vector<access>{rd(13, 1), rd(13, 18)}));
    model.faults[{13, 1}] = -EIO;
    EXPECT_EQ(p->drv->irq_ack(p), -EIO);
}

TEST_F(VendorPhyTest, Lxt973StrappedForFibreStaysAtHundredFullWithoutAutonegotiation)
{
    // Bit 0 of register 16 marks the fibre strapping. The probe sees it, turns control from 0x1000
    // into 0x2100 (100 full, autonegotiation off) and leaves priv non-null as the mark for later
    // calls.
    phy_device* p = bind(14, 0x00137a11, [](mdio_model_phy& ph) {
        ph.regs[16] = 0x0001;
        ph.regs[0] = 0x1000;
        ph.regs[1] = 0x7809;
    });
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->priv, nullptr);
    EXPECT_EQ(model.reg(14, 0), 0x2100);
    p->autoneg = 1;
    lm_copy(p->advertising, p->supported);
    // Although autonegotiation is requested, the call succeeds without a bus access. The generic
    // code would have switched autonegotiation back on.
    EXPECT_EQ(p->drv->setup_aneg(p), 0);
    EXPECT_TRUE(model.log.empty());
    EXPECT_EQ(model.reg(14, 0), 0x2100);
}

TEST_F(VendorPhyTest, Lxt973OnCopperNegotiatesGenerically)
{
    phy_device* p = bind(15, 0x00137a11, [](mdio_model_phy& ph) {
        ph.regs[16] = 0x0000;
        ph.regs[0] = 0x0000;
        ph.regs[1] = 0x7809;
    });
    ASSERT_NE(p, nullptr);
    // A null priv is what sends setup_aneg down the generic path.
    EXPECT_EQ(p->priv, nullptr);
    EXPECT_EQ(model.reg(15, 0), 0);  // the probe left control alone
    p->autoneg = 1;
    lm_copy(p->advertising, p->supported);
    EXPECT_EQ(p->drv->setup_aneg(p), 0);
    EXPECT_EQ(model.reg(15, 4) & 0x01e0, 0x01e0);
    // 0x1000 enables autonegotiation and 0x0200 restarts it.
    EXPECT_EQ(model.reg(15, 0) & 0x1200, 0x1200);  // restarted

    // Set after binding, since the probe had to succeed there. It is now called a second time by
    // hand to see its error.
    model.faults[{15, 16}] = -EIO;
    EXPECT_EQ(p->drv->probe(p), -EIO);
}

// On this chip a read of an odd register can return the value of the even register before it:
// status answers with control, partner with advertisement. The driver must notice the repeated
// value and read again.
TEST_F(VendorPhyTest, Lxt973a2ReadsPastStaleOddRegisters)
{
    phy_device* p = bind(16, 0x00137a10, [](mdio_model_phy& ph) {
        ph.regs[0] = 0x1000;
        ph.regs[1] = 0x782d;
        ph.regs[4] = 0x0de1;
    });
    ASSERT_NE(p, nullptr);
    ASSERT_STREQ(p->drv->name, "LXT973-A2");
    p->autoneg = 1;

    // Partner bits are matched with our 0x0de1. 0x45e1 leaves 0x0100, 100 full, and 0x0400, pause.
    // 0x4421 has the pause bit too, but the mode is 10 half, so pause stays 0. 0x4000 shares
    // nothing and falls back to 10 half.
    struct {
        const char* what;
        u16 lpa;
        int speed;
        int duplex;
        int pause;
        int asym;
    } cases[] = {
        {"100 full with pause", 0x45e1, 100, PHY_DUPLEX_FULL, 1, 0},
        {"100 half", 0x40a1, 100, PHY_DUPLEX_HALF, 0, 0},
        {"10 full, asymmetric", 0x4841, 10, PHY_DUPLEX_FULL, 0, 1},
        {"10 half, pause not in full duplex", 0x4421, 10, PHY_DUPLEX_HALF, 0, 0},
        {"nothing in common", 0x4000, 10, PHY_DUPLEX_HALF, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        model.phys[16]->regs[5] = c.lpa;
        // The status register answers with control twice, the partner register once with
        // the advertisement.
        model.queued[{16, 1}] = {0x0000, 0x1000, 0x1000};
        // Taken at face value, this stale copy of our own advertisement would make every row
        // resolve to 100 full.
        model.queued[{16, 5}] = {0x0de1};
        // The queued answers are used up before the real registers are seen. Neither 0x0000 nor
        // 0x1000 has the link bit, so the link is up only if the driver reads on to 0x782d.
        EXPECT_EQ(p->drv->update_status(p), 0);
        EXPECT_TRUE(p->link);
        EXPECT_EQ(p->speed, c.speed);
        EXPECT_EQ(p->duplex, c.duplex);
        EXPECT_EQ(p->pause, c.pause);
        EXPECT_EQ(p->asym_pause, c.asym);
        EXPECT_EQ(lm_test(LM_AUTONEG, p->partner_adv), true);
        EXPECT_EQ(lm_test(LM_100TX_FULL, p->partner_adv), (c.lpa & 0x0100) != 0);
        EXPECT_EQ(lm_test(LM_10T_HALF, p->partner_adv), (c.lpa & 0x0020) != 0);
    }

    // A status that stays stale is given up on: the control value's link bit (none) counts.
    model.queued[{16, 1}] = std::deque<uint16_t>(12, 0x1000);
    EXPECT_EQ(p->drv->update_status(p), 0);
    EXPECT_FALSE(p->link);
    // Answers are left over from the twelve, so the number of retries is limited and a stuck chip
    // cannot hold the caller for ever.
    EXPECT_FALSE((model.queued[{16, 1}].empty()));
    // The rest of the stale answers would otherwise reach the forced-mode reads below.
    model.queued.clear();

    // Forced: speed and duplex from control, no partner.
    p->autoneg = 0;
    // 0x2000 selects 100, 0x0040 selects 1000, neither means 10, and 0x0100 is full duplex. The
    // advertisement and partner registers play no part.
    struct {
        u16 bmcr;
        int speed;
        int duplex;
    } forced[] = {{0x2100, 100, PHY_DUPLEX_FULL}, {0x0040, 1000, PHY_DUPLEX_HALF}, {0x0100, 10, PHY_DUPLEX_FULL}};
    for (auto& f : forced) {
        model.phys[16]->regs[0] = f.bmcr;
        EXPECT_EQ(p->drv->update_status(p), 0);
        EXPECT_EQ(p->speed, f.speed) << f.bmcr;
        EXPECT_EQ(p->duplex, f.duplex) << f.bmcr;
        EXPECT_FALSE(lm_test(LM_AUTONEG, p->partner_adv));
    }

    // The control register is needed to recognise stale reads and to decode forced mode, so
    // failing to read it fails the update.
    model.faults[{16, 0}] = -EIO;
    EXPECT_EQ(p->drv->update_status(p), -EIO);
}

}  // namespace
