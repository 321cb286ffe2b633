// Extent reports, block mapping and hole/data seeks over extent lists.
#include "extentfs_fixture.h"

#include <uapi/varnu/fs.h>
#include <varnu/fiemap.h>

namespace varnu::extent_test {
namespace {

using QueryTest = ExtentTest;

struct reply {
    fiemap_extent out[8] = {};
    fiemap_extent_info fi = {};
    explicit reply(u32 max, u32 flags = 0)
    {
        fi.fi_flags = flags;
        fi.fi_extents_max = max;
        fi.fi_extents_start = reinterpret_cast<fiemap_extent __user*>(out);
    }
};

TEST_F(QueryTest, FiemapReportsExtentsWithTheLastFlaggedAndStopsWhenFull)
{
    inode* ino = file(12, 6 * PG,
                      {{0, PG, IOMAP_KIND_MAPPED, 0, 8 * PG},
                       {2 * PG, PG, IOMAP_KIND_UNWRITTEN, 0, 20 * PG},
                       {4 * PG, 2 * PG, IOMAP_KIND_MAPPED, IOMAP_EXT_SHARED, 30 * PG}});
    reply all(8);
    EXPECT_EQ(iomap_fiemap(ino, &all.fi, 0, 6 * PG, &extent_ops), 0);
    ASSERT_EQ(all.fi.fi_extents_mapped, 3u);
    EXPECT_EQ(all.out[0].logical, 0u);
    EXPECT_EQ(all.out[0].physical, 8u * PG);
    EXPECT_EQ(all.out[0].flags, 0u);
    EXPECT_EQ(all.out[1].logical, 2u * PG);
    EXPECT_EQ(all.out[1].flags, unsigned(FIEMAP_EXTENT_UNWRITTEN));
    EXPECT_EQ(all.out[2].length, 2u * PG);
    EXPECT_EQ(all.out[2].flags, unsigned(FIEMAP_EXTENT_SHARED | FIEMAP_EXTENT_LAST));

    reply two(2);
    EXPECT_EQ(iomap_fiemap(ino, &two.fi, 0, 6 * PG, &extent_ops), 0);
    EXPECT_EQ(two.fi.fi_extents_mapped, 2u);

    reply bad(8, FIEMAP_FLAG_XATTR);
    EXPECT_EQ(iomap_fiemap(ino, &bad.fi, 0, 6 * PG, &extent_ops), -EBADR);
}

TEST_F(QueryTest, FiemapOfInlineDataHasNoAddress)
{
    inode* ino = file(12, 10);
    set_inline(ino, "0123456789", 10, 0);
    reply r(4);
    EXPECT_EQ(iomap_fiemap(ino, &r.fi, 0, PG, &extent_ops), 0);
    ASSERT_EQ(r.fi.fi_extents_mapped, 1u);
    EXPECT_EQ(r.out[0].physical, 0u);
    EXPECT_EQ(r.out[0].flags & FIEMAP_EXTENT_DATA_INLINE, unsigned(FIEMAP_EXTENT_DATA_INLINE));
    EXPECT_TRUE(r.out[0].flags & FIEMAP_EXTENT_LAST);
}

TEST_F(QueryTest, BmapMapsOneBlockOrNothing)
{
    inode* ino = file(10, 8 * PG,
                      {{0, 2 * PG, IOMAP_KIND_MAPPED, 0, 16 * PG},
                       {4 * PG, PG, IOMAP_KIND_MAPPED, 0, u64(0x80000000) << 10}});
    EXPECT_EQ(iomap_bmap(ino->i_mapping, 3, &extent_ops), 16u * 4 + 3);
    EXPECT_EQ(iomap_bmap(ino->i_mapping, 9, &extent_ops), 0u);  // a hole
    // A block number that would not fit the 31-bit answer: 0 and a warning.
    EXPECT_EQ(iomap_bmap(ino->i_mapping, 16, &extent_ops), 0u);
    EXPECT_TRUE(logged("would truncate bmap result"));
}

TEST_F(QueryTest, SeekHoleAndData)
{
    // data [0, 2p), hole [2p, 4p), data [4p, 5p), hole to the end at 6p.
    inode* ino = file(12, 6 * PG, {{0, 2 * PG, IOMAP_KIND_MAPPED, 0, 0}, {4 * PG, PG, IOMAP_KIND_MAPPED, 0, 4 * PG}});
    struct seek_case {
        s64 offset;
        s64 hole, data;
    } cases[] = {
        {0, 2 * PG, 0},
        {100, 2 * PG, 100},
        {2 * PG + 5, 2 * PG + 5, 4 * PG},
        {4 * PG, 5 * PG, 4 * PG},
        {5 * PG + 1, 5 * PG + 1, -ENXIO},  // inside the trailing hole
        {6 * PG, -ENXIO, -ENXIO},
        {-1, -ENXIO, -ENXIO},
    };
    for (const seek_case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(iomap_seek_hole(ino, c.offset, &extent_ops), c.hole);
        EXPECT_EQ(iomap_seek_data(ino, c.offset, &extent_ops), c.data);
    }
    // A file without holes: its end is the hole.
    inode* full = file(12, 3 * PG, {{0, 3 * PG, IOMAP_KIND_MAPPED, 0, 0}});
    EXPECT_EQ(iomap_seek_hole(full, 10, &extent_ops), 3 * PG);
}

TEST_F(QueryTest, UnwrittenExtentShowsCachedDataAsData)
{
    inode* ino = file(12, 3 * PG, {{0, 3 * PG, IOMAP_KIND_UNWRITTEN, 0, 0}});
    EXPECT_EQ(iomap_seek_data(ino, 0, &extent_ops), -ENXIO);
    EXPECT_EQ(iomap_seek_hole(ino, 0, &extent_ops), 0);
    // The first page cached and uptodate: data from the start, the hole after it.
    EXPECT_EQ(cached(ino, 0, 0, 1), std::string(1, '\0'));
    EXPECT_EQ(iomap_seek_data(ino, 0, &extent_ops), 0);
    EXPECT_EQ(iomap_seek_hole(ino, 0, &extent_ops), PG);
    // With small blocks, the uptodate bits of the page decide.
    inode* small = file(10, 2 * PG, {{0, 2 * PG, IOMAP_KIND_UNWRITTEN, 0, 0}});
    kernel_vec v = {const_cast<char*>("x"), 1};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DIR_OUT, &v, 1, 1);
    kiocb iocb = {};
    iocb.ki_filp = open_file(small);
    iocb.ki_pos = 2048 + 5;  // block 2 of page 0 becomes uptodate
    EXPECT_EQ(iomap_file_buffered_write(&iocb, &it, &extent_ops), 1);
    EXPECT_EQ(iomap_seek_data(small, 0, &extent_ops), 2048);
    EXPECT_EQ(iomap_seek_hole(small, 2048, &extent_ops), 3072);
}

}  // namespace
}  // namespace varnu::extent_test
