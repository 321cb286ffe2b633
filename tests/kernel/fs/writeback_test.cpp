// Writeback on the running kernel, with the real flusher on the real workqueues: run alone
// ("ktest.writeback") under the emulator's counted-instruction clock, where the 30 s expiry
// and the 5 s interval are virtual time. A dirty inode waits dirty_expire_centisecs before
// the flusher ("flush-<device>") takes it, and the flusher comes back every
// dirty_writeback_centisecs; the sync calls, through their table slots, write and wait as
// they promise over a medium that takes a while to finish each write; a write error reaches
// each opener's fsync once; remounting read-only and freezing leave nothing dirty; SysRq 's'
// queues the emergency sync with interrupts disabled; writing "dirtytime_expire_seconds"
// kicks time-only dirt at once. Every wait is bounded.
#include "wbtest_mount.h"

#include <asm/syscall.h>
#include <uapi/varnu/fs.h>
#include <varnu/backing-dev.h>
#include <varnu/dirty_limits.h>
#include <varnu/fs_context.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/pagemap.h>
#include <varnu/sysrq.h>
#include <varnu/timer.h>
#include <varnu/writeback.h>
#include <varnu/xarray.h>

namespace varnu::ktest {

namespace {

constexpr unsigned long POLL = HZ / 10;

// Sleeps in POLL steps until `done` holds or `limit` ticks have passed: the tick it held at
// (0 when it never did).
template <typename Cond>
unsigned long wait_until(Cond done, unsigned long limit)
{
    unsigned long start = jiffies;
    while (!done()) {
        if (time_after(jiffies, start + limit))
            return 0;
        (void)schedule_timeout_uninterruptible(long(POLL));
    }
    return jiffies;
}

long slot(unsigned nr, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
    return syscall_table.entry[nr](a0, a1, a2, a3, a4, a5);
}

constexpr unsigned NR_SYNC = 36, NR_FSYNC = 118, NR_FDATASYNC = 148, NR_SYNC_FILE_RANGE2 = 308, NR_SYNCFS = 348;

bool under_writeback(filp* f)
{
    return xa_marked(&f->f_inode->i_mapping->i_pages, PAGECACHE_TAG_WRITEBACK);
}

bool clean(filp* f)
{
    inode* ino = f->f_inode;
    return !(ino->i_state & I_DIRTY_ALL) && !under_writeback(f) && list_empty(&ino->i_io_list);
}

void the_flusher_takes_expired_inodes_every_interval()
{
    wbtest_mount m("ktwbage");
    if (!KTEST_EXPECT(m.ok))
        return;
    // A share of the dirty threshold of its own ("min_ratio"): a device's share follows the
    // writes it completed lately, and with a share of nothing any dirty page of it would be
    // over its background threshold, which the flusher writes at once.
    KTEST_EXPECT(bdi_set_min_ratio(m.sb->s_bdi, 50) == 0);
    filp* a = m.open("a");
    filp* b = m.open("b");
    if (!KTEST_EXPECT(a && b))
        return;
    const unsigned long t0 = jiffies;
    KTEST_EXPECT(m.dirty_page(a, 0));
    // The periodic passes, seen by the tick each one records.
    bdi_writeback* wb = &m.sb->s_bdi->wb;
    unsigned long passes[16];
    unsigned n = 0;
    unsigned long seen = wb->last_old_flush;
    auto watch_passes = [&] {
        if (wb->last_old_flush != seen && n < 16)
            passes[n++] = seen = wb->last_old_flush;
    };
    (void)wait_until([&] {
        watch_passes();
        return time_after_eq(jiffies, t0 + 12 * HZ);
    }, 13 * HZ);
    const unsigned long tb_dirtied = jiffies;
    KTEST_EXPECT(m.dirty_page(b, 0));
    unsigned long ta = wait_until([&] {
        watch_passes();
        return m.on_medium(a, 0) == 'w';
    }, 40 * HZ);
    unsigned long tb = wait_until([&] { return m.on_medium(b, 0) == 'w'; }, 40 * HZ);
    KTEST_EXPECT(ta && tb);
    printk(KERN_INFO "ktest: written %lu and %lu ticks after their dirtying\n", ta - t0, tb - tb_dirtied);
    // Not before dirty_expire_centisecs, then at the next pass; the timer wheel may round an
    // interval's timer up by its granularity at that distance (64 ticks).
    constexpr unsigned long SLACK = 64 + 2 * POLL;
    KTEST_EXPECT(ta - t0 >= 30 * HZ && ta - t0 <= 35 * HZ + SLACK);
    KTEST_EXPECT(tb - tb_dirtied >= 30 * HZ && tb - tb_dirtied <= 35 * HZ + SLACK);
    // While dirty inodes wait, the flusher comes every dirty_writeback_centisecs.
    KTEST_EXPECT(n >= 5);
    for (unsigned i = 1; i < n; i++) {
        unsigned long gap = passes[i] - passes[i - 1];
        KTEST_EXPECT(gap >= 5 * HZ && gap <= 5 * HZ + SLACK);
        if (gap < 5 * HZ || gap > 5 * HZ + SLACK)
            printk(KERN_ERR "ktest: periodic passes %lu ticks apart\n", gap);
    }
    char want[40];
    snprintf(want, sizeof(want), "+flush-%s", bdi_dev_name(m.sb->s_bdi));
    KTEST_EXPECT(strstr(m.fs->worker, want) != nullptr);
    if (strstr(m.fs->worker, want) == nullptr)
        printk(KERN_ERR "ktest: the pages were written by \"%s\"\n", m.fs->worker);
    KTEST_EXPECT(bdi_set_min_ratio(m.sb->s_bdi, 0) == 0);
    fput(a);
    fput(b);
}

void the_sync_calls_write_and_wait_as_they_promise()
{
    wbtest_mount m("ktwbsync");
    if (!KTEST_EXPECT(m.ok))
        return;
    int fd = -1;
    filp* f = m.open("f", &fd);
    if (!KTEST_EXPECT(f && fd >= 0))
        return;
    // The medium finishes each write a while after it took it.
    constexpr unsigned long DELAY = HZ / 2;
    m.fs->knobs.delay = DELAY;

    // fsync writes everything and comes back when the medium has finished.
    KTEST_EXPECT(m.dirty_page(f, 0) && m.dirty_page(f, 1));
    unsigned long t = jiffies;
    KTEST_EXPECT(slot(NR_FSYNC, fd) == 0);
    KTEST_EXPECT(jiffies - t >= DELAY);
    KTEST_EXPECT(m.on_medium(f, 1) == 'w' && clean(f));

    // fdatasync leaves lazily kept times; fsync writes them.
    int metas = atomic_read(&wbtest::file_of(f->f_inode)->meta_writes);
    __mark_inode_dirty(f->f_inode, int(I_DIRTY_TIME));
    KTEST_EXPECT(slot(NR_FDATASYNC, fd) == 0);
    KTEST_EXPECT(atomic_read(&wbtest::file_of(f->f_inode)->meta_writes) == metas);
    KTEST_EXPECT(slot(NR_FSYNC, fd) == 0);
    KTEST_EXPECT(atomic_read(&wbtest::file_of(f->f_inode)->meta_writes) == metas + 1);

    // sync_file_range2 (fd, flags, offset and length as register pairs): writing alone
    // comes back with the page still under writeback; waiting after waits for it.
    KTEST_EXPECT(m.dirty_page(f, 2, 'r'));
    t = jiffies;
    KTEST_EXPECT(slot(NR_SYNC_FILE_RANGE2, fd, SYNC_RANGE_WRITE, 0, 2 * 4096, 0, 4096) == 0);
    KTEST_EXPECT(jiffies - t < DELAY && under_writeback(f));
    KTEST_EXPECT(slot(NR_SYNC_FILE_RANGE2, fd, SYNC_RANGE_WAIT_AFTER, 0, 2 * 4096, 0, 4096) == 0);
    KTEST_EXPECT(!under_writeback(f) && m.on_medium(f, 2) == 'r');
    KTEST_EXPECT(slot(NR_SYNC_FILE_RANGE2, fd, 0x8, 0, 0, 0, 0) == -EINVAL);

    // syncfs and sync: everything written and waited for, the file system's sync_fs asked.
    const unsigned nrs[] = {NR_SYNCFS, NR_SYNC};
    for (unsigned nr : nrs) {
        int syncs = atomic_read(&m.fs->counts.sync_fs_wait);
        KTEST_EXPECT(m.dirty_page(f, 3, char('a' + nr % 26)));
        t = jiffies;
        KTEST_EXPECT(slot(nr, fd) == 0);
        KTEST_EXPECT(jiffies - t >= DELAY);
        KTEST_EXPECT(m.on_medium(f, 3) == 'a' + int(nr % 26) && clean(f));
        KTEST_EXPECT(atomic_read(&m.fs->counts.sync_fs_wait) == syncs + 1);
    }
    KTEST_EXPECT(slot(NR_FSYNC, 1000) == -EBADF);
    m.fs->knobs.delay = 0;
    fput(f);
}

void a_write_error_reaches_each_opener_once()
{
    wbtest_mount m("ktwberr");
    if (!KTEST_EXPECT(m.ok))
        return;
    filp* a = m.open("f");
    filp* b = m.open("f");
    if (!KTEST_EXPECT(a && b))
        return;
    m.fs->knobs.fail_error = -EIO;
    m.fs->knobs.fail_count = 1;
    KTEST_EXPECT(m.dirty_page(a, 0));
    // The flusher meets the error, with nobody waiting for it.
    wakeup_all_flushers(CAUSE_RECLAIM);
    KTEST_EXPECT(wait_until([&] { return atomic_read(&m.fs->counts.pages_failed) == 1; }, 5 * HZ));
    KTEST_EXPECT(vfs_fsync(a, 0) == -EIO);
    KTEST_EXPECT(vfs_fsync(b, 0) == -EIO);
    KTEST_EXPECT(vfs_fsync(a, 0) == 0);
    KTEST_EXPECT(vfs_fsync(b, 0) == 0);
    KTEST_EXPECT(m.on_medium(a, 0) == 'w');
    fput(a);
    fput(b);
}

void remount_read_only_and_freeze_leave_nothing_dirty()
{
    wbtest_mount m("ktwbro");
    if (!KTEST_EXPECT(m.ok))
        return;
    for (int freeze = 0; freeze < 2; freeze++) {
        filp* f = m.open(freeze ? "frozen" : "remounted");
        if (!KTEST_EXPECT(f))
            return;
        inode* ino = f->f_inode;
        ihold(ino);
        KTEST_EXPECT(m.dirty_page(f, 0) && m.dirty_page(f, 5));
        // An open writer would keep the superblock from going read-only.
        (void)filp_close(f, nullptr);
        flush_delayed_fput();
        if (freeze) {
            KTEST_EXPECT(freeze_super(m.sb) == 0);
        } else {
            down_write(&m.sb->s_umount);
            fs_context* fc = fs_context_for_reconfigure(m.sb->s_root, SB_RDONLY, SB_RDONLY);
            KTEST_EXPECT(!IS_ERR(fc) && reconfigure_superblock(fc) == 0);
            if (!IS_ERR(fc))
                put_fs_context(fc);
            up_write(&m.sb->s_umount);
        }
        KTEST_EXPECT(!(ino->i_state & I_DIRTY_ALL) && list_empty(&ino->i_io_list));
        KTEST_EXPECT(!xa_marked(&ino->i_mapping->i_pages, PAGECACHE_TAG_DIRTY));
        KTEST_EXPECT(!xa_marked(&ino->i_mapping->i_pages, PAGECACHE_TAG_WRITEBACK));
        KTEST_EXPECT(wbtest::stored(ino, 5) && wbtest::stored(ino, 5)[0] == 'w');
        if (freeze) {
            KTEST_EXPECT(thaw_super(m.sb) == 0);
        } else {
            down_write(&m.sb->s_umount);
            fs_context* fc = fs_context_for_reconfigure(m.sb->s_root, 0, SB_RDONLY);
            KTEST_EXPECT(!IS_ERR(fc) && reconfigure_superblock(fc) == 0);
            if (!IS_ERR(fc))
                put_fs_context(fc);
            up_write(&m.sb->s_umount);
        }
        iput(ino);
    }
}

void sysrq_s_queues_the_emergency_sync_with_interrupts_disabled()
{
    wbtest_mount m("ktwbsysrq");
    if (!KTEST_EXPECT(m.ok))
        return;
    filp* f = m.open("f");
    if (!KTEST_EXPECT(f))
        return;
    KTEST_EXPECT(m.dirty_page(f, 0, 'e'));
    const int saved_mask = sysrq_mask;
    sysrq_mask = SYSRQ_ENABLE_SYNC;
    unsigned long switches = current->voluntary_switches + current->involuntary_switches;
    local_irq_disable();
    handle_sysrq('s');
    bool still_off = irqs_disabled();
    local_irq_enable();
    sysrq_mask = saved_mask;
    KTEST_EXPECT(still_off);
    KTEST_EXPECT(current->voluntary_switches + current->involuntary_switches == switches);
    // The console shows "Emergency Sync complete" once the worker has run it.
    KTEST_EXPECT(wait_until([&] { return m.on_medium(f, 0) == 'e'; }, 5 * HZ));
    fput(f);
}

void writing_dirtytime_expire_seconds_kicks_time_only_dirt()
{
    wbtest_mount m("ktwbtime");
    if (!KTEST_EXPECT(m.ok))
        return;
    KTEST_EXPECT(make_dir("/ktwbproc") == 0);
    path dir;
    if (!KTEST_EXPECT(kern_path("/ktwbproc", WALK_DIRECTORY, &dir) == 0))
        return;
    KTEST_EXPECT(mount_from_user_strings("proc", &dir, "proc", 0, nullptr) == 0);
    path_put(&dir);
    char text[16];
    KTEST_EXPECT(read_file("/ktwbproc/sys/vm/dirtytime_expire_seconds", text, sizeof(text)) > 0 &&
                 !strcmp(text, "43200\n"));

    filp* f = m.open("f");
    if (KTEST_EXPECT(f)) {
        wbtest::file_record* r = wbtest::file_of(f->f_inode);
        __mark_inode_dirty(f->f_inode, int(I_DIRTY_TIME));
        // Past an interval since the device's last periodic pass, so that the kick finds one
        // due.
        (void)schedule_timeout_uninterruptible(long(6 * HZ));
        KTEST_EXPECT(atomic_read(&r->meta_writes) == 0);
        KTEST_EXPECT(write_file("/ktwbproc/sys/vm/dirtytime_expire_seconds", "1") == 1);
        KTEST_EXPECT(wait_until([&] { return atomic_read(&r->meta_writes) == 1; }, 2 * HZ));
        KTEST_EXPECT(write_file("/ktwbproc/sys/vm/dirtytime_expire_seconds", "43200") == 5);
        fput(f);
    }
    flush_delayed_fput();
    path mp;
    if (KTEST_EXPECT(kern_path("/ktwbproc", WALK_DIRECTORY, &mp) == 0))
        KTEST_EXPECT(mount_umount_path(&mp, 0) == 0);
    KTEST_EXPECT(remove_top_dir("ktwbproc") == 0);
}

}  // namespace

extern const test_case writeback_cases[] = {
    {"writeback: the flusher takes inodes older than the expiry, every interval, as flush-<device>",
     the_flusher_takes_expired_inodes_every_interval},
    {"writeback: sync, fsync, fdatasync, sync_file_range2 and syncfs write and wait as they promise",
     the_sync_calls_write_and_wait_as_they_promise},
    {"writeback: a write error reaches each opener's fsync once", a_write_error_reaches_each_opener_once},
    {"writeback: remount read-only and freeze leave nothing dirty", remount_read_only_and_freeze_leave_nothing_dirty},
    {"writeback: SysRq s queues the emergency sync with interrupts disabled",
     sysrq_s_queues_the_emergency_sync_with_interrupts_disabled},
    {"writeback: writing dirtytime_expire_seconds kicks time-only dirt at once",
     writing_dirtytime_expire_seconds_kicks_time_only_dirt},
};
extern const unsigned writeback_case_count = sizeof(writeback_cases) / sizeof(writeback_cases[0]);

}  // namespace varnu::ktest
