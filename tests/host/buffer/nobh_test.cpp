// Writes that keep no buffer heads on the page, and the zero-filling growth of a file system
// that cannot have holes ("contfs": fakefs whose get_block moves the filled end on as it
// allocates, as such a file system keeps it).
#include "buffer_fixture.h"

namespace buftest {
namespace {

inline s64 cont_bytes;         // the end of the data written or zero-filled
inline unsigned cont_begins;   // write_begin calls

inline int cont_get_block(inode* ino, u64 block, buffer_head* bh, int create)
{
    int err = fake_get_block(ino, block, bh, create);
    if (!err && create && buffer_new(bh) && s64((block + 1) << ino->i_blkbits) > cont_bytes)
        cont_bytes = s64((block + 1) << ino->i_blkbits);
    return err;
}

inline int cont_write_begin_op(filp* file, address_space* m, s64 pos, unsigned len, unsigned flags, page** pagep,
                               void** fsdata)
{
    cont_begins++;
    return cont_write_begin(file, m, pos, len, flags, pagep, fsdata, cont_get_block, &cont_bytes);
}

inline const address_space_operations cont_aops = {
    .writepage = fake_writepage,
    .readpage = fake_readpage,
    .set_page_dirty = __set_page_dirty_buffers,
    .write_begin = cont_write_begin_op,
    .write_end = generic_write_end,
};

// Pages read without buffers, as a file system using the no-buffer-head writes reads them.
inline int nobh_readpage(filp*, page* p) { return mpage_readpage(p, fake_get_block); }
inline const address_space_operations nobh_aops = {
    .writepage = fake_writepage,
    .readpage = nobh_readpage,
    .set_page_dirty = __set_page_dirty_buffers,
    .invalidatepage = block_invalidatepage,
};

class NobhTest : public BufferTest {
protected:
    void SetUp() override
    {
        BufferTest::SetUp();
        cont_bytes = 0;
        cont_begins = 0;
    }
};

TEST_F(NobhTest, WriteLeavesNoBuffersAndFreesTheTemporaryOnes)
{
    make();
    fs.map = {40, 41, 42, 43};
    i_size_write(&file, 4096);
    long live = bh_live_count();
    page* p = nullptr;
    void* fsdata = nullptr;
    // Bytes 1000 to 2999: every block but block 1, which the write covers whole, is read
    // (the page ends up to date).
    ASSERT_EQ(nobh_write_begin(&file.i_data, 1000, 2000, 0, &p, &fsdata, fake_get_block), 0);
    ASSERT_NE(fsdata, nullptr);
    EXPECT_FALSE(page_has_buffers(p));
    ASSERT_EQ(requests(), 3u);
    EXPECT_EQ(request_at(0).sector, 80u);
    EXPECT_EQ(request_at(1).sector, 84u);
    EXPECT_EQ(request_at(2).sector, 86u);
    EXPECT_TRUE(PageMappedToDisk(p));
    memset(data(p) + 1000, 'n', 2000);
    EXPECT_EQ(nobh_write_end(nullptr, &file.i_data, 1000, 2000, 2000, p, fsdata), 2000);
    EXPECT_EQ(bh_live_count(), live);
    p = find_get_page(&file.i_data, 0);
    EXPECT_TRUE(PageUptodate(p));
    EXPECT_TRUE(PageDirty(p));
    EXPECT_FALSE(page_has_buffers(p));
    EXPECT_EQ(data(p)[999], disk_at(40 * 1024)[999]);
    EXPECT_EQ(data(p)[3000], disk_at(42 * 1024)[3000 - 2048]);

    // Mapped to disk: nothing to map the next time.
    unsigned calls = fs.calls;
    page* q = nullptr;
    put_page(p);
    ASSERT_EQ(nobh_write_begin(&file.i_data, 0, 10, 0, &q, &fsdata, fake_get_block), 0);
    EXPECT_EQ(fsdata, nullptr);
    EXPECT_EQ(fs.calls, calls);
    EXPECT_EQ(nobh_write_end(nullptr, &file.i_data, 0, 10, 10, q, fsdata), 10);
    EXPECT_FALSE(page_has_buffers(p));
}

TEST_F(NobhTest, ShortCopyAttachesTheBuffers)
{
    make();
    fs.next_free = 200;
    page* p = nullptr;
    void* fsdata = nullptr;
    ASSERT_EQ(nobh_write_begin(&file.i_data, 0, 2048, 0, &p, &fsdata, fake_get_block), 0);
    EXPECT_EQ(nobh_write_end(nullptr, &file.i_data, 0, 2048, 100, p, fsdata), 0);
    p = find_get_page(&file.i_data, 0);
    EXPECT_EQ(nr_buffers(p), 4u);
    EXPECT_EQ(i_size_read(&file), 0);
    put_page(p);
}

TEST_F(NobhTest, FailedMappingKeepsTheBuffersOnThePage)
{
    make();
    fs.map = {50, FAIL, 52, 53};
    page* p = nullptr;
    void* fsdata = nullptr;
    EXPECT_EQ(nobh_write_begin(&file.i_data, 0, 100, 0, &p, &fsdata, fake_get_block), -EIO);
    EXPECT_EQ(p, nullptr);
    page* q = find_get_page(&file.i_data, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(nr_buffers(q), 4u);
    EXPECT_FALSE(PageLocked(q));
    put_page(q);
}

TEST_F(NobhTest, TruncatePageMatchesTheBufferForm)
{
    make();
    file.i_data.a_ops = &nobh_aops;
    fs.map = {60, 61, 62, 63};
    i_size_write(&file, 4096);
    // Without buffers: the page is read and its tail zeroed.
    EXPECT_EQ(nobh_truncate_page(&file.i_data, 1500, fake_get_block), 0);
    page* p = find_get_page(&file.i_data, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(PageDirty(p));
    EXPECT_EQ(data(p)[1499], disk_at(61 * 1024)[1499 - 1024]);
    for (int i = 1500; i < 2048; i++)
        ASSERT_EQ(data(p)[i], 0) << i;
    EXPECT_EQ(data(p)[2048], disk_at(62 * 1024)[0]);
    EXPECT_FALSE(page_has_buffers(p));
    // With buffers it is block_truncate_page.
    lock_page(p);
    create_empty_buffers(p, 1024, 0);
    unlock_page(p);
    EXPECT_EQ(nobh_truncate_page(&file.i_data, 3000, fake_get_block), 0);
    EXPECT_TRUE(buffer_dirty(nth_buffer(p, 2)));
    for (int i = 3000; i < 3072; i++)
        ASSERT_EQ(data(p)[i], 0) << i;
    put_page(p);
    // A hole, and a block boundary, change nothing.
    fs.map[3] = HOLE;
    EXPECT_EQ(nobh_truncate_page(&file.i_data, 3100, fake_get_block), 0);
    EXPECT_EQ(nobh_truncate_page(&file.i_data, 2048, fake_get_block), 0);
}

TEST_F(NobhTest, ContWriteZeroFillsFromTheFilledEndToTheWrite)
{
    make();
    file.i_data.a_ops = &cont_aops;
    fs.next_free = 300;
    // The file's data end at 5000: blocks 0 to 4 exist.
    fs.map = {300, 301, 302, 303, 304};
    fs.next_free = 305;
    i_size_write(&file, 5000);
    cont_bytes = 5000;
    page* p = nullptr;
    void* fsdata = nullptr;
    ASSERT_EQ(cont_write_begin_op(nullptr, &file.i_data, 10000, 100, 0, &p, &fsdata), 0);
    memset(data(p) + (10000 & 4095), 'c', 100);
    EXPECT_EQ(generic_write_end(nullptr, &file.i_data, 10000, 100, 100, p, fsdata), 100);
    EXPECT_EQ(i_size_read(&file), 10100);
    EXPECT_GE(cont_bytes, 10100);
    // Page 1 from 904 on, and page 2 up to the write, are zeroes now.
    page* p1 = find_get_page(&file.i_data, 1);
    page* p2 = find_get_page(&file.i_data, 2);
    ASSERT_NE(p1, nullptr);
    ASSERT_NE(p2, nullptr);
    for (int i = 904; i < 4096; i++)
        ASSERT_EQ(data(p1)[i], 0) << i;
    for (int i = 0; i < 10000 - 8192; i++)
        ASSERT_EQ(data(p2)[i], 0) << i;
    EXPECT_EQ(data(p2)[10000 - 8192], 'c');
    EXPECT_TRUE(PageDirty(p1));
    put_page(p1);
    put_page(p2);
    // Three write_begin calls: page 1's zeroes, page 2's zeroes, the write itself.
    EXPECT_EQ(cont_begins, 3u);
}

TEST_F(NobhTest, ContWriteBehindTheFilledEndWritesNoZeroes)
{
    make();
    file.i_data.a_ops = &cont_aops;
    fs.map = {400, 401, 402, 403};
    i_size_write(&file, 3000);
    cont_bytes = 3072;
    page* p = nullptr;
    void* fsdata = nullptr;
    ASSERT_EQ(cont_write_begin_op(nullptr, &file.i_data, 1000, 10, 0, &p, &fsdata), 0);
    EXPECT_EQ(cont_begins, 1u);
    EXPECT_EQ(generic_write_end(nullptr, &file.i_data, 1000, 10, 10, p, fsdata), 10);
    EXPECT_EQ(cont_bytes, 3072);
}

TEST_F(NobhTest, ContExpandGrowsTheFile)
{
    make();
    file.i_data.a_ops = &cont_aops;
    fs.next_free = 500;
    EXPECT_EQ(generic_cont_expand_simple(&file, 6000), 0);
    EXPECT_EQ(i_size_read(&file), 6000);
    // Everything before the new end was zero-filled through the write pair.
    page* p = find_get_page(&file.i_data, 0);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(data(p)[i], 0) << i;
    put_page(p);
}

}  // namespace
}  // namespace buftest
