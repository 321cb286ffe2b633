// LEB property records: the categories, dark space, the bounded heaps, and the accounting of
// random changes against a reference model of every record and of the totals.
#include "lpt_fixture.h"

#include <functional>


namespace varnu::ubifslpttest {
namespace {

// One row of the table: a record's free and dirty bytes and flags, and the category they must
// give. The text in what only labels a failure.
struct cat_case {
    const char* what;
    int free;
    int dirty;
    u32 flags;
    int cat;
};

// leb_size 16256 (16 KiB PEBs), dead_wm 56, min_idx_node_sz 48.
TEST(LpropsCategories, FirstRuleThatApplies)
{
    // Everything but these four figures stays zero, so the expected categories may depend on
    // nothing else in the file-system record.
    ubifs_fs fs{};
    fs.leb_size = 16256;
    fs.dead_wm = 56;
    fs.dark_wm = 4256;
    fs.min_idx_node_sz = 48;
    // Several rows sit on either side of a limit. An index LEB with 40 + 8 = 48 bytes reaches
    // min_idx_node_sz, while 32 + 8 = 40 falls short. Dirty space of 48 is under dead_wm (56) and
    // 200 is over it, but 2000 dirty against 2000 free is not above free and so lands in the free
    // category.
    const cat_case cases[] = {
        {"taken wins over empty", 16256, 0, LPROPS_TAKEN, LPROPS_CAT_NONE},
        {"taken wins over dirty", 0, 8000, LPROPS_TAKEN, LPROPS_CAT_NONE},
        {"all free", 16256, 0, 0, LPROPS_CAT_EMPTY},
        {"free + dirty = LEB, index", 8000, 8256, LPROPS_INDEX, LPROPS_CAT_FRDI_IDX},
        {"free + dirty = LEB", 0, 16256, 0, LPROPS_CAT_FREEABLE},
        {"index with room", 40, 8, LPROPS_INDEX, LPROPS_CAT_DIRTY_IDX},
        {"index without room for an index node", 32, 8, LPROPS_INDEX, LPROPS_CAT_NONE},
        {"dirty above free", 100, 200, 0, LPROPS_CAT_DIRTY},
        {"dirty at dead_wm but not above free: free", 2000, 2000, 0, LPROPS_CAT_FREE},
        {"dirty below dead_wm", 0, 48, 0, LPROPS_CAT_NONE},
        {"some free", 8, 0, 0, LPROPS_CAT_FREE},
        {"full", 0, 0, 0, LPROPS_CAT_NONE},
    };
    for (const cat_case& c : cases) {
        ubifs_leb_props lp{};
        lp.free = c.free;
        lp.dirty = c.dirty;
        lp.flags = c.flags;
        EXPECT_EQ(lprops_categorize(&fs, &lp), c.cat) << c.what;
    }
}

// Space below dark_wm is dark in full, and far above it only dark_wm bytes are. Just above the
// mark the result dips: 4144 bytes give 4088, leaving 56 usable where a flat 4096 would leave 48.
TEST(LpropsCategories, DarkSpace)
{
    ubifs_fs fs{};
    fs.dark_wm = 4096;
    EXPECT_EQ(lprops_dark_space(&fs, 2048), 2048);
    EXPECT_EQ(lprops_dark_space(&fs, 4096 + 48), 4088);
    EXPECT_EQ(lprops_dark_space(&fs, 8192), 4096);
}

struct LpropsTest : LptTest {};

// Hundreds of LEBs, so that the heaps fill and records fall out of them; every change keeps
// the totals, the records and the categories right (the self-checks run on every heap change).
TEST_F(LpropsTest, RandomChangesKeepTheTotals)
{
    ASSERT_NO_FATAL_FAILURE(small_lebs(420, 16384));
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(default_fs(r, 400));
        ubifs_fs& fs = r.fs;
        // With fewer records than this a heap might never fill, and the path on which a record
        // drops out of a full heap would go untested.
        ASSERT_GT(fs.main_lebs, 3 * LPT_HEAP_CAPACITY / 2);
        model m;
        m.load(fs);
        expect_totals(fs, m);
        // The fixed seed gives the same generator output on each run, so a failing sequence can be
        // repeated.
        std::mt19937 rng(1234);
        // Totals are compared at changes 0, 500 and so on up to 2500, then once more after the
        // loop; single records are compared only at the end.
        for (int i = 0; i < 3000; i++) {
            ASSERT_NO_FATAL_FAILURE(random_change(fs, m, rng));
            if (i % 500 == 0)
                ASSERT_NO_FATAL_FAILURE(expect_totals(fs, m)) << i;
        }
        expect_totals(fs, m);
        for (const auto& [lnum, rec] : m.recs) {
            ubifs_leb_props lp{};
            ASSERT_EQ(lprops_read_one(&fs, lnum, &lp), 0);
            EXPECT_EQ(lp.free, rec.free) << lnum;
            EXPECT_EQ(lp.dirty, rec.dirty) << lnum;
            // The category bits share this word and are masked off, because the model keeps only
            // the taken and index flags.
            EXPECT_EQ(lp.flags & (LPROPS_TAKEN | LPROPS_INDEX), rec.flags) << lnum;
        }
        lprops_lock(&fs);
        EXPECT_EQ(lpt_check_nodes(&fs, fs.lpt_root, 0, 0), 0) << log;
        EXPECT_EQ(lprops_check_cats(&fs), 0) << log;
        EXPECT_EQ(fs.in_a_category_cnt, fs.main_lebs);
        lprops_unlock(&fs);
        EXPECT_FALSE(logged("assert")) << log;
        EXPECT_FALSE(logged("failed cat")) << log;
    });
}

// The self-checks find what a change behind the accounting's back breaks.
TEST_F(LpropsTest, SelfChecksFindFaults)
{
    // The rows share one file system, so mend must undo exactly what spoil did, or the next row
    // would start from a broken state.
    struct Case {
        const char* what;
        std::function<void(ubifs_fs&, ubifs_leb_props*)> spoil;
        std::function<void(ubifs_fs&, ubifs_leb_props*)> mend;
        const char* message;
    };
    // The expected freeable message relies on this volume having no freeable LEB: the list holds 0
    // while the raised count says 1.
    const Case cases[] = {
        {"free space of an empty record",
         [](ubifs_fs& fs, ubifs_leb_props* lp) { lp->free -= 8; },
         [](ubifs_fs& fs, ubifs_leb_props* lp) { lp->free += 8; },
         "on empty list"},
        {"the freeable count",
         [](ubifs_fs& fs, ubifs_leb_props*) { fs.freeable_cnt++; },
         [](ubifs_fs& fs, ubifs_leb_props*) { fs.freeable_cnt--; },
         "freeable list count 0 expected 1"},
        {"a record's LEB number",
         [](ubifs_fs& fs, ubifs_leb_props* lp) { lp->lnum++; },
         [](ubifs_fs& fs, ubifs_leb_props* lp) { lp->lnum--; },
         "bad LEB number"},
        {"an LPT LEB's dirt",
         [](ubifs_fs& fs, ubifs_leb_props*) { fs.ltab[0].dirty += 8; },
         [](ubifs_fs& fs, ubifs_leb_props*) { fs.ltab[0].dirty -= 8; },
         "invalid dirty space in LEB"},
    };
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(default_fs(r, 24));
        ubifs_fs& fs = r.fs;
        (void)records(fs);
        lprops_lock(&fs);
        // The last main LEB is still empty on a fresh default file system, which the first row
        // needs. The pointer refers to the record in the tree, not a copy, so the lock is held
        // until the last mend.
        ubifs_leb_props* lp = ubifs_lpt_lookup_clean(&fs, fs.leb_cnt - 1);
        ASSERT_FALSE(IS_ERR(lp));
        ASSERT_EQ(int(lp->flags & LPROPS_CAT_BITS), LPROPS_CAT_EMPTY);
        // The checks stop at the first error, so a fault that several of them could see is
        // reported by the earliest one alone.
        auto all_checks = [&] {
            int err = lprops_check_cats(&fs);
            if (!err)
                err = lpt_check_nodes(&fs, fs.lpt_root, 0, 0);
            if (!err)
                err = lpt_check_ltab(&fs);
            return err;
        };
        ASSERT_EQ(all_checks(), 0) << log;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            log.clear();
            c.spoil(fs, lp);
            EXPECT_EQ(all_checks(), -EINVAL);
            EXPECT_TRUE(logged(c.message)) << log;
            c.mend(fs, lp);
            EXPECT_EQ(all_checks(), 0) << log;
        }
        lprops_unlock(&fs);
    });
}

// Taking an empty LEB counts it as taken-empty and leaves it empty; the category follows.
TEST_F(LpropsTest, TakingAnEmptyLeb)
{
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(default_fs(r, 24));
        ubifs_fs& fs = r.fs;
        int lnum = fs.leb_cnt - 1;
        int empty = fs.lst.empty_lebs;
        // LPROPS_NC leaves free and dirty as they are. The next two arguments are the flags to set
        // and the flags to clear; the second call swaps them to undo the first.
        ASSERT_EQ(lprops_change_one(&fs, lnum, LPROPS_NC, LPROPS_NC, int(LPROPS_TAKEN), 0, 0), 0);
        EXPECT_EQ(fs.lst.taken_empty_lebs, 1);
        EXPECT_EQ(fs.lst.empty_lebs, empty);
        ubifs_leb_props lp{};
        ASSERT_EQ(lprops_read_one(&fs, lnum, &lp), 0);
        EXPECT_EQ(int(lp.flags & LPROPS_CAT_BITS), LPROPS_CAT_NONE);
        ASSERT_EQ(lprops_change_one(&fs, lnum, LPROPS_NC, LPROPS_NC, 0, int(LPROPS_TAKEN), 0), 0);
        EXPECT_EQ(fs.lst.taken_empty_lebs, 0);
        ASSERT_EQ(lprops_read_one(&fs, lnum, &lp), 0);
        EXPECT_EQ(int(lp.flags & LPROPS_CAT_BITS), LPROPS_CAT_EMPTY);
        EXPECT_FALSE(logged("assert")) << log;
    });
}

// A full heap: a record whose key equals the compared entry's stays out (category 0); a larger
// one takes that slot and the entry it replaces goes to the uncategorized list.
TEST_F(LpropsTest, FullHeapReplacesOnlyForALargerKey)
{
    body([&] {
        lpt_fs r;
        ASSERT_NO_FATAL_FAILURE(default_fs(r, 24));
        ubifs_fs& fs = r.fs;
        lprops_lock(&fs);
        // Category 0 means uncategorized and has no heap, hence the index is the category less
        // one.
        ubifs_cat_heap* heap = &fs.cat_heaps[LPROPS_CAT_FREE - 1];
        int before = heap->cnt;
        // The heap stores pointers to these elements, so the vector gets its final size here and
        // must not grow while they are in it.
        std::vector<ubifs_leb_props> fill(size_t(LPT_HEAP_CAPACITY - before));
        for (size_t i = 0; i < fill.size(); i++) {
            fill[i].free = 800;
            fill[i].lnum = 0;  // not in the tree: the heap self-check stays off for these
            fs.dbg->chk_flags = 0;
            lprops_cat_add(&fs, &fill[i], LPROPS_CAT_FREE);
        }
        ASSERT_EQ(heap->cnt, LPT_HEAP_CAPACITY);
        ubifs_leb_props same{};
        same.free = 800;
        // A full heap picks the entry to compare from the new record's address, and the test has
        // to repeat that formula to know which one. The slot lies between 127 and 254: an address
        // ending in 0x120 gives 18 + 127 = 145.
        int cpos = int((reinterpret_cast<uintptr_t>(&same) >> 4) & 127) + 127;
        ubifs_leb_props* at = heap->arr[cpos];
        int key_at = at->free;
        // The key can be set this late because the slot depends on where the record lives, not on
        // what it holds.
        same.free = key_at;
        lprops_cat_add(&fs, &same, LPROPS_CAT_FREE);
        EXPECT_EQ(int(same.flags & LPROPS_CAT_BITS), LPROPS_CAT_NONE);
        EXPECT_EQ(heap->arr[cpos], at);

        ubifs_leb_props bigger{};
        // A different record has a different address, so the slot and its entry are looked up
        // afresh.
        cpos = int((reinterpret_cast<uintptr_t>(&bigger) >> 4) & 127) + 127;
        at = heap->arr[cpos];
        bigger.free = at->free + 8;
        lprops_cat_add(&fs, &bigger, LPROPS_CAT_FREE);
        EXPECT_EQ(int(bigger.flags & LPROPS_CAT_BITS), LPROPS_CAT_FREE);
        EXPECT_EQ(int(at->flags & LPROPS_CAT_BITS), LPROPS_CAT_NONE);
        EXPECT_EQ(fs.cat_list_none.next, &at->list);
        // The larger key may have moved up from cpos, so the record is found through hpos.
        EXPECT_EQ(heap->arr[bigger.hpos], &bigger);
        // Take the test's records out again before the tree is freed.
        lprops_cat_remove(&fs, &bigger, LPROPS_CAT_FREE);
        // The category passed must be the one the record is in now. The replaced entry has moved
        // to the uncategorized list, so it is removed from there and the loop below skips it.
        lprops_cat_remove(&fs, &same, LPROPS_CAT_NONE);
        lprops_cat_remove(&fs, at, LPROPS_CAT_NONE);
        for (ubifs_leb_props& lp : fill) {
            if (&lp != at)
                lprops_cat_remove(&fs, &lp, LPROPS_CAT_FREE);
        }
        // The heap is a max-heap of free space still.
        for (int i = 1; i < heap->cnt; i++)
            EXPECT_LE(heap->arr[i]->free, heap->arr[(i - 1) / 2]->free);
        lprops_unlock(&fs);
    });
}

}  // namespace
}  // namespace varnu::ubifslpttest
