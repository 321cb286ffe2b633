// Writing back single inodes: the chunk one inode may write in a turn, where an inode goes
// after its turn, how a pass treats an inode another task is writing (without integrity it
// waits for another turn; with integrity the pass waits for that writer), metadata dirtied
// again during the write, and integrity writeback of a clean inode waiting for its pages
// under writeback.
#include "wbtest_env.h"

#include <varnu/dirty_limits.h>
#include <varnu/jiffies.h>

namespace varnu::flusher_test {
namespace {

using InodeWritebackTest = WritebackTest;
using InodeWritebackTaskTest = WritebackTaskTest;

// The expected chunks are multiples of 1024 pages, which is 4 MiB with 4 KiB pages. Bandwidth 100
// halves to 50 and still gets one full step of 1024. Bandwidth 5000 halves to 2500 and goes up to
// 3 * 1024 = 3072, even where the work asks for just 3000, so a chunk may exceed the work's own
// page count. Integrity and tagged work get no limit, whatever the bandwidth.
TEST_F(InodeWritebackTest, ANonIntegrityTurnIsAtLeast4MibInSteps)
{
    const unsigned long saved_bw = wb->avg_write_bandwidth;
    const unsigned long saved_limit = global_wb_domain.dirty_limit;
    // Far above the other numbers in the table, so that the dirty limit does not decide the chunk
    // and the results follow from bandwidth and work pages.
    global_wb_domain.dirty_limit = 1ul << 30;
    const struct {
        unsigned long bandwidth;
        long work_pages;
        int sync_mode;
        bool tagged;
        long chunk;
    } cases[] = {
        {100, 100000, WB_SYNC_NONE, false, 1024},
        {5000, 3000, WB_SYNC_NONE, false, 3072},
        {5000, 100000, WB_SYNC_NONE, false, 3072},  // half the bandwidth: 2500
        {100, 100000, WB_SYNC_ALL, false, WB_PAGES_ALL},
        {100, 100000, WB_SYNC_NONE, true, WB_PAGES_ALL},
    };
    for (const auto& c : cases) {
        wb->avg_write_bandwidth = c.bandwidth;
        wb_work_item work = {};
        work.pages = c.work_pages;
        work.sync_mode = c.sync_mode;
        work.tagged_pages = c.tagged;
        EXPECT_EQ(wb_chunk_pages(wb, &work), c.chunk) << c.bandwidth << " " << c.work_pages;
    }
    // The domain is global and outlives this test, so both values go back. The checks above are
    // EXPECTs, which carry on after a failure, so this is reached even then.
    wb->avg_write_bandwidth = saved_bw;
    global_wb_domain.dirty_limit = saved_limit;
}

// No write happens here: each case fakes the state a write would leave and calls the requeue step
// directly. The first three rows share a dirty page and differ in the counters: a skipped page or
// an unspent budget sends the inode to b_dirty, and nr_to_write 0 sends it to b_more_io.
TEST_F(InodeWritebackTest, AfterItsTurnAnInodeGoesWhereItsStateSays)
{
    enum where { dirty_head, more_io, dirty_time, none, unchanged };
    const struct {
        const char* what;
        bool dirty_page;
        unsigned long state;
        long nr_to_write;
        long pages_skipped;
        int sync_mode;
        where goes;
        bool stamped;  // dirtied_when set to now
    } cases[] = {
        {"pages a writer skipped wait for a later pass", true, I_DIRTY_PAGES, 5, 1, WB_SYNC_NONE, dirty_head, false},
        {"the chunk was used up: another turn", true, I_DIRTY_PAGES, 0, 0, WB_SYNC_NONE, more_io, false},
        {"dirty pages kept back otherwise", true, I_DIRTY_PAGES, 5, 0, WB_SYNC_NONE, dirty_head, false},
        {"metadata dirtied again", false, I_DIRTY_SYNC, 5, 0, WB_SYNC_NONE, dirty_head, false},
        {"metadata dirtied again during integrity writeback", false, I_DIRTY_SYNC, 5, 0, WB_SYNC_ALL, dirty_head,
         true},
        {"only its times left", false, I_DIRTY_TIME, 5, 0, WB_SYNC_NONE, dirty_time, true},
        {"clean", false, 0, 5, 0, WB_SYNC_NONE, none, false},
        {"being freed: the eviction owns the link", false, I_FREEING, 5, 0, WB_SYNC_NONE, unchanged, false},
    };
    filp* f = open("f");
    inode* ino = inode_of(f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clean_all();
        if (c.dirty_page)
            dirty_pages(f, 1);
        // A stamp 100 ticks back cannot be mistaken for the current tick, so the check at the end
        // tells a kept dirtied_when from a renewed one.
        const unsigned long then = jiffies - 100;
        // List lock first, inode lock inside it. Both guards last to the end of the loop body, so
        // the repair of the inode below is covered too, and they are released before the next
        // clean_all.
        spin_lock_guard g(&wb->list_lock);
        inode_spin_guard il(ino);
        // As a pass has it: on b_io, taken for the turn.
        list_move_front(&ino->i_io_list, &wb->b_io);
        // The case's dirty bits replace whatever dirty_pages set, while the page's dirty tag in
        // the mapping stays. INODE_SYNC_QUEUED is what a move to b_io leaves set.
        ino->i_state = (ino->i_state & ~I_DIRTY_ALL) | c.state | INODE_SYNC_QUEUED;
        ino->dirtied_when = then;
        writeback_control wbc = {};
        wbc.nr_to_write = c.nr_to_write;
        wbc.pages_skipped = c.pages_skipped;
        wbc.sync_mode = c.sync_mode;
        inode_requeue_after_write(ino, wb, &wbc);
        switch (c.goes) {
        case dirty_head:
            EXPECT_EQ(list_first_entry(&wb->b_dirty, &inode::i_io_list), ino);
            EXPECT_FALSE(ino->i_state & INODE_SYNC_QUEUED);
            break;
        case more_io:
            EXPECT_EQ(list_first_entry(&wb->b_more_io, &inode::i_io_list), ino);
            EXPECT_TRUE(ino->i_state & INODE_SYNC_QUEUED) << "still this pass's";
            break;
        case dirty_time:
            EXPECT_EQ(list_first_entry(&wb->b_dirty_time, &inode::i_io_list), ino);
            EXPECT_FALSE(ino->i_state & INODE_SYNC_QUEUED);
            break;
        case none:
            EXPECT_TRUE(list_empty(&ino->i_io_list));
            EXPECT_FALSE(ino->i_state & INODE_SYNC_QUEUED);
            break;
        case unchanged:
            // The inode must still be where the setup put it. The queued flag is not checked for
            // this case.
            EXPECT_EQ(list_first_entry(&wb->b_io, &inode::i_io_list), ino);
            break;
        }
        EXPECT_EQ(ino->dirtied_when, c.stamped ? jiffies : then);
        // Back to a state clean_all can work on.
        ino->i_state &= ~(I_DIRTY_ALL | I_FREEING | INODE_SYNC_QUEUED);
        // Nothing was written, so a page dirtied for this case still carries its tag, while the
        // line above has just cleared I_DIRTY_PAGES. Setting it again makes inode state and page
        // tags agree.
        if (xa_marked(&ino->i_mapping->i_pages, PAGECACHE_TAG_DIRTY))
            ino->i_state |= I_DIRTY_PAGES;
        // This also relinks the inode after the "clean" case, which left it on no list.
        list_move_front(&ino->i_io_list, &wb->b_dirty);
    }
    clean_all();
    fput(f);
}

// b_io as a pass has it after a refill.
void refill(bdi_writeback* wb, int sync_mode)
{
    // Call with list_lock held. The current tick as the cut-off takes in inodes dirtied in this
    // same tick, so the tests need not age them first. for_sync stays false, so inodes with
    // time-only dirt are not taken early.
    wb_work_item work = {};
    work.sync_mode = sync_mode;
    wb_refill_io_list(wb, &work, jiffies);
}

TEST_F(InodeWritebackTest, APassWithoutIntegrityGivesAnInodeOthersWriteAnotherTurn)
{
    filp* busy_file = open("busy");
    filp* free_file = open("free");
    inode* busy = inode_of(busy_file);
    inode* idle = inode_of(free_file);
    dirty_pages(busy_file, 1);
    dirty_pages(free_file, 1);
    busy->i_state |= I_SYNC;  // another task writes it
    wb_work_item work = {};
    work.pages = WB_PAGES_ALL;
    work.sync_mode = WB_SYNC_NONE;
    {
        spin_lock_guard g(&wb->list_lock);
        refill(wb, WB_SYNC_NONE);
        EXPECT_GT(wb_write_sb_inodes(sb, wb, &work), 0);
    }
    EXPECT_TRUE(on(&wb->b_more_io, busy));
    EXPECT_EQ(medium_byte(busy, 0), -1);
    EXPECT_EQ(medium_byte(idle, 0), 'd') << "the pass went on with the next inode";
    // The writer was made up, so nobody else will end it: inode_sync_done drops I_SYNC, and the
    // requeue moves the inode from b_more_io back to b_dirty before the file is closed.
    spin_lock(&wb->list_lock);
    inode_spin_lock(busy);
    inode_sync_done(busy);
    inode_requeue_dirty(busy, wb);
    inode_spin_unlock(busy);
    spin_unlock(&wb->list_lock);
    fput(busy_file);
    fput(free_file);
}

TEST_F(InodeWritebackTaskTest, AnIntegrityPassWaitsForTheOtherWriterAndStartsAgain)
{
    filp* f = open("f");
    inode* ino = inode_of(f);
    dirty_pages(f, 1);
    // Stands for another writer. The pass has to sleep on it, which is why it runs in a task of
    // its own while the test body plays the writer's end.
    ino->i_state |= I_SYNC;
    long wrote = -1;
    locktest::test_task* t = spawn_under_umount("pass", [&] {
        wb_work_item work = {};
        work.pages = WB_PAGES_ALL;
        work.sync_mode = WB_SYNC_ALL;
        spin_lock_guard g(&wb->list_lock);
        refill(wb, WB_SYNC_ALL);
        wrote = wb_write_sb_inodes(sb, wb, &work);
    });
    // Runs the pass until it blocks. The page not being on the medium shows that it waited before
    // writing, not after.
    run();
    EXPECT_TRUE(sleeping(t));
    EXPECT_EQ(medium_byte(ino, 0), -1);
    // The other writer is done: the pass starts again from the tail and writes the inode.
    inode_spin_lock(ino);
    inode_sync_done(ino);
    inode_spin_unlock(ino);
    run();
    EXPECT_TRUE(t->finished);
    EXPECT_EQ(wrote, 2) << "one page, and the inode left clean";
    EXPECT_EQ(medium_byte(ino, 0), 'd');
    EXPECT_TRUE(list_empty(&ino->i_io_list));
    fput(f);
}

TEST_F(InodeWritebackTest, MetadataDirtiedDuringTheWriteGoesBackToTheHeadOfDirty)
{
    filp* f = open("f");
    filp* g = open("g");
    inode* ino = inode_of(f);
    dirty_pages(f, 1);
    // Keeps the two stamps apart: with f dirtied at tick t, g is dirtied at t + 10, so the refill
    // puts f at the tail of b_io, where the pass starts.
    jiffies += 10;
    dirty_pages(g, 1);
    fs->knobs.redirty_in_write_inode = true;
    // Gives the inode metadata to write, so that the filesystem's inode write runs and the knob
    // can dirty it again. The inode is already queued and keeps its place and its stamp t.
    __mark_inode_dirty(ino, int(I_DIRTY_SYNC));
    // This is t + 15, different from the stamps of both f and g, so finding it in dirtied_when
    // below proves that the integrity pass stamped the inode afresh.
    const unsigned long written_at = jiffies + 5;
    jiffies = written_at;
    wb_work_item work = {};
    work.pages = WB_PAGES_ALL;
    work.sync_mode = WB_SYNC_ALL;
    work.sb = sb;
    {
        spin_lock_guard l(&wb->list_lock);
        refill(wb, WB_SYNC_ALL);
        // f is the oldest: written first, and dirty again when its turn ends.
        EXPECT_GT(wb_write_sb_inodes(sb, wb, &work), 0);
    }
    fs->knobs.redirty_in_write_inode = false;
    EXPECT_EQ(medium_byte(ino, 0), 'd');
    // The page dirt is gone, and what remains is the metadata dirt added during the write.
    EXPECT_EQ(ino->i_state & I_DIRTY_ALL, I_DIRTY_SYNC);
    EXPECT_EQ(list_first_entry(&wb->b_dirty, &inode::i_io_list), ino) << "the newest now";
    EXPECT_EQ(ino->dirtied_when, written_at);
    fput(f);
    fput(g);
}

TEST_F(InodeWritebackTaskTest, IntegrityWritebackOfACleanInodeWaitsForItsPagesUnderWriteback)
{
    filp* f = open("f");
    inode* ino = inode_of(f);
    fs->knobs.hold = true;
    dirty_pages(f, 1);
    ASSERT_EQ(filemap_flush(ino->i_mapping), 0);
    // Affects later writes alone: the page already submitted stays under writeback until end_held.
    fs->knobs.hold = false;
    {
        spin_lock_guard g(&wb->list_lock);
        inode_spin_guard il(ino);
        // Makes the inode clean by hand, off the I/O lists as well as without dirty bits, while
        // its page is still under writeback. With nothing left to write, the sleep below can come
        // just from waiting for that page.
        ino->i_state &= ~I_DIRTY_ALL;
        inode_io_list_unlink(ino, wb);
    }
    int ret = -1;
    locktest::test_task* t = spawn("fsync-meta", [&] { ret = sync_inode_metadata(ino, 1); });
    run();
    EXPECT_TRUE(sleeping(t));
    EXPECT_EQ(wbtest::end_held(sb), 1u);
    run();
    EXPECT_TRUE(t->finished);
    EXPECT_EQ(ret, 0);
    // The call must not leave the inode marked as being written, or later writers would wait for
    // it.
    EXPECT_FALSE(ino->i_state & I_SYNC);
    fput(f);
}

}  // namespace
}  // namespace varnu::flusher_test
