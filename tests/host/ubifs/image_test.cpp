// mkfs.ubifs images on a UBI volume: the superblock's values and its refusals, the master
// node's two copies, and the scanner's lists of a LEB's nodes and its corruption reports.
#include "ubifs_fixture.h"

#include <varnu/crc32.h>

#include <map>

namespace varnu::ubifstest {
namespace {

// The volume is larger than the 13 LEBs the image uses, so each superblock load has to grow the
// file system. The 11 extra LEBs also give the master node free space to account for and the
// scanner a last LEB that was never written.
constexpr int VOL_LEBS = 24;

// Keeps the raw image next to the volume made from it. Tests read expected values from `img` and
// build damaged nodes from its bytes, so it has to stay as mkfs.ubifs wrote it.
struct ImageTest : UbifsTest {
    std::vector<u8> img;
    // A failed ASSERT only returns from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop as well. The default turns compression off, which is why the superblock test expects
    // UBIFS_COMPR_NONE.
    void make(fs_record& r, const std::string& extra = "-x none")
    {
        img = mkfs_image(1, RAM_LEB, VOL_LEBS, extra);
        ASSERT_FALSE(img.empty());
        ASSERT_NO_FATAL_FAILURE(volume_with(r, img, VOL_LEBS));
    }
    // The image's volume with its superblock read and the index limits it sets.
    void loaded(fs_record& r)
    {
        // The order is fixed: the volume must hold the image before the superblock can be read,
        // and the ranges are derived from what the superblock load stored in `fs`.
        ASSERT_NO_FATAL_FAILURE(make(r));
        ASSERT_EQ(ubifs_load_superblock(&r.fs), 0) << log;
        ubifs_init_ranges(&r.fs, true);
    }
    // Rewrites LEB 0 with the image's superblock after `change`, sealed again.
    void patch_sb(ubi_volume_desc* desc, const std::function<void(ubifs_sb_node*)>& change)
    {
        // Starts from the image's bytes and not from the flash, so changes made by successive
        // calls do not add up.
        std::vector<u8> sb(img.begin(), img.begin() + UBIFS_SB_NODE_SZ);
        auto* sup = reinterpret_cast<ubifs_sb_node*>(sb.data());
        change(sup);
        // The checksum covers the node from byte 8 on, leaving out the magic and the CRC field
        // itself. Without the new value the load would stop at the checksum and never reach the
        // field under test.
        sup->ch.crc = cpu_to_le32(crc32_le(UBIFS_CRC32_INIT, sb.data() + 8, UBIFS_SB_NODE_SZ - 8));
        ASSERT_EQ(ubi_leb_change(desc, 0, sb.data(), UBIFS_SB_NODE_SZ), 0);
    }
};

// Checks the values taken over unchanged from the image, then those the load adapts to the larger
// volume.
TEST_F(ImageTest, SuperblockOfAnImageGrowsToTheVolume)
{
    body([&] {
        fs_record r;
        ASSERT_NO_FATAL_FAILURE(make(r));
        ASSERT_EQ(ubifs_load_superblock(&r.fs), 0) << log;
        ubifs_fs& fs = r.fs;
        EXPECT_EQ(fs.format_version, 4);
        EXPECT_EQ(fs.name_hash_fn, &ubifs_name_hash_r5);
        EXPECT_EQ(fs.head_cnt, 3);
        EXPECT_EQ(fs.fanout, 8);
        EXPECT_EQ(fs.dflt_compr, UBIFS_COMPR_NONE);
        // The areas follow one another: superblock in LEB 0, master node in 1 and 2, log from 3.
        // Four log LEBs end at 6, so the LPT starts at 7; it takes 7 and 8, the orphan area takes
        // 9, and the main area begins at 10.
        EXPECT_EQ(fs.log_lebs, 4);
        EXPECT_EQ(fs.lpt_first, 7);
        EXPECT_EQ(fs.orph_first, 9);
        EXPECT_EQ(fs.main_first, 10);
        // mkfs.ubifs recorded the 13 LEBs it used; the volume has 24, the limit is 24.
        EXPECT_EQ(fs.leb_cnt, VOL_LEBS);
        // The main area takes all the growth: 24 - 10 = 14 LEBs, where the image itself recorded
        // 13 - 10 = 3.
        EXPECT_EQ(fs.main_lebs, VOL_LEBS - 10);
        // Growing changes only the copy in memory, which already says 24. The dirty flag records
        // that the flash still has the old count and needs a write.
        EXPECT_TRUE(fs.super_dirty);
        EXPECT_EQ(le32_to_cpu(fs.super_copy->leb_cnt), u32(VOL_LEBS));
        EXPECT_TRUE(logged("Mounting in unauthenticated mode"));
    });
}

// The grown LEB count is written back; rewriting a LEB's used part keeps exactly those bytes.
TEST_F(ImageTest, SuperblockRewriteAndUsedPart)
{
    body([&] {
        fs_record r;
        ASSERT_NO_FATAL_FAILURE(loaded(r));
        ubifs_fs& fs = r.fs;
        // The tests that store a superblock or master node clear this flag first, as if the mount
        // had finished.
        fs.mount_in_progress = false;
        ASSERT_TRUE(fs.super_dirty);
        ASSERT_EQ(ubifs_store_superblock(&fs, fs.super_copy), 0) << log;
        fs_record again;
        // A second record has to read the flash afresh, so it shows what was stored and not what
        // the first one holds in memory. It opens read-only because the first still has the volume
        // open for writing.
        ASSERT_NO_FATAL_FAILURE(open_fs(again, ubi_num, 0, UBI_READONLY));
        ASSERT_EQ(ubifs_load_superblock(&again.fs), 0) << log;
        EXPECT_EQ(again.fs.leb_cnt, VOL_LEBS);
        // The count on flash now equals the volume's, so this load has nothing to grow and leaves
        // the superblock unmarked.
        EXPECT_FALSE(again.fs.super_dirty);

        // The log's first LEB keeps its first 8 bytes only.
        std::vector<u8> before(64);
        ASSERT_EQ(ubifs_read_leb(&fs, UBIFS_LOG_LNUM, before.data(), 0, 64, true), 0);
        ASSERT_EQ(ubifs_rewrite_leb_used(&fs, UBIFS_LOG_LNUM, 8), 0) << log;
        std::vector<u8> after(64);
        ASSERT_EQ(ubifs_read_leb(&fs, UBIFS_LOG_LNUM, after.data(), 0, 64, true), 0);
        EXPECT_EQ(memcmp(after.data(), before.data(), 8), 0);
        // Of the 64 bytes read, the first 8 were kept, and the other 64 - 8 = 56 must read as
        // erased flash.
        EXPECT_EQ(std::count(after.begin() + 8, after.end(), 0xFF), 56);
        // With a used length of 0 there is nothing to keep, and the LEB ends up unmapped instead
        // of being rewritten.
        ASSERT_EQ(ubifs_rewrite_leb_used(&fs, UBIFS_LOG_LNUM, 0), 0);
        EXPECT_EQ(ubifs_leb_mapped(&fs, UBIFS_LOG_LNUM), 0);
        EXPECT_EQ(ubifs_turn_on_encryption(&fs), -EOPNOTSUPP);
    });
}

// Each row patches the image's good superblock, loads it through a new record and compares the
// return code and the message. Since the rest of the node stays valid, the refusal comes from the
// check the row is named after.
TEST_F(ImageTest, SuperblockRefusals)
{
    // `change` edits the superblock before it is sealed, `ro_mount` is the kind of mount
    // attempted, and `message` is text the load must log.
    struct Case {
        const char* what;
        std::function<void(ubifs_sb_node*)> change;
        bool ro_mount;
        int result;
        const char* message;
    };
    // In the "LEB count" row both the count and its maximum become 40, so the count clashes with
    // the 24 LEBs of the volume and not with its own limit. A new check in the loader that runs
    // earlier than these can change which message a row gets.
    const Case cases[] = {
        {"newer format, read-write", [](ubifs_sb_node* s) { s->fmt_version = cpu_to_le32(6); }, false, -EROFS,
         "only R/O mounting is possible"},
        {"newer format, read-only",
         [](ubifs_sb_node* s) {
             // The write format 6 is above the supported 5, but the read-only format stays at a
             // supported value, so a read-only mount may go on.
             s->fmt_version = cpu_to_le32(6);
             // From version 5 on the double hash flag is required, as the last row shows with
             // error 16. Without it this row would fail there instead of succeeding.
             s->flags = cpu_to_le32(UBIFS_FLG_DOUBLE_HASH);
         },
         true, 0, ""},
        {"newer read-only format",
         [](ubifs_sb_node* s) {
             s->fmt_version = cpu_to_le32(6);
             // The read-only format 1 is above the supported 0, so the load is refused even though
             // the mount is read-only.
             s->ro_compat_fmt = cpu_to_le32(1);
         },
         true, -EINVAL, "on-flash format version is w6/r1, but software only supports up to version w5/r0"},
        {"old format", [](ubifs_sb_node* s) { s->fmt_version = cpu_to_le32(2); }, false, -EINVAL,
         "on-flash format version 2 is not supported"},
        {"unknown flag", [](ubifs_sb_node* s) { s->flags = cpu_to_le32(0x41); }, false, -EINVAL,
         "Unknown feature flags found: 0x41"},
        {"authenticated", [](ubifs_sb_node* s) { s->flags = cpu_to_le32(UBIFS_FLG_AUTHENTICATION); }, false, -EINVAL,
         "authenticated FS found, but no key given"},
        {"encrypted", [](ubifs_sb_node* s) { s->flags = cpu_to_le32(UBIFS_FLG_ENCRYPTION); }, false, -EINVAL,
         "encrypted files but UBIFS was built without crypto support."},
        {"key format", [](ubifs_sb_node* s) { s->key_fmt = 1; }, false, -EINVAL, "unsupported key format"},
        {"name hash", [](ubifs_sb_node* s) { s->key_hash = 2; }, false, -EINVAL, "bad superblock, error 2"},
        {"min I/O", [](ubifs_sb_node* s) { s->min_io_size = cpu_to_le32(16); }, false, -EINVAL,
         "min. I/O unit mismatch: 16 in superblock, 8 real"},
        {"LEB size", [](ubifs_sb_node* s) { s->leb_size = cpu_to_le32(RAM_LEB - 8); }, false, -EINVAL,
         "LEB size mismatch"},
        {"LEB count", [](ubifs_sb_node* s) { s->leb_cnt = s->max_leb_cnt = cpu_to_le32(40); }, false, -EINVAL,
         "bad LEB count: 40 in superblock, 24 on UBI volume, 19 minimum required"},
        {"small log", [](ubifs_sb_node* s) { s->log_lebs = cpu_to_le32(1); }, false, -EINVAL, "bad superblock, error 4"},
        {"small journal", [](ubifs_sb_node* s) { s->max_bud_bytes = cpu_to_le64(2 * RAM_LEB); }, false, -EINVAL,
         "too small journal"},
        {"heads", [](ubifs_sb_node* s) { s->jhead_cnt = cpu_to_le32(2); }, false, -EINVAL, "bad superblock, error 9"},
        {"fanout", [](ubifs_sb_node* s) { s->fanout = cpu_to_le32(2); }, false, -EINVAL, "bad superblock, error 10"},
        {"time granularity", [](ubifs_sb_node* s) { s->time_gran = 0; }, false, -EINVAL, "bad superblock, error 15"},
        {"version 5 without cookies", [](ubifs_sb_node* s) { s->fmt_version = cpu_to_le32(5); }, false, -EINVAL,
         "bad superblock, error 16"},
    };
    body([&] {
        // This record stays open through the loop because its descriptor is the one that writes
        // the patched superblocks; the records under test only read.
        fs_record first;
        ASSERT_NO_FATAL_FAILURE(make(first));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            fs_record r;
            ASSERT_NO_FATAL_FAILURE(patch_sb(first.fs.ubi_desc, c.change));
            ASSERT_NO_FATAL_FAILURE(open_fs(r, ubi_num, 0, UBI_READONLY));
            // Must be set before the load, which uses it to choose between refusing a newer format
            // and accepting it for reading.
            r.fs.ro_mount = c.ro_mount;
            // Cleared for every row, so that a message from an earlier one cannot satisfy the
            // check below.
            log.clear();
            EXPECT_EQ(ubifs_load_superblock(&r.fs), c.result) << log;
            EXPECT_TRUE(logged(c.message)) << log;
            if (c.result == 0)
                EXPECT_TRUE(r.fs.rw_unsupported);
        }
    });
}

// Follows the master node through a first load, the accounting for the grown volume, two appended
// writes with a reload, and the wrap to the start of the LEB.
TEST_F(ImageTest, MasterNodeOfAnImage)
{
    body([&] {
        fs_record r;
        ASSERT_NO_FATAL_FAILURE(loaded(r));
        ubifs_fs& fs = r.fs;
        ASSERT_EQ(ubifs_load_master(&fs), 0) << log;
        EXPECT_EQ(fs.master_offs, 0);
        EXPECT_EQ(fs.lhead_lnum, UBIFS_LOG_LNUM);
        // The root of the index is an ordinary node of the main area, so its LEB can't lie below
        // `main_first`.
        EXPECT_GE(fs.zroot.lnum, fs.main_first);
        EXPECT_GT(fs.top_inum, u64(UBIFS_ROOT_INO));
        EXPECT_GT(fs.last_sqnum, fs.cmt_no);
        // The volume's 11 LEBs beyond the image's 13 count as empty and free.
        auto* m = reinterpret_cast<const ubifs_mst_node*>(img.data() + RAM_LEB);
        // The image counted for 13 LEBs and the volume has 24, so 24 - 13 = 11 are added to the
        // empty LEBs and 11 whole LEBs to the free bytes. The expected values come from the raw
        // image, since the loaded copy is already adjusted.
        EXPECT_EQ(fs.lst.empty_lebs, int(le32_to_cpu(m->empty_lebs)) + 11);
        EXPECT_EQ(fs.lst.total_free, s64(le64_to_cpu(m->total_free)) + 11LL * RAM_LEB);
        EXPECT_EQ(le32_to_cpu(fs.master_copy->leb_cnt), u32(VOL_LEBS));

        // Two writes append to both LEBs; the copies agree when loaded again.
        fs.mount_in_progress = false;
        ASSERT_EQ(ubifs_store_master(&fs), 0) << log;
        ASSERT_EQ(ubifs_store_master(&fs), 0) << log;
        // The image's node sits at offset 0, so the first store goes to one node size and the
        // second to two. `master_offs` names the newest copy, not the next free place.
        EXPECT_EQ(fs.master_offs, 2 * UBIFS_MST_NODE_SZ);
        u64 sq = fs.last_sqnum;
        // The old copy is freed and cleared by hand, because the next load sets up its own and the
        // pointer to this one would be lost.
        kfree(fs.master_copy);
        fs.master_copy = nullptr;
        ASSERT_EQ(ubifs_load_master(&fs), 0) << log;
        // The load must find the last of the three nodes in the LEB. Taking an earlier one would
        // give a smaller offset and an older sequence number.
        EXPECT_EQ(fs.master_offs, 2 * UBIFS_MST_NODE_SZ);
        EXPECT_EQ(fs.last_sqnum, sq);

        // At the end of the LEB both are unmapped and written from offset 0.
        fs.master_offs = RAM_LEB - UBIFS_MST_NODE_SZ - 8;
        // The next copy would start at RAM_LEB - 8, where just 8 bytes are left, so it can't be
        // appended.
        ASSERT_EQ(ubifs_store_master(&fs), 0) << log;
        EXPECT_EQ(fs.master_offs, 0);
        // Exactly one node in each LEB shows that the three older copies went away with the
        // unmapping and were not merely overwritten at the front.
        for (int lnum : {1, 2}) {
            ubifs_scan_result* res = ubifs_scan_leb_nodes(&fs, lnum, 0, r.scratch.data(), false);
            ASSERT_FALSE(IS_ERR(res)) << log;
            EXPECT_EQ(res->node_count, 1);
            EXPECT_EQ(res->endpt, UBIFS_MST_NODE_SZ);
            ubifs_scan_free(res);
        }
    });
}

// Master nodes whose values are out of bounds, written to both LEBs so the copies agree.
TEST_F(ImageTest, MasterChecks)
{
    // `change` breaks one field of a good master node, and `message` carries the error number of
    // the check that must catch it.
    struct Case {
        const char* what;
        std::function<void(ubifs_mst_node*)> change;
        const char* message;
    };
    // The values follow from the layout: the log is LEBs 3 to 6, so 7 is outside it; a root in LEB
    // 3 is below the main area at 10; LEB 9 is past the LPT's 7 and 8; LEB 24 is one past the
    // last, 23. Offset 12, index size 12 and free space 4 are not multiples of 8.
    const Case cases[] = {
        {"commit number", [](ubifs_mst_node* m) { m->cmt_no = cpu_to_le64(1ULL << 40); }, "bad master node at offset 0 error 2\n"},
        {"inode number", [](ubifs_mst_node* m) { m->highest_inum = cpu_to_le64(0xFFFFFF00ULL); }, "bad master node at offset 0 error 3\n"},
        {"log LEB", [](ubifs_mst_node* m) { m->log_lnum = cpu_to_le32(7); }, "bad master node at offset 0 error 4\n"},
        {"root in the log", [](ubifs_mst_node* m) { m->root_lnum = cpu_to_le32(3); }, "bad master node at offset 0 error 5\n"},
        {"root offset", [](ubifs_mst_node* m) { m->root_offs = cpu_to_le32(12); }, "bad master node at offset 0 error 5\n"},
        {"root length", [](ubifs_mst_node* m) { m->root_len = cpu_to_le32(20); }, "bad master node at offset 0 error 6\n"},
        {"GC LEB", [](ubifs_mst_node* m) { m->gc_lnum = cpu_to_le32(24); }, "bad master node at offset 0 error 7\n"},
        {"index size", [](ubifs_mst_node* m) { m->index_size = cpu_to_le64(12); }, "bad master node at offset 0 error 9\n"},
        {"LPT LEB", [](ubifs_mst_node* m) { m->lpt_lnum = cpu_to_le32(9); }, "bad master node at offset 0 error 10\n"},
        {"lscan LEB", [](ubifs_mst_node* m) { m->lscan_lnum = cpu_to_le32(2); }, "bad master node at offset 0 error 14\n"},
        {"free space", [](ubifs_mst_node* m) { m->total_free = cpu_to_le64(4); }, "bad master node at offset 0 error 17\n"},
        {"dead space", [](ubifs_mst_node* m) { m->total_dead = cpu_to_le64(1ULL << 40); }, "bad master node at offset 0 error 21\n"},
        {"smaller volume", [](ubifs_mst_node* m) { m->leb_cnt = cpu_to_le32(30); }, "bad leb_cnt on master node"},
    };
    body([&] {
        fs_record first;
        ASSERT_NO_FATAL_FAILURE(make(first));
        // The image is a plain run of LEBs, so LEB 1 with its master node starts RAM_LEB bytes in.
        const u8* orig = img.data() + RAM_LEB;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<u8> m(orig, orig + UBIFS_MST_NODE_SZ);
            c.change(reinterpret_cast<ubifs_mst_node*>(m.data()));
            auto* ch = reinterpret_cast<ubifs_ch*>(m.data());
            // Sealed again, so that the node passes as intact and is judged by its values.
            ch->crc = cpu_to_le32(crc32_le(UBIFS_CRC32_INIT, m.data() + 8, UBIFS_MST_NODE_SZ - 8));
            // Both LEBs get the same bytes. If they differed, the load would turn to recovery and
            // not just check the values.
            for (int lnum : {1, 2})
                ASSERT_EQ(ubi_leb_change(first.fs.ubi_desc, lnum, m.data(), UBIFS_MST_NODE_SZ), 0);
            fs_record r;
            ASSERT_NO_FATAL_FAILURE(open_fs(r, ubi_num, 0, UBI_READONLY));
            // The superblock is untouched and must load first, since the master node's LEB numbers
            // are checked against the layout it describes.
            ASSERT_EQ(ubifs_load_superblock(&r.fs), 0) << log;
            ubifs_init_ranges(&r.fs, true);
            log.clear();
            EXPECT_EQ(ubifs_load_master(&r.fs), -EINVAL);
            EXPECT_TRUE(logged(c.message)) << log;
        }
    });
}

// Power cuts in the master area, each a state the write order can leave: the newest copy
// that it explains is written to both LEBs with the recovery flag.
TEST_F(ImageTest, MasterRecovery)
{
    // Describes the two master LEBs after a cut by the number of copies each holds, and what the
    // load must make of them.
    struct Case {
        const char* what;
        int leb1_nodes;     // copies in LEB 1 (the image's node, rewritten)
        int leb2_nodes;
        bool tear_last_1;   // the last copy of LEB 1 half written
        int result;
        const char* message;
    };
    // LEB 1 is written before LEB 2, so a cut can leave it one copy ahead, as in 2 and 1, or leave
    // LEB 2 empty while it is being rewritten. Being two ahead, 3 and 1, can't come from that
    // order and is refused, as are two empty LEBs, which offer nothing to recover.
    const Case cases[] = {
        {"cut between the copies", 2, 1, false, 0, "recovered master node from LEB 1"},
        {"cut in the first copy", 2, 1, true, 0, "recovered master node from LEB 1"},
        {"LEB 2 being rewritten", 1, 0, false, 0, "recovered master node from LEB 1"},
        {"LEB 1 two ahead", 3, 1, false, -EINVAL, "failed to recover master node"},
        {"both empty", 0, 0, false, -EINVAL, "failed to recover master node"},
    };
    body([&] {
        fs_record first;
        ASSERT_NO_FATAL_FAILURE(loaded(first));
        first.fs.mount_in_progress = false;
        const u8* orig = img.data() + RAM_LEB;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Copies with rising sequence numbers, as successive commits write them.
            std::vector<std::vector<u8>> copies;
            // Three copies are enough for the longest row. The commit number equals the index, so
            // the checks can tell which copy was taken.
            for (int i = 0; i < 3; i++) {
                std::vector<u8> m(orig, orig + UBIFS_MST_NODE_SZ);
                reinterpret_cast<ubifs_mst_node*>(m.data())->cmt_no = cpu_to_le64(u64(i));
                // Sealing takes the number after this one, so the copies carry 1001, 1011 and
                // 1021. The field change above has to come before the seal, whose checksum covers
                // it.
                first.fs.last_sqnum = 1000 + u64(i) * 10;
                ubifs_seal_node(&first.fs, m.data(), UBIFS_MST_NODE_SZ, false);
                copies.push_back(m);
            }
            // Builds the used part of a master LEB: copies 0 to n - 1 back to back. With n = 0 the
            // result is empty, which the loop below takes as a LEB to unmap.
            auto leb = [&](int n, bool tear) {
                std::vector<u8> b(size_t(n) * UBIFS_MST_NODE_SZ, 0xFF);
                for (int i = 0; i < n; i++)
                    memcpy(b.data() + size_t(i) * UBIFS_MST_NODE_SZ, copies[size_t(i)].data(), UBIFS_MST_NODE_SZ);
                // The last copy keeps its first 200 bytes, header included, and the rest reads as
                // erased, so it looks like a node but fails its checksum. The test of n keeps n -
                // 1 from going below zero.
                if (tear && n)
                    memset(b.data() + size_t(n - 1) * UBIFS_MST_NODE_SZ + 200, 0xFF, UBIFS_MST_NODE_SZ - 200);
                return b;
            };
            std::vector<u8> l1 = leb(c.leb1_nodes, c.tear_last_1), l2 = leb(c.leb2_nodes, false);
            // The pairs hold pointers, so the two buffers are not copied into the list.
            for (auto [lnum, bytes] : {std::pair{1, &l1}, std::pair{2, &l2}}) {
                if (bytes->empty())
                    ASSERT_EQ(ubi_leb_unmap(first.fs.ubi_desc, lnum), 0);
                else
                    ASSERT_EQ(ubi_leb_change(first.fs.ubi_desc, lnum, bytes->data(), int(bytes->size())), 0);
            }

            fs_record& r = first;  // the one writable open of the volume
            // Drops the copy loaded for the previous row; in the first row there is none yet and
            // kfree gets a null pointer.
            kfree(r.fs.master_copy);
            r.fs.master_copy = nullptr;
            log.clear();
            EXPECT_EQ(ubifs_load_master(&r.fs), c.result) << log;
            EXPECT_TRUE(logged(c.message)) << log;
            // A refused row has no recovered node, so the checks below do not apply to it.
            if (c.result)
                continue;
            // The copy taken: the newest whole one of LEB 1.
            int taken = c.leb1_nodes - 1 - (c.tear_last_1 ? 1 : 0);
            // Two whole copies give 2 - 1 - 0 = 1. With the second one torn it is 2 - 1 - 1 = 0,
            // the same copy that LEB 2 still holds.
            EXPECT_EQ(r.fs.cmt_no, u64(taken));
            // For copy 1 this is 1000 + 10 + 1 = 1011. Building the copies left the counter
            // higher, so the load must have set it from the node it took.
            EXPECT_EQ(r.fs.last_sqnum, 1000 + u64(taken) * 10 + 1);
            // The recovery flag belongs to the copies on flash only; the node in memory goes on
            // without it.
            EXPECT_EQ(le32_to_cpu(r.fs.master_copy->flags) & UBIFS_MST_RCVRY, 0u);
            for (int lnum : {1, 2}) {
                ubifs_scan_result* res = ubifs_scan_leb_nodes(&r.fs, lnum, 0, r.scratch.data(), false);
                ASSERT_FALSE(IS_ERR(res)) << log;
                // Recovery rewrites each LEB from offset 0, so one node remains, whatever number
                // of copies was there before.
                ASSERT_EQ(res->node_count, 1);
                auto* m = static_cast<ubifs_mst_node*>(list_first_entry(&res->nodes, &ubifs_scan_entry::list)->node);
                EXPECT_NE(le32_to_cpu(m->flags) & UBIFS_MST_RCVRY, 0u);
                EXPECT_EQ(le64_to_cpu(m->cmt_no), u64(taken));
                ubifs_scan_free(res);
            }
        }
    });
}

// A read-only mount keeps the recovered node and writes it at the remount read-write.
TEST_F(ImageTest, ReadOnlyRecoveryIsDeferred)
{
    body([&] {
        fs_record first;
        ASSERT_NO_FATAL_FAILURE(loaded(first));
        // Losing LEB 2 is the "LEB 2 being rewritten" state above: LEB 1 still has a good copy, so
        // recovery succeeds.
        ASSERT_EQ(ubi_leb_unmap(first.fs.ubi_desc, 2), 0);
        fs_record r;
        ASSERT_NO_FATAL_FAILURE(open_fs(r, ubi_num, 0, UBI_READONLY));
        // Set before the loads, because it decides whether the recovered node is written at once
        // or kept in `recovered_master`.
        r.fs.ro_mount = true;
        ASSERT_EQ(ubifs_load_superblock(&r.fs), 0) << log;
        ubifs_init_ranges(&r.fs, true);
        ASSERT_EQ(ubifs_load_master(&r.fs), 0) << log;
        ASSERT_NE(r.fs.recovered_master, nullptr);
        EXPECT_NE(le32_to_cpu(r.fs.master_copy->flags) & UBIFS_MST_DIRTY, 0u);
        // LEB 2 is still unmapped, so the read-only mount has changed nothing on flash.
        EXPECT_EQ(ubifs_leb_mapped(&r.fs, 2), 0);
        // The remount read-write (through the writable descriptor).
        std::swap(r.fs.ubi_desc, first.fs.ubi_desc);
        r.fs.ro_mount = false;
        r.fs.mount_in_progress = false;
        ASSERT_EQ(ubifs_write_deferred_master(&r.fs), 0) << log;
        EXPECT_EQ(r.fs.recovered_master, nullptr);
        EXPECT_EQ(ubifs_leb_mapped(&r.fs, 2), 1);
        // The first call cleared `recovered_master`, so a second one has nothing to write and
        // still succeeds.
        EXPECT_EQ(ubifs_write_deferred_master(&r.fs), 0);
    });
}

// Scans good LEBs first, then damages the log's first LEB in two ways and compares loud and quiet
// scans. The last argument of the scan selects the quiet form.
TEST_F(ImageTest, ScanListsNodesAndFindsCorruption)
{
    body([&] {
        fs_record r;
        ASSERT_NO_FATAL_FAILURE(loaded(r));
        ubifs_fs& fs = r.fs;

        // The master LEB: one master node, no key.
        ubifs_scan_result* res = ubifs_scan_leb_nodes(&fs, UBIFS_MST_LNUM, 0, r.scratch.data(), false);
        ASSERT_FALSE(IS_ERR(res)) << log;
        ASSERT_EQ(res->node_count, 1);
        auto* e = list_first_entry(&res->nodes, &ubifs_scan_entry::list);
        EXPECT_EQ(e->type, UBIFS_MST_NODE);
        EXPECT_EQ(e->len, UBIFS_MST_NODE_SZ);
        EXPECT_EQ(key_inum(&e->key), UBIFS_NOKEY_INUM);
        EXPECT_EQ(e->key.w[1], 4u);
        EXPECT_EQ(res->endpt, UBIFS_MST_NODE_SZ);
        ubifs_scan_free(res);

        // The main area holds the tree's inodes, entries and data: 5 inodes (root, a, sub,
        // sub/b, link), 4 entries, 2 data nodes, in sequence order within each LEB.
        std::map<int, int> types;
        // Counted apart from the node types, to show that each inode node was also given an inode
        // key.
        int inode_keys_ok = 0;
        // Covers the whole main area, including the LEBs past the image, which simply add no
        // nodes.
        for (int lnum = fs.main_first; lnum < fs.leb_cnt; lnum++) {
            res = ubifs_scan_leb_nodes(&fs, lnum, 0, r.scratch.data(), false);
            ASSERT_FALSE(IS_ERR(res)) << lnum << log;
            // Starts again for each LEB, because sequence numbers rise within a LEB but not from
            // one LEB to the next.
            u64 last = 0;
            list_head* pos;
            for (pos = res->nodes.next; pos != &res->nodes; pos = pos->next) {
                auto* en = list_entry(pos, &ubifs_scan_entry::list);
                types[en->type]++;
                EXPECT_GT(en->sqnum, last);
                last = en->sqnum;
                EXPECT_EQ(en->offs & 7, 0);
                // The list entries point into the scratch buffer and do not own their nodes. They
                // are good only until the buffer is filled again, so each result is used and freed
                // before the next scan.
                EXPECT_EQ(static_cast<u8*>(en->node), r.scratch.data() + en->offs);
                if (en->type == UBIFS_INO_NODE && key_type(&en->key) == UBIFS_INO_KEY)
                    inode_keys_ok++;
            }
            ubifs_scan_free(res);
        }
        EXPECT_EQ(types[UBIFS_INO_NODE], 5);
        EXPECT_EQ(inode_keys_ok, 5);
        // One fewer than the inodes, because the root directory has no entry that names it.
        EXPECT_EQ(types[UBIFS_DENT_NODE], 4);
        EXPECT_EQ(types[UBIFS_DATA_NODE], 2);
        EXPECT_GE(types[UBIFS_IDX_NODE], 1);

        // A stray byte in the erased part of the log's first LEB.
        res = ubifs_scan_leb_nodes(&fs, UBIFS_LOG_LNUM, 0, r.scratch.data(), true);
        ASSERT_FALSE(IS_ERR(res)) << log;
        // The end of the last node, where the erased part begins; the damage is placed relative to
        // it.
        int end = res->endpt;
        ubifs_scan_free(res);
        // Room for the nodes and 100 erased bytes after them, so the stray byte at `end` + 40 lies
        // well inside the empty part.
        std::vector<u8> leb(size_t(end) + 100, 0xFF);
        ASSERT_EQ(ubifs_read_leb(&fs, UBIFS_LOG_LNUM, leb.data(), 0, end, true), 0);
        leb[size_t(end) + 40] = 0x7F;
        ASSERT_EQ(ubi_leb_change(fs.ubi_desc, UBIFS_LOG_LNUM, leb.data(), int(leb.size())), 0);
        log.clear();
        res = ubifs_scan_leb_nodes(&fs, UBIFS_LOG_LNUM, 0, r.scratch.data(), false);
        EXPECT_EQ(PTR_ERR(res), -EUCLEAN);
        // The report names where the empty space starts, not the stray byte 40 bytes further on.
        EXPECT_TRUE(logged("corrupt empty space at LEB 3:" + std::to_string(end))) << log;
        EXPECT_TRUE(logged("corruption at LEB 3:"));
        EXPECT_TRUE(logged("LEB 3 scanning failed"));
        log.clear();
        res = ubifs_scan_leb_nodes(&fs, UBIFS_LOG_LNUM, 0, r.scratch.data(), true);
        EXPECT_EQ(PTR_ERR(res), -EUCLEAN);
        // A quiet scan returns the same error but prints nothing about the empty space.
        EXPECT_EQ(log, "");

        // A corrupt node: "bad node" is printed even when quiet.
        leb[10] ^= 1;
        // Makes the empty part clean again, so the only damage is the flipped bit. Byte 10 is
        // behind the magic and the CRC field, so the node is still recognized but its checksum no
        // longer fits.
        leb[size_t(end) + 40] = 0xFF;
        ASSERT_EQ(ubi_leb_change(fs.ubi_desc, UBIFS_LOG_LNUM, leb.data(), int(leb.size())), 0);
        res = ubifs_scan_leb_nodes(&fs, UBIFS_LOG_LNUM, 0, r.scratch.data(), true);
        EXPECT_EQ(PTR_ERR(res), -EUCLEAN);
        EXPECT_TRUE(logged("bad node")) << log;

        // An unmapped LEB reads erased: no nodes.
        res = ubifs_scan_leb_nodes(&fs, fs.leb_cnt - 1, 0, r.scratch.data(), false);
        ASSERT_FALSE(IS_ERR(res)) << log;
        EXPECT_EQ(res->node_count, 0);
        EXPECT_EQ(res->endpt, 0);
        ubifs_scan_free(res);
    });
}

}  // namespace
}  // namespace varnu::ubifstest

namespace varnu::ubifstest {
namespace {

using VolumeTest = UbifsTest;

// Covers a volume that is too small, a static one and one of exactly the minimum of 17 LEBs, whose
// emptiness is then followed.
TEST_F(VolumeTest, GeometryAndEmptiness)
{
    body([&] {
        ASSERT_EQ(mkvol("small", 10LL * leb_size()), 0);
        ASSERT_EQ(mkvol("static", leb_size(), UBI_STATIC_VOLUME), 1);
        ASSERT_EQ(mkvol("empty", 17LL * leb_size()), 2);
        {
            fs_record r;
            // Opened step by step and not with `open_fs`, so that the refusal can be checked as a
            // return value. The volume and device information must be filled in before the
            // constants are computed.
            r.fs.ubi_desc = ubi_open_volume(ubi_num, 0, UBI_READONLY);
            ubi_get_volume_info(r.fs.ubi_desc, &r.fs.vol_info);
            ASSERT_EQ(ubi_get_device_info(ubi_num, &r.fs.dev_info), 0);
            EXPECT_EQ(ubifs_init_constants_early(&r.fs), -EINVAL);
            EXPECT_TRUE(logged("too few LEBs (10), min. is 17")) << log;
            log.clear();
            // A quiet probe is refused in the same way but must leave the log empty.
            r.fs.quiet_probe = true;
            EXPECT_EQ(ubifs_init_constants_early(&r.fs), -EINVAL);
            EXPECT_EQ(log, "");
        }
        {
            fs_record r;
            r.fs.ubi_desc = ubi_open_volume(ubi_num, 1, UBI_READONLY);
            ubi_get_volume_info(r.fs.ubi_desc, &r.fs.vol_info);
            ASSERT_EQ(ubi_get_device_info(ubi_num, &r.fs.dev_info), 0);
            EXPECT_EQ(ubifs_init_constants_early(&r.fs), -EINVAL);
            // Set even though the call fails, so the emptiness check below still sees a medium it
            // can't format.
            EXPECT_TRUE(r.fs.ro_media);
            EXPECT_TRUE(logged("static UBI volume - read-only mode"));
            EXPECT_EQ(ubifs_check_volume_empty(&r.fs), -EROFS);
            EXPECT_TRUE(logged("can't format empty UBI volume: read-only UBI volume")) << log;
        }
        fs_record r;
        ASSERT_NO_FATAL_FAILURE(open_fs(r, ubi_num, 2));
        // The RAM flash writes single bytes; nodes still align to 8.
        EXPECT_EQ(r.fs.min_io_size, 8);
        EXPECT_EQ(r.fs.max_write_size, 8);
        EXPECT_EQ(r.fs.dark_wm, UBIFS_MAX_NODE_SZ);
        EXPECT_EQ(r.fs.dead_wm, 56);
        // What is left of a LEB after as many whole 4144-byte pieces as fit.
        EXPECT_EQ(r.fs.leb_data_waste, RAM_LEB % 4144);
        ASSERT_EQ(ubifs_check_volume_empty(&r.fs), 0);
        EXPECT_TRUE(r.fs.vol_empty);
        r.fs.ro_mount = true;
        // The volume is still empty, but an empty one would have to be formatted, which a
        // read-only mount can't do.
        EXPECT_EQ(ubifs_check_volume_empty(&r.fs), -EROFS);
        EXPECT_TRUE(logged("can't format empty UBI volume: read-only mount")) << log;
        r.fs.ro_mount = false;
        // LEB 16 is the last of the 17, so finding it takes a look at the whole volume. Mapping
        // alone, with no data written, is enough to make it count as not empty.
        ASSERT_EQ(ubifs_map_leb(&r.fs, 16), 0);
        ASSERT_EQ(ubifs_check_volume_empty(&r.fs), 0);
        EXPECT_FALSE(r.fs.vol_empty);
    });
}

}  // namespace
}  // namespace varnu::ubifstest
