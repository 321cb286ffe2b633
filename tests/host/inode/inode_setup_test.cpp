// Set-up helpers of inodes, bad inodes and the cache's edges: failed allocations, failed
// set-up, lazily kept times at the last reference, device invalidation and the counters'
// sysctl text.
#include "inode_fixture.h"

#include <string>

#include <varnu/blkdev.h>
#include <varnu/cdev.h>
#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/kdev_t.h>
#include <varnu/pipe_fs_i.h>
#include <varnu/sysctl.h>
#include <varnu/writeback.h>

namespace inodetest {
namespace {

// One row of the special-inode test: the mode handed to init_special_inode and what the inode must
// hold afterwards. keeps_rdev tells whether the device number passed in is stored or i_rdev stays
// 0.
struct special_case {
    u16 mode;
    const file_operations* fop;  // null: the fresh inode's own
    bool keeps_rdev;
};

TEST_F(InodeTest, SpecialInodesGetTheirOperations)
{
    const special_case cases[] = {
        {S_IFCHR | 0600, &def_chr_fops, true},
        {S_IFBLK | 0600, &def_blk_fops, true},
        {S_IFIFO | 0600, &pipe_file_ops, false},
        {S_IFSOCK | 0600, nullptr, false},
        {S_IFREG | 0600, nullptr, false},  // not special: only a debug message
    };
    for (const special_case& c : cases) {
        SCOPED_TRACE(c.mode);
        inode* i = new_inode(&sb);
        ASSERT_NE(nullptr, i);
        // Read before init_special_inode runs, so that rows with a null fop can show that the
        // operations from new_inode were left in place.
        const file_operations* fresh = i->i_fop;
        // Each row passes the same nonzero device number. For a FIFO, a socket or a regular file
        // i_rdev must still be 0 afterwards, which shows that the number was dropped and not
        // merely absent.
        init_special_inode(i, c.mode, MKDEV(4, 64));
        EXPECT_EQ(c.mode, i->i_mode);
        EXPECT_EQ(c.fop ? c.fop : fresh, i->i_fop);
        EXPECT_EQ(c.keeps_rdev ? MKDEV(4, 64) : 0u, i->i_rdev);
        iput(i);
    }
}

// Needs no fixture: the conversions work on the mode alone, without an inode or a superblock.
TEST(InodeTypes, DirectoryEntryTypesFollowTheMode)
{
    // The expected dtype is the type field of the mode shifted down by 12 bits: S_IFREG is 0x8000
    // and gives 8, S_IFLNK is 0xa000 and gives 10. A type field that names no file type, such as
    // 0xe000, gives 0 and not its shifted value 14.
    const struct {
        u16 mode;
        u8 ftype;
        u8 dtype;
    } cases[] = {
        {S_IFREG | 0644, FT_REG_FILE, 8}, {S_IFDIR | 0755, FT_DIR, 4},  {S_IFLNK | 0777, FT_SYMLINK, 10},
        {S_IFCHR, FT_CHRDEV, 2},          {S_IFBLK, FT_BLKDEV, 6},      {S_IFIFO, FT_FIFO, 1},
        {S_IFSOCK, FT_SOCK, 12},          {0, FT_UNKNOWN, 0},           {0xe000, FT_UNKNOWN, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(c.ftype, fs_umode_to_ftype(c.mode));
        EXPECT_EQ(c.dtype, fs_umode_to_dtype(c.mode));
    }
    // Numbers that stand for no file type give 0, the same answer as a mode of unknown type above.
    EXPECT_EQ(0, fs_ftype_to_dtype(FT_MAX));
    EXPECT_EQ(0, fs_ftype_to_dtype(200));
}

TEST_F(InodeTest, TwoNondirectoriesLockOnceEach)
{
    inode* a = new_inode(&sb);
    inode* b = new_inode(&sb);
    inode* dir = new_inode(&sb);
    ASSERT_TRUE(a && b && dir);
    // new_inode leaves the type to its caller, and the lock helpers tell directories from other
    // inodes by i_mode, so the modes are set before the first lock.
    a->i_mode = b->i_mode = S_IFREG;
    dir->i_mode = S_IFDIR;

    lock_two_nondirectories(b, a);
    EXPECT_TRUE(rwsem_is_locked(&a->i_rwsem));
    EXPECT_TRUE(rwsem_is_locked(&b->i_rwsem));
    unlock_two_nondirectories(b, a);
    EXPECT_FALSE(rwsem_is_locked(&a->i_rwsem));
    EXPECT_FALSE(rwsem_is_locked(&b->i_rwsem));

    // The same inode twice is locked once (a second write lock would never be granted).
    lock_two_nondirectories(a, a);
    EXPECT_TRUE(rwsem_is_locked(&a->i_rwsem));
    unlock_two_nondirectories(a, a);
    EXPECT_FALSE(rwsem_is_locked(&a->i_rwsem));

    // A directory in the pair is passed over and only the other inode is locked. The unlock must
    // get the same pair, so that it passes over the same one.
    lock_two_nondirectories(dir, a);
    EXPECT_FALSE(rwsem_is_locked(&dir->i_rwsem));
    EXPECT_TRUE(rwsem_is_locked(&a->i_rwsem));
    unlock_two_nondirectories(dir, a);
    EXPECT_FALSE(rwsem_is_locked(&a->i_rwsem));

    // A null partner is allowed and leaves a single lock to take and release.
    lock_two_nondirectories(nullptr, b);
    EXPECT_TRUE(rwsem_is_locked(&b->i_rwsem));
    unlock_two_nondirectories(nullptr, b);
    // The references from new_inode must go before teardown, whose evict_inodes takes only
    // unreferenced inodes and whose checks expect an empty s_inodes list.
    for (inode* i : {a, b, dir})
        iput(i);
}

TEST_F(InodeTest, BadInodeFailsEverythingAndIsNotFoundAgain)
{
    // The inode comes from get, so it is hashed and published under 21; without that the failed
    // lookup below would prove nothing.
    inode* i = get(21);
    i->i_mode = S_IFDIR | 0755;
    i->i_opflags |= INODE_OP_XATTR;
    i->i_size = 4096;
    make_bad_inode(i);
    EXPECT_TRUE(is_bad_inode(i));
    // The whole mode is replaced, permission bits included: S_IFDIR | 0755 becomes exactly
    // S_IFREG.
    EXPECT_EQ(S_IFREG, i->i_mode);
    EXPECT_EQ(0, i->i_opflags & INODE_OP_XATTR);
    EXPECT_EQ(4096, i->i_size);  // the rest is left as it was
    EXPECT_TRUE(inode_unhashed(i));
    // The case still holds its reference here, so the lookup misses because the inode left the
    // hash, not because it was freed.
    EXPECT_EQ(nullptr, ilookup(&sb, 21));

    // The operations are called straight from the table with mostly null arguments, which works
    // because each one must return -EIO without looking at them. Those that return pointers carry
    // the error inside the pointer, hence PTR_ERR.
    const inode_operations* op = i->i_op;
    EXPECT_EQ(-EIO, PTR_ERR(op->lookup(i, nullptr, 0)));
    EXPECT_EQ(-EIO, PTR_ERR(op->get_link(nullptr, i, nullptr)));
    EXPECT_EQ(-EIO, op->permission(i, 4));
    EXPECT_EQ(-EIO, PTR_ERR(op->get_acl(i, 0)));
    EXPECT_EQ(-EIO, op->readlink(nullptr, nullptr, 0));
    EXPECT_EQ(-EIO, op->create(i, nullptr, 0, false));
    EXPECT_EQ(-EIO, op->link(nullptr, i, nullptr));
    EXPECT_EQ(-EIO, op->unlink(i, nullptr));
    EXPECT_EQ(-EIO, op->symlink(i, nullptr, "x"));
    EXPECT_EQ(-EIO, op->mkdir(i, nullptr, 0));
    EXPECT_EQ(-EIO, op->rmdir(i, nullptr));
    EXPECT_EQ(-EIO, op->mknod(i, nullptr, 0, 0));
    EXPECT_EQ(-EIO, op->rename(i, nullptr, i, nullptr, 0));
    EXPECT_EQ(-EIO, op->setattr(nullptr, nullptr));
    EXPECT_EQ(-EIO, op->getattr(nullptr, nullptr, 0, 0));
    EXPECT_EQ(-EIO, op->listxattr(nullptr, nullptr, 0));
    EXPECT_EQ(-EIO, op->fiemap(i, nullptr, 0, 0));
    EXPECT_EQ(-EIO, op->update_time(i, nullptr, 0));
    EXPECT_EQ(-EIO, op->atomic_open(i, nullptr, nullptr, 0, 0));
    EXPECT_EQ(-EIO, op->tmpfile(i, nullptr, 0));
    EXPECT_EQ(-EIO, op->set_acl(i, nullptr, 0));
    EXPECT_EQ(-EIO, i->i_fop->open(i, nullptr));
    iput(i);
    EXPECT_EQ(1, evictions);  // unhashed: freed at the last reference
}

TEST_F(InodeTest, FailedSetUpLeavesTheNumberFree)
{
    // A new inode comes back with I_NEW set and its number taken. The caller must end that state,
    // with unlock_new_inode on success or iget_failed on failure, or later lookups of the number
    // would wait.
    inode* i = iget_locked(&sb, 30);
    ASSERT_NE(nullptr, i);
    ASSERT_TRUE(i->i_state & I_NEW);
    // This also drops the caller's reference, so there is no iput here and `i` must not be used
    // again.
    iget_failed(i);
    // Records are freed after a grace period; without the wait `live` could still hold the record.
    rcu_barrier();
    EXPECT_TRUE(live.empty());
    // The next lookup reads the object afresh.
    inode* again = iget_locked(&sb, 30);
    ASSERT_NE(nullptr, again);
    EXPECT_TRUE(again->i_state & I_NEW);
    EXPECT_FALSE(is_bad_inode(again));
    // A bad inode has the mode S_IFREG, so another mode shows that this is a fresh object and not
    // the failed one.
    EXPECT_NE(S_IFREG, again->i_mode);
    unlock_new_inode(again);
    iput(again);
}

TEST_F(InodeTest, FailedAllocationsLeaveNoTrace)
{
    // The fixture's own records come from plain `new`; the inode cache is used instead so that the
    // host allocator's failure switch reaches the allocation.
    use_inode_cache();
    host::alloc_fail_after = 0;
    EXPECT_EQ(nullptr, iget_locked(&sb, 50));
    EXPECT_EQ(nullptr, new_inode(&sb));
    // The key only supplies an address. The set callback may be null because the allocation fails
    // before an inode exists to be set up.
    int key = 0;
    EXPECT_EQ(nullptr, iget5_locked(&sb, 50, [](inode*, void*) { return 0; }, nullptr, &key));
    // Allocations work again from here; teardown resets the switch too, in case a check ends a
    // test early.
    host::alloc_fail_after = -1;
    EXPECT_EQ(nr_inodes_before, get_nr_inodes());
    EXPECT_TRUE(list_empty(&sb.s_inodes));
    EXPECT_EQ(nullptr, ilookup(&sb, 50));
}

TEST_F(InodeTest, LazyTimesAreWrittenOutAtTheLastReference)
{
    inode* i = get(60);
    __mark_inode_dirty(i, int(I_DIRTY_TIME));
    // Only what iput itself reports is to be counted, so any call made by the marking above is
    // discarded.
    dirtied = 0;
    iput(i);
    // The lazily kept times became ordinary dirt, so the inode stays off the unused list.
    EXPECT_EQ(1, dirtied);
    EXPECT_EQ(int(I_DIRTY_SYNC), last_dirty_flags);
    // Reading the inode after the last iput works here because it is hashed, linked and on an
    // active superblock, so it stays cached with a count of 0. Teardown evicts it.
    EXPECT_TRUE(i->i_state & I_DIRTY_SYNC);
    EXPECT_FALSE(i->i_state & I_DIRTY_TIME);
    EXPECT_EQ(0, atomic_read(&i->i_count));
    EXPECT_EQ(0, get_nr_inodes_unused());
    EXPECT_EQ(1u, live.size());
}

TEST_F(InodeTest, InvalidationReportsBusyInodes)
{
    // `busy` is the expected return value and `live_after` the number of records left after the
    // call. The dirty rows differ only in kill_dirty: without it the inode stays and 1 is
    // returned, with it the inode goes and 0 is returned.
    const struct {
        const char* what;
        bool referenced;
        bool dirty;
        bool kill_dirty;
        int busy;
        size_t live_after;
    } cases[] = {
        {"an unused clean inode goes", false, false, false, 0, 0},
        {"a referenced inode is busy", true, false, true, 1, 1},
        {"a dirty inode is busy unless dirt may go", false, true, false, 1, 1},
        {"dirt may go", false, true, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        inode* i = get(70);
        if (c.dirty)
            __mark_inode_dirty(i, int(I_DIRTY_SYNC));
        // On an active superblock the last iput leaves the inode cached, so the invalidation has
        // an unreferenced inode to find.
        if (!c.referenced)
            iput(i);
        EXPECT_EQ(c.busy, invalidate_super_inodes(&sb, c.kill_dirty));
        rcu_barrier();
        EXPECT_EQ(c.live_after, live.size());
        if (c.referenced)
            iput(i);
        // Whatever the row left behind is evicted as in teardown, so the next row can use number
        // 70 with a fresh inode. SB_ACTIVE must come back afterwards, or the next row's iput would
        // evict the inode before invalidate_super_inodes saw it.
        sb.s_flags &= ~SB_ACTIVE;
        evict_inodes(&sb);
        sb.s_flags |= SB_ACTIVE;
        rcu_barrier();
    }
}

TEST_F(InodeTest, CountersReadAsTheirSysctlText)
{
    // One unused and one held inode make the total and the unused count differ, so swapped columns
    // would show.
    inode* kept = get(80);
    iput(kept);  // unused
    inode* held = get(81);
    for (int n = 0; n < 2; n++) {
        const sysctl_table* t = &inode_sysctl_table[n];
        char buf[128] = {};
        // One byte of the zeroed buffer is held back for a terminator. The handler replaces `len`
        // with the length of its text, which the comparison below relies on.
        size_t len = sizeof(buf) - 1;
        s64 pos = 0;
        ASSERT_EQ(0, proc_inode_counts(t, 0, buf, &len, &pos));
        // The total is read from the counter because inodes from outside this case may be
        // included. With none, the first entry reads "2", tab, "1"; the second adds five zero
        // columns.
        std::string want = std::to_string(get_nr_inodes()) + "\t" + std::to_string(get_nr_inodes_unused());
        if (n == 1)
            want += "\t0\t0\t0\t0\t0";
        EXPECT_EQ(want + "\n", std::string(buf, len)) << t->procname;
        EXPECT_EQ(0444, t->mode);
    }
    EXPECT_EQ(1, get_nr_inodes_unused());
    iput(held);
}

}  // namespace
}  // namespace inodetest
