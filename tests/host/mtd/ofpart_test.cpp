// Device-tree partition tables: "fixed-partitions" below a "partitions" container or directly
// below the flash node, the parse errors, and the obsolete "partitions" property.
#include "mtd_fixture.h"

#include "../of/dt_fixture.h"

namespace varnu::test {
namespace {

// Turns device-tree sources into registered partitions and compares the outcome with the text of
// /proc/mtd. parse compiles a tree, makes it live, ties a new flash to its /flash node and
// registers it; the last test takes the same steps by hand because it has to name a parser. Every
// test must set chip, since TearDown unregisters it.
struct OfPart : MtdTest {
    ram_flash* chip;
    void TearDown() override
    {
        // The partitions keep pointers to nodes of the tree, so they have to go before the tree is
        // freed.
        EXPECT_EQ(mtd_device_unregister(&chip->mtd), 0);
        dt_test::reset_live_tree();
        dt_test::free_trees();
        MtdTest::TearDown();
    }
    // Registers a 1 MiB flash for /flash of the tree and lists its partitions.
    std::string parse(const char* tree)
    {
        dt_test::make_live_tree(dt_test::compile_dts(tree));
        chip = flash("chip", 0x100000);
        // The node must be set before registration, because that call is what reads the partitions
        // from it.
        chip->mtd.device.of_node = of_find_node_by_path("/flash");
        EXPECT_NE(chip->mtd.device.of_node, nullptr);
        // No parser names and no fallback table are given, so a tree that yields nothing shows up
        // as one device of the full size.
        EXPECT_EQ(mtd_device_parse_register(&chip->mtd, nullptr, nullptr, nullptr, 0), 0);
        return proc_mtd();
    }
};

TEST_F(OfPart, AFixedPartitionsContainerNamesItsChildrenByLabel)
{
    // The middle child has no label, so its name is the node name without the unit address. The
    // read-only property clears the writable flag, whereas lock leaves it set.
    EXPECT_EQ(parse(R"(/ { #address-cells = <1>; #size-cells = <1>;
        flash { partitions { compatible = "fixed-partitions"; #address-cells = <1>; #size-cells = <1>;
            boot@0 { label = "u-boot"; reg = <0 0x40000>; read-only; };
            firmware@40000 { reg = <0x40000 0x80000>; };
            cfg@c0000 { label = "config"; reg = <0xc0000 0x40000>; lock; };
        }; }; };)"),
              "dev:    size   erasesize  name\n"
              "mtd0: 00040000 00010000 \"u-boot\"\n"
              "mtd1: 00080000 00010000 \"firmware\"\n"
              "mtd2: 00040000 00010000 \"config\"\n");
    EXPECT_TRUE(logged("3 fixed-partitions partitions found on MTD device chip"));
    EXPECT_FALSE(by_name("u-boot")->flags & MTD_WRITEABLE);
    EXPECT_TRUE(by_name("config")->flags & MTD_WRITEABLE);
    EXPECT_EQ(by_name("config")->device.of_node, of_find_node_by_path("/flash/partitions/cfg@c0000"));
}

TEST_F(OfPart, AContainerOfAnotherCompatibleIsLeftToItsParser)
{
    // The child would make a valid partition, so the single full-size device shows that the
    // container's compatible decides, not its contents.
    EXPECT_EQ(parse(R"(/ { #address-cells = <1>; #size-cells = <1>;
        flash { partitions { compatible = "some,other-table"; #address-cells = <1>; #size-cells = <1>;
            a@0 { reg = <0 0x40000>; }; }; }; };)"),
              "dev:    size   erasesize  name\n"
              "mtd0: 00100000 00010000 \"chip\"\n");
}

TEST_F(OfPart, OldLayoutSkipsNodesThatAreNoPartitions)
{
    // gadget is passed over for its compatible and noreg for its missing reg. Neither stops the
    // scan, and b still gets the next number without a gap.
    EXPECT_EQ(parse(R"(/ { #address-cells = <1>; #size-cells = <1>;
        flash { #address-cells = <1>; #size-cells = <1>;
            a@0 { reg = <0 0x10000>; };
            gadget { compatible = "vendor,thing"; reg = <0 1>; };
            noreg { };
            b@10000 { reg = <0x10000 0x10000>; };
        }; };)"),
              "dev:    size   erasesize  name\n"
              "mtd0: 00010000 00010000 \"a\"\n"
              "mtd1: 00010000 00010000 \"b\"\n");
}

TEST_F(OfPart, AMalformedDedicatedTableFallsBackToTheWholeDevice)
{
    // The first child is well formed, yet it is not kept: one bad child drops the whole table.
    // Registration still returns 0 and the flash stays reachable as one device.
    EXPECT_EQ(parse(R"(/ { #address-cells = <1>; #size-cells = <1>;
        flash { partitions { compatible = "fixed-partitions"; #address-cells = <1>; #size-cells = <1>;
            a@0 { reg = <0 0x10000>; };
            b { label = "noreg"; }; }; }; };)"),
              "dev:    size   erasesize  name\n"
              "mtd0: 00100000 00010000 \"chip\"\n");
    EXPECT_TRUE(logged("chip: error parsing ofpart partition /flash/partitions/b (/flash)"));
}

TEST_F(OfPart, TheObsoleteBindingPairsOffsetsWithLengths)
{
    // The four cells are two offset and length pairs. The lowest bit of a length marks the
    // partition read-only and is not part of the size, so 0x20001 means 0x20000 bytes, read-only.
    // There is one name for two pairs, hence "unnamed" for the second.
    dt_test::make_live_tree(dt_test::compile_dts(R"(/ { flash {
        partitions = <0 0x20000 0x20000 0x20001>;
        partition-names = "boot"; }; };)"));
    chip = flash("chip", 0x100000);
    chip->mtd.device.of_node = of_find_node_by_path("/flash");
    const char* const types[] = {"ofoldpart", nullptr};
    ASSERT_EQ(mtd_device_parse_register(&chip->mtd, types, nullptr, nullptr, 0), 0);
    EXPECT_TRUE(logged("Device tree uses obsolete partition map binding: /flash"));
    EXPECT_EQ(proc_mtd(), "dev:    size   erasesize  name\n"
                          "mtd0: 00020000 00010000 \"boot\"\n"
                          "mtd1: 00020000 00010000 \"unnamed\"\n");
    EXPECT_FALSE(by_name("unnamed")->flags & MTD_WRITEABLE);
    EXPECT_TRUE(by_name("boot")->flags & MTD_WRITEABLE);
}

}  // namespace
}  // namespace varnu::test
