// Mount options: each token's effect, the refusals, remount's handling of the key options,
// and the display of what is in force.
#include "ubifs_fixture.h"

#include <varnu/seq_file.h>
#include <varnu/super.h>

namespace varnu::ubifstest {
namespace {

using OptionsTest = UbifsTest;


// Each row parses one option string into a fresh `ubifs_fs` and superblock, so no row sees the
// settings of another.
TEST_F(OptionsTest, TokensAndRefusals)
{
    struct Case {
        const char* options;
        int result;
        const char* message;  // "" for none
        // Looks at the state after parsing, also where parsing failed; null when there is nothing
        // to look at.
        std::function<void(const ubifs_fs&, const superblock&)> check;
    };
    // The empty token in "sync,,bulk_read" is skipped. In "bulk_read,nonsense" the options before
    // the bad token stay applied, so a failed parse does not restore the old state.
    const Case cases[] = {
        {"sync,,bulk_read", 0, "UBIFS: parse sync",
         [](const ubifs_fs& fs, const superblock& sb) {
             EXPECT_TRUE(sb.s_flags & SB_SYNCHRONOUS);
             EXPECT_TRUE(fs.bulk_read);
             EXPECT_EQ(fs.mount_opts.bulk_read_opt, 2u);
         }},
        {"no_chk_data_crc,fast_unmount", 0, "",
         [](const ubifs_fs& fs, const superblock&) {
             EXPECT_TRUE(fs.skip_data_crc);
             EXPECT_EQ(fs.mount_opts.unmount_kind, 2u);
         }},
        {"no_chk_data_crc,chk_data_crc,norm_unmount,no_bulk_read", 0, "",
         [](const ubifs_fs& fs, const superblock&) {
             // The later of two opposite tokens wins, and `data_crc_opt` records that the check
             // was asked for explicitly.
             EXPECT_FALSE(fs.skip_data_crc);
             EXPECT_EQ(fs.mount_opts.data_crc_opt, 2u);
             EXPECT_EQ(fs.mount_opts.unmount_kind, 1u);
             EXPECT_FALSE(fs.bulk_read);
         }},
        {"compr=zstd,assert=panic,ubi=0,vol=1", 0, "",
         [](const ubifs_fs& fs, const superblock&) {
             // Tells a compressor chosen by option from the default that the superblock gives.
             EXPECT_TRUE(fs.compr_forced);
             EXPECT_EQ(fs.dflt_compr, UBIFS_COMPR_ZSTD);
             EXPECT_EQ(fs.assert_mode, 2u);
         }},
        {"compr=lzma", -EINVAL, "unknown compressor \"lzma\"", nullptr},
        {"assert=ignore", -EINVAL, "unknown assert action \"ignore\"", nullptr},
        {"bulk_read,nonsense", -EINVAL, "unrecognized mount option \"nonsense\" or missing value",
         [](const ubifs_fs& fs, const superblock&) { EXPECT_TRUE(fs.bulk_read); }},
        {"compr", -EINVAL, "unrecognized mount option \"compr\" or missing value", nullptr},
        {"auth_key=k1,auth_hash_name=sha256", 0, "",
         [](const ubifs_fs& fs, const superblock&) {
             EXPECT_STREQ(fs.auth_key_opt, "k1");
             EXPECT_STREQ(fs.auth_hash_opt, "sha256");
         }},
    };
    body([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.options);
            ubifs_fs fs{};
            superblock sb{};
            // "sync" sets a flag in the superblock and not in `fs`, so the parser needs this link.
            fs.vfs_sb = &sb;
            // The parser takes a writable pointer, so it gets a copy and not the literal.
            std::string text = c.options;
            log.clear();
            EXPECT_EQ(ubifs_parse_mount_opts(&fs, text.data(), false), c.result) << log;
            if (*c.message)
                EXPECT_TRUE(logged(c.message)) << log;
            if (c.check)
                c.check(fs, sb);
            // The key strings belong to `fs` after parsing and are freed by the test; rows without
            // them pass null.
            kfree(fs.auth_key_opt);
            kfree(fs.auth_hash_opt);
        }
        // A remount keeps the key options of the first mount.
        ubifs_fs fs{};
        std::string first = "auth_key=a", again = "auth_key=b,assert=read-only";
        ASSERT_EQ(ubifs_parse_mount_opts(&fs, first.data(), false), 0);
        // The last argument marks a remount: the new key is accepted but ignored, while the assert
        // action takes effect.
        ASSERT_EQ(ubifs_parse_mount_opts(&fs, again.data(), true), 0);
        EXPECT_STREQ(fs.auth_key_opt, "a");
        EXPECT_EQ(fs.assert_mode, 1u);
        kfree(fs.auth_key_opt);
        // No option string at all counts as success.
        EXPECT_EQ(ubifs_parse_mount_opts(&fs, nullptr, false), 0);
    });
}

TEST_F(OptionsTest, DisplayInOrder)
{
    // The output has a fixed order, whatever the order of the input. Most options appear only if
    // they were given, but the assert action is shown even when it is the default.
    struct { const char* options; const char* shown; } cases[] = {
        {"", ",assert=report,ubi=3,vol=2"},
        {"compr=zlib,no_bulk_read,fast_unmount,chk_data_crc,assert=read-only",
         ",fast_unmount,no_bulk_read,chk_data_crc,compr=zlib,assert=read-only,ubi=3,vol=2"},
        {"bulk_read,no_chk_data_crc,norm_unmount", ",norm_unmount,bulk_read,no_chk_data_crc,assert=report,ubi=3,vol=2"},
    };
    body([&] {
        for (auto& c : cases) {
            ubifs_fs fs{};
            // The numbers shown come from the open volume and not from the option text, which
            // names none here.
            fs.vol_info.ubi_num = 3;
            fs.vol_info.vol_id = 2;
            std::string text = c.options;
            ASSERT_EQ(ubifs_parse_mount_opts(&fs, text.data(), false), 0);
            char buf[256];
            seq_file m{};
            m.buf = buf;
            m.size = sizeof(buf);
            ubifs_show_opts(&fs, &m);
            // Compares exactly `count` bytes, so the buffer need not end in a null byte.
            EXPECT_EQ(std::string(buf, m.count), c.shown);
        }
    });
}

}  // namespace
}  // namespace varnu::ubifstest
