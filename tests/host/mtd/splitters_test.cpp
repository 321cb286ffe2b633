// The firmware splitters and their hooks: "firmware" split by its RI-Raze header into "kernel"
// and "rootfs", "rootfs" split after its squashfs image into "rootfs_data" (once per boot),
// the root file-system magics and the squashfs length checks.
#include "mtd_fixture.h"

#include <varnu/byteorder.h>
#include <varnu/string.h>

namespace varnu::test {
namespace {

void put_squashfs(u8* at, u32 bytes)
{
    memcpy(at, "hsqs", 4);
    put_unaligned_le32(bytes, at + 0x28);
}

void put_riraze_header(u8* at, u32 version, u32 kernel_ofs, u32 kernel_len, u32 rootfs_ofs)
{
    memset(at, 0, 0x200);
    put_unaligned_le32(version, at);
    u8* fields = at + (version == 1 ? 0x80 : 0x74);
    put_unaligned_be32(kernel_ofs, fields);
    put_unaligned_be32(kernel_len, fields + 4);
    put_unaligned_be32(rootfs_ofs, fields + 8);
}

struct Splitters : MtdTest {
    ram_flash* chip;
    void SetUp() override
    {
        MtdTest::SetUp();
        chip = flash("chip", 0x1000000);
    }
    void TearDown() override
    {
        EXPECT_EQ(mtd_device_unregister(&chip->mtd), 0);
        MtdTest::TearDown();
    }
    // Registers the table and reports the partitions as "name start-end" in number order.
    std::vector<std::string> layout(std::vector<mtd_partition> parts)
    {
        EXPECT_EQ(mtd_register_partitions(&chip->mtd, parts.data(), int(parts.size())), 0);
        std::vector<std::string> out;
        char line[96];
        for (int id = 0; mtd_device* m = __mtd_next_device(id); id = m->index + 1) {
            u64 start = mtdpart_get_offset(m);
            snprintf(line, sizeof(line), "%s %llx-%llx", m->name, (unsigned long long)start,
                     (unsigned long long)(start + m->size));
            out.push_back(line);
        }
        return out;
    }
};

// The rootfs split runs once per boot; each case must see it fresh.
void forget_rootfs_split() { mtd_rootfs_split_done = false; }

TEST_F(Splitters, AVersion3FirmwareSplitsIntoKernelAndRootfsAndThenRootfsData)
{
    forget_rootfs_split();
    put_riraze_header(chip->mem + 0x800000, 3, 0x200, 0x200000 - 0x200, 0x200000);
    put_squashfs(chip->mem + 0xa00000, 0x123456);
    EXPECT_EQ(layout({{"boot", nullptr, 0x800000, 0, 0, nullptr},
                      {"firmware", nullptr, 0x800000, MTDPART_OFS_APPEND, 0, nullptr}}),
              (std::vector<std::string>{"boot 0-800000", "firmware 800000-1000000", "kernel 800000-a00000",
                                        "rootfs a00000-1000000", "rootfs_data b30000-1000000"}));
    EXPECT_TRUE(logged("2 riraze-fw partitions found on MTD device firmware"));
    EXPECT_TRUE(logged("1 squashfs-split partitions found on MTD device rootfs"));
}

TEST_F(Splitters, AWrongRootOffsetIsFoundAgainOnABlockFrom512KiB)
{
    forget_rootfs_split();
    put_riraze_header(chip->mem, 3, 0x200, 0x100000, 0x200000);
    put_squashfs(chip->mem + 0x250000, 0x10000);
    auto parts = layout({{"firmware", nullptr, 0x800000, 0, 0, nullptr}});
    ASSERT_GE(parts.size(), 3u);
    EXPECT_EQ(parts[2], "rootfs 250000-800000");
}

TEST_F(Splitters, BadHeadersAddNothing)
{
    struct row {
        u32 version, kernel_ofs;
    } rows[] = {{0, 0x200}, {4, 0x200}, {3, 0x400}};
    for (const row& r : rows) {
        forget_rootfs_split();
        put_riraze_header(chip->mem, r.version, r.kernel_ofs, 0x1000, 0x100000);
        put_squashfs(chip->mem + 0x100000, 0x1000);
        EXPECT_EQ(layout({{"firmware", nullptr, 0x800000, 0, 0, nullptr}}),
                  (std::vector<std::string>{"firmware 0-800000"}))
            << r.version << " " << r.kernel_ofs;
        EXPECT_EQ(mtd_remove_partitions(&chip->mtd), 0);
    }
}

TEST_F(Splitters, RootfsDataStartsOnTheNextBlockAfterTheImage)
{
    struct row {
        u32 image;
        const char* expected;
    } rows[] = {
        {0x12345, "rootfs_data 220000-800000"},
        {0x20000, "rootfs_data 220000-800000"},  // ends on a block: starts there
    };
    for (const row& r : rows) {
        forget_rootfs_split();
        put_squashfs(chip->mem + 0x200000, r.image);
        auto parts = layout({{"boot", nullptr, 0x200000, 0, 0, nullptr},
                             {"rootfs", nullptr, 0x600000, MTDPART_OFS_APPEND, 0, nullptr}});
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts[2], r.expected);
        EXPECT_EQ(mtd_remove_partitions(&chip->mtd), 0);
    }
}

TEST_F(Splitters, AnImageFillingRootfsLeavesNoRootfsData)
{
    // The image ends within the last block of "rootfs": nothing is left after it, and a
    // "rootfs_data" of size 0 would have meant "to the device's end", over "config".
    forget_rootfs_split();
    put_squashfs(chip->mem + 0x200000, 0x600000 - 0x8000);
    EXPECT_EQ(layout({{"boot", nullptr, 0x200000, 0, 0, nullptr},
                      {"rootfs", nullptr, 0x600000, MTDPART_OFS_APPEND, 0, nullptr},
                      {"config", nullptr, MTDPART_SIZ_FULL, MTDPART_OFS_APPEND, 0, nullptr}}),
              (std::vector<std::string>{"boot 0-200000", "rootfs 200000-800000", "config 800000-1000000"}));
}

TEST_F(Splitters, OnlyTheFirstRootfsIsSplit)
{
    forget_rootfs_split();
    put_squashfs(chip->mem, 0x1000);
    put_squashfs(chip->mem + 0x800000, 0x1000);
    auto parts = layout({{"rootfs", nullptr, 0x400000, 0, 0, nullptr},
                         {"rootfs", nullptr, 0x400000, 0x800000, 0, nullptr}});
    EXPECT_EQ(parts.size(), 3u);
}

TEST_F(Splitters, SquashfsLengthChecks)
{
    u64 len = 0;
    memset(chip->mem, 0xff, 64);
    EXPECT_EQ(mtd_get_squashfs_len(&chip->mtd, 0, &len), -EINVAL);
    EXPECT_TRUE(logged("mtdsplit: no squashfs found in \"chip\""));
    put_squashfs(chip->mem, 0);
    EXPECT_EQ(mtd_get_squashfs_len(&chip->mtd, 0, &len), -ENODEV);
    EXPECT_TRUE(logged("mtdsplit: squashfs is empty in \"chip\""));
    put_squashfs(chip->mem, 0x1000001);
    EXPECT_EQ(mtd_get_squashfs_len(&chip->mtd, 0, &len), -EINVAL);
    EXPECT_TRUE(logged("mtdsplit: squashfs has invalid size in \"chip\""));
    put_squashfs(chip->mem, 0x4000);
    chip->read_error = -EIO;
    EXPECT_EQ(mtd_get_squashfs_len(&chip->mtd, 0, &len), -EIO);
    EXPECT_TRUE(logged("mtdsplit: error occured while reading from \"chip\""));
}

TEST_F(Splitters, CorrectedReadsStillFindTheRootImage)
{
    // Data read with corrected bit flips is valid: a root image on NAND stays found.
    chip->mtd.ecc_strength = 4;
    chip->mtd.bitflip_threshold = 1;
    chip->read_bitflips = 1;
    put_squashfs(chip->mem + 0x40000, 0x4000);
    int kind = 0;
    EXPECT_EQ(mtd_check_rootfs_magic(&chip->mtd, 0x40000, &kind), 0);
    EXPECT_EQ(kind, MTDSPLIT_PART_TYPE_SQUASHFS);
    u64 len = 0;
    EXPECT_EQ(mtd_get_squashfs_len(&chip->mtd, 0x40000, &len), 0);
    EXPECT_EQ(len, 0x4000u);
}

TEST_F(Splitters, RootImageMagicsAndTheBlockSearch)
{
    struct row {
        const char* bytes;
        int result, kind;
    } rows[] = {
        {"hsqs", 0, MTDSPLIT_PART_TYPE_SQUASHFS},
        {"\x19\x85\x20\x03", 0, MTDSPLIT_PART_TYPE_JFFS2},
        {"UBI#", 0, MTDSPLIT_PART_TYPE_UBI},
        {"sqsh", -EINVAL, -1},
    };
    for (const row& r : rows) {
        memcpy(chip->mem + 0x30000, r.bytes, 4);
        int kind = -1;
        EXPECT_EQ(mtd_check_rootfs_magic(&chip->mtd, 0x30000, &kind), r.result) << r.bytes;
        EXPECT_EQ(kind, r.kind) << r.bytes;
    }
    u64 at = 0;
    memcpy(chip->mem + 0x30000, "UBI#", 4);
    EXPECT_EQ(mtd_find_rootfs_from(&chip->mtd, 0x1234, 0x100000, &at, nullptr), 0);
    EXPECT_EQ(at, 0x30000u);
    EXPECT_EQ(mtd_find_rootfs_from(&chip->mtd, 0x40000, 0x100000, &at, nullptr), -ENODEV);
    EXPECT_EQ(mtd_find_rootfs_from(&chip->mtd, 0x40000, 0x40000, &at, nullptr), -ENODEV);
}

}  // namespace
}  // namespace varnu::test
