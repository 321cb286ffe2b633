// Recovery of cut-off LEB tails on the NAND model (2048-byte units): a node torn by a power
// cut is dropped with the rest of its unit, a node group missing its last node is dropped
// whole (on the heads that write groups), the collector's head drops the whole unit the damage
// starts in and keeps its copies before it whatever their group marks, damage that is not
// the end of the last write fails the mount, a read-only mount only remembers what to clean,
// and the index and LPT heads are cleaned of bytes written past them.
#include "../ubifs/ubifs_fixture.h"

namespace varnu::ubifstest {
namespace {

struct RecoveryTest : UbifsTest {
    fs_record r;
    static constexpr int BUD = 5;  // the LEB the cases write
    ubifs_jhead heads[3] = {};     // marked as a mount marks them: all grouped but the collector's

    void nand_volume()
    {
        sim_nand* s = nand();
        ubi_num = attach(s->mtd());
        ASSERT_GE(ubi_num, 0) << log;
        ASSERT_EQ(mkvol("fs", 17LL * leb_size()), 0) << log;
        ASSERT_NO_FATAL_FAILURE(open_fs(r, ubi_num, 0));
        r.fs.mount_in_progress = false;
        r.fs.key_bytes = UBIFS_SK_LEN;
        ubifs_init_ranges(&r.fs, true);
        list_init(&r.fs.unclean_lebs);
        r.fs.log_last_lnum = 4;
        r.fs.ltail_lnum = UBIFS_LOG_LNUM;
        for (ubifs_jhead& h : heads)
            h.grouped = true;
        heads[GCHD].grouped = false;
        r.fs.heads = heads;
        r.fs.head_cnt = 3;
    }
    void TearDown() override
    {
        r.fs.heads = nullptr;
        r.fs.head_cnt = 0;
        while (!list_empty(&r.fs.unclean_lebs)) {
            auto* u = list_first_entry(&r.fs.unclean_lebs, &ubifs_unclean_leb::list);
            list_unlink(&u->list);
            kfree(u);
        }
        UbifsTest::TearDown();
    }

    // A LEB image being built: nodes appended at 8-byte alignment.
    struct leb_image {
        std::vector<u8> b;
        int at = 0;
        std::vector<int> offs;
        explicit leb_image(int size) : b(size_t(size), 0xFF) {}
    };
    // Appends an inode node of `data_len` inline bytes in group position `group`.
    void add_ino(leb_image& img, u32 inum, int group, int data_len = 0)
    {
        int len = UBIFS_INO_NODE_SZ + data_len;
        std::vector<u8> n(size_t(len), 0);
        auto* ino = reinterpret_cast<ubifs_ino_node*>(n.data());
        ubifs_key key;
        ino_key_init(&key, inum);
        key_write(&key, ino->key);
        ino->nlink = cpu_to_le32(1);
        ino->data_len = cpu_to_le32(u32(data_len));
        ubifs_init_node_header(&r.fs, n.data(), len, false);
        if (group == UBIFS_NO_NODE_GROUP)
            ubifs_seal_node(&r.fs, n.data(), len, false);
        else
            ubifs_seal_group_node(&r.fs, n.data(), len, group == UBIFS_LAST_OF_NODE_GROUP);
        memcpy(img.b.data() + img.at, n.data(), size_t(len));
        img.offs.push_back(img.at);
        img.at += ubifs_align8(len);
    }
    // Pads to the next unit, as a write-buffer flush does.
    void pad_unit(leb_image& img)
    {
        int end = ubifs_align_to(img.at, r.fs.min_io_size);
        if (end > img.at)
            ubifs_fill_padding(&r.fs, img.b.data() + img.at, end - img.at);
        img.at = end;
    }
    // Writes the image up to `torn_at`: what a program cut off there leaves (the bytes after
    // it stay erased). The write covers whole units.
    void write_torn(const leb_image& img, int torn_at)
    {
        std::vector<u8> w(img.b.begin(), img.b.begin() + ubifs_align_to(torn_at, r.fs.min_io_size));
        std::fill(w.begin() + torn_at, w.end(), 0xFF);
        ASSERT_EQ(ubifs_write_leb(&r.fs, BUD, w.data(), 0, int(w.size())), 0) << log;
    }
    std::vector<u8> flash(int lnum)
    {
        std::vector<u8> b(size_t(r.fs.leb_size), 0);
        EXPECT_EQ(ubifs_read_leb(&r.fs, lnum, b.data(), 0, r.fs.leb_size, true), 0);
        return b;
    }
    std::vector<int> offsets(ubifs_scan_result* sleb)
    {
        std::vector<int> v;
        for (ubifs_scan_entry* e : list_entries(&sleb->nodes, &ubifs_scan_entry::list))
            v.push_back(e->offs);
        return v;
    }
    // The LEB as it must be after recovery: the first `keep` bytes of img, padding to the
    // unit, erased after that.
    void expect_leb(const leb_image& img, int keep)
    {
        std::vector<u8> got = flash(BUD);
        int unit = ubifs_align_to(keep, r.fs.min_io_size);
        EXPECT_TRUE(std::equal(img.b.begin(), img.b.begin() + keep, got.begin())) << "kept nodes differ";
        if (unit > keep) {
            int ret = ubifs_classify_node(&r.fs, got.data() + keep, unit - keep, BUD, keep, true);
            EXPECT_EQ(ret, unit - keep) << "padding to the unit";
        }
        EXPECT_TRUE(std::all_of(got.begin() + unit, got.end(), [](u8 c) { return c == 0xFF; })) << "erased after";
        // And the LEB scans cleanly now.
        std::vector<u8> buf(size_t(r.fs.leb_size));
        ubifs_scan_result* sleb = ubifs_scan_leb_nodes(&r.fs, BUD, 0, buf.data(), false);
        ASSERT_FALSE(IS_ERR(sleb)) << log;
        ubifs_scan_free(sleb);
    }
};

TEST_F(RecoveryTest, TornNodeInABud)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(nand_volume());
        leb_image img(r.fs.leb_size);
        for (int i = 0; i < 2; i++)
            add_ino(img, 64 + i, UBIFS_NO_NODE_GROUP, 600);
        pad_unit(img);
        add_ino(img, 70, UBIFS_NO_NODE_GROUP, 800);
        add_ino(img, 71, UBIFS_NO_NODE_GROUP, 800);
        // The cut lands in the middle of the second node of the second unit.
        int cut = img.offs[3] + 300;
        ASSERT_NO_FATAL_FAILURE(write_torn(img, cut));
        std::vector<u8> buf(size_t(r.fs.leb_size));
        ubifs_scan_result* sleb = ubifs_recover_leb_tail(&r.fs, BUD, 0, buf.data(), DATAHD);
        ASSERT_FALSE(IS_ERR(sleb)) << log;
        EXPECT_EQ(offsets(sleb), (std::vector<int>{img.offs[0], img.offs[1], img.offs[2]}));
        EXPECT_EQ(sleb->endpt, 2 * PAGE);
        ubifs_scan_free(sleb);
        ASSERT_NO_FATAL_FAILURE(expect_leb(img, img.offs[3]));
    });
}

TEST_F(RecoveryTest, GroupMissingItsLastNodeIsDropped)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(nand_volume());
        leb_image img(r.fs.leb_size);
        add_ino(img, 64, UBIFS_LAST_OF_NODE_GROUP);
        add_ino(img, 65, UBIFS_IN_NODE_GROUP);
        add_ino(img, 66, UBIFS_IN_NODE_GROUP);
        add_ino(img, 67, UBIFS_LAST_OF_NODE_GROUP, 400);
        ASSERT_NO_FATAL_FAILURE(write_torn(img, img.offs[3] + 100));
        std::vector<u8> buf(size_t(r.fs.leb_size));
        ubifs_scan_result* sleb = ubifs_recover_leb_tail(&r.fs, BUD, 0, buf.data(), BASEHD);
        ASSERT_FALSE(IS_ERR(sleb)) << log;
        EXPECT_EQ(offsets(sleb), (std::vector<int>{0}));
        ubifs_scan_free(sleb);
        ASSERT_NO_FATAL_FAILURE(expect_leb(img, img.offs[1]));
    });
}

TEST_F(RecoveryTest, CollectorHeadDropsTheWholeUnit)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(nand_volume());
        leb_image img(r.fs.leb_size);
        add_ino(img, 64, UBIFS_NO_NODE_GROUP, 1000);
        pad_unit(img);
        add_ino(img, 65, UBIFS_NO_NODE_GROUP);
        add_ino(img, 66, UBIFS_NO_NODE_GROUP);
        add_ino(img, 67, UBIFS_NO_NODE_GROUP, 800);
        ASSERT_NO_FATAL_FAILURE(write_torn(img, img.offs[3] + 100));
        std::vector<u8> buf(size_t(r.fs.leb_size));
        ubifs_scan_result* sleb = ubifs_recover_leb_tail(&r.fs, BUD, 0, buf.data(), GCHD);
        ASSERT_FALSE(IS_ERR(sleb)) << log;
        // The intact nodes of the damaged unit go too.
        EXPECT_EQ(offsets(sleb), (std::vector<int>{0}));
        ubifs_scan_free(sleb);
        ASSERT_NO_FATAL_FAILURE(expect_leb(img, UBIFS_INO_NODE_SZ + 1000));
    });
}

// The collector copies nodes with the group marks of the writes that made them but not their
// whole groups: copies before the damaged unit are durable (their sources may be unmapped
// already) and stay, whatever their marks say.
TEST_F(RecoveryTest, CollectorHeadKeepsCopiesThatEndInsideAGroup)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(nand_volume());
        leb_image img(r.fs.leb_size);
        add_ino(img, 64, UBIFS_LAST_OF_NODE_GROUP, 600);
        add_ino(img, 65, UBIFS_IN_NODE_GROUP, 304);
        pad_unit(img);
        add_ino(img, 66, UBIFS_NO_NODE_GROUP, 800);
        ASSERT_NO_FATAL_FAILURE(write_torn(img, img.offs[2] + 100));
        std::vector<u8> buf(size_t(r.fs.leb_size));
        ubifs_scan_result* sleb = ubifs_recover_leb_tail(&r.fs, BUD, 0, buf.data(), GCHD);
        ASSERT_FALSE(IS_ERR(sleb)) << log;
        EXPECT_EQ(offsets(sleb), (std::vector<int>{0, img.offs[1]}));
        ubifs_scan_free(sleb);
        ASSERT_NO_FATAL_FAILURE(expect_leb(img, img.offs[1] + UBIFS_INO_NODE_SZ + 304));
    });
}

TEST_F(RecoveryTest, CollectorHeadWithOnlyPaddingKeepsNothing)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(nand_volume());
        leb_image img(r.fs.leb_size);
        ubifs_fill_padding(&r.fs, img.b.data(), 512);
        img.at = 512;
        add_ino(img, 64, UBIFS_NO_NODE_GROUP, 400);
        ASSERT_NO_FATAL_FAILURE(write_torn(img, img.offs[0] + 100));
        std::vector<u8> buf(size_t(r.fs.leb_size));
        ubifs_scan_result* sleb = ubifs_recover_leb_tail(&r.fs, BUD, 0, buf.data(), GCHD);
        ASSERT_FALSE(IS_ERR(sleb)) << log;
        EXPECT_EQ(sleb->node_count, 0);
        ubifs_scan_free(sleb);
        EXPECT_EQ(ubifs_leb_mapped(&r.fs, BUD), 0) << "the LEB is unmapped";
    });
}

TEST_F(RecoveryTest, DamageBeforeTheLastWriteFails)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(nand_volume());
        leb_image img(r.fs.leb_size);
        add_ino(img, 64, UBIFS_NO_NODE_GROUP);
        add_ino(img, 65, UBIFS_NO_NODE_GROUP);
        pad_unit(img);
        add_ino(img, 66, UBIFS_NO_NODE_GROUP);
        // A flipped byte in the first node's body: a corrupt node with data after it.
        img.b[size_t(img.offs[1]) + 100] ^= 0x40;
        ASSERT_NO_FATAL_FAILURE(write_torn(img, img.at + 200));
        std::vector<u8> before = flash(BUD);
        std::vector<u8> buf(size_t(r.fs.leb_size));
        log.clear();
        ubifs_scan_result* sleb = ubifs_recover_leb_tail(&r.fs, BUD, 0, buf.data(), BASEHD);
        ASSERT_TRUE(IS_ERR(sleb));
        EXPECT_EQ(PTR_ERR(sleb), -EUCLEAN);
        EXPECT_TRUE(logged("corruption -3")) << log;
        EXPECT_TRUE(logged("LEB 5 scanning failed")) << log;
        EXPECT_TRUE(flash(BUD) == before) << "nothing is changed";

        // Non-erased bytes past the write unit after the last node: corrupt empty space.
        leb_image img2(r.fs.leb_size);
        add_ino(img2, 64, UBIFS_NO_NODE_GROUP);
        pad_unit(img2);
        std::vector<u8> w(img2.b.begin(), img2.b.begin() + 3 * PAGE);
        w[size_t(2 * PAGE + 10)] = 0x00;
        ASSERT_EQ(ubifs_unmap_leb(&r.fs, BUD), 0);
        ASSERT_EQ(ubifs_write_leb(&r.fs, BUD, w.data(), 0, int(w.size())), 0);
        log.clear();
        sleb = ubifs_recover_leb_tail(&r.fs, BUD, 0, buf.data(), BASEHD);
        ASSERT_TRUE(IS_ERR(sleb));
        EXPECT_TRUE(logged("corrupt empty space LEB 5:2048, corruption starts at 4106")) << log;
    });
}

TEST_F(RecoveryTest, ReadOnlyMountDefersTheCleaning)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(nand_volume());
        leb_image img(r.fs.leb_size);
        add_ino(img, 64, UBIFS_NO_NODE_GROUP, 200);
        add_ino(img, 65, UBIFS_NO_NODE_GROUP, 900);
        ASSERT_NO_FATAL_FAILURE(write_torn(img, img.offs[1] + 500));
        std::vector<u8> before = flash(BUD);
        r.fs.ro_mount = true;
        std::vector<u8> buf(size_t(r.fs.leb_size));
        ubifs_scan_result* sleb = ubifs_recover_leb_tail(&r.fs, BUD, 0, buf.data(), DATAHD);
        ASSERT_FALSE(IS_ERR(sleb)) << log;
        ubifs_scan_free(sleb);
        EXPECT_TRUE(flash(BUD) == before) << "a read-only mount writes nothing";
        ASSERT_FALSE(list_empty(&r.fs.unclean_lebs));
        auto* u = list_first_entry(&r.fs.unclean_lebs, &ubifs_unclean_leb::list);
        EXPECT_EQ(u->lnum, BUD);
        EXPECT_EQ(u->endpt, UBIFS_INO_NODE_SZ + 200);

        // The remount read-write cleans it.
        r.fs.ro_mount = false;
        r.fs.remounting_rw = true;
        ASSERT_EQ(ubifs_clean_unclean_lebs(&r.fs, buf.data()), 0) << log;
        EXPECT_TRUE(list_empty(&r.fs.unclean_lebs));
        ASSERT_NO_FATAL_FAILURE(expect_leb(img, img.offs[1]));
    });
}

// The log's head LEB with a torn reference node: recovered when the next log LEB holds only
// an older log, refused when it holds newer nodes (the damage is not at the log's end).
TEST_F(RecoveryTest, LogTail)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(nand_volume());
        r.fs.cmt_no = 5;
        auto cs_node = [&](u64 cmt_no) {
            std::vector<u8> n(UBIFS_CS_NODE_SZ, 0);
            ubifs_init_node_header(&r.fs, n.data(), UBIFS_CS_NODE_SZ, false);
            reinterpret_cast<ubifs_ch*>(n.data())->node_type = UBIFS_CS_NODE;
            reinterpret_cast<ubifs_cs_node*>(n.data())->cmt_no = cpu_to_le64(cmt_no);
            ubifs_seal_node(&r.fs, n.data(), UBIFS_CS_NODE_SZ, false);
            return n;
        };
        auto ref_node = [&](u32 lnum) {
            std::vector<u8> n(UBIFS_REF_NODE_SZ, 0);
            ubifs_init_node_header(&r.fs, n.data(), UBIFS_REF_NODE_SZ, false);
            reinterpret_cast<ubifs_ch*>(n.data())->node_type = UBIFS_REF_NODE;
            reinterpret_cast<ubifs_ref_node*>(n.data())->lnum = cpu_to_le32(lnum);
            ubifs_seal_node(&r.fs, n.data(), UBIFS_REF_NODE_SZ, false);
            return n;
        };
        auto write_log = [&](int lnum, const std::vector<std::vector<u8>>& nodes, int torn_bytes) {
            std::vector<u8> img(size_t(PAGE), 0xFF);
            size_t at = 0;
            for (size_t i = 0; i < nodes.size(); i++) {
                size_t n = i + 1 == nodes.size() && torn_bytes ? size_t(torn_bytes) : nodes[i].size();
                memcpy(img.data() + at, nodes[i].data(), n);
                at += size_t(ubifs_align8(int(nodes[i].size())));
            }
            if (!torn_bytes)
                ubifs_fill_padding(&r.fs, img.data() + at, PAGE - int(at));  // as a flush pads
            ASSERT_EQ(ubifs_unmap_leb(&r.fs, lnum), 0);
            ASSERT_EQ(ubifs_write_leb(&r.fs, lnum, img.data(), 0, PAGE), 0) << log;
        };
        std::vector<u8> buf(size_t(r.fs.leb_size));

        // An older log in LEB 4 (written first: lower sequence numbers).
        ASSERT_NO_FATAL_FAILURE(write_log(4, {cs_node(4), ref_node(9)}, 0));
        ASSERT_NO_FATAL_FAILURE(write_log(3, {cs_node(5), ref_node(10), ref_node(11)}, 30));
        ubifs_scan_result* sleb = ubifs_recover_log_tail(&r.fs, 3, 0, buf.data());
        ASSERT_FALSE(IS_ERR(sleb)) << log;
        EXPECT_EQ(sleb->node_count, 2);
        ubifs_scan_free(sleb);

        // Now LEB 4 continues the log after the damage.
        ASSERT_NO_FATAL_FAILURE(write_log(3, {cs_node(5), ref_node(10), ref_node(11)}, 30));
        ASSERT_NO_FATAL_FAILURE(write_log(4, {ref_node(12)}, 0));
        log.clear();
        sleb = ubifs_recover_log_tail(&r.fs, 3, 0, buf.data());
        ASSERT_TRUE(IS_ERR(sleb));
        EXPECT_EQ(PTR_ERR(sleb), -EUCLEAN);
        EXPECT_TRUE(logged("unrecoverable log corruption in LEB 3")) << log;

        // A log head that does not start with this commit's start node.
        r.fs.cmt_no = 6;
        log.clear();
        sleb = ubifs_recover_log_tail(&r.fs, 3, 0, buf.data());
        ASSERT_TRUE(IS_ERR(sleb));
        EXPECT_EQ(PTR_ERR(sleb), -EINVAL);
        EXPECT_TRUE(logged("CS node cmt_no 5 != current cmt_no 6")) << log;
        EXPECT_TRUE(logged("failed to get CS sqnum")) << log;
    });
}

TEST_F(RecoveryTest, HeadsAreCleaned)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(nand_volume());
        leb_image img(r.fs.leb_size);
        add_ino(img, 64, UBIFS_NO_NODE_GROUP, 100);
        pad_unit(img);
        add_ino(img, 65, UBIFS_NO_NODE_GROUP, 100);
        ASSERT_NO_FATAL_FAILURE(write_torn(img, img.offs[1] + 60));
        // The index head at the end of the first unit: the torn write after it goes.
        r.fs.ihead_lnum = BUD;
        r.fs.ihead_offs = PAGE;
        // The LPT head on an erased LEB: nothing to do.
        r.fs.nhead_lnum = BUD + 1;
        r.fs.nhead_offs = 0;
        ASSERT_EQ(ubifs_recover_heads(&r.fs, nullptr), 0) << log;
        std::vector<u8> got = flash(BUD);
        EXPECT_TRUE(std::equal(img.b.begin(), img.b.begin() + PAGE, got.begin()));
        EXPECT_TRUE(std::all_of(got.begin() + PAGE, got.end(), [](u8 c) { return c == 0xFF; }));
        EXPECT_EQ(ubifs_leb_mapped(&r.fs, BUD + 1), 0);

        // A head at offset 0 with bytes after it: the LEB is unmapped.
        r.fs.ihead_offs = 0;
        ASSERT_EQ(ubifs_recover_heads(&r.fs, nullptr), 0) << log;
        EXPECT_EQ(ubifs_leb_mapped(&r.fs, BUD), 0);
    });
}

}  // namespace
}  // namespace varnu::ubifstest
