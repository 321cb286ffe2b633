// Reserved memory: the early scan of "reserved-memory" over trees compiled from small sources
// (with the boot lists it leaves), the allocation of size-only regions, the overlap report,
// the set-up of a region's kind, and devices attaching to their regions by phandle.
#include <gtest/gtest.h>

#include <libfdt.h>

#include <string>
#include <utility>
#include <vector>

#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/memblock.h>
#include <varnu/of.h>
#include <varnu/of_fdt.h>
#include <varnu/of_reserved_mem.h>

#include "../of/dt_fixture.h"

namespace {

using namespace varnu;
using dt_test::compile_dts;
using ranges_t = std::vector<std::pair<u32, u32>>;

// 256 MiB of memory at 0; `children` go under a well-formed reserved-memory node.
std::string tree(const std::string& children, const std::string& extra = "")
{
    // Root and reserved-memory both use one address cell and one size cell, so a reg pair in
    // `children` is two words. `extra` lands at root level, beside reserved-memory, which is where
    // a consumer device goes. A /memreserve/ line has to come before the root node, so callers put
    // it in front of the returned text.
    return "/ { #address-cells = <1>; #size-cells = <1>;"
           " memory { device_type = \"memory\"; reg = <0 0x10000000>; };"
           " reserved-memory { #address-cells = <1>; #size-cells = <1>; ranges; " +
           children + " }; " + extra + " };";
}

// Fixture for the tests that boot a tree. The code under test keeps its results in globals (the
// memblock lists, reserved_mem_table and its count), so each boot starts them afresh and TearDown
// clears them for the next test.
struct reserved_mem_test : ::testing::Test {
    // Kept as a member because the tree must outlive boot(): tests look up offsets in it
    // afterwards, and attach_test copies it to build the live tree.
    std::vector<char> blob;
    dt_test::log_capture log;

    // Boots the tree as far as the reservations: root counts, memory, then the regions.
    void boot(const std::string& source)
    {
        // An ASSERT that fails in here leaves boot() only; the calling test body carries on with
        // whatever state was reached.
        blob = compile_dts(source);
        ASSERT_FALSE(blob.empty());
        initial_boot_params = nullptr;
        ASSERT_TRUE(flat_dt_verify_blob(blob.data()));
        dt_root_addr_cells = dt_root_size_cells = 1;
        // Drops the ranges of an earlier boot, so the lists compared later come from this tree
        // alone.
        memblock_boot_state_restore();
        // The root scan goes first because the memory node's reg is split by the root's cell
        // counts. The "beyond_32_bits" tree has two address cells there, and its memory would be
        // misread with the 1 and 1 set above. Reservations come last, since a no-map region is cut
        // out of memory that must already be listed.
        flat_dt_scan_nodes(flat_dt_scan_root, nullptr);
        flat_dt_scan_nodes(flat_dt_scan_memory, nullptr);
        flat_dt_reserve_memory_regions();
    }

    // Must stand being run twice in one test: size_of_the_wrong_length_or_zero calls it after each
    // tree, and the framework calls it again at the end.
    void TearDown() override
    {
        dt_test::reset_live_tree();
        initial_boot_params = nullptr;
        reserved_mem_count = 0;
        memblock_boot_state_restore();
    }

    static ranges_t ranges(const memblock_list& l)
    {
        ranges_t v;
        for (u32 i = 0; i < l.cnt; i++) {
            // Entries of size zero are skipped, so a list holding nothing but such an entry
            // compares equal to an empty one.
            if (l.regions[i].size)
                v.emplace_back(l.regions[i].base, l.regions[i].size);
        }
        return v;
    }

    // Finds a recorded region by its full node name, unit address included. The result points into
    // the global table, so it is good only until the next boot or TearDown; nullptr means the node
    // was not recorded.
    static const reserved_mem* region(const char* name)
    {
        for (int i = 0; i < reserved_mem_count; i++) {
            if (!strcmp(reserved_mem_table[i].name, name))
                return &reserved_mem_table[i];
        }
        return nullptr;
    }
};

TEST_F(reserved_mem_test, static_regions_are_reserved_and_recorded_by_base)
{
    // The nodes are listed out of address order on purpose, so that the sorting by base shows. The
    // /memreserve/ entry appears among the reserved ranges but gets no record in the table.
    boot("/memreserve/ 0x3000000 0x10000;\n" +
         tree("two@6000000 { reg = <0x6000000 0x100000 0x7000000 0x200000>; phandle = <7>; };"
              "fw@4000000 { reg = <0x4000000 0x100000>; };"
              "off@5000000 { reg = <0x5000000 0x100000>; status = \"disabled\"; };"
              "okay@5800000 { reg = <0x5800000 0x1000>; status = \"okay\"; };"
              "hole@8000000 { reg = <0x8000000 0x100000>; no-map; };"
              "empty@9000000 { reg = <0x9000000 0>; };"));
    // Both pairs of "two" are reserved; the disabled node reserves nothing.
    EXPECT_EQ(ranges(memblock.reserved), (ranges_t{{0x3000000, 0x10000},
                                                   {0x4000000, 0x100000},
                                                   {0x5800000, 0x1000},
                                                   {0x6000000, 0x100000},
                                                   {0x7000000, 0x200000}}));
    // The no-map region is taken out of memory instead of being reserved, which splits the 256 MiB
    // in two: 0 to 0x8000000, then 0x8100000 to 0x10000000, a length of 0x7f00000.
    EXPECT_EQ(ranges(memblock.memory), (ranges_t{{0, 0x8000000}, {0x8100000, 0x7f00000}}));
    EXPECT_EQ(log.count("failed to reserve memory for node 'empty@9000000': base 0x09000000, size 0 MiB"), 1)
        << log.text();

    // Sorted by base; "two" is recorded once, with its first pair.
    ASSERT_EQ(reserved_mem_count, 5);
    // The empty region is still recorded although its reservation failed, and so is the no-map
    // one; the disabled node is absent.
    const char* order[] = {"fw@4000000", "okay@5800000", "two@6000000", "hole@8000000", "empty@9000000"};
    for (int i = 0; i < 5; i++)
        EXPECT_STREQ(reserved_mem_table[i].name, order[i]);
    const reserved_mem* two = region("two@6000000");
    EXPECT_EQ(two->base, 0x6000000u);
    EXPECT_EQ(two->size, 0x100000u);
    EXPECT_EQ(two->phandle, 7u);
    // The record holds the node's offset in the flattened tree, the same number libfdt gives for
    // its path.
    EXPECT_EQ(two->fdt_node, fdt_path_offset(blob.data(), "/reserved-memory/two@6000000"));
    // A node without a phandle property is recorded with 0.
    EXPECT_EQ(region("fw@4000000")->phandle, 0u);
    // The empty pair has no "size" to allocate from.
    EXPECT_EQ(log.count("OF: reserved mem: invalid size property in 'empty@9000000' node."), 1) << log.text();
}

struct malformed_case {
    // Becomes part of the generated test name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    std::string source;
    // An empty string means that no message is checked for the case.
    const char* message;  // logged exactly once
};

class malformed : public reserved_mem_test, public ::testing::WithParamInterface<malformed_case> {};

// Nothing of a malformed node is reserved or recorded; the rest of the tree still counts
// where the node alone is at fault.
TEST_P(malformed, refused_with_its_message)
{
    boot(GetParam().source);
    if (*GetParam().message) {
        EXPECT_EQ(log.count(GetParam().message), 1) << log.text();
    }
    // Neither list may change: a bad node must not be reserved, nor cut out of memory as a no-map
    // region would be.
    EXPECT_EQ(memblock.reserved.total_size, 0u) << log.text();
    EXPECT_EQ(memblock.memory.total_size, 0x10000000u);
    EXPECT_EQ(reserved_mem_count, 0);
}

const char* const unsupported = "OF: fdt: Reserved memory: unsupported node format, ignoring";

// The first two cases fault the reserved-memory node itself: size cells that differ from the
// root's, then a missing ranges. Three cells are 12 bytes, not a multiple of the 8-byte pair. In
// the last case "high" starts at 4 GiB, and "edge" starts below it but ends at 0xfff00000 +
// 0x200000 = 0x100100000, so both must be refused whole; only the message for "high" is compared.
INSTANTIATE_TEST_SUITE_P(
    cases, malformed,
    ::testing::Values(
        malformed_case{"foreign_size_cells",
                       "/ { #address-cells = <1>; #size-cells = <1>;"
                       " memory { device_type = \"memory\"; reg = <0 0x10000000>; };"
                       " reserved-memory { #address-cells = <1>; #size-cells = <2>; ranges;"
                       "   fw@4000000 { reg = <0x4000000 0 0x100000>; }; }; };",
                       unsupported},
        malformed_case{"no_ranges",
                       "/ { #address-cells = <1>; #size-cells = <1>;"
                       " memory { device_type = \"memory\"; reg = <0 0x10000000>; };"
                       " reserved-memory { #address-cells = <1>; #size-cells = <1>;"
                       "   fw@4000000 { reg = <0x4000000 0x100000>; }; }; };",
                       unsupported},
        malformed_case{"reg_not_whole_pairs", tree("bad@4000000 { reg = <0x4000000 0x100000 0x5000000>; };"),
                       "OF: fdt: Reserved memory: invalid reg property in 'bad@4000000', skipping node."},
        malformed_case{"reg_of_one_byte", tree("bad@4000000 { reg = [04]; };"),
                       "OF: fdt: Reserved memory: invalid reg property in 'bad@4000000', skipping node."},
        malformed_case{"disabled_with_size", tree("off { size = <0x1000>; status = \"disabled\"; };"), ""},
        // Past the 32-bit space: neither cut down nor recorded.
        malformed_case{"beyond_32_bits",
                       "/ { #address-cells = <2>; #size-cells = <1>;"
                       " memory { device_type = \"memory\"; reg = <0 0 0x10000000>; };"
                       " reserved-memory { #address-cells = <2>; #size-cells = <1>; ranges;"
                       "   high@1,0 { reg = <1 0 0x100000>; };"
                       "   edge@0,fff00000 { reg = <0 0xfff00000 0x200000>; }; }; };",
                       "failed to reserve memory for node 'high@1,0': base 0x100000000, size 1 MiB"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(reserved_mem_test, table_holds_32_regions)
{
    std::string children;
    // One region more than the table holds. They lie back to back from 0x1000000, so r31 is at
    // 0x101f000 and r32, the one left out, at 0x1020000.
    for (int i = 0; i < 33; i++) {
        char node[96];
        snprintf(node, sizeof(node), "r%d@%x { reg = <0x%x 0x1000>; };", i, 0x1000000 + i * 0x1000,
                 0x1000000 + i * 0x1000);
        children += node;
    }
    boot(tree(children));
    EXPECT_EQ(reserved_mem_count, MAX_RESERVED_REGIONS);
    EXPECT_EQ(log.count("OF: reserved mem: not enough space all defined regions."), 1) << log.text();
    EXPECT_EQ(region("r32@1020000"), nullptr);
    EXPECT_NE(region("r31@101f000"), nullptr);
    // The last one's memory is still kept from the allocators.
    EXPECT_EQ(ranges(memblock.reserved), (ranges_t{{0x1000000, 33 * 0x1000}}));
}

struct alloc_case {
    const char* name;
    const char* node;  // properties of the size-only node "pool"
    u32 lo, hi;        // the allocation lies inside [lo, hi), when one is expected
    // Must not be 0 in a case that succeeds, since the base is taken modulo it. Cases whose node
    // sets no alignment expect 32.
    u32 align;
    const char* message;  // logged once when the allocation is refused
};

class size_only : public reserved_mem_test, public ::testing::WithParamInterface<alloc_case> {};

TEST_P(size_only, allocated_at_scan_end)
{
    const alloc_case& c = GetParam();
    // The pool asks for 1 MiB and gives no address, so a place has to be found for it once the
    // scan has seen the whole tree.
    boot(tree(std::string("pool { size = <0x100000>; ") + c.node + " };"));
    const reserved_mem* pool = region("pool");
    // The region is recorded even when its allocation is refused; a size left at 0 is what marks
    // the failure.
    ASSERT_NE(pool, nullptr);
    if (c.message) {
        EXPECT_EQ(log.count(c.message), 1) << log.text();
        EXPECT_EQ(pool->size, 0u);
        EXPECT_EQ(memblock.reserved.total_size, 0u);
        EXPECT_EQ(memblock.memory.total_size, 0x10000000u);
        return;
    }
    EXPECT_EQ(pool->size, 0x100000u);
    EXPECT_GE(pool->base, c.lo);
    // Added in 64 bits, so that a base near the top of the 32-bit space cannot wrap and pass the
    // check.
    EXPECT_LE(u64(pool->base) + pool->size, c.hi);
    EXPECT_EQ(pool->base % c.align, 0u);
    // The case's own text decides which list must have changed: a no-map pool leaves the memory
    // list and is not reserved, any other pool is reserved and stays in memory.
    if (strstr(c.node, "no-map")) {
        EXPECT_EQ(memblock.reserved.total_size, 0u);
        EXPECT_EQ(memblock.memory.total_size, 0x10000000u - pool->size);
        EXPECT_FALSE(memblock_is_memory(pool->base));
    } else {
        EXPECT_EQ(ranges(memblock.reserved), (ranges_t{{pool->base, pool->size}}));
        EXPECT_EQ(memblock.memory.total_size, 0x10000000u);
    }
}

// Memory ends at 0x10000000, so a range at 0x20000000 can never serve. The range running past 4
// GiB starts at 0x8000000 and its end overflows 32 bits; the pool must still be placed between
// that start and the end of memory. The too small range has 0x80000 bytes, half of what the pool
// asks for. Refused cases leave lo, hi and align at 0, as the test returns before reading them.
INSTANTIATE_TEST_SUITE_P(
    cases, size_only,
    ::testing::Values(
        alloc_case{"anywhere", "", 0, 0x10000000, 32, nullptr},
        alloc_case{"aligned", "alignment = <0x400000>;", 0, 0x10000000, 0x400000, nullptr},
        alloc_case{"no_map_leaves_the_memory_map", "no-map; alignment = <0x100000>;", 0, 0x10000000, 0x100000,
                   nullptr},
        // The first range has no room; the second one is taken.
        alloc_case{"second_alloc_range", "alloc-ranges = <0x20000000 0x1000000 0x2000000 0x200000>;", 0x2000000,
                   0x2200000, 32, nullptr},
        alloc_case{"alloc_range_running_past_4g", "alloc-ranges = <0x8000000 0xffffffff>;", 0x8000000, 0x10000000,
                   32, nullptr},
        alloc_case{"alloc_ranges_outside_memory", "alloc-ranges = <0x20000000 0x1000000>;", 0, 0, 0,
                   "OF: reserved mem: failed to allocate memory for node 'pool'"},
        alloc_case{"alloc_range_too_small", "alloc-ranges = <0x2000000 0x80000>;", 0, 0, 0,
                   "OF: reserved mem: failed to allocate memory for node 'pool'"},
        alloc_case{"alloc_ranges_not_whole_pairs", "alloc-ranges = <0x2000000>;", 0, 0, 0,
                   "OF: reserved mem: invalid alloc-ranges property in 'pool', skipping node."},
        alloc_case{"alignment_of_two_cells", "alignment = <0 0x1000>;", 0, 0, 0,
                   "OF: reserved mem: invalid alignment property in 'pool' node."},
        alloc_case{"alignment_not_a_power_of_two", "alignment = <0x3000>;", 0, 0, 0,
                   "OF: reserved mem: invalid alignment property in 'pool' node."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(reserved_mem_test, size_of_the_wrong_length_or_zero)
{
    // Two cells where one is expected, a size of zero, and a property of two bytes, shorter than a
    // cell.
    for (const char* size : {"size = <0 0x100000>;", "size = <0>;", "size = [00 10];"}) {
        // A capture for each tree, so that the expected count of 1 is not added up over the loop.
        dt_test::log_capture one;
        boot(tree(std::string("pool { ") + size + " };"));
        EXPECT_EQ(one.count("OF: reserved mem: invalid size property in 'pool' node."), 1) << size;
        EXPECT_EQ(memblock.reserved.total_size, 0u) << size;
        // Clears the globals between trees, before the next boot replaces the blob they refer to.
        TearDown();
    }
}

TEST_F(reserved_mem_test, overlaps_are_reported_per_neighbouring_pair_and_kept)
{
    // In order of base: a is 0x4000000 to 0x4100000, b 0x4080000 to 0x4180000, c 0x4100000 to
    // 0x4110000. Ends are exclusive, so a and c only touch and are not reported; c lies wholly
    // inside b.
    boot(tree("b@4080000 { reg = <0x4080000 0x100000>; };"
              "a@4000000 { reg = <0x4000000 0x100000>; };"
              "c@4100000 { reg = <0x4100000 0x10000>; };"
              "d@6000000 { reg = <0x6000000 0x10000>; };"));
    // a overlaps b, b overlaps c; d touches nothing.
    EXPECT_EQ(log.count("OF: reserved mem: OVERLAP DETECTED!"), 2) << log.text();
    EXPECT_EQ(log.count("a@4000000 (0x04000000--0x04100000) overlaps with b@4080000 (0x04080000--0x04180000)"), 1)
        << log.text();
    EXPECT_EQ(log.count("b@4080000 (0x04080000--0x04180000) overlaps with c@4100000 (0x04100000--0x04110000)"), 1)
        << log.text();
    // An overlap is only reported: the union of a, b and c stays reserved as one range of 0x180000
    // bytes, and all four records remain.
    EXPECT_EQ(ranges(memblock.reserved), (ranges_t{{0x4000000, 0x180000}, {0x6000000, 0x10000}}));
    EXPECT_EQ(reserved_mem_count, 4);
}

// A device's test record, counting the calls of its region's operations.
struct attach_test : reserved_mem_test {
    device dev{};
    device other{};
    // Static because the operations are plain functions with no fixture to reach. The values
    // therefore outlive a test, and SetUp must reset them.
    static inline int inits, releases, init_result;
    static inline device* last_dev;

    static int test_init(reserved_mem* rmem, device* d)
    {
        inits++;
        last_dev = d;
        // A test sets init_result beforehand to make the attach fail with that error.
        return init_result;
    }
    static void test_release(reserved_mem* rmem, device* d)
    {
        releases++;
        last_dev = d;
    }
    static constexpr reserved_mem_ops ops = {test_init, test_release};

    void SetUp() override
    {
        inits = releases = init_result = 0;
        last_dev = nullptr;
        // The name shows up in front of the "assigned reserved memory node" message that
        // attach_and_release looks for.
        dev.init_name = "consumer";
        other.init_name = "other";
        // Entry i of memory-region names phandle i + 1, so index 0 is the pool, 1 the DMA pool, 2
        // the region disabled later and 3 the plain one. No node has phandle 5.
        boot(tree("pool@4000000 { reg = <0x4000000 0x100000>; phandle = <1>; };"
                  "dma@5000000 { compatible = \"shared-dma-pool\"; reg = <0x5000000 0x100000>; phandle = <2>; };"
                  "off@6000000 { reg = <0x6000000 0x1000>; phandle = <3>; };"
                  "plain@7000000 { reg = <0x7000000 0x1000>; phandle = <4>; };",
                  "consumer { memory-region = <1 2 3 4 5>; };"));
        // The pool has no compatible to give it a kind, so the test operations are put into its
        // record by hand. This must follow boot(), which fills the table.
        const_cast<reserved_mem*>(region("pool@4000000"))->ops = &ops;
        // Disabled after the scan, as the live tree sees it.
        std::vector<char> live = blob;
        // Only the copy is edited, so the region stays enabled in the tree the scan read. The edit
        // is made in place and needs spare room in the blob; libfdt returns an error if there is
        // none, which the ASSERT catches.
        ASSERT_EQ(fdt_setprop_string(live.data(), fdt_path_offset(live.data(), "/reserved-memory/off@6000000"),
                                     "status", "disabled"),
                  0);
        dt_test::make_live_tree(live);
        consumer = of_find_node_by_path("/consumer");
        ASSERT_NE(consumer, nullptr);
    }

    void TearDown() override
    {
        // Lets go of what a test left assigned while the records still stand, before the base
        // forgets the table. Releasing a device that has nothing assigned calls no operation.
        of_reserved_mem_device_release(&dev);
        of_reserved_mem_device_release(&other);
        reserved_mem_test::TearDown();
    }

    of_node* consumer = nullptr;
};

TEST_F(attach_test, attach_and_release)
{
    EXPECT_EQ(of_reserved_mem_device_init_by_idx(&dev, consumer, 0), 0);
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(last_dev, &dev);
    EXPECT_EQ(log.count("consumer: assigned reserved memory node pool@4000000"), 1) << log.text();
    // One region may be assigned to several devices at once; each assignment is released on its
    // own.
    EXPECT_EQ(of_reserved_mem_device_init_by_idx(&other, consumer, 0), 0);

    of_reserved_mem_device_release(&dev);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(last_dev, &dev);
    // Released once only; the other device's assignment stays until its own release.
    of_reserved_mem_device_release(&dev);
    EXPECT_EQ(releases, 1);
    of_reserved_mem_device_release(&other);
    EXPECT_EQ(releases, 2);
    EXPECT_EQ(last_dev, &other);
}

TEST_F(attach_test, refusals)
{
    // The null arguments are paired with index 0, which would otherwise succeed. The disabled
    // region returns 0 rather than an error, so a device that names one can still go on.
    struct {
        device* d;
        of_node* np;
        int idx;
        int want;
    } cases[] = {
        {nullptr, consumer, 0, -EINVAL},
        {&dev, nullptr, 0, -EINVAL},
        {&dev, consumer, 1, -EINVAL},   // "shared-dma-pool" outside the host's memory: no pool mapping
        {&dev, consumer, 2, 0},         // disabled region: nothing assigned
        {&dev, consumer, 3, -EINVAL},   // a region of no kind
        {&dev, consumer, 4, -ENODEV},   // phandle 5 names no node
        {&dev, consumer, 5, -ENODEV},   // past the list
        {&dev, consumer, -1, -ENODEV},
    };
    for (const auto& c : cases)
        EXPECT_EQ(of_reserved_mem_device_init_by_idx(c.d, c.np, c.idx), c.want) << c.idx;
    // None of the rows may reach the pool's operations, not even the first two, which name the
    // pool.
    EXPECT_EQ(inits, 0);
    of_reserved_mem_device_release(&dev);
    EXPECT_EQ(releases, 0);  // nothing was assigned
    // The DMA region did take its kind when it was set up, so the -EINVAL for index 1 comes from
    // the attach, which logs the second message.
    EXPECT_EQ(log.count("initialized node dma@5000000, compatible id shared-dma-pool"), 1) << log.text();
    EXPECT_EQ(log.count("Reserved memory: failed to init DMA memory pool at 0x05000000, size 1 MiB"), 1) << log.text();
}

TEST_F(attach_test, failed_device_init_assigns_nothing)
{
    init_result = -EBUSY;
    // The error of the region's own init is handed back unchanged.
    EXPECT_EQ(of_reserved_mem_device_init_by_idx(&dev, consumer, 0), -EBUSY);
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(log.count("assigned reserved memory node"), 0);
    // With no assignment kept, release must not call the operation for a device whose init failed.
    of_reserved_mem_device_release(&dev);
    EXPECT_EQ(releases, 0);
}

TEST_F(attach_test, lookup_by_node_name)
{
    // The lookup gives the table's own entry, not a copy, and works for a region of no kind. A
    // node that is no reserved region, or a null one, gives nullptr.
    EXPECT_EQ(of_reserved_mem_lookup(of_find_node_by_path("/reserved-memory/plain@7000000")), region("plain@7000000"));
    EXPECT_EQ(of_reserved_mem_lookup(consumer), nullptr);
    EXPECT_EQ(of_reserved_mem_lookup(nullptr), nullptr);
}

}  // namespace
