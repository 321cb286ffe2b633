// Writing back ranges of a mapping and reporting what writeback met: the legacy error bits
// that the first reporter consumes, the error sequence that each open file reports once, the
// backing device that cannot write back, and the completion of page I/O.
#include "fileio_fixture.h"

#include <varnu/backing-dev.h>
#include <varnu/bitops.h>
#include <varnu/mm_inline.h>
#include <varnu/writeback.h>
#include <varnu/xarray.h>

#include <vector>

namespace varnu::fileio_test {
namespace {

constexpr unsigned long PG = 4096;

// The pages a test writepage was asked to write, and how their I/O ends.
struct writer_log {
    std::vector<unsigned long> written;
    int result = 0;  // the error the I/O ends with
};
writer_log* wlog;

int test_writepage(page* p, writeback_control* wbc)
{
    wlog->written.push_back(p->index);
    (void)test_set_page_writeback(p);
    unlock_page(p);
    page_endio(p, true, wlog->result);
    return 0;
}

struct Writeback : fileio_fixture {
    writer_log log;
    address_space_operations aops{};
    backing_dev_info* bdi = nullptr;
    backing_dev_info* saved_bdi = nullptr;
    int fd = -1;
    address_space* mapping = nullptr;

    void SetUp() override
    {
        // A real device (its writeback context's lists take dirty inodes), made before the
        // fixture counts allocations and freed after the inodes are gone.
        bdi = bdi_alloc(0);
        ASSERT_NE(bdi, nullptr);
        fileio_fixture::SetUp();
        wlog = &log;
        fd = open_file("f");
        mapping = file_of(fd)->f_mapping;
        aops = *mapping->a_ops;
        aops.writepage = test_writepage;
        aops.set_page_dirty = __set_page_dirty_nobuffers;  // dirty pages are tagged for writeback
        mapping->a_ops = &aops;
        saved_bdi = root->d_sb->s_bdi;
        root->d_sb->s_bdi = bdi;  // a device that writes back
    }

    void TearDown() override
    {
        mapping->a_ops = &ramfs_aops;
        root->d_sb->s_bdi = saved_bdi;
        fileio_fixture::TearDown();
        bdi_put(bdi);
    }

    // Pages 0..n-1 written, which dirties them for writeback.
    void dirty_pages(unsigned n)
    {
        ASSERT_EQ(pwrite(fd, std::string(n * PG, 'd'), 0), long(n * PG));
    }
    bool bit(unsigned nr) { return test_bit(nr, &mapping->flags); }
};

TEST_F(Writeback, TheErrorBitsReportEioFirstAndTheCheckClearsThem)
{
    struct bits_case {
        bool eio, enospc;
        int result;
    };
    const bits_case cases[] = {{false, false, 0}, {true, false, -EIO}, {false, true, -ENOSPC}, {true, true, -EIO}};
    for (const bits_case& c : cases) {
        SCOPED_TRACE(c.result);
        if (c.eio)
            set_bit(AS_EIO, &mapping->flags);
        if (c.enospc)
            set_bit(AS_ENOSPC, &mapping->flags);
        EXPECT_EQ(filemap_fdatawait_range_keep_errors(mapping, 0, WB_RANGE_WHOLE_END), c.result);
        EXPECT_EQ(bit(AS_EIO), c.eio) << "keeping the errors leaves the bits";
        EXPECT_EQ(filemap_check_errors(mapping), c.result);
        EXPECT_FALSE(bit(AS_EIO) || bit(AS_ENOSPC));
        EXPECT_EQ(filemap_check_errors(mapping), 0);
    }
}

TEST_F(Writeback, EachOpenFileSeesAWritebackErrorOnce)
{
    filp* a = file_of(fd);
    filp* b = open_filp("f");
    ASSERT_NE(b, nullptr);
    mapping_set_error(mapping, -EIO);
    EXPECT_EQ(file_check_and_advance_wb_err(a), -EIO);
    EXPECT_FALSE(bit(AS_EIO)) << "the legacy bit is consumed too";
    EXPECT_EQ(file_check_and_advance_wb_err(b), -EIO);
    EXPECT_EQ(file_check_and_advance_wb_err(a), 0);
    EXPECT_EQ(file_check_and_advance_wb_err(b), 0);

    // A file opened after the error was seen does not hear of it; a new error reaches all.
    filp* c = open_filp("f");
    EXPECT_EQ(file_check_and_advance_wb_err(c), 0);
    mapping_set_error(mapping, -ENOSPC);
    EXPECT_EQ(file_check_and_advance_wb_err(c), -ENOSPC);
    EXPECT_EQ(file_check_and_advance_wb_err(a), -ENOSPC);
    fput(b);
    fput(c);
}

TEST_F(Writeback, AnErrorNobodySawReachesTheNextOpener)
{
    __filemap_set_wb_err(mapping, -EIO);
    filp* late = open_filp("f");
    EXPECT_EQ(file_check_and_advance_wb_err(late), -EIO);
    EXPECT_EQ(file_check_and_advance_wb_err(file_of(fd)), -EIO) << "sampled before the error";
    fput(late);
}

TEST_F(Writeback, WriteAndWaitOnAMappingWithoutPagesOnlyReportsTheBits)
{
    set_bit(AS_ENOSPC, &mapping->flags);
    EXPECT_EQ(filemap_write_and_wait(mapping), -ENOSPC);
    EXPECT_FALSE(bit(AS_ENOSPC));
    EXPECT_TRUE(log.written.empty());
}

TEST_F(Writeback, ADeviceThatCannotWriteBackWritesNothing)
{
    dirty_pages(2);
    root->d_sb->s_bdi = saved_bdi;  // ramfs's own: no writeback
    log.result = -EIO;
    EXPECT_EQ(filemap_fdatawrite(mapping), 0);
    EXPECT_EQ(filemap_flush(mapping), 0);
    EXPECT_EQ(filemap_write_and_wait_range(mapping, 0, WB_RANGE_WHOLE_END), 0);
    EXPECT_TRUE(log.written.empty());
}

TEST_F(Writeback, OnlyDirtyPagesInTheRangeAreWrittenAndTheirErrorsReported)
{
    dirty_pages(4);
    EXPECT_EQ(filemap_write_and_wait_range(mapping, PG + 1, 2 * PG + 5), 0);
    EXPECT_EQ(log.written, (std::vector<unsigned long>{1, 2}));
    for (u32 i = 0; i < 4; i++)
        EXPECT_EQ(xa_get_mark(&mapping->i_pages, i, PAGECACHE_TAG_WRITEBACK), false) << i;

    log.result = -EIO;
    EXPECT_EQ(filemap_write_and_wait(mapping), -EIO);
    EXPECT_EQ(log.written, (std::vector<unsigned long>{1, 2, 0, 3}));
    EXPECT_FALSE(bit(AS_EIO)) << "reported, so consumed";
    EXPECT_EQ(file_check_and_advance_wb_err(file_of(fd)), -EIO) << "the open file still hears of it";
    // Nothing is dirty any more: no writeback is started.
    EXPECT_EQ(filemap_fdatawrite(mapping), 0);
    EXPECT_EQ(log.written.size(), 4u);
}

TEST_F(Writeback, TheFileVariantReportsThroughTheFilesSample)
{
    dirty_pages(1);
    log.result = -ENOSPC;
    filp* other = open_filp("f");
    EXPECT_EQ(file_write_and_wait_range(file_of(fd), 0, WB_RANGE_WHOLE_END), -ENOSPC);
    EXPECT_EQ(file_write_and_wait_range(file_of(fd), 0, WB_RANGE_WHOLE_END), 0);
    EXPECT_EQ(file_fdatawait_range(other, 0, WB_RANGE_WHOLE_END), -ENOSPC);
    fput(other);
}

TEST_F(Writeback, PageCompletionsSetTheRightStateAndErrors)
{
    struct endio_case {
        const char* name;
        bool write;
        int err;
        bool uptodate, error, as_eio, as_enospc;
    };
    const endio_case cases[] = {
        {"read done", false, 0, true, false, false, false},
        {"read failed", false, -EIO, false, true, false, false},
        {"write done", true, 0, true, false, false, false},
        {"write out of space", true, -ENOSPC, true, true, false, true},
        {"write failed", true, -EIO, true, true, true, false},
    };
    ASSERT_EQ(pwrite(fd, "x", 0), 1);
    page* p = find_get_page(mapping, 0);
    ASSERT_NE(p, nullptr);
    for (const endio_case& c : cases) {
        SCOPED_TRACE(c.name);
        page_flag_clear(p, PG_error);
        page_flag_set(p, PG_uptodate);
        mapping->flags = 0;
        ASSERT_TRUE(trylock_page(p));
        if (c.write) {
            ASSERT_FALSE(test_set_page_writeback(p));
            unlock_page(p);
        } else {
            page_flag_clear(p, PG_uptodate);
        }
        page_endio(p, c.write, c.err);
        EXPECT_FALSE(PageLocked(p));
        EXPECT_FALSE(PageWriteback(p));
        EXPECT_EQ(PageUptodate(p), c.uptodate);
        EXPECT_EQ(bool(p->flags & PG_error), c.error);
        EXPECT_EQ(bit(AS_EIO), c.as_eio);
        EXPECT_EQ(bit(AS_ENOSPC), c.as_enospc);
    }
    page_flag_set(p, PG_uptodate);
    put_page(p);
    (void)file_check_and_advance_wb_err(file_of(fd));
}

}  // namespace
}  // namespace varnu::fileio_test
