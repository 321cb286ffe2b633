// The early flattened-tree scan: command line and initial RAM disk from /chosen, memory
// banks, reserved ranges, compatible matching and address translation, over trees compiled
// with dtc from the small sources below.
#include <gtest/gtest.h>

#include <libfdt.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <host_console.h>
#include <varnu/crc32.h>
#include <varnu/memblock.h>
#include <varnu/of_fdt.h>

#include "dt_fixture.h"

namespace {

using namespace varnu;

using dt_test::compile_dts;

// The early scans deliver their results in kernel globals, so each test starts by calling load,
// which puts those globals back to a known state, verifies a freshly compiled blob and runs the
// root scan.
struct fdt_scan : ::testing::Test {
    std::vector<char> blob;
    // The chosen scan receives just a pointer to this buffer, so its size has to agree with the
    // scan's own limit; the overlong test expects 2047 characters and a terminator, which fill it
    // exactly.
    char cmdline[2048];

    void load(const std::string& source)
    {
        blob = compile_dts(source);
        ASSERT_FALSE(blob.empty());
        // Cleared first, so that a blob failing verification can't leave the scans working on an
        // earlier one.
        initial_boot_params = nullptr;
        ASSERT_TRUE(flat_dt_verify_blob(blob.data()));
        memset(cmdline, 0, sizeof(cmdline));
        phys_initrd_start = phys_initrd_size = 0;
        initrd_start = initrd_end = 0;
        initrd_below_start_ok = 0;
        dt_root_addr_cells = dt_root_size_cells = 1;
        memblock_boot_state_restore();
        // Has to run before a memory or reservation scan, because the root's cell counts decide
        // how many cells make up one reg entry.
        flat_dt_scan_nodes(flat_dt_scan_root, nullptr);
    }

    // The blob is a member and dies with the fixture, so the global must not keep pointing into
    // it.
    void TearDown() override { initial_boot_params = nullptr; }

    // Flattens a memblock list to base and size pairs that compare directly with a literal; a list
    // holding nothing but its placeholder comes out as {}.
    static std::vector<std::pair<u32, u32>> ranges(const memblock_list& l)
    {
        std::vector<std::pair<u32, u32>> v;
        for (u32 i = 0; i < l.cnt; i++) {
            if (l.regions[i].size)  // not the placeholder of an empty list
                v.emplace_back(l.regions[i].base, l.regions[i].size);
        }
        return v;
    }
};

using ranges_t = std::vector<std::pair<u32, u32>>;

TEST_F(fdt_scan, verify_rejects_null_and_corrupt_blobs)
{
    EXPECT_FALSE(flat_dt_verify_blob(nullptr));
    // The repeated 0x5a bytes don't form the flattened-tree magic number, so the header is already
    // wrong.
    std::vector<char> junk(64, 0x5a);
    EXPECT_FALSE(flat_dt_verify_blob(junk.data()));
    EXPECT_EQ(initial_boot_params, nullptr);
    EXPECT_EQ(flat_dt_scan_nodes(flat_dt_scan_root, nullptr), 0);  // no blob: nothing visited
}

// The library returns a property length of 2^31 or more as a negative one, and steps through
// the blob by it: 0xfffffff4 leads back onto the property's own tag, and the first scan would
// never end. Such a blob fails the check; a length that still steps forward (0xffffffff, onto
// the value's first cell) leaves a property the early readers take as missing.
TEST_F(fdt_scan, property_lengths_of_2_pow_31_and_more)
{
    struct {
        u32 length;
        bool verified;
    } cases[] = {{0xfffffff4, false}, {0xffffffff, true}};
    for (const auto& c : cases) {
        // The walk adds the length to the start of the value, 12 bytes after the tag, and rounds
        // up to 4. 0xfffffff4 is -12 and lands on the tag again; 0xffffffff is -1, giving 11,
        // rounded up to 12, the value's first cell. The two cells there read as no-operation tags,
        // so the walk passes over them and reaches x.
        std::vector<char> b = compile_dts(R"(/ { chosen { bootargs = [00 00 00 04 00 00 00 04]; x = <1>; }; };)");
        int chosen = fdt_path_offset(b.data(), "/chosen");
        struct fdt_property* p = fdt_get_property_w(b.data(), chosen, "bootargs", nullptr);
        ASSERT_NE(p, nullptr);
        // Patched in place and in the blob's big-endian order; the rest of the blob stays as dtc
        // wrote it.
        p->len = cpu_to_fdt32(c.length);
        dt_test::log_capture log;
        // b lives for one round, so the global must not carry a pointer over from the round
        // before.
        initial_boot_params = nullptr;
        EXPECT_EQ(flat_dt_verify_blob(b.data()), c.verified) << std::hex << c.length;
        EXPECT_EQ(log.count("OF: fdt: Structure tag at 0x"), c.verified ? 0 : 1) << log.text();
        // A rejected blob must not be walked by the property lookups below.
        if (!c.verified)
            continue;
        // Preset to a nonzero value, so that the 0 expected below proves the failed lookup wrote
        // it.
        int len = 1;
        EXPECT_EQ(flat_dt_get_property(chosen, "bootargs", &len), nullptr);
        EXPECT_EQ(len, 0);
        EXPECT_NE(flat_dt_get_property(chosen, "x", &len), nullptr);  // the walk went on past it
        EXPECT_EQ(len, 4);
    }
}

// chosen_body is pasted between the braces of /chosen, and want is the complete command line
// expected from it.
struct chosen_case {
    const char* name;
    const char* chosen_body;
    const char* want;
};

class chosen_cmdline : public fdt_scan, public ::testing::WithParamInterface<chosen_case> {};

TEST_P(chosen_cmdline, command_line_from_chosen)
{
    const chosen_case& c = GetParam();
    load(std::string("/ { chosen { ") + c.chosen_body + " }; };");
    // The scan returns 1 when it has handled a top-level /chosen;
    // chosen_below_the_top_level_is_ignored shows the 0 for a tree without one.
    EXPECT_EQ(flat_dt_scan_nodes(flat_dt_scan_chosen, cmdline), 1);
    EXPECT_STREQ(cmdline, c.want);
}

// The lambda turns the name field into the test's name, so names must be unique within the suite
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    cases, chosen_cmdline,
    ::testing::Values(chosen_case{"bootargs_used_alone", "bootargs = \"root=/dev/mtdblock2\";", "root=/dev/mtdblock2"},
                      chosen_case{"no_bootargs_gives_builtin", "", "console=ttyS0,115200"},
                      chosen_case{"empty_bootargs_gives_builtin", "bootargs = \"\";", "console=ttyS0,115200"},
                      // A property without its terminator is bounded by its length.
                      chosen_case{"unterminated_bootargs", "bootargs = [61 62 63];", "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(fdt_scan, chosen_below_the_top_level_is_ignored)
{
    // This chosen node sits one level too deep, below /soc, so its bootargs must leave the buffer
    // empty.
    load("/ { soc { chosen { bootargs = \"wrong\"; }; }; };");
    EXPECT_EQ(flat_dt_scan_nodes(flat_dt_scan_chosen, cmdline), 0);
    EXPECT_STREQ(cmdline, "");
}

TEST_F(fdt_scan, chosen_at_unit_zero_counts)
{
    load("/ { chosen@0 { bootargs = \"quiet\"; }; };");
    EXPECT_EQ(flat_dt_scan_nodes(flat_dt_scan_chosen, cmdline), 1);
    EXPECT_STREQ(cmdline, "quiet");
}

TEST_F(fdt_scan, overlong_bootargs_are_cut_to_the_buffer)
{
    std::string args(3000, 'x');
    load("/ { chosen { bootargs = \"" + args + "\"; }; };");
    // load zeroed the buffer, which would hide a missing terminator. Filling it with 0x7f means
    // that strlen can stop at 2047 only if the scan wrote the zero byte itself; the first byte is
    // cleared so the buffer still starts as an empty string.
    memset(cmdline, 0x7f, sizeof(cmdline));
    cmdline[0] = 0;
    flat_dt_scan_nodes(flat_dt_scan_chosen, cmdline);
    EXPECT_EQ(strlen(cmdline), 2047u);
}

// The expected physical start and size; a size of 0 stands for no RAM disk, and the test then
// wants the virtual bounds to stay 0 as well.
struct initrd_case {
    const char* name;
    const char* props;
    u32 start;
    u32 size;
};

class chosen_initrd : public fdt_scan, public ::testing::WithParamInterface<initrd_case> {};

TEST_P(chosen_initrd, initrd_bounds)
{
    const initrd_case& c = GetParam();
    load(std::string("/ { chosen { ") + c.props + " }; };");
    flat_dt_scan_nodes(flat_dt_scan_chosen, cmdline);
    EXPECT_EQ(phys_initrd_start, c.start);
    EXPECT_EQ(phys_initrd_size, c.size);
    if (c.size) {
        // The virtual bounds are the physical ones plus 0xc0000000: in the one_cell case 0x2000000
        // becomes 0xc2000000, and the end, 0x2012345, becomes 0xc2012345.
        EXPECT_EQ(initrd_start, c.start + 0xc0000000ul);
        EXPECT_EQ(initrd_end, c.start + c.size + 0xc0000000ul);
        EXPECT_EQ(initrd_below_start_ok, 1);
    } else {
        EXPECT_EQ(initrd_start, 0ul);
        EXPECT_EQ(initrd_end, 0ul);
    }
}

// The end property is exclusive, so the size is the plain difference: 0x2012345 - 0x2000000 =
// 0x12345. With two cells the high one comes first and is 0 here.
INSTANTIATE_TEST_SUITE_P(
    cases, chosen_initrd,
    ::testing::Values(
        // What the runner writes: one cell each.
        initrd_case{"one_cell", "varnu,initrd-start = <0x2000000>; varnu,initrd-end = <0x2012345>;", 0x2000000, 0x12345},
        initrd_case{"two_cells", "varnu,initrd-start = <0 0x1000000>; varnu,initrd-end = <0 0x1800000>;", 0x1000000,
                    0x800000},
        initrd_case{"start_without_end", "varnu,initrd-start = <0x2000000>;", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// want lists the banks by ascending base, whatever their order in reg: two_banks_two_cells names
// 0x40000000 first and still expects base 0 first.
struct memory_case {
    const char* name;
    const char* source;
    ranges_t want;
};

class memory_scan : public fdt_scan, public ::testing::WithParamInterface<memory_case> {};

TEST_P(memory_scan, banks_reach_boot_memory)
{
    load(GetParam().source);
    // The result is 0 for good and bad nodes alike, so a memory node doesn't end the walk; what
    // was found shows only in memblock.memory.
    EXPECT_EQ(flat_dt_scan_nodes(flat_dt_scan_memory, nullptr), 0);
    EXPECT_EQ(ranges(memblock.memory), GetParam().want);
}

// Entry size follows from the root's counts. In partial_pair_ignored a pair takes 2 cells, so 3
// cells hold one whole pair and the last is left over. In beyond_4g_dropped the address cells <1
// 0> make 0x100000000, which doesn't fit 32 bits, while the second bank at 0 is kept.
INSTANTIATE_TEST_SUITE_P(
    cases, memory_scan,
    ::testing::Values(
        memory_case{"one_cell_each",
                    "/ { #address-cells = <1>; #size-cells = <1>;"
                    " memory@0 { device_type = \"memory\"; reg = <0 0x10000000>; }; };",
                    {{0, 0x10000000}}},
        memory_case{"two_cells_each",
                    "/ { #address-cells = <2>; #size-cells = <2>;"
                    " memory@0 { device_type = \"memory\"; reg = <0 0 0 0x10000000>; }; };",
                    {{0, 0x10000000}}},
        memory_case{"absent_cells_default_to_one",
                    "/ { memory@0 { device_type = \"memory\"; reg = <0x1000000 0x1000000>; }; };",
                    {{0x1000000, 0x1000000}}},
        memory_case{"size_zero_pair_is_skipped",
                    "/ { #address-cells = <1>; #size-cells = <1>;"
                    " memory { device_type = \"memory\"; reg = <0x20000000 0 0 0x8000000>; }; };",
                    {{0, 0x8000000}}},
        memory_case{"two_banks_two_cells",
                    "/ { #address-cells = <2>; #size-cells = <2>;"
                    " memory { device_type = \"memory\"; reg = <0 0x40000000 0 0x1000000  0 0 0 0x1000000>; }; };",
                    {{0, 0x1000000}, {0x40000000, 0x1000000}}},
        memory_case{"usable_memory_wins_over_reg",
                    "/ { memory { device_type = \"memory\"; reg = <0 0x10000000>;"
                    " varnu,usable-memory = <0 0x4000000>; }; };",
                    {{0, 0x4000000}}},
        // A trailing half pair is not read past.
        memory_case{"partial_pair_ignored",
                    "/ { #address-cells = <1>; #size-cells = <1>;"
                    " memory { device_type = \"memory\"; reg = <0 0x1000000 0x2000000>; }; };",
                    {{0, 0x1000000}}},
        memory_case{"other_device_type_ignored",
                    "/ { memory { device_type = \"memoryx\"; reg = <0 0x1000000>; }; };", {}},
        memory_case{"beyond_4g_dropped",
                    "/ { #address-cells = <2>; #size-cells = <1>;"
                    " memory { device_type = \"memory\"; reg = <1 0 0x1000000  0 0 0x1000000>; }; };",
                    {{0, 0x1000000}}},
        // Nonsense cell counts give an error, not a read out of bounds or a hang.
        memory_case{"bad_cell_counts",
                    "/ { #address-cells = <0>; #size-cells = <0>;"
                    " memory { device_type = \"memory\"; reg = <0 0x1000000>; }; };",
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(fdt_scan, reserved_ranges_from_map_and_reserved_memory)
{
    load("/memreserve/ 0x3000000 0x10000;\n"
         "/ { #address-cells = <1>; #size-cells = <1>;"
         " memory { device_type = \"memory\"; reg = <0 0x10000000>; };"
         " reserved-memory { #address-cells = <1>; #size-cells = <1>; ranges;"
         "   fw@4000000 { reg = <0x4000000 0x100000>; };"
         "   off@5000000 { reg = <0x5000000 0x100000>; status = \"disabled\"; };"
         "   hole@6000000 { reg = <0x6000000 0x100000>; no-map; };"
         "   empty@7000000 { reg = <0x7000000 0>; };"
         " }; };");
    // The memory bank has to be registered before the reservations are made, since the no-map
    // region is cut out of it.
    flat_dt_scan_nodes(flat_dt_scan_memory, nullptr);
    flat_dt_reserve_memory_regions();
    // The first range comes from the /memreserve/ entry and the second from fw; the disabled node
    // and the one of size zero add nothing, and the no-map one isn't listed as reserved.
    EXPECT_EQ(ranges(memblock.reserved), (ranges_t{{0x3000000, 0x10000}, {0x4000000, 0x100000}}));
    // "no-map" takes the region out of memory altogether.
    EXPECT_EQ(ranges(memblock.memory), (ranges_t{{0, 0x6000000}, {0x6100000, 0x9f00000}}));
}

TEST_F(fdt_scan, reserved_memory_with_foreign_cells_is_ignored)
{
    // The root uses two cells for addresses and sizes and reserved-memory uses one, so the node is
    // skipped as a whole although its child's reg would make sense with its own counts.
    load("/ { #address-cells = <2>; #size-cells = <2>;"
         " reserved-memory { #address-cells = <1>; #size-cells = <1>; ranges;"
         "   fw@4000000 { reg = <0x4000000 0x100000>; }; }; };");
    flat_dt_reserve_memory_regions();
    EXPECT_EQ(memblock.reserved.total_size, 0u);
}

// Root counts that would wrap the entry sizes ((addr + size) x 4) are refused where they are
// read: the memory and reservation scans that size entries with them then do nothing.
TEST_F(fdt_scan, unbounded_root_cell_counts_size_no_entry)
{
    // In 32 bits the first case gives (0x40000000 + 1) x 4 = 4 and the second (1 + 0x7fffffff) x 4
    // = 0, so a length check against such an entry size would prove nothing.
    struct {
        const char* cells;  // the root's (and reserved-memory's) counts
        const char* reported;
    } cases[] = {
        {"#address-cells = <0x40000000>; #size-cells = <1>;", "root #address-cells 1073741824 is out of bounds"},
        {"#address-cells = <1>; #size-cells = <0x7fffffff>;", "root #size-cells 2147483647 is out of bounds"},
    };
    for (const auto& c : cases) {
        // Must exist before load, because the root scan inside load is what logs the out-of-bounds
        // count.
        dt_test::log_capture log;
        // reserved-memory repeats the root's counts, so that it isn't turned away merely for
        // differing from them.
        load(std::string("/ { ") + c.cells +
             " memory { device_type = \"memory\"; reg = <0 0x1000000>; };"
             " reserved-memory { " + c.cells + " ranges;"
             "   fw@4000000 { reg = <0x4000000 0x100000>; }; }; };");
        flat_dt_scan_nodes(flat_dt_scan_memory, nullptr);
        flat_dt_reserve_memory_regions();
        EXPECT_EQ(memblock.memory.total_size, 0u) << c.cells;
        EXPECT_EQ(memblock.reserved.total_size, 0u) << c.cells;
        EXPECT_EQ(log.count(c.reported), 1) << log.text();
        EXPECT_EQ(log.count("OF: fdt: Bad cell count for memory"), 1) << log.text();
        EXPECT_EQ(log.count("OF: fdt: Bad cell count for reserved-memory"), 1) << log.text();
    }
}

TEST_F(fdt_scan, compatible_position_ignores_case)
{
    // The result is the 1-based position in the compatible list, so a lower number is a more
    // specific match and 0 means none: fsl,p1010 matches the second string, not the start of the
    // first.
    load("/ { compatible = \"fsl,P1010RDB\", \"fsl,P1010\"; };");
    int root = flat_dt_root_node();
    EXPECT_EQ(flat_dt_node_is_compatible(root, "fsl,p1010"), 2);
    EXPECT_EQ(flat_dt_node_is_compatible(root, "fsl,p1010rdb"), 1);
    EXPECT_EQ(flat_dt_node_is_compatible(root, "fsl,p1020"), 0);
}

TEST_F(fdt_scan, next_cells_keeps_the_last_two_and_advances)
{
    // Each cell shifts the result up by 32 bits, so with three cells 0xdead falls off the top of
    // the 64-bit value and 0x1 and 0x2345 remain as its high and low halves.
    const u32 cells[] = {cpu_to_fdt32(0xdead), cpu_to_fdt32(0x1), cpu_to_fdt32(0x2345), cpu_to_fdt32(7)};
    const u32* p = cells;
    EXPECT_EQ(flat_dt_next_cells(3, &p), 0x0000000100002345ull);
    EXPECT_EQ(p, cells + 3);
    // Reads on from where the first call left the pointer, at the fourth cell.
    EXPECT_EQ(flat_dt_next_cells(1, &p), 7u);
}

// A want of OF_BAD_ADDR marks a bus setup through which the device's address can't be translated.
struct translate_case {
    const char* name;
    const char* bus;  // properties of the bus node holding dev@4500
    u64 want;
};

class translate : public fdt_scan, public ::testing::WithParamInterface<translate_case> {};

TEST_P(translate, device_address_through_the_buses)
{
    // The root has two address cells and the bus one of each kind, so a ranges entry is four
    // cells: child address, parent address high and low, size.
    load(std::string("/ { #address-cells = <2>; #size-cells = <2>;"
                     " soc { #address-cells = <1>; #size-cells = <1>; ") +
         GetParam().bus + " dev@4500 { reg = <0x4500 0x100>; }; }; };");
    int node = fdt_path_offset(blob.data(), "/soc/dev@4500");
    // A path that isn't found gives a negative offset, which must not be passed on as a node.
    ASSERT_GE(node, 0);
    EXPECT_EQ(flat_dt_translate_address(blob.data(), node), GetParam().want);
}

// The offset into the matching window is added to its parent base as one 64-bit number: 0xfffff000
// + 0x4500 = 0x100003500 carries into the high cell. An empty ranges maps addresses unchanged,
// while a missing one blocks translation. The window starting at 0x8000 lies above 0x4500, so it
// doesn't match.
INSTANTIATE_TEST_SUITE_P(
    cases, translate,
    ::testing::Values(
        // The emulator board's SoC window.
        translate_case{"soc_window", "ranges = <0x0 0x0 0xe0000000 0x100000>;", 0xe0004500ull},
        translate_case{"carry_into_high_cell", "ranges = <0x0 0x0 0xfffff000 0x100000>;", 0x100003500ull},
        translate_case{"empty_ranges_is_identity", "ranges;", 0x4500ull},
        translate_case{"outside_every_range", "ranges = <0x8000 0x0 0xe0000000 0x1000>;", OF_BAD_ADDR},
        translate_case{"no_ranges_untranslatable", "", OF_BAD_ADDR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(fdt_scan, translate_rejects_bad_cell_counts_and_missing_reg)
{
    // reg holds six cells, enough for five address cells and one size cell, so the first failure
    // comes from the count of 5 and not from a short property.
    load("/ { #address-cells = <1>; #size-cells = <1>;"
         " bus { #address-cells = <5>; #size-cells = <1>; ranges; dev { reg = <0 0 0 0 1 1>; }; };"
         " noreg { }; };");
    EXPECT_EQ(flat_dt_translate_address(blob.data(), fdt_path_offset(blob.data(), "/bus/dev")), OF_BAD_ADDR);
    EXPECT_EQ(flat_dt_translate_address(blob.data(), fdt_path_offset(blob.data(), "/noreg")), OF_BAD_ADDR);
}

TEST_F(fdt_scan, rng_seed_is_erased_from_the_blob)
{
    load("/ { chosen { rng-seed = [01 02 03 04]; bootargs = \"x\"; }; };");
    flat_dt_scan_nodes(flat_dt_scan_chosen, cmdline);
    // Looked up after the scan, because removing a property edits the structure block and offsets
    // taken earlier may no longer hold.
    int chosen = fdt_path_offset(blob.data(), "/chosen");
    EXPECT_EQ(fdt_getprop(blob.data(), chosen, "rng-seed", nullptr), nullptr);
    EXPECT_NE(fdt_getprop(blob.data(), chosen, "bootargs", nullptr), nullptr);
}

// /sys/firmware/fdt publishes the blob only while it is the one verified at boot: its
// checksum is taken at verification and again after the seed is erased.
TEST_F(fdt_scan, blob_checksum_follows_the_erased_seed_and_catches_later_changes)
{
    // Computes the checksum afresh at each call, over the total size in the blob's header and from
    // the start value 0xffffffff; it has to match the kernel's own way of filling of_fdt_crc32.
    auto crc = [this] { return crc32_be(0xffffffff, reinterpret_cast<const u8*>(blob.data()), fdt_totalsize(blob.data())); };
    load("/ { chosen { rng-seed = [01 02 03 04]; bootargs = \"x\"; }; };");
    EXPECT_EQ(of_fdt_crc32, crc());
    // Kept from before the scan, so the test can tell a refreshed checksum from one that was never
    // touched.
    u32 before = of_fdt_crc32;
    flat_dt_scan_nodes(flat_dt_scan_chosen, cmdline);
    EXPECT_NE(of_fdt_crc32, before) << "the erased seed changed the blob";
    EXPECT_EQ(of_fdt_crc32, crc());

    int chosen = fdt_path_offset(blob.data(), "/chosen");
    // "y" with its terminator takes 2 bytes, just as "x" did, so the contents change while the
    // blob's size and layout stay; nothing recomputes the checksum after this edit.
    ASSERT_EQ(fdt_setprop_inplace(blob.data(), chosen, "bootargs", "y", 2), 0);
    host::console_capture log;
    // A mismatch isn't an error to the caller: the function still returns 0, and the refusal shows
    // only in the log.
    EXPECT_EQ(of_fdt_raw_init(), 0);
    EXPECT_TRUE(log.has("OF: fdt: not creating '/sys/firmware/fdt': CRC check failed")) << log.text();
}

}  // namespace
