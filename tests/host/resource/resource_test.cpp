// Resource trees: requests and insertion (nesting, conflicts, adoption), release and removal,
// adjustment, allocation of free ranges, driver regions, the memory walks, the boot options
// and the /proc texts.
#include "../base/fixture.h"

#include <host_alloc.h>
#include <varnu/cred.h>

#include "host_cred.h"
#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/ioport.h>
#include <varnu/seq_file.h>

#include <string>
#include <vector>

namespace varnu {
// Declared here by hand so that the reserve option test can set it to zero before it runs.
extern int reserved;  // kernel/resource.cpp
}

using namespace varnu;
using namespace varnu::test;

namespace {

// The two root resources are globals, while the nodes tests hang below them are locals or fixture
// members. The roots are therefore emptied before and after each test, or a later walk would
// follow pointers into a finished test.
struct ResourceTest : DeviceModelTest {
    // Count of live allocations at the start of the test. Tests that create region nodes compare
    // with it at the end, so a leaked node or a partly undone failure shows up. It is read after
    // the base SetUp, whose own allocations are then part of the count.
    long live_before = 0;
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        // Cutting the root's child link drops the whole tree at once. Nothing is released, which
        // suits nodes owned by the tests.
        iomem_resource.child = nullptr;
        ioport_resource.child = nullptr;
        live_before = host::alloc_live;
    }
    void TearDown() override
    {
        iomem_resource.child = nullptr;
        ioport_resource.child = nullptr;
        DeviceModelTest::TearDown();
    }
    // Builds an unlinked node: descriptor 0 and three null links. Both ends are inclusive, so
    // 0x1000-0x1fff is 0x1000 bytes and a range whose end is one below its start is empty. The
    // initialiser is positional and depends on the field order of resource.
    static resource node(resource_size_t start, resource_size_t end, const char* name = "n",
                         unsigned long flags = IORESOURCE_MEM)
    {
        return resource{start, end, name, flags, 0, nullptr, nullptr, nullptr};
    }
    // The /proc text of a tree.
    static std::string show(resource* root = &iomem_resource)
    {
        // The overflow check makes a tree too large for the buffer fail outright, not as a
        // puzzling text mismatch. The string is cut at m.count, so no terminator is relied on.
        char buf[4096];
        seq_file m = {buf, sizeof(buf), 0, 0};
        EXPECT_EQ(resource_show(&m, root), 0);
        EXPECT_FALSE(seq_has_overflowed(&m));
        return std::string(buf, m.count);
    }
};

// ---- requests and insertion -------------------------------------------------------------------

TEST_F(ResourceTest, RequestRefusesAnyOverlapAndNamesTheConflict)
{
    resource a = node(0x1000, 0x1fff, "a");
    ASSERT_EQ(request_resource(&iomem_resource, &a), 0);
    // The conflict is the node in the way, or the root itself when the range is malformed and no
    // child is to blame. As ends are inclusive, 0x0fff next to 0x1000 is adjacent, not
    // overlapping.
    struct {
        resource_size_t start, end;
        resource* conflict;
    } cases[] = {
        {0x1000, 0x1fff, &a},                  // exact duplicate
        {0x1800, 0x18ff, &a},                  // inside
        {0x0800, 0x1000, &a},                  // overlapping the first byte
        {0x1fff, 0x2fff, &a},                  // overlapping the last byte
        {0x0000, 0xffff, &a},                  // around: a request never adopts
        {0x2000, 0x1fff, &iomem_resource},     // end below start
        {0x0000, 0x0fff, nullptr},             // adjacent below
        {0x2000, 0x2fff, nullptr},             // adjacent above
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.start);
        // A new node for each case, released again on success, so that each case is tried against
        // a tree holding a alone.
        resource r = node(c.start, c.end, "r");
        EXPECT_EQ(resource_request_get_conflict(&iomem_resource, &r), c.conflict);
        if (!c.conflict) {
            EXPECT_EQ(r.parent, &iomem_resource);
            EXPECT_EQ(release_resource(&r), 0);
        } else {
            EXPECT_EQ(r.parent, nullptr);
        }
    }
    resource port = node(0x10, 0x1f, "p", IORESOURCE_IO);
    EXPECT_EQ(request_resource(&ioport_resource, &port), 0);
    // The node now sits in the tree, so its own range is what the second request runs into.
    EXPECT_EQ(request_resource(&ioport_resource, &port), -EBUSY);
    EXPECT_EQ(show(), "00001000-00001fff : a\n");
}

// Unlike a request, an insert finds its own level: it descends into a node that contains the new
// range, and takes over nodes that the new range covers completely. A range that crosses a border
// without either containing the other is refused.
TEST_F(ResourceTest, InsertNestsAdoptsAndRefusesCrossings)
{
    resource a = node(0x1000, 0x1fff, "a"), b = node(0x2000, 0x2fff, "b"), c = node(0x5000, 0x5fff, "c");
    ASSERT_EQ(insert_resource(&iomem_resource, &a), 0);
    ASSERT_EQ(insert_resource(&iomem_resource, &b), 0);
    ASSERT_EQ(insert_resource(&iomem_resource, &c), 0);

    // Takes the upper half of a and the lower half of b, so it can be neither parent nor child of
    // them.
    resource cross = node(0x1800, 0x27ff, "cross");
    EXPECT_EQ(insert_resource(&iomem_resource, &cross), -EBUSY);
    EXPECT_EQ(cross.parent, nullptr);

    resource bus = node(0x0, 0x2fff, "bus");  // covers a and b, not c
    ASSERT_EQ(insert_resource(&iomem_resource, &bus), 0);
    EXPECT_EQ(a.parent, &bus);
    EXPECT_EQ(b.parent, &bus);
    // bus replaces the run a, b in the root's list, so its next sibling has to be the first node
    // it did not adopt.
    EXPECT_EQ(bus.sibling, &c);

    // The call names the root, but the range lies in bus and, within that, in a, so the insert
    // walks down both levels.
    resource inner = node(0x1100, 0x11ff, "inner");  // two levels down
    ASSERT_EQ(insert_resource(&iomem_resource, &inner), 0);
    EXPECT_EQ(inner.parent, &a);

    resource twin = node(0x2000, 0x2fff, "twin");  // identical: goes above the old one
    ASSERT_EQ(insert_resource(&iomem_resource, &twin), 0);
    EXPECT_EQ(b.parent, &twin);
    EXPECT_EQ(twin.parent, &bus);

    EXPECT_EQ(insert_resource(&iomem_resource, &a), -EBUSY);  // already in the tree
    EXPECT_TRUE(logged("WARNING"));

    // End is one below start, so the size is 0xf - 0x10 + 1 = 0, and an empty range is refused
    // just like a conflict.
    resource outside = node(0x10, 0xf, "empty");
    EXPECT_EQ(insert_resource(&iomem_resource, &outside), -EBUSY);

    // Two spaces of indentation per level, so the text checks the parent links and the address
    // order of siblings together.
    EXPECT_EQ(show(), "00000000-00002fff : bus\n"
                      "  00001000-00001fff : a\n"
                      "    00001100-000011ff : inner\n"
                      "  00002000-00002fff : twin\n"
                      "    00002000-00002fff : b\n"
                      "00005000-00005fff : c\n");
}

// Two ways to take a node out: release unlinks it together with everything below, while remove
// puts its children in its place among the siblings.
TEST_F(ResourceTest, ReleaseKeepsChildrenRemoveMovesThemUp)
{
    resource bus = node(0x0, 0xffff, "bus"), a = node(0x1000, 0x1fff, "a"), b = node(0x2000, 0x2fff, "b");
    resource after = node(0x20000, 0x20fff, "after");
    ASSERT_EQ(request_resource(&iomem_resource, &bus), 0);
    ASSERT_EQ(request_resource(&iomem_resource, &after), 0);
    ASSERT_EQ(request_resource(&bus, &a), 0);
    ASSERT_EQ(request_resource(&bus, &b), 0);

    ASSERT_EQ(release_resource(&bus), 0);
    EXPECT_EQ(bus.parent, nullptr);
    EXPECT_EQ(bus.child, &a);  // the subtree goes with it
    EXPECT_EQ(a.parent, &bus);
    EXPECT_EQ(iomem_resource.child, &after);
    // A node that is no longer in a tree is reported with an error, so a double release leaves the
    // tree as it was.
    EXPECT_EQ(release_resource(&bus), -EINVAL);

    // bus still holds a and b from before, so requesting it again brings the whole subtree back.
    // Remove then has children to move up, and they must land in front of after to keep the
    // address order.
    ASSERT_EQ(request_resource(&iomem_resource, &bus), 0);
    ASSERT_EQ(remove_resource(&bus), 0);
    EXPECT_EQ(show(), "00001000-00001fff : a\n"
                      "00002000-00002fff : b\n"
                      "00020000-00020fff : after\n");
    EXPECT_EQ(a.parent, &iomem_resource);
    EXPECT_EQ(remove_resource(&bus), -EINVAL);

    // Detaching a subtree leaves every node as [0, size - 1].
    resource top = node(0x100000, 0x1fffff, "top"), mid = node(0x180000, 0x18ffff, "mid");
    resource leaf = node(0x181000, 0x181fff, "leaf");
    ASSERT_EQ(request_resource(&iomem_resource, &top), 0);
    ASSERT_EQ(request_resource(&top, &mid), 0);
    ASSERT_EQ(request_resource(&mid, &leaf), 0);
    // Takes the descendants of top apart at every depth: mid loses its own child too, so leaf ends
    // up with no parent.
    resource_release_children(&top);
    EXPECT_EQ(top.child, nullptr);
    EXPECT_EQ(mid.parent, nullptr);
    EXPECT_EQ(mid.child, nullptr);
    EXPECT_EQ(leaf.parent, nullptr);
    // The size survives while the position is dropped: mid was 0x180000-0x18ffff, 0x10000 bytes,
    // and becomes 0-0xffff; leaf was 0x1000 bytes and ends at 0xfff.
    EXPECT_EQ(mid.start, 0u);
    EXPECT_EQ(mid.end, 0xffffu);
    EXPECT_EQ(leaf.end, 0xfffu);
}

// A new start and size are accepted only if the range stays within the parent, touches no sibling
// and still covers the children. The links do not change, just the two ends.
TEST_F(ResourceTest, AdjustStaysInsideTheParentClearOfSiblingsAroundChildren)
{
    resource bus = node(0x0, 0xffff, "bus"), left = node(0x1000, 0x1fff, "left");
    resource mid = node(0x4000, 0x4fff, "mid"), right = node(0x8000, 0x8fff, "right");
    resource kid = node(0x4400, 0x44ff, "kid");
    ASSERT_EQ(request_resource(&iomem_resource, &bus), 0);
    for (resource* r : {&left, &mid, &right})
        ASSERT_EQ(request_resource(&bus, r), 0);
    ASSERT_EQ(request_resource(&mid, &kid), 0);
    // The cases share one mid and depend on their order. The refusals all run against
    // 0x4000-0x4fff; then the first success widens it to 0x2000-0x7fff, and the last shrinks that
    // to 0x4400-0x44ff. For the next sibling, 0x4000 + 0x4001 - 1 = 0x8000 is the first byte of
    // right.
    struct {
        resource_size_t start, size;
        int ret;
    } cases[] = {
        {0x1fff, 0x1000, -EBUSY},   // touches the previous sibling
        {0x4000, 0x4001, -EBUSY},   // touches the next sibling
        {0x4400, 0x0080, -EBUSY},   // cuts off the child
        {0x4401, 0x0100, -EBUSY},   // cuts off the child's first byte
        {0x4000, 0x0000, -EBUSY},   // empty
        {0x2000, 0x6000, 0},        // grows up to both neighbours
        {0x4400, 0x0100, 0},        // shrinks to exactly the child
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.start);
        // Kept from before the call, since a refused adjustment must leave both ends alone.
        resource_size_t s = mid.start, e = mid.end;
        EXPECT_EQ(adjust_resource(&mid, c.start, c.size), c.ret);
        if (c.ret) {
            EXPECT_EQ(mid.start, s);
            EXPECT_EQ(mid.end, e);
        } else {
            EXPECT_EQ(mid.start, c.start);
            EXPECT_EQ(mid.end, c.start + c.size - 1);
        }
    }
    // 0x8000 + 0x9000 - 1 = 0x10fff, past the parent's last byte 0xffff; no sibling follows right,
    // so the parent's end is the only limit hit.
    EXPECT_EQ(adjust_resource(&right, 0x8000, 0x9000), -EBUSY);  // beyond the parent
    EXPECT_EQ(adjust_resource(&left, 0x0, 0x2000), 0);           // from the parent's start
}

// ---- allocation -------------------------------------------------------------------------------

resource_size_t push_up(void* data, const resource* avail, resource_size_t size, resource_size_t align)
{
    // Align callback for the allocation table: proposes a start at a fixed distance into the free
    // range it is offered. The distance arrives through data, so one function serves both pushing
    // cases.
    return avail->start + *static_cast<resource_size_t*>(data);
}

// Below bus there are two gaps: 0x11000-0x120ff with 0x1100 bytes, between a and b, and
// 0x13000-0x1ffff with 0xd000 bytes, after b. Every expected start follows from these two.
TEST_F(ResourceTest, AllocateTakesTheFirstGapThatFits)
{
    resource bus = node(0x10000, 0x1ffff, "bus");
    resource a = node(0x10000, 0x10fff, "a"), b = node(0x12100, 0x12fff, "b");
    ASSERT_EQ(request_resource(&iomem_resource, &bus), 0);
    ASSERT_EQ(request_resource(&bus, &a), 0);
    ASSERT_EQ(request_resource(&bus, &b), 0);
    // Some rows traced: aligned to 0x2000, the second gap's 0x13000 rounds up to 0x14000. A max of
    // 0x11ffe leaves 0x11000-0x11ffe, 0xfff bytes, one short of 0x1000. A push of 0x1080 gives
    // 0x12080-0x1217f in the first gap, beyond its end 0x120ff, so the second gap yields 0x13000 +
    // 0x1080 = 0x14080.
    struct {
        resource_size_t size, min, max, align, push;
        int ret;
        resource_size_t start;
    } cases[] = {
        {0x1000, 0, ~0u, 0, 0, 0, 0x11000},             // the first gap, no alignment
        {0x1000, 0, ~0u, 0x2000, 0, 0, 0x14000},        // 0x11000 rounds to 0x12000: taken by b
        {0x1100, 0, ~0u, 0x100, 0, 0, 0x11000},         // exactly fills the first gap
        {0x1101, 0, ~0u, 0x100, 0, 0, 0x13000},         // one byte too many for it
        {0x0100, 0x11800, ~0u, 0, 0, 0, 0x11800},       // clipped by min
        {0x1000, 0, 0x1efff, 0, 0, 0, 0x11000},         // max leaves the first gap open
        {0xd001, 0, ~0u, 0, 0, -EBUSY, 0},              // larger than the last gap
        {0x1000, 0, 0x11ffe, 0, 0, -EBUSY, 0},          // max cuts the gap short
        {0x0100, 0, ~0u, 0, 0x80, 0, 0x11080},          // the align function moves it
        {0x0100, 0, ~0u, 0, 0x1080, 0, 0x14080},        // pushed out of the gap: the next one
        {0x0000, 0, ~0u, 0, 0, -EBUSY, 0},              // nothing to place
    };
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.size << " align " << c.align);
        resource r = node(0, 0, "r");
        resource_size_t push = c.push;
        EXPECT_EQ(allocate_resource(&bus, &r, c.size, c.min, c.max, c.align, c.push ? push_up : nullptr,
                                    &push),
                  c.ret);
        if (!c.ret) {
            EXPECT_EQ(r.start, c.start);
            EXPECT_EQ(r.end, c.start + c.size - 1);
            EXPECT_EQ(r.parent, &bus);
            // Given back so that the next case finds the same two gaps.
            release_resource(&r);
        } else {
            EXPECT_EQ(r.parent, nullptr);
        }
    }
}

// Allocating for a node that is already a child of the parent resizes or moves it. The node's
// present range counts as free during the search, and a move has to relink it so that siblings
// stay sorted by address.
TEST_F(ResourceTest, AllocateMovesANodeAlreadyPlaced)
{
    resource bus = node(0x0, 0xffff, "bus"), a = node(0x1000, 0x1fff, "a"), b = node(0x3000, 0x3fff, "b");
    ASSERT_EQ(request_resource(&iomem_resource, &bus), 0);
    ASSERT_EQ(request_resource(&bus, &a), 0);
    ASSERT_EQ(request_resource(&bus, &b), 0);
    // Growing in place: its own range counts as free, so the gap before it runs into it.
    ASSERT_EQ(allocate_resource(&bus, &a, 0x2000, 0x1000, ~0u, 0, nullptr, nullptr), 0);
    // 0x1000 + 0x2000 - 1 = 0x2fff, ending right below b at 0x3000. Its order among the siblings
    // has not changed, so a stays the first child.
    EXPECT_EQ(a.start, 0x1000u);
    EXPECT_EQ(a.end, 0x2fffu);
    EXPECT_EQ(bus.child, &a);
    // Too big for any gap but the one after b: it moves there, keeping its place in order.
    ASSERT_EQ(allocate_resource(&bus, &a, 0x4000, 0, ~0u, 0x1000, nullptr, nullptr), 0);
    // With its own range counted as free, the space before b is 0-0x2fff, 0x3000 bytes, which
    // cannot hold 0x4000. The first fit is thus 0x4000, and a now has to follow b in the list.
    EXPECT_EQ(a.start, 0x4000u);
    EXPECT_EQ(bus.child, &b);
    EXPECT_EQ(b.sibling, &a);
    // A node with children cannot move away from them.
    resource kid = node(0x4000, 0x40ff, "kid");
    ASSERT_EQ(request_resource(&a, &kid), 0);
    // A max of 0x2fff confines the search to the space below b. There is room there, but kid at
    // 0x4000 would fall outside its parent, so the move is refused and a stays put.
    EXPECT_EQ(allocate_resource(&bus, &a, 0x1000, 0, 0x2fff, 0, nullptr, nullptr), -EBUSY);
    EXPECT_EQ(a.start, 0x4000u);

    // Alignment depends on two flags: none gives 0, size alignment gives the size, start alignment
    // gives the start itself.
    EXPECT_EQ(resource_alignment_of(&a), 0u);
    a.flags |= IORESOURCE_SIZEALIGN;
    EXPECT_EQ(resource_alignment_of(&a), 0x4000u);
    // The exclusive or clears the size flag and sets the start flag in one step. Size and start
    // are both 0x4000 here, so only the changed start below tells the two rules apart: it gives
    // 0x5000, where the size would give 0x3000.
    a.flags ^= IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN;
    EXPECT_EQ(resource_alignment_of(&a), 0x4000u);
    a.start = 0x5000;
    EXPECT_EQ(resource_alignment_of(&a), 0x5000u);
}

// ---- regions ----------------------------------------------------------------------------------

TEST_F(ResourceTest, RegionsDescendIntoWindowsAndStopAtBusyNodes)
{
    // Neither ram nor win is marked busy, and that is what lets a region request descend into
    // them. A busy node ends the descent and counts as a conflict.
    resource ram = node(0x0, 0x0fffffff, "System RAM", IORESOURCE_SYSTEM_RAM);
    resource win = node(0xe0000000, 0xe00fffff, "soc");
    ASSERT_EQ(request_resource(&iomem_resource, &ram), 0);
    ASSERT_EQ(request_resource(&iomem_resource, &win), 0);

    resource* uart = request_mem_region(0xe0004500, 0x100, "serial");
    ASSERT_NE(uart, nullptr);
    EXPECT_EQ(uart->parent, &win);
    // The new node takes its type from the node it lands in and is marked busy itself. The window
    // stays unmarked, so other drivers can still claim parts of it.
    EXPECT_EQ(uart->flags, IORESOURCE_MEM | IORESOURCE_BUSY);
    EXPECT_FALSE(win.flags & IORESOURCE_BUSY);

    resource* kernel = request_mem_region(0x100000, 0x1000, "Kernel code");
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->flags, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);  // the RAM bit is inherited

    EXPECT_EQ(request_mem_region(0xe0004580, 0x10, "inside busy"), nullptr);
    // 0xe00fff00 + 0x200 - 1 = 0xe01000ff, beyond the window's last byte 0xe00fffff, so the range
    // fits neither inside win nor beside it.
    EXPECT_EQ(request_mem_region(0xe00fff00, 0x200, "crosses the window"), nullptr);
    EXPECT_EQ(request_mem_region(0xe0004400, 0, "empty"), nullptr);
    EXPECT_EQ(request_mem_region(0xfffffff0, 0x20, "wraps"), nullptr);
    // With size 0 at address 0, start + size - 1 wraps to the highest address. Without a check of
    // the size the request would look like one for the whole space.
    EXPECT_EQ(request_mem_region(0, 0, "everything"), nullptr);

    // Makes the very next allocation fail; -1 turns the failures off again. The range asked for is
    // free, so a null result can come only from the allocation.
    host::alloc_fail_after = 0;
    EXPECT_EQ(request_mem_region(0xe0005000, 0x100, "no memory"), nullptr);
    host::alloc_fail_after = -1;

    // Release needs the exact range.
    release_mem_region(0xe0004500, 0x80);
    // The message shows the range asked for, 0xe0004500 + 0x80 - 1 = 0xe000457f, not that of the
    // node found there. The node itself remains, as the next check confirms.
    EXPECT_TRUE(logged("Trying to free nonexistent resource <00000000e0004500-00000000e000457f>"));
    EXPECT_EQ(win.child, uart);
    // The log accumulates, so the earlier complaint would otherwise still be found by the check
    // after the matching release.
    test_log.clear();
    release_mem_region(0xe0004500, 0x100);
    EXPECT_FALSE(logged("Trying"));
    EXPECT_EQ(win.child, nullptr);
    release_mem_region(0x100000, 0x1000);
    release_mem_region(0x30000000, 0x10);
    EXPECT_TRUE(logged("Trying to free nonexistent resource <0000000030000000-000000003000000f>"));
    // ram and win belong to the test, so the count covers just the nodes made by region requests.
    // It also shows that the refused requests kept nothing.
    EXPECT_EQ(host::alloc_live, live_before);
}

// A node handed out before the object allocator is up did not come from it and must not be
// returned to it. Such nodes go to a free list when released, and later requests take from that
// list first.
TEST_F(ResourceTest, NodesFromBeforeTheAllocatorAreReusedNotFreed)
{
    // Switched off for this one request only, so everything afterwards runs with the allocator
    // present.
    host::slab_available = false;
    resource* early = request_region(0x60, 0x10, "keyboard");
    host::slab_available = true;
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(host::alloc_live, live_before);  // not from the object allocator
    release_region(0x60, 0x10);                // kept for reuse, not handed to kfree
    resource* again = request_region(0x80, 0x10, "dma page");
    EXPECT_EQ(again, early);  // the free list is taken first, zeroed and filled again
    EXPECT_EQ(again->start, 0x80u);
    EXPECT_EQ(again->child, nullptr);
    // The free list held a single node and again has taken it, so this request has to go to the
    // allocator, which raises the count by one.
    resource* fresh = request_region(0x90, 0x10, "pic");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(host::alloc_live, live_before + 1);
    // The early node returns to the free list and the fresh one to the allocator, so the count
    // drops by one, not two.
    release_region(0x80, 0x10);
    release_region(0x90, 0x10);
    EXPECT_EQ(host::alloc_live, live_before);
}

TEST_F(ResourceTest, RegionsReportDevicePrivateConflictsAndMultiplexedOnesAreReused)
{
    resource priv = node(0x40000000, 0x4fffffff, "hmm", IORESOURCE_MEM | IORESOURCE_BUSY);
    priv.desc = IORES_DESC_DEVICE_PRIVATE_MEMORY;
    ASSERT_EQ(request_resource(&iomem_resource, &priv), 0);
    // The busy node alone would be enough to refuse the request. Its device private descriptor
    // adds the message, which names both ranges.
    EXPECT_EQ(request_mem_region(0x40000000, 0x1000, "drv"), nullptr);
    EXPECT_TRUE(logged("resource: Unaddressable device hmm [mem 0x40000000-0x4fffffff] conflicts with [mem "
                       "0x40000000-0x40000fff"));

    // A multiplexed region, released, is free for the next user (the wait of a second user
    // while it is held is in tests/host/locking/muxed_region_test.cpp).
    resource* first = request_muxed_region(0x2e, 2, "superio");
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->flags & IORESOURCE_MUXED);
    release_region(0x2e, 2);
    // The first user has already let go, so this call finds the ports free and does not have to
    // wait.
    resource* again = request_muxed_region(0x2e, 2, "other");
    ASSERT_NE(again, nullptr);
    release_region(0x2e, 2);
    EXPECT_EQ(host::alloc_live, live_before);
}

// The managed calls attach a record to the device for each claim. Releasing the device's records
// undoes the claims, newest first, and an explicit release removes the matching record as well.
TEST_F(ResourceTest, ManagedFormsAreUndoneWithTheDevice)
{
    device dev{};
    device_initialize(&dev);
    // The device is a local variable, so its release callback has nothing to free.
    dev.release = [](device*) {};
    ASSERT_EQ(dev_set_name(&dev, "drv0"), 0);
    resource win = node(0x80000000, 0x8000ffff, "win");
    // The node stays the caller's; the record only remembers to take it out of the tree.
    ASSERT_EQ(devm_request_resource(&dev, &iomem_resource, &win), 0);
    resource clash = node(0x8000f000, 0x80010fff, "clash");
    EXPECT_EQ(devm_request_resource(&dev, &iomem_resource, &clash), -EBUSY);
    EXPECT_TRUE(logged("resource collision: [mem 0x8000f000-0x80010fff] conflicts with win [mem "
                       "0x80000000-0x8000ffff]"));

    resource* r = __devm_request_region(&dev, &iomem_resource, 0x80001000, 0x100, "regs");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->parent, &win);
    // Refused because regs holds the same range and is busy.
    EXPECT_EQ(__devm_request_region(&dev, &iomem_resource, 0x80001000, 0x100, "again"), nullptr);

    __devm_release_region(&dev, &iomem_resource, 0x80001000, 0x100);
    EXPECT_EQ(win.child, nullptr);
    test_log.clear();
    // The warning shows two things: the first release consumed its record, and the refused request
    // for the same range had left none behind.
    __devm_release_region(&dev, &iomem_resource, 0x80001000, 0x100);  // no record left
    EXPECT_TRUE(logged("WARNING"));

    ASSERT_NE(__devm_request_region(&dev, &iomem_resource, 0x80002000, 0x100, "regs"), nullptr);
    // The order matters: regs lies inside win, and releasing the window first would take the
    // region out of the tree along with it, where a search from the root could no longer find it.
    devres_release_device(&dev);
    EXPECT_EQ(iomem_resource.child, nullptr);  // the region, then the window
    EXPECT_EQ(win.parent, nullptr);
    put_device(&dev);
    // The starting count was read before the device was set up, so this also requires that
    // whatever its setup allocated is gone after the last put.
    EXPECT_EQ(host::alloc_live, live_before);
}

// ---- intersection and walks --------------------------------------------------------------------

struct MemoryMapTest : ResourceTest {
    // RAM in two banks, the second with the kernel inside; a device window between them.
    resource ram0 = node(0x00000000, 0x0fffffff, "System RAM", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
    // A claim nested in ram0, there to show that walks and intersection tests do not count the
    // same memory twice.
    resource kernel = node(0x00100000, 0x001fffff, "Kernel code", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
    resource dev = node(0x20000000, 0x2fffffff, "pci");
    resource regs = node(0x20001000, 0x20001fff, "regs", IORESOURCE_MEM | IORESOURCE_BUSY);
    // Starts and ends in the middle of a page, while tiny below does not fill even one, which
    // gives the page walk its rounding cases.
    resource ram1 = node(0x40000800, 0x400037ff, "System RAM", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
    resource tiny = node(0x50000100, 0x500001ff, "System RAM", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
    void SetUp() override
    {
        ResourceTest::SetUp();
        // Parents go in before children, and the children are requested from their parent
        // directly: a request does not descend, so asking the root for kernel would collide with
        // ram0.
        for (resource* r : {&ram0, &dev, &ram1, &tiny})
            ASSERT_EQ(request_resource(&iomem_resource, r), 0);
        ASSERT_EQ(request_resource(&ram0, &kernel), 0);
        ASSERT_EQ(request_resource(&dev, &regs), 0);
    }
};

// Classifies a range by the top-level nodes it touches: matching ones only, matching and others,
// or no match. Unclaimed space is not counted as a different kind.
TEST_F(MemoryMapTest, RegionIntersectsCountsTopLevelNodes)
{
    // The second range ends at 0x10000fff and meets ram0 and empty space, so it still intersects.
    // The third ends at 0x0ffff000 + 0x10002000 - 1 = 0x20000fff, which reaches the first page of
    // dev and makes it mixed.
    struct {
        resource_size_t start;
        size_t size;
        int want;
    } cases[] = {
        {0x00100000, 0x1000, REGION_INTERSECTS},
        {0x0ffff000, 0x2000, REGION_INTERSECTS},  // runs into the unclaimed gap
        {0x0ffff000, 0x10002000, REGION_MIXED},   // reaches the device window
        {0x20001000, 0x1000, REGION_DISJOINT},    // the busy child does not count
        {0x30000000, 0x1000, REGION_DISJOINT},
        {0x00000000, 0, REGION_DISJOINT},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.start);
        EXPECT_EQ(region_intersects(c.start, c.size, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE), c.want);
    }
    // Given a descriptor, a node has to match that as well as the flags: ram1 now does, while ram0
    // still carries 0 and leaves its range disjoint.
    ram1.desc = IORES_DESC_DEVICE_PRIVATE_MEMORY;
    EXPECT_EQ(region_intersects(0x40000800, 0x100, IORESOURCE_MEM, IORES_DESC_DEVICE_PRIVATE_MEMORY),
              REGION_INTERSECTS);
    EXPECT_EQ(region_intersects(0x0, 0x100, IORESOURCE_MEM, IORES_DESC_DEVICE_PRIVATE_MEMORY), REGION_DISJOINT);
    iomem_resource.child = nullptr;
    EXPECT_EQ(region_intersects(0x0, 0x100, IORESOURCE_MEM, IORES_DESC_NONE), REGION_DISJOINT);
}

// Recorder handed to the walk callbacks through their void pointer. The pairs are start and end
// from note_range, but first page and page count from note_pages. stop_at counts calls from 1, and
// the default -1 matches no call.
struct seen {
    std::vector<std::pair<unsigned long, unsigned long>> calls;
    int stop_at = -1;
};

int note_range(resource* res, void* arg)
{
    auto* s = static_cast<seen*>(arg);
    s->calls.emplace_back(res->start, res->end);
    // A nonzero result ends the walk and is expected back from the walk function. 7 differs from
    // both 0 and the error codes, so the test can tell where it came from.
    return int(s->calls.size()) == s->stop_at ? 7 : 0;
}

int note_pages(unsigned long pfn, unsigned long n, void* arg)
{
    static_cast<seen*>(arg)->calls.emplace_back(pfn, n);
    return 0;
}

TEST_F(MemoryMapTest, WalksVisitOutermostMatchesClipped)
{
    seen s;
    // The kernel node inside the first bank is not visited by itself.
    EXPECT_EQ(walk_iomem_res_desc(IORES_DESC_NONE, IORESOURCE_SYSTEM_RAM, 0x0, 0x40000fff, &s, note_range), 0);
    // The second bank runs to 0x400037ff but is reported only to 0x40000fff, the end of the
    // requested range.
    EXPECT_EQ(s.calls, (decltype(s.calls){{0x0, 0x0fffffff}, {0x40000800, 0x40000fff}}));

    // Busy memory inside a non-matching window is found depth first.
    s = {};
    EXPECT_EQ(walk_iomem_res_desc(IORES_DESC_NONE, IORESOURCE_MEM | IORESOURCE_BUSY, 0x1fffffff, 0x2fffffff, &s,
                                  note_range),
              0);
    // dev lacks the busy flag and does not match, yet its child does, so the walk must look inside
    // nodes it skips.
    EXPECT_EQ(s.calls, (decltype(s.calls){{0x20001000, 0x20001fff}}));

    // The recorder keeps adding to its list, so it is emptied between walks; this also puts
    // stop_at back to -1.
    s = {};
    s.stop_at = 1;
    EXPECT_EQ(walk_iomem_res_desc(IORES_DESC_NONE, IORESOURCE_SYSTEM_RAM, 0x0, ~0u, &s, note_range), 7);
    EXPECT_EQ(s.calls.size(), 1u);

    s = {};  // no match, or an empty range: -EINVAL
    EXPECT_EQ(walk_iomem_res_desc(IORES_DESC_NONE, IORESOURCE_SYSTEM_RAM, 0x30000000, 0x3fffffff, &s, note_range),
              -EINVAL);
    // The start has to be below the end for a walk, so equal values count as empty even though
    // ram0 contains that address.
    EXPECT_EQ(walk_iomem_res_desc(IORES_DESC_NONE, IORESOURCE_SYSTEM_RAM, 0x1000, 0x1000, &s, note_range), -EINVAL);
    EXPECT_TRUE(s.calls.empty());

    // To the very top of the address space: ends rather than wrapping to 0.
    resource top = node(0xfffff000, 0xffffffff, "System RAM", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
    ASSERT_EQ(request_resource(&iomem_resource, &top), 0);
    EXPECT_EQ(walk_iomem_res_desc(IORES_DESC_NONE, IORESOURCE_SYSTEM_RAM, 0xf0000000, ~0u, &s, note_range), 0);
    // The step past 0xffffffff would be address 0, where ram0 would be found again. A single
    // recorded call shows that the walk ended at the top.
    EXPECT_EQ(s.calls, (decltype(s.calls){{0xfffff000, 0xffffffff}}));
}

// Works in page numbers and reports only pages that lie wholly in RAM: the start of a bank is
// rounded up and its end rounded down.
TEST_F(MemoryMapTest, RamWalkCountsWholePages)
{
    seen s;
    // Covers 0x40000000-0x4000ffff. The bank's start 0x40000800 rounds up to page 0x40001 and its
    // exclusive end 0x40003800 down to 0x40003, which leaves two pages.
    EXPECT_EQ(walk_system_ram_range(0x40000, 0x10, &s, note_pages), 0);
    // 0x40000800-0x400037ff holds whole pages 0x40001 and 0x40002 only.
    EXPECT_EQ(s.calls, (decltype(s.calls){{0x40001, 2}}));
    s = {};
    // tiny occupies 0x50000100-0x500001ff, inside a single page, so after rounding nothing is left
    // and the callback is not called.
    EXPECT_EQ(walk_system_ram_range(0x50000, 1, &s, note_pages), -EINVAL);  // no whole page
    EXPECT_TRUE(s.calls.empty());
    EXPECT_EQ(walk_system_ram_range(0x40000, 0, &s, note_pages), -EINVAL);
    EXPECT_EQ(walk_system_ram_range(0x100000, 1, &s, note_pages), -EINVAL);  // beyond 32 bits

    EXPECT_EQ(page_is_ram(0x100), 1);    // inside the kernel node, inside the first bank
    EXPECT_EQ(page_is_ram(0x40001), 1);
    EXPECT_EQ(page_is_ram(0x40000), 0);  // a partial page
    EXPECT_EQ(page_is_ram(0x20001), 0);  // device registers
    EXPECT_EQ(page_is_ram(0x30000), 0);
}

// The exclusive flag on a busy region takes effect only while the strict option is set; in relaxed
// mode the same address is reported as not exclusive.
TEST_F(MemoryMapTest, ExclusivePagesOnlyWhenStrict)
{
    regs.flags |= IORESOURCE_EXCLUSIVE;
    char relaxed[] = "relaxed", strict[] = "strict";
    EXPECT_FALSE(iomem_page_is_exclusive(0x20001800));
    iomem_option(strict);
    EXPECT_TRUE(iomem_page_is_exclusive(0x20001800));
    // One byte past the end of regs: still inside dev, which is neither busy nor exclusive.
    EXPECT_FALSE(iomem_page_is_exclusive(0x20002000));
    EXPECT_FALSE(iomem_page_is_exclusive(0x00100000));  // busy but not exclusive
    // The option is global state, so going back to relaxed is both a check and the cleanup for
    // later tests.
    iomem_option(relaxed);
    EXPECT_FALSE(iomem_page_is_exclusive(0x20001800));
}

// ---- /proc text -------------------------------------------------------------------------------

TEST_F(ResourceTest, ProcTextIndentsByDepthAndHidesAddresses)
{
    resource lv[7];
    for (int i = 0; i < 7; i++) {
        // Each node is one byte narrower at both ends than its parent, so every line of the text
        // differs. The innermost has no name, which is printed as a placeholder.
        lv[i] = node(0x1000 + i, 0x1fff - i, i == 6 ? nullptr : "lv");
        ASSERT_EQ(request_resource(i ? &lv[i - 1] : &iomem_resource, &lv[i]), 0);
    }
    // Follows the deepest branch, so the walk has to climb back through all seven levels to reach
    // it.
    resource next = node(0x2000, 0x2fff, "next");
    ASSERT_EQ(request_resource(&iomem_resource, &next), 0);
    // Indentation stops growing at ten spaces: the seventh node is a level deeper than the sixth
    // but is printed in the same column.
    const char* want = "00001000-00001fff : lv\n"
                       "  00001001-00001ffe : lv\n"
                       "    00001002-00001ffd : lv\n"
                       "      00001003-00001ffc : lv\n"
                       "        00001004-00001ffb : lv\n"
                       "          00001005-00001ffa : lv\n"
                       "          00001006-00001ff9 : <BAD>\n"
                       "00002000-00002fff : next\n";
    EXPECT_EQ(show(), want);

    {
        // Confined to a block so that the original credentials are back before the last check,
        // which expects real addresses.
        host::cred_scope creds;
        creds.unprivileged();
        // Names and nesting remain visible and only the addresses become zero. The first line has
        // 23 characters and the second 25, hence 48.
        EXPECT_EQ(show().substr(0, 48), "00000000-00000000 : lv\n"
                                        "  00000000-00000000 : lv\n");
    }

    // A root that ends below 0x10000 gets four digits.
    resource small = {0, 0xffff, "small", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
    resource port = node(0x3f8, 0x3ff, "serial", IORESOURCE_IO);
    ASSERT_EQ(request_resource(&small, &port), 0);
    EXPECT_EQ(show(&small), "03f8-03ff : serial\n");
}

// ---- boot-time reservations -------------------------------------------------------------------

TEST_F(ResourceTest, ReserveSplitsAroundExistingNodes)
{
    // Reserving a range claims whatever is still free in it and leaves existing nodes alone.
    // 0x0800-0x47ff minus a and b gives three separate pieces, each a busy node of its own.
    resource a = node(0x1000, 0x1fff, "a"), b = node(0x3000, 0x3fff, "b");
    ASSERT_EQ(request_resource(&iomem_resource, &a), 0);
    ASSERT_EQ(request_resource(&iomem_resource, &b), 0);
    resource_reserve_split(&iomem_resource, 0x0800, 0x47ff, "rsv");
    EXPECT_EQ(show(), "00000800-00000fff : rsv\n"
                      "00001000-00001fff : a\n"
                      "00002000-00002fff : rsv\n"
                      "00003000-00003fff : b\n"
                      "00004000-000047ff : rsv\n");
    for (resource* r = iomem_resource.child; r; r = r->sibling)
        if (r != &a && r != &b)
            EXPECT_EQ(r->flags, IORESOURCE_MEM | IORESOURCE_BUSY);

    // Outside the root: clipped with a complaint, or dropped.
    resource root = {0x10000, 0x1ffff, "bus", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    // The root begins at 0x10000, so only 0x10000-0x10fff of this request can be kept. This tree
    // is separate from the global one and has to be cleaned up through its own root.
    resource_reserve_split(&root, 0x8000, 0x10fff, "low");
    EXPECT_TRUE(logged("resource: requested range [0x8000-0x10fff] not in root [mem 0x00010000-0x0001ffff flags 0x200]"));
    EXPECT_TRUE(logged("resource: fixing request to [0x10000-0x10fff]"));
    ASSERT_NE(root.child, nullptr);
    EXPECT_EQ(root.child->start, 0x10000u);
    test_log.clear();
    // No part of this range lies within the root, so there is nothing to clip it to. The log was
    // cleared so that the missing message is about this call.
    resource_reserve_split(&root, 0x30000, 0x3ffff, "far");
    EXPECT_TRUE(logged("not in root"));
    EXPECT_FALSE(logged("fixing"));
    EXPECT_EQ(root.child->sibling, nullptr);

    // Wholly covered: nothing new.
    resource_reserve_split(&iomem_resource, 0x1100, 0x11ff, "covered");
    // The range lies wholly in a, and a reservation fills gaps beside existing nodes but does not
    // nest inside them.
    EXPECT_EQ(a.child, nullptr);
    EXPECT_EQ(iomem_resource.child->name, std::string("rsv"));

    test_log.clear();
    // The reserved pieces are ordinary region nodes and go by the usual release, which needs the
    // exact range of each piece, not the range first reserved.
    release_mem_region(0x0800, 0x800);
    release_mem_region(0x2000, 0x1000);
    release_mem_region(0x4000, 0x800);
    __release_region(&root, 0x10000, 0x1000);
    EXPECT_FALSE(logged("Trying"));
    EXPECT_EQ(show(), "00001000-00001fff : a\n00003000-00003fff : b\n");
    EXPECT_EQ(host::alloc_live, live_before);
}

TEST_F(ResourceTest, ReserveOptionClaimsPortsAndMemory)
{
    reserved = 0;  // as at boot, whatever an earlier run of the option filled
    // Pairs of start and size in an array the parser may write to. The low start goes to the port
    // tree and the high one to memory. 0x100,4 lies within the ports already claimed by 0x100,8,
    // and 0,0 has no size, so neither adds a node.
    char text[] = "0x100,8,0x20000000,0x1000,0x100,4,0,0";
    EXPECT_EQ(reserve_option(text), 1);
    EXPECT_EQ(show(&ioport_resource), "00000100-00000107 : reserved\n");
    EXPECT_EQ(show(), "20000000-20000fff : reserved\n");
    ASSERT_NE(ioport_resource.child, nullptr);
    EXPECT_EQ(ioport_resource.child->flags, IORESOURCE_IO | IORESOURCE_BUSY);
    EXPECT_EQ(iomem_resource.child->flags, IORESOURCE_MEM | IORESOURCE_BUSY);
}

}  // namespace
