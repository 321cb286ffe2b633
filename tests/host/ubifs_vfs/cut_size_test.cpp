// Sizes after a power cut: whatever the journal kept of a file's shrinking, recovery settles on
// one size and the index holds no data past it, so that the self-checks pass and growing the
// file afterwards shows zeros, never bytes from before the shrink.
#include "vfs_fixture.h"

#include <varnu/crc32.h>

namespace varnu::ubifstest {
namespace {

struct CutSizes : VfsTest {
    std::vector<u8> data = pattern(8000, 5);

    int fsync(const std::string& rel)
    {
        filp* f = open(rel, O_WRONLY);
        if (!f)
            return -ENOENT;
        int err = ubifs_file_sync(f, 0, -1, 0);
        close(f);
        return err;
    }

    // Where the index has block `block` of the file at `rel`.
    std::pair<int, int> block_place(const std::string& rel, u32 block)
    {
        dentry* d = walk(rel);
        EXPECT_NE(d, nullptr);
        if (!d)
            return {-1, -1};
        ubifs_key key;
        EXPECT_TRUE(data_key_init(&key, u32(d->d_inode->i_ino), block));
        dput(d);
        std::vector<u8> node(UBIFS_MAX_DATA_NODE_SZ);
        int lnum = -1, offs = -1;
        EXPECT_EQ(ubifs_tnc_fetch(fs(), &key, node.data(), &lnum, &offs), 0);
        return {lnum, offs};
    }

    // Erases a write's bytes from `offs` to the end of the LEB, as a cut before the write
    // buffer reached the flash leaves them.
    void lose_tail(int lnum, int offs)
    {
        ubi_volume_desc* desc = ubi_open_volume(ubi_num, 0, UBI_READWRITE);
        ASSERT_FALSE(IS_ERR(desc));
        std::vector<u8> leb(static_cast<size_t>(offs));
        ASSERT_EQ(ubi_leb_read(desc, lnum, reinterpret_cast<char*>(leb.data()), 0, offs, 0), 0);
        ASSERT_EQ(ubi_leb_change(desc, lnum, leb.data(), offs), 0);
        ubi_close_volume(desc);
    }

    // Changes the truncation node of inode `inum` in LEB `lnum` and seals it again.
    void edit_truncation(int lnum, u32 inum, const std::function<void(ubifs_trun_node*)>& change)
    {
        ubi_volume_desc* desc = ubi_open_volume(ubi_num, 0, UBI_READWRITE);
        ASSERT_FALSE(IS_ERR(desc));
        const int size = leb_size();
        std::vector<u8> leb(static_cast<size_t>(size));
        ASSERT_EQ(ubi_leb_read(desc, lnum, reinterpret_cast<char*>(leb.data()), 0, size, 0), 0);
        int offs = 0, used = 0;
        bool found = false;
        while (offs + UBIFS_CH_SZ <= size) {
            auto* ch = reinterpret_cast<ubifs_ch*>(leb.data() + offs);
            if (le32_to_cpu(ch->magic) != UBIFS_NODE_MAGIC)
                break;
            int len = int(le32_to_cpu(ch->len));
            auto* trun = reinterpret_cast<ubifs_trun_node*>(ch);
            if (ch->node_type == UBIFS_TRUN_NODE && le32_to_cpu(trun->inum) == inum) {
                change(trun);
                ch->crc = cpu_to_le32(crc32_le(UBIFS_CRC32_INIT, leb.data() + offs + 8, size_t(len - 8)));
                found = true;
            }
            offs += ch->node_type == UBIFS_PAD_NODE
                        ? len + int(le32_to_cpu(reinterpret_cast<ubifs_pad_node*>(ch)->pad_len))
                        : ubifs_align8(len);
            used = offs;
        }
        ASSERT_TRUE(found);
        ASSERT_EQ(ubi_leb_change(desc, lnum, leb.data(), used), 0);
        ubi_close_volume(desc);
    }

    // Where two contents first differ, for a readable failure.
    static std::string differs(const std::vector<u8>& got, const std::vector<u8>& want)
    {
        if (got == want)
            return "same";
        size_t i = 0;
        while (i < got.size() && i < want.size() && got[i] == want[i])
            i++;
        return "size " + std::to_string(got.size()) + " (want " + std::to_string(want.size()) +
               "), first difference at " + std::to_string(i);
    }

    unsigned long walk_inum(const std::string& rel)
    {
        dentry* d = walk(rel);
        if (!d)
            return 0;
        unsigned long ino = d->d_inode->i_ino;
        dput(d);
        return ino;
    }

    // A power cut: nothing still in a write-buffer reaches the flash.
    void cut()
    {
        ubifs_switch_to_ro(fs(), -EIO);
        unmount();
    }
};

struct mount_case {
    const char* name;
    u32 flags;
    bool checks;  // the self-checks, which walk the whole index at the mount
};
const mount_case mounts[] = {
    {"ReadWrite", 0, true},
    {"ReadWriteWithoutSelfChecks", 0, false},
    {"ReadOnlyThenReadWrite", SB_RDONLY, true},
};

struct ShrinkCut : CutSizes, ::testing::WithParamInterface<mount_case> {};

// A shrink into the middle of a dirty last page writes that page's cut block through the data
// head and the truncation through the base head. When only the base head reached the flash,
// the block of the page as it was before is still in the index, longer than the file.
TEST_P(ShrinkCut, LostCutBlockIsCutAgain)
{
    const mount_case& m = GetParam();
    if (!m.checks)
        ubifs_debug_globals = 0;
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume({}));
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        ASSERT_EQ(create("", "f"), 0);
        ASSERT_EQ(write("f", 0, data), ssize_t(data.size()));
        ASSERT_EQ(fsync("f"), 0);
        // The last page dirty again, then shrunk into its middle.
        ASSERT_EQ(write("f", 5000, std::vector<u8>(100, 0xEE)), 100);
        ASSERT_EQ(truncate("f", 6000), 0);
        auto [lnum, offs] = block_place("f", 1);
        ASSERT_GE(lnum, 0);
        ASSERT_NE(lnum, fs()->heads[BASEHD].wbuf.lnum);  // the truncation went elsewhere
        ASSERT_EQ(lnum, fs()->heads[DATAHD].wbuf.lnum);
        ASSERT_EQ(ubifs_wbuf_flush(&fs()->heads[BASEHD].wbuf), 0) << log;
        cut();
        ASSERT_NO_FATAL_FAILURE(lose_tail(lnum, offs));

        log.clear();
        ASSERT_EQ(mount("ubi0:rootfs", m.flags), 0) << log;
        EXPECT_TRUE(logged("recovery needed"));
        std::vector<u8> want(data.begin(), data.begin() + 6000);
        EXPECT_EQ(differs(contents("f"), want), "same");
        if (m.flags) {
            ASSERT_EQ(remount(0), 0) << log;
        }
        ASSERT_EQ(truncate("f", 12000), 0);
        want.resize(12000, 0);
        EXPECT_EQ(differs(contents("f"), want), "same");
        EXPECT_FALSE(logged("UBIFS error")) << log;
        unmount();
        // And once more from the flash, with every check.
        ubifs_debug_globals = UBIFS_CHK_GENERAL | UBIFS_CHK_INDEX | UBIFS_CHK_LPROPS | UBIFS_CHK_FS;
        log.clear();
        ASSERT_EQ(mount(), 0) << log;
        EXPECT_EQ(differs(contents("f"), want), "same");
        EXPECT_FALSE(logged("UBIFS error")) << log;
    });
}

INSTANTIATE_TEST_SUITE_P(Mounts, ShrinkCut, ::testing::ValuesIn(mounts),
                         [](const auto& info) { return std::string(info.param.name); });

// A truncation node that claims a smaller old size than the file had removes fewer blocks at
// the replay than the shrink did: the blocks it misses are past the size all the same.
TEST_F(CutSizes, TruncationThatMissesBlocks)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(volume({}));
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        std::vector<u8> big = pattern(12000, 9);
        ASSERT_EQ(create("", "f"), 0);
        ASSERT_EQ(write("f", 0, big), ssize_t(big.size()));
        ASSERT_EQ(fsync("f"), 0);
        ASSERT_EQ(truncate("f", 4096), 0);
        const int lnum = fs()->heads[BASEHD].wbuf.lnum;
        const u32 inum = u32(walk_inum("f"));
        ASSERT_EQ(ubifs_wbuf_flush(&fs()->heads[BASEHD].wbuf), 0) << log;
        cut();
        ASSERT_NO_FATAL_FAILURE(edit_truncation(lnum, inum, [](ubifs_trun_node* t) { t->old_size = cpu_to_le64(4097); }));

        log.clear();
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        ASSERT_EQ(truncate("f", 12000), 0);
        std::vector<u8> want(big.begin(), big.begin() + 4096);
        want.resize(12000, 0);
        EXPECT_EQ(differs(contents("f"), want), "same");
        EXPECT_FALSE(logged("UBIFS error")) << log;
    });
}

}  // namespace
}  // namespace varnu::ubifstest
