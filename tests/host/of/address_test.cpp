// Address translation of tree nodes: nested buses with and without "ranges", the PCI and ISA
// address formats, resources with their names, PCI host-bridge ranges and DMA windows, cell
// counts too large to size anything, and the flat-tree translator agreeing with the live one.
#include <gtest/gtest.h>

#include <libfdt.h>

#include <string>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/io.h>
#include <varnu/of_address.h>
#include <varnu/of_fdt.h>

#include "dt_fixture.h"

namespace {

using namespace varnu;
using dt_test::compile_dts;
using dt_test::log_capture;

// Each test installs its own live tree, and TearDown removes it even when an ASSERT ended the test
// early.
struct of_address : ::testing::Test {
    void TearDown() override { dt_test::reset_live_tree(); }
    static of_node* node(const char* path)
    {
        // An expectation and not an assertion, since the function returns a value: a mistyped path
        // is reported by name and null goes on to the caller.
        of_node* np = of_find_node_by_path(path);
        EXPECT_NE(np, nullptr) << path;
        return np;
    }
    // The CPU address of a node's first "reg" entry.
    static u64 reg0(const char* path)
    {
        of_node* np = node(path);
        const u32* addr = of_get_address(np, 0, nullptr, nullptr);
        // OF_BAD_ADDR covers two cases, a "reg" that could not be taken and one that could not be
        // translated. A test that needs to tell them apart has to make the two calls itself.
        return addr ? of_translate_address(np, addr) : OF_BAD_ADDR;
    }
};

// The tree several tests share. Under soc, "edge" fills the last 0x100 bytes of the 1 MB window
// and "outside" starts just past it; "flat" has an empty "ranges", "closed" has none, and
// "windows" picks a window by the first of two address cells. "wide" has 5 address cells, which
// translation refuses.
const char* const buses = R"(
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    soc@e0000000 {
        compatible = "simple-bus";
        #address-cells = <1>;
        #size-cells = <1>;
        ranges = <0x0 0xe0000000 0x100000>;
        inside@4500 { reg = <0x4500 0x100>; };
        edge@fff00 { reg = <0xfff00 0x100>; };
        outside@100000 { reg = <0x100000 0x100>; };
        flat {
            #address-cells = <1>;
            #size-cells = <1>;
            ranges;
            dev@2000 { reg = <0x2000 0x10 0x3000 0x20>; reg-names = "regs", "fifo"; };
        };
        closed {
            #address-cells = <1>;
            #size-cells = <1>;
            dev@10 { reg = <0x10 0x10>; };
        };
        windows {
            #address-cells = <2>;
            #size-cells = <1>;
            ranges = <0 0 0x10000 0x1000
                      1 0 0x20000 0x1000>;
            dev@1,40 { reg = <1 0x40 0x8>; };
        };
    };
    wide {
        #address-cells = <5>;
        #size-cells = <1>;
        ranges;
        dev@0 { reg = <0 0 0 0 0 0x10>; };
    };
};)";

TEST_F(of_address, translation_through_nested_buses)
{
    dt_test::make_live_tree(compile_dts(buses));
    // The last row takes two steps: <1 0x40> matches the second window and becomes 0x20040 on the
    // soc bus, then the soc window adds 0xe0000000. The edge row checks that the last block inside
    // a window still counts as inside.
    struct {
        const char* path;
        u64 addr;
    } cases[] = {
        {"/soc@e0000000/inside@4500", 0xe0004500},
        {"/soc@e0000000/edge@fff00", 0xe00fff00},
        {"/soc@e0000000/outside@100000", OF_BAD_ADDR},    // past the window's length
        {"/soc@e0000000/flat/dev@2000", 0xe0002000},      // empty ranges: one to one
        {"/soc@e0000000/closed/dev@10", OF_BAD_ADDR},     // no ranges: nothing gets through
        {"/soc@e0000000/windows/dev@1,40", 0xe0020040},   // the second window, by its high cell
    };
    for (const auto& c : cases)
        EXPECT_EQ(reg0(c.path), c.addr) << c.path;
}

TEST_F(of_address, a_bad_cell_count_is_reported_and_untranslatable)
{
    dt_test::make_live_tree(compile_dts(buses));
    of_node* dev = node("/wide/dev@0");
    EXPECT_EQ(of_get_address(dev, 0, nullptr, nullptr), nullptr);  // 5 address cells
    // Room for the 5 address cells and the size cell. As of_get_address gives nothing to
    // translate, the translator is called directly with these, to show that it checks the counts
    // itself.
    static const u32 zeros[6] = {};
    // Starts after the first lookup, so the count covers the message of the translation alone.
    log_capture log;
    EXPECT_EQ(of_translate_address(dev, zeros), OF_BAD_ADDR);
    EXPECT_EQ(log.count("OF: Bad cell count for /wide/dev@0"), 1) << log.text();
}

// The early (flat) translator and the live one read the same tree the same way, bad
// addresses included.
TEST_F(of_address, flat_and_live_translation_agree)
{
    // The blob is kept in a variable because the flat translator reads it directly, while the live
    // tree is made from the same bytes.
    std::vector<char> blob = compile_dts(buses);
    dt_test::make_live_tree(blob);
    for (const char* path : {"/soc@e0000000/inside@4500", "/soc@e0000000/outside@100000",
                             "/soc@e0000000/flat/dev@2000", "/soc@e0000000/closed/dev@10",
                             "/soc@e0000000/windows/dev@1,40", "/wide/dev@0"}) {
        // libfdt returns a negative error for a path it cannot find, and such a value must not be
        // passed on as a node offset.
        int offset = fdt_path_offset(blob.data(), path);
        ASSERT_GE(offset, 0) << path;
        // For the unreachable nodes both sides have to give OF_BAD_ADDR, so agreement covers the
        // failures as well as the addresses.
        EXPECT_EQ(flat_dt_translate_address(blob.data(), offset), reg0(path)) << path;
    }
}

// Counts from the tree that would wrap the entry sizes (na + ns, na + pna + ns, pna + 5)
// are refused with the message, before any cell is read with them.
TEST_F(of_address, unbounded_cell_counts_are_refused_before_they_size_anything)
{
    // 0x7fffffff is the largest signed 32-bit number: adding the one address cell, or the 5 cells
    // of a PCI entry, already overflows it. A wrapped sum would look small or negative and could
    // pass a length check.
    dt_test::make_live_tree(compile_dts(R"(/ {
        #address-cells = <1>;
        #size-cells = <1>;
        wide-size {
            #address-cells = <1>;
            #size-cells = <0x7fffffff>;
            ranges;
            dev@0 { reg = <0 0x10>; };
            inner {
                #address-cells = <1>;
                #size-cells = <1>;
                ranges = <0 0 0x100>;
                dev@0 { reg = <0 0x10>; };
            };
        };
        wide-parent {
            #address-cells = <0x7fffffff>;
            #size-cells = <1>;
            pci@0 {
                device_type = "pci";
                #address-cells = <3>;
                #size-cells = <2>;
                ranges = <0x02000000 0 0x80000000 0x80000000 0 0x10000000>;
            };
        };
    };)"));
    static const u32 zeros[OF_MAX_ADDR_CELLS] = {};
    struct {
        const char* path;
        const char* reported;  // the node whose counts are refused
    } cases[] = {
        {"/wide-size/dev@0", "/wide-size/dev@0"},              // its own entry size
        {"/wide-size/inner/dev@0", "/wide-size/inner"},        // the bus's ranges entry, one level up
    };
    // The nodes fail at different steps. The first sits directly under the bad counts. The second
    // has a sane bus of its own, and the bad count is met only when the address moves up from
    // inner into wide-size.
    for (const auto& c : cases) {
        log_capture log;
        resource r;
        EXPECT_EQ(of_address_to_resource(node(c.path), 0, &r), -EINVAL) << c.path;
        EXPECT_EQ(of_translate_address(node(c.path), zeros), OF_BAD_ADDR) << c.path;
        // Both calls above may report, so at least one message is asked for. The newline ends the
        // path, so a message about a node below the reported one would not match.
        EXPECT_GE(log.count(std::string("OF: Bad cell count for ") + c.reported + "\n"), 1) << log.text();
    }

    log_capture log;
    of_pci_range_parser parser;
    of_pci_range range;
    // The bridge's own counts are the usual 3 and 2; it is the parent's address count that makes
    // the entry too large.
    EXPECT_EQ(of_pci_range_parser_init(&parser, node("/wide-parent/pci@0")), -EINVAL);
    // A parser whose set-up failed has to be empty, so that a loop over its ranges ends at once
    // instead of reading with the refused counts.
    EXPECT_EQ(of_pci_range_parser_one(&parser, &range), nullptr);
    EXPECT_EQ(log.count("OF: Bad cell count for /wide-parent/pci@0"), 1) << log.text();
}

// "device_type" must be a string within its length to name a PCI bus: the bare bytes "pci"
// are followed in the blob by padding that would make them one.
TEST_F(of_address, only_a_terminated_device_type_makes_a_pci_bus)
{
    dt_test::make_live_tree(compile_dts(R"(/ {
        #address-cells = <1>;
        #size-cells = <1>;
        bare {
            device_type = [70 63 69];
            #address-cells = <1>;
            #size-cells = <1>;
            ranges;
            dev@100 { reg = <0x100 0x10>; };
        };
        pci {
            device_type = "pci";
            #address-cells = <3>;
            #size-cells = <2>;
            ranges;
            dev@100 { reg = <0x100 0 0 0 0x10>; };
        };
    };)"));
    // The value is moved to a heap block of just its three bytes, so a comparison that ran on for
    // a terminator would leave the block.
    dt_test::isolate_property(node("/bare"), "device_type");
    resource r;
    // Had the node passed for a PCI bus, its one-cell addresses would not fit the PCI format and
    // there would be no resource.
    ASSERT_EQ(of_address_to_resource(node("/bare/dev@100"), 0, &r), 0);  // a default bus
    EXPECT_EQ(r.start, 0x100u);
    // Under a real PCI bus the resource comes from "assigned-addresses", which it lacks.
    EXPECT_EQ(of_address_to_resource(node("/pci/dev@100"), 0, &r), -EINVAL);
}

TEST_F(of_address, resources_take_reg_names_and_fail_past_the_last_entry)
{
    dt_test::make_live_tree(compile_dts(buses));
    of_node* dev = node("/soc@e0000000/flat/dev@2000");
    resource r;
    // Index 1 picks the second pair of "reg", 0x3000 with length 0x20, and the second name. The
    // end is inclusive: 0xe0003000 + 0x20 - 1 is 0xe000301f.
    ASSERT_EQ(of_address_to_resource(dev, 1, &r), 0);
    EXPECT_EQ(r.start, 0xe0003000u);
    EXPECT_EQ(r.end, 0xe000301fu);
    EXPECT_EQ(r.flags, IORESOURCE_MEM);
    EXPECT_STREQ(r.name, "fifo");
    // "reg" holds two entries, so 2 is the first index past them.
    EXPECT_EQ(of_address_to_resource(dev, 2, &r), -EINVAL);

    // Without "reg-names" the node's own name stands in.
    ASSERT_EQ(of_address_to_resource(node("/soc@e0000000/inside@4500"), 0, &r), 0);
    EXPECT_STREQ(r.name, "inside@4500");
    // "reg" is readable here, but the bus lets no address through, and that too has to fail
    // instead of giving a resource at the untranslated 0x10.
    EXPECT_EQ(of_address_to_resource(node("/soc@e0000000/closed/dev@10"), 0, &r), -EINVAL);
}

TEST_F(of_address, addresses_beyond_32_bits_make_no_resource)
{
    dt_test::make_live_tree(compile_dts(R"(/ {
        #address-cells = <2>;
        #size-cells = <1>;
        high@f,fe000000 { reg = <0xf 0xfe000000 0x1000>; };
        low@0,fe000000 { reg = <0x0 0xfe000000 0x1000>; };
        crossing@0,fffff000 { reg = <0x0 0xfffff000 0x2000>; };
    };)"));
    resource r;
    // The translation itself works in 64 bits and succeeds: 0xf above 0xfe000000 is 0xffe000000.
    // The limit applies only when a resource is made from it.
    EXPECT_EQ(of_translate_address(node("/high@f,fe000000"), of_get_address(node("/high@f,fe000000"), 0, nullptr, nullptr)),
              0xffe000000ull);
    EXPECT_EQ(of_address_to_resource(node("/high@f,fe000000"), 0, &r), -EINVAL);
    // The start fits in 32 bits but the last byte does not: 0xfffff000 + 0x2000 - 1 is
    // 0x100000fff. Checking the start alone would let the end wrap round to a low address.
    EXPECT_EQ(of_address_to_resource(node("/crossing@0,fffff000"), 0, &r), -EINVAL);
    ASSERT_EQ(of_address_to_resource(node("/low@0,fe000000"), 0, &r), 0);
    EXPECT_EQ(r.start, 0xfe000000u);
}

TEST_F(of_address, board_tree_serial_and_utilities_registers)
{
    dt_test::make_live_tree(dt_test::compile_dts_file(dt_test::board_dts_path()));
    struct {
        const char* path;
        resource_size_t start, end;
    } cases[] = {
        {"/soc@e0000000/serial@4500", 0xe0004500, 0xe00045ff},
        {"/soc@e0000000/i2c@3000", 0xe0003000, 0xe0003013},
        {"/soc@e0000000/global-utilities@e0000", 0xe00e0000, 0xe00e0fff},
        {"/pci@e0008000", 0xe0008000, 0xe0008fff},
    };
    // The ends are inclusive, so a block of 0x14 bytes at 0xe0003000 ends at 0xe0003013. The PCI
    // bridge sits directly under the root, and its address passes through no window.
    for (const auto& c : cases) {
        resource r;
        ASSERT_EQ(of_address_to_resource(node(c.path), 0, &r), 0) << c.path;
        EXPECT_EQ(r.start, c.start) << c.path;
        EXPECT_EQ(r.end, c.end) << c.path;
    }

    // The mapping covers the whole register block.
    void* regs = of_iomap(node("/soc@e0000000/serial@4500"), 0);
    EXPECT_NE(regs, nullptr);
    iounmap(regs);
    // The serial node has a single "reg" entry, so index 1 gives no mapping.
    EXPECT_EQ(of_iomap(node("/soc@e0000000/serial@4500"), 1), nullptr);
}

TEST_F(of_address, request_and_map_claims_the_region_once)
{
    dt_test::make_live_tree(dt_test::compile_dts_file(dt_test::board_dts_path()));
    of_node* serial = node("/soc@e0000000/serial@4500");
    void* regs = of_io_request_and_map(serial, 0, "uart");
    ASSERT_FALSE(IS_ERR_OR_NULL(regs));
    // The first claim still stands, so the second one fails on the region even though the address
    // itself is good. An index without a "reg" entry fails earlier, with -EINVAL.
    EXPECT_EQ(PTR_ERR(of_io_request_and_map(serial, 0, nullptr)), -EBUSY);
    EXPECT_EQ(PTR_ERR(of_io_request_and_map(serial, 3, nullptr)), -EINVAL);
    // Unmapping does not give the region back. The release has to follow with the same start and
    // length, or the next claim would also find it busy.
    iounmap(regs);
    release_mem_region(0xe0004500, 0x100);
    regs = of_io_request_and_map(serial, 0, nullptr);  // free again once released
    ASSERT_FALSE(IS_ERR_OR_NULL(regs));
    iounmap(regs);
    // The claim is not part of the tree, so TearDown would not drop it; left in place it would
    // fail a later claim of the same registers.
    release_mem_region(0xe0004500, 0x100);
}

// An entry of "ranges" is 6 cells: three for the PCI address, one for the CPU address under the
// root, two for the size. The top byte of the first cell gives the space: 0x02 memory, 0x42
// prefetchable memory, 0x01 I/O. In "assigned-addresses" its low byte is the BAR's register, 0x10
// for BAR 0 and 4 more for each further one.
const char* const pci = R"(
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    pci@f0000000 {
        device_type = "pci";
        #address-cells = <3>;
        #size-cells = <2>;
        reg = <0xf0000000 0x1000>;
        ranges = <0x02000000 0 0x80000000 0x80000000 0 0x10000000
                  0x02000000 0 0x90000000 0x90000000 0 0x10000000
                  0x42000000 0 0xa0000000 0xa0000000 0 0x10000000
                  0x01000000 0 0x00000000 0xe1000000 0 0x00010000>;
        dev@1 {
            reg = <0x0800 0 0 0 0>;
            assigned-addresses = <0x02000810 0 0x80001000 0 0x100
                                  0x02000814 0 0x80002000 0 0x200
                                  0x01000818 0 0x00000040 0 0x20>;
        };
    };
};)";

TEST_F(of_address, pci_ranges_merge_adjacent_windows_of_one_kind)
{
    dt_test::make_live_tree(compile_dts(pci));
    of_node* bridge = node("/pci@f0000000");
    of_pci_range_parser parser;
    ASSERT_EQ(of_pci_range_parser_init(&parser, bridge), 0);
    // The bridge has no "dma-ranges", which is reported apart from a malformed one. The call used
    // the same parser, so it has to be set up again before the walk below.
    EXPECT_EQ(of_pci_dma_range_parser_init(&parser, bridge), -ENOENT);
    ASSERT_EQ(of_pci_range_parser_init(&parser, bridge), 0);
    // The first two entries join because the second starts where the first ends, on the PCI side
    // and on the CPU side, with equal flags. The third also follows on directly at 0xa0000000, but
    // it is prefetchable and so stays a range of its own.
    struct {
        unsigned flags;
        u64 pci, cpu, size;
    } want[] = {
        {IORESOURCE_MEM, 0x80000000, 0x80000000, 0x20000000},  // two entries, one range
        {IORESOURCE_MEM | IORESOURCE_PREFETCH, 0xa0000000, 0xa0000000, 0x10000000},
        {IORESOURCE_IO, 0, 0xe1000000, 0x10000},
    };
    of_pci_range range;
    for (const auto& w : want) {
        ASSERT_NE(of_pci_range_parser_one(&parser, &range), nullptr);
        EXPECT_EQ(range.flags, w.flags);
        EXPECT_EQ(range.pci_addr, w.pci);
        EXPECT_EQ(range.cpu_addr, w.cpu);
        EXPECT_EQ(range.size, w.size);
    }
    EXPECT_EQ(of_pci_range_parser_one(&parser, &range), nullptr);

    // Memory windows become resources; I/O windows need a port, which no bridge gives yet.
    resource r;
    // The parser only moves forward, so a second walk needs a new set-up.
    ASSERT_EQ(of_pci_range_parser_init(&parser, bridge), 0);
    ASSERT_NE(of_pci_range_parser_one(&parser, &range), nullptr);
    ASSERT_EQ(of_pci_range_to_resource(&range, bridge, &r), 0);
    EXPECT_EQ(r.start, 0x80000000u);
    // This is the end of the merged range: 0x80000000 + 0x20000000 - 1.
    EXPECT_EQ(r.end, 0x9fffffffu);
    EXPECT_STREQ(r.name, "pci@f0000000");
    (void)of_pci_range_parser_one(&parser, &range);
    // The call before this one only steps over the prefetchable range; this one fetches the I/O
    // range.
    ASSERT_NE(of_pci_range_parser_one(&parser, &range), nullptr);
    EXPECT_EQ(of_pci_range_to_resource(&range, bridge, &r), -EINVAL);
    // The resource still held the memory window from above, so the ones in start and end show that
    // a failure overwrites it and leaves no address that looks usable.
    EXPECT_EQ(r.start, ~resource_size_t(0));
    EXPECT_EQ(r.end, ~resource_size_t(0));
}

// A host bridge's entries hold its CPU address in the parent's "#address-cells", but that
// address is translated as the parent bus reads one (3 cells under PCI, 2 under ISA): when
// the two differ the entries are refused instead of read across their own size cells.
TEST_F(of_address, pci_ranges_whose_parent_address_the_bus_reads_otherwise_are_refused)
{
    dt_test::make_live_tree(compile_dts(R"(/ {
        #address-cells = <1>;
        #size-cells = <1>;
        pci-bus {
            device_type = "pci";
            #address-cells = <3>;
            #size-cells = <2>;
            ranges;
            bridge { ranges = <0x02000000 0 0x1000  0 0 0x1000  0 0x100>; };
        };
        short-pci {
            device_type = "pci";
            #address-cells = <1>;
            #size-cells = <2>;
            bridge { ranges = <0x02000000 0 0x1000  0x1000  0 0x100>; };
        };
        isa {
            #address-cells = <1>;
            #size-cells = <1>;
            bridge { ranges = <0x02000000 0 0x1000  0x1000  0 0x100>; };
        };
    };)"));
    of_pci_range_parser parser;
    of_pci_range range;
    // Here the parent says 3 cells and a PCI bus reads 3, so an entry is 3 + 3 + 2 cells and the
    // CPU address is the second group of three.
    ASSERT_EQ(of_pci_range_parser_init(&parser, node("/pci-bus/bridge")), 0);
    ASSERT_NE(of_pci_range_parser_one(&parser, &range), nullptr);
    EXPECT_EQ(range.pci_addr, 0x1000u);
    EXPECT_EQ(range.cpu_addr, 0x1000u);
    EXPECT_EQ(range.size, 0x100u);
    EXPECT_EQ(of_pci_range_parser_one(&parser, &range), nullptr);

    // In both trees an entry is 3 + 1 + 2 cells. Read as a PCI address, the CPU part would be
    // 0x1000, 0, 0x100 and so take in both size cells; read as ISA it would take in the first of
    // them.
    for (const char* path : {"/short-pci/bridge", "/isa/bridge"}) {
        log_capture log;
        EXPECT_EQ(of_pci_range_parser_init(&parser, node(path)), -EINVAL) << path;
        EXPECT_EQ(of_pci_range_parser_one(&parser, &range), nullptr) << path;
        // The message names the bridge whose entries were refused, not the parent bus, and comes
        // once for the set-up; asking the refused parser for a range adds none.
        EXPECT_EQ(log.count(std::string("OF: Bad cell count for ") + path + "\n"), 1) << log.text();
    }
}

TEST_F(of_address, pci_addresses_by_bar_and_address_space)
{
    dt_test::make_live_tree(compile_dts(pci));
    of_node* dev = node("/pci@f0000000/dev@1");
    u64 size = 0;
    unsigned flags = 0;
    // The number is that of the BAR, not the position in the list: BAR 1 is register 0x10 + 4 =
    // 0x14, matched against the low byte of each entry's first cell.
    const u32* bar1 = of_get_pci_address(dev, 1, &size, &flags);
    ASSERT_NE(bar1, nullptr);
    // The pointer leads into the property itself, whose cells are big-endian, so they have to be
    // converted before use.
    EXPECT_EQ(be32_to_cpu(bar1[0]) & 0xff, 0x14u);
    EXPECT_EQ(size, 0x200u);
    EXPECT_EQ(flags, IORESOURCE_MEM);
    // BAR 3 would be register 0x1c, which no entry has. Size and flags may be null when the caller
    // does not need them.
    EXPECT_EQ(of_get_pci_address(dev, 3, nullptr, nullptr), nullptr);
    EXPECT_EQ(of_get_pci_address(node("/pci@f0000000"), 0, nullptr, nullptr), nullptr);  // not under PCI

    resource r;
    ASSERT_EQ(of_pci_address_to_resource(dev, 1, &r), 0);
    // The address lies in the first memory window, which maps one to one, so the CPU address
    // equals the PCI address.
    EXPECT_EQ(r.start, 0x80002000u);
    EXPECT_STREQ(r.name, "dev@1");
    // An I/O BAR whose number would fit a memory window still does not translate through it.
    u64 iosize;
    unsigned ioflags;
    const u32* bar2 = of_get_pci_address(dev, 2, &iosize, &ioflags);
    ASSERT_NE(bar2, nullptr);
    EXPECT_EQ(ioflags, IORESOURCE_IO);
    // 0x80001000 is inside the first memory window by number, but the first cell says I/O, and the
    // I/O window covers only 0 to 0xffff. The translator takes cells as the tree stores them,
    // hence the conversion to big-endian.
    static const u32 io_in_mem_window[3] = {cpu_to_be32(0x01000000), 0, cpu_to_be32(0x80001000)};
    EXPECT_EQ(of_translate_address(dev, io_in_mem_window), OF_BAD_ADDR);
    static const u32 mem_addr[3] = {cpu_to_be32(0x02000000), 0, cpu_to_be32(0x80001000)};
    // The same number with the memory code in the first cell does translate, so the refusal above
    // came from the address space alone.
    EXPECT_EQ(of_translate_address(dev, mem_addr), 0x80001000u);
}

TEST_F(of_address, isa_space_bit_chooses_the_window)
{
    dt_test::make_live_tree(compile_dts(R"(/ {
        #address-cells = <1>;
        #size-cells = <1>;
        isa@f8000000 {
            #address-cells = <2>;
            #size-cells = <1>;
            ranges = <1 0 0xf8000000 0x10000   0 0 0xf9000000 0x10000>;
            port@i60 { reg = <1 0x60 1>; };
            mem@0 { reg = <0 0x100 0x10>; };
        };
    };)"));
    u64 size;
    unsigned flags;
    of_node* port = node("/isa@f8000000/port@i60");
    // The first cell of an ISA address tells the space: 1 is I/O, which gives the flags checked
    // below, and 0 is memory.
    const u32* a = of_get_address(port, 0, &size, &flags);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(flags, IORESOURCE_IO);
    // The first window maps I/O address 0 to 0xf8000000, so 0x60 is added to that.
    EXPECT_EQ(of_translate_address(port, a), 0xf8000060u);
    // With 0 in the first cell the second window applies: 0xf9000000 + 0x100. Looking only at the
    // number would have put it into the first window, which is just as long.
    EXPECT_EQ(reg0("/isa@f8000000/mem@0"), 0xf9000100u);
}

// A "reg" taken for translation holds a whole address as the parent bus reads it: two cells
// under ISA, three under PCI, the parent's "#address-cells" under any other bus, an "lpc"
// bridge included. Each value sits in a heap block of its own length, so a read past it
// would show.
TEST_F(of_address, a_reg_is_taken_only_when_it_holds_the_bus_address_whole)
{
    dt_test::make_live_tree(compile_dts(R"(/ {
        #address-cells = <1>;
        #size-cells = <1>;
        isa@f8000000 {
            #address-cells = <2>;
            #size-cells = <1>;
            ranges = <1 0 0xf8000000 0x10000>;
            serial@i3f8 { reg = <1 0x3f8 8>; };
            short { reg = <1>; };
        };
        lpc@f9000000 {
            #address-cells = <2>;
            #size-cells = <1>;
            ranges = <1 0 0xf9000000 0x10000>;
            serial@i2f8 { reg = <1 0x2f8>; };
        };
        lpc@fa000000 {
            #address-cells = <3>;
            #size-cells = <1>;
            ranges = <1 0 0 0xfa000000 0x10000>;
            serial@i3f8 { reg = <1 0x3f8>; };
        };
        pci@fb000000 {
            device_type = "pci";
            #address-cells = <3>;
            #size-cells = <2>;
            reg = <0xfb000000 0x1000>;
            short { reg = <0 0x100>; };
        };
        plain@fc000000 { reg = <0xfc000000>; };
    };)"));
    // Only the address has to be complete: the serial port at 0x2f8 has no size cell and is still
    // taken, as is the plain node with its single cell under the root.
    struct {
        const char* path;
        int na;  // 0: refused
        u64 addr;
    } cases[] = {
        {"/isa@f8000000/serial@i3f8", 2, 0xf80003f8},
        {"/isa@f8000000/short", 0, 0},
        {"/lpc@f9000000/serial@i2f8", 2, 0xf90002f8},
        {"/lpc@fa000000/serial@i3f8", 0, 0},  // two cells where the bridge says three
        {"/pci@fb000000/short", 0, 0},
        {"/plain@fc000000", 1, 0xfc000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        of_node* np = node(c.path);
        // Done before the call, so that a "reg" shorter than the bus address has no neighbouring
        // bytes that could pass for the missing cells.
        dt_test::isolate_property(np, "reg");
        // -1 is no possible count, so it shows below whether the call stored one.
        int na = -1;
        const u32* reg = of_bus_reg(np, &na);
        if (!c.na) {
            EXPECT_EQ(reg, nullptr);
            EXPECT_EQ(na, -1) << "the count is only stored with a reg";
            continue;
        }
        ASSERT_NE(reg, nullptr);
        EXPECT_EQ(na, c.na);
        // The pointer and the count belong together: the address taken has to be one the
        // translator accepts as it stands, with no further check of its length.
        EXPECT_EQ(of_translate_address(np, reg), c.addr);
    }
    // Without a "reg" the answer is null, and the count pointer may be null as well.
    EXPECT_EQ(of_bus_reg(node("/isa@f8000000"), nullptr), nullptr) << "no reg at all";
}

TEST_F(of_address, dma_ranges_give_the_window_or_say_why_not)
{
    dt_test::make_live_tree(compile_dts(R"(/ {
        #address-cells = <1>;
        #size-cells = <1>;
        bus {
            #address-cells = <1>;
            #size-cells = <1>;
            ranges;
            dma-ranges = <0x0 0x40000000 0x20000000>;
            inner {
                #address-cells = <1>;
                #size-cells = <1>;
                ranges;
                dma-ranges;
                dev { };
            };
        };
        plain {
            #address-cells = <1>;
            #size-cells = <1>;
            dev { };
        };
        broken {
            #address-cells = <1>;
            #size-cells = <1>;
            dma-ranges = <0x0 0x40000000>;
            dev { };
        };
    };)"));
    // The results start at 1 because the right DMA address is 0: a value that was not stored would
    // otherwise go unnoticed.
    u64 dma = 1, cpu = 1, size = 1;
    // An empty "dma-ranges" passes the search to the bus above.
    ASSERT_EQ(of_dma_get_range(node("/bus/inner/dev"), &dma, &cpu, &size), 0);
    EXPECT_EQ(dma, 0u);
    EXPECT_EQ(cpu, 0x40000000u);
    EXPECT_EQ(size, 0x20000000u);
    // No bus above this device has "dma-ranges", which is a different answer from the malformed
    // one below.
    EXPECT_EQ(of_dma_get_range(node("/plain/dev"), &dma, &cpu, &size), -ENODEV);
    // An entry needs three cells here, one each for the DMA address, the CPU address and the size;
    // the property holds two.
    EXPECT_EQ(of_dma_get_range(node("/broken/dev"), &dma, &cpu, &size), -EINVAL);  // entry too short
    EXPECT_EQ(of_dma_get_range(nullptr, &dma, &cpu, &size), -EINVAL);
}

}  // namespace
