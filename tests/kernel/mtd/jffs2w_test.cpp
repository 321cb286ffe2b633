// The in-image read-write JFFS2 case of the flash suite: "rootfs_data" on the RAM flash is
// erased whole and mounted read-write (the collector thread starts and the erased blocks
// wait for it), a file is created and written through the VFS, the file system unmounted
// (the thread stops) and mounted again, and the file and its extended attributes read back;
// the partition is left erased as it was found. A second case cuts the power of a simulated
// NAND chip of its own at a few programs and erases after a file was synced: the chip comes
// back, the file system mounts again in the same boot, the synced file reads back and a file
// removed (the directory synced) before the cut stays removed.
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
#include <varnu/mm_types.h>
#include <varnu/mount.h>
#include <varnu/mtd/mtd.h>
#include <varnu/namei.h>
#include <varnu/pagemap.h>
#include <varnu/task_work.h>
#include <varnu/timer.h>
#include <varnu/read_write.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/writeback.h>
#include <varnu/xattr.h>

#include "../../../fs/jffs2/nodelist.h"
#include "flash_devices.h"

namespace varnu::ktest {

namespace {

constexpr char NAME[] = "written";
constexpr char TEXT[] = "a file written on a read-write jffs2 mount, read after a remount\n";

dentry* lookup_in(dentry* dir, const char* name)
{
    inode_lock(dir->d_inode);
    dentry* d = lookup_one_len(name, dir, strlen(name));
    inode_unlock(dir->d_inode);
    return d;
}

void write_the_file(mount_public* m)
{
    dentry* root = m->mnt_root;
    inode_lock(root->d_inode);
    dentry* d = lookup_one_len(NAME, root, sizeof(NAME) - 1);
    if (KTEST_EXPECT(!IS_ERR(d))) {
        KTEST_EXPECT(vfs_create(root->d_inode, d, S_IFREG | 0644, true) == 0);
    }
    inode_unlock(root->d_inode);
    if (IS_ERR(d) || !d->d_inode) {
        if (!IS_ERR(d))
            dput(d);
        return;
    }
    path p = {m, d};
    filp* f = dentry_open(&p, O_WRONLY, current_cred());
    if (KTEST_EXPECT(!IS_ERR(f))) {
        s64 pos = 0;
        KTEST_EXPECT(kernel_write(f, TEXT, sizeof(TEXT) - 1, &pos) == ssize_t(sizeof(TEXT) - 1));
        KTEST_EXPECT(vfs_fsync(f, 0) == 0);
        (void)filp_close(f, nullptr);
    }
    // Attributes in both name spaces; what the node fields cannot hold is refused.
    KTEST_EXPECT(vfs_setxattr(d, "user.colour", "blue", 4, 0) == 0);
    KTEST_EXPECT(vfs_setxattr(d, "trusted.level", "7", 1, 0) == 0);
    KTEST_EXPECT(vfs_setxattr(d, "user.colour", "red", 3, XATTR_CREATE) == -EEXIST);
    KTEST_EXPECT(vfs_setxattr(d, "user.gone", "x", 1, 0) == 0);
    KTEST_EXPECT(vfs_removexattr(d, "user.gone") == 0);
    KTEST_EXPECT(vfs_removexattr(d, "user.gone") == -ENODATA);
    char* big = static_cast<char*>(kzalloc(65536, GFP_KERNEL));
    if (KTEST_EXPECT(big != nullptr)) {
        KTEST_EXPECT(vfs_setxattr(d, "user.big", big, 65536, 0) == -E2BIG);
        memset(big, 'n', 5);
        memcpy(big, "user.", 5);
        memset(big + 5, 'n', 256);
        KTEST_EXPECT(vfs_setxattr(d, big, "v", 1, 0) == -ERANGE);
        kfree(big);
    }
    dput(d);
}

void read_the_file(mount_public* m)
{
    dentry* d = lookup_in(m->mnt_root, NAME);
    if (!KTEST_EXPECT(!IS_ERR(d) && d->d_inode)) {
        if (!IS_ERR(d))
            dput(d);
        return;
    }
    inode* i = d->d_inode;
    KTEST_EXPECT(i->i_size == s64(sizeof(TEXT) - 1));
    page* pg = read_cache_page(i->i_mapping, 0, nullptr, nullptr);
    if (KTEST_EXPECT(!IS_ERR(pg))) {
        KTEST_EXPECT(!memcmp(page_address(pg), TEXT, sizeof(TEXT) - 1));
        put_page(pg);
    }
    char value[8] = {};
    KTEST_EXPECT(vfs_getxattr(d, "user.colour", value, sizeof(value)) == 4 && !memcmp(value, "blue", 4));
    KTEST_EXPECT(vfs_getxattr(d, "trusted.level", value, sizeof(value)) == 1 && value[0] == '7');
    KTEST_EXPECT(vfs_getxattr(d, "user.gone", value, sizeof(value)) == -ENODATA);
    // The case runs with the administration capability: both names are listed.
    char names[64] = {};
    ssize_t n = vfs_listxattr(d, names, sizeof(names));
    KTEST_EXPECT(n == ssize_t(sizeof("user.colour") + sizeof("trusted.level")));
    KTEST_EXPECT(vfs_listxattr(d, names, size_t(n) - 1) == -ERANGE);
    dput(d);
}

// An unmount's last put runs later (as the task's deferred work, or a tick later from a work
// item): a superblock it leaves would be found again by the next mount of the device.
void settle_unmounts()
{
    task_work_run_all();
    msleep(20);
}

}  // namespace

void jffs2_read_write_mount_keeps_a_written_file()
{
    mtd_device* data = get_mtd_device_nm("rootfs_data");
    if (!KTEST_EXPECT(!IS_ERR(data)))
        return;
    put_mtd_device(data);
    if (!KTEST_EXPECT(data->size >= 5 * u64(data->erasesize)))
        return;
    settle_unmounts();
    erase_info all = {0, data->size, 0};
    KTEST_EXPECT(mtd_erase(data, &all) == 0);
    for (int round = 0; round < 2; round++) {
        mount_public* m = vfs_kern_mount(&jffs2_fs_type, 0, "mtd:rootfs_data", nullptr);
        if (!KTEST_EXPECT(!IS_ERR(m)))
            break;
        KTEST_EXPECT(!(m->mnt_sb->s_flags & SB_RDONLY));
        KTEST_EXPECT(jffs2_sb_info(m->mnt_sb)->gc_task != nullptr);
        if (round == 0)
            write_the_file(m);
        else
            read_the_file(m);
        kern_unmount(m);
        settle_unmounts();
    }
    KTEST_EXPECT(mtd_erase(data, &all) == 0);
}

namespace {

// Writes and syncs `name` with `len` bytes of TEXT; false when either failed.
bool write_synced(mount_public* m, const char* name, size_t len)
{
    dentry* root = m->mnt_root;
    inode_lock(root->d_inode);
    dentry* d = lookup_one_len(name, root, strlen(name));
    int err = IS_ERR(d) ? int(PTR_ERR(d)) : d->d_inode ? 0 : vfs_create(root->d_inode, d, S_IFREG | 0644, true);
    inode_unlock(root->d_inode);
    if (IS_ERR(d))
        return false;
    bool ok = !err && d->d_inode;
    if (ok) {
        path p = {m, d};
        filp* f = dentry_open(&p, O_WRONLY, current_cred());
        ok = !IS_ERR(f);
        if (ok) {
            s64 pos = 0;
            ok = kernel_write(f, TEXT, len, &pos) == ssize_t(len) && vfs_fsync(f, 0) == 0;
            (void)filp_close(f, nullptr);
        }
    }
    dput(d);
    return ok;
}

// Removes `name` from the root and syncs the root; false when either failed.
bool remove_synced(mount_public* m, const char* name)
{
    dentry* root = m->mnt_root;
    inode_lock(root->d_inode);
    dentry* d = lookup_one_len(name, root, strlen(name));
    int err = IS_ERR(d) ? int(PTR_ERR(d)) : d->d_inode ? vfs_unlink(root->d_inode, d, nullptr) : -ENOENT;
    inode_unlock(root->d_inode);
    if (IS_ERR(d))
        return false;
    dput(d);
    if (err)
        return false;
    path p = {m, root};
    filp* f = dentry_open(&p, O_RDONLY, current_cred());
    if (IS_ERR(f))
        return false;
    err = vfs_fsync(f, 0);
    (void)filp_close(f, nullptr);
    return !err;
}

}  // namespace

void jffs2_power_cuts_on_nand_keep_synced_files()
{
    // Cut after this many programs and erases once the synced file is on the chip.
    static const s64 cuts[] = {0, 2, 4};
    for (s64 cut : cuts) {
        int err;
        test::sim_nand_device* s = test::sim_nand_scan("cutnand", &err);
        if (!KTEST_EXPECT(s != nullptr))
            return;
        mtd_device* mtd = nand_to_mtd(&s->chip);
        if (!KTEST_EXPECT(mtd_device_register(mtd, nullptr, 0) == 0)) {
            test::sim_nand_free(s);
            return;
        }
        mount_public* m = vfs_kern_mount(&jffs2_fs_type, 0, "mtd:cutnand", nullptr);
        if (KTEST_EXPECT(!IS_ERR(m))) {
            KTEST_EXPECT(write_synced(m, NAME, sizeof(TEXT) - 1));
            // A file removed for good before the cut; the work after it makes new entries in
            // the same directory.
            KTEST_EXPECT(write_synced(m, "removed", 10));
            KTEST_EXPECT(remove_synced(m, "removed"));
            s->model.cut_after = cut;
            // Work after the sync: its writes fail once the power is gone.
            char name[8] = "more0";
            for (int i = 0; i < 6; i++) {
                name[4] = char('0' + i);
                (void)write_synced(m, name, sizeof(TEXT) - 1 - size_t(i));
            }
            // The cut came while the work went on.
            KTEST_EXPECT(s->model.dead);
            kern_unmount(m);
            settle_unmounts();
        }
        // The power comes back; the flash keeps what the cut left.
        s->model.dead = false;
        s->model.cut_after = -1;
        test::nand_model_cmd(&s->model, 0xff);
        for (int round = 0; round < 2; round++) {
            m = vfs_kern_mount(&jffs2_fs_type, round ? SB_RDONLY : 0, "mtd:cutnand", nullptr);
            if (!KTEST_EXPECT(!IS_ERR(m)))
                break;
            dentry* d = lookup_in(m->mnt_root, NAME);
            if (KTEST_EXPECT(!IS_ERR(d) && d->d_inode)) {
                page* pg = read_cache_page(d->d_inode->i_mapping, 0, nullptr, nullptr);
                KTEST_EXPECT(d->d_inode->i_size == s64(sizeof(TEXT) - 1));
                if (KTEST_EXPECT(!IS_ERR(pg))) {
                    KTEST_EXPECT(!memcmp(page_address(pg), TEXT, sizeof(TEXT) - 1));
                    put_page(pg);
                }
            }
            if (!IS_ERR(d))
                dput(d);
            dentry* removed = lookup_in(m->mnt_root, "removed");
            KTEST_EXPECT(!IS_ERR(removed) && !removed->d_inode);
            if (!IS_ERR(removed))
                dput(removed);
            // The first mount after the cut also takes new work.
            if (!round)
                KTEST_EXPECT(write_synced(m, "after", 10));
            kern_unmount(m);
            settle_unmounts();
        }
        KTEST_EXPECT(mtd_device_unregister(mtd) == 0);
        test::sim_nand_free(s);
    }
}

}  // namespace varnu::ktest
