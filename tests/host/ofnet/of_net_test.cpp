// What an Ethernet driver reads from its node: the MAC address from a flash partition, the
// address properties or the NVMEM cell, and the PHY interface mode.
#include "../mtd/mtd_fixture.h"
#include "../of/dt_fixture.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <host_alloc.h>
#include <host_sysfs.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/nvmem-consumer.h>
#include <varnu/nvmem-provider.h>
#include <varnu/of.h>
#include <varnu/of_net.h>
#include <varnu/phy.h>
#include <varnu/platform_device.h>
#include <varnu/slab.h>

using namespace varnu;
using namespace varnu::test;

namespace {

using mac = std::vector<u8>;

// The fixture registers two flashes in RAM, and each test loads a tree whose "eth" node is under
// test. A lookup may add a property to that node in memory of its own, apart from the blob's
// block. The two lists tell such properties from the blob's, so that only the added ones are freed
// one by one.
class OfNetTest : public MtdTest {
protected:
    ram_flash* factory = nullptr;
    ram_flash* art = nullptr;
    std::vector<of_property*> blob_props;
    std::vector<of_property*> attached;

    void SetUp() override
    {
        // The base fixture is set up first and taken down last, since the flashes are made through
        // it.
        MtdTest::SetUp();
        factory = flash("factory", 0x10000);
        art = flash("art", 0x10000);
        // No partition table is passed, so each flash is registered whole, under the name the tree
        // refers to.
        ASSERT_EQ(mtd_device_register(&factory->mtd, nullptr, 0), 0);
        ASSERT_EQ(mtd_device_register(&art->mtd, nullptr, 0), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(mtd_device_unregister(&factory->mtd), 0);
        EXPECT_EQ(mtd_device_unregister(&art->mtd), 0);
        forget_tree();
        MtdTest::TearDown();
    }
    // The flash partitions (one found by its label, one by its node name) and an "eth" node
    // with `props`.
    of_node* load(const std::string& props, const std::string& other_nodes = "")
    {
        // The properties go as text into the "eth" node and any further nodes beside it, so both
        // may use the labels of the flash partitions. "nothing" is the label of no flash made
        // here.
        dt_test::make_live_tree(dt_test::compile_dts(R"(/ {
            flash {
                fac: partition@0 { label = "factory"; reg = <0 0x10000>; };
                artp: art { reg = <0x10000 0x10000>; };
                nomtd: partition@20000 { label = "nothing"; };
            };
            eth { )" + props + R"( };
        )" + other_nodes + R"(
        };)"));
        // This runs once the tree is there and gives its nodes their place in sysfs, which the
        // sysfs test reads.
        of_core_init();
        of_node* eth = of_find_node_by_path("/eth");
        // The blob's own properties are noted before any lookup can add one. If the node is
        // missing the list stays empty and the caller gets null.
        for (of_property* pp = eth ? eth->properties : nullptr; pp; pp = pp->next)
            blob_props.push_back(pp);
        return eth;
    }
    // The boot tree is never freed in the kernel; a test's is, with the properties the
    // lookup attached to it.
    void forget_tree()
    {
        // Added properties are those not noted by load. They must be collected while the node can
        // still be reached. A second call, as from TearDown after a test has cleaned up, finds no
        // root and frees nothing.
        if (of_node* eth = of_root ? of_find_node_by_path("/eth") : nullptr) {
            for (of_property* pp = eth->properties; pp; pp = pp->next)
                if (std::find(blob_props.begin(), blob_props.end(), pp) == blob_props.end())
                    attached.push_back(pp);
        }
        // The tree goes first because it still links the collected properties; freeing them before
        // would leave it with dangling links.
        dt_test::reset_live_tree();
        for (of_property* pp : attached) {
            // The value, the name and the record are three separate allocations. The record goes
            // last, as it holds the pointers to the other two.
            kfree(pp->value);
            kfree(pp->name);
            kfree(pp);
        }
        attached.clear();
        blob_props.clear();
    }
    static mac bytes(const void* p) { return mac(static_cast<const u8*>(p), static_cast<const u8*>(p) + 6); }
    // Writes straight into the memory behind the flash, with no erase or MTD call.
    static void put(ram_flash* rf, u32 offset, const mac& m) { memcpy(rf->mem + offset, m.data(), m.size()); }
};

TEST_F(OfNetTest, MacAddressSourcesInOrder)
{
    const mac flash_mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0xff};
    // The flash address comes first, then mac-address, local-mac-address and address. The
    // increment changes a single byte modulo 256: 0xff + 1 gives 0x00 and the 0x44 before it
    // stays; on byte 2, 0x22 + 0x1e0 = 0x202 gives 0x02. An offset of 0xfffe would need bytes up
    // to 0x10003 in a flash of 0x10000. An address of zeros, or one with the lowest bit of its
    // first byte set, which marks a group, is passed over.
    struct {
        const char* what;
        std::string props;
        mac in_flash;
        mac want;
        bool from_flash;  // the result became the node's "mac-address"
    } cases[] = {
        {"flash, last byte plus one without carry", "mtd-mac-address = <&fac 0x2e>; mtd-mac-address-increment = <1>;",
         flash_mac, {0x00, 0x11, 0x22, 0x33, 0x44, 0x00}, true},
        {"flash, no increment", "mtd-mac-address = <&fac 0x2e>;", flash_mac, flash_mac, true},
        {"flash found by node name", "mtd-mac-address = <&artp 0x2e>;", flash_mac, flash_mac, true},
        {"chosen byte, increment modulo 256", "mtd-mac-address = <&fac 0x2e>; mtd-mac-address-increment-byte = <2>;"
         "mtd-mac-address-increment = <0x1e0>;", flash_mac, {0x00, 0x11, 0x02, 0x33, 0x44, 0xff}, true},
        {"increment byte 6 falls back", "mtd-mac-address = <&fac 0x2e>; mtd-mac-address-increment-byte = <6>;"
         "mac-address = [02 00 00 00 00 06];", flash_mac, {0x02, 0, 0, 0, 0, 0x06}, false},
        {"all-zero flash address", "mtd-mac-address = <&fac 0x2e>; local-mac-address = [02 00 00 00 00 07];",
         {0, 0, 0, 0, 0, 0}, {0x02, 0, 0, 0, 0, 0x07}, false},
        {"group bit in flash", "mtd-mac-address = <&fac 0x2e>; address = [02 00 00 00 00 08];",
         {0x01, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x02, 0, 0, 0, 0, 0x08}, false},
        {"usable mac-address overwritten in place", "mtd-mac-address = <&fac 0x2e>; mac-address = [02 00 00 00 00 09];",
         flash_mac, flash_mac, true},
        {"unusable mac-address blocks the flash address",
         "mtd-mac-address = <&fac 0x2e>; mac-address = [00 00 00 00 00 00]; local-mac-address = [02 00 00 00 00 0a];",
         flash_mac, {0x02, 0, 0, 0, 0, 0x0a}, false},
        {"one cell", "mtd-mac-address = <&fac>; mac-address = [02 00 00 00 00 0b];", flash_mac,
         {0x02, 0, 0, 0, 0, 0x0b}, false},
        {"three cells", "mtd-mac-address = <&fac 0x2e 0>; mac-address = [02 00 00 00 00 0c];", flash_mac,
         {0x02, 0, 0, 0, 0, 0x0c}, false},
        {"phandle 0", "mtd-mac-address = <0 0x2e>; mac-address = [02 00 00 00 00 0d];", flash_mac,
         {0x02, 0, 0, 0, 0, 0x0d}, false},
        {"no such flash", "mtd-mac-address = <&nomtd 0x2e>; mac-address = [02 00 00 00 00 0e];", flash_mac,
         {0x02, 0, 0, 0, 0, 0x0e}, false},
        {"offset past the flash", "mtd-mac-address = <&fac 0xfffe>; mac-address = [02 00 00 00 00 0f];", flash_mac,
         {0x02, 0, 0, 0, 0, 0x0f}, false},
        {"short mac-address skipped", "mac-address = [02 00 00 00 00]; local-mac-address = [02 00 00 00 00 10];",
         flash_mac, {0x02, 0, 0, 0, 0, 0x10}, false},
    };
    for (const auto& c : cases) {
        // Both flashes are filled with 0xff and given the row's address, so a row depends neither
        // on the one before nor on which flash its reference names.
        memset(factory->mem, 0xff, 0x10000);
        put(factory, 0x2e, c.in_flash);
        memset(art->mem, 0xff, 0x10000);
        put(art, 0x2e, c.in_flash);
        of_node* eth = load(c.props);
        ASSERT_NE(eth, nullptr) << c.what;
        const void* got = of_get_mac_address(eth);
        ASSERT_FALSE(IS_ERR(got)) << c.what << ": " << PTR_ERR(got);
        EXPECT_EQ(bytes(got), c.want) << c.what;
        int len = 0;
        // The node is read again after the lookup, because a flash address that was used must now
        // be its "mac-address".
        const void* prop = of_get_property(eth, "mac-address", &len);
        if (c.from_flash) {
            // The tree now holds the address in use, and the next lookup finds the same value.
            EXPECT_EQ(prop, got) << c.what;
            EXPECT_EQ(len, 6) << c.what;
            // The second lookup must not add the increment to a result that already has it: the
            // first row ends in 0x00 again, not 0x01.
            EXPECT_EQ(bytes(of_get_mac_address(eth)), c.want) << c.what;
        } else if (prop && len == 6) {
            EXPECT_NE(bytes(prop), c.in_flash) << c.what;  // the flash address went nowhere
        }
        forget_tree();
    }
}

TEST_F(OfNetTest, FlashAddressIsPublishedInSysfs)
{
    put(factory, 0x2e, {0x00, 0x04, 0x9f, 0x01, 0x02, 0x03});
    of_node* eth = load("mtd-mac-address = <&fac 0x2e>;");
    ASSERT_FALSE(IS_ERR(of_get_mac_address(eth)));
    kernfs_node* base = sysfs_lookup(of_kset->kobj.sd, "base");
    // The node's files lie below "base" at their path in the tree, and the new property must have
    // a file there like the others.
    kernfs_node* kn = base ? sysfs_lookup(base, "eth/mac-address") : nullptr;
    ASSERT_NE(kn, nullptr);
    // The buffer is larger than the address, so the read itself must stop after 6 bytes.
    char buf[16];
    varnu::ssize_t n = sysfs_node_bin(kn)->read(nullptr, sysfs_node_kobj(kn), sysfs_node_bin(kn), buf, 0, sizeof(buf));
    // The address begins with a zero byte, so the expected string needs its length given. A
    // negative result is turned into length 0 instead of a huge unsigned one.
    EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), std::string("\x00\x04\x9f\x01\x02\x03", 6));
}

TEST_F(OfNetTest, FailedPublishingFreesItsCopiesAndFallsBack)
{
    put(factory, 0x2e, {0x00, 0x04, 0x9f, 0x01, 0x02, 0x03});
    of_node* eth = load("mtd-mac-address = <&fac 0x2e>; local-mac-address = [02 00 00 00 00 01];");
    // The count is taken after the tree is loaded, so a difference later can only come from the
    // lookup.
    long live = host::alloc_live;
    host::alloc_fail_after = 1;  // the property record, then not its name
    const void* got = of_get_mac_address(eth);
    // Failing is switched off before the checks, as a fatal one would leave the test with it still
    // on.
    host::alloc_fail_after = -1;
    ASSERT_FALSE(IS_ERR(got));
    EXPECT_EQ(bytes(got), (mac{0x02, 0, 0, 0, 0, 0x01}));
    // The record that was allocated before the failure has been freed, and the lookup has gone on
    // to local-mac-address.
    EXPECT_EQ(host::alloc_live, live);
    EXPECT_EQ(of_find_property(eth, "mac-address", nullptr), nullptr);
}

TEST_F(OfNetTest, PropertyLinkedDespiteItsFileFailingStaysInTheTree)
{
    put(factory, 0x2e, {0x00, 0x04, 0x9f, 0x01, 0x02, 0x03});
    of_node* eth = load("mtd-mac-address = <&fac 0x2e>; local-mac-address = [02 00 00 00 00 01];");
    host::alloc_fail_after = 3;  // record, name and value; then the sysfs file's name fails
    // Here the failure comes after the property is linked into the node. It can no longer be
    // freed, so the lookup counts as a success and returns the flash address, not the local one.
    const void* got = of_get_mac_address(eth);
    host::alloc_fail_after = -1;
    ASSERT_FALSE(IS_ERR(got));
    EXPECT_EQ(bytes(got), (mac{0x00, 0x04, 0x9f, 0x01, 0x02, 0x03}));
    // The linked property is still whole: its value is what the lookup returned.
    EXPECT_EQ(of_get_property(eth, "mac-address", nullptr), got);
}

TEST_F(OfNetTest, NoSourceAtAllIsNoDevice)
{
    // The only address is all zeros and so not usable. No platform device belongs to the node
    // either, so there is no NVMEM cell to ask for, and the result is -ENODEV.
    of_node* eth = load("mac-address = [00 00 00 00 00 00];");
    EXPECT_EQ(PTR_ERR(of_get_mac_address(eth)), -ENODEV);
}

// A driver asks for its device's address: the node's when it has a usable one; otherwise the
// platform's, which this board does not have.
TEST_F(OfNetTest, DriverAddressFromTheNodeOrNone)
{
    // The second row has a group address, the third a good one that the device has no link to.
    // Where an error is expected, the wanted address is left empty and not compared.
    struct {
        const char* what;
        std::string props;
        bool with_node;
        int result;
        mac want;
    } const cases[] = {
        {"the node's address", "local-mac-address = [02 00 00 00 00 21];", true, 0, {0x02, 0, 0, 0, 0, 0x21}},
        {"a node without a usable address", "mac-address = [01 00 00 00 00 22];", true, -ENODEV, {}},
        {"a device without a node", "local-mac-address = [02 00 00 00 00 23];", false, -ENODEV, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        of_node* eth = load(c.props);
        ASSERT_NE(eth, nullptr);
        // A zeroed device that is not registered is enough, as only its node link is set.
        device dev{};
        dev.of_node = c.with_node ? eth : nullptr;
        // The fill value shows whether the buffer was written: on an error the six bytes must
        // still be 0xee.
        mac got(6, 0xee);
        EXPECT_EQ(eth_platform_get_mac_address(&dev, got.data()), c.result);
        EXPECT_EQ(got, c.result ? mac(6, 0xee) : c.want) << "written only on success";
        forget_tree();
    }
}

// The contents are global because the read callback below does not use its context argument.
u8 eeprom_bytes[16];

int eeprom_read(void*, unsigned offset, void* val, size_t n)
{
    // The offset is tested first, so the unsigned subtraction cannot wrap. At offset 8 there are 8
    // bytes left: a read of 8 passes, one of 9 gives -EIO.
    if (offset > sizeof(eeprom_bytes) || n > sizeof(eeprom_bytes) - offset)
        return -EIO;
    memcpy(val, eeprom_bytes + offset, n);
    return 0;
}

TEST_F(OfNetTest, NvmemCellOfThePlatformDeviceComesLast)
{
    // The bus stays registered after the test, so a static flag keeps a repeated run in the same
    // process from registering it again.
    static bool nvmem_bus;
    if (!nvmem_bus) {
        ASSERT_EQ(bus_register(&nvmem_bus_type), 0);
        nvmem_bus = true;
    }
    // A result of 0 means the cell's address is expected, 1 that of the "address" property, and a
    // negative number that error. A cell must hold exactly the six bytes of a usable address, and
    // its name must be "mac-address".
    struct {
        const char* what;
        const char* eth;
        mac in_cell;
        int rc;
    } cases[] = {
        {"the cell", R"(nvmem-cells = <&mac>; nvmem-cell-names = "mac-address";)", {0x00, 0x04, 0x9f, 1, 2, 3}, 0},
        {"properties first", R"(nvmem-cells = <&mac>; nvmem-cell-names = "mac-address"; address = [02 00 00 00 00 05];)",
         {0x00, 0x04, 0x9f, 1, 2, 3}, 1},
        {"a group address in the cell", R"(nvmem-cells = <&mac>; nvmem-cell-names = "mac-address";)",
         {0x01, 0x04, 0x9f, 1, 2, 3}, -EINVAL},
        {"a cell of four bytes", R"(nvmem-cells = <&serial>; nvmem-cell-names = "mac-address";)",
         {0x00, 0x04, 0x9f, 1, 2, 3}, -EINVAL},
        {"no cell of that name", R"(nvmem-cells = <&mac>; nvmem-cell-names = "serial";)", {0x00, 0x04, 0x9f, 1, 2, 3},
         -ENOENT},
    };
    for (const auto& c : cases) {
        of_node* eth = load(c.eth, R"(eeprom {
            #address-cells = <1>; #size-cells = <1>;
            mac: mac@0 { reg = <0 6>; };
            serial: serial@8 { reg = <8 4>; };
        };)");
        // The "mac" cell covers bytes 0 to 5 of the memory and "serial" bytes 8 to 11, so only the
        // first holds the row's address.
        memcpy(eeprom_bytes, c.in_cell.data(), 6);
        device* parent = root_device_register("eeprom-parent");
        ASSERT_FALSE(IS_ERR(parent));
        // The cells are children of this node, so the parent is given it before the memory is
        // registered.
        parent->of_node = of_find_node_by_path("/eeprom");
        nvmem_config cfg = {};
        cfg.dev = parent;
        cfg.name = "eeprom";
        cfg.id = -1;
        cfg.reg_read = eeprom_read;
        cfg.size = int(sizeof(eeprom_bytes));
        nvmem_device* nvmem = nvmem_register(&cfg);
        ASSERT_FALSE(IS_ERR(nvmem)) << test_log;
        // The lookup is given only a node, so a platform device with that node must be registered
        // for it to find. The node is set before the device is added.
        platform_device* pdev = platform_device_alloc("eth-test", -1);
        pdev->dev.of_node = eth;
        ASSERT_EQ(platform_device_add(pdev), 0);

        const void* got = of_get_mac_address(eth);
        if (c.rc == 0) {
            ASSERT_FALSE(IS_ERR(got)) << c.what << ": " << PTR_ERR(got);
            EXPECT_EQ(bytes(got), c.in_cell) << c.what;
        } else if (c.rc == 1) {
            ASSERT_FALSE(IS_ERR(got)) << c.what;
            // A usable property ends the search before the cell is read, although the cell holds a
            // good address too.
            EXPECT_EQ(bytes(got), (mac{0x02, 0, 0, 0, 0, 0x05})) << c.what;
        } else {
            EXPECT_EQ(PTR_ERR(got), c.rc) << c.what;
        }
        // The copy is the device's: it goes with the device.
        platform_device_unregister(pdev);
        // The memory goes before its parent device, and the tree last, since the devices point at
        // its nodes.
        nvmem_unregister(nvmem);
        root_device_unregister(parent);
        forget_tree();
    }
}

TEST_F(OfNetTest, PhyModeNamesIgnoringCase)
{
    // A name must match in full, whatever its case: "rgmii-idx" is unknown, though it begins with
    // a known one. "phy-mode" is read first, and "phy-connection-type" only counts if the first
    // gives no string. The four bytes of 0x61626364 have no NUL and so are no string. With no
    // second property, the error is that of the absent one, -EINVAL; an unknown name gives
    // -ENODEV.
    struct {
        const char* props;
        int want;
    } cases[] = {
        {R"(phy-mode = "RGMII-ID";)", PHY_IF_RGMII_ID},
        {R"(phy-mode = "rgmii-id";)", PHY_IF_RGMII_ID},
        {R"(phy-mode = "Sgmii"; phy-connection-type = "mii";)", PHY_IF_SGMII},
        {R"(phy-connection-type = "10GBASE-KR";)", PHY_IF_10GKR},
        {R"(phy-mode = "";)", PHY_IF_NA},
        {R"(phy-mode = "rgmii-idx";)", -ENODEV},
        {R"(phy-mode = "usxgmii";)", -ENODEV},  // not a name of the table
        {"phy-mode = <0x61626364>;", -EINVAL},  // no string: the second name's reading error
        {R"(phy-mode = <0x61626364>; phy-connection-type = "rmii";)", PHY_IF_RMII},
        {"", -EINVAL},
    };
    for (const auto& c : cases) {
        of_node* eth = load(c.props);
        EXPECT_EQ(of_get_phy_mode(eth), c.want) << c.props;
        forget_tree();
    }
    // The table and the PHY layer name every mode alike.
    for (int i = 0; i < PHY_MODES_COUNT; i++)
        EXPECT_STREQ(phy_modes[i], phy_iface_name(phy_iface(i))) << i;
}

}  // namespace
