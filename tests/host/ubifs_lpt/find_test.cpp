// The LEB searches over crafted property sets: which LEB each hands out, the index reserve,
// the flags and space of what it hands out, and the order of dirty index LEBs for a commit.
#include "lpt_fixture.h"

namespace varnu::ubifslpttest {
namespace {

// A record to set, by position in the main area; every other main LEB is made full (free 0,
// dirty 0: no search wants it).
struct leb_setting {
    // Counted from main_first, so 0 is the first LEB of the main area; lnum_at turns it into a LEB
    // number.
    int at;
    int free;
    int dirty;
    // LPROPS_INDEX and LPROPS_TAKEN are the flags craft handles both ways: one that is absent here
    // is cleared.
    u32 flags;
};

// A search changes what it hands out, so the tests call craft before searching and read the
// outcome back through props_of.
struct LptFindTest : LptTest {
    lpt_fs r;
    int L = 0;  // leb_size

    void SetUp() override
    {
        LptTest::SetUp();
        body([&] { ASSERT_NO_FATAL_FAILURE(default_fs(r, 24)); });
        L = r.fs.leb_size;
    }
    int lnum_at(int at) { return r.fs.main_first + at; }
    // Two passes: the first makes the whole main area full and clears both flags, which wipes out
    // what an earlier case crafted or a search took, and the second applies the settings. That
    // lets a table of cases run on one file system.
    void craft(const std::vector<leb_setting>& settings)
    {
        ubifs_fs& fs = r.fs;
        for (int lnum = fs.main_first; lnum < fs.leb_cnt; lnum++)
            ASSERT_EQ(lprops_change_one(&fs, lnum, 0, 0, 0, int(LPROPS_INDEX | LPROPS_TAKEN), 0), 0);
        for (const leb_setting& s : settings) {
            // The complement within the two flags, so that each is either set or cleaned: with
            // flags = LPROPS_INDEX, clean is LPROPS_TAKEN.
            int clean = int(~s.flags & (LPROPS_INDEX | LPROPS_TAKEN));
            ASSERT_EQ(lprops_change_one(&fs, lnum_at(s.at), s.free, s.dirty, int(s.flags), clean, 0), 0);
        }
        (void)records(fs);  // every pnode in memory: the searches need not scan
        ASSERT_EQ(fs.pnodes_in_memory, fs.pnode_cnt);
    }
    // Reads the record through the LPT again, which shows what a search stored and not just what
    // it returned.
    ubifs_leb_props props_of(int lnum)
    {
        ubifs_leb_props lp{};
        EXPECT_EQ(lprops_read_one(&r.fs, lnum, &lp), 0);
        return lp;
    }
};

struct gc_case {
    const char* what;
    std::vector<leb_setting> lebs;
    int min_space;
    int pick_free;
    // Stored in bi.min_idx_lebs as it is, whereas free_case counts from the index LEBs already
    // present.
    int min_idx_lebs;
    int result;  // the position chosen, or a negative error
};

TEST_F(LptFindTest, LebForGarbageCollection)
{
    // Rows on both sides of half a LEB: an index LEB with h + 8 bytes of dirt is expected, one
    // with h - 8 is passed over for a data LEB.
    const int h = L / 2;
    // Two rows differ just in the reserve: with one empty LEB, min_idx_lebs 0 gives position 1,
    // the empty one, while 2 withholds it and gives position 0. In the "nothing dirty enough" row
    // 48 bytes of dirt exceed the min_space of 8 and the search still fails, so min_space is not
    // its sole limit.
    const gc_case cases[] = {
        {"the dirtiest", {{0, 0, 3000, 0}, {1, 0, 5000, 0}, {2, 0, 4000, 0}}, 56, 0, 0, 1},
        {"an index LEB of equal space wins", {{0, 0, h + 8, 0}, {1, 0, h + 8, LPROPS_INDEX}}, 56, 0, 0, 1},
        {"an index LEB below half a LEB is not taken from the heap top",
         {{0, 0, 4000, 0}, {1, 0, h - 8, LPROPS_INDEX}},
         56,
         0,
         0,
         0},
        {"the index reserve excludes index LEBs", {{0, 0, 4000, 0}, {1, 0, h + 800, LPROPS_INDEX}}, 56, 0, 5, 0},
        {"too little space", {{0, 0, 3000, 0}}, 4000, 0, 0, -ENOSPC},
        {"an empty LEB with pick_free", {{0, 0, 3000, 0}, {1, L, 0, 0}}, 56, 1, 0, 1},
        {"no empty LEB while they are all the index's", {{0, 0, 3000, 0}, {1, L, 0, 0}}, 56, 1, 2, 0},
        {"a dirty LEB whose free space exceeds its dirt, from the free heap",
         {{0, 4096, 2048, 0}},
         56,
         0,
         0,
         0},
        {"nothing dirty enough", {{0, 8, 48, 0}}, 8, 0, 0, -ENOSPC},
        {"a taken LEB is never handed out", {{0, 0, 5000, LPROPS_TAKEN}}, 56, 0, 0, -ENOSPC},
    };
    for (const gc_case& c : cases) {
        SCOPED_TRACE(c.what);
        body([&] {
            ASSERT_NO_FATAL_FAILURE(craft(c.lebs));
            r.fs.bi.min_idx_lebs = c.min_idx_lebs;
            ubifs_leb_props got{};
            int err = find_leb_for_gc(&r.fs, &got, c.min_space, c.pick_free);
            if (c.result < 0) {
                EXPECT_EQ(err, c.result);
                // Leaves the lambda, not the test: the loop goes on with the next case.
                return;
            }
            ASSERT_EQ(err, 0) << log;
            EXPECT_EQ(got.lnum, lnum_at(c.result));
            // Checked in the returned copy and in the stored record, since a flag set just in the
            // copy would let a later search hand out the same LEB.
            EXPECT_TRUE(got.flags & LPROPS_TAKEN);
            EXPECT_TRUE(props_of(got.lnum).flags & LPROPS_TAKEN);
        });
    }
    EXPECT_FALSE(logged("assert")) << log;
}

struct free_case {
    const char* what;
    std::vector<leb_setting> lebs;
    int min_space;
    int squeeze;
    int min_idx_lebs;
    // As in gc_case, a position or a negative error.
    int result;
};

TEST_F(LptFindTest, LebWithFreeSpace)
{
    const free_case cases[] = {
        {"squeezing takes a partly used LEB over an empty one", {{0, 8192, 0, 0}, {1, L, 0, 0}}, 4096, 1, 0, 0},
        {"without squeezing an empty LEB comes first", {{0, 8192, 0, 0}, {1, L, 0, 0}}, 4096, 0, 0, 1},
        {"the index reserve keeps the empty LEB", {{0, 8192, 0, 0}, {1, L, 0, 0}}, 4096, 0, 1, 0},
        {"not enough room anywhere", {{0, 2048, 0, 0}}, 4096, 0, 0, -ENOSPC},
        {"a freeable LEB with dirt is left to GC", {{0, 4096, L - 4096, 0}}, 1024, 0, 0, -ENOSPC},
        {"index LEBs hold no data", {{0, 8192, 0, LPROPS_INDEX}}, 4096, 0, 0, -ENOSPC},
        {"room in a dirty LEB", {{0, 4096, 8192, 0}}, 4096, 0, 0, 0},
    };
    for (const free_case& c : cases) {
        SCOPED_TRACE(c.what);
        body([&] {
            ASSERT_NO_FATAL_FAILURE(craft(c.lebs));
            // Relative to the index LEBs counted after craft, so a case's 1 means one more LEB is
            // to be kept for the index; with a single empty LEB, none is left for data.
            r.fs.bi.min_idx_lebs = r.fs.lst.idx_lebs + c.min_idx_lebs;
            int taken = r.fs.lst.taken_empty_lebs;
            // Starts at a value no successful search gives, so an offset left unset is not
            // mistaken for 0, an empty LEB.
            int offs = -1;
            int lnum = find_free_space_leb(&r.fs, c.min_space, &offs, c.squeeze);
            // The count rises by one when an empty LEB (offs 0) is handed out, and stays the same
            // for a partly used LEB or an error. It is checked before the early return to cover
            // the failing cases too.
            EXPECT_EQ(r.fs.lst.taken_empty_lebs, taken + (lnum >= 0 && offs == 0 ? 1 : 0));
            if (c.result < 0) {
                EXPECT_EQ(lnum, c.result);
                return;
            }
            ASSERT_EQ(lnum, lnum_at(c.result)) << log;
            ubifs_leb_props lp = props_of(lnum);
            // Free space lies at the end of a LEB, so writing starts at L - free: with 8192 bytes
            // free, at L - 8192.
            EXPECT_EQ(offs, L - lp.free);
            EXPECT_TRUE(lp.flags & LPROPS_TAKEN);
            if (offs == 0)
                EXPECT_EQ(ubifs_leb_mapped(&r.fs, lnum), 0) << "handed out unmapped";
        });
    }
    EXPECT_FALSE(logged("assert")) << log;
}

TEST_F(LptFindTest, EmptyLebForTheIndex)
{
    body([&] {
        // Position 0 has room but is not empty; position 1 is nothing but dirt, so free + dirty =
        // L and its contents can be dropped.
        ASSERT_NO_FATAL_FAILURE(craft({{0, 4096, 0, 0}, {1, 0, L, 0}}));
        int lnum = find_empty_leb_for_index(&r.fs);
        ASSERT_EQ(lnum, lnum_at(1)) << log;  // a freeable LEB serves when no empty one exists
        ubifs_leb_props lp = props_of(lnum);
        // The record was free 0, dirty L; handing the LEB out turns the dirt into free space.
        EXPECT_EQ(lp.free, L);
        EXPECT_EQ(lp.dirty, 0);
        EXPECT_EQ(lp.flags & (LPROPS_TAKEN | LPROPS_INDEX), LPROPS_TAKEN | LPROPS_INDEX);
        EXPECT_EQ(ubifs_leb_mapped(&r.fs, lnum), 0);
        // Position 1 is now taken and position 0 is partly used, so a second request finds
        // nothing.
        EXPECT_EQ(find_empty_leb_for_index(&r.fs), -ENOSPC);
    });
    EXPECT_FALSE(logged("assert")) << log;
}

// The snapshot at commit start sorts the dirty index LEBs so that the dirtiest goes first.
TEST_F(LptFindTest, DirtyIndexLebsForTheCommit)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(craft({{0, 0, 104, LPROPS_INDEX}, {1, 0, 304, LPROPS_INDEX}, {2, 0, 200, LPROPS_INDEX}}));
        // Must come before the calls below, which draw from this snapshot: dirt of 104, 304 and
        // 200 bytes comes out as positions 1, 2, 0, and then the list is used up.
        ASSERT_EQ(save_dirty_idx_lebs(&r.fs), 0);
        EXPECT_EQ(find_dirty_idx_leb_for_commit(&r.fs), lnum_at(1));
        EXPECT_EQ(find_dirty_idx_leb_for_commit(&r.fs), lnum_at(2));
        EXPECT_EQ(find_dirty_idx_leb_for_commit(&r.fs), lnum_at(0));
        EXPECT_EQ(find_dirty_idx_leb_for_commit(&r.fs), -ENOSPC);
        EXPECT_TRUE(props_of(lnum_at(2)).flags & LPROPS_TAKEN);
    });
    EXPECT_FALSE(logged("assert")) << log;
}

// With pnodes not in memory the search scans the flash after lscan_lnum, and keeps what it
// found; with every pnode in memory and nothing suitable it reads nothing.
TEST_F(LptFindTest, ScanResumesAfterTheLastFound)
{
    body([&] {
        ubifs_fs& fs = r.fs;
        ASSERT_NO_FATAL_FAILURE(craft({{3, 0, 5000, 0}, {6, 0, 6000, 0}}));
        // The crafted records have to reach the flash before the LPT is closed, because the
        // reopened one is read from there.
        ASSERT_EQ(lpt_commit_start(&fs), 0) << log;
        ASSERT_EQ(lpt_commit_write(&fs), 0) << log;
        ASSERT_EQ(lpt_commit_post(&fs), 0) << log;
        lpt_close(&fs, false);
        ASSERT_EQ(lpt_open(&fs, true, true), 0) << log;
        // Taken flags are not stored, so after reopening no LEB is taken and the count has to
        // match.
        fs.lst.taken_empty_lebs = 0;
        ASSERT_EQ(fs.pnodes_in_memory, 0);
        // Between the two candidates at 3 and 6, so that one lies ahead of the scan and the other
        // is reached by wrapping.
        fs.lscan_lnum = lnum_at(4);
        ubifs_leb_props got{};
        ASSERT_EQ(find_leb_for_gc(&fs, &got, 56, 0), 0) << log;
        EXPECT_EQ(got.lnum, lnum_at(6));  // the first after LEB 4, not the dirtiest
        EXPECT_EQ(fs.lscan_lnum, lnum_at(6));
        ASSERT_EQ(find_leb_for_gc(&fs, &got, 56, 0), 0) << log;
        EXPECT_EQ(got.lnum, lnum_at(3));  // wrapped round
        // Both candidates are taken by now and the other main LEBs are full.
        EXPECT_EQ(find_leb_for_gc(&fs, &got, 56, 0), -ENOSPC);
    });
    EXPECT_FALSE(logged("assert")) << log;
}

}  // namespace
}  // namespace varnu::ubifslpttest
