// Dirty inodes on their context's lists: the first dirtying queues an inode once at the head
// of b_dirty (b_dirty_time for time-only dirt) and arms the flusher; later dirt keeps its
// place; the dirty-I/O bit and the device's bandwidth sum follow the three I/O lists only;
// expiry takes the oldest inodes up to a tick, grouped by superblock; a refill orders b_io as
// the flusher relies on; an inode is on its superblock's writeback list exactly while it has
// pages under writeback.
#include "wbtest_env.h"

#include <vector>

#include <varnu/jiffies.h>

namespace varnu::flusher_test {
namespace {

using ListsTest = WritebackTest;

TEST_F(ListsTest, TheFirstDirtyingQueuesTheInodeAndArmsTheFlusher)
{
    filp* f = open("f");
    inode* ino = inode_of(f);
    unsigned long t0 = jiffies;
    dirty_pages(f, 2);
    EXPECT_EQ(ino->i_wb, wb);
    EXPECT_EQ(list_first_entry(&wb->b_dirty, &inode::i_io_list), ino) << "newest at the head";
    EXPECT_EQ(ino->dirtied_when, t0);
    EXPECT_TRUE(wb_has_dirty_io(wb));
    EXPECT_EQ(atomic_read(&sb->s_bdi->tot_write_bandwidth), long(wb->avg_write_bandwidth));
    EXPECT_TRUE(delayed_work_pending(&wb->dwork));

    // More dirt later: the inode keeps its place and its stamp.
    filp* g = open("g");
    dirty_pages(g, 1);
    jiffies += 7;
    dirty_pages(f, 1, 5);
    __mark_inode_dirty(ino, int(I_DIRTY_SYNC));
    EXPECT_EQ(ino->dirtied_when, t0);
    EXPECT_EQ(list_last_entry(&wb->b_dirty, &inode::i_io_list), ino) << "still the oldest";
    EXPECT_EQ(atomic_read(&sb->s_bdi->tot_write_bandwidth), long(wb->avg_write_bandwidth))
        << "one context counted once";
    fput(g);
    fput(f);
}

TEST_F(ListsTest, TimeOnlyDirtWaitsOnItsOwnListAndInodeDirtTakesItFromThere)
{
    filp* f = open("f");
    inode* ino = inode_of(f);
    clean_all();
    unsigned long t0 = jiffies;
    __mark_inode_dirty(ino, int(I_DIRTY_TIME));
    EXPECT_TRUE(on(&wb->b_dirty_time, ino));
    EXPECT_EQ(ino->dirtied_time_when, t0);
    EXPECT_FALSE(wb_has_dirty_io(wb)) << "time-only dirt is no dirty I/O";
    EXPECT_EQ(atomic_read(&sb->s_bdi->tot_write_bandwidth), 0);

    // Inode dirt: the times go with it, from the head of b_dirty, stamped afresh.
    jiffies += 3;
    __mark_inode_dirty(ino, int(I_DIRTY_SYNC));
    EXPECT_EQ(ino->i_state & I_DIRTY_ALL, I_DIRTY_SYNC);
    EXPECT_EQ(list_first_entry(&wb->b_dirty, &inode::i_io_list), ino);
    EXPECT_EQ(ino->dirtied_when, t0 + 3);
    EXPECT_TRUE(wb_has_dirty_io(wb));

    // Time dirt on top of inode dirt changes nothing.
    __mark_inode_dirty(ino, int(I_DIRTY_TIME));
    EXPECT_EQ(ino->i_state & I_DIRTY_ALL, I_DIRTY_SYNC);
    EXPECT_TRUE(on(&wb->b_dirty, ino));
    fput(f);
}

TEST_F(ListsTest, OnlyInodesWritebackCanFindAreListed)
{
    const struct {
        const char* what;
        u16 mode;
        bool listed;
    } cases[] = {
        {"an unhashed regular file is marked but not listed", S_IFREG | 0644, false},
        {"a block-device inode is listed even unhashed", S_IFBLK | 0600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        inode* ino = new_inode(sb);
        ASSERT_NE(ino, nullptr);
        ino->i_mode = c.mode;
        __mark_inode_dirty(ino, int(I_DIRTY_SYNC));
        EXPECT_TRUE(ino->i_state & I_DIRTY_SYNC);
        EXPECT_EQ(!list_empty(&ino->i_io_list), c.listed);
        inode_io_list_remove(ino);
        ino->i_state &= ~I_DIRTY_ALL;
        iput(ino);
    }
    EXPECT_FALSE(wb_has_dirty_io(wb));
}

// Inodes of the case's own (on two superblocks) for the list operations alone.
struct loose_inodes {
    superblock sbs[2] = {};
    inode inodes[6];
    loose_inodes()
    {
        for (inode& i : inodes)
            inode_init_once(&i);
    }
    inode* at(int n, int sb, unsigned long dirtied)
    {
        inodes[n].i_sb = &sbs[sb];
        inodes[n].dirtied_when = dirtied;
        return &inodes[n];
    }
};

std::vector<int> order_from_tail(list_head* list, loose_inodes& l)
{
    std::vector<int> got;
    for (inode* i : list_entries_reverse(list, &inode::i_io_list))
        got.push_back(int(i - l.inodes));
    return got;
}

TEST(ExpiryTest, TakesTheOldestUpToTheTickGroupedBySuperblock)
{
    jiffies = 1000;
    const struct {
        const char* what;
        std::vector<std::pair<int, unsigned long>> dirty;  // superblock, dirtied_when; newest last
        unsigned long before;
        int moved;
        std::vector<int> io_from_tail;
    } cases[] = {
        {"stops at the first inode dirtied after the tick", {{0, 10}, {0, 20}, {0, 30}}, 25, 2, {0, 1}},
        {"a stamp in the future counts as expired", {{0, 2000}, {0, 3}}, 5, 2, {0, 1}},
        {"nothing expired", {{0, 10}}, 5, 0, {}},
        // Oldest group first: superblock 0 (its oldest is 10), then superblock 1.
        {"one superblock's inodes together", {{0, 10}, {1, 20}, {0, 30}, {1, 40}}, 50, 4, {0, 2, 1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        loose_inodes l;
        list_head from = list_head_init(from);
        list_head to = list_head_init(to);
        int n = 0;
        for (auto [sb, when] : c.dirty)
            list_push_front(&l.at(n++, sb, when)->i_io_list, &from);
        EXPECT_EQ(io_list_move_expired(&from, &to, c.before), c.moved);
        EXPECT_EQ(order_from_tail(&to, l), c.io_from_tail);
        for (int i : c.io_from_tail)
            EXPECT_TRUE(l.inodes[i].i_state & INODE_SYNC_QUEUED);
        for (inode& i : l.inodes)
            list_unlink_init(&i.i_io_list);
    }
}

TEST_F(ListsTest, ARefillPutsMoreIoFirstThenExpiredDirtThenExpiredTimes)
{
    filp* files[4] = {open("a"), open("b"), open("c"), open("d")};
    inode* a = inode_of(files[0]);
    inode* b = inode_of(files[1]);
    inode* c = inode_of(files[2]);
    inode* d = inode_of(files[3]);
    __mark_inode_dirty(c, int(I_DIRTY_TIME));
    jiffies += 1;
    __mark_inode_dirty(b, int(I_DIRTY_SYNC));
    jiffies += 1;
    __mark_inode_dirty(d, int(I_DIRTY_SYNC));
    __mark_inode_dirty(a, int(I_DIRTY_SYNC));
    {
        spin_lock_guard g(&wb->list_lock);
        inode_spin_guard il(a);
        list_unlink_init(&a->i_io_list);
        list_push_front(&a->i_io_list, &wb->b_more_io);
    }

    struct {
        const char* what;
        bool for_sync;
        std::vector<inode*> io_from_tail;
    } cases[] = {
        // The time-dirty inode has not waited dirtytime_expire_interval.
        {"a pass", false, {a, b, d}},
        {"sync takes the time-dirty inode too", true, {a, b, d, c}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        wb_work_item work = {};
        work.for_sync = k.for_sync;
        spin_lock_guard g(&wb->list_lock);
        wb_refill_io_list(wb, &work, jiffies);
        std::vector<inode*> got;
        for (inode* i : list_entries_reverse(&wb->b_io, &inode::i_io_list))
            got.push_back(i);
        EXPECT_EQ(got, k.io_from_tail);
        EXPECT_TRUE(list_empty(&wb->b_more_io));
        // Back where the case started for the next refill.
        for (inode* i : got) {
            inode_spin_guard il(i);
            if (i == c) {
                (void)wb_io_list_move(i, wb, &wb->b_dirty_time);
                i->i_state &= ~INODE_SYNC_QUEUED;
            } else if (i != a) {
                inode_requeue_dirty(i, wb);
            }
        }
        list_move_front(&a->i_io_list, &wb->b_more_io);
    }
    for (filp* f : files)
        fput(f);
}

TEST_F(ListsTest, AnInodeIsOnItsSuperblocksWritebackListWhilePagesAreUnderWriteback)
{
    filp* f = open("f");
    inode* ino = inode_of(f);
    fs->knobs.hold = true;
    dirty_pages(f, 2);
    EXPECT_EQ(filemap_flush(ino->i_mapping), 0);
    EXPECT_EQ(fs->held_pages, 2u);
    EXPECT_FALSE(list_empty(&ino->i_wb_list));
    EXPECT_EQ(list_first_entry(&sb->s_inodes_wb, &inode::i_wb_list), ino);
    EXPECT_EQ(wbtest::end_held(sb), 2u);
    EXPECT_TRUE(list_empty(&ino->i_wb_list)) << "off the list with the last page's end";
    EXPECT_TRUE(list_empty(&sb->s_inodes_wb));
    fput(f);
}

}  // namespace
}  // namespace varnu::flusher_test
