// Mounting on MTD devices: the three source forms ("mtd:NAME", "mtdN", an mtdblock node's
// path, here on a ramfs root), one superblock per device holding one device reference, and
// the failures with their log lines.
#include "../ramfs/rooted_fixture.h"

#include <uapi/varnu/stat.h>
#include <varnu/dirops.h>
#include <varnu/fs_context.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>

#include <host_sysfs.h>
#include <varnu/cdev.h>
#include <varnu/device.h>
#include <varnu/devnum.h>
#include <varnu/ksysfs.h>
#include <varnu/mtd/mtd.h>
#include <varnu/mtd/super.h>

#include "../../../drivers/mtd/mtdcore.h"
#include "../../../mm/backing_dev.h"
#include "../../kernel/mtd/models/ram_flash.h"
#include "../bdev/bdev_setup.h"

namespace varnu::ramfs_test {
namespace {

int mtdfs_fills;
int mtdfs_fill_error;

int mtdfs_fill(superblock* sb, fs_context*)
{
    mtdfs_fills++;
    if (mtdfs_fill_error)
        return mtdfs_fill_error;
    inode* root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0755;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

int mtdfs_build_tree(fs_context* fc) { return get_tree_mtd(fc, mtdfs_fill); }

const fs_context_ops mtdfs_ops = {.build_tree = mtdfs_build_tree};

int mtdfs_init(fs_context* fc)
{
    fc->ops = &mtdfs_ops;
    return 0;
}

fs_type mtdfs_type = {.name = "mtdtestfs", .init_fs_context = mtdfs_init, .kill_sb = kill_mtd_super};

struct MtdMount : rooted_fixture {
    test::ram_flash flash[3]{};

    void SetUp() override
    {
        static const bool once = [] {
            host_sysfs_setup();
            device_model_init();
            // What the MTD registry needs of start-up: the character-device map, /sys/kernel,
            // the "bdi" class, then the core itself.
            chrdev_init();
            // The records that a block-device node's lookup takes.
            return kernel_sysfs_init() == 0 && bdi_class_init() == 0 && mtd_core_init() == 0 &&
                   test::bdev_host_setup();
        }();
        ASSERT_TRUE(once);
        rooted_fixture::SetUp();
        ASSERT_EQ(register_filesystem(&mtdfs_type), 0);
        mtdfs_fills = 0;
        mtdfs_fill_error = 0;
        const char* names[] = {"boot", "kernel", "rootfs_data"};
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(test::ram_flash_init(&flash[i], names[i], 0x20000, 0x10000, 1, 0, nullptr), 0);
            ASSERT_EQ(mtd_device_register(&flash[i].mtd, nullptr, 0), 0);  // mtd0, mtd1, mtd2
        }
    }
    void TearDown() override
    {
        for (auto& f : flash) {
            EXPECT_EQ(f.mtd.use_count, 0) << f.mtd.name;
            EXPECT_EQ(mtd_device_unregister(&f.mtd), 0);
            test::ram_flash_release(&f);
        }
        EXPECT_EQ(unregister_filesystem(&mtdfs_type), 0);
        rooted_fixture::TearDown();
    }
    // Mounts `source`: the superblock (with a reference of the caller's) or null, and the log.
    superblock* mount(const char* source, std::vector<std::string>* log_out, int* err, u32 flags = 0)
    {
        fs_context* fc = fs_context_for_mount(&mtdfs_type, flags);
        EXPECT_FALSE(IS_ERR(fc));
        if (IS_ERR(fc))
            return nullptr;
        auto* log = static_cast<mount_log*>(kzalloc(sizeof(mount_log), GFP_KERNEL));
        refcount_set(&log->usage, 1);
        fc->log = log;
        if (source)
            fc->source = kstrdup(source, GFP_KERNEL);
        *err = vfs_get_tree(fc);
        superblock* sb = nullptr;
        if (!*err) {
            sb = fc->root->d_sb;
            up_write(&sb->s_umount);  // as the mount call does once the tree is there
            atomic_inc(&sb->s_active);
        }
        log_out->clear();
        for (u8 i = log->tail; i != log->head; i++)
            log_out->emplace_back(log->buffer[i & (MOUNT_LOG_SLOTS - 1)]);
        put_fs_context(fc);
        return sb;
    }
};

TEST_F(MtdMount, TheSourceNamesTheDeviceByNameOrNumber)
{
    std::vector<std::string> log;
    int err;
    superblock* by_name = mount("mtd:rootfs_data", &log, &err);
    ASSERT_NE(by_name, nullptr) << err;
    EXPECT_EQ(by_name->s_mtd, &flash[2].mtd);
    EXPECT_EQ(by_name->s_dev, MKDEV(MTD_BLOCK_MAJOR, 2));
    EXPECT_EQ(by_name->s_bdi, mtd_bdi);
    EXPECT_EQ(flash[2].mtd.use_count, 1);
    // The same device again: the same superblock, still one device reference, no second fill.
    superblock* again = mount("mtd2", &log, &err);
    EXPECT_EQ(again, by_name);
    EXPECT_EQ(flash[2].mtd.use_count, 1);
    EXPECT_EQ(mtdfs_fills, 1);
    superblock* hex = mount("mtd0x1", &log, &err);
    ASSERT_NE(hex, nullptr) << err;
    EXPECT_EQ(hex->s_mtd, &flash[1].mtd);
    for (superblock* sb : {by_name, again, hex})
        deactivate_super(sb);
    EXPECT_EQ(flash[2].mtd.use_count, 0);
    EXPECT_EQ(flash[1].mtd.use_count, 0);
}

TEST_F(MtdMount, AnMtdblockNodeMountsItsMinorAndOtherBlockNodesAreRefused)
{
    // Nodes in the working directory: mtdblock2 (31, 2) and one of another block major.
    ASSERT_EQ(sys_mknod("mtdblock2", S_IFBLK | 0600, (31u << 8) | 2), 0);
    ASSERT_EQ(sys_mknod("otherblock", S_IFBLK | 0600, (8u << 8) | 1), 0);
    ASSERT_EQ(sys_mknod("plainfile", S_IFREG | 0600, 0), 0);
    std::vector<std::string> log;
    int err;
    superblock* sb = mount("mtdblock2", &log, &err);
    ASSERT_NE(sb, nullptr) << err;
    EXPECT_EQ(sb->s_mtd, &flash[2].mtd);
    deactivate_super(sb);
    EXPECT_EQ(mount("otherblock", &log, &err), nullptr);
    EXPECT_EQ(err, -EINVAL);
    EXPECT_EQ(log, std::vector<std::string>{"e MTD: Attempt to mount non-MTD device \"otherblock\""});
    EXPECT_EQ(mount("otherblock", &log, &err, SB_SILENT), nullptr);
    EXPECT_EQ(err, -EINVAL);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(mount("plainfile", &log, &err), nullptr);
    EXPECT_EQ(err, -ENOTBLK);
    EXPECT_EQ(log, std::vector<std::string>{"e MTD: Couldn't look up 'plainfile': -15"});
    for (const char* name : {"mtdblock2", "otherblock", "plainfile"})
        EXPECT_EQ(sys_unlink(name), 0);
}

TEST_F(MtdMount, FailuresAreLoggedAndLeaveNoReference)
{
    std::vector<std::string> log;
    int err;
    EXPECT_EQ(mount(nullptr, &log, &err), nullptr);
    EXPECT_EQ(err, -EINVAL);
    EXPECT_EQ(log, std::vector<std::string>{"e No source specified"});
    EXPECT_EQ(mount("mtd7", &log, &err), nullptr);
    EXPECT_EQ(err, -ENODEV);
    EXPECT_EQ(log, std::vector<std::string>{"e MTDSB: Device #7 doesn't appear to exist\n"});
    // A name no device has falls back to the path, which is not there either.
    EXPECT_EQ(mount("mtd:nothing", &log, &err), nullptr);
    EXPECT_EQ(err, -ENOENT);
    EXPECT_EQ(log, (std::vector<std::string>{"e MTD: MTD device with name \"nothing\" not found",
                                             "e MTD: Couldn't look up 'mtd:nothing': -2"}));
    // "mtd3x" is not a number: a path.
    EXPECT_EQ(mount("mtd3x", &log, &err), nullptr);
    EXPECT_EQ(err, -ENOENT);
    // A failed set-up takes the new superblock and the device reference away.
    mtdfs_fill_error = -EIO;
    EXPECT_EQ(mount("mtd:boot", &log, &err), nullptr);
    EXPECT_EQ(err, -EIO);
    EXPECT_EQ(flash[0].mtd.use_count, 0);
}

}  // namespace
}  // namespace varnu::ramfs_test
