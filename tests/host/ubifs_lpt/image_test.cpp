// The LPT over real volumes: mkfs.ubifs images in both models and the default file system of
// an empty volume read back, every LEB's record agreeing with a scan of the LEB and the totals
// with the master node; the scan over all records; damaged nodes on flash.
#include "lpt_fixture.h"

#include "../../../fs/ubifs/tnc.h"

namespace varnu::ubifslpttest {
namespace {

struct LptImageTest : LptTest {
    // Every record against the LEB's scan, and the master's totals against the records.
    void agree_with_flash(ubifs_fs& fs)
    {
        std::map<int, props> recs = records(fs);
        std::map<int, props> scan = scanned(fs);
        ASSERT_EQ(recs.size(), size_t(fs.main_lebs));
        for (const auto& [lnum, p] : scan)
            EXPECT_EQ(recs[lnum], p) << "LEB " << lnum;
        expect_lst(fs, totals_of(fs, recs));
        // Every record read is in a category, and the categories check out.
        EXPECT_EQ(fs.in_a_category_cnt, fs.main_lebs);
        lprops_lock(&fs);
        EXPECT_EQ(lprops_check_cats(&fs), 0) << log;
        EXPECT_EQ(lpt_check_nodes(&fs, fs.lpt_root, 0, 0), 0) << log;
        EXPECT_EQ(lpt_check_ltab(&fs), 0) << log;
        lprops_unlock(&fs);
    }
};

TEST_F(LptImageTest, SmallModelImageReadsBack)
{
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(image_fs(r, 1, 24, 24));
        EXPECT_FALSE(r.fs.big_lpt);
        ASSERT_NO_FATAL_FAILURE(agree_with_flash(r.fs));
        EXPECT_FALSE(logged("assert")) << log;
    });
}

// The big model; the volume grows past the image, whose new LEBs read as empty.
TEST_F(LptImageTest, BigModelImageReadsBack)
{
    ASSERT_NO_FATAL_FAILURE(small_lebs(64, 16384));
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(big_image(r, 48));
        ubifs_fs& fs = r.fs;
        EXPECT_EQ(fs.leb_cnt, 48);
        // The lsave's LEBs were loaded at open.
        EXPECT_GT(fs.pnodes_in_memory, 0);
        ASSERT_NO_FATAL_FAILURE(agree_with_flash(fs));
        EXPECT_FALSE(logged("assert")) << log;
    });
}

TEST_F(LptImageTest, DefaultFileSystemOfAnEmptyVolume)
{
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(default_fs(r, 24));
        ubifs_fs& fs = r.fs;
        EXPECT_TRUE(logged("default file-system created"));
        ASSERT_NO_FATAL_FAILURE(agree_with_flash(fs));
        // The root index node and the root inode parse back where the LPT says.
        std::vector<u8> buf(size_t(fs.leb_size));
        ubifs_scan_result* sr = ubifs_scan_leb_nodes(&fs, fs.zroot.lnum, 0, buf.data(), false);
        ASSERT_FALSE(IS_ERR(sr)) << log;
        ASSERT_EQ(sr->node_count, 1);
        EXPECT_EQ(list_first_entry(&sr->nodes, &ubifs_scan_entry::list)->type, UBIFS_IDX_NODE);
        ubifs_scan_free(sr);
        std::vector<u8> ino(UBIFS_INO_NODE_SZ);
        EXPECT_EQ(ubifs_load_node(&fs, ino.data(), UBIFS_INO_NODE, UBIFS_INO_NODE_SZ, fs.main_first + 1, 0), 0)
            << log;
        EXPECT_EQ(fs.lst.idx_lebs, 1);
        EXPECT_EQ(fs.lst.empty_lebs, fs.main_lebs - 2);
        EXPECT_FALSE(logged("assert")) << log;
    });
}

// Creation sizes the LPT area at four times the LPT and refuses what cannot hold one.
TEST_F(LptImageTest, CreationSizing)
{
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(volume_with(r, {}, 24));
        ubifs_fs& fs = r.fs;
        fs.leb_cnt_limit = fs.leb_cnt;
        fs.lsave_cnt = UBIFS_DEFAULT_LSAVE_CNT;
        int main_lebs = 2, lpt_lebs = 0;
        bool big = false;
        EXPECT_EQ(lpt_create_default(&fs, &main_lebs, 7, &lpt_lebs, &big), -EINVAL);
        main_lebs = 16;
        ASSERT_EQ(lpt_create_default(&fs, &main_lebs, 7, &lpt_lebs, &big), 0) << log;
        EXPECT_EQ(lpt_lebs, 2);
        EXPECT_EQ(main_lebs, 14);
        EXPECT_FALSE(big);
        EXPECT_LE(4 * fs.lpt_sz, s64(lpt_lebs) * fs.leb_size);
        EXPECT_EQ(fs.ltab, nullptr);
        EXPECT_EQ(fs.nhead_lnum, 7);
        EXPECT_EQ(fs.nhead_offs % fs.min_io_size, 0);
    });
}

// The accounting check over an image: each LEB's record against a scan of the LEB and the
// index's view of which nodes are live, and the totals; a record that disagrees is found.
TEST_F(LptImageTest, AccountingCheck)
{
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(image_fs(r, 1, 24, 24));
        ubifs_fs& fs = r.fs;
        ASSERT_EQ(ubifs_tnc_prepare(&fs), 0);
        EXPECT_EQ(lprops_check_accounting(&fs), 0) << log;

        // A data LEB with 64 bytes more dirt than it has.
        std::map<int, props> recs = records(fs);
        int lnum = -1;
        for (const auto& [n, p] : recs)
            if (!p.index && p.free < fs.leb_size && p.free + p.dirty + 64 <= fs.leb_size)
                lnum = n;
        ASSERT_GE(lnum, 0);
        ASSERT_EQ(lprops_add_dirt(&fs, lnum, 64), 0);
        EXPECT_EQ(lprops_check_accounting(&fs), -EINVAL);
        EXPECT_TRUE(logged("bad accounting of LEB " + std::to_string(lnum))) << log;

        // The record put right but the totals off.
        ASSERT_EQ(lprops_add_dirt(&fs, lnum, -64), 0);
        log.clear();
        EXPECT_EQ(lprops_check_accounting(&fs), 0) << log;
        fs.lst.total_free += 8;
        EXPECT_EQ(lprops_check_accounting(&fs), -EINVAL);
        EXPECT_TRUE(logged("bad overall accounting")) << log;
        fs.lst.total_free -= 8;
    });
}

struct scan_log {
    std::vector<int> lnums;
    int stop_at = -1;
    int keep = 0;
};

int logging_cb(ubifs_fs* fs, const ubifs_leb_props* lp, int in_tree, void* data)
{
    auto* l = static_cast<scan_log*>(data);
    l->lnums.push_back(lp->lnum);
    if (lp->lnum == l->stop_at)
        return LPT_SCAN_DONE | l->keep;
    return LPT_SCAN_GO_ON;
}

// A scan from after end_lnum wraps through the main area once; it reads records without
// keeping them unless asked.
TEST_F(LptImageTest, ScanVisitsEveryRecordOnce)
{
    ASSERT_NO_FATAL_FAILURE(small_lebs(64, 16384));
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(big_image(r, 50));  // 50 - main_first is not a multiple of 4
        ubifs_fs& fs = r.fs;
        lpt_close(&fs, false);
        ASSERT_EQ(lpt_open(&fs, true, false), 0);  // the read side alone: nothing preloaded
        ASSERT_EQ(fs.pnodes_in_memory, 0);

        lprops_lock(&fs);
        scan_log all;
        EXPECT_EQ(ubifs_lpt_scan(&fs, -1, fs.leb_cnt - 1, logging_cb, &all), -ENOSPC);
        ASSERT_EQ(int(all.lnums.size()), fs.main_lebs);
        for (int i = 0; i < fs.main_lebs; i++)
            EXPECT_EQ(all.lnums[size_t(i)], fs.main_first + i);
        EXPECT_EQ(fs.pnodes_in_memory, 0);

        // From the middle, stopping at a LEB and keeping it: its pnode joins the tree.
        scan_log some;
        int mid = fs.main_first + fs.main_lebs / 2;
        some.stop_at = mid + 3;
        some.keep = LPT_SCAN_KEEP;
        EXPECT_EQ(ubifs_lpt_scan(&fs, mid, mid - 1, logging_cb, &some), 0);
        EXPECT_EQ(some.lnums, (std::vector<int>{mid, mid + 1, mid + 2, mid + 3}));
        EXPECT_EQ(fs.pnodes_in_memory, 1);

        // Wrapping: start near the end, stop after the wrap.
        scan_log wrap;
        wrap.stop_at = fs.main_first + 1;
        EXPECT_EQ(ubifs_lpt_scan(&fs, fs.leb_cnt - 1, fs.leb_cnt - 2, logging_cb, &wrap), 0);
        EXPECT_EQ(wrap.lnums, (std::vector<int>{fs.leb_cnt - 1, fs.main_first, fs.main_first + 1}));
        lprops_unlock(&fs);
    });
}

// A damaged pnode on flash fails its lookup with the reason, leaves the tree as it was, and
// is read again on the next try.
TEST_F(LptImageTest, DamagedPnodeOnFlash)
{
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(default_fs(r, 24));
        ubifs_fs& fs = r.fs;
        lpt_close(&fs, false);
        // The first pnode is at the start of the first LPT LEB.
        std::vector<u8> leb(size_t(fs.leb_size));
        ASSERT_EQ(ubifs_read_leb(&fs, fs.lpt_first, leb.data(), 0, fs.leb_size, true), 0);
        int used = fs.nhead_lnum == fs.lpt_first ? fs.nhead_offs : fs.leb_size;
        leb[5] ^= 0x10;
        ASSERT_EQ(ubifs_change_leb(&fs, fs.lpt_first, leb.data(), used), 0);
        ASSERT_EQ(lpt_open(&fs, true, false), 0) << log;

        lprops_lock(&fs);
        const ubifs_leb_props* lp = ubifs_lpt_lookup_clean(&fs, fs.main_first);
        EXPECT_EQ(PTR_ERR(lp), -EINVAL);
        EXPECT_TRUE(logged("invalid crc in LPT node")) << log;
        EXPECT_TRUE(logged("error -22 reading pnode at")) << log;
        EXPECT_EQ(fs.pnodes_in_memory, 0);
        log.clear();
        EXPECT_EQ(PTR_ERR(ubifs_lpt_lookup_clean(&fs, fs.main_first + 2)), -EINVAL);
        EXPECT_TRUE(logged("invalid crc in LPT node")) << "read again, not cached";
        // Another pnode is fine.
        EXPECT_FALSE(IS_ERR(ubifs_lpt_lookup_clean(&fs, fs.main_first + 4)));
        lprops_unlock(&fs);
    });
}

}  // namespace
}  // namespace varnu::ubifslpttest
