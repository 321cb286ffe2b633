// The flusher of a writeback context: dirtying an inode queues it and arms the delayed
// flusher once; a pass writes its dirty pages and leaves the context without dirty I/O; an
// inode whose pages are dirtied again stays queued for a later pass rather than keeping the
// pass busy; a device that does not write back queues nothing.
#include "../fileio/fileio_fixture.h"
#include "bdi_setup.h"

#include <host_hooks.h>
#include <varnu/backing-dev.h>
#include <varnu/bitops.h>
#include <varnu/memblock.h>
#include <varnu/writeback.h>
#include <varnu/xarray.h>

#include <vector>

#include "../../../fs/writeback_placeholder.h"

namespace varnu::fileio_test {
namespace {

constexpr unsigned long PG = 4096;

std::vector<unsigned long>* written;
bool redirty_on_write;

int flusher_writepage(page* p, writeback_control* wbc)
{
    written->push_back(p->index);
    if (redirty_on_write) {
        // As a device with nowhere to put the page would.
        (void)redirty_page_for_writepage(wbc, p);
        unlock_page(p);
        return 0;
    }
    (void)test_set_page_writeback(p);
    unlock_page(p);
    end_page_writeback(p);
    return 0;
}

struct Flusher : fileio_fixture {
    std::vector<unsigned long> log;
    address_space_operations aops{};
    backing_dev_info* bdi = nullptr;
    backing_dev_info* saved_bdi = nullptr;
    int fd = -1;
    inode* ino = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE(test::bdi_host_setup());
        // Made before the fixture counts allocations and freed after its check: the unmount
        // is what takes the file off the device's lists.
        bdi = bdi_alloc(NUMA_NO_NODE);
        ASSERT_NE(bdi, nullptr);
        ASSERT_EQ(bdi_register(bdi, "flusher"), 0);
        fileio_fixture::SetUp();
        written = &log;
        redirty_on_write = false;
        fd = open_file("f");
        ino = inode_of_fd(fd);
        aops = *ino->i_mapping->a_ops;
        aops.writepage = flusher_writepage;
        aops.set_page_dirty = __set_page_dirty_nobuffers;  // tagged and counted for writeback
        ino->i_mapping->a_ops = &aops;
        saved_bdi = root->d_sb->s_bdi;
        root->d_sb->s_bdi = bdi;
    }
    void TearDown() override
    {
        ino->i_mapping->a_ops = &ramfs_aops;
        root->d_sb->s_bdi = saved_bdi;
        fileio_fixture::TearDown();
        if (bdi)
            bdi_put(bdi);
        workqueue_host_run_pending();
    }

    // Pages 0..n-1 written, which dirties them for writeback.
    void dirty_pages(unsigned n)
    {
        ASSERT_EQ(pwrite(fd, std::string(n * PG, 'd'), 0), long(n * PG));
    }
    bool queued_on(list_head* list)
    {
        for (inode* i : list_entries(list, &inode::i_io_list))
            if (i == ino)
                return true;
        return false;
    }
};

TEST_F(Flusher, APassWritesTheQueuedInodesPagesAndLeavesNoDirtyIo)
{
    bdi_writeback* wb = &bdi->wb;
    dirty_pages(3);
    EXPECT_EQ(wb_stat(wb, WB_RECLAIMABLE), 3);
    EXPECT_EQ(ino->i_wb, wb);
    EXPECT_TRUE(queued_on(&wb->b_dirty));
    EXPECT_TRUE(wb_has_dirty_io(wb));
    EXPECT_TRUE(bdi_has_dirty_io(bdi));
    EXPECT_TRUE(delayed_work_pending(&wb->dwork)) << "the first dirty inode arms the flusher";

    wb_kick_background_writeback(wb);
    workqueue_host_run_pending();
    EXPECT_EQ(log, (std::vector<unsigned long>{0, 1, 2}));
    EXPECT_EQ(wb_stat(wb, WB_RECLAIMABLE), 0) << "the dirty count returns to its start";
    EXPECT_EQ(wb_stat(wb, WB_WRITEBACK), 0);
    EXPECT_EQ(wb_stat(wb, WB_WRITTEN), 3);
    EXPECT_FALSE(ino->i_state & (I_DIRTY_PAGES | I_SYNC));
    EXPECT_FALSE(xa_marked(&ino->i_mapping->i_pages, PAGECACHE_TAG_DIRTY));
    EXPECT_TRUE(list_empty(&ino->i_io_list));
    EXPECT_FALSE(wb_has_dirty_io(wb));
    EXPECT_EQ(atomic_read(&bdi->tot_write_bandwidth), 0);
    EXPECT_FALSE(delayed_work_pending(&wb->dwork)) << "nothing left: no later pass";
}

TEST_F(Flusher, PagesDirtiedAgainKeepTheInodeQueuedForALaterPass)
{
    bdi_writeback* wb = &bdi->wb;
    redirty_on_write = true;
    dirty_pages(2);
    wb_wake_worker(wb);
    workqueue_host_run_pending();
    EXPECT_EQ(log, (std::vector<unsigned long>{0, 1})) << "one pass writes each page once";
    EXPECT_EQ(wb_stat(wb, WB_RECLAIMABLE), 2) << "redirtied pages are still counted dirty";
    EXPECT_TRUE(ino->i_state & I_DIRTY_PAGES);
    EXPECT_TRUE(queued_on(&wb->b_dirty));
    EXPECT_TRUE(wb_has_dirty_io(wb));
    EXPECT_TRUE(delayed_work_pending(&wb->dwork)) << "the next pass waits for the interval";

    redirty_on_write = false;
    wb_wake_worker(wb);
    workqueue_host_run_pending();
    EXPECT_EQ(log.size(), 4u);
    EXPECT_EQ(wb_stat(wb, WB_RECLAIMABLE), 0);
    EXPECT_FALSE(wb_has_dirty_io(wb));
}

TEST_F(Flusher, ADeviceThatDoesNotWriteBackQueuesNothing)
{
    root->d_sb->s_bdi = saved_bdi;
    __mark_inode_dirty(ino, int(I_DIRTY_PAGES));
    EXPECT_TRUE(list_empty(&ino->i_io_list));
    EXPECT_FALSE(wb_has_dirty_io(&bdi->wb));
    EXPECT_TRUE(ino->i_state & I_DIRTY_PAGES) << "the dirt is still recorded";
    ino->i_state &= ~I_DIRTY_PAGES;
}

}  // namespace
}  // namespace varnu::fileio_test
