// The sync calls over a file system that writes back: fsync writes lazily kept times and
// fdatasync leaves them; fsync writes and waits; sync_file_range checks its range and file
// type and writes and waits as each flag combination asks; a failed write reaches each
// opener's fsync once, is not taken by sync(), and is never reported clean while the data
// cannot be written; syncfs leaves a read-only file system alone; remounting read-only and
// freezing leave nothing dirty; the emergency sync is queued with interrupts disabled and
// writes everything later.
#include "wbtest_env.h"

#include <uapi/varnu/fs.h>
#include <varnu/fs_context.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>

namespace varnu::flusher_test {
namespace {

using SyncTest = WritebackTest;
using SyncTaskTest = WritebackTaskTest;

bool clean_and_unlisted(inode* ino)
{
    return !(ino->i_state & I_DIRTY_ALL) && list_empty(&ino->i_io_list);
}

TEST_F(SyncTest, FsyncWritesLazyTimesAndFdatasyncLeavesThem)
{
    int fd = open_fd("f");
    inode* ino = inode_of_fd(fd);
    clean_all();
    __mark_inode_dirty(ino, int(I_DIRTY_TIME));
    EXPECT_EQ(fdatasync_syscall(unsigned(fd)), 0);
    EXPECT_EQ(meta_writes(ino), 0);
    EXPECT_EQ(ino->i_state & I_DIRTY_ALL, I_DIRTY_TIME);
    EXPECT_EQ(fsync_syscall(unsigned(fd)), 0);
    EXPECT_EQ(meta_writes(ino), 1);
    EXPECT_TRUE(clean_and_unlisted(ino));
}

TEST_F(SyncTest, CallsOnAMissingDescriptorOrAFileWithoutFsyncAreRefused)
{
    EXPECT_EQ(fsync_syscall(77), -EBADF);
    EXPECT_EQ(fdatasync_syscall(77), -EBADF);
    EXPECT_EQ(syncfs_syscall(77), -EBADF);
    EXPECT_EQ(sync_file_range2_syscall(77, 0, 0, 0), -EBADF);
    file_operations no_fsync = {};
    filp file = {};
    file.f_op = &no_fsync;
    EXPECT_EQ(vfs_fsync(&file, 0), -EINVAL);
    EXPECT_EQ(vfs_fsync_range(&file, 0, 10, 1), -EINVAL);
}

TEST_F(SyncTaskTest, FsyncWritesTheDataAndWaitsForIt)
{
    filp* f = open("f");
    inode* ino = inode_of(f);
    fs->knobs.hold = true;
    dirty_pages(f, 2);
    int ret = -1;
    locktest::test_task* t = spawn("fsync", [&] { ret = vfs_fsync(f, 0); });
    run();
    EXPECT_TRUE(sleeping(t)) << "the medium holds the writes";
    EXPECT_EQ(medium_byte(ino, PG), 'd');
    EXPECT_EQ(wbtest::end_held(sb), 2u);
    run();
    EXPECT_TRUE(t->finished);
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(clean_and_unlisted(ino));
    fput(f);
}

TEST_F(SyncTest, SyncFileRangeChecksItsArguments)
{
    int fd = open_fd("f");
    constexpr s64 LIMIT = 0x100000000000ll;
    const struct {
        const char* what;
        unsigned flags;
        s64 offset;
        s64 nbytes;
        long ret;
    } cases[] = {
        {"a flag outside the three", 0x8, 0, 10, -EINVAL},
        {"a negative offset", SYNC_RANGE_WRITE, -1, 10, -EINVAL},
        {"an end that overflows", SYNC_RANGE_WRITE, 10, 0x7fffffffffffffffll, -EINVAL},
        {"at 2^44 there is nothing to sync", SYNC_RANGE_ALL, LIMIT, 10, 0},
        {"flags 0 check and do nothing", 0, 0, 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int calls = atomic_read(&fs->counts.writepages_calls);
        EXPECT_EQ(sync_file_range2_syscall(fd, c.flags, c.offset, c.nbytes), c.ret);
        EXPECT_EQ(atomic_read(&fs->counts.writepages_calls), calls);
    }

    // Only files with pages to sync: the others are refused whatever the range.
    const struct {
        u16 mode;
        long ret;
    } kinds[] = {
        {S_IFIFO, -ESPIPE}, {S_IFCHR, -ESPIPE}, {S_IFSOCK, -ESPIPE},
        {S_IFREG, 0},       {S_IFDIR, 0},       {S_IFLNK, 0},        {S_IFBLK, 0},
    };
    for (const auto& k : kinds) {
        inode fake_inode;
        inode_init_once(&fake_inode);
        fake_inode.i_mode = k.mode;
        filp fake = {};
        fake.f_inode = &fake_inode;
        EXPECT_EQ(file_sync_range(&fake, 0, 10, 0), k.ret) << k.mode;
    }
}

TEST_F(SyncTest, SyncFileRangeWritesAndWaitsAsTheFlagsAsk)
{
    const struct {
        const char* what;
        unsigned flags;
        s64 offset;
        s64 nbytes;
        bool writes;
        bool integrity;
        std::vector<int> on_medium;  // pages 0 and 60 on the medium (-1: never written)
    } cases[] = {
        {"write starts non-integrity writeback", SYNC_RANGE_WRITE, 0, PG, true, false, {'d', -1}},
        {"all three are integrity writeback", SYNC_RANGE_ALL, 0, PG, true, true, {'d', -1}},
        {"no bytes means to the end of the file", SYNC_RANGE_WRITE, 30 * PG, 0, true, false, {-1, 'd'}},
        {"a range past the cache limit stops at the end", SYNC_RANGE_WRITE, 30 * PG, 0x100000000000ll, true, false,
         {-1, 'd'}},
        {"waiting alone writes nothing", SYNC_RANGE_WAIT_BEFORE | SYNC_RANGE_WAIT_AFTER, 0, 0, false, false,
         {-1, -1}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "f" + std::to_string(n++);
        filp* f = open(name.c_str());
        inode* ino = inode_of(f);
        dirty_pages(f, 1, 0);
        dirty_pages(f, 1, 60);
        int calls = atomic_read(&fs->counts.writepages_calls);
        int integrity = atomic_read(&fs->counts.writepages_sync_all);
        EXPECT_EQ(file_sync_range(f, c.offset, c.nbytes, c.flags), 0);
        EXPECT_EQ(atomic_read(&fs->counts.writepages_calls) - calls, c.writes ? 1 : 0);
        EXPECT_EQ(atomic_read(&fs->counts.writepages_sync_all) - integrity, c.integrity ? 1 : 0);
        EXPECT_EQ((std::vector<int>{medium_byte(ino, 0), medium_byte(ino, 60 * PG)}), c.on_medium);
        fput(f);
    }
}

TEST_F(SyncTaskTest, SyncFileRangeWaitsAsEachFlagCombinationAsks)
{
    // Page 0 is already under writeback when the call comes, page 1 is dirty; the medium
    // holds every write until the case ends it.
    fs->knobs.hold = true;
    for (unsigned flags = 0; flags <= SYNC_RANGE_ALL; flags++) {
        SCOPED_TRACE(flags);
        std::string name = "f" + std::to_string(flags);
        filp* f = open(name.c_str());
        inode* ino = inode_of(f);
        dirty_pages(f, 1, 0);
        ASSERT_EQ(filemap_flush(ino->i_mapping), 0);
        dirty_pages(f, 1, 1);
        int integrity = atomic_read(&fs->counts.writepages_sync_all);
        int ret = -1;
        locktest::test_task* t = spawn("sync_file_range", [&] { ret = file_sync_range(f, 0, 0, flags); });
        run();
        // Waiting before waits for page 0, waiting after for page 0 and for page 1 if written.
        const bool waits = flags & (SYNC_RANGE_WAIT_BEFORE | SYNC_RANGE_WAIT_AFTER);
        EXPECT_EQ(sleeping(t), waits);
        for (int i = 0; i < 4 && !t->finished; i++) {
            (void)wbtest::end_held(sb);
            run();
        }
        ASSERT_TRUE(t->finished);
        EXPECT_EQ(ret, 0);
        const bool writes = flags & SYNC_RANGE_WRITE;
        EXPECT_EQ(medium_byte(ino, PG), writes ? 'd' : -1);
        EXPECT_EQ(atomic_read(&fs->counts.writepages_sync_all) - integrity, flags == SYNC_RANGE_ALL ? 1 : 0);
        if (flags & SYNC_RANGE_WAIT_AFTER)
            EXPECT_FALSE(under_writeback(ino)) << "nothing of the range left under writeback";
        (void)wbtest::end_held(sb);
        fput(f);
    }
}

TEST_F(SyncTaskTest, AWriteErrorReachesEachOpenerOnceAndIsNeverReportedClean)
{
    const struct {
        const char* what;
        int fail_count;  // -1: the medium keeps failing
        long second_fsync;
    } cases[] = {
        {"the medium fails once: the rewrite succeeds", 1, 0},
        {"the medium keeps failing: every fsync fails", -1, -EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        filp* a = open("f");
        filp* b = open("f");
        inode* ino = inode_of(a);
        fs->knobs.fail_error = -EIO;
        fs->knobs.fail_count = c.fail_count;
        dirty_pages(a, 1);
        // The flusher's write fails, with no one there to hear it.
        wb_start_all_writeback(wb, CAUSE_RECLAIM);
        workqueue_host_run_pending();
        EXPECT_GE(atomic_read(&fs->counts.pages_failed), 1);
        // The page that failed stayed dirty, so the pass wrote it again, until the medium
        // took it or the pass had written its share.
        EXPECT_EQ(tagged_dirty(ino), c.fail_count < 0);

        long sync_ret = -1;
        long first[2] = {1, 1}, second[2] = {1, 1};
        // sync() writes the page again; with a medium that keeps failing it would do so until
        // the clock moves on (it stops at inodes dirtied after it started), which it does not
        // here.
        locktest::test_task* t = spawn("sync-then-fsync", [&] {
            sync_ret = c.fail_count < 0 ? 0 : sync_syscall();
            first[0] = vfs_fsync(a, 0);
            first[1] = vfs_fsync(b, 0);
            second[0] = vfs_fsync(a, 0);
            second[1] = vfs_fsync(b, 0);
        });
        for (int i = 0; i < 10 && !t->finished; i++) {
            run();
            workqueue_host_run_pending();
        }
        ASSERT_TRUE(t->finished);
        EXPECT_EQ(sync_ret, 0) << "sync reports nothing";
        EXPECT_EQ(first[0], -EIO);
        EXPECT_EQ(first[1], -EIO) << "the other opener hears of it too";
        EXPECT_EQ(second[0], c.second_fsync);
        EXPECT_EQ(second[1], c.second_fsync);
        if (!c.second_fsync)
            EXPECT_EQ(medium_byte(ino, 0), 'd');
        fs->knobs.fail_error = 0;
        fput(a);
        fput(b);
        clean_all();
    }
}

TEST_F(SyncTest, SyncfsOfAReadOnlyFileSystemDoesNothing)
{
    int fd = open_fd("f");
    {
        filp* f = fget(unsigned(fd));
        dirty_pages(f, 1);
        fput(f);
    }
    sb->s_flags |= SB_RDONLY;
    EXPECT_EQ(syncfs_syscall(fd), 0);
    sb->s_flags &= ~SB_RDONLY;
    EXPECT_EQ(atomic_read(&fs->counts.sync_fs_nowait), 0);
    EXPECT_EQ(atomic_read(&fs->counts.sync_fs_wait), 0);
    EXPECT_EQ(pages_written(), 0);
}

TEST_F(SyncTaskTest, RemountReadOnlyAndFreezeLeaveNothingDirty)
{
    for (int how = 0; how < 2; how++) {
        SCOPED_TRACE(how ? "freeze" : "remount read-only");
        filp* f = open(how ? "frozen" : "remounted");
        inode* ino = inode_of(f);
        dirty_pages(f, 3);
        __mark_inode_dirty(ino, int(I_DIRTY_SYNC));
        // An open writer would keep the superblock from going read-only.
        close(f);
        int syncs = atomic_read(&fs->counts.sync_fs_wait);
        int ret = -1;
        locktest::test_task* t = spawn(how ? "freeze" : "remount", [&, how] {
            if (how) {
                ret = freeze_super(sb);
                return;
            }
            down_write(&sb->s_umount);
            fs_context* fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY, SB_RDONLY);
            ret = IS_ERR(fc) ? int(PTR_ERR(fc)) : reconfigure_superblock(fc);
            if (!IS_ERR(fc))
                put_fs_context(fc);
            up_write(&sb->s_umount);
        });
        for (int i = 0; i < 10 && !t->finished; i++) {
            run();
            workqueue_host_run_pending();
        }
        ASSERT_TRUE(t->finished);
        EXPECT_EQ(ret, 0);
        EXPECT_TRUE(clean_and_unlisted(ino));
        EXPECT_FALSE(tagged_dirty(ino));
        EXPECT_EQ(medium_byte(ino, 2 * PG), 'd');
        EXPECT_EQ(atomic_read(&fs->counts.sync_fs_wait), syncs + 1);
        EXPECT_FALSE(wb_has_dirty_io(wb));
        if (how)
            EXPECT_EQ(thaw_super(sb), 0);
        else
            sb->s_flags &= ~SB_RDONLY;
    }
    EXPECT_EQ(atomic_read(&fs->counts.freezes), 1);
    EXPECT_EQ(atomic_read(&fs->counts.remounts), 1);
}

TEST_F(SyncTaskTest, TheEmergencySyncIsQueuedWithInterruptsOffAndWritesLater)
{
    filp* f = open("f");
    inode* ino = inode_of(f);
    dirty_pages(f, 1);
    int preempt = preempt_count();
    local_irq_disable();
    emergency_sync_queue();
    EXPECT_TRUE(irqs_disabled());
    local_irq_enable();
    EXPECT_EQ(preempt_count(), preempt);
    EXPECT_EQ(medium_byte(ino, 0), -1) << "nothing written from the key's context";

    // The queued work runs in a worker that may sleep while the flusher writes.
    locktest::test_task* worker = spawn("events", [] { workqueue_host_run_pending(); });
    for (int i = 0; i < 10 && !worker->finished; i++) {
        run();
        workqueue_host_run_pending();
    }
    ASSERT_TRUE(worker->finished);
    EXPECT_EQ(medium_byte(ino, 0), 'd');
    EXPECT_NE(log.find("Emergency Sync complete\n"), std::string::npos) << log;
    fput(f);
}

}  // namespace
}  // namespace varnu::flusher_test
