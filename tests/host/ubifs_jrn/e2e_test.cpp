// Through the journal and a commit to flash: files written through the journal and committed
// are found again by a new file-system record that reads the index the commit wrote, and the
// log the commit left holds its commit-start node.
#include "jrn_fixture.h"

namespace varnu::ubifstest {
namespace {

struct EndToEndTest : JrnTest {
    // A second record over the same volume, read as a mount reads it: superblock, master node,
    // the index root.
    void reread(jrn_record& r)
    {
        ASSERT_NO_FATAL_FAILURE(open_fs(r, ubi_num, 0, UBI_READONLY));
        ubifs_fs& fs = r.fs;
        ASSERT_EQ(ubifs_load_superblock(&fs), 0) << log;
        ubifs_init_ranges(&fs, true);
        ASSERT_EQ(ubifs_load_master(&fs), 0) << log;
        ASSERT_EQ(ubifs_tnc_load_root(&fs), 0) << log;
        ubifs_jnl_init_record(&fs);
    }
    // The volume opened read-write again, for load() and make_writable().
    void reopen(jrn_record& r) { ASSERT_NO_FATAL_FAILURE(open_fs(r, ubi_num, 0)); }
};

TEST_F(EndToEndTest, CommittedJournalIsFoundThroughTheNewIndex)
{
    body([&] {
        constexpr int FILES = 40;
        u64 cmt_no = 0;
        s64 idx_sz = 0;
        {
            jrn_record r;
            ASSERT_NO_FATAL_FAILURE(writable(r));
            ubifs_fs& fs = r.fs;
            cmt_no = fs.cmt_no;
            test_inode dir(r, UBIFS_ROOT_INO, S_IFDIR | 0755, 2, 160);
            std::vector<u8> data(UBIFS_BLOCK_SIZE);
            for (int i = 0; i < FILES; i++) {
                std::string name = "file-" + std::to_string(i);
                test_inode f(r, u32(100 + i), S_IFREG | 0644, 1, UBIFS_BLOCK_SIZE);
                entry_name nm = name_of(name.c_str());
                dir.vfs()->i_size += ubifs_align8(UBIFS_DENT_NODE_SZ + nm.len + 1);
                dir.ui.ui_size = dir.vfs()->i_size;
                ASSERT_EQ(ubifs_jnl_entry_update(&fs, dir.vfs(), &nm, f.vfs(), false, false), 0) << log;
                memset(data.data(), i, data.size());
                ubifs_key key;
                ASSERT_TRUE(data_key_init(&key, u32(100 + i), 0));
                ASSERT_EQ(ubifs_jnl_data_block(&fs, f.vfs(), &key, data.data(), int(data.size())), 0) << log;
            }
            s64 idx_before = fs.bi.old_idx_sz;
            ASSERT_EQ(ubifs_commit_now(&fs), 0) << log;
            EXPECT_EQ(fs.cmt_state, COMMIT_IDLE);
            EXPECT_EQ(fs.cmt_no, cmt_no + 1);
            idx_sz = fs.bi.old_idx_sz;
            EXPECT_GT(idx_sz, idx_before) << "40 new entries make the index larger";
            // The new log tail begins with this commit's start node.
            std::vector<scanned_node> tail = scan(fs, fs.ltail_lnum);
            ASSERT_FALSE(tail.empty());
            EXPECT_EQ(tail[0].type, UBIFS_CS_NODE);
            EXPECT_EQ(le64_to_cpu(tail[0].as<ubifs_cs_node>()->cmt_no), cmt_no + 1);
            EXPECT_TRUE(list_empty(&fs.old_buds));
        }

        jrn_record again;
        ASSERT_NO_FATAL_FAILURE(reread(again));
        ubifs_fs& fs = again.fs;
        EXPECT_EQ(fs.cmt_no, cmt_no + 1);
        EXPECT_EQ(fs.old_idx_sz, idx_sz) << "the master node carries the new index size";
        std::vector<u8> buf(UBIFS_MAX_DATA_NODE_SZ);
        for (int i = 0; i < FILES; i++) {
            std::string name = "file-" + std::to_string(i);
            SCOPED_TRACE(name);
            ubifs_key key;
            dent_key_init_hash(&key, UBIFS_ROOT_INO, fs.name_hash_fn(name.c_str(), int(name.size())));
            ASSERT_EQ(ubifs_tnc_fetch_named(&fs, &key, buf.data(), name.c_str(), int(name.size())), 0) << log;
            EXPECT_EQ(le64_to_cpu(reinterpret_cast<ubifs_dent_node*>(buf.data())->inum), u64(100 + i));
            ino_key_init(&key, u32(100 + i));
            ASSERT_EQ(ubifs_tnc_fetch(&fs, &key, buf.data(), nullptr, nullptr), 0);
            EXPECT_EQ(le64_to_cpu(reinterpret_cast<ubifs_ino_node*>(buf.data())->size), u64(UBIFS_BLOCK_SIZE));
            ASSERT_TRUE(data_key_init(&key, u32(100 + i), 0));
            ASSERT_EQ(ubifs_tnc_fetch(&fs, &key, buf.data(), nullptr, nullptr), 0);
            const auto* dn = reinterpret_cast<ubifs_data_node*>(buf.data());
            EXPECT_EQ(dn->data[0], u8(i));
            EXPECT_EQ(dn->data[UBIFS_BLOCK_SIZE - 1], u8(i));
        }
        // The root inode the commit indexed is the last one written, with every entry counted.
        ubifs_key key;
        ino_key_init(&key, UBIFS_ROOT_INO);
        ASSERT_EQ(ubifs_tnc_fetch(&fs, &key, buf.data(), nullptr, nullptr), 0);
        s64 want = 160;
        for (int i = 0; i < FILES; i++)
            want += ubifs_align8(UBIFS_DENT_NODE_SZ + int(("file-" + std::to_string(i)).size()) + 1);
        EXPECT_EQ(le64_to_cpu(reinterpret_cast<ubifs_ino_node*>(buf.data())->size), u64(want));
    });
}

}  // namespace
}  // namespace varnu::ubifstest

namespace varnu::ubifstest {
namespace {

// An inode unlinked while open, committed, then a power cut: the next mount finds it in the
// orphan area and deletes it with its data, while a linked neighbour stays.
TEST_F(EndToEndTest, OrphanOfACutIsDeletedAtTheNextMount)
{
    body([&] {
        {
            jrn_record r;
            ASSERT_NO_FATAL_FAILURE(writable(r));
            ubifs_fs& fs = r.fs;
            test_inode dir(r, UBIFS_ROOT_INO, S_IFDIR | 0755, 2, 160);
            test_inode gone(r, 120, S_IFREG | 0644, 1, UBIFS_BLOCK_SIZE);
            test_inode kept(r, 121, S_IFREG | 0644, 1);
            entry_name a = name_of("open-and-unlinked"), b = name_of("kept");
            ASSERT_EQ(ubifs_jnl_entry_update(&fs, dir.vfs(), &a, gone.vfs(), false, false), 0) << log;
            ASSERT_EQ(ubifs_jnl_entry_update(&fs, dir.vfs(), &b, kept.vfs(), false, false), 0) << log;
            std::vector<u8> data(UBIFS_BLOCK_SIZE, 0x11);
            ubifs_key key;
            ASSERT_TRUE(data_key_init(&key, 120, 0));
            ASSERT_EQ(ubifs_jnl_data_block(&fs, gone.vfs(), &key, data.data(), int(data.size())), 0) << log;
            gone.vfs()->i_nlink = 0;
            ASSERT_EQ(ubifs_jnl_entry_update(&fs, dir.vfs(), &a, gone.vfs(), true, false), 0) << log;
            ASSERT_EQ(fs.tot_orphans, 1);
            ASSERT_EQ(ubifs_commit_now(&fs), 0) << log;
            EXPECT_FALSE(le32_to_cpu(fs.master_copy->flags) & UBIFS_MST_NO_ORPHS);
            // The power goes: nothing more is written.
        }
        jrn_record again;
        ASSERT_NO_FATAL_FAILURE(reopen(again));
        ASSERT_NO_FATAL_FAILURE(load(again, false));
        ASSERT_NO_FATAL_FAILURE(make_writable(again, false, false));
        ubifs_fs& fs = again.fs;
        EXPECT_FALSE(fs.no_orphans);
        ASSERT_EQ(ubifs_orphans_mount(&fs, true, false), 0) << log;
        EXPECT_EQ(fs.tot_orphans, 1) << "noted, freed after the next commit";

        std::vector<u8> buf(UBIFS_MAX_DATA_NODE_SZ);
        ubifs_key key;
        ino_key_init(&key, 120);
        EXPECT_EQ(ubifs_tnc_fetch(&fs, &key, buf.data(), nullptr, nullptr), -ENOENT);
        ASSERT_TRUE(data_key_init(&key, 120, 0));
        EXPECT_EQ(ubifs_tnc_fetch(&fs, &key, buf.data(), nullptr, nullptr), -ENOENT);
        ino_key_init(&key, 121);
        EXPECT_EQ(ubifs_tnc_fetch(&fs, &key, buf.data(), nullptr, nullptr), 0);
    });
}

// A head without a LEB gets one from the free-space search: a new bud with its reference in
// the log, and the group written at the start of the LEB's free space.
TEST_F(EndToEndTest, ReservationFindsALebForAHeadWithoutOne)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(writable(r, "-x none", false));
        ubifs_fs& fs = r.fs;
        ubifs_write_buffer* wbuf = &fs.heads[BASEHD].wbuf;
        ASSERT_EQ(wbuf->lnum, -1);
        int log_offs = fs.lhead_offs;
        test_inode dir(r, UBIFS_ROOT_INO, S_IFDIR | 0755, 2, 160);
        test_inode file(r, 130, S_IFREG | 0644, 1);
        entry_name nm = name_of("first");
        ASSERT_EQ(ubifs_jnl_entry_update(&fs, dir.vfs(), &nm, file.vfs(), false, false), 0) << log;

        ASSERT_GE(wbuf->lnum, fs.main_first);
        ubifs_bud* bud = ubifs_search_bud(&fs, wbuf->lnum);
        ASSERT_TRUE(bud);
        EXPECT_EQ(bud->jhead, BASEHD);
        std::vector<scanned_node> log_nodes = scan(fs, fs.lhead_lnum);
        ASSERT_FALSE(log_nodes.empty());
        EXPECT_EQ(log_nodes.back().type, UBIFS_REF_NODE);
        EXPECT_EQ(log_nodes.back().offs, log_offs);
        EXPECT_EQ(le32_to_cpu(log_nodes.back().as<ubifs_ref_node>()->lnum), u32(wbuf->lnum));
        u64 inum = 0;
        ubifs_key key;
        dent_key_init_hash(&key, UBIFS_ROOT_INO, fs.name_hash_fn("first", 5));
        std::vector<u8> buf(UBIFS_MAX_DENT_NODE_SZ);
        int lnum = -1, offs = -1;
        ASSERT_EQ(ubifs_tnc_fetch(&fs, &key, buf.data(), &lnum, &offs), 0);
        inum = le64_to_cpu(reinterpret_cast<ubifs_dent_node*>(buf.data())->inum);
        EXPECT_EQ(inum, 130u);
        EXPECT_EQ(lnum, wbuf->lnum);
        EXPECT_EQ(offs, bud->start);
    });
}

}  // namespace
}  // namespace varnu::ubifstest

namespace varnu::ubifstest {
namespace {

// With the orphan self-check on, a commit walks the index: an unlinked inode that is an orphan
// passes; one that is not (its orphan dropped too early) fails the commit.
TEST_F(EndToEndTest, OrphanSelfCheckFindsAMissingOrphan)
{
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "orphan dropped" : "orphan kept");
        body([&] {
            jrn_record r;
            ASSERT_NO_FATAL_FAILURE(writable(r));
            ubifs_fs& fs = r.fs;
            fs.dbg->chk_flags |= UBIFS_CHK_ORPHANS;
            test_inode dir(r, UBIFS_ROOT_INO, S_IFDIR | 0755, 2, 160);
            test_inode f(r, 140, S_IFREG | 0644, 1);
            entry_name nm = name_of("victim");
            ASSERT_EQ(ubifs_jnl_entry_update(&fs, dir.vfs(), &nm, f.vfs(), false, false), 0) << log;
            f.vfs()->i_nlink = 0;
            ASSERT_EQ(ubifs_jnl_entry_update(&fs, dir.vfs(), &nm, f.vfs(), true, false), 0) << log;
            if (drop)
                ubifs_orphan_unregister(&fs, 140);
            int err = ubifs_commit_now(&fs);
            if (!drop) {
                EXPECT_EQ(err, 0) << log;
                EXPECT_FALSE(logged("missing orphan"));
            } else {
                EXPECT_EQ(err, -EINVAL);
                EXPECT_TRUE(logged("missing orphan, ino 140"));
                EXPECT_TRUE(logged("1 missing orphan(s)"));
                EXPECT_EQ(fs.cmt_state, COMMIT_BROKEN);
            }
        });
        ASSERT_NO_FATAL_FAILURE();
        body([&] { ASSERT_NO_FATAL_FAILURE(remove_volume()); });
    }
}

}  // namespace
}  // namespace varnu::ubifstest

namespace varnu::ubifstest {
namespace {

// With the index self-check on, each commit walks the index the previous commit left (here
// mkfs.ubifs's, then the first commit's); a root that is not the one noted fails the commit.
TEST_F(EndToEndTest, OldIndexCheckWalksThePreviousIndex)
{
    for (bool spoil : {false, true}) {
        SCOPED_TRACE(spoil ? "wrong root noted" : "root as noted");
        body([&] {
            jrn_record r;
            ASSERT_NO_FATAL_FAILURE(writable(r));
            ubifs_fs& fs = r.fs;
            fs.dbg->chk_flags |= UBIFS_CHK_INDEX;
            ASSERT_EQ(dbg_old_index_note_root(&fs), 0) << log;
            if (spoil)
                fs.dbg->old_zroot_sqnum++;
            test_inode dir(r, UBIFS_ROOT_INO, S_IFDIR | 0755, 2, 160);
            for (u32 i = 0; i < 2; i++) {
                std::string name = "n" + std::to_string(i);
                test_inode f(r, 150 + i, S_IFREG | 0644, 1);
                entry_name nm = name_of(name.c_str());
                ASSERT_EQ(ubifs_jnl_entry_update(&fs, dir.vfs(), &nm, f.vfs(), false, false), 0) << log;
                int err = ubifs_commit_now(&fs);
                if (spoil) {
                    EXPECT_EQ(err, -EINVAL);
                    EXPECT_TRUE(logged("failed, error 3"));
                    EXPECT_TRUE(logged("dumping index node (iip=0)"));
                    break;
                }
                ASSERT_EQ(err, 0) << log;
                EXPECT_EQ(fs.dbg->old_zroot.lnum, fs.zroot.lnum);
                EXPECT_EQ(fs.dbg->old_zroot.offs, fs.zroot.offs);
            }
        });
        ASSERT_NO_FATAL_FAILURE();
        body([&] { ASSERT_NO_FATAL_FAILURE(remove_volume()); });
    }
}

}  // namespace
}  // namespace varnu::ubifstest

namespace varnu::ubifstest {
namespace {

// A head that filled its LEB moved on to a new bud; the commit retires the full one: it leaves
// the buds, and after the commit it is no longer taken, while the head's current LEB stays so.
TEST_F(EndToEndTest, CommitReleasesTheBudsItRetires)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(writable(r));
        ubifs_fs& fs = r.fs;
        ubifs_write_buffer* wbuf = &fs.heads[DATAHD].wbuf;
        int first = wbuf->lnum;
        test_inode f(r, 160, S_IFREG | 0644, 1, 0);
        std::vector<u8> data(UBIFS_BLOCK_SIZE, 0x33);
        u32 block = 0;
        while (wbuf->lnum == first) {
            ubifs_key key;
            ASSERT_TRUE(data_key_init(&key, 160, block++));
            ASSERT_EQ(ubifs_jnl_data_block(&fs, f.vfs(), &key, data.data(), int(data.size())), 0) << log;
            ASSERT_LT(block, 100u);
        }
        int second = wbuf->lnum;
        ASSERT_TRUE(ubifs_search_bud(&fs, first));
        ASSERT_TRUE(ubifs_search_bud(&fs, second));
        ubifs_leb_props lp{};
        ASSERT_EQ(lprops_read_one(&fs, first, &lp), 0);
        ASSERT_TRUE(lp.flags & LPROPS_TAKEN);

        ASSERT_EQ(ubifs_commit_now(&fs), 0) << log;
        EXPECT_EQ(ubifs_search_bud(&fs, first), nullptr);
        EXPECT_TRUE(ubifs_search_bud(&fs, second));
        EXPECT_TRUE(list_empty(&fs.old_buds));
        ASSERT_EQ(lprops_read_one(&fs, first, &lp), 0);
        EXPECT_FALSE(lp.flags & LPROPS_TAKEN);
        ASSERT_EQ(lprops_read_one(&fs, second, &lp), 0);
        EXPECT_TRUE(lp.flags & LPROPS_TAKEN);
        // What is left counts from the heads' positions at the commit (the base head's bud too).
        s64 left = 0;
        for (int head : {BASEHD, DATAHD})
            left += fs.leb_size - ubifs_search_bud(&fs, fs.heads[head].wbuf.lnum)->start;
        EXPECT_EQ(fs.bud_bytes, left);
    });
}

}  // namespace
}  // namespace varnu::ubifstest
