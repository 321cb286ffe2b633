// Interrupt specifiers of tree nodes: interrupt parents, "interrupts-extended", nexus maps
// with masks, the mapping to numbers through the controller's domain, and interrupt resources.
#include <gtest/gtest.h>

#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/irqdomain.h>
#include <varnu/of_irq.h>

#include "dt_fixture.h"
#include "irq_domain_fixture.h"

namespace {

using namespace varnu;
using dt_test::compile_dts;
using dt_test::log_capture;

// Compiles small device trees, makes one the live tree, and checks how interrupt specifiers in it
// resolve. A lookup has two stages: parsing turns a node and an index into a controller node plus
// argument cells, and mapping turns that pair into an interrupt number, which needs a domain on
// the controller. Parsing tests need the tree alone; mapping tests also call add_irq_domain. The
// live tree and the domain list outlive a single test, so the fixture clears both after each one.
struct of_irq : ::testing::Test {
    void TearDown() override
    {
        // Domains go first, because they were made on nodes of the live tree that the next call
        // takes away.
        dt_test::remove_irq_domains();
        dt_test::reset_live_tree();
    }
    static of_node* node(const char* path)
    {
        of_node* np = of_find_node_by_path(path);
        // Not ASSERT_NE: the fatal form returns without a value, which a function returning a
        // pointer can't do. The failure is recorded and the caller still gets the null.
        EXPECT_NE(np, nullptr) << path;
        return np;
    }
};

// A key in the PCI map is four cells, three of unit address and one of pin; then come the parent's
// phandle and a specifier of that parent's length. An entry for pic takes 4 + 1 + 2 = 7 cells, one
// for pic2 takes 6. The mask 0xf800 keeps the device number, so 0x8b00 (device 0x11, function 3)
// becomes 0x8800 and matches the entries of device 0x11.
const char* const tree = R"(
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    interrupt-parent = <&pic>;
    pic: pic@40000 {
        interrupt-controller;
        #address-cells = <0>;
        #interrupt-cells = <2>;
        reg = <0x40000 0x1000>;
    };
    pic2: pic@50000 {
        interrupt-controller;
        #interrupt-cells = <1>;
        reg = <0x50000 0x1000>;
    };
    uart@4500 {
        reg = <0x4500 0x100>;
        interrupts = <42 2 43 4>;
        interrupt-names = "rx", "tx";
    };
    both@1 {
        reg = <0x1 0x1>;
        interrupts = <10 1>;
        interrupts-extended = <&pic2 7>, <&pic 11 8>;
    };
    wrong@2 {
        reg = <0x2 0x1>;
        interrupt-parent = <&pic2>;
        interrupts = <5 6>;
    };
    group {
        interrupt-parent = <&pic2>;
        #interrupt-cells = <1>;
        leaf { interrupts = <3>; };
    };
    pci@e0008000 {
        device_type = "pci";
        #address-cells = <3>;
        #size-cells = <2>;
        #interrupt-cells = <1>;
        reg = <0xe0008000 0x1000>;
        interrupt-map-mask = <0xf800 0x0 0x0 0x7>;
        interrupt-map = <
            0x8800 0x0 0x0 0x1 &pic 0x2 0x1
            0x8800 0x0 0x0 0x2 &pic 0x3 0x1
            0x8800 0x0 0x0 0x3 &pic2 0x9
            0x9000 0x0 0x0 0x1 &pic 0x3 0x1
            0xa000 0x0 0x0 0x1 &pic2 0x4
        >;
        slot@11 { reg = <0x8800 0 0 0 0>; interrupts = <2>; };
        func@11,3 { reg = <0x8b00 0 0 0 0>; interrupts = <1>; };
        slot@13 { reg = <0x9800 0 0 0 0>; interrupts = <1>; };
        pin3@11 { reg = <0x8800 0 0 0 0>; interrupts = <3>; };
        slot@14 { reg = <0xa000 0 0 0 0>; interrupts = <1>; };
        noreg { interrupts = <1>; };
    };
};)";

TEST_F(of_irq, interrupts_are_read_by_index_through_the_parent)
{
    dt_test::make_live_tree(compile_dts(tree));
    of_node* uart = node("/uart@4500");
    EXPECT_EQ(of_irq_find_parent(uart), node("/pic@40000"));
    // group names pic2 as its own parent but has #interrupt-cells itself, so the walk up from leaf
    // ends there.
    EXPECT_EQ(of_irq_find_parent(node("/group/leaf")), node("/group"));  // the nearest with cells
    of_phandle_args args;
    // pic takes two cells per specifier, so index 1 starts at cell 2 of <42 2 43 4> and yields 43
    // and 4.
    ASSERT_EQ(of_irq_parse_one(uart, 1, &args), 0);
    EXPECT_EQ(args.np, node("/pic@40000"));
    ASSERT_EQ(args.args_count, 2);
    EXPECT_EQ(args.args[0], 43u);
    EXPECT_EQ(args.args[1], 4u);
    EXPECT_NE(of_irq_parse_one(uart, 2, &args), 0);
    EXPECT_EQ(of_irq_count(uart), 2);
    EXPECT_EQ(of_irq_count(node("/pic@50000")), 0);
}

// An index far past the end is past the end, even where index x specifier size reaches 2^32
// and would wrap round to the first entry.
TEST_F(of_irq, an_index_past_the_end_never_wraps_to_the_first_entry)
{
    dt_test::make_live_tree(compile_dts(R"(/ {
        wide: wide-pic { interrupt-controller; #address-cells = <0>; #interrupt-cells = <16>; };
        dev {
            interrupt-parent = <&wide>;
            interrupts = <1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16>;
        };
    };)"));
    of_phandle_args args;
    ASSERT_EQ(of_irq_parse_one(node("/dev"), 0, &args), 0);
    EXPECT_EQ(args.args[15], 16u);
    EXPECT_NE(of_irq_parse_one(node("/dev"), 1, &args), 0);
    EXPECT_NE(of_irq_parse_one(node("/dev"), 0x10000000, &args), 0);
}

TEST_F(of_irq, extended_entries_win_over_interrupts)
{
    dt_test::make_live_tree(compile_dts(tree));
    of_phandle_args args;
    // Entries differ in length: <&pic2 7> takes two cells and <&pic 11 8> three, so entry 1 is
    // found only by way of pic2's cell count. Source 10 from "interrupts" must not appear.
    ASSERT_EQ(of_irq_parse_one(node("/both@1"), 0, &args), 0);
    EXPECT_EQ(args.np, node("/pic@50000"));
    ASSERT_EQ(args.args_count, 1);
    EXPECT_EQ(args.args[0], 7u);
    ASSERT_EQ(of_irq_parse_one(node("/both@1"), 1, &args), 0);
    EXPECT_EQ(args.np, node("/pic@40000"));
    EXPECT_EQ(args.args[0], 11u);
    EXPECT_EQ(of_irq_count(node("/both@1")), 2);
}

TEST_F(of_irq, specifier_of_the_wrong_length_is_invalid)
{
    dt_test::make_live_tree(compile_dts(tree));
    of_phandle_args args = {};
    args.np = node("/pic@50000");
    // pic2 takes one cell per interrupt, so a count of two has to be rejected, not cut down to
    // fit.
    args.args_count = 2;
    EXPECT_EQ(of_irq_parse_raw(nullptr, &args), -EINVAL);
}

// slot@11 asks for pin 2 at 0x8800, which the second entry sends to source 3 of pic. For slot@14
// the four entries before its own take 7 + 7 + 6 + 7 = 27 cells, so its entry begins at cell 27
// and a fixed stride would miss it.
TEST_F(of_irq, nexus_map_matches_device_and_pin_under_the_mask)
{
    dt_test::make_live_tree(compile_dts(tree));
    // The map's entries change parent (two cells, then one, then two): each entry's length
    // is its own parent's.
    struct {
        const char* path;
        int rc;
        u32 source;
        const char* parent;
    } cases[] = {
        {"/pci@e0008000/slot@11", 0, 3, "/pic@40000"},
        {"/pci@e0008000/func@11,3", 0, 2, "/pic@40000"},  // function bits are masked off
        {"/pci@e0008000/pin3@11", 0, 9, "/pic@50000"},
        {"/pci@e0008000/slot@14", 0, 4, "/pic@50000"},    // after the parent changed twice
        {"/pci@e0008000/slot@13", -EINVAL, 0, nullptr},  // no entry for device 0x13
        {"/pci@e0008000/noreg", -EINVAL, 0, nullptr},    // nothing to match the unit address on
    };
    for (const auto& c : cases) {
        of_phandle_args args;
        ASSERT_EQ(of_irq_parse_one(node(c.path), 0, &args), c.rc) << c.path;
        // Failing rows have no parent path to look up, so only their return code is compared.
        if (c.rc)
            continue;
        EXPECT_EQ(args.np, node(c.parent)) << c.path;
        const bool two_cells = !strcmp(c.parent, "/pic@40000");
        ASSERT_EQ(args.args_count, two_cells ? 2 : 1) << c.path;
        EXPECT_EQ(args.args[0], c.source) << c.path;
        if (two_cells)
            EXPECT_EQ(args.args[1], 1u) << c.path;
    }
}

TEST_F(of_irq, board_tree_pci_slots_route_to_the_mpic)
{
    dt_test::make_live_tree(dt_test::compile_dts_file(dt_test::board_dts_path()));
    // A raw PCI specifier: device 0x12, pin INTC.
    static const u32 unit[3] = {cpu_to_be32(0x9000), 0, 0};
    // Both input and output: it goes in as the bus node with a pin and comes back as the
    // controller with its own specifier. Its cells are in CPU order, while the unit address is
    // passed as big-endian tree cells.
    of_phandle_args args = {};
    args.np = node("/pci@e0008000");
    args.args_count = 1;
    args.args[0] = 3;
    ASSERT_EQ(of_irq_parse_raw(unit, &args), 0);
    EXPECT_STREQ(args.np->full_name, "pic@40000");
    EXPECT_EQ(args.args[0], 1u);
}

TEST_F(of_irq, numbers_wait_for_the_controller_domain)
{
    dt_test::make_live_tree(compile_dts(tree));
    of_node* uart = node("/uart@4500");
    // The specifier parses, but pic has no domain to map it yet. irq_of_parse_and_map returns an
    // unsigned number, so it reports the same failure as 0.
    EXPECT_EQ(of_irq_get(uart, 0), -EPROBE_DEFER);
    EXPECT_EQ(irq_of_parse_and_map(uart, 0), 0u);
    resource r;
    EXPECT_EQ(of_irq_to_resource(uart, 0, &r), -EPROBE_DEFER);

    ASSERT_NE(dt_test::add_irq_domain(node("/pic@40000"), DOMAIN_BUS_WIRED), nullptr);
    int rx = of_irq_get(uart, 0);
    ASSERT_GT(rx, 0);
    EXPECT_EQ(irq_of_parse_and_map(uart, 0), unsigned(rx));  // one number per line
    EXPECT_EQ(of_irq_get_byname(uart, "tx"), of_irq_get(uart, 1));
    EXPECT_NE(of_irq_get(uart, 1), rx);
    EXPECT_EQ(of_irq_get_byname(uart, "err"), -ENODATA);
    EXPECT_EQ(of_irq_get_byname(uart, nullptr), -EINVAL);
    EXPECT_EQ(of_irq_get(uart, 5), -EOVERFLOW);  // the cell read's own error
}

TEST_F(of_irq, resources_carry_the_trigger_and_name)
{
    dt_test::make_live_tree(compile_dts(tree));
    ASSERT_NE(dt_test::add_irq_domain(node("/pic@40000"), DOMAIN_BUS_WIRED), nullptr);
    of_node* uart = node("/uart@4500");
    resource res[3] = {};
    EXPECT_EQ(of_irq_to_resource_table(uart, res, 3), 2);
    // Entry 1 is <43 4>, and its second cell comes through as the trigger bits beside
    // IORESOURCE_IRQ.
    EXPECT_EQ(res[1].flags, IORESOURCE_IRQ | IRQ_TYPE_LEVEL_HIGH);
    EXPECT_EQ(res[1].start, res[1].end);
    EXPECT_EQ(int(res[1].start), of_irq_get(uart, 1));
    EXPECT_STREQ(res[1].name, "tx");
    EXPECT_EQ(res[0].flags, IORESOURCE_IRQ | IRQ_TYPE_EDGE_FALLING);

    // The table stops at the first interrupt without a domain (pic2 has none).
    resource ext[2] = {};
    // pic has a domain by now, but it serves entry 1; entry 0 fails on pic2, so nothing is
    // counted.
    EXPECT_EQ(of_irq_to_resource_table(node("/both@1"), ext, 2), 0);
    ASSERT_NE(dt_test::add_irq_domain(node("/pic@50000"), DOMAIN_BUS_ANY), nullptr);
    EXPECT_EQ(of_irq_to_resource_table(node("/both@1"), ext, 2), 2);
    EXPECT_STREQ(ext[0].name, "both@1");
}

TEST_F(of_irq, loops_and_malformed_maps_end_with_an_error)
{
    dt_test::make_live_tree(compile_dts(R"(/ {
        #address-cells = <1>;
        #size-cells = <1>;
        a: a { interrupt-parent = <&b>; };
        b: b { interrupt-parent = <&a>; };
        loopy { interrupt-parent = <&a>; interrupts = <1>; };
        nexus: nexus {
            #address-cells = <0>;
            #interrupt-cells = <1>;
            interrupt-map = <1 &nexus 1>;
            dev { interrupt-parent = <&nexus>; interrupts = <1>; };
        };
        short {
            #address-cells = <1>;
            #interrupt-cells = <1>;
            interrupt-map-mask = <0xffffffff>;
            interrupt-map = <0 1 &nexus 1>;
            dev { reg = <0 1>; interrupts = <1>; };
        };
    };)"));
    of_phandle_args args;
    // Neither a nor b has #interrupt-cells, so the walk goes from one to the other and back, and
    // has to give up instead of circling.
    EXPECT_EQ(of_irq_find_parent(node("/loopy")), nullptr);
    EXPECT_EQ(of_irq_parse_one(node("/loopy"), 0, &args), -EINVAL);
    // Pin 1 maps to pin 1 of the same nexus, so following the map makes no progress.
    EXPECT_EQ(of_irq_parse_one(node("/nexus/dev"), 0, &args), -EINVAL);  // a map naming itself
    // The key is one address cell plus one pin cell, but the mask holds a single cell.
    EXPECT_EQ(of_irq_parse_one(node("/short/dev"), 0, &args), -EINVAL);  // mask shorter than key
}

TEST_F(of_irq, msi_parents_by_token_and_cell_count)
{
    dt_test::make_live_tree(compile_dts(R"(/ {
        plain: msi@1 { msi-controller; };
        celled: msi@2 { msi-controller; #msi-cells = <1>; };
        a { msi-parent = <&plain>; };
        b { msi-parent = <&celled 5>; };
        c { };
    };)"));
    irq_domain* plain = dt_test::add_irq_domain(node("/msi@1"), DOMAIN_BUS_PLATFORM_MSI);
    irq_domain* celled = dt_test::add_irq_domain(node("/msi@2"), DOMAIN_BUS_PLATFORM_MSI);
    // Fatal, because a null domain would equal the null of a failed lookup and let the comparisons
    // below pass.
    ASSERT_TRUE(plain && celled);
    EXPECT_EQ(of_msi_parent_domain(nullptr, node("/a"), DOMAIN_BUS_PLATFORM_MSI), plain);
    // The node is the right one, but its domain was added under another bus token.
    EXPECT_EQ(of_msi_parent_domain(nullptr, node("/a"), DOMAIN_BUS_PCI_MSI), nullptr);
    // A parent with argument cells is looked up for platform MSI only.
    EXPECT_EQ(of_msi_parent_domain(nullptr, node("/b"), DOMAIN_BUS_PLATFORM_MSI), celled);
    EXPECT_EQ(of_msi_parent_domain(nullptr, node("/b"), DOMAIN_BUS_ANY), nullptr);
    EXPECT_EQ(of_msi_parent_domain(nullptr, node("/c"), DOMAIN_BUS_PLATFORM_MSI), nullptr);
}

}  // namespace
