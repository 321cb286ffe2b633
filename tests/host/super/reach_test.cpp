// How the rest of the system reaches a live superblock: the shrinker's count and its split of
// a scan, the iterators (which skip superblocks not yet born or already shutting down), the
// lookups by device, and reconfiguration.
#include "super_fixture.h"

#include <vector>

#include <host_hooks.h>
#include <varnu/genhd.h>
#include <varnu/gfp.h>
#include <varnu/mnt_namespace.h>
#include <varnu/shrinker.h>

namespace varnu::super_test {
namespace {

using Shrinker = SuperTest;

// Builds a request to scan n objects, with nr_scanned starting at the same n and the remaining
// fields zero. GFP_KERNEL allows calls into the file system, so a test that must forbid them
// passes its own mask.
shrink_control control(unsigned long n, gfp_t gfp = GFP_KERNEL)
{
    shrink_control sc = {};
    sc.gfp_mask = gfp;
    sc.nr_to_scan = n;
    sc.nr_scanned = n;
    return sc;
}

TEST_F(Shrinker, CountsNothingBeforeBirthAndScalesByCachePressure)
{
    context ctx(&nodev_ops);
    mounted m;
    ASSERT_EQ(mount(ctx, &m), 0);
    shrinker* s = &m.sb()->s_shrink;
    shrink_control sc = control(0);

    EXPECT_EQ(super_cache_count(s, &sc), SHRINK_EMPTY);  // born, nothing cached
    calls.cached_objects = 1234;
    // The count is objects times pressure over 100, rounded down: 1234 at 50 gives 617, and at 1
    // gives 12.34, so 12. Pressure 0 yields a plain 0 even though objects are cached.
    const struct {
        int pressure;
        unsigned long count;
    } cases[] = {{100, 1234}, {50, 617}, {200, 2468}, {0, 0}, {1, 12}};
    for (const auto& c : cases) {
        sysctl_vfs_cache_pressure = c.pressure;
        EXPECT_EQ(super_cache_count(s, &sc), c.count) << c.pressure;
    }
    // The pressure is a global, and the last row leaves it at 1.
    sysctl_vfs_cache_pressure = 100;

    // 1234 objects are still cached at normal pressure, so the 0 below comes from the missing
    // SB_BORN alone. The flag goes back before the unmount.
    m.sb()->s_flags &= ~SB_BORN;
    EXPECT_EQ(super_cache_count(s, &sc), 0u);
    m.sb()->s_flags |= SB_BORN;
    unmount(&m);
}

TEST_F(Shrinker, AScanSplitsTheRequestByCacheSizesAndStopsWithoutTheFileSystemBit)
{
    context ctx(&nodev_ops);
    mounted m;
    ASSERT_EQ(mount(ctx, &m), 0);
    shrinker* s = &m.sb()->s_shrink;

    // GFP_NOFS marks an allocation made where re-entering the file system could deadlock, so the
    // scan has to stop before it asks the file system to free anything.
    shrink_control nofs = control(150, GFP_NOFS);
    EXPECT_EQ(super_cache_scan(s, &nofs), SHRINK_STOP);
    EXPECT_EQ(calls.freed_objects_asked, 0);

    // Only file-system objects: 1000 of a total of 1001 get 149 of the 150, plus one.
    calls.cached_objects = 1000;
    // 150 * 1000 / 1001 is 149.85, cut to 149; the added one brings the request back to 150.
    shrink_control sc = control(150);
    EXPECT_EQ(super_cache_scan(s, &sc), 150u);
    EXPECT_EQ(calls.freed_objects_asked, 150);

    // A share of 0 runs no file-system pass.
    calls.freed_objects_asked = 0;
    calls.cached_objects = 1;
    // One object out of a total of two gives 1 * 1 / 2, which rounds down to 0.
    sc = control(1);
    EXPECT_EQ(super_cache_scan(s, &sc), 0u);
    EXPECT_EQ(calls.freed_objects_asked, 0);

    // The umount lock is given back, and a superblock whose lock is held is left alone.
    EXPECT_FALSE(rwsem_is_locked(&m.sb()->s_umount));
    // The scan may only try for the lock. Waiting for it would hang here, since this same thread
    // holds it.
    down_write(&m.sb()->s_umount);
    sc = control(150);
    EXPECT_EQ(super_cache_scan(s, &sc), SHRINK_STOP);
    up_write(&m.sb()->s_umount);
    unmount(&m);
}

using Iterators = SuperTest;

// Filled by note(), which is passed as a plain function and so needs a global. It has to be
// cleared before each walk.
std::vector<superblock*> seen;
void note(superblock* sb, void*)
{
    // The callback runs with the umount lock held for reading.
    EXPECT_TRUE(rwsem_is_locked(&sb->s_umount));
    seen.push_back(sb);
}

TEST_F(Iterators, OnlyLiveSuperblocksAreVisitedInCreationOrder)
{
    // The second mount has another type, so the walk over test_type must leave it out while the
    // walk over all superblocks includes it.
    context c1(&nodev_ops), c2(&nodev_ops, &other_type), c3(&nodev_ops);
    mounted a, b, c;
    ASSERT_EQ(mount(c1, &a), 0);
    ASSERT_EQ(mount(c2, &b), 0);
    ASSERT_EQ(mount(c3, &c), 0);

    // One that was published but never filled (as while fill_super runs elsewhere).
    context c4(&nodev_ops);
    superblock* unborn = sget_fc(&c4.fc, nullptr, set_anon_super_fc);
    ASSERT_FALSE(IS_ERR(unborn));
    // sget_fc() returns with the umount lock held. It is released so that a walk taking the lock
    // can get past this superblock.
    up_write(&unborn->s_umount);

    seen.clear();
    for_each_super(note, nullptr);
    EXPECT_EQ(seen, (std::vector<superblock*>{a.sb(), b.sb(), c.sb()}));
    seen.clear();
    iterate_supers_type(&test_type, note, nullptr);
    // A type's list is newest first.
    EXPECT_EQ(seen, (std::vector<superblock*>{c.sb(), a.sb()}));

    // A superblock that is shutting down is no longer visited: walk from inside its kill_sb.
    static superblock* dying;
    dying = b.sb();
    // Runs inside unmount(&b), when only the first and third mounts count as live; the unborn
    // superblock is still skipped.
    calls.after_shutdown = [](superblock* sb) {
        seen.clear();
        for_each_super(note, nullptr);
        for (superblock* s : seen)
            EXPECT_NE(s, dying);
        EXPECT_EQ(seen.size(), 2u);
    };
    unmount(&b);
    // Left in place, the hook would run again for the unmounts below and fail its size check: once
    // the first mount is going, only the third is left to visit.
    calls.after_shutdown = nullptr;
    EXPECT_EQ(calls.kills, 1);

    // No mount owns this superblock, so its reference is dropped directly.
    // deactivate_locked_super() expects the umount lock to be held by the caller.
    down_write(&unborn->s_umount);
    deactivate_locked_super(unborn);
    unmount(&a);
    unmount(&c);
}

TEST_F(Iterators, LookupsByDeviceFindTheLiveSuperblockLocked)
{
    test_bdev disk{MKDEV(8, 0)};
    // Only needed while mounting: the superblock stays tied to the disk after the field is
    // cleared, as the lookups below show.
    calls.bdev = disk.bdev;
    context ctx(&nodev_ops);
    mounted m;
    ASSERT_EQ(mount(ctx, &m), 0);
    calls.bdev = nullptr;

    superblock* sb = get_super(disk.bdev);
    ASSERT_EQ(sb, m.sb());
    EXPECT_EQ(sb->s_count, 2);  // the lookup's passive reference
    EXPECT_TRUE(rwsem_is_locked(&sb->s_umount));
    drop_super(sb);
    EXPECT_EQ(sb->s_count, 1);
    EXPECT_FALSE(rwsem_is_locked(&sb->s_umount));

    EXPECT_EQ(get_super_thawed(disk.bdev), m.sb());
    drop_super(m.sb());
    // The exclusive form has its own release function, because it holds the umount lock for
    // writing rather than reading. Nothing is frozen here, so neither thawed lookup has to wait.
    EXPECT_EQ(get_super_exclusive_thawed(disk.bdev), m.sb());
    drop_super_exclusive(m.sb());

    // This lookup returns an active reference with the lock already released, so
    // deactivate_super() gives it back instead of drop_super().
    superblock* active = get_active_super_bdev(disk.bdev);
    ASSERT_EQ(active, m.sb());
    EXPECT_EQ(atomic_read(&active->s_active), 2);
    EXPECT_FALSE(rwsem_is_locked(&active->s_umount));
    deactivate_super(active);

    EXPECT_EQ(user_get_super(m.sb()->s_dev), m.sb());
    drop_super(m.sb());

    // Misses return null rather than an error pointer. Minor 0xfffff is the last anonymous number,
    // and the lowest free ones are handed out first, so no superblock here has it.
    test_bdev other{MKDEV(8, 32)};
    EXPECT_EQ(get_super(other.bdev), nullptr);
    EXPECT_EQ(get_super(nullptr), nullptr);
    EXPECT_EQ(get_active_super_bdev(other.bdev), nullptr);
    EXPECT_EQ(user_get_super(MKDEV(0, 0xfffff)), nullptr);
    unmount(&m);
}

// Gives each test one writable superblock on a disk. Tests that change its flags put them back
// before the teardown unmounts it.
struct Reconfigure : SuperTest {
    mounted m;
    test_bdev disk{MKDEV(8, 0)};
    void SetUp() override
    {
        SuperTest::SetUp();
        calls.bdev = disk.bdev;
        context ctx(&nodev_ops);
        ASSERT_EQ(mount(ctx, &m), 0);
    }
    void TearDown() override
    {
        unmount(&m);
        SuperTest::TearDown();
    }
    int reconfigure(u32 flags, u32 mask)
    {
        context rc(&nodev_ops);
        // The root is only borrowed from the mount. It is taken out again before the context goes
        // out of scope, so the mount keeps its reference.
        rc.fc.root = m.root;
        rc.fc.sb_flags = flags;
        rc.fc.sb_flags_mask = mask;
        // reconfigure_superblock() runs with the umount lock held for writing by its caller.
        down_write(&m.sb()->s_umount);
        int err = reconfigure_superblock(&rc.fc);
        up_write(&m.sb()->s_umount);
        rc.fc.root = nullptr;
        return err;
    }
};

TEST_F(Reconfigure, OnlyTheRemountableFlagsChangeAndAFailureChangesNothing)
{
    const u32 start = m.sb()->s_flags;
    // Flags outside the mask are ignored, so SB_NOEXEC in the third row changes nothing. A mask
    // with a flag that cannot be remounted is refused before the file system is asked, hence 0
    // reconfigures. With SB_FORCE the file system's error is logged and overridden, and the result
    // is 0.
    const struct {
        const char* what;
        u32 flags, mask;
        int fs_error;
        int result;
        u32 set, cleared;  // relative to the flags before
        int reconfigures;
    } cases[] = {
        {"outside the mask", SB_NOSUID, SB_NOSUID, 0, -EINVAL, 0, 0, 0},
        {"read-only", SB_RDONLY, SB_RDONLY, 0, 0, SB_RDONLY, 0, 1},
        {"synchronous, rest kept", SB_SYNCHRONOUS | SB_NOEXEC, SB_SYNCHRONOUS, 0, 0, SB_SYNCHRONOUS, 0, 1},
        {"file system refuses", 0, SB_RDONLY, -EIO, -EIO, 0, 0, 1},
        {"forced, file system refuses", SB_RDONLY | SB_FORCE, SB_RDONLY, -EIO, 0, SB_RDONLY, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row starts from the same flags, whatever the row before it left set.
        m.sb()->s_flags = start;
        calls.reconfigures = 0;
        calls.reconfigure_error = c.fs_error;
        log.clear();
        EXPECT_EQ(reconfigure(c.flags, c.mask), c.result);
        EXPECT_EQ(m.sb()->s_flags, (start | c.set) & ~c.cleared);
        EXPECT_EQ(calls.reconfigures, c.reconfigures);
        // The marker is set only while a remount is under way; it must be back to 0 after a
        // failure too.
        EXPECT_EQ(m.sb()->s_readonly_remount, 0);
        // The 5 is EIO. Only the forced row may log this, as the unforced one returns the error to
        // its caller.
        EXPECT_EQ(log.find("forced remount of a supertest fs returned -5") != std::string::npos,
                  (c.flags & SB_FORCE) && c.fs_error);
    }
    m.sb()->s_flags = start;
}

// A pin on the superblock, as a mount's accounting file would hold one.
struct counted_pin {
    mount_pin pin;
    int kills = 0;
    static void kill(mount_pin* p)
    {
        // The callback receives only the embedded pin and gets back to the counter around it.
        container_of(p, &counted_pin::pin)->kills++;
        // Takes the pin off the superblock's list; the test below checks that the list ends up
        // empty.
        pin_remove(p);
    }
};

TEST_F(Reconfigure, AReadOnlyRemountKillsThePinsFirst)
{
    counted_pin held;
    init_mount_pin(&held.pin, counted_pin::kill);
    // Linked by hand into the superblock's list. The pin lives on the stack, so it has to be off
    // that list before the test returns.
    hlist_push_front(&held.pin.s_list, &m.sb()->s_pins);
    // A switch that keeps the superblock writable leaves its pins alone.
    EXPECT_EQ(reconfigure(SB_SYNCHRONOUS, SB_SYNCHRONOUS), 0);
    EXPECT_EQ(held.kills, 0);
    EXPECT_EQ(reconfigure(SB_RDONLY, SB_RDONLY), 0);
    EXPECT_EQ(held.kills, 1);
    EXPECT_TRUE(hlist_is_empty(&m.sb()->s_pins));
    EXPECT_TRUE(m.sb()->s_flags & SB_RDONLY);
    EXPECT_EQ(calls.reconfigures, 2);
    m.sb()->s_flags &= ~(SB_RDONLY | SB_SYNCHRONOUS);
}

TEST_F(Reconfigure, SwitchingToReadWriteOnAReadOnlyDeviceIsRefused)
{
    // Set directly, since the fixture mounts the superblock writable.
    m.sb()->s_flags |= SB_RDONLY;
    disk_part read_only = {};
    // A policy other than 0 makes the device read-only; setting it back to 0 below lets the same
    // switch succeed.
    read_only.policy = 1;
    disk.bdev->bd_part_rec = &read_only;
    // The refusal comes before the file system is called, so the reconfigure count stays 0.
    EXPECT_EQ(reconfigure(0, SB_RDONLY), -EACCES);
    EXPECT_TRUE(m.sb()->s_flags & SB_RDONLY);
    EXPECT_EQ(calls.reconfigures, 0);
    // Staying read-only is fine.
    EXPECT_EQ(reconfigure(SB_RDONLY, SB_RDONLY), 0);
    read_only.policy = 0;
    EXPECT_EQ(reconfigure(0, SB_RDONLY), 0);
    EXPECT_FALSE(m.sb()->s_flags & SB_RDONLY);
}

}  // namespace
}  // namespace varnu::super_test

namespace varnu::super_test {
namespace {

using Emergency = SuperTest;

// Three cases: writable on a device, already read-only on a device, and writable without a device.
// Only the first may be remounted.
TEST_F(Emergency, RemountMakesWritableDeviceSuperblocksReadOnlyAndSkipsTheRest)
{
    test_bdev disk{MKDEV(8, 0)}, ro_disk{MKDEV(8, 16)};
    mounted on_disk, on_ro_disk, no_disk;
    calls.bdev = disk.bdev;
    context c1(&nodev_ops);
    ASSERT_EQ(mount(c1, &on_disk), 0);
    calls.bdev = ro_disk.bdev;
    context c2(&nodev_ops, &test_type, nullptr, SB_RDONLY);
    ASSERT_EQ(mount(c2, &on_ro_disk), 0);
    calls.bdev = nullptr;
    context c3(&nodev_ops);
    ASSERT_EQ(mount(c3, &no_disk), 0);

    schedule_emergency_remount();
    EXPECT_FALSE(capture->has("Emergency Remount complete\n"));  // it runs as work
    workqueue_host_run_pending();
    EXPECT_TRUE(capture->has("Emergency Remount complete\n"));
    EXPECT_EQ(calls.remounts, 1);  // only the writable superblock on a device
    EXPECT_TRUE(on_disk.sb()->s_flags & SB_RDONLY);
    EXPECT_FALSE(no_disk.sb()->s_flags & SB_RDONLY);
    // The walk takes references as it goes; both counts back at 1 show that it returned them on
    // the skipped superblocks as well.
    for (mounted* m : {&on_disk, &on_ro_disk, &no_disk}) {
        EXPECT_EQ(atomic_read(&m->sb()->s_active), 1);
        EXPECT_EQ(m->sb()->s_count, 1);
        unmount(m);
    }
}

// A freeze holds an extra active reference, so a count of 1 afterwards shows that the thaw
// released it. The single unfreeze_fs call shows that the file system was not called for the
// superblock that was never frozen.
TEST_F(Emergency, ThawUnfreezesEveryFrozenSuperblock)
{
    context c1(&nodev_ops), c2(&nodev_ops);
    mounted frozen, thawed;
    ASSERT_EQ(mount(c1, &frozen), 0);
    ASSERT_EQ(mount(c2, &thawed), 0);
    ASSERT_EQ(freeze_super(frozen.sb()), 0);

    schedule_emergency_thaw();
    workqueue_host_run_pending();
    EXPECT_TRUE(capture->has("Emergency Thaw complete\n"));
    EXPECT_EQ(frozen.sb()->s_writers.frozen, SB_UNFROZEN);
    EXPECT_EQ(calls.unfreeze_fs, 1);
    for (mounted* m : {&frozen, &thawed}) {
        EXPECT_EQ(atomic_read(&m->sb()->s_active), 1);
        EXPECT_FALSE(rwsem_is_locked(&m->sb()->s_umount));
        unmount(m);
    }
}

}  // namespace
}  // namespace varnu::super_test
