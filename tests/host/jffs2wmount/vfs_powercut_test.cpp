// A page program that fails while the chip keeps its power, on the fixture of the power-cut
// cases (vfs_powercut.h).
#include "vfs_powercut.h"

namespace varnu::jffs2_test {
namespace {

// A page program that fails (the chip stays powered) moves the nodes the page held, with the
// part of the first one that an earlier page already carries, into fresh space: the write
// and its fsync succeed, every byte reads back then and after a mount, and the failed block
// is left for the collector.
struct FailedPage : VfsPowerCut {};

TEST_P(FailedPage, RescuedNodesReadBack)
{
    struct failed_page_case {
        u32 first;   // bytes written (not synced) before the failing page is chosen
        u32 second;  // bytes of the write whose page fails
        bool spans;  // the rescued nodes start in a page already programmed
    };
    const failed_page_case cases[] = {
        {3000, 3000, true},  // the first data node crosses into the failed page
        {100, 3000, false},  // every node to rescue lies in the buffer
    };
    for (const failed_page_case& t : cases) {
        SCOPED_TRACE(t.first);
        klog.clear();
        new_medium();
        kmount();
        ASSERT_FALSE(HasFatalFailure());
        jffs2_fs_info* c = fsinfo();
        EXPECT_GE(jffs2_run_erases(c, -1), 0);
        std::vector<u8> data = pattern(t.first + t.second, 31);
        ASSERT_EQ(create(root(), "data"), 0);
        ASSERT_EQ(write_at(root(), "data", 0, {data.begin(), data.begin() + t.first}, false), 0);
        ASSERT_NE(c->wbuf_used, 0u);
        jffs2_erase_block_info* failed = jffs2_block_of(c, c->wbuf_offset);
        nand->model.fail_program_page = c->wbuf_offset / NAND_PAGE;
        EXPECT_EQ(write_at(root(), "data", t.first, {data.begin() + t.first, data.end()}, false), 0) << klog;
        nand->model.fail_program_page = -1;
        EXPECT_NE(klog.find("Write failed"), std::string::npos) << klog;
        EXPECT_EQ(klog.find("Data loss ensues"), std::string::npos) << klog;
        EXPECT_EQ(klog.find("Recovery of wbuf succeeded") != std::string::npos, t.spans) << klog;
        EXPECT_TRUE(jffs2_on_list(&failed->list, &c->bad_used_blocks));
        EXPECT_NE(jffs2_block_of(c, c->wbuf_offset), failed);
        EXPECT_EQ(sync(root(), "data"), 0);
        EXPECT_EQ(c->wbuf_used, 0u) << "the fsync wrote the rescued nodes out";
        sb = jmnt->mnt_sb;
        EXPECT_TRUE(view("data").data == data);
        sb = nullptr;
        kmount_drop();
        ASSERT_EQ(mount(), 0) << klog;
        expect_accounting("after the rescue");
        EXPECT_TRUE(view("data").data == data);
        unmount();
        release_medium();
    }
}

// A failed page write whose rescue finds no free block while another block waits for that
// very buffer to reach the flash: the rescue gives up, its nodes lost and the inode's fsync
// saying so, instead of asking for a flush of the buffer it holds (which waits for the
// rescue's own lock); the block that waited goes to erasing once the buffer is empty, and
// the file system takes new work and mounts again.
TEST_P(FailedPage, ARescueWithoutFreeSpaceGivesUp)
{
    new_medium();
    kmount();
    ASSERT_FALSE(HasFatalFailure());
    jffs2_fs_info* c = fsinfo();
    EXPECT_GE(jffs2_run_erases(c, -1), 0);
    // Three blocks of one file, then data in the buffer; the file's removal leaves its whole
    // blocks obsolete, waiting for the buffer. Without summaries: a block's summary node
    // would stay until the collector takes the block.
    mutex_lock(&c->alloc_sem);
    jffs2_sum_release(c);
    mutex_unlock(&c->alloc_sem);
    ASSERT_EQ(create(root(), "junk"), 0);
    ASSERT_EQ(write_at(root(), "junk", 0, noise(3 * NAND_PAGE * NAND_BLOCK_PAGES, 3)), 0);
    ASSERT_EQ(create(root(), "data"), 0);
    ASSERT_EQ(write_at(root(), "data", 0, pattern(3000, 7), false), 0);
    ASSERT_EQ(unlink(root(), "junk"), 0);
    settle_mounts();
    ASSERT_NE(c->wbuf_used, 0u);
    ASSERT_FALSE(list_empty(&c->erasable_after_flush));
    // The free blocks are out of reach, as on a full medium, while the page write fails.
    list_head hidden;
    list_init(&hidden);
    u32 hidden_count = 0;
    {
        spin_lock_guard g(&c->erase_completion_lock);
        ASSERT_TRUE(list_empty(&c->erasable_blocks) && !c->nr_erasing_blocks);
        while (!list_empty(&c->free_list)) {
            list_move_back(c->free_list.next, &hidden);
            hidden_count++;
        }
        c->nr_free_blocks -= hidden_count;
    }
    nand->model.fail_program_page = c->wbuf_offset / NAND_PAGE;
    EXPECT_EQ(sync(root(), "data"), -EIO) << klog;
    nand->model.fail_program_page = -1;
    {
        spin_lock_guard g(&c->erase_completion_lock);
        while (!list_empty(&hidden))
            list_move_back(hidden.next, &c->free_list);
        c->nr_free_blocks += hidden_count;
    }
    EXPECT_NE(klog.find("Failed to allocate space for wbuf recovery. Data loss ensues."), std::string::npos) << klog;
    EXPECT_TRUE(list_empty(&c->erasable_after_flush));
    const std::vector<u8> more = pattern(5000, 8);
    ASSERT_EQ(create(root(), "more"), 0);
    EXPECT_EQ(write_at(root(), "more", 0, more), 0) << klog;
    kmount_drop();
    ASSERT_EQ(mount(), 0) << klog;
    expect_accounting("after the rescue gave up");
    EXPECT_TRUE(view("more").data == more);
    unmount();
    release_medium();
}

INSTANTIATE_TEST_SUITE_P(Nand, FailedPage, ::testing::Values(media[0]), case_name);

}  // namespace
}  // namespace varnu::jffs2_test
