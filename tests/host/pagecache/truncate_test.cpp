// Truncation and invalidation: which pages leave, which bytes of the boundary pages are
// zeroed, what the file system is asked to invalidate, how busy pages (locked, under
// writeback, dirty, mapped, held) are waited for or left, and what the invalidation calls
// report.
#include "pagecache_fixture.h"

#include <set>

#include <varnu/errno.h>

namespace pctest {
namespace {

using locktest::test_task;

// The cases fill the inode's mapping with pages, put some of them into a busy state by hand, call
// one truncation or invalidation function, and compare what is left with what the recording
// operations saw. Calls that have to wait for a page run in a spawned task, which run() drives
// until it sleeps or finishes. Page flags, map counts and references set by hand are put back
// within the case, because the fixture's teardown truncates the mapping and expects it to be
// empty.
class TruncateTest : public PageCacheTest {
protected:
    // Pages 0 to n - 1, each filled with 0xaa.
    void fill(u32 n)
    {
        for (u32 i = 0; i < n; i++)
            cached(i);
        // Newly added pages may still sit in the LRU vectors, which hold a reference of their own.
        // Draining them leaves the cache as the only holder, so invalidation does not take a page
        // for one in use.
        lru_add_drain();
    }
    std::set<u32> present(u32 n)
    {
        std::set<u32> s;
        for (u32 i = 0; i < n; i++)
            if (at(i))
                s.insert(i);
        return s;
    }
    // The zeroed bytes of a page as [from, to) runs.
    static std::vector<std::pair<unsigned, unsigned>> zero_runs(page* p)
    {
        std::vector<std::pair<unsigned, unsigned>> runs;
        // Pages are filled with 0xaa, so a zero byte can only come from zeroing. A zero at i
        // extends the last run if that run ends at i, otherwise it opens a new one: zeroes in
        // bytes 904 to 4095 give the single run {904, 4096}.
        for (unsigned i = 0; i < PAGE_SIZE; i++) {
            if (byte(p, i))
                continue;
            if (!runs.empty() && runs.back().second == i)
                runs.back().second = i + 1;
            else
                runs.push_back({i, i + 1});
        }
        return runs;
    }
};

using runs = std::vector<std::pair<unsigned, unsigned>>;

TEST_F(TruncateTest, RangeRemovesWholePagesAndZeroesTheBoundaries)
{
    // `lend` is the last byte, inclusive, and -1 means to the end. Truncating to 5000 keeps 5000 -
    // 4096 = 904 bytes of page 1 and clears the other 3192. A range ending at 9000 reaches offset
    // 808 of page 2, so 809 bytes are cleared. Invalidations are listed in call order: the whole
    // pages first, then the boundary pages.
    struct {
        const char* what;
        s64 lstart, lend;
        std::set<u32> left;
        // Indexed by page number, not by position in `left`; entries not given are empty, meaning
        // the page must be untouched.
        runs zeroed[4];
        std::vector<aops_record::invalidation> invalidated;  // pages with private data
    } cases[] = {
        {"to 5000 bytes", 5000, -1, {0, 1}, {{}, {{904, 4096}}}, {{2, 0, 4096}, {3, 0, 4096}, {1, 904, 3192}}},
        {"a hole inside one page", 100, 199, {0, 1, 2, 3}, {{{100, 200}}}, {{0, 100, 100}}},
        {"two whole pages", 4096, 12287, {0, 3}, {}, {{1, 0, 4096}, {2, 0, 4096}}},
        {"from mid page to mid page", 1000, 9000, {0, 2, 3}, {{{1000, 4096}}, {}, {{0, 809}}},
         {{1, 0, 4096}, {0, 1000, 3096}, {2, 0, 809}}},
        {"everything", 0, -1, {}, {}, {{0, 0, 4096}, {1, 0, 4096}, {2, 0, 4096}, {3, 0, 4096}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fill(4);
        // The file system is asked to invalidate only pages with private data, so each page gets
        // the flag and every invalidation is recorded.
        for (u32 i = 0; i < 4; i++)
            at(i)->flags |= PG_private;
        ops.invalidated.clear();
        ops.freed.clear();
        long files = file_pages();
        truncate_inode_pages_range(mapping, c.lstart, c.lend);
        EXPECT_EQ(present(4), c.left);
        EXPECT_EQ(mapping->nr_pages, c.left.size());
        // The node's count of file pages must fall by exactly the pages removed: with {0, 3} left,
        // by two.
        EXPECT_EQ(file_pages(), files - long(4 - c.left.size()));
        for (u32 i : c.left)
            EXPECT_EQ(zero_runs(at(i)), c.zeroed[i]) << "page " << i;
        ASSERT_EQ(ops.invalidated.size(), c.invalidated.size());
        for (size_t i = 0; i < c.invalidated.size(); i++) {
            EXPECT_EQ(ops.invalidated[i].index, c.invalidated[i].index) << i;
            EXPECT_EQ(ops.invalidated[i].offset, c.invalidated[i].offset) << i;
            EXPECT_EQ(ops.invalidated[i].length, c.invalidated[i].length) << i;
        }
        EXPECT_EQ(ops.freed.size(), 4 - c.left.size());
        // The recorder drops the flag only when a whole page is invalidated, so boundary pages
        // still carry it.
        for (u32 i : c.left)
            at(i)->flags &= ~PG_private;
        // The next round adds pages 0 to 3 again, which needs their slots empty.
        truncate_inode_pages(mapping, 0);
    }
}

TEST_F(TruncateTest, DirtyPagesAreRemovedUnwrittenAndValueEntriesGo)
{
    fill(3);
    set_page_dirty(at(1));
    shadow(7);
    shadow(20);
    // The last byte of page 7 is 8 * 4096 - 1, so the range covers indices 1 to 7 and just takes
    // in the first shadow entry.
    truncate_inode_pages_range(mapping, 4096, 8 * 4096 - 1);
    EXPECT_EQ(present(3), (std::set<u32>{0}));
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;  // no dirty page left the cache
    EXPECT_EQ(xa_load(&mapping->i_pages, 7), nullptr);
    EXPECT_NE(xa_load(&mapping->i_pages, 20), nullptr);  // beyond the range
    EXPECT_EQ(mapping->nr_value_entries, 1u);
}

// The first pass leaves a busy page; the second waits for it and then removes it.
TEST_F(TruncateTest, BusyPagesAreWaitedForAndThenRemoved)
{
    for (bool writeback : {true, false}) {
        SCOPED_TRACE(writeback ? "under writeback" : "locked");
        fill(3);
        page* busy = at(1);
        // Truncation drops the cache's reference; this one keeps the page valid for the check of
        // its mapping afterwards.
        get_page(busy);
        if (writeback)
            busy->flags |= PG_writeback;
        else
            ASSERT_TRUE(trylock_page(busy));
        // The call sleeps on the busy page, so it needs a task of its own while this one later
        // releases the page.
        test_task* t = spawn("truncate", [&] { truncate_inode_pages(mapping, 0); });
        run();
        ASSERT_TRUE(sleeping(t));
        EXPECT_EQ(present(3), (std::set<u32>{1}));  // the others went in the first pass
        if (writeback) {
            // The bit is cleared before the wake-up, since a woken waiter that still finds it set
            // would go back to sleep. unlock_page does both steps for the lock.
            busy->flags &= ~PG_writeback;
            wake_up_page(busy, PG_writeback_bit);
        } else {
            unlock_page(busy);
        }
        run();
        EXPECT_TRUE(t->finished);
        EXPECT_TRUE(present(3).empty());
        EXPECT_EQ(busy->mapping, nullptr);
        put_page(busy);
    }
}

// "To the end of the file" includes the last index the tree has, in both passes.
TEST_F(TruncateTest, TruncationToTheEndReachesTheLastIndex)
{
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy);
        page* last = cached(XA_INDEX_MAX);
        cached(XA_INDEX_MAX - 1);
        if (busy)
            ASSERT_TRUE(trylock_page(last));  // left by the first pass
        // Byte 4096 starts at index 1, far below both pages. With nothing locked the task finishes
        // in its first run.
        test_task* t = spawn("truncate", [&] { truncate_inode_pages(mapping, 4096); });
        run();
        if (busy) {
            ASSERT_TRUE(sleeping(t));
            unlock_page(last);
            run();
        }
        EXPECT_TRUE(t->finished);
        EXPECT_EQ(mapping->nr_pages, 0u);
    }
}

TEST_F(TruncateTest, FinalTruncationRemovesShadowsAndMarksTheMappingExiting)
{
    shadow(0);
    shadow(100);
    shadow(5000);
    // The mapping holds shadows but no pages, so a page count of zero must not end the work early.
    // Teardown makes the same call again on the emptied mapping.
    truncate_inode_pages_final(mapping);
    EXPECT_EQ(mapping->nr_value_entries, 0u);
    EXPECT_TRUE(xa_empty(&mapping->i_pages));
    EXPECT_TRUE(mapping_exiting(mapping));
}

TEST_F(TruncateTest, SetSizeCutsThePagesPastTheNewSize)
{
    fill(4);
    ino.i_size = 4 * 4096;
    // Byte 6000 lies at offset 1904 of page 1: pages 2 and 3 go, and page 1 is zeroed from there
    // to its end.
    truncate_setsize(&ino, 6000);
    EXPECT_EQ(ino.i_size, 6000);
    EXPECT_EQ(present(4), (std::set<u32>{0, 1}));
    EXPECT_EQ(zero_runs(at(1)), (runs{{6000 - 4096, 4096}}));
    truncate_setsize(&ino, 9000);  // growing removes nothing
    EXPECT_EQ(ino.i_size, 9000);
    EXPECT_EQ(present(4), (std::set<u32>{0, 1}));
    // Both ends are inclusive, so 0 to 4095 is exactly page 0, which is removed rather than
    // zeroed.
    truncate_pagecache_range(&ino, 0, 4095);
    EXPECT_EQ(present(4), (std::set<u32>{1}));
}

// Invalidation drops only pages nobody uses; each kind of busy page stays.
TEST_F(TruncateTest, InvalidateMappingPagesLeavesBusyPages)
{
    fill(7);
    set_page_dirty(at(1));
    ASSERT_TRUE(trylock_page(at(2)));
    at(3)->flags |= PG_writeback;
    // The count starts at -1 for an unmapped page, so 0 stands for one mapping.
    atomic_set(&at(4)->_mapcount, 0);  // mapped by one process
    page* held = at(5);
    get_page(held);
    shadow(9);
    // The result counts pages only: the shadow at 9 is dropped too but adds nothing.
    EXPECT_EQ(invalidate_mapping_pages(mapping, 0, ~0ul), 2ul);  // pages 0 and 6
    EXPECT_EQ(present(7), (std::set<u32>{1, 2, 3, 4, 5}));
    EXPECT_EQ(mapping->nr_value_entries, 0u);
    // Page 3 is still under writeback, so a range holding just that page yields zero.
    EXPECT_EQ(invalidate_mapping_pages(mapping, 3, 3), 0ul);

    unlock_page(at(2));
    at(3)->flags &= ~PG_writeback;
    atomic_set(&at(4)->_mapcount, -1);
    page_flag_clear(at(1), PG_dirty);
    put_page(held);
    lru_add_drain();  // the deactivation vectors held the pages that could not go
    // Pages 1 and 5 are idle by now as well, and stay only because they lie outside 2 to 4.
    EXPECT_EQ(invalidate_mapping_pages(mapping, 2, 4), 3ul);  // the range is inclusive
    EXPECT_EQ(present(7), (std::set<u32>{1, 5}));
}

TEST_F(TruncateTest, InvalidatePages2LaundersAndReportsWhatStayed)
{
    // A laundering error is returned as it is, while a page whose private data is not released
    // gives -EBUSY. In both cases the page stays in the cache.
    struct {
        const char* what;
        bool dirty, private_data, release_ok;
        int launder_result;
        int result;
        bool removed, laundered;
    } cases[] = {
        {"clean", false, false, true, 0, 0, true, false},
        {"dirty, laundered", true, false, true, 0, 0, true, true},
        {"dirty, laundering fails", true, false, true, -EIO, -EIO, false, true},
        {"private data released", false, true, true, 0, 0, true, false},
        {"private data kept", false, true, false, 0, -EBUSY, false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fill(2);
        page* p = at(1);
        if (c.dirty)
            set_page_dirty(p);
        if (c.private_data)
            p->flags |= PG_private;
        ops.release_ok = c.release_ok;
        ops.launder_result = c.launder_result;
        ops.laundered.clear();
        // The entry lies behind page 1 in the range and must go in each case, which shows that a
        // page that stays does not stop the walk.
        shadow(3);
        EXPECT_EQ(invalidate_inode_pages2_range(mapping, 1, 3), c.result);
        EXPECT_EQ(at(1) == nullptr, c.removed);
        EXPECT_NE(at(0), nullptr);  // outside the range
        EXPECT_EQ(xa_load(&mapping->i_pages, 3), nullptr);
        EXPECT_EQ(ops.laundered.size(), c.laundered ? 1u : 0u);
        // After a failing case page 1 is still cached; without its flags, and with the recorder
        // willing again, the call on the whole mapping can remove it.
        p->flags &= ~(PG_private | PG_dirty);
        ops.release_ok = true;
        ops.launder_result = 0;
        EXPECT_EQ(invalidate_inode_pages2(mapping), 0);
        EXPECT_TRUE(present(2).empty());
    }
}

TEST_F(TruncateTest, ErrorRemovalOnlyForRegularFilesOwnPages)
{
    fill(2);
    page* p = at(0);
    // The removal works on a page its caller has locked, and leaves the unlocking to the caller.
    ASSERT_TRUE(trylock_page(p));
    EXPECT_EQ(generic_error_remove_page(nullptr, p), -EINVAL);
    ino.i_mode = S_IFDIR | 0755;
    EXPECT_EQ(generic_error_remove_page(mapping, p), -EIO);
    ino.i_mode = S_IFREG | 0644;
    // This mapping has the same regular file as host, so the file type passes and only the page's
    // own mapping can cause the refusal.
    address_space other;
    address_space_init_once(&other);
    other.host = &ino;
    EXPECT_EQ(generic_error_remove_page(&other, p), -EIO);  // not that mapping's page
    // Success takes the page out of the cache along with the cache's reference; this one keeps it
    // valid for the unlock.
    get_page(p);
    EXPECT_EQ(generic_error_remove_page(mapping, p), 0);
    EXPECT_EQ(at(0), nullptr);
    unlock_page(p);
    put_page(p);
}

}  // namespace
}  // namespace pctest
