// Orphans: the in-memory set and its limits, the nodes a commit writes to the orphan area
// (appended, or the whole area rewritten when it is short), an orphan removed while its
// commit runs, and the mount: a clean read-write mount wipes the area, an unclean one reads it
// back, keeps inodes that have links, and stops at a LEB left from an older commit.
#include "jrn_fixture.h"

#include <algorithm>

namespace varnu::ubifstest {
namespace {

struct OrphanTest : JrnTest {
    // The inode numbers of each orphan node of a LEB, with its commit number (bit 63 as read).
    struct orph {
        u64 cmt_no;
        std::vector<u64> inos;
        bool operator==(const orph&) const = default;
    };
    std::vector<orph> read_area(const ubifs_fs& fs, int lnum)
    {
        std::vector<orph> out;
        for (const scanned_node& n : scan(fs, lnum)) {
            EXPECT_EQ(n.type, UBIFS_ORPH_NODE);
            const auto* o = n.as<ubifs_orph_node>();
            orph x{le64_to_cpu(o->cmt_no), {}};
            for (int i = 0; i < (n.len - UBIFS_ORPH_NODE_SZ) / 8; i++)
                x.inos.push_back(le64_to_cpu(o->inos[i]));
            out.push_back(x);
        }
        return out;
    }
    // Writes an orphan node listing `inos` for commit `cmt_no` at lnum:offs.
    static int put_orph(ubifs_fs& fs, int lnum, int offs, u64 cmt_no, const std::vector<u64>& inos)
    {
        int len = UBIFS_ORPH_NODE_SZ + 8 * int(inos.size());
        std::vector<u8> buf(static_cast<size_t>(len));
        auto* o = reinterpret_cast<ubifs_orph_node*>(buf.data());
        o->ch.node_type = UBIFS_ORPH_NODE;
        o->cmt_no = cpu_to_le64(cmt_no);
        for (size_t i = 0; i < inos.size(); i++)
            o->inos[i] = cpu_to_le64(inos[i]);
        EXPECT_EQ(ubifs_store_node(&fs, o, len, lnum, offs), 0);
        return offs + ubifs_align8(len);
    }
    void commit_orphans(ubifs_fs& fs)
    {
        fs.cmt_no++;
        ASSERT_EQ(ubifs_orphans_commit_start(&fs), 0);
        ASSERT_EQ(ubifs_orphans_commit_finish(&fs), 0) << log;
    }
};

constexpr u64 LAST = UBIFS_ORPH_LAST_NODE;

TEST_F(OrphanTest, SetLimitsAndErrors)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(mounted(r));
        ubifs_fs& fs = r.fs;
        ASSERT_EQ(ubifs_orphans_mount(&fs, false, false), 0) << log;
        EXPECT_EQ(fs.max_orphans, fs.orph_lebs * ((fs.leb_size - 32) / 8) / 2);

        EXPECT_EQ(ubifs_orphan_register(&fs, 100), 0) << log;
        EXPECT_EQ(ubifs_orphan_register(&fs, 100), -EINVAL);
        EXPECT_TRUE(logged("orphaned twice"));
        EXPECT_EQ(fs.tot_orphans, 1);
        EXPECT_EQ(fs.new_orphans, 1);

        fs.max_orphans = 2;
        EXPECT_EQ(ubifs_orphan_register(&fs, 101), 0);
        EXPECT_EQ(ubifs_orphan_register(&fs, 102), -ENFILE);
        EXPECT_EQ(fs.tot_orphans, 2);

        ubifs_orphan_unregister(&fs, 100);
        ubifs_orphan_unregister(&fs, 101);
        EXPECT_EQ(fs.tot_orphans, 0);
        EXPECT_EQ(fs.new_orphans, 0);
        EXPECT_TRUE(list_empty(&fs.orph_list));
        ubifs_orphan_unregister(&fs, 100);
        EXPECT_TRUE(logged("missing orphan ino 100"));
    });
}

// Each commit appends one node of its new orphans, flagged as its last; removed orphans stay
// out of later nodes; a commit with no new orphans writes nothing.
TEST_F(OrphanTest, CommitsAppendTheirNewOrphans)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(mounted(r));
        ubifs_fs& fs = r.fs;
        ASSERT_EQ(ubifs_orphans_mount(&fs, false, false), 0) << log;
        for (u64 i : {100, 101, 102})
            ASSERT_EQ(ubifs_orphan_register(&fs, i), 0);
        ASSERT_NO_FATAL_FAILURE(commit_orphans(fs));
        u64 first = fs.cmt_no;
        EXPECT_FALSE(fs.no_orphans);
        EXPECT_EQ(fs.new_orphans, 0);

        ubifs_orphan_unregister(&fs, 101);
        ASSERT_EQ(ubifs_orphan_register(&fs, 103), 0);
        ASSERT_NO_FATAL_FAILURE(commit_orphans(fs));
        ASSERT_NO_FATAL_FAILURE(commit_orphans(fs));

        std::vector<orph> want = {{first | LAST, {100, 101, 102}}, {(first + 1) | LAST, {103}}};
        EXPECT_EQ(read_area(fs, fs.orph_first), want);
        EXPECT_EQ(fs.tot_orphans, 3);

        for (u64 i : {100, 102, 103})
            ubifs_orphan_unregister(&fs, i);
        fs.cmt_no++;
        ASSERT_EQ(ubifs_orphans_commit_start(&fs), 0);
        EXPECT_TRUE(fs.no_orphans);
    });
}

// An orphan removed after the commit start is still written by that commit, then freed.
TEST_F(OrphanTest, RemovedWhileCommittingIsWrittenThenFreed)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(mounted(r));
        ubifs_fs& fs = r.fs;
        ASSERT_EQ(ubifs_orphans_mount(&fs, false, false), 0) << log;
        ASSERT_EQ(ubifs_orphan_register(&fs, 200), 0);
        fs.cmt_no++;
        ASSERT_EQ(ubifs_orphans_commit_start(&fs), 0);
        ubifs_orphan_unregister(&fs, 200);
        EXPECT_EQ(fs.tot_orphans, 1) << "kept for the running commit";
        // A new orphan registered meanwhile waits for the next commit.
        ASSERT_EQ(ubifs_orphan_register(&fs, 201), 0);
        ASSERT_EQ(ubifs_orphans_commit_finish(&fs), 0) << log;
        EXPECT_EQ(fs.tot_orphans, 1);
        EXPECT_EQ(fs.new_orphans, 1);
        std::vector<orph> want = {{fs.cmt_no | LAST, {200}}};
        EXPECT_EQ(read_area(fs, fs.orph_first), want);
        // Removing it again before the next commit frees it at once.
        ubifs_orphan_unregister(&fs, 201);
        EXPECT_EQ(fs.tot_orphans, 0);
    });
}

// Fewer free slots than orphans to write: the area is rewritten from its first LEB with every
// orphan the commit knows, and the LEBs after the last one used are unmapped.
TEST_F(OrphanTest, ShortAreaIsRewrittenWhole)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(mounted(r, "-x none -p 2"));
        ubifs_fs& fs = r.fs;
        ASSERT_EQ(fs.orph_lebs, 2);
        ASSERT_EQ(ubifs_orphans_mount(&fs, false, false), 0) << log;
        for (u64 i : {300, 301})
            ASSERT_EQ(ubifs_orphan_register(&fs, i), 0);
        ASSERT_NO_FATAL_FAILURE(commit_orphans(fs));
        // Pretend the area filled up: the head in the last LEB with room for two numbers.
        ASSERT_NO_FATAL_FAILURE(put_orph(fs, fs.orph_last, 0, fs.cmt_no | LAST, {1}));
        fs.ohead_lnum = fs.orph_last;
        fs.ohead_offs = fs.leb_size - 48;
        for (u64 i : {302, 303, 304})
            ASSERT_EQ(ubifs_orphan_register(&fs, i), 0);
        ASSERT_NO_FATAL_FAILURE(commit_orphans(fs));

        std::vector<orph> want = {{fs.cmt_no | LAST, {300, 301, 302, 303, 304}}};
        EXPECT_EQ(read_area(fs, fs.orph_first), want);
        EXPECT_EQ(ubifs_leb_mapped(&fs, fs.orph_last), 0);
        EXPECT_EQ(fs.ohead_lnum, fs.orph_first);
        EXPECT_EQ(fs.ohead_offs, ubifs_align8(UBIFS_ORPH_NODE_SZ + 5 * 8));
    });
}

TEST_F(OrphanTest, CleanMountWipesOnlyWhenWritable)
{
    for (bool read_only : {true, false}) {
        SCOPED_TRACE(read_only ? "read-only" : "read-write");
        body([&] {
            jrn_record r;
            ASSERT_NO_FATAL_FAILURE(mounted(r));
            ubifs_fs& fs = r.fs;
            ASSERT_NO_FATAL_FAILURE(put_orph(fs, fs.orph_first, 0, 1 | LAST, {70}));
            ASSERT_EQ(ubifs_orphans_mount(&fs, false, read_only), 0) << log;
            EXPECT_EQ(ubifs_leb_mapped(&fs, fs.orph_first), read_only ? 1 : 0);
            EXPECT_EQ(fs.orph_buf != nullptr, !read_only);
            EXPECT_EQ(fs.tot_orphans, 0);
        });
        ASSERT_NO_FATAL_FAILURE();
        // The next round makes a new volume on the same device.
        body([&] { ASSERT_NO_FATAL_FAILURE(remove_volume()); });
    }
}

// After an unclean unmount the listed inodes that still have links stay, absent ones are just
// noted, and the notes go after the first commit; the newest commit number seen is taken.
TEST_F(OrphanTest, UncleanMountKeepsLinkedInodes)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(mounted(r));
        ubifs_fs& fs = r.fs;
        u64 cmt = fs.cmt_no + 5;
        ASSERT_NO_FATAL_FAILURE(put_orph(fs, fs.orph_first, 0, cmt | LAST, {UBIFS_ROOT_INO, 5000}));
        fs.no_orphans = false;
        ASSERT_EQ(ubifs_orphans_mount(&fs, true, false), 0) << log;
        EXPECT_EQ(fs.cmt_no, cmt);
        EXPECT_EQ(fs.tot_orphans, 2);
        EXPECT_EQ(fs.ohead_lnum, fs.orph_first);
        EXPECT_EQ(fs.ohead_offs, ubifs_align8(UBIFS_ORPH_NODE_SZ + 16));

        std::vector<u8> ino(UBIFS_MAX_INO_NODE_SZ);
        ubifs_key key;
        ino_key_init(&key, UBIFS_ROOT_INO);
        EXPECT_EQ(ubifs_tnc_fetch(&fs, &key, ino.data(), nullptr, nullptr), 0) << "the root inode is kept";

        fs.cmt_no++;
        ASSERT_EQ(ubifs_orphans_commit_start(&fs), 0);
        ASSERT_EQ(ubifs_orphans_commit_finish(&fs), 0) << log;
        EXPECT_EQ(fs.tot_orphans, 0);
    });
}

// The master node's "no orphans" flag skips the area; nodes of an older commit at the start of
// a later LEB make that LEB out of date; a node out of order inside a LEB is refused.
TEST_F(OrphanTest, UncleanMountReadsOnlyTheCurrentArea)
{
    struct row {
        const char* what;
        bool no_orphans;
        std::vector<std::pair<int, std::vector<u64>>> first_leb;  // (commit, inodes) per node
        std::vector<std::pair<int, std::vector<u64>>> second_leb;
        int err;
        int orphans;
    };
    const row rows[] = {
        {"flag says none", true, {{5, {5000}}}, {}, 0, 0},
        {"older second LEB", false, {{5, {5000}}}, {{3, {5001, 5002}}}, 0, 1},
        {"newer second LEB", false, {{5, {5000}}}, {{6, {5001}}}, 0, 2},
        {"out of order", false, {{5, {5000}}, {4, {5001}}}, {}, -EINVAL, -1},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        body([&] {
            jrn_record r;
            ASSERT_NO_FATAL_FAILURE(mounted(r, "-x none -p 2"));
            ubifs_fs& fs = r.fs;
            int offs = 0;
            for (auto& n : c.first_leb)
                offs = put_orph(fs, fs.orph_first, offs, u64(n.first) | LAST, n.second);
            offs = 0;
            for (auto& n : c.second_leb)
                offs = put_orph(fs, fs.orph_last, offs, u64(n.first) | LAST, n.second);
            fs.no_orphans = c.no_orphans;
            EXPECT_EQ(ubifs_orphans_mount(&fs, true, false), c.err) << log;
            if (c.err)
                EXPECT_TRUE(logged("out of order commit number 4 in orphan node"));
            else
                EXPECT_EQ(fs.tot_orphans, c.orphans);
        });
        ASSERT_NO_FATAL_FAILURE();
        body([&] { ASSERT_NO_FATAL_FAILURE(remove_volume()); });
    }
}

}  // namespace
}  // namespace varnu::ubifstest
