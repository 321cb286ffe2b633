// Inode times: truncation to what the file system stores, when a read updates the access
// time, the update of change times before a write, the change counter, and who keeps the
// set-id bits of a file and of a new inode.
#include "inode_fixture.h"

#include <host_cred.h>

#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/mount.h>
#include <varnu/timekeeping.h>

#include "../../../fs/inode_times.h"

namespace inodetest {
namespace {

// Fixture with one regular file, inode 1, and a dentry, mount, path and open file wired to it by
// hand, so that functions taking a path or a file can be called without mounting anything. Time
// updates pass through a counting operation, which lets a test tell "no update" from "an update to
// the same value".
class InodeTimesTest : public InodeTest {
protected:
    inode* ino = nullptr;
    dentry d{};
    mount_public mnt{};
    path p{};
    filp file{};
    // Running count since SetUp; tests that loop over rows set it back to 0 before each call they
    // measure.
    int update_calls = 0;
    int update_flags = 0;
    // The clock as the superblock stores it, read once in SetUp; rows place their times relative
    // to it.
    timespec64 now{};

    // Stands in as the inode's update_time operation. It notes the call and its flags, then hands
    // over to generic_update_time, so the times, the counter and the dirt still change as they
    // would without it.
    static int counting_update_time(inode* i, timespec64* t, int flags)
    {
        // s_fs_info holds a test_fs pointer, and test_fs is the second base of InodeTest, so its
        // address differs from the fixture's. Going through of() lets static_cast apply the
        // offset; casting s_fs_info straight to the fixture would give a wrong address.
        auto* f = static_cast<InodeTimesTest*>(of(i));  // the fixture is the file system
        f->update_calls++;
        f->update_flags = flags;
        return generic_update_time(i, t, flags);
    }

    void SetUp() override
    {
        // The base set-up must come first, since get needs the superblock's operations and the
        // hash table.
        InodeTest::SetUp();
        ino = get(1);
        ASSERT_NE(nullptr, ino);
        // Static because the inode points to it until its eviction. Only update_time is filled in;
        // the other operations stay null.
        static inode_operations iops{};
        iops.update_time = counting_update_time;
        ino->i_op = &iops;
        ino->i_mode = S_IFREG | 0644;
        d.d_inode = ino;
        mnt.mnt_sb = &sb;
        p.mnt = &mnt;
        p.dentry = &d;
        file.f_path = p;
        file.f_inode = ino;
        now = current_time(ino);
        // An hour old and without nanoseconds, so that a first update of any of the three times is
        // visible.
        ino->i_atime = ino->i_mtime = ino->i_ctime = {now.tv_sec - 3600, 0};
    }

    void TearDown() override
    {
        // The reference must go before the base teardown, which evicts only unreferenced inodes
        // and then expects the superblock's list to be empty.
        iput(ino);
        InodeTest::TearDown();
    }
};

TEST_F(InodeTimesTest, TimestampsAreTruncatedToTheSuperblock)
{
    // `gran` is the step in nanoseconds: with 1000, 123456789 loses its last 789 and becomes
    // 123456000. The limits are in seconds, and reaching one clears the nanoseconds too: {100, 5}
    // with a maximum of 100 gives {100, 0}, though the second itself is allowed.
    const struct {
        const char* what;
        u32 gran;
        s64 min, max;
        timespec64 in, out;
    } cases[] = {
        {"whole seconds", 1000000000, -100, 100, {5, 999999999}, {5, 0}},
        {"microseconds", 1000, -100, 100, {5, 123456789}, {5, 123456000}},
        {"nanoseconds", 1, -100, 100, {5, 123456789}, {5, 123456789}},
        {"beyond the largest time", 1, -100, 100, {101, 5}, {100, 0}},
        {"at the largest time", 1, -100, 100, {100, 5}, {100, 0}},
        {"before the smallest time", 1, -100, 100, {-200, 5}, {-100, 0}},
        {"at the smallest time", 1, -100, 100, {-100, 5}, {-100, 0}},
        {"an invalid granularity changes nothing else", 0, -100, 100, {5, 123}, {5, 123}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sb.s_time_gran = c.gran;
        sb.s_time_min = c.min;
        sb.s_time_max = c.max;
        timespec64 t = timestamp_truncate(c.in, ino);
        EXPECT_EQ(c.out.tv_sec, t.tv_sec);
        EXPECT_EQ(c.out.tv_nsec, t.tv_nsec);
    }
    // Truncation alone does not clamp.
    timespec64 t = timespec64_trunc({1000, 999}, 100);
    // The last row left a maximum of 100 seconds on the superblock, yet 1000 stays:
    // timespec64_trunc is given only a time and a granularity.
    EXPECT_EQ(1000, t.tv_sec);
    // 999 less its remainder by 100, which is 99.
    EXPECT_EQ(900, t.tv_nsec);
}

// The clock's reading comes back clamped to the superblock's range at either end, and as it
// is inside the range of a file system that keeps nanoseconds.
TEST_F(InodeTimesTest, CurrentTimeFollowsTheSuperblocksRange)
{
    // Taken before any call under test, and paired with `after` below. The clock may tick in
    // between, so an unclamped result is checked to lie between the two readings and not against
    // one value.
    timespec64 before;
    ktime_get_coarse_real_ts64(&before);
    // 2^40 seconds, over thirty thousand years, so that the clock cannot leave the wide range
    // during the test.
    const s64 wide = s64(1) << 40;
    // Ten seconds in the past, so every later reading lies beyond this maximum and must be clamped
    // to it.
    const s64 ended = before.tv_sec - 10;
    const s64 starts = before.tv_sec + wide;
    const struct {
        const char* what;
        s64 min, max;
        bool clamped;
        s64 sec;  // when clamped
    } cases[] = {
        {"inside the range", before.tv_sec - wide, before.tv_sec + wide, false, 0},
        {"a range that ended before now", ended - wide, ended, true, ended},
        {"a range that starts after now", starts, starts + wide, true, starts},
    };
    sb.s_time_gran = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sb.s_time_min = c.min;
        sb.s_time_max = c.max;
        timespec64 t = current_time(ino);
        timespec64 after;
        ktime_get_coarse_real_ts64(&after);
        if (c.clamped) {
            // A clamped time is the limit itself, with no nanoseconds, whatever the clock read.
            EXPECT_EQ(c.sec, t.tv_sec);
            EXPECT_EQ(0, t.tv_nsec);
        } else {
            EXPECT_GE(t.tv_sec, before.tv_sec);
            EXPECT_LE(t.tv_sec, after.tv_sec);
        }
    }
    // Inside the range, a file system that keeps whole seconds gets whole seconds.
    sb.s_time_gran = 1000000000;
    // The last row left a range that starts in the future, which would clamp the time, so a range
    // around now is set again.
    sb.s_time_min = before.tv_sec - wide;
    sb.s_time_max = before.tv_sec + wide;
    timespec64 t = current_time(ino);
    // Holds despite the truncation, because only the nanoseconds are dropped and the second is
    // kept.
    EXPECT_GE(t.tv_sec, before.tv_sec);
    EXPECT_EQ(0, t.tv_nsec);
}

TEST_F(InodeTimesTest, AccessTimeRules)
{
    // The relative rows show the rule's parts. An access 60 s ago after a change 3600 s ago is
    // recent enough, so no update. With the change 30 s ago the access is older than the change,
    // so it is updated. At 86400 s the access is a full day old and is updated although the last
    // change, 90000 s ago, came before it.
    const struct {
        const char* what;
        u32 i_flags;
        u32 sb_flags;
        u32 mnt_flags;
        bool directory;
        s64 atime_age, mtime_age;  // seconds before now
        bool unmapped_owner;
        bool needed;
    } cases[] = {
        {"an ordinary read", 0, 0, 0, false, 60, 3600, false, true},
        {"already current", 0, 0, 0, false, 0, 3600, false, false},
        {"no-access-time inode", S_NOATIME, 0, 0, false, 60, 3600, false, false},
        {"unmapped owner", 0, 0, 0, false, 60, 3600, true, false},
        {"read-only superblock", 0, SB_RDONLY, 0, false, 60, 3600, false, false},
        {"no-access-time superblock", 0, SB_NOATIME, 0, false, 60, 3600, false, false},
        {"no-directory-access-time superblock, directory", 0, SB_NODIRATIME, 0, true, 60, 3600, false, false},
        {"no-directory-access-time superblock, file", 0, SB_NODIRATIME, 0, false, 60, 3600, false, true},
        {"no-access-time mount", 0, 0, MFLAG_NOATIME, false, 60, 3600, false, false},
        {"no-directory-access-time mount, directory", 0, 0, MFLAG_NODIRATIME, true, 60, 3600, false, false},
        {"relative, accessed a minute ago", 0, 0, MFLAG_RELATIME, false, 60, 3600, false, false},
        {"relative, modified since the access", 0, 0, MFLAG_RELATIME, false, 60, 30, false, true},
        {"relative, accessed more than a day ago", 0, 0, MFLAG_RELATIME, false, 86400, 90000, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each input of the decision is written afresh in each row, so nothing carries over from
        // the row before.
        ino->i_flags = c.i_flags;
        sb.s_flags = SB_ACTIVE | c.sb_flags;
        mnt.mnt_flags = c.mnt_flags;
        ino->i_mode = c.directory ? S_IFDIR | 0755 : S_IFREG | 0644;
        ino->i_uid = c.unmapped_owner ? INVALID_UID : GLOBAL_ROOT_UID;
        // The nanoseconds of `now` are kept, so an age of 0 gives exactly the stored reading.
        ino->i_atime = {now.tv_sec - c.atime_age, now.tv_nsec};
        ino->i_mtime = ino->i_ctime = {now.tv_sec - c.mtime_age, now.tv_nsec};
        // Asked before touch_atime, which would bring the access time up to date and so change the
        // answer.
        EXPECT_EQ(c.needed, atime_update_needed(&p, ino));

        update_calls = 0;
        touch_atime(&p);
        // touch_atime must agree with the decision: one call of update_time when an update is due,
        // none otherwise.
        EXPECT_EQ(c.needed ? 1 : 0, update_calls);
        if (c.needed) {
            EXPECT_EQ(S_ATIME, update_flags);
            EXPECT_EQ(now.tv_sec, ino->i_atime.tv_sec);
        }
    }
}

TEST_F(InodeTimesTest, ReadOnlyMountSkipsTheUpdate)
{
    mnt.mnt_flags = MFLAG_READONLY;
    // A read-only mount does not enter this decision, unlike a read-only superblock in the table
    // above. The update is still due here, and it is touch_atime that gives up before calling
    // update_time.
    ASSERT_TRUE(atime_update_needed(&p, ino));
    touch_atime(&p);
    EXPECT_EQ(0, update_calls);
}

TEST_F(InodeTimesTest, WriteStampsOncePerTick)
{
    dirtied = 0;
    ASSERT_EQ(0, file_update_time(&file));
    EXPECT_EQ(1, update_calls);
    // Both times were old, and one call carries both flags.
    EXPECT_EQ(S_MTIME | S_CTIME, update_flags);
    EXPECT_EQ(now.tv_sec, ino->i_mtime.tv_sec);
    EXPECT_EQ(now.tv_sec, ino->i_ctime.tv_sec);
    EXPECT_EQ(1, dirtied);
    // Times and inode dirt together: the file system hears of both bits.
    EXPECT_EQ(int(I_DIRTY_SYNC | I_DIRTY_TIME), last_dirty_flags);

    // The same tick again: nothing to change, nothing dirtied.
    ASSERT_EQ(0, file_update_time(&file));
    // The counts stay at 1 because the stored times already equal the clock's reading for this
    // tick.
    EXPECT_EQ(1, update_calls);
    EXPECT_EQ(1, dirtied);

    // Lazy times dirty only the times.
    sb.s_flags |= SB_LAZYTIME;
    // Only the modification time is set back, so S_MTIME alone is expected; the change time is
    // still current.
    ino->i_mtime.tv_sec--;
    ASSERT_EQ(0, file_update_time(&file));
    EXPECT_EQ(S_MTIME, update_flags);
    EXPECT_EQ(int(I_DIRTY_TIME), last_dirty_flags);

    // Inodes that keep no change times and files opened not to touch them.
    ino->i_mtime.tv_sec--;
    ino->i_flags |= S_NOCMTIME;
    ASSERT_EQ(0, file_update_time(&file));
    // Two updates so far: the first write and the lazy one. The modification time is a second old
    // again, so a write that was not skipped would make this 3.
    EXPECT_EQ(2, update_calls);
    // Cleared so that only the file's own FM_NOCMTIME can stop the next update.
    ino->i_flags &= ~S_NOCMTIME;
    file.f_mode |= FM_NOCMTIME;
    ASSERT_EQ(0, file_modified(&file));
    EXPECT_EQ(2, update_calls);
}

// The pipe's first looks at its times, without the superblock: a time equal to the clock's
// reading is current, any other goes to the full test, which truncates the clock as the file
// system keeps it (a whole-second time of the same second is current there too).
TEST_F(InodeTimesTest, FirstLookTakesOnlyTheClocksReadingAsCurrent)
{
    // The clock set to the middle of a second, and set back however the case ends.
    struct clock_restore {
        // The constructor saves the clock and the destructor sets it back, so an ASSERT that
        // returns early restores it too.
        timespec64 saved;
        clock_restore() { ktime_get_coarse_real_ts64(&saved); }
        ~clock_restore() { (void)do_settimeofday64(&saved); }
    } restore;
    // Half a second in, so that one nanosecond either way stays within the same second.
    const timespec64 set = {restore.saved.tv_sec, 500000000};
    ASSERT_EQ(0, do_settimeofday64(&set));
    // Read back and not assumed: the rows need the very value the coarse clock hands out, which
    // may differ from the one set.
    timespec64 reading;
    ktime_get_coarse_real_ts64(&reading);
    // With zero nanoseconds, `whole` would equal the reading and the row one nanosecond behind
    // would hold a negative value.
    ASSERT_NE(0, reading.tv_nsec);
    const timespec64 whole = {reading.tv_sec, 0};
    constexpr u32 NANOSECONDS = 1, SECONDS = 1000000000;
    // In the row of the same whole second, the stored {s, 0} differs from a reading of {s,
    // 500000000}, so the first look says not current and stale. The full test cuts the clock to
    // {s, 0}, finds it equal and updates nothing. In the last row the times are old, but the
    // inode's flags say none are kept, so both looks end there.
    const struct {
        const char* what;
        u32 gran;
        timespec64 stored;
        u32 i_flags;
        bool queried;
        bool is_current, stale;  // atime_is_current, file_times_stale
        bool updated;         // by touch_atime and by file_update_time, to `after`
        timespec64 after;
    } cases[] = {
        {"the reading", NANOSECONDS, reading, 0, false, true, false, false, reading},
        {"a nanosecond ahead", NANOSECONDS, {reading.tv_sec, reading.tv_nsec + 1}, 0, false, false, true, true,
         reading},
        {"a nanosecond behind", NANOSECONDS, {reading.tv_sec, reading.tv_nsec - 1}, 0, false, false, true, true,
         reading},
        {"the second, on whole seconds", SECONDS, whole, 0, false, false, true, false, whole},
        {"the second before, on whole seconds", SECONDS, {reading.tv_sec - 1, 0}, 0, false, false, true, true,
         whole},
        {"the reading, change counter queried", NANOSECONDS, reading, 0, true, true, true, true, reading},
        {"no times kept", NANOSECONDS, {reading.tv_sec - 1, 0}, S_NOATIME | S_NOCMTIME, false, true, false,
         false, {reading.tv_sec - 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sb.s_time_gran = c.gran;
        sb.s_flags = SB_ACTIVE | (c.queried ? SB_I_VERSION : 0);
        // The counter starts at 0 with only the queried mark set, or entirely clear.
        atomic64_set(&ino->i_version, c.queried ? I_VERSION_QUERIED : 0);
        ino->i_flags = c.i_flags;
        ino->i_atime = ino->i_mtime = ino->i_ctime = c.stored;
        // Both looks come before the updates below, which may rewrite the times they examine.
        EXPECT_EQ(c.is_current, atime_is_current(ino));
        EXPECT_EQ(c.stale, file_times_stale(&file));

        update_calls = 0;
        touch_atime(&p);
        // The queried counter matters to writes only: reading the file leaves a current access
        // time alone, while file_update_time below must still make one call to advance the
        // counter.
        EXPECT_EQ(c.updated && !c.queried ? 1 : 0, update_calls);
        EXPECT_TRUE(timespec64_equal(c.after, ino->i_atime));
        update_calls = 0;
        ASSERT_EQ(0, file_update_time(&file));
        EXPECT_EQ(c.updated ? 1 : 0, update_calls);
        EXPECT_TRUE(timespec64_equal(c.after, ino->i_mtime));
        EXPECT_TRUE(timespec64_equal(c.after, ino->i_ctime));
    }
}

TEST_F(InodeTimesTest, ChangeCounterMovesOnlyWhenQueried)
{
    // The queried mark sits in the lowest bit and the count above it, so the count moves in steps
    // of 2. A plain 4 was not read since its last change and stays 4.
    atomic64_set(&ino->i_version, 4);
    EXPECT_FALSE(inode_maybe_inc_iversion(ino, false));
    EXPECT_EQ(4, atomic64_read(&ino->i_version));
    atomic64_set(&ino->i_version, 4 | I_VERSION_QUERIED);
    EXPECT_TRUE(inode_maybe_inc_iversion(ino, false));
    // 4 with the mark becomes 6: one step up, with the mark cleared.
    EXPECT_EQ(6, atomic64_read(&ino->i_version));
    // The second argument forces the step: 6 has no mark and still becomes 8.
    EXPECT_TRUE(inode_maybe_inc_iversion(ino, true));
    EXPECT_EQ(8, atomic64_read(&ino->i_version));

    // A write on a superblock that keeps the counter advances it once it was read.
    sb.s_flags |= SB_I_VERSION;
    // Current times leave the queried counter as the only reason to update, so the flags must be
    // S_VERSION alone.
    ino->i_mtime = ino->i_ctime = now;
    atomic64_set(&ino->i_version, 8 | I_VERSION_QUERIED);
    ASSERT_EQ(0, file_update_time(&file));
    EXPECT_EQ(S_VERSION, update_flags);
    EXPECT_EQ(10, atomic64_read(&ino->i_version));
    EXPECT_EQ(int(I_DIRTY_SYNC | I_DIRTY_TIME), last_dirty_flags);
}

TEST_F(InodeTimesTest, WhoKeepsTheSetIdBits)
{
    // `kill` is the exact set of ATTR_KILL bits expected. The set-group-id rows hang on the group
    // execute bit: 0775 has it and the bit is to go, 0664 lacks it and nothing is to be removed.
    const struct {
        const char* what;
        u16 mode;
        bool privileged;
        int kill;
    } cases[] = {
        {"set-user-id, unprivileged", S_IFREG | S_ISUID | 0755, false, int(ATTR_KILL_SUID)},
        {"set-group-id with group execute", S_IFREG | S_ISGID | 0775, false, int(ATTR_KILL_SGID)},
        {"set-group-id without group execute marks locking", S_IFREG | S_ISGID | 0664, false, 0},
        {"both", S_IFREG | S_ISUID | S_ISGID | 0775, false, int(ATTR_KILL_SUID | ATTR_KILL_SGID)},
        {"a privileged writer keeps them", S_IFREG | S_ISUID | S_ISGID | 0775, true, 0},
        {"not a regular file", S_IFDIR | S_ISGID | 0775, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each row, so that dropping privileges in one row does not reach the next.
        host::cred_scope task;
        if (!c.privileged)
            task.unprivileged();
        ino->i_mode = c.mode;
        EXPECT_EQ(c.kill, should_remove_suid(&d));
    }
}

TEST_F(InodeTimesTest, UnprivilegedWriteStripsSetUserId)
{
    host::cred_scope task;
    task.unprivileged();
    // Lets the inode remember, by S_NOSEC, that nothing is left to strip; the second half of the
    // test depends on that flag.
    sb.s_flags |= SB_NOSEC;
    ino->i_mode = S_IFREG | S_ISUID | S_ISGID | 0664;
    // Stripping rewrites i_mode, which is done under the inode's lock.
    inode_lock(ino);
    ASSERT_EQ(0, file_modified(&file));
    inode_unlock(ino);
    // Set-user-id goes; set-group-id without group execute stays.
    EXPECT_EQ(S_IFREG | S_ISGID | 0664, ino->i_mode);
    // Set once the first write has been through the check, so the next can pass it by.
    EXPECT_TRUE(ino->i_flags & S_NOSEC);
    EXPECT_EQ(1, update_calls);

    // With nothing left to strip, later writes skip the check.
    ino->i_mode |= S_ISUID;
    // Sets the time back so that the second write again has a time to update.
    ino->i_mtime.tv_sec--;
    ASSERT_EQ(0, file_modified(&file));
    // The bit was put back directly, behind the S_NOSEC flag. That it survives an unprivileged
    // write shows that the check was skipped, so code that adds a set-id bit must clear S_NOSEC as
    // well.
    EXPECT_TRUE(ino->i_mode & S_ISUID);
}

TEST_F(InodeTimesTest, NewInodesTakeOwnerAndGroup)
{
    inode* dir = new_inode(&sb);
    inode* child = new_inode(&sb);
    ASSERT_TRUE(dir && child);
    // Differs from the caller's group 1000, so the child's group tells which of the two it came
    // from.
    const kgid_t other_group = {4242};
    // In a set-group-id directory a new subdirectory gains the bit even when its mode lacks it,
    // while a file keeps the bit it asked for only if the caller is capable or belongs to the
    // group. Here the caller has group 1000 and the directory 4242, so S_ISGID | 0775 ends as
    // 0775.
    const struct {
        const char* what;
        u16 dir_mode;
        u16 mode;
        bool privileged;
        u16 mode_after;
        bool dir_group;
    } cases[] = {
        {"plain directory: the caller's group", S_IFDIR | 0755, S_IFREG | 0644, false, S_IFREG | 0644, false},
        {"set-group-id directory: its group", S_IFDIR | S_ISGID | 0775, S_IFREG | 0644, false, S_IFREG | 0644,
         true},
        {"a subdirectory inherits set-group-id", S_IFDIR | S_ISGID | 0775, S_IFDIR | 0755, false,
         S_IFDIR | S_ISGID | 0755, true},
        {"a stranger's set-group-id file loses it", S_IFDIR | S_ISGID | 0775, S_IFREG | S_ISGID | 0775, false,
         S_IFREG | 0775, true},
        {"a capable caller keeps it", S_IFDIR | S_ISGID | 0775, S_IFREG | S_ISGID | 0775, true,
         S_IFREG | S_ISGID | 0775, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host::cred_scope task;
        if (!c.privileged)
            task.unprivileged();
        // Set in the privileged row too, so what keeps the bit there is the capability and not a
        // user id of 0.
        task.playing.fsuid = {1000};
        task.playing.fsgid = {1000};
        dir->i_mode = c.dir_mode;
        dir->i_gid = other_group;
        // The same child serves all rows, since its owner, group and mode are all written again
        // here.
        inode_init_owner(child, dir, c.mode);
        EXPECT_EQ(1000u, child->i_uid.val);
        EXPECT_EQ(c.dir_group ? other_group.val : 1000u, child->i_gid.val);
        EXPECT_EQ(c.mode_after, child->i_mode);
    }
    iput(child);
    iput(dir);
}

TEST_F(InodeTimesTest, FlagChangesNeedTheImmutableCapability)
{
    host::cred_scope task;
    // First with the capability, to show that the change itself is allowed.
    EXPECT_EQ(0, vfs_ioc_setflags_prepare(ino, 0, FLAGS_IMMUTABLE));
    task.unprivileged();
    EXPECT_EQ(-EPERM, vfs_ioc_setflags_prepare(ino, 0, FLAGS_IMMUTABLE));
    // Clearing a protected flag needs the capability just as setting one does.
    EXPECT_EQ(-EPERM, vfs_ioc_setflags_prepare(ino, FLAGS_APPEND, 0));
    // The append flag is the same on both sides and only another bit changes, so no capability is
    // needed: what counts is the difference, not the flags that are set.
    EXPECT_EQ(0, vfs_ioc_setflags_prepare(ino, FLAGS_APPEND, FLAGS_APPEND | 0x1));

    // The task is still unprivileged, so the immutable row ends with -EPERM. The other rows leave
    // that flag alone and reach the checks of their hints against the file type. `xflags_after` is
    // the flags left in the new record, which a refusal leaves as they were given.
    const struct {
        const char* what;
        u16 mode;
        fsxattr_record old_fa, new_fa;
        int result;
        u32 xflags_after;
    } cases[] = {
        {"immutable changes", S_IFREG, {0, 0, 0, 0, 0}, {FSX_IMMUTABLE, 0, 0, 0, 0}, -EPERM, FSX_IMMUTABLE},
        {"extent size on a directory", S_IFDIR, {}, {FSX_EXTSIZE, 8, 0, 0, 0}, -EINVAL, FSX_EXTSIZE},
        {"inherited extent size on a file", S_IFREG, {}, {FSX_EXTSZINHERIT, 8, 0, 0, 0}, -EINVAL,
         FSX_EXTSZINHERIT},
        {"copy-on-write size on a device", S_IFCHR, {}, {FSX_COWEXTSIZE, 0, 0, 0, 8}, -EINVAL, FSX_COWEXTSIZE},
        {"direct access on a FIFO", S_IFIFO, {}, {FSX_DAX, 0, 0, 0, 0}, -EINVAL, FSX_DAX},
        {"a zero extent size drops its flags", S_IFREG, {}, {FSX_EXTSIZE | FSX_COWEXTSIZE, 0, 0, 0, 0}, 0, 0},
        {"a real extent size keeps them", S_IFREG, {}, {FSX_EXTSIZE, 16, 0, 0, 0}, 0, FSX_EXTSIZE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ino->i_mode = c.mode;
        // A copy, because the check may edit the record it is given: in the zero-size row it
        // succeeds and clears both size flags, while a size of 16 keeps its flag.
        fsxattr_record fa = c.new_fa;
        EXPECT_EQ(c.result, vfs_ioc_fssetxattr_check(ino, &c.old_fa, &fa));
        EXPECT_EQ(c.xflags_after, fa.xflags);
    }
}

}  // namespace
}  // namespace inodetest
