// UBIFS mounted through the file-system type as the mount call does, over a UBI volume on the
// RAM flash: a source tree written for the case, its mkfs.ubifs image, mounts and remounts
// through mount contexts, the directory operations as the system calls run them, file writes
// through open files, and comparisons of the mounted tree with the source.
#pragma once

#include "../ubifs/ubifs_fixture.h"

#include "../../../crypto/internal.h"
#include "../bdi/bdi_setup.h"
#include "../ramfs/host_files.h"
#include "../ramfs/ramfs_fixture.h"
#include "../ramfs/tree_view.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/fs.h>
#include <varnu/dirops.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>
#include <varnu/signal.h>
#include <varnu/task_work.h>
#include <varnu/xattr.h>

namespace varnu::ubifstest {

constexpr int VFS_LEBS = 24;

struct VfsTest : UbifsTest {
    std::string src;  // the source tree
    superblock* sb = nullptr;
    mount_public* mnt = nullptr;
    std::vector<std::string> mount_lines;
    hlist_head inode_buckets[64];
    signal_record case_signal{};  // the case task's limits: none

    void SetUp() override
    {
        UbifsTest::SetUp();
        if (HasFatalFailure())
            return;
        // Each mount registers its backing device; its inodes go into this case's own hash.
        ASSERT_TRUE(test::bdi_host_setup());
        for (hlist_head& b : inode_buckets)
            hlist_init(&b);
        inode_hashtable = inode_buckets;
        inode_hash_shift = 6;
        inode_hash_mask = 63;
        body([&] {
            ASSERT_EQ(cryptomgr_start(), 0);
            ASSERT_EQ(deflate_start(), 0);
            ASSERT_EQ(lzo_start(), 0);
            ASSERT_EQ(zstd_start(), 0);
            ASSERT_EQ(ubifs_compressors_setup(), 0) << log;
            ASSERT_EQ(ubifs_inode_slab_create(), 0);
        });
        src = dir + "/src";
        // Every mount of the cases runs with the self-checks on.
        ubifs_debug_globals = UBIFS_CHK_GENERAL | UBIFS_CHK_INDEX | UBIFS_CHK_ORPHANS | UBIFS_CHK_LPROPS | UBIFS_CHK_FS;
    }

    void TearDown() override
    {
        body([&] {
            unmount();
            ubifs_inode_slab_destroy();
            ubifs_compressors_release();
            zstd_stop();
            lzo_stop();
            deflate_stop();
            cryptomgr_stop();
        });
        ubifs_debug_globals = 0;
        for (hlist_head& b : inode_buckets)
            EXPECT_TRUE(hlist_is_empty(&b)) << "an inode stayed hashed";
        inode_hashtable = nullptr;
        UbifsTest::TearDown();
    }

    // Runs f in a test task, as the UBI tests do; while it waits, this context runs the work
    // items the writeback queues (this environment has no worker threads).
    void body(std::function<void()> f)
    {
        schedtest::test_task* t = spawn("ubifs-case", std::move(f));
        t->task.real_cred = t->task.cred = &initial_cred;
        for (rlimit& r : case_signal.rlim)
            r.rlim_cur = r.rlim_max = ~0ul;
        case_signal.nr_threads = 1;
        t->task.signal = &case_signal;
        for (int i = 0; i < 1000 && !t->finished; i++) {
            run();
            workqueue_host_run_pending();
        }
        ASSERT_TRUE(t->finished) << "the case's task is blocked";
    }

    static void settle()
    {
        for (int i = 0; i < 3; i++) {
            rcu_barrier();
            task_work_run_all();
            flush_delayed_fput();
            workqueue_host_run_pending();
        }
    }

    // A tree with files of many sizes, a sparse file, links and special files (the image tool
    // takes no extended attributes).
    void make_tree()
    {
        namespace fs = std::filesystem;
        fs::create_directories(src + "/sub/deeper");
        fs::create_directories(src + "/empty");
        auto put = [&](const std::string& rel, size_t n, u32 seed) {
            std::vector<u8> v = pattern(n, seed);
            // Half of every file repeats, so that compression has something to do.
            for (size_t i = 0; i < n / 2; i++)
                v[i] = u8("flash file system "[i % 18]);
            host_files::write_host_file(src + "/" + rel, v);
        };
        put("zero", 0, 1);
        put("one", 1, 2);
        put("page_less", 4095, 3);
        put("page", 4096, 4);
        put("page_more", 4097, 5);
        put("sub/big", 150000, 6);
        put("sub/deeper/mid", 20000, 7);
        sh("truncate -s 300000 " + src + "/sparse && printf middle | dd of=" + src +
           "/sparse bs=1 seek=140000 conv=notrunc status=none");
        sh("ln " + src + "/one " + src + "/sub/hard");
        sh("ln -s page " + src + "/link && ln -s " + std::string(200, 'x') + " " + src + "/long_link");
        sh("mkfifo " + src + "/fifo && mknod " + src + "/null c 1 3 && mknod " + src + "/disk b 8 17");
    }

    // mkfs.ubifs of the source tree for the RAM flash's LEB, with `extra` options.
    std::vector<u8> image(const std::string& extra)
    {
        std::string img = dir + "/fs.img";
        std::string cmd = "mkfs.ubifs -q -r " + src + " -m 1 -e " + std::to_string(RAM_LEB) + " -c " +
                          std::to_string(VFS_LEBS) + " " + extra + " -o " + img;
        EXPECT_EQ(sh(cmd), 0) << cmd;
        return read_file(img);
    }

    // Volume 0, "rootfs", of VFS_LEBS LEBs holding `img` (none: never written).
    void volume(const std::vector<u8>& img)
    {
        ASSERT_EQ(mkvol("rootfs", s64(VFS_LEBS) * leb_size()), 0) << log;
        if (!img.empty())
            ASSERT_NO_FATAL_FAILURE(update(0, img, 65536));
    }

    // Mounts as the mount call does: 0 with sb and mnt set, or the error.
    int mount(const char* source = "ubi0:rootfs", u32 flags = SB_RDONLY, const char* options = nullptr)
    {
        std::string opts = options ? options : "";
        mount_public* m = vfs_kern_mount(&ubifs_fs_type, flags, source, opts.empty() ? nullptr : opts.data());
        if (IS_ERR(m))
            return int(PTR_ERR(m));
        mnt = m;
        sb = m->mnt_root->d_sb;
        return 0;
    }

    void unmount()
    {
        if (mnt)
            kern_unmount(mnt);
        mnt = nullptr;
        sb = nullptr;
        settle();
    }

    ubifs_fs* fs() { return static_cast<ubifs_fs*>(sb->s_fs_info); }
    dentry* root() { return sb->s_root; }

    // Remounts with new flags and options, as the remount call does.
    int remount(u32 flags, const char* options = nullptr)
    {
        fs_context* fc = fs_context_for_reconfigure(root(), flags, MS_RMT_MASK);
        if (IS_ERR(fc))
            return int(PTR_ERR(fc));
        std::string opts = options ? options : "";
        int err = parse_mount_data_blob(fc, opts.empty() ? nullptr : opts.data());
        if (!err) {
            down_write(&sb->s_umount);
            err = reconfigure_superblock(fc);
            up_write(&sb->s_umount);
        }
        put_fs_context(fc);
        return err;
    }

    // The dentry at a path below the root (referenced), or null when absent.
    dentry* walk(const std::string& rel)
    {
        dentry* d = tree_view::walk(sb, rel);
        return IS_ERR(d) ? nullptr : d;
    }

    // The directory operations as the system calls run them (ramfs_fixture's), on the
    // directory at a path.
    template <typename Op>
    int in_dir(const std::string& dir_rel, Op op)
    {
        dentry* dir = walk(dir_rel);
        if (!dir)
            return -ENOENT;
        int err = op(dir);
        dput(dir);
        return err;
    }
    using calls = ramfs_test::ramfs_fixture;
    int mkdir(const std::string& d, const char* name)
    {
        return in_dir(d, [&](dentry* dir) { return calls::mkdir(dir, name); });
    }
    int create(const std::string& d, const char* name)
    {
        return in_dir(d, [&](dentry* dir) { return calls::create(dir, name); });
    }
    int symlink(const std::string& d, const char* name, const char* target)
    {
        return in_dir(d, [&](dentry* dir) { return calls::symlink(dir, name, target); });
    }
    int at_root_mknod(const char* name, u16 mode, dev_t dev)
    {
        return calls::at(root(), name, [&](inode* dir, dentry* d) { return vfs_mknod(dir, d, mode, dev); });
    }
    int unlink(const std::string& d, const char* name)
    {
        return in_dir(d, [&](dentry* dir) { return calls::unlink(dir, name); });
    }
    int rmdir(const std::string& d, const char* name)
    {
        return in_dir(d, [&](dentry* dir) { return calls::rmdir(dir, name); });
    }
    int rename(const std::string& old_rel, const char* old_name, const std::string& new_rel, const char* new_name,
               unsigned flags = 0)
    {
        return in_dir(old_rel, [&](dentry* od) {
            return in_dir(new_rel, [&](dentry* nd) { return calls::rename(od, old_name, nd, new_name, flags); });
        });
    }

    // An open file of the mount, or null.
    filp* open(const std::string& rel, int flags)
    {
        dentry* d = walk(rel);
        if (!d)
            return nullptr;
        path p = {mnt, d};
        filp* f = dentry_open(&p, flags, current_cred());
        dput(d);
        return IS_ERR(f) ? nullptr : f;
    }
    void close(filp* f)
    {
        fput(f);
        settle();
    }

    // Writes bytes at pos through an open file: the bytes written or the error.
    ssize_t write(const std::string& rel, s64 pos, const std::vector<u8>& data)
    {
        filp* f = open(rel, O_WRONLY);
        if (!f)
            return -ENOENT;
        ssize_t n = kernel_write(f, data.data(), data.size(), &pos);
        close(f);
        return n;
    }

    int truncate(const std::string& rel, s64 size)
    {
        iattr a{};
        a.ia_valid = ATTR_SIZE;
        a.ia_size = size;
        return change_attrs(rel, a);
    }

    // Changes the attributes of the entry at a path as the attribute calls do.
    int change_attrs(const std::string& rel, iattr a)
    {
        dentry* d = walk(rel);
        if (!d)
            return -ENOENT;
        inode_lock(d->d_inode);
        int err = notify_change(d, &a, nullptr);
        inode_unlock(d->d_inode);
        dput(d);
        return err;
    }

    // The bytes of a file as the page cache gives them.
    std::vector<u8> contents(const std::string& rel)
    {
        tree_view::entry_view v = tree_view::view(sb, rel);
        return v.data;
    }

    std::string xattr(const std::string& rel, const char* name)
    {
        dentry* d = walk(rel);
        if (!d)
            return "(absent)";
        char buf[256];
        ssize_t n = vfs_getxattr(d, name, buf, sizeof(buf));
        dput(d);
        return n < 0 ? "E" + std::to_string(-n) : std::string(buf, size_t(n));
    }

    bool logged_line(const std::string& s) const { return logged(s); }
};

}  // namespace varnu::ubifstest
