// The PowerPC host-bridge glue over small trees: domain numbers chosen from the controller
// nodes, "ranges" turned into windows with their boot lines, the I/O alignment rule, legacy
// port access at the window's edges, system call 200, the port numbers of CPU addresses and
// the header-pass fixups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asm/io.h>
#include <asm/machdep.h>
#include <asm/pci-bridge.h>
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/mm_region.h>
#include <varnu/of.h>
#include <varnu/pci.h>
#include <varnu/slab.h>

#include "../of/dt_fixture.h"
#include "../pci/pci_model.h"
#include "../pciscan/scan_fixture.h"

namespace varnu {
// What the image defines in its machine and memory-mapping code.
machine_desc ppc_md;
// Set by pci_hose_parse_ranges for a primary bridge and returned by pci_iobase_query for
// IOBASE_ISA_MEM. As a global it outlives a case, so the fixture's TearDown puts it back to zero.
unsigned long isa_mem_base;
}  // namespace varnu

namespace {

using namespace varnu;
using dt_test::compile_dts;
using dt_test::log_capture;

// Base fixture for the cases that make hoses. Hoses, domain numbers, ISA bases, policy flags and
// the live device tree are all global, so a case may leave them changed and TearDown returns them
// to the empty state the next case expects.
struct hose_test : ::testing::Test {
    void TearDown() override
    {
        // The safe iterator is needed because the body frees the element it stands on. Walking the
        // global list also catches hoses a case did not keep a pointer to, or left behind when an
        // ASSERT ended it early.
        for (pci_hose* h : list_entries_safe(&pci_hose_list, &pci_hose::link)) {
            // A hose has a mapping only if an I/O range was parsed for it. The unmap comes before
            // the free because the address is kept in the hose itself.
            if (h->io_virt_base)
                iounmap(h->io_virt_base);
            pcibios_free_controller(h);
        }
        // Some cases overwrite domain_number by hand, so the number in a hose at its release need
        // not be the one taken at its allocation. Wiping the whole map makes every number free
        // again.
        memset(pci_domain_numbers_used, 0, sizeof(pci_domain_numbers_used));
        isa_io_base = 0;
        isa_mem_base = 0;
        pci_policy_flags = 0;
        // The tree goes last, since hoses keep a pointer to their node in dt_node until they are
        // freed above.
        dt_test::reset_live_tree();
    }
    static void tree(const std::string& source) { dt_test::make_live_tree(compile_dts(source)); }
    // Looks a path up in the tree that tree() made live. The check is not fatal: a mistyped path
    // is reported by name and null still goes back to the caller.
    static of_node* node(const char* path)
    {
        of_node* np = of_find_node_by_path(path);
        EXPECT_NE(np, nullptr) << path;
        return np;
    }
};

// ---- domain numbers ----

TEST_F(hose_test, domain_numbers_come_from_the_node_and_collide_to_the_lowest_free)
{
    tree(R"(
/ {
    #address-cells = <2>;
    #size-cells = <2>;
    a { reg = <0x0 0xe0008000 0x0 0x1000>; };
    b { reg = <0x0 0xf0008000 0x0 0x1000>; };
    c { ibm,opal-phbid = <0x1 0x00030002>; reg = <0x0 0xe0009000 0x0 0x1000>; };
    d { };
    e { reg = <0x0 0xe0000000 0x0 0x1000>; };
};)");
    // The order of the rows matters, as each hose stays allocated while the next one asks. /a
    // takes 0xe0008000 & 0xffff = 0x8000, /b wants the same and falls back to 0, /c takes the low
    // 16 bits of 0x100030002, which is 2, and /d gets 1. When /e comes, 0, 1 and 2 are gone, so it
    // gets 3.
    struct row {
        const char* path;
        int domain;
    } rows[] = {
        {"/a", 0x8000},  // the low half of the register address
        {"/b", 0},       // the same number again: the lowest free one
        {"/c", 0x0002},  // the firmware's id wins over "reg"
        {"/d", 1},       // nothing to read: the lowest free one
        {"/e", 3},       // asks for 0, which /b holds
    };
    std::vector<pci_hose*> made;
    for (const row& r : rows) {
        pci_hose* h = pcibios_alloc_controller(node(r.path));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->domain_number, r.domain) << r.path;
        EXPECT_EQ(h->dt_node, node(r.path));
        EXPECT_EQ(h->allocated_late, 1);
        made.push_back(h);
    }
    // Creation order is list order.
    size_t i = 0;
    for (pci_hose* h : list_entries(&pci_hose_list, &pci_hose::link))
        EXPECT_EQ(h, made[i++]);
    // A freed number is handed out again.
    pcibios_free_controller(made[0]);
    // The node asks for 0x8000 as before and gets it, since the free above released it. From here
    // made[0] points to a freed hose; TearDown does not use the vector, it walks the global list.
    pci_hose* again = pcibios_alloc_controller(node("/a"));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->domain_number, 0x8000);
}

// The lookup starts at the node itself and climbs through the parents until one is the dt_node of
// a hose. "dev" is two levels below the controller, while "/other" reaches the root without a
// match and gives null.
TEST_F(hose_test, host_bridge_for_a_node_is_found_from_its_descendants)
{
    tree(R"(
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    pci@1 { reg = <0x1 0x2>; bridge { dev { }; }; };
    other { };
};)");
    pci_hose* h = pcibios_alloc_controller(node("/pci@1"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(pci_host_bridge_for_of_node(node("/pci@1/bridge/dev")), h);
    EXPECT_EQ(pci_host_bridge_for_of_node(node("/pci@1")), h);
    EXPECT_EQ(pci_host_bridge_for_of_node(node("/other")), nullptr);
}

// ---- "ranges" ----

const char* const ranges_tree = R"(
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    pci@e0008000 {
        device_type = "pci";
        reg = <0xe0008000 0x1000>;
        #address-cells = <3>;
        #size-cells = <2>;
        ranges = <0x2000000 0x0 0x80000000 0x80000000 0x0 0x10000000
                  0x42000000 0x0 0xa0000000 0xa0000000 0x0 0x10000000
                  0x1000000 0x0 0x00000000 0xe1000000 0x0 0x02000000
                  0x1000000 0x0 0x00000000 0xe4000000 0x0 0x00010000
                  0x2000000 0x0 0x00000000 0xc0000000 0x0 0x00100000
                  0x2000000 0x0 0xd0000000 0xd0000000 0x0 0x00100000>;
    };
    quiet@e0009000 { reg = <0xe0009000 0x1000>; };
};)";

// Each entry of "ranges" is six cells: three of PCI address, one of CPU address (the parent's
// #address-cells is 1) and two of size. The first cell tells the space: 0x2000000 is memory,
// 0x42000000 prefetchable memory and 0x1000000 I/O.
TEST_F(hose_test, ranges_become_windows_with_their_boot_lines)
{
    tree(ranges_tree);
    of_node* np = node("/pci@e0008000");
    pci_hose* h = pcibios_alloc_controller(np);
    ASSERT_NE(h, nullptr);
    // Capturing starts after the allocation, so that the log holds just the lines of the parser.
    log_capture log;
    // The last argument marks the primary bridge. It adds "(primary)" to the header line and makes
    // this hose the source of isa_io_base and isa_mem_base.
    pci_hose_parse_ranges(h, np, true);

    EXPECT_TRUE(log.has("PCI host bridge /pci@e0008000 (primary) ranges:\n")) << log.text();
    // The printed end is inclusive: 0x80000000 + 0x10000000 - 1 = 0x8fffffff. The blank before the
    // newline is where "Prefetch" follows for a prefetchable range, so it belongs to the expected
    // text.
    EXPECT_TRUE(log.has(" MEM 0x0000000080000000..0x000000008fffffff -> 0x0000000080000000 \n")) << log.text();
    EXPECT_TRUE(log.has(" MEM 0x00000000a0000000..0x00000000afffffff -> 0x00000000a0000000 Prefetch\n"));
    // The line shows the range as the tree gives it, 32 MiB up to 0xe2ffffff, although the window
    // kept from it is smaller.
    EXPECT_TRUE(log.has("  IO 0x00000000e1000000..0x00000000e2ffffff -> 0x0000000000000000\n"));
    // The second I/O range and the fourth memory range are reported and dropped.
    EXPECT_TRUE(log.has("  IO 0x00000000e4000000..0x00000000e400ffff -> 0x0000000000000000\n \\--> Skipped (too many) !\n"));
    EXPECT_TRUE(log.has(" MEM 0x00000000d0000000..0x00000000d00fffff -> 0x00000000d0000000 \n \\--> Skipped (too many) !\n"));
    EXPECT_EQ(log.count("Skipped (too many)"), 2);

    // The I/O range is cut to 16 MiB, counted from PCI port 0.
    EXPECT_EQ(h->io_window_size, 0x01000000u);
    EXPECT_EQ(h->io_phys_base, 0xe1000000u);
    EXPECT_EQ(h->io_window_res.start, 0u);
    EXPECT_EQ(h->io_window_res.end, 0x00ffffffu);
    EXPECT_TRUE(h->io_window_res.flags & IORESOURCE_IO);
    EXPECT_NE(h->io_virt_base, nullptr);
    // The ISA base is the mapped virtual address of port 0, not the CPU physical address held in
    // io_phys_base.
    EXPECT_EQ(isa_io_base, reinterpret_cast<unsigned long>(h->io_virt_base));

    // The offset is the CPU address minus the PCI address. The first two ranges use the same
    // number on both sides, giving 0, while the third puts PCI 0 at CPU 0xc0000000, so its offset
    // is 0xc0000000.
    struct window {
        u64 start, end;
        u32 offset;
        bool prefetch;
    } want[] = {
        {0x80000000, 0x8fffffff, 0x0, false},
        {0xa0000000, 0xafffffff, 0x0, true},
        {0xc0000000, 0xc00fffff, 0xc0000000, false},  // PCI 0: legacy ISA memory
    };
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(h->mem_windows[i].start, want[i].start) << i;
        EXPECT_EQ(h->mem_windows[i].end, want[i].end) << i;
        EXPECT_EQ(h->mem_window_offsets[i], want[i].offset) << i;
        // Masking leaves the flag's own bit value, so it is turned into a bool before being
        // compared with one.
        EXPECT_EQ(bool(h->mem_windows[i].flags & IORESOURCE_PREFETCH), want[i].prefetch) << i;
        EXPECT_STREQ(h->mem_windows[i].name, "pci@e0008000");
    }
    // The range that starts at PCI 0 fills the third memory window and is also recorded as the
    // legacy memory area, with its CPU base and its size.
    EXPECT_EQ(h->isa_mem_phys_base, 0xc0000000u);
    EXPECT_EQ(h->isa_mem_window_size, 0x00100000u);
    EXPECT_EQ(isa_mem_base, 0xc0000000ul);
}

TEST_F(hose_test, a_node_without_ranges_prints_its_header_only)
{
    tree(ranges_tree);
    of_node* np = node("/quiet@e0009000");
    pci_hose* h = pcibios_alloc_controller(np);
    ASSERT_NE(h, nullptr);
    log_capture log;
    pci_hose_parse_ranges(h, np, false);
    // The whole text is compared, so any extra line would fail the case. The two blanks stand
    // where "(primary)" would be printed between them.
    EXPECT_EQ(log.text(), "PCI host bridge /quiet@e0009000  ranges:\n");
    // Zero flags mark a window that was never filled in.
    EXPECT_EQ(h->io_window_res.flags, 0u);
    EXPECT_EQ(isa_io_base, 0u);
}

TEST(of_pci_flags, space_codes_and_bits_become_resource_flags)
{
    // In the first cell of a PCI address, bits 24 and 25 hold the space code, bit 30 means
    // prefetchable, bit 29 below 1 MiB for memory, and the low byte is the register. The small
    // numbers in the results are the type bits of a BAR. So 0x42000010 has code 2 and bit 30 set,
    // and gives memory with IORESOURCE_PREFETCH and 0x8. Register 0x30 holds the ROM address only
    // in an ordinary header, so the bridge row has no read-only bit.
    struct row {
        u32 phys_hi;
        bool bridge;
        unsigned long flags;
    } rows[] = {
        {0x01000010, false, IORESOURCE_IO | 0x1 | IORESOURCE_SIZEALIGN},
        {0x02000014, false, IORESOURCE_MEM | IORESOURCE_SIZEALIGN},
        {0x03000018, false, IORESOURCE_MEM | IORESOURCE_MEM_64 | 0x4 | IORESOURCE_SIZEALIGN},
        {0x42000010, false, IORESOURCE_MEM | IORESOURCE_PREFETCH | 0x8 | IORESOURCE_SIZEALIGN},
        {0x22000010, false, IORESOURCE_MEM | 0x2 | IORESOURCE_SIZEALIGN},
        {0x02000030, false, IORESOURCE_MEM | 0x4000 | IORESOURCE_SIZEALIGN},  // the ROM: read-only
        {0x02000030, true, IORESOURCE_MEM | IORESOURCE_SIZEALIGN},
        {0x00000010, false, 0},  // configuration space: nothing to map
    };
    for (const row& r : rows)
        EXPECT_EQ(of_pci_flags_to_resource_flags(r.phys_hi, r.bridge), r.flags) << std::hex << r.phys_hi;
}

// ---- a hose built by hand for the hooks ----

struct hand_hose : hose_test {
    // Owned by the global hose list, not by the fixture: the base TearDown finds it there and
    // frees it.
    pci_hose* h = nullptr;
    // A bare root bus that was never scanned. It has just the list heads and the link to the hose
    // that the hooks under test follow.
    pci_bus root = {};
    // Stands in for the mapped I/O window: 64 KiB of ordinary memory in which port n is ports[n],
    // so that a case can read and write the ports directly.
    std::vector<u8> ports = std::vector<u8>(0x10000);

    void SetUp() override
    {
        // With no node there is nothing to derive a number from, so the hose gets the lowest free
        // domain. After a clean TearDown that is 0, which the "0000:00" in later log lines relies
        // on.
        h = pcibios_alloc_controller(nullptr);
        ASSERT_NE(h, nullptr);
        h->bus_first = 0;
        h->bus_last = 3;
        h->io_virt_base = ports.data();
        h->io_phys_base = 0xe1000000;
        h->io_window_res.start = 0;
        // Resource ends are inclusive, so the window covers ports 0 to 0xffff.
        h->io_window_res.end = ports.size() - 1;
        h->io_window_res.flags = IORESOURCE_IO;
        h->mem_windows[0].start = 0xc0000000;
        h->mem_windows[0].end = 0xdfffffff;
        h->mem_windows[0].flags = IORESOURCE_MEM;
        // PCI and CPU addresses are equal in this window, so it starts at PCI 0xc0000000 and does
        // not contain PCI 0. Cases that need low PCI addresses set an offset of their own.
        h->mem_window_offsets[0] = 0;
        // With the ISA base equal to the start of the window, a port number is simply the offset
        // into the window.
        isa_io_base = reinterpret_cast<unsigned long>(ports.data());
        // A zeroed list head has null links, and a walk over it would follow them. Each list the
        // bus code may walk must first point to itself.
        list_init(&root.children);
        list_init(&root.devices);
        list_init(&root.resources);
        root.host_data = h;
    }
    void TearDown() override
    {
        // Must come before the base TearDown, which passes every non-null io_virt_base to iounmap.
        // The vector's memory never came from a mapping call.
        h->io_virt_base = nullptr;  // the test's own memory
        hose_test::TearDown();
    }
};

TEST_F(hand_hose, legacy_ports_check_the_window_size_and_alignment)
{
    const s64 last = s64(ports.size()) - 1;
    // A result is either the number of bytes moved or a negative error. The window is checked
    // before the alignment: two bytes at port 0xffff are both misaligned and too long, and the
    // answer is -ENXIO. Inside the window only sizes 1, 2 and 4 pass, at a multiple of the size,
    // so 0x72 fails for four bytes and 0x74 works.
    struct row {
        s64 port;
        size_t size;
        int result;
    } rows[] = {
        {0x70, 1, 1},
        {0x70, 2, 2},
        {0x71, 2, -EINVAL},
        {0x72, 4, -EINVAL},
        {0x74, 4, 4},
        {0x74, 3, -EINVAL},
        {0x74, 8, -EINVAL},
        {last, 1, 1},            // ends on the window's last byte
        {last - 3, 4, 4},
        {last, 2, -ENXIO},       // one byte past it
        {s64(ports.size()), 1, -ENXIO},
        {-1, 1, -ENXIO},
    };
    for (const row& r : rows) {
        u32 v = 0xdeadbeef;
        EXPECT_EQ(pcibios_legacy_port_read(&root, r.port, &v, r.size), r.result) << r.port << "/" << r.size;
        EXPECT_EQ(pcibios_legacy_port_write(&root, r.port, 0, r.size), r.result) << r.port << "/" << r.size;
    }
}

TEST_F(hand_hose, legacy_port_values_are_little_endian_and_writes_take_the_top_bytes)
{
    ports[0x10] = 0x11;
    ports[0x11] = 0x22;
    ports[0x12] = 0x33;
    ports[0x13] = 0x44;
    // Starting from all ones shows whether a narrow read clears the bytes it does not fill.
    u32 v = 0xffffffff;
    ASSERT_EQ(pcibios_legacy_port_read(&root, 0x10, &v, 1), 1);
    EXPECT_EQ(v, 0x11u);  // zero-extended
    ASSERT_EQ(pcibios_legacy_port_read(&root, 0x10, &v, 2), 2);
    EXPECT_EQ(v, 0x2211u);
    ASSERT_EQ(pcibios_legacy_port_read(&root, 0x10, &v, 4), 4);
    EXPECT_EQ(v, 0x44332211u);

    // A write narrower than four bytes takes its data from the top of the value, which is where a
    // big-endian caller's first bytes end up. One byte is 0xab000000 >> 24 = 0xab. Two bytes are
    // 0x12340000 >> 16 = 0x1234, stored low byte first, so 0x34 goes to the lower port.
    ASSERT_EQ(pcibios_legacy_port_write(&root, 0x20, 0xab000000, 1), 1);
    EXPECT_EQ(ports[0x20], 0xab);
    ASSERT_EQ(pcibios_legacy_port_write(&root, 0x22, 0x12340000, 2), 2);
    EXPECT_EQ(ports[0x22], 0x34);
    EXPECT_EQ(ports[0x23], 0x12);
    ASSERT_EQ(pcibios_legacy_port_write(&root, 0x24, 0x01020304, 4), 4);
    EXPECT_EQ(ports[0x24], 0x04);
    EXPECT_EQ(ports[0x27], 0x01);
}

TEST_F(hand_hose, iobase_query_answers_for_the_bus_range_only)
{
    isa_mem_base = 0xc0000000;
    // The hose answers for buses 0 to 3, so bus 4 is the first without one. IOBASE_IO gives the
    // CPU physical address of the ports, while IOBASE_ISA_IO gives the virtual address they are
    // reached at.
    struct row {
        long which;
        unsigned long bus;
        long result;
    } rows[] = {
        {IOBASE_BRIDGE_NUMBER, 0, 0},
        {IOBASE_MEMORY, 3, 0},
        {IOBASE_IO, 2, long(0xe1000000u)},
        {IOBASE_ISA_IO, 1, long(reinterpret_cast<unsigned long>(ports.data()))},
        {IOBASE_ISA_MEM, 0, long(0xc0000000ul)},
        {5, 0, -EOPNOTSUPP},
        {-1, 0, -EOPNOTSUPP},
        {0, 4, -ENODEV},
        {5, 200, -ENODEV},  // the bus is checked first
    };
    for (const row& r : rows)
        EXPECT_EQ(pci_iobase_query(r.which, r.bus, 0), r.result) << r.which << "/" << r.bus;
}

TEST_F(hand_hose, cpu_addresses_map_to_ports_only_inside_an_io_window)
{
    // The port is the distance from io_phys_base: 0xe1000070 - 0xe1000000 = 0x70. Port 0 is a
    // valid answer, so "no port" has to be all ones instead of zero. The window ends at
    // 0xe100ffff, and one address further on either side already misses.
    EXPECT_EQ(pci_address_to_pio(0xe1000000), 0ul);
    EXPECT_EQ(pci_address_to_pio(0xe1000070), 0x70ul);
    EXPECT_EQ(pci_address_to_pio(0xe100ffff), 0xfffful);
    EXPECT_EQ(pci_address_to_pio(0xe1010000), ~0ul);
    EXPECT_EQ(pci_address_to_pio(0xe0ffffff), ~0ul);

    EXPECT_EQ(pci_vaddr_in_io_window(ports.data()), 1);
    EXPECT_EQ(pci_vaddr_in_io_window(ports.data() + ports.size() - 1), 1);
    EXPECT_EQ(pci_vaddr_in_io_window(ports.data() + ports.size()), 0);
    // An unmap inside the window leaves the window's memory alone.
    pci_iounmap(nullptr, ports.data() + 0x70);
}

TEST_F(hand_hose, io_starts_skip_the_isa_aliases)
{
    pci_dev dev = {};
    dev.bus = &root;
    // Old ISA cards decode only ten address bits, so ports with bit 8 or 9 set can alias them.
    // Such a start moves up to the next multiple of 0x400: 0x1100 & 0x300 is not zero, and (0x1100
    // + 0x3ff) & ~0x3ff = 0x1400. 0x10ff has both bits clear and stays, even though it is not
    // aligned. Memory is never moved for this reason.
    struct row {
        unsigned long flags;
        resource_size_t start;
        u32 policy;
        resource_size_t result;
    } rows[] = {
        {IORESOURCE_IO, 0x1100, 0, 0x1400},
        {IORESOURCE_IO, 0x1000, 0, 0x1000},
        {IORESOURCE_IO, 0x1300, 0, 0x1400},
        {IORESOURCE_IO, 0x10ff, 0, 0x10ff},
        {IORESOURCE_MEM, 0x1100, 0, 0x1100},
        // A root bus forwards ISA: skipping is not allowed there.
        {IORESOURCE_IO, 0x1100, PCI_FLAG_SKIP_ISA_ALIGN, 0x1400},
    };
    for (const row& r : rows) {
        pci_policy_flags = r.policy;
        resource res = {};
        res.flags = r.flags;
        res.start = r.start;
        EXPECT_EQ(pcibios_align_resource(&dev, &res, 0x100, 0x100), r.result) << std::hex << r.start;
    }
    // Behind a bridge that does not forward ISA, the policy lets the start stand.
    pci_dev bridge = {};
    pci_bus below = {};
    // Unlike the root, this bus has a leading bridge and a parent. The range and the policy are
    // those of the last row above, so the bus alone makes the difference between 0x1400 and
    // 0x1100.
    below.leading_bridge = &bridge;
    below.parent = &root;
    dev.bus = &below;
    pci_policy_flags = PCI_FLAG_SKIP_ISA_ALIGN;
    resource res = {};
    res.flags = IORESOURCE_IO;
    res.start = 0x1100;
    EXPECT_EQ(pcibios_align_resource(&dev, &res, 0x100, 0x100), 0x1100u);
}

TEST_F(hand_hose, proc_domains_follow_the_policy)
{
    // The number is written straight into the hose, past the allocator, to choose which domain the
    // policy is asked about. PROC_DOMAINS alone shows even domain 0; COMPAT_DOMAIN0 hides that one
    // and leaves the others visible.
    h->domain_number = 0;
    EXPECT_EQ(pci_proc_domain_shown(&root), 0);
    pci_policy_flags = PCI_FLAG_PROC_DOMAINS;
    EXPECT_EQ(pci_proc_domain_shown(&root), 1);
    pci_policy_flags = PCI_FLAG_PROC_DOMAINS | PCI_FLAG_COMPAT_DOMAIN0;
    EXPECT_EQ(pci_proc_domain_shown(&root), 0);
    h->domain_number = 0x8000;
    EXPECT_EQ(pci_proc_domain_shown(&root), 1);
    EXPECT_EQ(pci_domain_nr(&root), 0x8000);
}

TEST_F(hand_hose, controller_functions_in_host_mode_lose_their_bars)
{
    // All the conditions must hold together: one of the two controller classes, a zero programming
    // interface in the low byte, header type 0 and a place on the root bus. The rows after the
    // first two each break at least one. For example, 0x0b2000 with header type 1 keeps its BARs,
    // and so does the same class one bus further down.
    struct row {
        u32 class_code;
        u8 header_type;
        bool on_root;
        bool hidden;
    } rows[] = {
        {0x0b2000, 0, true, true},
        {0x068000, 0, true, true},
        {0x0b2001, 0, true, false},  // a programming interface: endpoint mode
        {0x060400, 1, true, false},
        {0x0b2000, 1, true, false},
        {0x0b2000, 0, false, false},
        {0x020000, 0, true, false},
    };
    pci_bus below = {};
    below.parent = &root;
    for (const row& r : rows) {
        // A fresh device for each row, because the hook clears the resources it hides.
        pci_dev dev = {};
        dev.bus = r.on_root ? &root : &below;
        dev.class_code = r.class_code;
        dev.header_type = r.header_type;
        // Slot 0 is the first BAR and slot 6 the expansion ROM, so the pair shows that the hook
        // goes past the six ordinary BARs.
        dev.resource[0] = {.start = 0x1000, .end = 0x1fff, .flags = IORESOURCE_MEM};
        dev.resource[6] = {.start = 0x2000, .end = 0x2fff, .flags = IORESOURCE_MEM};
        fsl_host_bridge_bars_hide(&dev);
        EXPECT_EQ(dev.resource[0].flags == 0, r.hidden) << std::hex << r.class_code;
        EXPECT_EQ(dev.resource[6].flags == 0, r.hidden) << std::hex << r.class_code;
    }
}

TEST_F(hand_hose, the_hidden_bars_device_loses_its_first_two_windows_only)
{
    pci_dev dev = {};
    dev.bus = &root;
    // The three windows start at 0x1000, 0x2000 and 0x3000, each 0x100 long, so the survivor can
    // be told apart by its start.
    for (int i = 0; i < 3; i++)
        dev.resource[i] = {.start = 0x1000u * (i + 1), .end = 0x1000u * (i + 1) + 0xff, .flags = IORESOURCE_MEM};
    pci_hide_bars_fixup(&dev);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(dev.resource[i].start, 0u) << i;
        EXPECT_EQ(dev.resource[i].end, 0u) << i;
        EXPECT_EQ(dev.resource[i].flags, 0u) << i;
    }
    EXPECT_EQ(dev.resource[2].start, 0x3000u);
    EXPECT_EQ(dev.resource[2].flags, unsigned(IORESOURCE_MEM));
}

TEST_F(hand_hose, resources_at_bus_address_zero_are_marked_for_assignment)
{
    // Replaces the fixture's window so that CPU and bus addresses differ. The fixup judges the bus
    // address: resource 0 is at 0x80000000 - 0x80000000 = 0 and counts as unassigned, while
    // resource 1 is at bus address 0x100000 and is kept. For I/O, start 0 is marked and 0x100 is
    // not.
    h->mem_windows[0].start = 0x80000000;
    h->mem_windows[0].end = 0x9fffffff;
    h->mem_window_offsets[0] = 0x80000000;  // PCI 0 at CPU 0x80000000
    pci_dev dev = {};
    dev.bus = &root;
    dev.resource[0] = {.start = 0x80000000, .end = 0x80000fff, .flags = IORESOURCE_MEM};
    dev.resource[1] = {.start = 0x80100000, .end = 0x80100fff, .flags = IORESOURCE_MEM};
    dev.resource[2] = {.start = 0x0, .end = 0xff, .flags = IORESOURCE_IO};
    dev.resource[3] = {.start = 0x100, .end = 0x1ff, .flags = IORESOURCE_IO};
    pci_dev_resources_arch_fixup(&dev);
    EXPECT_TRUE(dev.resource[0].flags & IORESOURCE_UNSET);
    EXPECT_EQ(dev.resource[0].start, 0u);
    EXPECT_EQ(dev.resource[0].end, 0xfffu);  // the size is kept
    EXPECT_FALSE(dev.resource[1].flags & IORESOURCE_UNSET);
    EXPECT_TRUE(dev.resource[2].flags & IORESOURCE_UNSET);
    EXPECT_FALSE(dev.resource[3].flags & IORESOURCE_UNSET);

    // Reassigning everything marks them all; probing only keeps even address 0.
    pci_dev again = {};
    again.bus = &root;
    again.resource[1] = {.start = 0x80100000, .end = 0x80100fff, .flags = IORESOURCE_MEM};
    pci_policy_flags = PCI_FLAG_REASSIGN_RESOURCES;
    pci_dev_resources_arch_fixup(&again);
    EXPECT_TRUE(again.resource[1].flags & IORESOURCE_UNSET);
    pci_dev probe = {};
    probe.bus = &root;
    probe.resource[0] = {.start = 0x80000000, .end = 0x80000fff, .flags = IORESOURCE_MEM};
    // Assigned, not added, so the reassign flag of the step before is gone. The resource has the
    // same addresses as the one marked at the top of the case; only the policy keeps it.
    pci_policy_flags = PCI_FLAG_PROBE_ONLY;
    pci_dev_resources_arch_fixup(&probe);
    EXPECT_FALSE(probe.resource[0].flags & IORESOURCE_UNSET);
}

TEST_F(hand_hose, controller_operations_answer_for_the_hooks)
{
    pci_dev bridge = {};
    bridge.bus = &root;
    // The defaults have to be read before the table is filled: with no operation set, the
    // alignment is 1, meaning no constraint, and a bus reset is reported as unsupported.
    EXPECT_EQ(pcibios_bridge_window_alignment(&root, IORESOURCE_MEM), 1u);
    EXPECT_EQ(pcibios_secondary_bus_reset(&bridge), -ENOTTY);
    h->ops_table.bridge_window_align = [](pci_bus*, unsigned long type) -> resource_size_t {
        return type == IORESOURCE_IO ? 0x1000 : 0x100000;
    };
    h->ops_table.secondary_bus_reset = [](pci_dev*) { return 7; };
    h->ops_table.device_enable_check = [](pci_dev*) { return false; };
    EXPECT_EQ(pcibios_bridge_window_alignment(&root, IORESOURCE_IO), 0x1000u);
    EXPECT_EQ(pcibios_bridge_window_alignment(&root, IORESOURCE_MEM), 0x100000u);
    EXPECT_EQ(pcibios_secondary_bus_reset(&bridge), 7);
    // The check operation returns false, which turns the enable request into -EINVAL.
    EXPECT_EQ(pcibios_enable_device_resources(&bridge, 1), -EINVAL);
}

TEST_F(hand_hose, early_accesses_reach_the_hose_or_report_that_there_is_none)
{
    test::pci_model model;
    test::pci_model_fn& fn = model.add(2, PCI_DEVFN(3, 1), 0x1957, 0x0070, 0x0b2000);
    // Makes the four bytes at 0x40 writable, so that the value written below can be read back.
    fn.set_wmask(0x40, 4, 0xffffffff);
    // The model is local to the case and is gone before TearDown frees the hose, so releasing a
    // hose must not touch configuration space.
    h->ops = &model.ops;

    u16 vendor = 0;
    EXPECT_EQ(pci_early_read16(h, 2, PCI_DEVFN(3, 1), pcicfg::vendor_id, &vendor), PCI_STATUS_SUCCESS);
    EXPECT_EQ(vendor, 0x1957);
    EXPECT_EQ(pci_early_write32(h, 2, PCI_DEVFN(3, 1), 0x40, 0xcafef00d), PCI_STATUS_SUCCESS);
    u32 v = 0;
    EXPECT_EQ(pci_early_read32(h, 2, PCI_DEVFN(3, 1), 0x40, &v), PCI_STATUS_SUCCESS);
    EXPECT_EQ(v, 0xcafef00du);
    u8 b = 0;
    EXPECT_EQ(pci_early_read8(h, 2, PCI_DEVFN(3, 1), 0x43, &b), PCI_STATUS_SUCCESS);
    // Configuration space is little-endian: 0xcafef00d is stored as 0d f0 fe ca from 0x40 on, so
    // offset 0x43 holds the top byte.
    EXPECT_EQ(b, 0xca);
    // Another bus number reaches another function: none there.
    EXPECT_EQ(pci_early_read16(h, 1, PCI_DEVFN(3, 1), pcicfg::vendor_id, &vendor), PCI_STATUS_SUCCESS);
    // A read from an absent function still counts as successful and returns all ones, so a caller
    // has to look at the value and not only at the status.
    EXPECT_EQ(vendor, 0xffff);

    log_capture log;
    // With no hose, the bus number serves only the message. Reads and writes both report it, hence
    // the count of two.
    EXPECT_EQ(pci_early_read16(nullptr, 5, 0, pcicfg::vendor_id, &vendor), PCI_STATUS_DEVICE_NOT_FOUND);
    EXPECT_EQ(pci_early_write8(nullptr, 5, 0, 0x40, 1), PCI_STATUS_DEVICE_NOT_FOUND);
    EXPECT_EQ(log.count("Can't find hose for PCI bus 5!\n"), 2);
}

// The root bus's windows, claimed in the global trees and taken out again by the case.
struct claimed_windows : hand_hose {
    // Members and not locals, because the global resource tree points to them until TearDown has
    // released them.
    resource early_a = {};
    resource early_b = {};
    void TearDown() override
    {
        // Each case claims only some of these; parent is set just for those in a tree. The release
        // must come before the base TearDown, which frees the hose and with it the windows that
        // the global trees would still point to.
        for (resource* r : {&h->io_window_res, &h->mem_windows[0], &h->mem_windows[1], &early_a, &early_b})
            if (r->parent)
                release_resource(r);
        hand_hose::TearDown();
    }
};

TEST_F(claimed_windows, root_windows_take_their_place_and_adopt_what_lies_inside)
{
    // Both ranges lie wholly inside the hose's window of 0xc0000000 to 0xdfffffff and are claimed
    // before it. The window cannot simply be inserted next to them; it has to go in above them and
    // become their parent, keeping them in address order.
    early_a = {.start = 0xc0001000, .end = 0xc0001fff, .name = "early a", .flags = IORESOURCE_MEM};
    early_b = {.start = 0xc0100000, .end = 0xc01fffff, .name = "early b", .flags = IORESOURCE_MEM};
    ASSERT_EQ(request_resource(&iomem_resource, &early_a), 0);
    ASSERT_EQ(request_resource(&iomem_resource, &early_b), 0);
    // The bus holds pointers to the hose's windows, not copies, so the claim shows up in the hose.
    root.resource[0] = &h->io_window_res;
    root.resource[1] = &h->mem_windows[0];
    log_capture log;
    pci_bus_resources_claim(&root);
    EXPECT_EQ(h->io_window_res.parent, &ioport_resource);
    EXPECT_EQ(h->mem_windows[0].parent, &iomem_resource);
    EXPECT_EQ(early_a.parent, &h->mem_windows[0]);
    EXPECT_EQ(early_b.parent, &h->mem_windows[0]);
    EXPECT_EQ(h->mem_windows[0].child, &early_a);
    EXPECT_EQ(early_a.sibling, &early_b);
    EXPECT_FALSE(log.has("Cannot allocate")) << log.text();
}

TEST_F(claimed_windows, a_window_across_another_claim_or_marked_unset_is_dropped)
{
    // This claim starts below the window and ends inside it. Neither contains the other, so
    // adoption is impossible and the window loses.
    early_a = {.start = 0xbfff0000, .end = 0xc0000fff, .name = "across", .flags = IORESOURCE_MEM};
    ASSERT_EQ(request_resource(&iomem_resource, &early_a), 0);
    // Overlaps nothing, so the unset flag alone is the reason it is dropped.
    h->mem_windows[1] = {.start = 0xe0000000, .end = 0xe0ffffff, .flags = IORESOURCE_MEM | IORESOURCE_UNSET};
    // The slot number is the "region 1" of the message. Slot 0 stays null here and the claim has
    // to pass over it.
    root.resource[1] = &h->mem_windows[0];
    root.resource[2] = &h->mem_windows[1];
    log_capture log;
    pci_bus_resources_claim(&root);
    EXPECT_TRUE(log.has("PCI: Cannot allocate resource region 1 of PCI bridge 0, will remap\n")) << log.text();
    EXPECT_EQ(h->mem_windows[0].flags, 0u);
    EXPECT_EQ(h->mem_windows[0].parent, nullptr);
    EXPECT_EQ(early_a.parent, &iomem_resource);
    // The unset one is cleared without a word.
    EXPECT_EQ(h->mem_windows[1].flags, 0u);
    EXPECT_EQ(log.count("Cannot allocate"), 1);
}

TEST_F(claimed_windows, legacy_ports_and_vga_memory_are_reserved_in_the_windows)
{
    // PCI 0 lies at CPU 0x80000000 in the second window: its VGA range is reserved there.
    h->mem_windows[1] = {.start = 0x80000000, .end = 0x8fffffff, .name = "low", .flags = IORESOURCE_MEM};
    // VGA memory is at bus addresses 0xa0000 to 0xbffff. Adding this offset gives the CPU range
    // 0x800a0000 to 0x800bffff expected below.
    h->mem_window_offsets[1] = 0x80000000;
    pci_reserve_legacy_regions(&root);
    resource* io = h->io_window_res.child;
    ASSERT_NE(io, nullptr);
    EXPECT_STREQ(io->name, "Legacy IO");
    EXPECT_EQ(io->start, 0u);
    EXPECT_EQ(io->end, 0xfffu);
    EXPECT_EQ(h->mem_windows[0].child, nullptr);  // PCI 0xc0000000 up: no VGA range
    resource* vga = h->mem_windows[1].child;
    ASSERT_NE(vga, nullptr);
    EXPECT_STREQ(vga->name, "Legacy VGA memory");
    EXPECT_EQ(vga->start, 0x800a0000u);
    EXPECT_EQ(vga->end, 0x800bffffu);

    // A second reservation conflicts with the first and is dropped, quietly but for debug.
    log_capture log(nullptr, 8);
    pci_reserve_legacy_regions(&root);
    EXPECT_TRUE(log.has("PCI 0000:00 Cannot reserve Legacy IO [io  0x0000-0x0fff]")) << log.text();
    EXPECT_TRUE(log.has("Cannot reserve VGA memory")) << log.text();
    // The refused reservation must not have been linked in behind the first one.
    EXPECT_EQ(io->sibling, nullptr);
    // The reservations are allocated by the call and have no other owner here. Each is unlinked
    // before it is freed, or its window would keep a dangling child.
    for (resource* r : {io, vga}) {
        release_resource(r);
        kfree(r);
    }
}

TEST_F(hand_hose, legacy_mappings_outside_their_windows)
{
    h->isa_mem_phys_base = 0xc0000000;
    h->isa_mem_window_size = 0x1000;
    vm_area_struct priv = {};
    priv.vm_start = 0x10000000;
    // The mapping asks for 0x2000 bytes from offset 0 while the window has 0x1000. For memory this
    // still returns success, with a debug line, whereas I/O outside its window fails.
    priv.vm_end = 0x10002000;  // one page past the window
    log_capture log(nullptr, 8);
    EXPECT_EQ(pcibios_legacy_space_mmap(&root, &priv, pci_legacy_space::mem), 0);
    EXPECT_EQ(priv.vm_ops, nullptr);  // a private one gets nothing
    EXPECT_TRUE(log.has("mapped non-existing PCI legacy memory for 00000:00")) << log.text();

    // Legacy I/O outside the port window is refused.
    vm_area_struct io = {};
    io.vm_start = 0x10000000;
    io.vm_end = 0x10001000;
    io.vm_pgoff = 0x10;  // port 0x10000, past the 64 KiB window
    EXPECT_EQ(pcibios_legacy_space_mmap(&root, &io, pci_legacy_space::io), -ENXIO);
}

// Whole scans of a hose over the model, with the device model registered as at start-up.
struct scanned_hose : test::PciScanTest {
    std::vector<pci_hose*> hoses;

    // Makes a hose that reads the model's configuration space. The given domain overwrites the
    // allocated one, so two hoses can share a domain, which the allocator itself would not hand
    // out. There is no I/O window, hence nothing to unmap at the end.
    pci_hose* hose(int domain)
    {
        pci_hose* h = pcibios_alloc_controller(nullptr);
        EXPECT_NE(h, nullptr);
        h->domain_number = domain;
        h->ops = &model.ops;
        h->mem_windows[0] = {.start = 0xc0000000, .end = 0xdfffffff, .name = "hose", .flags = IORESOURCE_MEM};
        hoses.push_back(h);
        return h;
    }
    void TearDown() override
    {
        // The buses go first, as they point to their hose; the hoses are freed after that.
        test::PciScanTest::TearDown();
        for (pci_hose* h : hoses)
            pcibios_free_controller(h);
        memset(pci_domain_numbers_used, 0, sizeof(pci_domain_numbers_used));
    }
};

TEST_F(scanned_hose, the_scan_names_functions_in_the_domain_and_applies_the_header_fixups)
{
    // Class 0x0b2000 with an ordinary header on the root bus, which is what the controller fixup
    // looks for. Its BAR holds a real address, so the cleared resource is the work of the fixup.
    test::pci_model_fn& ctl = model.add(0, 0, 0x1957, 0x0030, 0x0b2000);
    model.bar(ctl, 0, test::pci_bar_type::mem32, 0x100000, false, 0xfff00000);
    test::pci_model_fn& nic = model.add(0, PCI_DEVFN(0x11, 0), 0x1af4, 0x1000, 0x020000);
    model.bar(nic, 1, test::pci_bar_type::mem32, 0x1000);             // never assigned: bus address 0
    model.bar(nic, 2, test::pci_bar_type::mem32, 0x1000, false, 0xc0010000);
    test::pci_model_fn& br = model.add_bridge(0, PCI_DEVFN(0x12, 0));
    (void)br;
    model.add(1, PCI_DEVFN(1, 0), 0x1234, 0x11e8, 0x00ff00);

    pci_hose* h = hose(0x8000);
    h->bus_first = 0;
    // Deliberately wide: the scan must bring bus_last down to the highest bus it found, which is
    // bus 1 behind the bridge.
    h->bus_last = 0xff;
    pcibios_scan_phb(h);
    ASSERT_NE(h->bus, nullptr);
    // Handed over as soon as the bus is known to exist, so that it is on the fixture's list even
    // if a later ASSERT ends the case.
    roots.push_back(h->bus);
    EXPECT_EQ(h->bus_last, 1);
    EXPECT_EQ(h->bus->busn_res.end, 1u);
    EXPECT_TRUE(logged("pci 8000:00:11.0: [1af4:1000] type 00 class 0x020000")) << log;
    EXPECT_TRUE(logged("pci 8000:01:01.0: [1234:11e8] type 00 class 0x00ff00")) << log;

    pci_dev* c = find_dev(h->bus, 0);
    ASSERT_NE(c, nullptr);
    for (const resource& r : c->resource)
        EXPECT_EQ(r.flags, 0u);  // the controller's own BARs are never assigned
    pci_dev* n = find_dev(h->bus, PCI_DEVFN(0x11, 0));
    ASSERT_NE(n, nullptr);
    // The BAR reads as 0 and the window's offset is 0, so its bus address is 0 and it is marked.
    // Its size of 0x1000 survives as an end of 0xfff.
    EXPECT_TRUE(n->resource[1].flags & IORESOURCE_UNSET);
    EXPECT_EQ(n->resource[1].end, 0xfffu);
    EXPECT_FALSE(n->resource[2].flags & IORESOURCE_UNSET);
    EXPECT_EQ(n->resource[2].start, 0xc0010000u);

    // Every bus below the root answers for the hose and its domain.
    pci_dev* bridge = find_dev(h->bus, PCI_DEVFN(0x12, 0));
    ASSERT_NE(bridge, nullptr);
    ASSERT_NE(bridge->subordinate, nullptr);
    EXPECT_EQ(pci_bus_to_hose(bridge->subordinate), h);
    EXPECT_EQ(pci_domain_nr(bridge->subordinate), 0x8000);
}

TEST_F(scanned_hose, a_root_bus_taken_already_is_reported_with_the_domain)
{
    pci_hose* first = hose(0x8000);
    pcibios_scan_phb(first);
    ASSERT_NE(first->bus, nullptr);
    roots.push_back(first->bus);
    // Same domain and same first bus number as the first hose, so the root bus it asks for already
    // exists. The scan leaves bus null, and only the first bus goes into roots.
    pci_hose* again = hose(0x8000);
    pcibios_scan_phb(again);
    EXPECT_EQ(again->bus, nullptr);
    EXPECT_TRUE(logged("Failed to create bus for PCI domain 8000\n")) << log;
}

}  // namespace
