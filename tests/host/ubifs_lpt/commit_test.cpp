// The LPT commit: dirty nodes written at the head and read back equal, copy-on-write of nodes
// changed while the commit writes, trivial GC of superseded LPT LEBs, and the big model's LPT
// garbage collection. The LPT self-checks (free space, ltab against the LEBs' contents, write
// sizes) run at every commit start.
#include "lpt_fixture.h"

namespace varnu::ubifslpttest {
namespace {

struct LptCommitTest : LptTest {
    void commit(ubifs_fs& fs)
    {
        ASSERT_EQ(lpt_commit_start(&fs), 0) << log;
        ASSERT_EQ(lpt_commit_write(&fs), 0) << log;
        ASSERT_EQ(lpt_commit_post(&fs), 0) << log;
    }
    // Read from flash again: the records equal the model's (taken flags are not stored).
    void reopen_and_compare(ubifs_fs& fs, model& m)
    {
        ASSERT_NO_FATAL_FAILURE(reopen(fs));
        fs.lst.taken_empty_lebs = 0;
        for (auto& [lnum, rec] : m.recs)
            rec.flags &= ~LPROPS_TAKEN;
        std::map<int, props> recs = records(fs);
        std::map<int, props> want = m.on_flash();
        for (const auto& [lnum, p] : want)
            ASSERT_EQ(recs[lnum], p) << "LEB " << lnum;
        expect_totals(fs, m);
    }
    void rounds(ubifs_fs& fs, int n, int changes, unsigned seed)
    {
        model m;
        m.load(fs);
        std::mt19937 rng(seed);
        for (int round = 0; round < n; round++) {
            SCOPED_TRACE(round);
            for (int i = 0; i < changes; i++)
                ASSERT_NO_FATAL_FAILURE(random_change(fs, m, rng));
            ASSERT_NO_FATAL_FAILURE(commit(fs));
            EXPECT_EQ(fs.dirty_pn_cnt, 0);
            EXPECT_EQ(fs.dirty_nn_cnt, 0);
            EXPECT_EQ(fs.lpt_commit_list, nullptr);
            ASSERT_NO_FATAL_FAILURE(reopen_and_compare(fs, m));
        }
        // The last commit's layout passes the next start's checks too.
        lprops_lock(&fs);
        EXPECT_EQ(lpt_check_ltab(&fs), 0) << log;
        EXPECT_EQ(lpt_check_free_space(&fs), 0) << log;
        lprops_unlock(&fs);
    }
};

// Many commits of a small-model LPT of a few hundred LEBs: the area fills and the whole tree
// is rewritten when it runs short; every commit reads back as written.
TEST_F(LptCommitTest, SmallModelCommitsReadBack)
{
    ASSERT_NO_FATAL_FAILURE(small_lebs(420, 16384));
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(default_fs(r, 400));
        ASSERT_FALSE(r.fs.big_lpt);
        ASSERT_NO_FATAL_FAILURE(rounds(r.fs, 12, 150, 7));
        EXPECT_FALSE(logged("assert")) << log;
        EXPECT_FALSE(logged("LPT wrote")) << log;
    });
}

// Small commits fill the small model's area while its first LEB keeps live nodes; when the
// writable space runs short, a commit rewrites the whole tree, and what it wrote reads back.
TEST_F(LptCommitTest, SmallModelRewritesTheWholeTreeWhenShort)
{
    ASSERT_NO_FATAL_FAILURE(small_lebs(420, 16384));
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(default_fs(r, 400));
        ubifs_fs& fs = r.fs;
        // Half of each of the eight LEBs written, so that the dirt has room.
        for (int lnum = fs.main_first; lnum < fs.main_first + 8; lnum++) {
            ubifs_leb_props lp{};
            ASSERT_EQ(lprops_read_one(&fs, lnum, &lp), 0);
            ASSERT_EQ(lprops_change_one(&fs, lnum, std::min(lp.free, fs.leb_size / 2), LPROPS_NC, 0, 0, 0), 0);
        }
        model m;
        m.load(fs);
        std::mt19937 rng(3);
        bool rewritten = false;
        for (int i = 0; i < 1000 && !rewritten; i++) {
            int lnum = fs.main_first + int(rng() % 8);
            ASSERT_EQ(lprops_add_dirt(&fs, lnum, 8), 0);
            m.recs[lnum].dirty += 8;
            if (m.recs[lnum].free + m.recs[lnum].dirty >= fs.leb_size - 64) {
                ASSERT_EQ(lprops_change_one(&fs, lnum, LPROPS_NC, 0, 0, 0, 0), 0);
                m.recs[lnum].dirty = 0;
            }
            ASSERT_EQ(lpt_commit_start(&fs), 0) << log;
            int n = 0;
            if (ubifs_lpt_cnode* c = fs.lpt_commit_list) {
                do {
                    n++;
                    c = c->cnext;
                } while (c != fs.lpt_commit_list);
            }
            rewritten = n == fs.pnode_cnt + fs.nnode_cnt;
            ASSERT_EQ(lpt_commit_write(&fs), 0) << log;
            ASSERT_EQ(lpt_commit_post(&fs), 0) << log;
        }
        EXPECT_TRUE(rewritten);
        ASSERT_NO_FATAL_FAILURE(commit(fs));
        ASSERT_NO_FATAL_FAILURE(reopen_and_compare(fs, m));
        EXPECT_FALSE(logged("assert")) << log;
    });
}

// The same over a big-model mkfs.ubifs image: the lsave is rewritten by each commit and LPT
// garbage collection keeps the area writable.
TEST_F(LptCommitTest, BigModelCommitsReadBack)
{
    ASSERT_NO_FATAL_FAILURE(small_lebs(64, 16384));
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(big_image(r, 48));
        ASSERT_NO_FATAL_FAILURE(rounds(r.fs, 25, 20, 11));
        EXPECT_FALSE(logged("assert")) << log;
        EXPECT_FALSE(logged("LPT wrote")) << log;
    });
}

// One changed LEB dirties its path: one pnode and lpt_hght nnodes, the root last; a commit
// with nothing dirty writes nothing.
TEST_F(LptCommitTest, OneChangeWritesItsPath)
{
    ASSERT_NO_FATAL_FAILURE(small_lebs(420, 16384));
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(default_fs(r, 400));
        ubifs_fs& fs = r.fs;
        int head_lnum = fs.nhead_lnum, head_offs = fs.nhead_offs;
        ASSERT_NO_FATAL_FAILURE(commit(fs));
        EXPECT_EQ(fs.nhead_lnum, head_lnum);
        EXPECT_EQ(fs.nhead_offs, head_offs);

        ASSERT_EQ(lprops_change_one(&fs, fs.main_first + 37, fs.leb_size - 1024, 512, 0, 0, 0), 0);
        EXPECT_EQ(fs.dirty_pn_cnt, 1);
        EXPECT_EQ(fs.dirty_nn_cnt, fs.lpt_hght);
        EXPECT_TRUE(fs.lpt_dirty_flags & LTAB_NEEDS_WRITE);
        ASSERT_EQ(lpt_commit_start(&fs), 0) << log;
        int n = 0;
        ubifs_lpt_cnode* last = nullptr;
        ubifs_lpt_cnode* c = fs.lpt_commit_list;
        do {
            EXPECT_TRUE(test_bit(COW_CNODE, &c->flags));
            EXPECT_EQ(c->level, n);  // post-order along one path: pnode first, then upwards
            last = c;
            c = c->cnext;
            n++;
        } while (c != fs.lpt_commit_list);
        EXPECT_EQ(n, 1 + fs.lpt_hght);
        EXPECT_EQ(last, static_cast<ubifs_lpt_cnode*>(fs.lpt_root));
        EXPECT_FALSE(fs.lpt_dirty_flags & LTAB_NEEDS_WRITE);
        ASSERT_EQ(lpt_commit_write(&fs), 0) << log;
        ASSERT_EQ(lpt_commit_post(&fs), 0) << log;
        // One pnode, the nnodes and the ltab, padded to the minimal I/O unit.
        int written = fs.pnode_sz + fs.lpt_hght * fs.nnode_sz + fs.ltab_sz;
        if (fs.nhead_lnum == head_lnum)
            EXPECT_EQ(fs.nhead_offs, head_offs + ubifs_align_to(written, fs.min_io_size));
        EXPECT_FALSE(logged("assert")) << log;
    });
}

// A commit never writes a pnode whose record its reader would refuse: one that holds more free
// and dirty space than its LEB (which no change can make, so it is set in place here) fails
// the commit before anything is written, and the LPT on flash reads as the last commit left it.
TEST_F(LptCommitTest, RecordTheReaderRefusesIsNeverWritten)
{
    ASSERT_NO_FATAL_FAILURE(small_lebs(420, 16384));
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(default_fs(r, 400));
        ubifs_fs& fs = r.fs;
        const int lnum = fs.main_first + 37;
        ASSERT_EQ(lprops_change_one(&fs, lnum, fs.leb_size - 1024, 512, 0, 0, 0), 0);
        ASSERT_NO_FATAL_FAILURE(commit(fs));
        const int head_lnum = fs.nhead_lnum, head_offs = fs.nhead_offs;
        // Where the master node would point: the commit start moves these ahead.
        const int at[] = {fs.lpt_lnum, fs.lpt_offs, fs.ltab_lnum, fs.ltab_offs, fs.lsave_lnum, fs.lsave_offs};

        ASSERT_EQ(lprops_change_one(&fs, lnum, fs.leb_size - 2048, 1024, 0, 0, 0), 0);
        ASSERT_EQ(lpt_commit_start(&fs), 0) << log;
        ubifs_lpt_cnode* c = fs.lpt_commit_list;
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->level, 0);
        auto* pnode = static_cast<ubifs_lpt_pnode*>(c);
        ubifs_leb_props& lp = pnode->lprops[(lnum - fs.main_first) % LPT_FANOUT];
        ASSERT_EQ(lp.lnum, lnum);
        lp.dirty = fs.leb_size - lp.free + 8;
        log.clear();
        EXPECT_EQ(lpt_commit_write(&fs), -EINVAL) << log;
        EXPECT_TRUE(logged("refusing to write pnode")) << log;
        EXPECT_EQ(fs.nhead_lnum, head_lnum);
        EXPECT_EQ(fs.nhead_offs, head_offs);

        // The tree on flash is the first commit's.
        lpt_close(&fs, false);
        fs.lpt_lnum = at[0], fs.lpt_offs = at[1], fs.ltab_lnum = at[2], fs.ltab_offs = at[3];
        fs.lsave_lnum = at[4], fs.lsave_offs = at[5];
        ASSERT_EQ(lpt_open(&fs, true, true), 0) << log;
        ubifs_leb_props back{};
        ASSERT_EQ(lprops_read_one(&fs, lnum, &back), 0) << log;
        EXPECT_EQ(back.free, fs.leb_size - 1024);
        EXPECT_EQ(back.dirty, 512);
    });
}

// A change while the commit writes copies the committed pnode: the copy is the one changed and
// kept, the old one obsolete until the commit ends, and the old copies' dirt is counted once.
TEST_F(LptCommitTest, ChangeDuringTheWriteCopiesTheNode)
{
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(default_fs(r, 24));
        ubifs_fs& fs = r.fs;
        int lnum = fs.leb_cnt - 2;
        ASSERT_EQ(lprops_change_one(&fs, lnum, fs.leb_size - 1024, 512, 0, 0, 0), 0);
        ASSERT_EQ(lpt_commit_start(&fs), 0) << log;

        lprops_lock(&fs);
        ubifs_lpt_pnode* old_pnode = lpt_pnode_by_index(&fs, (lnum - fs.main_first) >> 2);
        ASSERT_FALSE(IS_ERR(old_pnode));
        ASSERT_TRUE(test_bit(COW_CNODE, &old_pnode->flags));
        auto lpt_dirt = [&] {
            int d = 0;
            for (int i = 0; i < fs.lpt_lebs; i++)
                d += fs.ltab[i].dirty;
            return d;
        };
        int dirt = lpt_dirt();
        lprops_unlock(&fs);

        ASSERT_EQ(lprops_change_one(&fs, lnum, fs.leb_size - 2048, 1024, 0, 0, 0), 0);
        lprops_lock(&fs);
        ubifs_lpt_pnode* now = lpt_pnode_by_index(&fs, (lnum - fs.main_first) >> 2);
        EXPECT_NE(now, old_pnode);
        EXPECT_TRUE(test_bit(OBSOLETE_CNODE, &old_pnode->flags));
        EXPECT_TRUE(test_bit(DIRTY_CNODE, &now->flags));
        EXPECT_FALSE(test_bit(COW_CNODE, &now->flags));
        // The whole path was being committed: each node of it is copied, and the root's copy
        // makes the ltab due again.
        int path_dirt = fs.pnode_sz + fs.lpt_hght * fs.nnode_sz + fs.ltab_sz;
        EXPECT_EQ(lpt_dirt(), dirt + path_dirt);
        // The committed node keeps what it had at the commit's start.
        EXPECT_EQ(old_pnode->lprops[(lnum - fs.main_first) & 3].free, fs.leb_size - 1024);
        EXPECT_EQ(now->lprops[(lnum - fs.main_first) & 3].free, fs.leb_size - 2048);
        lprops_unlock(&fs);
        ASSERT_EQ(lprops_add_dirt(&fs, lnum, 8), 0);
        EXPECT_EQ(lpt_dirt(), dirt + path_dirt) << "one copy, dirt once";

        ASSERT_EQ(lpt_commit_write(&fs), 0) << log;
        ASSERT_EQ(lpt_commit_post(&fs), 0) << log;
        model m;
        m.load(fs);
        EXPECT_EQ(m.recs[lnum].free, fs.leb_size - 2048);
        EXPECT_EQ(m.recs[lnum].dirty, 1032);
        // What the first commit wrote is the state at its start; the second writes the rest.
        ASSERT_NO_FATAL_FAILURE(commit(fs));
        ASSERT_NO_FATAL_FAILURE(reopen_and_compare(fs, m));
        EXPECT_FALSE(logged("assert")) << log;
    });
}

// The big model's collection of the dirtiest LPT LEB marks its live nodes dirty; the next
// commit moves them and the LEB is released after it.
TEST_F(LptCommitTest, BigModelGarbageCollectsTheDirtiestLeb)
{
    ASSERT_NO_FATAL_FAILURE(small_lebs(64, 16384));
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(big_image(r, 48));
        ubifs_fs& fs = r.fs;
        model m;
        m.load(fs);
        std::mt19937 rng(5);
        int victim = -1;
        for (int round = 0; round < 40 && victim < 0; round++) {
            for (int i = 0; i < 10; i++)
                ASSERT_NO_FATAL_FAILURE(random_change(fs, m, rng, false));
            ASSERT_NO_FATAL_FAILURE(commit(fs));
            for (int i = 0; i < fs.lpt_lebs; i++) {
                const ubifs_ltab_entry& e = fs.ltab[i];
                if (fs.lpt_first + i != fs.nhead_lnum && e.dirty > 0 && e.free + e.dirty < fs.leb_size)
                    victim = fs.lpt_first + i;
            }
        }
        ASSERT_GE(victim, 0) << "no partly dirty LPT LEB came about";
        ASSERT_EQ(lpt_gc_dirtiest_leb(&fs), 0) << log;
        EXPECT_GT(fs.dirty_nn_cnt + fs.dirty_pn_cnt, 0);
        ASSERT_NO_FATAL_FAILURE(commit(fs));
        ASSERT_NO_FATAL_FAILURE(commit(fs));
        for (int i = 0; i < fs.lpt_lebs; i++) {
            const ubifs_ltab_entry& e = fs.ltab[i];
            if (fs.lpt_first + i != fs.nhead_lnum)
                EXPECT_TRUE(e.free == fs.leb_size || e.free + e.dirty < fs.leb_size) << "LEB " << fs.lpt_first + i;
        }
        ASSERT_NO_FATAL_FAILURE(reopen_and_compare(fs, m));
        EXPECT_FALSE(logged("assert")) << log;
    });
}

// LPT LEBs for the layout: never one being released or already taken, nor one with dirt.
TEST_F(LptCommitTest, LebAllocation)
{
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(default_fs(r, 24));
        ubifs_fs& fs = r.fs;
        ASSERT_GE(fs.lpt_lebs, 2);
        lprops_lock(&fs);
        for (int i = 0; i < fs.lpt_lebs; i++)
            fs.ltab[i] = {fs.leb_size, 0, 0, 0};
        fs.ltab[0].tgc = 1;
        fs.ltab[1].dirty = 8;
        fs.ltab[1].free = fs.leb_size - 8;
        int lnum = fs.lpt_first;
        int got = lpt_leb_alloc(&fs, &lnum);
        if (fs.lpt_lebs == 2) {
            EXPECT_EQ(got, -ENOSPC);
        } else {
            EXPECT_EQ(got, 0);
            EXPECT_EQ(lnum, fs.lpt_first + 2);
            EXPECT_TRUE(fs.ltab[2].cmt);
            int again = lnum;
            EXPECT_EQ(lpt_leb_realloc(&fs, &again), 0);
            EXPECT_EQ(again, lnum);
            EXPECT_FALSE(fs.ltab[2].cmt);
        }
        // The trivial GC mark: all dirt, not the head.
        fs.ltab[0].tgc = 0;
        fs.ltab[0].free = 0;
        fs.ltab[0].dirty = fs.leb_size;
        fs.nhead_lnum = fs.lpt_first + 1;
        lpt_tgc_mark(&fs);
        EXPECT_TRUE(fs.ltab[0].tgc);
        EXPECT_EQ(fs.ltab[0].free, fs.leb_size);
        EXPECT_FALSE(fs.ltab[1].tgc);
        lprops_unlock(&fs);
        fs.dbg->chk_flags = 0;  // the ltab above is made up
        lpt_close(&fs, false);
    });
}

}  // namespace
}  // namespace varnu::ubifslpttest
