// Swap-file activation over extents: the whole pages of usable extents become the area's
// extents; files the swap code could not use are refused with the reason.
#include "extentfs_fixture.h"

#include <memory>

#include <varnu/swap.h>

namespace varnu::extent_test {
namespace {

using SwapFileTest = ExtentTest;

// Holds one swap area for a test. The destructor body runs before the members are destroyed, so
// the extent tree is torn down while the `swap_info` it hangs from still exists.
struct area {
    std::unique_ptr<swap_info> sis = std::make_unique<swap_info>();
    explicit area(block_device* bdev, u32 max = 1000)
    {
        sis->bdev = bdev;
        sis->max = max;
    }
    ~area() { destroy_swap_extents(sis.get()); }
    unsigned extents() const
    {
        unsigned n = 0;
        // Walks the tree node by node, so pieces that were joined on activation count as one.
        for (rb_node* node = rb_first(&sis->extent_tree); node; node = rb_next(node))
            n++;
        return n;
    }
};

TEST_F(SwapFileTest, ContiguousExtentsBecomeOneAreaExtent)
{
    // The two extents touch in the file and on the device: file pages 0 and 1 lie at device pages
    // 8 and 9, file pages 2 to 5 at 10 to 13. An unwritten extent is as usable as a mapped one, so
    // the run is joined.
    inode* ino = file(12, 6 * PG, {{0, 2 * PG, IOMAP_KIND_MAPPED, 0, 8 * PG}, {2 * PG, 4 * PG, IOMAP_KIND_UNWRITTEN, 0, 10 * PG}});
    filp* f = open_file(ino);
    area a(bdev);
    s64 span = 0;
    EXPECT_EQ(iomap_swapfile_activate(a.sis.get(), f, &span, &extent_ops), 1);
    EXPECT_EQ(a.extents(), 1u);
    // `max` falls from 1000 to the file's 6 pages; page 0 is the header, which leaves 5 pages for
    // swapping, the last at index 5.
    EXPECT_EQ(a.sis->max, 6u);
    EXPECT_EQ(a.sis->pages, 5u);
    EXPECT_EQ(a.sis->highest_bit, 5u);
    // The header page is not counted in the span: device pages 9 to 13.
    EXPECT_EQ(span, 5);
}

TEST_F(SwapFileTest, ApartExtentsAreTwoAndTheAreaSizeCaps)
{
    // Contiguous in the file but not on the device: pages 8 and 9, then 20 and 21.
    inode* ino = file(12, 4 * PG, {{0, 2 * PG, IOMAP_KIND_MAPPED, 0, 8 * PG}, {2 * PG, 2 * PG, IOMAP_KIND_MAPPED, 0, 20 * PG}});
    filp* f = open_file(ino);
    area a(bdev);
    s64 span = 0;
    EXPECT_EQ(iomap_swapfile_activate(a.sis.get(), f, &span, &extent_ops), 2);
    EXPECT_EQ(a.sis->max, 4u);
    // The file offers four pages, but a preset `max` below that is kept.
    area small(bdev, 3);
    EXPECT_EQ(iomap_swapfile_activate(small.sis.get(), f, &span, &extent_ops), 2);
    EXPECT_EQ(small.sis->max, 3u);
}

TEST_F(SwapFileTest, UnusableFilesAreRefusedWithTheReason)
{
    struct refusal {
        const char* message;
        u16 kind;
        u16 flags;
        bool other_device;
    } cases[] = {
        {"swapon: file is inline", IOMAP_KIND_INLINE, 0, false},
        {"swapon: file has unallocated extents", IOMAP_KIND_HOLE, 0, false},
        {"swapon: file has unallocated extents", IOMAP_KIND_DELALLOC, 0, false},
        {"swapon: file is not committed", IOMAP_KIND_MAPPED, IOMAP_EXT_DIRTY, false},
        {"swapon: file has shared extents", IOMAP_KIND_MAPPED, IOMAP_EXT_SHARED, false},
        {"swapon: file is on multiple devices", IOMAP_KIND_MAPPED, 0, true},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.message);
        // Two cases expect the same message, so a line left from the case before could pass for
        // this one's.
        log.clear();
        inode* ino = file(12, 2 * PG);
        // A hole is made by adding no extent at all to the two-page file.
        if (c.kind == IOMAP_KIND_INLINE)
            set_inline(ino, "x", 1, 0);
        else if (c.kind != IOMAP_KIND_HOLE)
            add_extent(ino, {0, 2 * PG, c.kind, c.flags, 0});
        filp* f = open_file(ino);
        block_device other;
        area a(c.other_device ? &other : bdev);
        s64 span = 0;
        EXPECT_EQ(iomap_swapfile_activate(a.sis.get(), f, &span, &extent_ops), -EINVAL);
        EXPECT_TRUE(logged(c.message)) << log;
        EXPECT_EQ(a.extents(), 0u);
    }
}

TEST_F(SwapFileTest, NoWholePageIsRefused)
{
    // 4096 bytes at device address 6144: no page of the device lies wholly inside.
    inode* ino = file(12, PG, {{0, PG, IOMAP_KIND_MAPPED, 0, 6144}});
    filp* f = open_file(ino);
    area a(bdev);
    s64 span = 0;
    // The start, 6144, rounds up to 8192 and the end, 10240, rounds down to 8192, which leaves
    // zero pages.
    EXPECT_EQ(iomap_swapfile_activate(a.sis.get(), f, &span, &extent_ops), -EINVAL);
    EXPECT_TRUE(logged("swapon: Cannot find a single usable page in file.\n")) << log;
}

}  // namespace
}  // namespace varnu::extent_test
