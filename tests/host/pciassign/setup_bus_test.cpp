// Bridge window sizing and the assignment passes over hand-built trees: window sizes and
// alignments from the resources behind a bridge, hot-plug reserves with and without a realloc
// list, CardBus windows, the sorted placement, devices the passes leave alone, the whole-tree
// retries under pci=realloc with leaf and subtree releases, and regrowing windows.
#include <vector>

#include "assign_fixture.h"

#include <varnu/errno.h>
#include <varnu/slab.h>

#include <host_alloc.h>

using namespace varnu;
using varnu::test::PciTree;

namespace {

using PciAssignTest = PciTree;

struct window_sizes {
    u64 io, mem, pref;
};

window_sizes sized(pci_bus* bus)
{
    auto size = [](const resource* r) -> u64 { return r->flags ? u64(r->end) + 1 - r->start : 0; };
    pci_dev* br = bus->leading_bridge;
    return {size(&br->resource[7]), size(&br->resource[8]), size(&br->resource[9])};
}

TEST_F(PciAssignTest, WindowsAreSizedFromWhatLiesBehindTheBridge)
{
    struct bar_spec {
        unsigned long flags;
        resource_size_t size;
    };
    struct {
        const char* what;
        bool pref, pref64, hotplug, io_1k;
        std::vector<bar_spec> bars;
        window_sizes want;
    } cases[] = {
        // 1 MB + 4 KB rounded up to the 1 MB alignment.
        {"4k and 1M", true, false, false, false, {{MEM, 0x1000}, {MEM, 0x100000}}, {0, 0x200000, 0}},
        // An 8 MB and a 1 MB BAR: the window aligns to 4 MB, so its size is 12 MB.
        {"8M and 1M", false, false, false, false, {{MEM, 0x800000}, {MEM, 0x100000}}, {0, 0xc00000, 0}},
        // I/O below 1 KB adds to the small sum, larger to the large one; 4 KB granules.
        {"io", false, false, false, false, {{IO, 0x100}, {IO, 0x100}, {IO, 0x400}}, {0x1000, 0, 0}},
        {"io 1k", false, false, false, true, {{IO, 0x100}, {IO, 0x100}, {IO, 0x400}}, {0x800, 0, 0}},
        // A 32-bit prefetchable window takes 32- and 64-bit prefetchable BARs.
        {"pref", true, false, false, false, {{PREF, 0x100000}, {PREF64, 0x200000}, {MEM, 0x1000}},
         {0, 0x100000, 0x300000}},
        // A 64-bit prefetchable window takes only the 64-bit prefetchable BARs; the 32-bit
        // prefetchable one goes to the non-prefetchable window.
        {"pref64", true, true, false, false, {{PREF, 0x100000}, {PREF64, 0x200000}}, {0, 0x100000, 0x200000}},
        // Without a prefetchable window everything shares the memory window.
        {"no pref window", false, false, false, false, {{PREF, 0x100000}, {MEM, 0x100000}}, {0, 0x200000, 0}},
        // Hot-plug reserves without a realloc list: 256 bytes of I/O round to 4 KB, 2 MB each
        // of memory and prefetchable memory.
        {"hotplug", true, false, true, false, {}, {0x1000, 0x200000, 0x200000}},
        // Without a prefetchable window the memory window takes both reserves.
        {"hotplug no pref", false, false, true, false, {}, {0x1000, 0x400000, 0}},
        // A bridge with nothing behind it gets no windows.
        {"empty", true, false, false, false, {}, {0, 0, 0}},
    };
    for (auto& c : cases) {
        pci_bus* bus = add_bridge(root_, 1 + unsigned(&c - cases), true, c.pref, c.pref64, c.hotplug);
        bus->leading_bridge->io_1k_granular = c.io_1k;
        pci_dev* dev = add_dev(bus, 0, 0x020000);
        int i = 0;
        for (auto& b : c.bars)
            bar(dev, i++, b.flags, b.size);
        pci_bus_size_bridges(root_);
        window_sizes got = sized(bus);
        EXPECT_EQ(got.io, c.want.io) << c.what;
        EXPECT_EQ(got.mem, c.want.mem) << c.what;
        EXPECT_EQ(got.pref, c.want.pref) << c.what;
        // Each window starts at its alignment until it is placed.
        if (c.want.mem == 0xc00000)
            EXPECT_EQ(win(bus, 1)->start, 0x400000u);
        list_unlink(&bus->leading_bridge->bus_link);  // the next case sizes a fresh bridge
    }
}

TEST_F(PciAssignTest, RealloclistTakesTheHotplugReservesAsExtras)
{
    pci_bus* bus = add_bridge(root_, 1, true, true, false, true);
    list_head realloc = list_head_init(realloc);
    pci_bus_size_bridges_listed(root_, &realloc);

    // The windows start empty; the reserves wait on the list.
    EXPECT_EQ(size_of(win(bus, 0)), 0u);
    EXPECT_EQ(size_of(win(bus, 1)), 0u);
    std::vector<std::pair<int, u64>> extras;
    for (auto* req : list_entries(&realloc, &pci_resource_request::list))
        extras.emplace_back(int(req->res - &req->dev->resource[0]), req->extra_size);
    EXPECT_EQ(extras, (std::vector<std::pair<int, u64>>{{7, 0x1000}, {9, 0x200000}, {8, 0x200000}}));
    EXPECT_TRUE(logged("add_size 1000"));
    EXPECT_TRUE(logged("add_size 200000 add_align 100000"));

    // The assignment pass places them whole and empties the list.
    pci_bus_assign_resources_listed(root_, &realloc, nullptr);
    EXPECT_TRUE(list_empty(&realloc));
    EXPECT_EQ(win(bus, 0)->parent, &io_win_);
    EXPECT_EQ(size_of(win(bus, 0)), 0x1000u);
    EXPECT_EQ(win(bus, 1)->parent, &mem_win_);
    EXPECT_EQ(size_of(win(bus, 1)), 0x200000u);
}

TEST_F(PciAssignTest, UnusedWindowWithAnAddressIsDisabledAloud)
{
    // An empty window left at its alignment by an earlier pass with a realloc list.
    pci_bus* bus = add_bridge(root_, 1, true, false);
    win(bus, 1)->start = 0x100000;
    win(bus, 1)->end = 0xfffff;
    pci_bus_size_bridges(root_);
    EXPECT_EQ(win(bus, 1)->flags, 0u);
    EXPECT_EQ(win(bus, 0)->flags, 0u);
    EXPECT_TRUE(logged("disabling bridge window [mem 0x00100000-0x000fffff] to [bus 01] (unused)"));
    EXPECT_EQ(count("disabling bridge window"), 1u);  // the I/O window had no address
}

TEST_F(PciAssignTest, CardbusWindowsFollowThePrefetchBitTheBridgeKeeps)
{
    for (bool accepts : {true, false}) {
        pci_dev* cb = add_dev(root_, accepts ? 1 : 2, 0x060700, pcicfg::header_type_cardbus);
        pci_bus* bus = new_bus(root_, accepts ? 5 : 6);
        bus->leading_bridge = cb;
        cb->subordinate = bus;
        set16(cb, pcicfg::bridge_control, pcicfg::cb_bridge_ctl_prefetch_mem1);
        if (!accepts)  // bit 8: bit 0 of the register's upper byte
            readonly_zero_[{cb, pcicfg::bridge_control + 1}] = u8(pcicfg::cb_bridge_ctl_prefetch_mem0 >> 8);
        pci_bus_size_bridges(root_);

        resource* w = &cb->resource[PCI_BRIDGE_RESOURCES];
        EXPECT_EQ(w[0].start, 256u);
        EXPECT_EQ(size_of(&w[0]), 256u);
        EXPECT_EQ(size_of(&w[1]), 256u);
        // Memory 1 is no longer prefetchable; memory 0 is when the bridge keeps the bit.
        EXPECT_FALSE((get16(cb, pcicfg::bridge_control) & pcicfg::cb_bridge_ctl_prefetch_mem1));
        if (accepts) {
            EXPECT_EQ(w[2].flags & PREF, PREF);
            EXPECT_EQ(size_of(&w[2]), 0x4000000u);
            EXPECT_EQ(size_of(&w[3]), 0x4000000u);
        } else {
            EXPECT_EQ(w[2].flags, 0u);
            EXPECT_EQ(size_of(&w[3]), 0x8000000u);
        }
        EXPECT_EQ(w[3].start, 0x4000000u);
        list_unlink(&cb->bus_link);
    }
}

TEST_F(PciAssignTest, LargestAlignmentIsPlacedFirstAndNothingTwice)
{
    pci_dev* dev = add_dev(root_, 1, 0x020000);
    bar(dev, 0, MEM, 0x1000);
    bar(dev, 1, MEM, 0x100000);
    bar(dev, 2, MEM, 0x10000);
    bar(dev, 3, IO, 0x20);
    pci_bus_assign_resources(root_);
    EXPECT_EQ(dev->resource[1].start, 0x80000000u);
    EXPECT_EQ(dev->resource[2].start, 0x80100000u);
    EXPECT_EQ(dev->resource[0].start, 0x80110000u);
    EXPECT_EQ(dev->resource[3].start, 0x1000u);
    for (int i = 0; i < 4; i++)
        EXPECT_FALSE(dev->resource[i].flags & IORESOURCE_UNSET) << i;

    // A second pass finds everything placed and moves nothing.
    pci_bus_assign_resources(root_);
    EXPECT_EQ(dev->resource[1].start, 0x80000000u);
    EXPECT_EQ(dev->resource[0].start, 0x80110000u);
    EXPECT_EQ(mem_win_.child->sibling->sibling->sibling, nullptr);  // three BARs, once each
}

TEST_F(PciAssignTest, PassesLeaveAloneWhatIsNotTheirs)
{
    struct {
        const char* what;
        u32 class_code;
        u16 command;
        bool placed;
    } cases[] = {
        {"classless", 0x000000, 0, false},
        {"host bridge", 0x060000, 0, false},
        {"decoding interrupt controller", 0x080000, pcicfg::cmd_memory, false},
        {"idle interrupt controller", 0x080000, 0, true},
        {"network controller", 0x020000, 0, true},
    };
    for (auto& c : cases) {
        pci_dev* dev = add_dev(root_, 1 + unsigned(&c - cases), c.class_code);
        set16(dev, pcicfg::command, c.command);
        bar(dev, 0, MEM, 0x1000);
        pci_bus_assign_resources(root_);
        EXPECT_EQ(dev->resource[0].parent != nullptr, c.placed) << c.what;
    }

    // A BAR without an alignment is reported and skipped; a fixed one stays where it is.
    pci_dev* dev = add_dev(root_, 9, 0x020000);
    dev->resource[0] = window("unsizable", 0, 0xfff, MEM | IORESOURCE_UNSET);
    dev->resource[1] = window("fixed", 0x9f000000, 0x9f000fff, MEM | IORESOURCE_PCI_FIXED);
    pci_bus_assign_resources(root_);
    EXPECT_TRUE(logged("BAR 0: [mem size 0x00001000] has bogus alignment"));
    EXPECT_EQ(dev->resource[0].parent, nullptr);
    EXPECT_EQ(dev->resource[1].parent, &mem_win_);
    EXPECT_EQ(dev->resource[1].start, 0x9f000000u);
}

TEST_F(PciAssignTest, BridgeWindowsHoldTheirBarsAfterTheWholeTreePass)
{
    pci_bus* bus = add_bridge(root_, 1, true, false);
    pci_dev* dev = add_dev(bus, 0, 0x020000);
    bar(dev, 0, MEM, 0x1000);
    bar(dev, 1, MEM, 0x100000);
    bar(dev, 2, IO, 0x100);
    pci_root_bus_assign_all(root_);

    resource* mem = win(bus, 1);
    EXPECT_EQ(mem->parent, &mem_win_);
    EXPECT_EQ(size_of(mem), 0x200000u);
    EXPECT_EQ(dev->resource[0].parent, mem);
    EXPECT_EQ(dev->resource[1].parent, mem);
    EXPECT_EQ(dev->resource[2].parent, win(bus, 0));
    EXPECT_EQ(win(bus, 0)->parent, &io_win_);
    EXPECT_FALSE(logged("try to assign unassigned res"));
    EXPECT_TRUE(logged("resource 1 [mem 0x80000000-0x9fffffff]"));
    EXPECT_FALSE(logged("error updating"));  // the BARs read back what was written
}

TEST_F(PciAssignTest, OneTryAndAHintWhenReallocIsUndefined)
{
    pci_dev* dev = add_dev(root_, 1, 0x020000);
    bar(dev, 0, MEM, 0x40000000);  // larger than the root window
    pci_realloc_mode = -1;
    pci_root_bus_assign_all(root_);
    EXPECT_EQ(dev->resource[0].parent, nullptr);
    EXPECT_EQ(dev->resource[0].flags, 0u);
    EXPECT_TRUE(logged("Some PCI device resources are unassigned, try booting with pci=realloc"));
    EXPECT_FALSE(logged("No. 2 try"));

    // Turned off by the user: the same single try, without the hint.
    log_.clear();
    bar(dev, 0, MEM, 0x40000000);
    pci_realloc_mode = 0;
    pci_root_bus_assign_all(root_);
    EXPECT_FALSE(logged("pci=realloc"));
    EXPECT_FALSE(logged("max bus depth"));
}

// root - A (window claimed, 8 MB) - B (window claimed, 1 MB): B's two 4 MB BARs fit neither B's
// window nor, at the second try, A's window next to X; the third try releases A's whole
// subtree and everything fits.
TEST_F(PciAssignTest, ReallocRetriesReleaseLeavesThenWholeSubtrees)
{
    pci_bus* bus_a = add_bridge(root_, 1, false, false);
    pci_dev* x = add_dev(bus_a, 0, 0x020000);
    bar(x, 0, MEM, 0x100000);
    pci_bus* bus_b = add_bridge(bus_a, 1, false, false);
    pci_dev* y = add_dev(bus_b, 0, 0x020000);
    bar(y, 0, MEM, 0x400000);
    bar(y, 1, MEM, 0x400000);

    resource* wa = win(bus_a, 1);
    *wa = window("A", 0x80000000, 0x807fffff, MEM);
    ASSERT_EQ(request_resource(&mem_win_, wa), 0);
    resource* wb = win(bus_b, 1);
    *wb = window("B", 0x80000000, 0x800fffff, MEM);
    ASSERT_EQ(request_resource(wa, wb), 0);

    pci_realloc_mode = 2;
    long live = host::alloc_live;
    pci_root_bus_assign_all(root_);
    EXPECT_EQ(host::alloc_live, live);  // every list of every try was freed

    EXPECT_TRUE(logged("max bus depth: 2 pci_try_num: 3"));
    EXPECT_TRUE(logged("No. 2 try to assign unassigned res"));
    EXPECT_TRUE(logged("No. 3 try to assign unassigned res"));
    EXPECT_FALSE(logged("No. 4 try"));
    // First B's window alone (a leaf), then A's with everything below it.
    EXPECT_TRUE(logged("0000:01:01.0: resource 8 [mem 0x80000000-0x800fffff] released"));
    EXPECT_TRUE(logged("0000:00:01.0: resource 8 [mem 0x80000000-0x807fffff] released"));
    EXPECT_LT(log_.find("0000:01:01.0: resource 8"), log_.find("0000:00:01.0: resource 8"));

    EXPECT_EQ(wa->parent, &mem_win_);
    EXPECT_EQ(wb->parent, wa);
    EXPECT_EQ(x->resource[0].parent, wa);
    EXPECT_EQ(y->resource[0].parent, wb);
    EXPECT_EQ(y->resource[1].parent, wb);
    EXPECT_FALSE(logged("pci=realloc"));
}

TEST_F(PciAssignTest, NoMemoryForTheSortLeavesTheResourceUnassigned)
{
    pci_dev* dev = add_dev(root_, 1, 0x020000);
    bar(dev, 0, MEM, 0x1000);
    host::alloc_fail_after = 0;
    pci_bus_assign_resources(root_);
    host::alloc_fail_after = -1;
    EXPECT_TRUE(logged("pdev_sort_resources(): kmalloc() failed!"));
    EXPECT_EQ(dev->resource[0].parent, nullptr);

    // The next pass, with memory, places it.
    pci_bus_assign_resources(root_);
    EXPECT_EQ(dev->resource[0].parent, &mem_win_);
}

TEST_F(PciAssignTest, BridgePassAssignsBelowAndEnablesTheBridge)
{
    pci_bus* bus = add_bridge(root_, 1, false, false);
    pci_dev* dev = add_dev(bus, 0, 0x020000);
    bar(dev, 0, MEM, 0x2000);
    pci_assign_unassigned_bridge_resources(bus->leading_bridge);
    EXPECT_EQ(dev->resource[0].parent, win(bus, 1));
    EXPECT_EQ(win(bus, 1)->parent, &mem_win_);
    EXPECT_TRUE(bus->leading_bridge->bus_master_on);
}

// A hot-plug bridge with 8 MB windows and two hot-plug bridges below: each gets half of each
// window instead of the 2 MB reserves it asked for.
TEST_F(PciAssignTest, HotplugBridgeSharesItsSpareSpace)
{
    pci_bus* top = add_bridge(root_, 1, false, true, false, true);
    resource* mem = win(top, 1);
    *mem = window("top", 0x80000000, 0x807fffff, MEM);
    ASSERT_EQ(request_resource(&mem_win_, mem), 0);
    resource* pref = win(top, 2);
    *pref = window("top pref", 0x80800000, 0x80ffffff, PREF);
    ASSERT_EQ(request_resource(&mem_win_, pref), 0);
    pci_bus* a = add_bridge(top, 0, false, true, false, true);
    pci_bus* b = add_bridge(top, 1, false, true, false, true);

    pci_assign_unassigned_bridge_resources(top->leading_bridge);
    for (pci_bus* bus : {a, b}) {
        EXPECT_EQ(win(bus, 1)->parent, mem);
        EXPECT_EQ(size_of(win(bus, 1)), 0x400000u);
        EXPECT_EQ(win(bus, 2)->parent, pref);
        EXPECT_EQ(size_of(win(bus, 2)), 0x400000u);
    }
    EXPECT_FALSE(logged("try to assign unassigned res"));
}

TEST_F(PciAssignTest, BusPassGivesHotplugBridgesTheirReserves)
{
    pci_bus* bus = add_bridge(root_, 1, true, false, false, true);
    pci_assign_unassigned_bus_resources(root_);
    EXPECT_EQ(win(bus, 0)->parent, &io_win_);
    EXPECT_EQ(size_of(win(bus, 0)), 0x1000u);
    EXPECT_EQ(win(bus, 1)->parent, &mem_win_);
    // No prefetchable window: the memory window takes both reserves.
    EXPECT_EQ(size_of(win(bus, 1)), 0x400000u);
}

TEST_F(PciAssignTest, RegrowReleasesAndGrowsTheWindowsAbove)
{
    pci_bus* bus = add_bridge(root_, 1, false, false);
    pci_dev* dev = add_dev(bus, 0, 0x020000);
    resource* w = win(bus, 1);
    *w = window("A", 0x80000000, 0x800fffff, MEM);
    ASSERT_EQ(request_resource(&mem_win_, w), 0);
    pci_dev* bridge = bus->leading_bridge;

    // No I/O window to release.
    EXPECT_EQ(pci_regrow_bridge_windows(bridge, IO), -ENOENT);

    // The BAR grew to 4 MB (a resized BAR, not placed yet): the window grows around it.
    bar(dev, 0, MEM, 0x400000);
    EXPECT_EQ(pci_regrow_bridge_windows(bridge, MEM), 0);
    EXPECT_TRUE(logged("BAR 8: releasing [mem 0x80000000-0x800fffff]"));
    EXPECT_EQ(w->parent, &mem_win_);
    EXPECT_EQ(size_of(w), 0x400000u);
    EXPECT_EQ(dev->resource[0].parent, w);

    // Too large for the root window: -ENOSPC, the window back where it was and claimed.
    resource_release_children(w);
    bar(dev, 0, MEM, 0x40000000);
    resource_size_t start = w->start, end = w->end;
    EXPECT_EQ(pci_regrow_bridge_windows(bridge, MEM), -ENOSPC);
    EXPECT_EQ(w->parent, &mem_win_);
    EXPECT_EQ(w->start, start);
    EXPECT_EQ(w->end, end);
}

}  // namespace
