// Root device names and the root options: the number forms and their limits, the /dev/ name
// readings, PARTUUID checking, the options' consumption rules, the type list tried, and a
// failed root mount's panic text.
#include <gtest/gtest.h>

#include <host_console.h>
#include <host_sysfs.h>

#include <string>
#include <vector>

#include <varnu/device.h>
#include <varnu/genhd.h>
#include <varnu/initramfs.h>
#include <varnu/panic.h>
#include <varnu/super.h>

#include "../../../init/do_mounts.h"
#include "initramfs_fixture.h"

namespace varnu {
namespace {

// The root options are start-up globals: every case starts from their boot values.
struct RootOptions : ::testing::Test {
    std::string log;
    std::optional<host::console_capture> capture;
    void SetUp() override
    {
        // Names that need a disk are looked up in the block class, registered as at start-up
        // (once per binary) and holding no disk here.
        static const bool block_class = [] {
            host_sysfs_setup();
            device_model_init();
            blk_disk_class.dev_kobj = dev_block_dir;
            return class_register(&blk_disk_class) == 0;
        }();
        ASSERT_TRUE(block_class);
        reset();
        capture.emplace(&log);
    }
    void TearDown() override
    {
        capture.reset();
        reset();
    }
    static void reset()
    {
        root_dev = 0;
        root_option_name[0] = '\0';
        root_device_label = nullptr;
        root_flags_text = nullptr;
        root_fstype_list = nullptr;
        root_mount_flags = 0x8001;
        root_wait_flag = 0;
        root_delay_s = 0;
        ramdisk_load_mode = 0;
        initrd_mount_allowed = 1;
        initrd_phys_start = 0;
        initrd_phys_size = 0;
        rootfs_is_tmpfs = false;
    }
};

TEST_F(RootOptions, NumbersReadAsMajorMinorOrTheOldHexEncoding)
{
    struct {
        const char* name;
        dev_t dev;
    } cases[] = {
        {"1f02", MKDEV(31, 2)},       {"31:2", MKDEV(31, 2)},    {"31:2:7", MKDEV(31, 2)},
        {"1f:02", 0},                 {"31:2x", 0},              {"31:2:7:x", 0},
        {"4095:1048575", MKDEV(4095, 1048575)},                  {"4096:0", 0},
        {"0:1048576", 0},             {"", 0},                   {"xyz", 0},
        {"12345678", MKDEV(0x456, 0x12378)},  // the minor's upper bits come from bits 20 and up
        {"/dev/nfs", MKDEV(0, 255)},  {"/dev/ram", MKDEV(1, 0)},
        {"/dev/sda1", 0},             {"/dev/mtdblock2", 0},      {"PARTLABEL=rootfs", 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(name_to_dev_t(c.name), c.dev) << c.name;
}

TEST_F(RootOptions, DevNamesAreReadAsADiskThenAPartition)
{
    struct {
        const char* name;
        std::vector<std::pair<std::string, int>> want;
    } cases[] = {
        {"sda1", {{"sda1", 0}, {"sda", 1}}},
        {"mmcblk0p2", {{"mmcblk0p2", 0}, {"mmcblk0p", 2}, {"mmcblk0", 2}}},
        {"sda0", {{"sda0", 0}}},  // a partition number never starts with 0
        {"sda", {{"sda", 0}}},
        {"123", {{"123", 0}}},    // digits that are the whole name
        {"mtdblock12", {{"mtdblock12", 0}, {"mtdblock", 12}}},
        {"pp2", {{"pp2", 0}, {"pp", 2}}},  // no digit before the 'p'
        {"cciss/c0d0p1", {{"cciss!c0d0p1", 0}, {"cciss!c0d0p", 1}, {"cciss!c0d0", 1}}},
        {"a-name-of-thirty-two-characters!", {}},
    };
    for (auto& c : cases) {
        root_name_candidate out[3];
        int n = root_name_candidates(c.name, out);
        std::vector<std::pair<std::string, int>> got;
        for (int i = 0; i < n; i++)
            got.emplace_back(out[i].disk, out[i].partno);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST_F(RootOptions, AnInvalidPartuuidIsReportedAndStopsTheWait)
{
    const char* message =
        "VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%d]\n";
    const char* invalid[] = {"PARTUUID=", "PARTUUID=/PARTNROFF=1", "PARTUUID=abcd/PARTNROFF=1x",
                             "PARTUUID=abcd/PARTNROFF=", "PARTUUID=abcd/OTHER=1"};
    for (const char* name : invalid) {
        log.clear();
        root_wait_flag = 1;
        EXPECT_EQ(name_to_dev_t(name), 0u) << name;
        EXPECT_NE(log.find(message), std::string::npos) << name << ": " << log;
        EXPECT_NE(log.find("Disabling rootwait; root= is invalid.\n"), std::string::npos) << name;
        EXPECT_EQ(root_wait_flag, 0u);
    }
    // Well formed, but no disk carries it: no device, no message.
    log.clear();
    root_wait_flag = 1;
    EXPECT_EQ(name_to_dev_t("PARTUUID=00112233-01/PARTNROFF=1"), 0u);
    EXPECT_EQ(name_to_dev_t("PARTUUID=00112233-01"), 0u);
    EXPECT_EQ(log, "");
    EXPECT_EQ(root_wait_flag, 1u);
}

TEST_F(RootOptions, OptionsStoreTheirValuesAndFlagsTakeNoRest)
{
    char root[] = "/dev/mmcblk0p2-and-a-very-long-tail-that-does-not-fit-in-sixty-four-bytes";
    EXPECT_EQ(root_dev_option(root), 1);
    EXPECT_EQ(std::string(root_option_name), std::string(root).substr(0, 63));

    char empty[] = "", extra[] = "=1";
    EXPECT_EQ(rootwait_option(extra), 0);
    EXPECT_EQ(root_wait_flag, 0u);
    EXPECT_EQ(rootwait_option(empty), 1);
    EXPECT_EQ(root_wait_flag, 1u);

    EXPECT_EQ(readwrite_option(extra), 0);
    EXPECT_EQ(root_mount_flags & 1, 1u);
    EXPECT_EQ(readwrite_option(empty), 1);
    EXPECT_EQ(root_mount_flags, 0x8000u);
    EXPECT_EQ(readonly_option(empty), 1);
    EXPECT_EQ(root_mount_flags, 0x8001u);

    char delay[] = "0x10", mode[] = "7", types[] = "ext4,vfat", flags[] = "noatime";
    EXPECT_EQ(rootdelay_option(delay), 1);
    EXPECT_EQ(root_delay_s, 16u);
    EXPECT_EQ(load_ramdisk_option(mode), 1);
    EXPECT_EQ(ramdisk_load_mode, 3u);
    EXPECT_EQ(rootfstype_option(types), 1);
    EXPECT_STREQ(root_fstype_list, "ext4,vfat");
    EXPECT_EQ(rootflags_option(flags), 1);
    EXPECT_STREQ(root_flags_text, "noatime");
    EXPECT_EQ(noinitrd_option(empty), 1);
    EXPECT_EQ(initrd_mount_allowed, 0u);

    char only_start[] = "0x1000000", both[] = "16M,2M";
    EXPECT_EQ(initrd_early_option(only_start), 0);
    EXPECT_EQ(initrd_phys_start, 0u);
    EXPECT_EQ(initrd_early_option(both), 0);
    EXPECT_EQ(initrd_phys_start, 16u << 20);
    EXPECT_EQ(initrd_phys_size, 2u << 20);
}

TEST_F(RootOptions, TheInitialRootIsATmpfsOnlyWithoutARootDevice)
{
    struct {
        const char* root;
        const char* types;
        bool tmpfs;
    } cases[] = {
        {"", nullptr, true}, {"", "tmpfs", true}, {"", "ramfs", false},
        {"/dev/sda1", nullptr, false}, {"/dev/sda1", "tmpfs", false},
    };
    for (auto& c : cases) {
        strcpy(root_option_name, c.root);
        root_fstype_list = c.types;
        rootfs_kind_choose();
        EXPECT_EQ(rootfs_is_tmpfs, c.tmpfs) << c.root << " " << (c.types ? c.types : "-");
    }
}

fs_type devfs_a = {.name = "needsdev_a", .fs_flags = FS_REQUIRES_DEV};
fs_type nodevfs = {.name = "nodev_b"};
fs_type devfs_c = {.name = "needsdev_c", .fs_flags = FS_REQUIRES_DEV};

TEST_F(RootOptions, OnlyTypesThatNeedADeviceAreTriedUnlessTheListIsGiven)
{
    ASSERT_EQ(register_filesystem(&devfs_a), 0);
    ASSERT_EQ(register_filesystem(&nodevfs), 0);
    ASSERT_EQ(register_filesystem(&devfs_c), 0);
    auto names = [] {
        std::vector<char> page(PAGE_SIZE, 0);
        int n = root_fs_names(page.data());
        std::vector<std::string> out;
        for (const char* p = page.data(); *p; p += strlen(p) + 1)
            out.emplace_back(p);
        EXPECT_EQ(int(out.size()), n);
        return out;
    };
    std::vector<std::string> all = names();
    EXPECT_NE(std::find(all.begin(), all.end(), "needsdev_a"), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "needsdev_c"), all.end());
    EXPECT_EQ(std::find(all.begin(), all.end(), "nodev_b"), all.end());
    EXPECT_EQ(std::find(all.begin(), all.end(), "ramfs"), all.end());

    root_fstype_list = "nodev_b,needsdev_c";
    EXPECT_EQ(names(), (std::vector<std::string>{"nodev_b", "needsdev_c"}));
    EXPECT_EQ(unregister_filesystem(&devfs_a), 0);
    EXPECT_EQ(unregister_filesystem(&nodevfs), 0);
    EXPECT_EQ(unregister_filesystem(&devfs_c), 0);
}

}  // namespace
}  // namespace varnu
