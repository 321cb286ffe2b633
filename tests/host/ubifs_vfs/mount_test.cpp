// Mounting mkfs.ubifs images through the file-system type: every file, link and special file
// reads back as the source tree holds it under each compressor; the source forms name one
// volume; a second mount shares the first; an empty volume is formatted read-write and refused
// read-only; changes through the directory and file operations (writes, truncation, renames
// with replacement, whiteout and exchange, attributes) survive remounts and unmounts, and
// recovery after a cut runs at mount or at the remount read-write.
#include "vfs_fixture.h"

#include <host_alloc.h>

#include <varnu/pagemap.h>
#include <varnu/preempt.h>
#include <varnu/wait.h>
#include <varnu/writeback.h>

namespace varnu::ubifstest {
namespace {

struct image_case {
    const char* name;
    const char* options;
};
const image_case images[] = {
    {"Lzo", "-x lzo"},
    {"Zlib", "-x zlib"},
    {"Zstd", "-x zstd"},
    {"None", "-x none"},
    {"NoneFixup", "-x none -F"},
};

struct ImageRead : VfsTest, ::testing::WithParamInterface<image_case> {
    void expect_source_tree()
    {
        tree_view::expect_same_tree(sb, src, false, true);
        tree_view::entry_view null = tree_view::view(sb, "null");
        EXPECT_EQ(null.rdev, MKDEV(1, 3));
        tree_view::entry_view disk = tree_view::view(sb, "disk");
        EXPECT_EQ(disk.rdev, MKDEV(8, 17));
    }
};

TEST_P(ImageRead, EveryEntryMatchesTheSource)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image(GetParam().options);
    ASSERT_FALSE(img.empty());
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume(img));
        ASSERT_EQ(mount(), 0) << log;
        EXPECT_TRUE(logged("UBIFS (ubi0:0): UBIFS: mounted UBI device 0, volume 0, name \"rootfs\", R/O mode"));
        EXPECT_TRUE(logged("media format: w4/r0 (latest is w5/r0)"));
        EXPECT_FALSE(logged("recovery needed"));
        expect_source_tree();
        unmount();
        // Read-write: the fixup of a -F image runs once; the tree is the same afterwards.
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        EXPECT_EQ(logged("free space fixup complete"), std::string(GetParam().options).find("-F") != std::string::npos);
        EXPECT_FALSE(fs()->space_fixup);
        unmount();
        ASSERT_EQ(mount(), 0) << log;
        EXPECT_FALSE(logged("recovery needed"));
        expect_source_tree();
        EXPECT_FALSE(logged("UBIFS error")) << log;
    });
}

INSTANTIATE_TEST_SUITE_P(Compressors, ImageRead, ::testing::ValuesIn(images),
                         [](const auto& info) { return std::string(info.param.name); });

using Mounts = VfsTest;

TEST_F(Mounts, SourceFormsNameOneVolume)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image("-x lzo");
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume(img));
        for (const char* source : {"ubi0:rootfs", "ubi0!rootfs", "ubi:rootfs", "ubi0_0", "ubi0"}) {
            ASSERT_EQ(mount(source), 0) << source << "\n" << log;
            EXPECT_EQ(fs()->vol_info.vol_id, 0) << source;
            EXPECT_EQ(fs()->vol_info.ubi_num, 0) << source;
            unmount();
        }
        struct refusal {
            const char* source;
            int err;
        };
        for (refusal r : {refusal{"ubi0:", -EINVAL}, refusal{"ubi0_x", -EINVAL}, refusal{"", -EINVAL},
                          refusal{"ubi0:nothing", -ENODEV}, refusal{"ubi0_7", -ENODEV}}) {
            EXPECT_EQ(mount(r.source), r.err) << r.source;
            EXPECT_EQ(mnt, nullptr);
        }
        EXPECT_TRUE(logged("UBIFS error (pid: "));
        EXPECT_TRUE(logged("cannot open \"ubi0_x\", error -22"));
    });
}

TEST_F(Mounts, SecondMountSharesTheFirstOrIsBusy)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image("-x none");
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume(img));
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        mount_public* again = vfs_kern_mount(&ubifs_fs_type, 0, "ubi0_0", nullptr);
        ASSERT_FALSE(IS_ERR(again));
        EXPECT_EQ(again->mnt_root->d_sb, sb);
        kern_unmount(again);
        mount_public* ro = vfs_kern_mount(&ubifs_fs_type, SB_RDONLY, "ubi0_0", nullptr);
        EXPECT_EQ(PTR_ERR(ro), -EBUSY);
        unmount();
    });
}

TEST_F(Mounts, EmptyVolumeFormattedOnlyReadWrite)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume({}));
        EXPECT_EQ(mount(), -EROFS);
        EXPECT_TRUE(logged("can't format empty UBI volume: read-only mount"));
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        EXPECT_TRUE(logged("default file-system created"));
        tree_view::entry_view r = tree_view::view(sb, "");
        EXPECT_TRUE(S_ISDIR(r.mode));
        EXPECT_EQ(tree_view::list(root()->d_inode).size(), 2u);
        unmount();
        ASSERT_EQ(mount(), 0) << log;
        unmount();
    });
}

// A rename over a file drops the replaced inode's last reference, and its eviction may sleep
// (here on a page another task holds locked): the rename sleeps outside any atomic section,
// no scheduling-while-atomic report comes, the preemption count stays balanced and the new
// content wins.
TEST_F(Mounts, RenameOverAFileEvictsTheReplacedOneWhereItMaySleep)
{
    const std::vector<u8> old_data(4096, 0x11), new_data(3000, 0x22);
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume({}));
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        ASSERT_EQ(create("", "old"), 0) << log;
        ASSERT_EQ(write("old", 0, old_data), ssize_t(old_data.size())) << log;
        ASSERT_EQ(create("", "new"), 0) << log;
        ASSERT_EQ(write("new", 0, new_data), ssize_t(new_data.size())) << log;
        ASSERT_EQ(sync_filesystem(sb), 0) << log;
    });
    ASSERT_FALSE(HasFatalFailure());
    const int count_before = preempt_count();

    // A case task as body() makes one, left to run alongside the others.
    auto case_task = [&](const char* name, std::function<void()> f) {
        schedtest::test_task* t = spawn(name, std::move(f));
        t->task.real_cred = t->task.cred = &initial_cred;
        t->task.signal = &case_signal;
        return t;
    };
    wait_queue_head release_wq;
    init_waitqueue_head(&release_wq);
    bool release = false, locked = false;
    schedtest::test_task* holder = case_task("page-holder", [&] {
        dentry* d = walk("old");
        ASSERT_NE(d, nullptr);
        page* pg = find_lock_page(d->d_inode->i_mapping, 0);
        dput(d);
        ASSERT_NE(pg, nullptr) << "the page stays cached after the sync";
        locked = true;
        wait_event(&release_wq, [&] { return release; });
        unlock_page(pg);
        put_page(pg);
    });
    run();
    ASSERT_TRUE(locked);
    int renamed = 1;
    schedtest::test_task* renamer = case_task("renamer", [&] { renamed = rename("", "new", "", "old"); });
    run();
    EXPECT_FALSE(renamer->finished) << "the eviction had nothing to wait for";
    release = true;
    wake_up_all(&release_wq);
    for (int i = 0; i < 100 && !(holder->finished && renamer->finished); i++) {
        run();
        workqueue_host_run_pending();
    }
    ASSERT_TRUE(holder->finished && renamer->finished);
    EXPECT_EQ(renamed, 0);
    EXPECT_FALSE(logged("scheduling while atomic")) << log;
    EXPECT_EQ(preempt_count(), count_before);
    body([&] {
        EXPECT_EQ(contents("old"), new_data);
        unmount();
    });
}

// Options reach the record and show again; an unknown one refuses the mount.
TEST_F(Mounts, OptionsAndStatistics)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image("-x zlib");
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume(img));
        EXPECT_EQ(mount("ubi0:rootfs", SB_RDONLY, "bulk_read,bogus"), -EINVAL);
        EXPECT_TRUE(logged("unrecognized mount option \"bogus\" or missing value"));
        ASSERT_EQ(mount("ubi0:rootfs", 0, "sync,,compr=zstd,chk_data_crc"), 0) << log;
        EXPECT_TRUE(sb->s_flags & SB_SYNCHRONOUS);
        EXPECT_EQ(fs()->dflt_compr, UBIFS_COMPR_ZSTD);
        kstatfs st{};
        ASSERT_EQ(ubifs_fs_statfs(root(), &st), 0);
        EXPECT_EQ(u32(st.f_type), UBIFS_SUPER_MAGIC);
        EXPECT_EQ(st.f_bsize, 4096);
        EXPECT_EQ(st.f_namelen, 255);
        EXPECT_EQ(st.f_blocks, u64(fs()->block_cnt));
        EXPECT_GT(st.f_bfree, 0u);
        EXPECT_LE(st.f_bavail, st.f_bfree);
        // Free space below the pool reserved for root leaves nothing available.
        fs()->report_rp_size = s64(st.f_bfree + 10) * 4096;
        ASSERT_EQ(ubifs_fs_statfs(root(), &st), 0);
        EXPECT_EQ(st.f_bavail, 0u);
        EXPECT_GT(st.f_bfree, 0u);
        EXPECT_EQ(remount(0, "bogus"), -EINVAL);
        EXPECT_TRUE(logged("invalid or unknown remount parameter"));
        unmount();
    });
}

// With bulk reads, the third page read in sequence reads the run of data nodes after it in one
// flash read and fills the following pages; a read elsewhere switches it off again.
TEST_F(Mounts, BulkReadFillsTheFollowingPages)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image("-x zlib");
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume(img));
        ASSERT_EQ(mount("ubi0:rootfs", SB_RDONLY, "bulk_read"), 0) << log;
        dentry* d = walk("sub/big");
        ASSERT_NE(d, nullptr);
        inode* i = d->d_inode;
        ubifs_inode* ui = ubifs_inode_of(i);
        for (u32 index = 0; index < 3; index++) {
            page* pg = read_cache_page(i->i_mapping, index, nullptr, nullptr);
            ASSERT_FALSE(IS_ERR(pg));
            put_page(pg);
            EXPECT_EQ(ui->bulk_read, index == 2 ? 1u : 0u) << index;
        }
        // The run from page 2 covers 32 blocks: pages 3 to 33 came with it.
        for (u32 index = 3; index < 34; index++) {
            page* pg = find_get_page(i->i_mapping, index);
            ASSERT_NE(pg, nullptr) << index;
            EXPECT_TRUE(PageUptodate(pg)) << index;
            put_page(pg);
        }
        EXPECT_EQ(find_get_page(i->i_mapping, 35), nullptr);
        std::vector<u8> data;
        ASSERT_TRUE(tree_view::read_pages(i, i->i_size, &data));
        EXPECT_TRUE(data == host_files::read_host_file(src + "/sub/big"));
        // The second run, from page 34, reached the end of the data: bulk reading is off.
        EXPECT_EQ(ui->bulk_read, 0u);
        EXPECT_EQ(ui->read_in_a_row, 1u);
        dput(d);
        // Three reads out of sequence never switch it on.
        d = walk("sub/deeper/mid");
        ASSERT_NE(d, nullptr);
        ui = ubifs_inode_of(d->d_inode);
        for (u32 index : {3u, 1u, 4u}) {
            page* pg = read_cache_page(d->d_inode->i_mapping, index, nullptr, nullptr);
            ASSERT_FALSE(IS_ERR(pg));
            put_page(pg);
            EXPECT_EQ(ui->bulk_read, 0u);
            EXPECT_EQ(ui->read_in_a_row, 1u);
        }
        dput(d);
        EXPECT_FALSE(logged("skipping bulk-read")) << log;
        unmount();
    });
}

using Changes = VfsTest;

TEST_F(Changes, WritesTruncationAndDirectoriesSurviveRemounts)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image("-x zlib");
    std::vector<u8> data = pattern(10000, 42);
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume(img));
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        ASSERT_EQ(create("", "new"), 0);
        ASSERT_EQ(write("new", 0, data), ssize_t(data.size()));
        EXPECT_EQ(contents("new"), data);
        ASSERT_EQ(mkdir("", "d"), 0);
        {
            tree_view::entry_view d = tree_view::view(sb, "d");
            EXPECT_EQ(d.size, UBIFS_INO_NODE_SZ);
            EXPECT_EQ(d.nlink, 2u);
        }
        ASSERT_EQ(create("d", "a"), 0);
        EXPECT_EQ(tree_view::view(sb, "d").size, 224);
        EXPECT_EQ(rmdir("", "d"), -ENOTEMPTY);
        EXPECT_EQ(tree_view::view(sb, "d").size, 224);
        ASSERT_EQ(symlink("d", "s", "../new"), 0);
        // Shrinking into the middle of a page: the tail of that page reads as zeros after a
        // remount, although the page was written in full before.
        ASSERT_EQ(truncate("new", 5000), 0);
        ASSERT_EQ(truncate("sub/big", 0), 0);
        ASSERT_EQ(write("page", 8192, {1, 2, 3}), 3);  // a hole between 4096 and 8192
        ASSERT_EQ(unlink("", "one"), 0);
        EXPECT_EQ(tree_view::view(sb, "sub/hard").nlink, 1u);
        ASSERT_EQ(remount(SB_RDONLY), 0) << log;
        ASSERT_EQ(remount(0), 0) << log;
        unmount();

        ASSERT_EQ(mount(), 0) << log;
        EXPECT_FALSE(logged("recovery needed"));
        // A clean unmount leaves the master node out of use, with no orphans.
        EXPECT_FALSE(fs()->master_copy->flags & cpu_to_le32(UBIFS_MST_DIRTY));
        EXPECT_TRUE(fs()->master_copy->flags & cpu_to_le32(UBIFS_MST_NO_ORPHS));
        std::vector<u8> want(data.begin(), data.begin() + 5000);
        EXPECT_EQ(contents("new"), want);
        EXPECT_TRUE(contents("sub/big").empty());
        std::vector<u8> page = host_files::read_host_file(src + "/page");
        page.resize(8192, 0);
        page.insert(page.end(), {1, 2, 3});
        EXPECT_EQ(contents("page"), page);
        EXPECT_EQ(walk("one"), nullptr);
        EXPECT_EQ(tree_view::view(sb, "sub/hard").nlink, 1u);
        tree_view::entry_view s = tree_view::view(sb, "d/s");
        EXPECT_EQ(std::string(s.data.begin(), s.data.end()), "../new");
        EXPECT_EQ(tree_view::view(sb, "d").size, UBIFS_INO_NODE_SZ + ubifs_entry_size(1) + ubifs_entry_size(1));
        EXPECT_FALSE(logged("UBIFS error")) << log;
    });
}

TEST_F(Changes, RenamesReplaceWhiteoutAndExchange)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image("-x lzo");
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume(img));
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        u32 root_links = tree_view::view(sb, "").nlink;
        u32 sub_links = tree_view::view(sb, "sub").nlink;
        // A file over a file: the replaced one loses its link.
        ASSERT_EQ(rename("", "page", "", "page_more"), 0);
        // A directory over an empty directory of another parent.
        ASSERT_EQ(rename("sub", "deeper", "", "empty"), 0);
        EXPECT_EQ(tree_view::view(sb, "sub").nlink, sub_links - 1);
        EXPECT_EQ(tree_view::view(sb, "").nlink, root_links);
        // With a whiteout: a character device 0:0 with one link stays under the old name.
        s64 root_size = tree_view::view(sb, "").size;
        ASSERT_EQ(rename("", "page_less", "sub", "moved", RENAME_WHITEOUT), 0);
        // The old name keeps an entry: the directory keeps its size.
        EXPECT_EQ(tree_view::view(sb, "").size, root_size);
        {
            tree_view::entry_view w = tree_view::view(sb, "page_less");
            EXPECT_TRUE(S_ISCHR(w.mode));
            EXPECT_EQ(w.rdev, 0u);
            EXPECT_EQ(w.nlink, 1u);
        }
        // Exchange of a directory and a file between two parents moves one link.
        ASSERT_EQ(rename("", "empty", "sub", "big", RENAME_EXCHANGE), 0);
        EXPECT_EQ(tree_view::view(sb, "").nlink, root_links - 1);
        EXPECT_EQ(tree_view::view(sb, "sub").nlink, sub_links);
        EXPECT_EQ(rename("", "zero", "", "one", 0x8), -EINVAL);
        unmount();

        ASSERT_EQ(mount(), 0) << log;
        EXPECT_EQ(walk("page"), nullptr);
        EXPECT_EQ(contents("page_more"), host_files::read_host_file(src + "/page"));
        EXPECT_EQ(contents("sub/moved"), host_files::read_host_file(src + "/page_less"));
        tree_view::entry_view w = tree_view::view(sb, "page_less");
        EXPECT_TRUE(S_ISCHR(w.mode));
        EXPECT_EQ(w.nlink, 1u);
        EXPECT_EQ(contents("empty"), host_files::read_host_file(src + "/sub/big"));
        EXPECT_TRUE(S_ISDIR(tree_view::view(sb, "sub/big").mode));
        EXPECT_EQ(contents("sub/big/mid"), host_files::read_host_file(src + "/sub/deeper/mid"));
        EXPECT_EQ(tree_view::view(sb, "").nlink, root_links - 1);
        EXPECT_EQ(tree_view::view(sb, "sub").nlink, sub_links);
        EXPECT_FALSE(logged("UBIFS error")) << log;
    });
}

// The limits of creation: inode numbers near the top, link targets at the inline-data bound,
// special files' inline data, names above 255 bytes.
TEST_F(Changes, CreationLimits)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image("-x none");
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume(img));
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        std::string longest(4095, 't');
        ASSERT_EQ(symlink("", "l4095", longest.c_str()), 0);
        dentry* link = walk("l4095");
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(ubifs_inode_of(link->d_inode)->data_len, 4095);
        dput(link);
        EXPECT_EQ(symlink("", "l4096", std::string(4096, 't').c_str()), -ENAMETOOLONG);

        struct special {
            const char* name;
            u16 mode;
            dev_t dev;
            int data_len;
        };
        for (special c : {special{"fifo2", u16(S_IFIFO | 0644), 0, 0}, special{"sock", u16(S_IFSOCK | 0644), 0, 0},
                          special{"tty", u16(S_IFCHR | 0600), MKDEV(4, 300), 4}}) {
            ASSERT_EQ(at_root_mknod(c.name, c.mode, c.dev), 0) << c.name;
            dentry* d = walk(c.name);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(ubifs_inode_of(d->d_inode)->data_len, c.data_len) << c.name;
            EXPECT_EQ(d->d_inode->i_rdev, c.dev) << c.name;
            dput(d);
        }
        std::string name256(256, 'n');
        EXPECT_EQ(create("", name256.c_str()), -ENAMETOOLONG);
        fs()->top_inum = 0xFFEFFFFF;
        ASSERT_EQ(create("", "n1"), 0);
        EXPECT_EQ(tree_view::view(sb, "n1").nlink, 1u);
        dentry* n1 = walk("n1");
        ASSERT_NE(n1, nullptr);
        EXPECT_EQ(n1->d_inode->i_ino, 0xFFF00000u);
        dput(n1);
        EXPECT_FALSE(logged("running out of inode numbers"));
        ASSERT_EQ(create("", "n2"), 0);
        EXPECT_TRUE(logged("running out of inode numbers (current 4293918720, max 4294967040)"));
        fs()->top_inum = 0xFFFFFF00;
        EXPECT_EQ(create("", "n3"), -EINVAL);
        EXPECT_TRUE(logged("out of inode numbers"));
        EXPECT_EQ(walk("n3"), nullptr);
        // Back to the last number given out, as the master node may hold it.
        fs()->top_inum = 0xFFF00001;

        unmount();

        ASSERT_EQ(mount(), 0) << log;
        EXPECT_EQ(tree_view::view(sb, "tty").rdev, MKDEV(4, 300));
        tree_view::entry_view l = tree_view::view(sb, "l4095");
        EXPECT_EQ(std::string(l.data.begin(), l.data.end()), longest);
        EXPECT_TRUE(S_ISFIFO(tree_view::view(sb, "fifo2").mode));
        unmount();
    });
}

// A whiteout rename writes twice: the whiteout inode, then the rename. A power cut between the
// two (here: the first on flash, then the file system stops writing, as at a cut) must leave
// the old name leading to the old inode, and no trace of the whiteout after recovery.
TEST_F(Changes, WhiteoutCutBeforeTheRenameKeepsTheOldName)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image("-x none");
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume(img));
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        dentry* old = walk("page");
        ASSERT_NE(old, nullptr);
        u32 old_ino = old->d_inode->i_ino;
        inode* dir = root()->d_inode;
        inode* whiteout = nullptr;
        inode_lock(dir);
        int err = ubifs_make_unnamed_inode(dir, old, u16(S_IFCHR), &whiteout);
        inode_unlock(dir);
        ASSERT_EQ(err, 0) << log;
        ASSERT_NE(whiteout, nullptr);
        u32 whiteout_ino = whiteout->i_ino;
        ASSERT_EQ(ubifs_wbuf_flush_locked(&fs()->heads[BASEHD].wbuf), 0);
        // The cut: nothing more reaches the flash.
        ubifs_switch_to_ro(fs(), -EIO);
        iput(whiteout);
        dput(old);
        unmount();

        ASSERT_EQ(mount(), 0) << log;
        EXPECT_TRUE(logged("recovery needed"));
        dentry* again = walk("page");
        ASSERT_NE(again, nullptr) << "the old name lost its entry";
        EXPECT_EQ(again->d_inode->i_ino, old_ino);
        dput(again);
        EXPECT_EQ(contents("page"), host_files::read_host_file(src + "/page"));
        ubifs_key key;
        ino_key_init(&key, whiteout_ino);
        std::vector<u8> node(UBIFS_MAX_INO_NODE_SZ);
        EXPECT_EQ(ubifs_tnc_fetch(fs(), &key, node.data(), nullptr, nullptr), -ENOENT)
            << "the unlinked whiteout survived the replay";
        unmount();
    });
}

// After a cut (the file system stops writing with its master node still "in use"), a read-only
// mount defers the recovery to the remount read-write; a read-write mount recovers at once;
// a clean unmount after either needs none.
TEST_F(Changes, RecoveryAtMountOrDeferredToRemount)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image("-x lzo");
    std::vector<u8> data = pattern(9000, 7);
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume(img));
        for (bool read_only : {true, false}) {
            SCOPED_TRACE(read_only ? "read-only first" : "read-write first");
            log.clear();
            ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
            std::string name = read_only ? "synced_ro" : "synced_rw";
            ASSERT_EQ(create("", name.c_str()), 0);
            ASSERT_EQ(write(name, 0, data), ssize_t(data.size()));
            filp* f = open(name, O_WRONLY);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(ubifs_file_sync(f, 0, -1, 0), 0);
            close(f);
            ubifs_switch_to_ro(fs(), -EIO);
            unmount();
            ASSERT_EQ(mount("ubi0:rootfs", read_only ? SB_RDONLY : 0), 0) << log;
            EXPECT_TRUE(logged("recovery needed"));
            if (read_only) {
                EXPECT_TRUE(logged("recovery deferred"));
                EXPECT_TRUE(fs()->need_recovery);
                EXPECT_EQ(contents(name), data);
                ASSERT_EQ(remount(0), 0) << log;
                EXPECT_TRUE(logged("completing deferred recovery"));
                EXPECT_TRUE(logged("deferred recovery completed"));
            } else {
                EXPECT_TRUE(logged("recovery completed"));
            }
            EXPECT_FALSE(fs()->need_recovery);
            EXPECT_EQ(contents(name), data);
            unmount();
            log.clear();
            ASSERT_EQ(mount(), 0) << log;
            EXPECT_FALSE(logged("recovery needed"));
            EXPECT_EQ(contents(name), data);
            unmount();
        }
    });
}

// A read-only mount that defers recovery keeps its unclean LEBs for a remount read-write; an
// unmount without that remount gives them back with everything else the mount allocated.
TEST_F(Changes, DeferredRecoveryLeavesNothingAtUnmount)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image("-x lzo");
    std::vector<u8> data = pattern(9000, 7);
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume(img));
        // What a clean read-only mount and unmount leave allocated: the baseline.
        ASSERT_EQ(mount(), 0) << log;
        unmount();
        long live_before = host::alloc_live;
        ASSERT_EQ(mount(), 0) << log;
        unmount();
        long clean_cycle = host::alloc_live - live_before;

        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        ASSERT_EQ(create("", "synced"), 0);
        ASSERT_EQ(write("synced", 0, data), ssize_t(data.size()));
        filp* f = open("synced", O_WRONLY);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ubifs_file_sync(f, 0, -1, 0), 0);
        close(f);
        ubifs_switch_to_ro(fs(), -EIO);
        unmount();

        live_before = host::alloc_live;
        ASSERT_EQ(mount(), 0) << log;
        ASSERT_TRUE(logged("recovery deferred")) << log;
        ASSERT_FALSE(list_empty(&fs()->unclean_lebs)) << "the case needs a deferred LEB";
        unmount();
        EXPECT_EQ(host::alloc_live - live_before, clean_cycle) << "the deferred LEB records leaked";
    });
}

// Readdir positions are name hashes: a reader that stops resumes at the entry it refused, a
// fresh reader at a hash starts there, and positions past the hash range read nothing.
TEST_F(Changes, ReaddirResumesAndSeeks)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image("-x none");
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume(img));
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        for (int i = 0; i < 40; i++)
            ASSERT_EQ(create("empty", ("f" + std::to_string(i)).c_str()), 0);
        dentry* d = walk("empty");
        ASSERT_NE(d, nullptr);
        filp* f = open("empty", O_RDONLY | O_DIRECTORY);
        ASSERT_NE(f, nullptr);
        struct collector : dir_context {
            std::vector<std::pair<std::string, s64>> names;
            int left;
        } c;
        c.actor = [](dir_context* ctx, const char* name, int len, s64 pos, u64, unsigned) {
            auto* self = static_cast<collector*>(ctx);
            if (self->left == 0)
                return -1;
            self->left--;
            self->names.push_back({std::string(name, size_t(len)), pos});
            return 0;
        };
        c.pos = 0;
        std::vector<std::pair<std::string, s64>> all;
        for (int round = 0; round < 20 && c.pos != 2; round++) {
            c.left = 7;
            c.names.clear();
            ASSERT_EQ(f->f_op->iterate_shared(f, &c), 0);
            all.insert(all.end(), c.names.begin(), c.names.end());
        }
        EXPECT_EQ(c.pos, 2);
        ASSERT_EQ(all.size(), 42u);
        EXPECT_EQ(all[0].first, ".");
        EXPECT_EQ(all[1].first, "..");
        std::set<std::string> names;
        for (auto& e : all)
            names.insert(e.first);
        EXPECT_EQ(names.size(), 42u);
        // A new reader at the position of the 20th entry starts at that entry.
        f->f_version = 0;
        c.pos = all[20].second;
        c.left = 1;
        c.names.clear();
        ASSERT_EQ(f->f_op->iterate_shared(f, &c), 0);
        ASSERT_EQ(c.names.size(), 1u);
        EXPECT_EQ(c.names[0].first, all[20].first);
        // Past the hash range, and at the end: nothing.
        f->f_version = 0;
        c.pos = 0x20000000;
        c.left = -1;
        c.names.clear();
        ASSERT_EQ(f->f_op->iterate_shared(f, &c), 0);
        EXPECT_TRUE(c.names.empty());
        close(f);
        // An empty directory lists "." and ".." and ends at 2.
        ASSERT_EQ(mkdir("", "void"), 0);
        dentry* v = walk("void");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(tree_view::list(v->d_inode).size(), 2u);
        dput(v);
        dput(d);
        unmount();
    });
}

// "user." attributes set through the mount read back, list and go again after remounts (the
// image tool writes none, so the case sets them).
TEST_F(Changes, UserAttributesAcrossRemounts)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image("-x zstd");
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume(img));
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        auto set = [&](const char* rel, const char* name, const std::string& value) {
            dentry* d = walk(rel);
            EXPECT_NE(d, nullptr) << rel;
            int err = d ? vfs_setxattr(d, name, value.data(), value.size(), 0) : -ENOENT;
            if (d)
                dput(d);
            return err;
        };
        EXPECT_EQ(set("one", "user.colour", "blue"), 0);
        EXPECT_EQ(set("sub", "user.note", "a directory"), 0);
        EXPECT_EQ(set("sub", "user.empty", ""), 0);
        EXPECT_EQ(set("sub", "user.gone", "soon"), 0);
        unmount();
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        EXPECT_EQ(xattr("one", "user.colour"), "blue");
        EXPECT_EQ(xattr("sub", "user.note"), "a directory");
        EXPECT_EQ(xattr("sub", "user.empty"), "");
        EXPECT_EQ(xattr("page", "user.colour"), "E" + std::to_string(ENODATA));
        dentry* d = walk("sub");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(vfs_removexattr(d, "user.gone"), 0);
        char list[128];
        ssize_t n = vfs_listxattr(d, list, sizeof(list));
        ASSERT_GT(n, 0);
        std::set<std::string> names;
        for (ssize_t at = 0; at < n; at += ssize_t(strlen(list + at)) + 1)
            names.insert(list + at);
        EXPECT_EQ(names, (std::set<std::string>{"user.note", "user.empty"}));
        dput(d);
        unmount();
        ASSERT_EQ(mount(), 0) << log;
        EXPECT_EQ(xattr("sub", "user.gone"), "E" + std::to_string(ENODATA));
        EXPECT_EQ(xattr("one", "user.colour"), "blue");
        unmount();
    });
}

// A full file system refuses more data with -ENOSPC, but an unlink still runs (unbudgeted) and
// clears the no-space marks, after which writes go on.
TEST_F(Changes, FullFileSystemStillUnlinks)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image("-x none");
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume(img));
        ASSERT_EQ(mount("ubi0:rootfs", 0, "compr=none"), 0) << log;
        ASSERT_EQ(create("", "fill"), 0);
        std::vector<u8> chunk = pattern(65536, 3);
        ssize_t n = 0;
        s64 pos = 0;
        for (int i = 0; i < 200; i++) {
            n = write("fill", pos, chunk);
            if (n != ssize_t(chunk.size()))
                break;
            pos += n;
        }
        EXPECT_TRUE(n == -ENOSPC || (n >= 0 && n < ssize_t(chunk.size()))) << n;
        EXPECT_TRUE(fs()->bi.nospace);
        ASSERT_EQ(unlink("", "fill"), 0);
        EXPECT_FALSE(fs()->bi.nospace);
        EXPECT_FALSE(fs()->bi.nospace_rp);
        ASSERT_EQ(create("", "after"), 0);
        EXPECT_EQ(write("after", 0, chunk), ssize_t(chunk.size()));
        unmount();
        ASSERT_EQ(mount(), 0) << log;
        EXPECT_EQ(walk("fill"), nullptr);
        EXPECT_EQ(contents("after"), chunk);
        unmount();
    });
}

// The flags command: settable bits, the refusals and the encryption commands.
TEST_F(Changes, FlagsCommand)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::vector<u8> img = image("-x none");
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume(img));
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        filp* f = open("one", O_RDONLY);
        ASSERT_NE(f, nullptr);
        ubifs_inode* ui = ubifs_inode_of(f->f_inode);
        u32 word = 0x00010000;  // directory-synchronous: ignored for a file
        EXPECT_EQ(ubifs_file_ioctl(f, UBIFS_IOC_SETFLAGS, (unsigned long)&word), 0);
        EXPECT_EQ(ui->flags & UBIFS_FL_MASK, 0);
        word = 0x40;
        EXPECT_EQ(ubifs_file_ioctl(f, UBIFS_IOC_SETFLAGS, (unsigned long)&word), -EOPNOTSUPP);
        word = 0x20 | 0x04;
        EXPECT_EQ(ubifs_file_ioctl(f, UBIFS_IOC_SETFLAGS, (unsigned long)&word), 0);
        EXPECT_EQ(ui->flags, UBIFS_APPEND_FL | UBIFS_COMPR_FL);
        EXPECT_TRUE(f->f_inode->i_flags & S_APPEND);
        u32 got = 0;
        EXPECT_EQ(ubifs_file_ioctl(f, UBIFS_IOC_GETFLAGS, (unsigned long)&got), 0);
        EXPECT_EQ(got, 0x24u);
        for (unsigned cmd : {0x400C6613u, 0x800C6615u, 0xC0096616u, 0xC0506617u, 0xC0406618u, 0xC0406619u,
                             0xC080661Au})
            EXPECT_EQ(ubifs_file_ioctl(f, cmd, 0), -EOPNOTSUPP) << std::hex << cmd;
        EXPECT_EQ(ubifs_file_ioctl(f, 0x5401, 0), -ENOTTY);
        close(f);
        unmount();
        // The flags are on flash.
        ASSERT_EQ(mount(), 0) << log;
        dentry* d = walk("one");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(ubifs_inode_of(d->d_inode)->flags, UBIFS_APPEND_FL | UBIFS_COMPR_FL);
        dput(d);
        unmount();
    });
}

}  // namespace
}  // namespace varnu::ubifstest
