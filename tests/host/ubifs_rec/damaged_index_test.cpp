// An index branch that points into free space is damage of the medium: the LEB properties
// say nothing was written there. Following it to account the node it names as dirt (a
// truncation drops a data node without reading it, an overwrite replaces it) must refuse it,
// so that the commit after never writes a space record with more free and dirty space than
// its LEB, which the next mount would refuse. Here a committed index node of a file's data,
// sealed again after the change, points one branch at an empty LEB of the NAND volume.
#include "nand_vfs_fixture.h"

#include <varnu/crc32.h>

#include "../../../fs/ubifs/tnc.h"

namespace varnu::ubifstest {
namespace {

constexpr int VOLUME_LEBS = 20;
constexpr int FILE_BLOCKS = 24;
constexpr u32 DAMAGED_BLOCK = 20;
constexpr int BRANCH_OFFS = 528;

struct index_place {
    int lnum = -1, offs = -1, len = 0;  // the level-0 index node
    int slot = -1;                      // the branch of the damaged block in it
    int free_lnum = -1;                 // an empty, unmapped LEB
};

// How the damaged block's branch is dropped: 0, or the error the file system stops with.
struct dropping {
    const char* name;
    int (*drop)(NandVfsTest& t);
};

int truncate_below(NandVfsTest& t) { return t.truncate("f", UBIFS_BLOCK_SIZE); }

int overwrite_block(NandVfsTest& t)
{
    const std::vector<u8> block = pattern(UBIFS_BLOCK_SIZE, 9);
    ssize_t n = t.write("f", s64(DAMAGED_BLOCK) * UBIFS_BLOCK_SIZE, block);
    if (n != ssize_t(block.size()))
        return n < 0 ? int(n) : -EIO;
    return t.fsync_file("f");
}

const dropping droppings[] = {{"truncation", truncate_below}, {"overwrite", overwrite_block}};

struct DamagedIndex : NandVfsTest, ::testing::WithParamInterface<dropping> {
    void SetUp() override
    {
        NandVfsTest::SetUp();
        // What a mount meets without the whole-volume checks, which would refuse the volume
        // before any write.
        ubifs_debug_globals = UBIFS_CHK_GENERAL;
    }

    // The committed index node holding the damaged block's branch, and an empty LEB.
    index_place find_places(u64 inum)
    {
        index_place p;
        ubifs_key key;
        EXPECT_TRUE(data_key_init(&key, u32(inum), DAMAGED_BLOCK));
        mutex_lock(&fs()->tnc_mutex);
        ubifs_znode* zn = nullptr;
        int n = -1;
        if (ubifs_tnc_seek(fs(), &key, &zn, &n) == 1 && zn->parent) {
            const ubifs_zbranch* at = &zn->parent->zbranch[zn->iip];
            p = {at->lnum, at->offs, at->len, n, -1};
        }
        mutex_unlock(&fs()->tnc_mutex);
        for (int lnum = fs()->leb_cnt - 1; lnum >= fs()->main_first && p.free_lnum < 0; lnum--) {
            ubifs_leb_props lp;
            if (lprops_read_one(fs(), lnum, &lp) == 0 && lp.free == fs()->leb_size && !(lp.flags & LPROPS_TAKEN) &&
                ubi_is_mapped(fs()->ubi_desc, lnum) == 0)
                p.free_lnum = lnum;
        }
        return p;
    }

    // Points the branch at free_lnum:BRANCH_OFFS and seals the index node again.
    void damage(const index_place& p)
    {
        ubi_volume_desc* desc = ubi_open_volume(ubi_num, 0, UBI_READWRITE);
        ASSERT_FALSE(IS_ERR(desc));
        std::vector<u8> leb(static_cast<size_t>(leb_size()));
        ASSERT_EQ(ubi_leb_read(desc, p.lnum, reinterpret_cast<char*>(leb.data()), 0, leb_size(), 0), 0);
        auto* idx = reinterpret_cast<ubifs_idx_node*>(leb.data() + p.offs);
        ASSERT_EQ(idx->ch.node_type, UBIFS_IDX_NODE);
        ASSERT_EQ(int(le32_to_cpu(idx->ch.len)), p.len);
        ubifs_fs layout{};
        layout.key_bytes = UBIFS_SK_LEN;
        ubifs_branch* br = ubifs_idx_branch(&layout, idx, p.slot);
        br->lnum = cpu_to_le32(u32(p.free_lnum));
        br->offs = cpu_to_le32(u32(BRANCH_OFFS));
        idx->ch.crc = cpu_to_le32(crc32_le(UBIFS_CRC32_INIT, leb.data() + p.offs + 8, size_t(p.len - 8)));
        size_t used = leb.size();
        while (used > 0 && leb[used - 1] == 0xFF)
            used--;
        const size_t unit = size_t(ubi()->min_io_size);
        used = (used + unit - 1) / unit * unit;
        ASSERT_EQ(ubi_leb_change(desc, p.lnum, leb.data(), int(used)), 0);
        ubi_close_volume(desc);
    }
};

TEST_P(DamagedIndex, BranchIntoFreeSpaceNeverReachesTheSpaceRecords)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(fresh_chip(VOLUME_LEBS));
        ASSERT_EQ(mount(source.c_str(), 0), 0) << log;
        const std::vector<u8> data = pattern(size_t(FILE_BLOCKS) * UBIFS_BLOCK_SIZE, 3);
        ASSERT_EQ(create("", "f"), 0) << log;
        ASSERT_EQ(write("f", 0, data), ssize_t(data.size())) << log;
        ASSERT_EQ(sync_filesystem(sb), 0) << log;
        ASSERT_EQ(ubifs_commit_now(fs()), 0) << log;
        dentry* d = walk("f");
        ASSERT_NE(d, nullptr);
        const u64 inum = d->d_inode->i_ino;
        dput(d);
        unmount();

        ASSERT_EQ(mount(source.c_str(), SB_RDONLY), 0) << log;
        const index_place p = find_places(inum);
        unmount();
        ASSERT_GE(p.slot, 0) << "the block's branch is not below the root of the index";
        ASSERT_GE(p.free_lnum, 0) << "no empty LEB";
        ASSERT_NO_FATAL_FAILURE(damage(p));

        // Dropping the damaged branch is refused, and the file system stops before anything of
        // the damage is written.
        ASSERT_EQ(mount(source.c_str(), 0), 0) << log;
        log.clear();
        EXPECT_NE(GetParam().drop(*this), 0) << log;
        EXPECT_TRUE(logged("past the written part of LEB " + std::to_string(p.free_lnum))) << log;
        EXPECT_TRUE(fs()->ro_error) << log;
        unmount();

        // The next mount takes the volume, whose damaged block is still refused when read.
        log.clear();
        ASSERT_EQ(mount(source.c_str(), 0), 0) << log;
        EXPECT_FALSE(logged("reading pnode")) << log;
        bool read_ok = true;
        (void)tree_view::view(sb, "f", &read_ok);
        EXPECT_FALSE(read_ok) << "the damaged block read as data";
        ubifs_leb_props lp;
        ASSERT_EQ(lprops_read_one(fs(), p.free_lnum, &lp), 0) << log;
        EXPECT_EQ(lp.free, fs()->leb_size);
        EXPECT_EQ(lp.dirty, 0);
        unmount();
        EXPECT_FALSE(logged("UBIFS assert failed")) << log;
    });
}

INSTANTIATE_TEST_SUITE_P(Ways, DamagedIndex, ::testing::ValuesIn(droppings),
                         [](const ::testing::TestParamInfo<dropping>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace varnu::ubifstest
