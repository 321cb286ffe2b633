// The log: reference nodes for new buds and what they count, the limits that demand a commit,
// the head moving to the next log LEB and wrapping, the commit-start node with the heads'
// positions, the tail move and the cleanup behind it, and compaction at mount.
#include "jrn_fixture.h"

namespace varnu::ubifstest {
namespace {

struct LogTest : JrnTest {};

TEST_F(LogTest, NewBudWritesAReferenceAndCountsTheWholeRest)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(mounted(r));
        ubifs_fs& fs = r.fs;
        int log_lnum = fs.lhead_lnum;
        int offs0 = fs.lhead_offs;
        int bud = free_leb(fs, 0);

        ASSERT_EQ(ubifs_leb_mapped(&fs, bud), 0);
        ASSERT_EQ(ubifs_log_new_bud(&fs, BASEHD, bud, 0), 0) << log;
        ASSERT_EQ(ubifs_log_new_bud(&fs, DATAHD, free_leb(fs, 1), 4096), 0) << log;

        // A bud from offset 0 is mapped before anything is written to it.
        EXPECT_EQ(ubifs_leb_mapped(&fs, bud), 1);
        EXPECT_EQ(fs.bud_bytes, s64(fs.leb_size) + fs.leb_size - 4096);
        EXPECT_EQ(fs.lhead_lnum, log_lnum);
        EXPECT_EQ(fs.lhead_offs, offs0 + 2 * fs.ref_node_aligned);

        std::vector<scanned_node> nodes = scan(fs, log_lnum);
        ASSERT_EQ(nodes.size(), 3u);
        EXPECT_EQ(nodes[1].type, UBIFS_REF_NODE);
        EXPECT_EQ(nodes[1].offs, offs0);
        const auto* ref = nodes[2].as<ubifs_ref_node>();
        EXPECT_EQ(le32_to_cpu(ref->lnum), u32(free_leb(fs, 1)));
        EXPECT_EQ(le32_to_cpu(ref->offs), 4096u);
        EXPECT_EQ(le32_to_cpu(ref->jhead), u32(DATAHD));

        ubifs_bud* b = ubifs_search_bud(&fs, bud);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->jhead, BASEHD);
        EXPECT_EQ(ubifs_bud_wbuf(&fs, free_leb(fs, 1)), &fs.heads[DATAHD].wbuf);
        EXPECT_EQ(ubifs_bud_wbuf(&fs, fs.main_first), nullptr);
        EXPECT_EQ(list_first_entry(&fs.heads[BASEHD].buds_list, &ubifs_bud::list), b);
    });
}

// Each limit refuses with -EAGAIN and asks for a commit before anything is written; reaching the
// background size asks the thread for one and goes on.
TEST_F(LogTest, LimitsDemandACommitBeforeWriting)
{
    struct limit_case {
        const char* what;
        std::function<void(ubifs_fs&)> set;
        int err;
        int state;
    };
    const limit_case cases[] = {
        {"journal full", [](ubifs_fs& fs) { fs.bud_bytes = fs.max_bud_bytes - fs.leb_size + 1; }, -EAGAIN,
         COMMIT_NEEDED},
        {"journal exactly full",
         [](ubifs_fs& fs) {
             fs.bud_bytes = fs.max_bud_bytes - fs.leb_size;
             fs.bg_commit_bud_bytes = fs.max_bud_bytes;
         },
         0, COMMIT_IDLE},
        {"log reserve", [](ubifs_fs& fs) { fs.log_reserve_bytes = int(ubifs_log_free_bytes(&fs)) - fs.ref_node_aligned + 1; },
         -EAGAIN, COMMIT_NEEDED},
        {"background size",
         [](ubifs_fs& fs) {
             fs.bg_commit_bud_bytes = fs.leb_size;
             fs.bud_bytes = fs.leb_size;
         },
         0, COMMIT_BG_WANTED},
        {"just below the background size",
         [](ubifs_fs& fs) {
             fs.bg_commit_bud_bytes = fs.leb_size;
             fs.bud_bytes = fs.leb_size - 8;
         },
         0, COMMIT_IDLE},
        {"below every limit", [](ubifs_fs&) {}, 0, COMMIT_IDLE},
        {"a running background commit becomes needed",
         [](ubifs_fs& fs) {
             fs.cmt_state = COMMIT_BG_RUNNING;
             fs.bud_bytes = fs.max_bud_bytes;
         },
         -EAGAIN, COMMIT_RUNNING_NEEDED},
    };
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(mounted(r));
        ubifs_fs& fs = r.fs;
        int n = 0;
        for (const limit_case& c : cases) {
            SCOPED_TRACE(c.what);
            ubifs_free_log_state(&fs);
            fs.cmt_state = COMMIT_IDLE;
            fs.log_reserve_bytes = fs.leb_size;
            fs.bg_commit_bud_bytes = fs.max_bud_bytes;
            c.set(fs);
            int bud = free_leb(fs, n++);
            s64 bytes = fs.bud_bytes;
            int offs = fs.lhead_offs;
            EXPECT_EQ(ubifs_log_new_bud(&fs, BASEHD, bud, 0), c.err) << log;
            EXPECT_EQ(fs.cmt_state, c.state);
            if (c.err) {
                EXPECT_EQ(fs.bud_bytes, bytes);
                EXPECT_EQ(fs.lhead_offs, offs);
                EXPECT_EQ(ubifs_search_bud(&fs, bud), nullptr);
                EXPECT_EQ(ubifs_leb_mapped(&fs, bud), 0);
            } else {
                EXPECT_EQ(fs.bud_bytes, bytes + fs.leb_size);
                EXPECT_EQ(fs.lhead_offs, offs + fs.ref_node_aligned);
            }
        }
    });
}

// Exactly one reference's room left still takes it; less moves the head to offset 0 of the
// next log LEB, unmapped first; after the last log LEB comes LEB 3.
TEST_F(LogTest, HeadMovesOnAndWraps)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(mounted(r));
        ubifs_fs& fs = r.fs;
        ASSERT_EQ(fs.lhead_lnum, UBIFS_LOG_LNUM);
        // The tail in the last log LEB, the head near its end.
        fs.ltail_lnum = fs.lhead_lnum = fs.log_last_lnum;
        fs.lhead_offs = fs.leb_size - fs.ref_node_aligned;
        ASSERT_EQ(ubifs_log_new_bud(&fs, BASEHD, free_leb(fs, 0), 0), 0) << log;
        EXPECT_EQ(fs.lhead_lnum, fs.log_last_lnum);
        EXPECT_EQ(fs.lhead_offs, fs.leb_size);

        ASSERT_EQ(ubifs_log_new_bud(&fs, DATAHD, free_leb(fs, 1), 0), 0) << log;
        EXPECT_EQ(fs.lhead_lnum, UBIFS_LOG_LNUM);
        EXPECT_EQ(fs.lhead_offs, fs.ref_node_aligned);
        // mkfs.ubifs's commit-start node in LEB 3 went with the unmap.
        std::vector<scanned_node> nodes = scan(fs, UBIFS_LOG_LNUM);
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(le32_to_cpu(nodes[0].as<ubifs_ref_node>()->lnum), u32(free_leb(fs, 1)));
        EXPECT_EQ(ubifs_next_log_lnum(&fs, fs.log_last_lnum), UBIFS_LOG_LNUM);
    });
}

TEST_F(LogTest, FreeLogBytes)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(mounted(r));
        ubifs_fs& fs = r.fs;
        const s64 leb = fs.leb_size;
        struct {
            int head, offs, tail;
            s64 free;
        } cases[] = {
            {3, 0, 3, fs.log_size_bytes},
            {3, 100, 3, fs.log_size_bytes - 100},
            {4, 0, 3, fs.log_size_bytes - leb},
            {3, 64, 5, 2 * leb - 64},
            {4, 0, 4, fs.log_size_bytes},
        };
        for (auto& c : cases) {
            fs.lhead_lnum = c.head;
            fs.lhead_offs = c.offs;
            fs.ltail_lnum = c.tail;
            EXPECT_EQ(ubifs_log_free_bytes(&fs), c.free) << c.head << ":" << c.offs << " tail " << c.tail;
        }
    });
}

// The commit-start LEB holds the commit number and each head's position (none for a head
// without a LEB or at its LEB's end); the heads' current buds stay buds from there, the others
// go to the old journal; the tail moves at the finish and the LEBs behind it are unmapped.
TEST_F(LogTest, CommitStartFinishAndCleanup)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(mounted(r));
        ubifs_fs& fs = r.fs;
        int old_tail = fs.ltail_lnum;
        int base = free_leb(fs, 0), data = free_leb(fs, 1), full = free_leb(fs, 2);
        ASSERT_EQ(ubifs_log_new_bud(&fs, BASEHD, base, 0), 0) << log;
        ASSERT_EQ(ubifs_wbuf_set_position(&fs.heads[BASEHD].wbuf, base, 0), 0);
        ASSERT_EQ(ubifs_log_new_bud(&fs, DATAHD, data, 0), 0) << log;
        ASSERT_EQ(ubifs_wbuf_set_position(&fs.heads[DATAHD].wbuf, data, 0), 0);
        // The base head's write-buffer has written 4096 bytes; the GC head has a full LEB.
        fs.heads[BASEHD].wbuf.offs = 4096;
        ASSERT_EQ(ubifs_wbuf_set_position(&fs.heads[GCHD].wbuf, full, fs.leb_size), 0);
        fs.cmt_no = 7;

        int new_tail = -1;
        ASSERT_EQ(ubifs_log_commit_start(&fs, &new_tail), 0) << log;
        EXPECT_EQ(new_tail, ubifs_next_log_lnum(&fs, old_tail));
        EXPECT_EQ(fs.lhead_lnum, new_tail);
        EXPECT_EQ(fs.log_reserve_bytes, 0);
        std::vector<scanned_node> nodes = scan(fs, new_tail);
        ASSERT_EQ(nodes.size(), 3u);
        EXPECT_EQ(nodes[0].type, UBIFS_CS_NODE);
        EXPECT_EQ(le64_to_cpu(nodes[0].as<ubifs_cs_node>()->cmt_no), 7u);
        const auto* r1 = nodes[1].as<ubifs_ref_node>();
        const auto* r2 = nodes[2].as<ubifs_ref_node>();
        EXPECT_EQ(le32_to_cpu(r1->jhead), u32(BASEHD));
        EXPECT_EQ(le32_to_cpu(r1->lnum), u32(base));
        EXPECT_EQ(le32_to_cpu(r1->offs), 4096u);
        EXPECT_EQ(le32_to_cpu(r2->jhead), u32(DATAHD));
        EXPECT_EQ(le32_to_cpu(r2->offs), 0u);
        EXPECT_EQ(fs.lhead_offs, ubifs_align_to(UBIFS_CS_NODE_SZ + 2 * UBIFS_REF_NODE_SZ, fs.min_io_size));
        // Both buds are their heads' current LEBs: they stay, from the heads' positions.
        EXPECT_TRUE(list_empty(&fs.old_buds));
        EXPECT_EQ(fs.cmt_bud_bytes, 4096);
        EXPECT_EQ(ubifs_search_bud(&fs, base)->start, 4096);

        int mst_offs = fs.master_offs;
        ASSERT_EQ(ubifs_log_commit_finish(&fs, new_tail), 0) << log;
        EXPECT_EQ(fs.ltail_lnum, new_tail);
        EXPECT_EQ(fs.log_reserve_bytes, fs.leb_size);
        EXPECT_EQ(fs.bud_bytes, 2 * s64(fs.leb_size) - 4096);
        EXPECT_NE(fs.master_offs, mst_offs);

        ASSERT_EQ(ubifs_leb_mapped(&fs, old_tail), 1);
        ASSERT_EQ(ubifs_log_commit_cleanup(&fs, old_tail), 0) << log;
        EXPECT_EQ(ubifs_leb_mapped(&fs, old_tail), 0);
        EXPECT_EQ(ubifs_leb_mapped(&fs, new_tail), 1);
    });
}

// A bud that is no head's current LEB any more leaves the tree at the commit start: replay after
// the commit does not see it, and its bytes leave bud_bytes at the finish.
TEST_F(LogTest, CommitStartRetiresBudsThatAreNotCurrent)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(mounted(r));
        ubifs_fs& fs = r.fs;
        int first = free_leb(fs, 0), second = free_leb(fs, 1);
        ASSERT_EQ(ubifs_log_new_bud(&fs, BASEHD, first, 0), 0) << log;
        ASSERT_EQ(ubifs_log_new_bud(&fs, BASEHD, second, 0), 0) << log;
        ASSERT_EQ(ubifs_wbuf_set_position(&fs.heads[BASEHD].wbuf, second, 0), 0);
        int new_tail;
        ASSERT_EQ(ubifs_log_commit_start(&fs, &new_tail), 0) << log;
        EXPECT_EQ(ubifs_search_bud(&fs, first), nullptr);
        ASSERT_FALSE(list_empty(&fs.old_buds));
        EXPECT_EQ(list_first_entry(&fs.old_buds, &ubifs_bud::list)->lnum, first);
        EXPECT_EQ(list_first_entry(&fs.heads[BASEHD].buds_list, &ubifs_bud::list)->lnum, second);
        EXPECT_EQ(fs.cmt_bud_bytes, fs.leb_size);
        ASSERT_EQ(ubifs_log_commit_finish(&fs, new_tail), 0) << log;
        EXPECT_EQ(fs.bud_bytes, fs.leb_size);
    });
}

// Compaction keeps the first commit-start node and one reference per bud, packed into the tail
// LEB, and unmaps the rest; a log that frees no LEB is "too full".
TEST_F(LogTest, CompactionDropsRepeatsAndFreesLebs)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(mounted(r));
        ubifs_fs& fs = r.fs;
        const int ref = fs.ref_node_aligned;
        // LEB 3 (the tail): mkfs.ubifs's commit-start node, then references to 13 and 14.
        int at = fs.lhead_offs;
        ASSERT_NO_FATAL_FAILURE(put_ref(fs, 3, at, 13, BASEHD));
        ASSERT_NO_FATAL_FAILURE(put_ref(fs, 3, at + ref, 14, DATAHD));
        // LEB 4: a later commit start and 13 again; LEB 5 (the head): 14 again and 15.
        ASSERT_NO_FATAL_FAILURE(put_cs(fs, 4, 0, 9));
        ASSERT_NO_FATAL_FAILURE(put_ref(fs, 4, UBIFS_CS_NODE_SZ, 13, BASEHD));
        ASSERT_NO_FATAL_FAILURE(put_ref(fs, 5, 0, 14, DATAHD));
        ASSERT_NO_FATAL_FAILURE(put_ref(fs, 5, ref, 15, DATAHD));
        fs.lhead_lnum = 5;
        fs.lhead_offs = 2 * ref;

        ASSERT_EQ(ubifs_log_compact(&fs), 0) << log;
        EXPECT_EQ(fs.lhead_lnum, 3);
        std::vector<scanned_node> nodes = scan(fs, 3);
        ASSERT_EQ(nodes.size(), 4u);
        EXPECT_EQ(nodes[0].type, UBIFS_CS_NODE);
        EXPECT_EQ(le64_to_cpu(nodes[0].as<ubifs_cs_node>()->cmt_no), fs.cmt_no);
        std::vector<u32> buds;
        for (size_t i = 1; i < nodes.size(); i++)
            buds.push_back(le32_to_cpu(nodes[i].as<ubifs_ref_node>()->lnum));
        EXPECT_EQ(buds, (std::vector<u32>{13, 14, 15}));
        EXPECT_EQ(fs.lhead_offs, ubifs_align_to(nodes[3].offs + UBIFS_REF_NODE_SZ, fs.min_io_size));
        EXPECT_EQ(ubifs_leb_mapped(&fs, 4), 0);
        EXPECT_EQ(ubifs_leb_mapped(&fs, 5), 0);

        // Now everything is in the head LEB: nothing more can be freed.
        ASSERT_EQ(ubifs_log_compact(&fs), -EINVAL);
        EXPECT_TRUE(logged("log is too full"));
    });
}

}  // namespace
}  // namespace varnu::ubifstest
