// Squashfs images made by mksquashfs from a source tree written for the case, on the test RAM
// disk announced as a disk of the block class, its node made in a ramfs root, and mounted
// through the file-system type as the mount call does. Helpers read the mounted tree back
// through the file system's own operations: lookups, directory listings, page reads.
#pragma once

#include "../ramfs/host_files.h"
#include "../ramfs/rooted_fixture.h"
#include "../ramfs/tree_view.h"
#include "squashfs_disk.h"

#include <host_console.h>
#include <host_hooks.h>
#include <host_pages.h>
#include <host_vmalloc.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <uapi/varnu/stat.h>
#include <varnu/blk-cgroup.h>
#include <varnu/blk-mq.h>
#include <varnu/blkdev.h>
#include <varnu/buffer_head.h>
#include <varnu/device.h>
#include <varnu/devnum.h>
#include <varnu/dirops.h>
#include <varnu/filemap.h>
#include <varnu/fs_context.h>
#include <varnu/genhd.h>
#include <varnu/interrupt.h>
#include <varnu/iocontext.h>
#include <varnu/jiffies.h>
#include <varnu/libfs.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/slab.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

#include "../../../block/blk-throttle.h"
#include "../../../block/blk.h"
#include "../../../block/disk_internal.h"
#include "../../../fs/squashfs/squashfs.h"
#include "../../kernel/block/test_ramdisk.h"
#include "../bdev/bdev_setup.h"
#include "../bdi/bdi_setup.h"

namespace varnu::squashfs_test {

namespace fs = std::filesystem;
using namespace varnu::test_ramdisk;

// ---- host side: source trees and images ----

using host_files::read_host_file;
using host_files::shell;
using host_files::write_host_file;

// Bytes that differ from block to block and from file to file, some compressible, some not.
inline std::vector<u8> pattern(size_t size, u32 seed)
{
    std::vector<u8> v(size);
    u32 x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        v[i] = (i / 512) % 3 == 0 ? u8(i * seed) : u8(x >> 16);
    }
    return v;
}

// A temporary directory holding a case's source tree and image; removed with the object.
struct work_dir {
    std::string path;
    work_dir()
    {
        char name[] = "/tmp/varnu-squashfs-XXXXXX";
        path = mkdtemp(name);
    }
    ~work_dir() { fs::remove_all(path); }
    work_dir(const work_dir&) = delete;
    work_dir& operator=(const work_dir&) = delete;
    std::string src() const { return path + "/src"; }
    std::string image() const { return path + "/image.sqsh"; }
};

// mksquashfs of dir.src() into dir.image() with xz and the extra options; the image bytes.
inline std::vector<u8> make_image(const work_dir& dir, const std::string& options)
{
    fs::create_directories(dir.src());
    int status = -1;
    std::string out = shell("mksquashfs " + dir.src() + " " + dir.image() +
                            " -comp xz -noappend -quiet -no-progress -processors 1 " + options, &status);
    EXPECT_EQ(status, 0) << out;
    return read_host_file(dir.image());
}

// What a mounted tree holds at one name, read through the file system.
using tree_view::entry_view;

struct SquashfsMount : ramfs_test::rooted_fixture {
    squash_disk dev;
    std::vector<char>& mem = dev.mem;
    test_ramdisk::ramdisk*& rd = dev.rd;
    superblock* sb = nullptr;
    std::vector<std::string> mount_log_lines;
    std::string klog;
    std::optional<host::console_capture> capture;

    void SetUp() override
    {
        static const bool ready = block_and_squashfs_setup();
        ASSERT_TRUE(ready);
        // The first read of the binary through a disk's cache leaves the block layer's lasting
        // set-up behind: one warm-up read, before the fixture counts what a case allocates.
        static bool warmed = false;
        if (!warmed) {
            warmed = true;
            std::vector<u8> zeros(4096, 0);
            ASSERT_TRUE(dev.announce(zeros.data(), zeros.size()));
            block_device* b = blkdev_get_by_dev(dev.devt(), BLK_OPEN_READ, nullptr);
            ASSERT_FALSE(IS_ERR(b));
            buffer_head* bh = __bread(b, 0, 1024);
            ASSERT_NE(bh, nullptr);
            brelse(bh);
            blkdev_put(b, BLK_OPEN_READ);
            dev.remove();
            lru_add_drain_all();
            settle_all();
        }
        rooted_fixture::SetUp();
        if (HasFatalFailure())
            return;
        capture.emplace(&klog);
    }

    bool node_made = false;
    long live_before_disk = 0;

    void TearDown() override
    {
        unmount();
        // The node holds a reference on the device's record until its inode goes.
        if (node_made)
            EXPECT_EQ(sys_unlink("rda"), 0);
        ramfs_fixture::settle();
        bool had_disk = dev.disk != nullptr;
        const long device_pages = long(dev.mem.size() / 4096);
        // Every buffer the file system read is given back: the device's cache then lets go
        // of all its pages (the per-processor lookup cache of buffer heads keeps references
        // of its own, dropped first).
        if (had_disk) {
            block_device* b = blkdev_get_by_dev(dev.devt(), BLK_OPEN_READ, nullptr);
            EXPECT_FALSE(IS_ERR(b));
            if (!IS_ERR(b)) {
                invalidate_bh_lrus();
                lru_add_drain_all();
                invalidate_bdev(b);
                EXPECT_EQ(b->bd_cache_inode->i_data.nr_pages, 0u) << "a buffer is still referenced";
                blkdev_put(b, BLK_OPEN_READ);
            }
        }
        dev.remove();
        // Pages of the records' caches wait in the LRU's per-CPU vectors for their last put.
        lru_add_drain_all();
        settle_all();
        // Taking a disk down leaves a few block-layer objects behind, and the buffer layer as
        // merged keeps the buffer heads of the device pages it let go at the last close (four
        // per page of 1024-byte blocks, at most every page of the device): the memory check
        // of the fixture counts from here.
        if (had_disk) {
            long kept = host::alloc_live - live_before_disk;
            EXPECT_LE(kept, 3 + 4 * device_pages) << "the disk's teardown kept more than the block layer does";
            allocs_at_start += kept;
        }
        capture.reset();
        // Every device record went with its last reference.
        for (inode* ino : list_entries(&blockdev_superblock->s_inodes, &inode::i_sb_list))
            if (S_ISBLK(ino->i_mode))
                ADD_FAILURE() << "record of " << I_BDEV(ino)->bd_devnum << " kept, references "
                              << atomic_read(&ino->i_count) << ", pages " << ino->i_data.nr_pages;
        rooted_fixture::TearDown();
    }

    // The image as the disk "rda" (padded to whole pages, or to `device_bytes`), with its
    // node "rda" in the working directory.
    void announce(const std::vector<u8>& image, size_t device_bytes = 0)
    {
        live_before_disk = host::alloc_live;
        ASSERT_TRUE(dev.announce(image.data(), image.size(), device_bytes));
        ASSERT_EQ(sys_mknod("rda", S_IFBLK | 0600, unsigned(dev.major) << 8), 0);
        node_made = true;
    }

    // Mounts "rda" read-only: 0 or the error, the context's log in mount_log_lines.
    int mount(const char* source = "rda")
    {
        return tree_view::mount(&squashfs_fs_type, SB_RDONLY, source, nullptr, &sb, &mount_log_lines);
    }

    void unmount()
    {
        if (sb)
            deactivate_super(sb);
        sb = nullptr;
        settle_all();
    }

    bool logged(const std::string& text) const
    {
        for (const auto& l : mount_log_lines)
            if (l.find(text) != std::string::npos)
                return true;
        return klog.find(text) != std::string::npos;
    }

    dentry* walk(const std::string& rel) { return tree_view::walk(sb, rel); }
    static bool read_pages(inode* ino, s64 size, std::vector<u8>* out) { return tree_view::read_pages(ino, size, out); }
    using listed = tree_view::listed;
    static std::vector<listed> list(inode* dir, s64 start_pos = 0, int stop_after = -1)
    {
        return tree_view::list(dir, start_pos, stop_after);
    }

    entry_view view(const std::string& rel) { return tree_view::view(sb, rel); }

    // Compares every entry of the host tree with the mounted one: types, permission bits,
    // sizes, bytes, link targets and each directory's names, listed in name order.
    void expect_same_tree(const std::string& host_root) { tree_view::expect_same_tree(sb, host_root, true, false); }
};

}  // namespace varnu::squashfs_test
