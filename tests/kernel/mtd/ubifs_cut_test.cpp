// UBIFS power-cut emulation on the emulated e500: a simulated NAND chip of the case's own is
// attached as a UBI device with an empty volume, which the first mount fills with the default
// file system. A file is synced, then with "tst_recovery" on files are written and synced
// until an emulated cut tears a write and the file system refuses the rest. The next mount,
// in the same boot and with the general, index and whole-file-system checks on, recovers;
// the synced file reads back and new work is taken; neither unmount reports a broken
// assertion (a commit the cut broke part-way leaves its list to the unmount). A few cuts, each
// its own draw.
#include "../klog.h"
#include "../ktest.h"

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/mtd/mtd.h>
#include <varnu/mtd/ubi.h>
#include <varnu/mutex.h>
#include <varnu/namei.h>
#include <varnu/pagemap.h>
#include <varnu/prandom.h>
#include <varnu/read_write.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/task_work.h>
#include <varnu/timer.h>
#include <varnu/writeback.h>

#include "../../../drivers/mtd/ubi/ubi.h"
#include "../../../fs/ubifs/debug.h"
#include "../../../fs/ubifs/journal.h"
#include "../../../fs/ubifs/super.h"
#include "../../../fs/ubifs/ubifs.h"
#include "flash_devices.h"

namespace varnu::ktest {

int make_volume(ubi_device* ubi, const char* name, int lebs);

namespace {

// An MTD number no registered device takes (the UBI cases use 60).
constexpr int CUT_MTD_INDEX = 61;
constexpr int CUT_LEBS = 24;
constexpr int SYNCED_LEN = 10000;

u8 synced_byte(int i) { return u8(i * 7 + (i >> 8)); }

void settle_unmounts()
{
    task_work_run_all();
    msleep(20);
}

// Creates `name` in the root (unless it is there) and writes `len` bytes of synced_byte
// through it from its start, then fsync: 0, or the first error.
int write_synced_err(mount_public* m, const char* name, int len)
{
    dentry* root = m->mnt_root;
    inode_lock(root->d_inode);
    dentry* d = lookup_one_len(name, root, strlen(name));
    int err = IS_ERR(d) ? int(PTR_ERR(d)) : 0;
    if (!err && !d->d_inode)
        err = vfs_create(root->d_inode, d, S_IFREG | 0644, true);
    inode_unlock(root->d_inode);
    if (IS_ERR(d))
        return err;
    u8* buf = err ? nullptr : static_cast<u8*>(kmalloc(size_t(len), GFP_KERNEL));
    if (!err && !buf)
        err = -ENOMEM;
    if (!err) {
        path p = {m, d};
        filp* f = dentry_open(&p, O_WRONLY, current_cred());
        if (IS_ERR(f)) {
            err = int(PTR_ERR(f));
        } else {
            for (int i = 0; i < len; i++)
                buf[i] = synced_byte(i);
            s64 pos = 0;
            ssize_t n = kernel_write(f, buf, size_t(len), &pos);
            err = n < 0 ? int(n) : n != ssize_t(len) ? -EIO : vfs_fsync(f, 0);
            (void)filp_close(f, nullptr);
        }
    }
    kfree(buf);
    dput(d);
    return err;
}

bool write_synced(mount_public* m, const char* name, int len) { return write_synced_err(m, name, len) == 0; }

// The file `name` holds exactly `len` bytes of synced_byte.
bool reads_back(mount_public* m, const char* name, int len)
{
    dentry* root = m->mnt_root;
    inode_lock(root->d_inode);
    dentry* d = lookup_one_len(name, root, strlen(name));
    inode_unlock(root->d_inode);
    if (IS_ERR(d))
        return false;
    bool ok = d->d_inode && d->d_inode->i_size == len;
    for (int at = 0; ok && at < len; at += int(PAGE_SIZE)) {
        page* pg = read_cache_page(d->d_inode->i_mapping, static_cast<unsigned long>(at) / PAGE_SIZE, nullptr, nullptr);
        ok = !IS_ERR(pg);
        if (!ok)
            break;
        const u8* bytes = static_cast<const u8*>(page_address(pg));
        for (int i = 0; ok && i < int(PAGE_SIZE) && at + i < len; i++)
            ok = bytes[i] == synced_byte(at + i);
        put_page(pg);
    }
    dput(d);
    return ok;
}

int make_volume_on(int ubi_num, const char* name, int lebs)
{
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    int vol_id = make_volume(ubi, name, lebs);
    ubi_device_put(ubi);
    return vol_id;
}

}  // namespace

void ubifs_emulated_power_cuts_then_recovering_mounts()
{
    int err;
    test::sim_nand_device* s = test::sim_nand_scan("ubifscut", &err);
    if (!KTEST_EXPECT(s != nullptr))
        return;
    mtd_device* mtd = nand_to_mtd(&s->chip);
    mtd->index = CUT_MTD_INDEX;
    int num = -1;
    if (KTEST_EXPECT(!__get_mtd_device(mtd))) {
        mutex_guard g(&ubi_table_mutex);
        num = ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, 0, 0);
        if (num < 0)
            __put_mtd_device(mtd);
    }
    if (!KTEST_EXPECT(num >= 0) || !KTEST_EXPECT(make_volume_on(num, "cut", CUT_LEBS) >= 0)) {
        if (num >= 0) {
            mutex_guard g(&ubi_table_mutex);
            (void)ubi_detach_mtd_dev(num, 1);
        }
        test::sim_nand_free(s);
        return;
    }
    char source[16];
    (void)snprintf(source, sizeof(source), "ubi%d:cut", num);
    const u8 saved_globals = ubifs_debug_globals;

    static const u32 seeds[] = {11, 12, 13};
    for (u32 seed : seeds) {
        const u64 round_start = log_mark();
        mount_public* m = vfs_kern_mount(&ubifs_fs_type, 0, source, nullptr);
        if (!KTEST_EXPECT(!IS_ERR(m)))
            break;
        KTEST_EXPECT(write_synced(m, "synced", SYNCED_LEN));
        auto* fs = static_cast<ubifs_fs*>(m->mnt_root->d_sb->s_fs_info);
        // No delay drawn: the cut may come at any write, map, unmap or change.
        prandom_seed(seed);
        fs->dbg->power_cut_calls = 1;
        fs->dbg->chk_flags |= UBIFS_TST_RCVRY;
        // Twenty files rewritten in turn with a commit every eighth write: the master, log,
        // LPT and index writes of commits are the ones cut most often.
        char name[8] = "more00";
        bool cut = false;
        for (int i = 0; i < 4000 && !cut; i++) {
            name[4] = char('0' + i % 20 / 10);
            name[5] = char('0' + i % 10);
            int werr = write_synced_err(m, name, 3000 + 997 * (i % 7));
            if (!werr && i % 8 == 7)
                werr = ubifs_commit_now(fs);
            cut = dbg_is_power_cut(fs);
            if (werr && !cut) {
                printk(KERN_ERR "ubifs cut case: writing %s failed with %d before any cut\n", name, werr);
                break;
            }
        }
        KTEST_EXPECT(dbg_is_power_cut(fs));
        kern_unmount(m);
        settle_unmounts();
        KTEST_EXPECT(!logged_since(round_start, "UBIFS assert failed"));

        // The power comes back: the recovering mount runs with the checks on.
        ubifs_debug_globals = UBIFS_CHK_GENERAL | UBIFS_CHK_INDEX | UBIFS_CHK_FS;
        m = vfs_kern_mount(&ubifs_fs_type, 0, source, nullptr);
        ubifs_debug_globals = saved_globals;
        if (!KTEST_EXPECT(!IS_ERR(m)))
            break;
        fs = static_cast<ubifs_fs*>(m->mnt_root->d_sb->s_fs_info);
        KTEST_EXPECT(!fs->ro_error);
        KTEST_EXPECT(reads_back(m, "synced", SYNCED_LEN));
        KTEST_EXPECT(write_synced(m, "after", 5000));
        KTEST_EXPECT(reads_back(m, "after", 5000));
        kern_unmount(m);
        settle_unmounts();
        KTEST_EXPECT(!logged_since(round_start, "UBIFS assert failed"));
    }
    ubifs_debug_globals = saved_globals;
    {
        mutex_guard g(&ubi_table_mutex);
        KTEST_EXPECT(ubi_detach_mtd_dev(num, 0) == 0);
    }
    test::sim_nand_free(s);
}

extern const test_case ubifs_cases[] = {
    {"ubifs_emulated_power_cuts_then_recovering_mounts", ubifs_emulated_power_cuts_then_recovering_mounts},
};
extern const unsigned ubifs_case_count = ARRAY_SIZE(ubifs_cases);

}  // namespace varnu::ktest
