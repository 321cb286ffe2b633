// JFFS2 images made by mkfs.jffs2 (and sumtool) from a source tree written for the case, put
// on a registered RAM flash and mounted through the file-system type as the mount call does.
// Helpers read the mounted tree back through the file system's own operations and compare it
// with the source tree.
#pragma once

#include "../ramfs/host_files.h"
#include "../ramfs/rooted_fixture.h"
#include "../ramfs/tree_view.h"

#include <host_console.h>
#include <host_sysfs.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <uapi/varnu/stat.h>
#include <varnu/cdev.h>
#include <varnu/dcache.h>
#include <varnu/device.h>
#include <varnu/devnum.h>
#include <varnu/dirops.h>
#include <varnu/filemap.h>
#include <varnu/fs_context.h>
#include <varnu/ksysfs.h>
#include <varnu/libfs.h>
#include <varnu/mm_types.h>
#include <varnu/mtd/mtd.h>
#include <varnu/namei.h>
#include <varnu/pagemap.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>

#include "../../../drivers/mtd/mtdcore.h"
#include "../../../fs/jffs2/compr.h"
#include "../../../fs/jffs2/nodelist.h"
#include "../../../mm/backing_dev.h"
#include "../../kernel/mtd/models/ram_flash.h"
#include "../bdev/bdev_setup.h"

namespace varnu::jffs2_test {

namespace fs = std::filesystem;

using host_files::read_host_file;
using host_files::shell;
using host_files::write_host_file;

// Bytes that differ from file to file, some runs compressible, some not.
inline std::vector<u8> pattern(size_t size, u32 seed)
{
    std::vector<u8> v(size);
    u32 x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        v[i] = (i / 700) % 3 == 0 ? u8('a' + (i * seed) % 7) : u8(x >> 16);
    }
    return v;
}

// Bytes that no compressor shrinks.
inline std::vector<u8> noise(size_t size, u32 seed)
{
    std::vector<u8> out(size);
    for (u8& b : out) {
        seed = seed * 1103515245u + 12345u;
        b = u8(seed >> 16);
    }
    return out;
}

struct work_dir {
    std::string path;
    work_dir()
    {
        char name[] = "/tmp/varnu-jffs2-XXXXXX";
        path = mkdtemp(name);
    }
    ~work_dir() { fs::remove_all(path); }
    work_dir(const work_dir&) = delete;
    work_dir& operator=(const work_dir&) = delete;
    std::string src() const { return path + "/src"; }
    std::string image() const { return path + "/image.jffs2"; }
};

// A tree with what the format must carry: nested directories, files of many sizes (one with
// a hole), a hard link, symbolic links, device nodes, a FIFO and unusual modes.
inline void make_tree(const std::string& root)
{
    fs::create_directories(root + "/etc/init.d");
    fs::create_directories(root + "/usr/lib/deep/er");
    fs::create_directories(root + "/empty");
    write_host_file(root + "/etc/hostname", {'r', 'o', 'u', 't', 'e', 'r', '\n'});
    write_host_file(root + "/etc/init.d/rcS", pattern(5000, 3));
    write_host_file(root + "/usr/lib/big", pattern(300000, 5));
    write_host_file(root + "/usr/lib/deep/er/page", pattern(4096, 7));
    write_host_file(root + "/zero", {});
    {
        int fd = open((root + "/sparse").c_str(), O_CREAT | O_WRONLY, 0644);
        (void)pwrite(fd, "end", 3, 200000);
        (void)pwrite(fd, "start", 5, 0);
        close(fd);
    }
    fs::create_hard_link(root + "/etc/hostname", root + "/usr/hostname.link");
    fs::create_symlink("../etc/hostname", root + "/usr/name");
    fs::create_symlink(std::string(200, 'x'), root + "/longlink");
    chmod((root + "/etc/init.d/rcS").c_str(), 0755);
    chmod((root + "/empty").c_str(), 0700);
}

// The devices mkfs.jffs2 adds from a table (a user cannot make nodes in the source tree); it
// stores every device number in the old two-byte form.
inline std::string device_table(const work_dir& dir)
{
    std::string path = dir.path + "/devices";
    std::ofstream t(path);
    t << "/dev d 755 0 0 - - - - -\n"
      << "/dev/console c 600 0 0 5 1 - - -\n"
      << "/dev/mtdblock3 b 640 0 6 31 3 - - -\n"
      << "/dev/fifo p 644 0 0 - - - - -\n";
    return path;
}

struct image_opts {
    u32 erase = 0x10000;
    bool cleanmarkers = true;
    bool summary = false;
    bool compress = false;  // zlib and lzo too
    bool devices = true;
    u32 pagesize = 0;  // NAND page size for -s
};

// mkfs.jffs2 -b of dir.src() (and sumtool -b when asked); the image bytes.
inline std::vector<u8> make_image(const work_dir& dir, const image_opts& o)
{
    char erase[32];
    snprintf(erase, sizeof(erase), "0x%x", o.erase);
    std::string cmd = "mkfs.jffs2 -b -q -e " + std::string(erase) + " -r " + dir.src() + " -o " + dir.image();
    if (!o.cleanmarkers)
        cmd += " -n";
    if (!o.compress)
        cmd += " -x zlib -x lzo";
    if (o.devices)
        cmd += " -D " + device_table(dir);
    if (o.pagesize)
        cmd += " -s " + std::to_string(o.pagesize);
    int status = 0;
    std::string out = shell(cmd, &status);
    EXPECT_EQ(status, 0) << cmd << "\n" << out;
    if (o.summary) {
        std::string sum = dir.image() + ".sum";
        std::string scmd = "sumtool -b -e " + std::string(erase) + " -i " + dir.image() + " -o " + sum;
        if (!o.cleanmarkers)
            scmd += " -n";
        out = shell(scmd, &status);
        EXPECT_EQ(status, 0) << scmd << "\n" << out;
        fs::rename(sum, dir.image());
    }
    return read_host_file(dir.image());
}

using tree_view::entry_view;

struct Jffs2Mount : ramfs_test::rooted_fixture {
    test::ram_flash flash{};
    bool flash_registered = false;
    superblock* sb = nullptr;
    std::vector<std::string> mount_log_lines;
    std::string klog;
    std::optional<host::console_capture> capture;

    static bool core_setup()
    {
        host_sysfs_setup();
        device_model_init();
        chrdev_init();
        if (kernel_sysfs_init() || bdi_class_init() || mtd_core_init() || !test::bdev_host_setup())
            return false;
        // JFFS2's start routine, as the start-up runs it.
        host::console_capture cap(&start_log());
        return jffs2_module_start() == 0;
    }

    // What the start routine printed.
    static std::string& start_log()
    {
        static std::string text;
        return text;
    }

    // The set-up once per binary.
    static bool core_ready()
    {
        static const bool ready = core_setup();
        return ready;
    }

    void SetUp() override
    {
        ASSERT_TRUE(core_ready());
        rooted_fixture::SetUp();
        if (HasFatalFailure())
            return;
        capture.emplace(&klog);
    }

    void TearDown() override
    {
        flash_drop();
        capture.reset();
        rooted_fixture::TearDown();
    }

    // Unmounts and takes the flash away, so that a case can lay out another.
    void flash_drop()
    {
        unmount();
        if (flash_registered) {
            EXPECT_EQ(flash.mtd.use_count, 0);
            EXPECT_EQ(mtd_device_unregister(&flash.mtd), 0);
        }
        flash_registered = false;
        test::ram_flash_release(&flash);
    }

    // A RAM flash named "rootfs_data" of `size` bytes (0: the image rounded up to erase
    // blocks, plus `spare` erase blocks) holding the image, registered.
    void flash_image(const std::vector<u8>& image, u32 erase, u32 flags = MTD_BIT_WRITEABLE, bool mapped = true,
                     u32 spare = 2, u64 size = 0)
    {
        if (!size) {
            size = (u64(image.size()) + erase - 1) / erase * erase + u64(spare) * erase;
            if (size < 8ull * erase)
                size = 8ull * erase;
        }
        ASSERT_EQ(test::ram_flash_init(&flash, "rootfs_data", size, erase, flags & MTD_BIT_WRITEABLE ? 1 : 16,
                                       flags, nullptr),
                  0);
        if (!image.empty())
            memcpy(flash.mem, image.data(), image.size());
        if (!mapped) {
            flash.mtd.point = nullptr;
            flash.mtd.unpoint = nullptr;
        }
        ASSERT_EQ(mtd_device_register(&flash.mtd, nullptr, 0), 0);
        flash_registered = true;
    }

    // Mounts `source` (read-only unless flags say otherwise): 0 or the error.
    int mount(const char* source = "mtd:rootfs_data", u32 flags = SB_RDONLY, const char* options = nullptr)
    {
        return tree_view::mount(&jffs2_fs_type, flags, source, options, &sb, &mount_log_lines);
    }

    void unmount()
    {
        if (sb)
            deactivate_super(sb);
        sb = nullptr;
    }

    jffs2_fs_info* info() { return jffs2_sb_info(sb); }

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
    static std::vector<listed> list(inode* dir, s64 start_pos = 0) { return tree_view::list(dir, start_pos); }

    entry_view view(const std::string& rel, bool* read_ok = nullptr) { return tree_view::view(sb, rel, read_ok); }

    // Every entry of the host tree against the mounted one, files' link counts included; a
    // directory lists its entries in hash order.
    void expect_same_tree(const std::string& host_root) { tree_view::expect_same_tree(sb, host_root, false, true); }

    // The devices of the table.
    void expect_devices()
    {
        entry_view con = view("dev/console");
        EXPECT_EQ(con.mode, S_IFCHR | 0600);
        EXPECT_EQ(con.rdev, MKDEV(5, 1));
        entry_view blk = view("dev/mtdblock3");
        EXPECT_EQ(blk.mode, S_IFBLK | 0640);
        EXPECT_EQ(blk.rdev, MKDEV(31, 3));
        EXPECT_EQ(blk.gid, 6u);
        EXPECT_EQ(view("dev/fifo").mode, S_IFIFO | 0644);
    }
};

}  // namespace varnu::jffs2_test
