// Writeback work and the flusher: work split over contexts by bandwidth, work on a context
// being shut down finishing unrun, one pending start-all request however often it is asked,
// the periodic pass taking only inodes older than dirty_expire_centisecs (and none at all
// with dirty_writeback_centisecs 0), the flusher's own passes giving way to queued work, and
// the superblock-level calls: nothing queued where nothing is dirty, and sync_inodes_sb
// writing everything, then waiting for the pages already under writeback.
#include "wbtest_env.h"

#include <varnu/dirty_limits.h>
#include <varnu/jiffies.h>
#include <varnu/slab.h>

namespace varnu::flusher_test {
namespace {

using FlusherTest = WritebackTest;
using FlusherTaskTest = WritebackTaskTest;

TEST_F(FlusherTest, PagesAreSplitByBandwidthShareRoundedUp)
{
    backing_dev_info* bdi = sb->s_bdi;
    const struct {
        long total;
        unsigned long bandwidth;
        long pages;
        long share;
    } cases[] = {
        {400, 300, 1000, 750},
        {400, 100, 1000, 250},
        {400, 0, 1000, 0},
        {400, 1, 1000, 3},                       // 2.5 rounded up
        {0, 100, 1000, 1000},                    // nothing counted: all of it
        {400, 400, 1000, 1000},                  // the only context
        {400, 100, WB_PAGES_ALL, WB_PAGES_ALL},  // no limit stays no limit
    };
    for (const auto& c : cases) {
        atomic_set(&bdi->tot_write_bandwidth, c.total);
        EXPECT_EQ(wb_split_pages(bdi, c.bandwidth, c.pages), c.share)
            << c.total << " " << c.bandwidth << " " << c.pages;
    }
    atomic_set(&bdi->tot_write_bandwidth, 0);
}

TEST_F(FlusherTest, WorkOnAContextBeingShutDownFinishesAtOnce)
{
    backing_dev_info* bdi = bdi_alloc(NUMA_NO_NODE);
    ASSERT_NE(bdi, nullptr);
    wait_queue_head waitq;
    init_waitqueue_head(&waitq);
    wb_done_count done = {ATOMIC_INIT(1), &waitq};
    auto* work = static_cast<wb_work_item*>(kzalloc(sizeof(wb_work_item), GFP_KERNEL));
    ASSERT_NE(work, nullptr);
    work->auto_free = true;
    work->done = &done;
    wb_queue_work_item(&bdi->wb, work);
    EXPECT_TRUE(list_empty(&bdi->wb.work_list));
    EXPECT_EQ(atomic_read(&done.count), 1) << "counted up and down again";
    wb_completion_wait(&done);  // returns without a worker: nothing is left to wait for
    EXPECT_EQ(atomic_read(&done.count), 0);
    bdi_put(bdi);
}

TEST_F(FlusherTest, TwoStartAllRequestsMakeOnePassWithTheFirstCause)
{
    filp* f = open("f");
    dirty_pages(f, 3);
    wb_start_all_writeback(wb, CAUSE_RECLAIM);
    wb_start_all_writeback(wb, CAUSE_SYNC);
    EXPECT_TRUE(test_bit(WBS_START_ALL_BIT, &wb->state));
    EXPECT_EQ(wb->start_all_cause, CAUSE_RECLAIM);
    int calls = atomic_read(&fs->counts.writepages_calls);
    workqueue_host_run_pending();
    EXPECT_EQ(atomic_read(&fs->counts.writepages_calls), calls + 1);
    EXPECT_EQ(pages_written(), 3);
    EXPECT_FALSE(test_bit(WBS_START_ALL_BIT, &wb->state));
    EXPECT_FALSE(wb_has_dirty_io(wb));
    // A context with nothing dirty takes no request at all.
    wb_start_all_writeback(wb, CAUSE_RECLAIM);
    EXPECT_FALSE(test_bit(WBS_START_ALL_BIT, &wb->state));
    fput(f);
}

TEST_F(FlusherTest, ThePeriodicPassTakesOnlyExpiredInodes)
{
    const int saved_interval = dirty_writeback_interval;
    // A share of the dirty threshold of its own: the device has completed no writes yet, and
    // with no share at all any dirty page would be over its background threshold.
    ASSERT_EQ(bdi_set_min_ratio(sb->s_bdi, 50), 0);
    filp* old_file = open("old");
    filp* new_file = open("new");
    inode* old_ino = inode_of(old_file);
    inode* new_ino = inode_of(new_file);
    dirty_pages(old_file, 1);
    jiffies += 20 * HZ;
    dirty_pages(new_file, 1);
    // 30 s after the first dirtying, 10 s after the second. The last periodic pass was less
    // than dirty_writeback_centisecs ago: none now.
    jiffies += 10 * HZ + 1;
    wb->last_old_flush = jiffies - 5 * HZ + 1;
    run_flusher();
    EXPECT_EQ(medium_byte(old_ino, 0), -1);
    // Now one is due.
    wb->last_old_flush = jiffies - 5 * HZ;
    run_flusher();
    EXPECT_EQ(medium_byte(old_ino, 0), 'd');
    EXPECT_EQ(medium_byte(new_ino, 0), -1) << "dirtied 10 s ago: not yet";
    EXPECT_TRUE(on(&wb->b_dirty, new_ino));
    EXPECT_FALSE(on(&wb->b_dirty, old_ino));
    EXPECT_EQ(wb->last_old_flush, jiffies);
    EXPECT_TRUE(delayed_work_pending(&wb->dwork)) << "dirty I/O left: re-armed";

    // Without an interval there is no periodic pass and no re-arming.
    dirty_writeback_interval = 0;
    (void)cancel_delayed_work(&wb->dwork);
    jiffies += 60 * HZ;
    run_flusher();
    EXPECT_EQ(medium_byte(new_ino, 0), -1);
    EXPECT_FALSE(delayed_work_pending(&wb->dwork));
    dirty_writeback_interval = saved_interval;
    EXPECT_EQ(bdi_set_min_ratio(sb->s_bdi, 0), 0);
    fput(old_file);
    fput(new_file);
}

TEST_F(FlusherTest, TheFlushersOwnPassesGiveWayToQueuedWork)
{
    filp* f = open("f");
    dirty_pages(f, 2);
    jiffies += 31 * HZ;
    wb_work_item queued = {};
    spin_lock_bh(&wb->work_lock);
    list_push_back(&queued.link, &wb->work_list);
    spin_unlock_bh(&wb->work_lock);
    for (int kind = 0; kind < 2; kind++) {
        wb_work_item own = {};
        own.pages = WB_PAGES_ALL;
        own.for_kupdate = kind == 0;
        own.for_background = kind == 1;
        EXPECT_EQ(wb_run_pass(wb, &own), 0) << (kind ? "background" : "periodic");
    }
    EXPECT_EQ(pages_written(), 0);
    spin_lock_bh(&wb->work_lock);
    list_unlink_init(&queued.link);
    spin_unlock_bh(&wb->work_lock);
    fput(f);
}

TEST_F(FlusherTest, SuperblockWorkOnADeviceWithoutDirtyIoQueuesNothing)
{
    (void)cancel_delayed_work(&wb->dwork);
    down_read(&sb->s_umount);
    writeback_inodes_sb_nr(sb, 100, CAUSE_FS_FREE_SPACE);
    up_read(&sb->s_umount);
    EXPECT_TRUE(list_empty(&wb->work_list));
    EXPECT_FALSE(delayed_work_pending(&wb->dwork));

    // The no-op device has no flusher: its superblocks return at once.
    superblock* noop_sb = sb;
    backing_dev_info* own = noop_sb->s_bdi;
    noop_sb->s_bdi = &noop_backing_dev_info;
    down_read(&noop_sb->s_umount);
    sync_inodes_sb(noop_sb);
    up_read(&noop_sb->s_umount);
    noop_sb->s_bdi = own;
    EXPECT_TRUE(list_empty(&noop_backing_dev_info.wb.work_list));
}

TEST_F(FlusherTest, TryingToWriteBackSkipsABusySuperblockOrABusyFlusher)
{
    filp* f = open("f");
    dirty_pages(f, 1);
    (void)cancel_delayed_work(&wb->dwork);
    // Another task holds s_umount (a mount or an unmount in progress).
    down_write(&sb->s_umount);
    try_to_writeback_inodes_sb(sb, CAUSE_FS_FREE_SPACE);
    up_write(&sb->s_umount);
    EXPECT_TRUE(list_empty(&wb->work_list));
    // The flusher is at work already.
    set_bit(WBS_RUNNING_BIT, &wb->state);
    try_to_writeback_inodes_sb(sb, CAUSE_FS_FREE_SPACE);
    clear_bit(WBS_RUNNING_BIT, &wb->state);
    EXPECT_TRUE(list_empty(&wb->work_list));
    EXPECT_FALSE(delayed_work_pending(&wb->dwork));
    EXPECT_EQ(pages_written(), 0);
    fput(f);
}

TEST_F(FlusherTaskTest, SyncOfASuperblockWritesEverythingThenWaitsForPagesUnderWriteback)
{
    filp* f = open("f");
    filp* g = open("g");
    inode* held_ino = inode_of(g);
    // g's page is already under writeback, and the medium holds it.
    fs->knobs.hold = true;
    dirty_pages(g, 1);
    ASSERT_EQ(filemap_flush(held_ino->i_mapping), 0);
    fs->knobs.hold = false;
    dirty_pages(f, 2);
    __mark_inode_dirty(inode_of(f), int(I_DIRTY_TIME));

    bool done = false;
    locktest::test_task* t = spawn_under_umount("sync", [&] {
        sync_inodes_sb(sb);
        done = true;
    });
    run();
    EXPECT_TRUE(sleeping(t)) << "waits for its work";
    workqueue_host_run_pending();
    EXPECT_EQ(medium_byte(inode_of(f), PG), 'd');
    EXPECT_EQ(meta_writes(inode_of(f)), 1) << "sync writes the times too";
    run();
    EXPECT_TRUE(sleeping(t)) << "then waits for the page under writeback";
    EXPECT_FALSE(done);
    EXPECT_EQ(wbtest::end_held(sb), 1u);
    run();
    EXPECT_TRUE(done);
    EXPECT_FALSE(under_writeback(held_ino));
    fput(f);
    fput(g);
}

}  // namespace
}  // namespace varnu::flusher_test
