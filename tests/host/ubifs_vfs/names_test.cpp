// What stands without a mounted volume: the mount source forms, the flag words of the flags
// command, device numbers as inodes keep them, and the entry types readdir reports.
#include "../ubifs/ubifs_fixture.h"

#include <uapi/varnu/stat.h>

namespace varnu::ubifstest {
namespace {

TEST(VolumeSource, EveryFormAndTheRefusals)
{
    struct Case {
        const char* source;
        // The expected return value. In rows with an error the remaining fields are placeholders,
        // because the loop stops at the return code.
        int result;
        int ubi_num;
        int vol_id;
        const char* name;  // null: by number
    };
    // A number with no underscore is the volume, on device 0: "ubi3" gives device 0, volume 3,
    // while "ubi2_5" gives device 2, volume 5. The C prefixes choose the base, so "ubi010" is
    // volume 8.
    const Case cases[] = {
        {"ubi0:rootfs", 0, 0, -1, "rootfs"},
        {"ubi1!data", 0, 1, -1, "data"},
        {"ubi:rootfs", 0, 0, -1, "rootfs"},
        {"ubi!rootfs", 0, 0, -1, "rootfs"},
        {"ubi0_0", 0, 0, 0, nullptr},
        {"ubi2_5", 0, 2, 5, nullptr},
        {"ubi3", 0, 0, 3, nullptr},
        {"ubi0x10", 0, 0, 16, nullptr},   // hexadecimal
        {"ubi010", 0, 0, 8, nullptr},     // octal
        {"ubi1_0x2", 0, 1, 2, nullptr},
        {"ubi0:", -EINVAL, 0, 0, nullptr},  // a name must follow the colon
        {"ubi:", -EINVAL, 0, 0, nullptr},
        {"ubi0_x", -EINVAL, 0, 0, nullptr},
        {"ubi0_", -EINVAL, 0, 0, nullptr},
        {"ubi0_1x", -EINVAL, 0, 0, nullptr},
        {"ubi1x", -EINVAL, 0, 0, nullptr},
        {"ubi", -EINVAL, 0, 0, nullptr},
        {"ubix", -EINVAL, 0, 0, nullptr},
        {"mtd:rootfs", -EINVAL, 0, 0, nullptr},
        {"", -EINVAL, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        ubifs_volume_source src;
        int err = ubifs_parse_volume_source(c.source, &src);
        EXPECT_EQ(err, c.result) << c.source;
        // Skipping on either value keeps a wrongly accepted or refused source from being compared
        // against placeholder fields.
        if (err || c.result)
            continue;
        EXPECT_EQ(src.ubi_num, c.ubi_num) << c.source;
        // The -1 in vol_id of the named rows is not compared; only rows by number check it.
        if (c.name) {
            ASSERT_NE(src.name, nullptr) << c.source;
            EXPECT_STREQ(src.name, c.name) << c.source;
        } else {
            EXPECT_EQ(src.name, nullptr) << c.source;
            EXPECT_EQ(src.vol_id, c.vol_id) << c.source;
        }
    }
    ubifs_volume_source src;
    EXPECT_EQ(ubifs_parse_volume_source(nullptr, &src), -EINVAL);
}

TEST(InodeFlags, UserWordsBothWays)
{
    struct Case {
        int flags;
        u32 user;
    };
    // The last two rows combine bits: 0x13 is compression, sync and dirsync, so 0x04 + 0x08 +
    // 0x00010000 = 0x0001000C; 0x1F adds immutable (0x10) and append (0x20).
    const Case cases[] = {
        {0, 0},
        {UBIFS_COMPR_FL, 0x04},
        {UBIFS_SYNC_FL, 0x08},
        {UBIFS_IMMUTABLE_FL, 0x10},
        {UBIFS_APPEND_FL, 0x20},
        {UBIFS_DIRSYNC_FL, 0x00010000},
        {0x13, 0x0001000C},
        {0x1F, 0x0001003C},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ubifs_flags_to_user(c.flags), c.user) << c.flags;
        EXPECT_EQ(ubifs_flags_from_user(c.user), c.flags) << c.user;
    }
    // The attribute and encryption bits have no user form.
    EXPECT_EQ(ubifs_flags_to_user(UBIFS_XATTR_FL | UBIFS_CRYPT_FL), 0u);
    // A user bit outside the table is dropped silently, not reported as an error.
    EXPECT_EQ(ubifs_flags_from_user(0x40), 0);
}

TEST(InodeFlags, VfsFlagsFollowTheOnFlashBits)
{
    ubifs_inode ui{};
    inode* i = &ui.vfs_inode;
    i->i_flags = S_NOATIME | S_SYNC | S_APPEND;  // stale bits go, unrelated ones stay
    // The compression bit has no counterpart in i_flags, so the expected value below has nothing
    // for it.
    ui.flags = UBIFS_IMMUTABLE_FL | UBIFS_DIRSYNC_FL | UBIFS_COMPR_FL | UBIFS_CRYPT_FL;
    ubifs_apply_inode_flags(i);
    EXPECT_EQ(i->i_flags, S_NOATIME | S_IMMUTABLE | S_DIRSYNC | S_ENCRYPTED_VFS);
    // The same inode goes round again, so the immutable, dirsync and encrypted bits set by the
    // first call must be cleared.
    ui.flags = UBIFS_SYNC_FL | UBIFS_APPEND_FL;
    ubifs_apply_inode_flags(i);
    EXPECT_EQ(i->i_flags, S_NOATIME | S_SYNC | S_APPEND);
}

TEST(DeviceNumbers, InlineWordRoundTrip)
{
    struct Case {
        dev_t dev;
        u32 word;
    };
    // The low 8 minor bits come first, then 12 major bits, then the rest of the minor. For (8,
    // 0x12345): 0x45 + (8 << 8) + (0x123 << 20) = 0x12300845.
    const Case cases[] = {
        {MKDEV(1, 3), 0x00000103},
        {MKDEV(0xFFF, 0xFF), 0x000FFFFF},
        {MKDEV(8, 0x12345), 0x12300845},  // minor bits above 8 go to the top
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ubifs_encode_dev(c.dev), c.word);
        // Decoding takes the bytes as stored, little-endian, so the word is laid out that way
        // whatever the host's byte order.
        u8 le[4];
        put_unaligned_le32(c.word, le);
        EXPECT_EQ(ubifs_decode_dev(le), c.dev);
    }
}

TEST(Readdir, EntryTypes)
{
    // Indexed by the UBIFS entry type, so the order matters.
    const unsigned want[] = {DT_REG, DT_DIR, DT_LNK, DT_BLK, DT_CHR, DT_FIFO, DT_SOCK};
    for (int t = 0; t < UBIFS_ITYPES_CNT; t++)
        EXPECT_EQ(ubifs_dent_type_to_dt(t), want[t]) << t;
    // 7 is the first value past the table and -1 lies just below it.
    EXPECT_EQ(ubifs_dent_type_to_dt(7), unsigned(DT_UNKNOWN));
    EXPECT_EQ(ubifs_dent_type_to_dt(-1), unsigned(DT_UNKNOWN));
}

}  // namespace
}  // namespace varnu::ubifstest
