// The page cache's mapping side: insertion with its counts and references, the failures that
// leave a page as it was, the lookups and their cursors, removal (one, a batch, replacement)
// with tags, freepage and the stale-map-count repair of an exiting mapping.
#include "pagecache_fixture.h"

#include <varnu/errno.h>
#include <varnu/panic.h>

namespace pctest {
namespace {

using FilemapTest = PageCacheTest;

TEST_F(FilemapTest, InsertionTakesAReferenceAndCountsThePage)
{
    long files = file_pages();
    page* p = new_page();
    ASSERT_EQ(add_to_page_cache_lru(p, mapping, 5, GFP_KERNEL), 0);
    EXPECT_TRUE(PageLocked(p));  // new pages enter locked
    EXPECT_EQ(p->mapping, mapping);
    EXPECT_EQ(p->index, 5u);
    EXPECT_EQ(mapping->nr_pages, 1u);
    EXPECT_EQ(file_pages(), files + 1);
    lru_add_drain();
    EXPECT_EQ(page_count(p), 2);  // the caller's and the tree's
    EXPECT_TRUE(PageLRU(p));

    // A second page at the same index is refused and left exactly as it was.
    page* q = new_page();
    EXPECT_EQ(add_to_page_cache_lru(q, mapping, 5, GFP_KERNEL), -EEXIST);
    EXPECT_FALSE(PageLocked(q));
    EXPECT_EQ(q->mapping, nullptr);
    EXPECT_EQ(page_count(q), 1);
    EXPECT_EQ(mapping->nr_pages, 1u);
    put_page(q);

    unlock_page(p);
    put_page(p);
}

TEST_F(FilemapTest, InsertionWithoutATreeNodeFailsCleanly)
{
    cached(0);
    page* p = new_page();
    host::alloc_fail_after = 0;  // index 70 needs nodes the tree does not have yet
    EXPECT_EQ(add_to_page_cache(p, mapping, 70, GFP_KERNEL), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_FALSE(PageLocked(p));
    EXPECT_EQ(p->mapping, nullptr);
    EXPECT_EQ(page_count(p), 1);
    EXPECT_EQ(mapping->nr_pages, 1u);
    EXPECT_EQ(find_get_entry(mapping, 70), nullptr);
    put_page(p);
}

TEST_F(FilemapTest, ShadowEntryIsReplacedByANewPage)
{
    shadow(3, 42);
    void* e = find_get_entry(mapping, 3);
    ASSERT_TRUE(xa_is_value(e));  // handed out as it is, without a reference
    EXPECT_EQ(xa_to_value(e), 42u);
    EXPECT_EQ(find_get_page(mapping, 3), nullptr);  // a value entry is no page

    page* p = pagecache_get_page(mapping, 3, FGP_CREAT | FGP_LOCK, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mapping->nr_value_entries, 0u);
    EXPECT_EQ(mapping->nr_pages, 1u);
    EXPECT_EQ(at(3), p);
    unlock_page(p);
    put_page(p);
}

// How each flag combination hands out an existing page or a new one.
TEST_F(FilemapTest, GetPageFollowsItsFlags)
{
    struct {
        const char* what;
        bool present;
        bool present_locked;  // someone else holds the lock of the present page
        unsigned flags;
        bool found;
        bool locked;       // returned locked (and by this caller)
        bool referenced;   // marked accessed
        bool warns;
    } cases[] = {
        {"absent, plain lookup", false, false, 0, false, false, false, false},
        {"present, plain lookup", true, false, 0, true, false, false, false},
        {"present, locked lookup", true, false, FGP_LOCK, true, true, false, false},
        {"present, accessed", true, false, FGP_ACCESSED, true, false, true, false},
        {"locked by another, no wait", true, true, FGP_LOCK | FGP_NOWAIT, false, false, false, false},
        {"created locked", false, false, FGP_CREAT | FGP_LOCK, true, true, false, false},
        {"created for a mapping", false, false, FGP_CREAT | FGP_FOR_MMAP, true, false, false, false},
        {"created accessed", false, false, FGP_CREAT | FGP_LOCK | FGP_ACCESSED, true, true, true, false},
        {"created, neither lock nor mmap", false, false, FGP_CREAT, true, true, false, true},
    };
    u32 index = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        page* present = nullptr;
        if (c.present) {
            present = cached(index);
            if (c.present_locked) {
                ASSERT_TRUE(trylock_page(present));
            }
        }
        page* p = pagecache_get_page(mapping, index, c.flags, GFP_KERNEL);
        EXPECT_EQ(p != nullptr, c.found);
        if (p) {
            if (present) {
                EXPECT_EQ(p, present);
            }
            EXPECT_EQ(at(index), p);
            EXPECT_EQ(PageLocked(p), c.locked);
            EXPECT_EQ(PageReferenced(p), c.referenced);
            if (c.locked)
                unlock_page(p);
            put_page(p);
        }
        EXPECT_EQ(log.find("WARNING") != std::string::npos, c.warns) << log;
        if (c.present_locked)
            unlock_page(present);
        index++;
    }
}

// Batch lookups over pages at 0-3, 5, 7, a shadow at 6 and a page at the last index (which
// the final truncation of the teardown must remove as well).
class LookupTest : public PageCacheTest {
protected:
    void SetUp() override
    {
        PageCacheTest::SetUp();
        for (u32 i : {0u, 1u, 2u, 3u, 5u, 7u, XA_INDEX_MAX})
            cached(i);
        lru_add_drain();  // only the tree holds the pages
        shadow(6);
    }
    static std::vector<u32> indices_of(page** pages, unsigned n)
    {
        std::vector<u32> v;
        for (unsigned i = 0; i < n; i++) {
            v.push_back(u32(pages[i]->index));
            put_page(pages[i]);
        }
        return v;
    }
};

TEST_F(LookupTest, EntriesIncludeValuesWithTheirIndices)
{
    void* entries[4];
    u32 idx[4];
    unsigned n = find_get_entries(mapping, 5, 3, entries, idx);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(std::vector<u32>(idx, idx + 3), (std::vector<u32>{5, 6, 7}));
    EXPECT_TRUE(xa_is_value(entries[1]));
    EXPECT_EQ(page_count(static_cast<page*>(entries[0])), 2);  // the tree's and this lookup's
    put_page(static_cast<page*>(entries[0]));
    put_page(static_cast<page*>(entries[2]));
    EXPECT_EQ(find_get_entries(mapping, 0, 0, entries, idx), 0u);
}

TEST_F(LookupTest, RangeLookupMovesItsCursor)
{
    struct {
        unsigned long start, end;
        unsigned nr;
        std::vector<u32> found;
        unsigned long next;
    } cases[] = {
        {0, 10, 3, {0, 1, 2}, 3},                 // full batch: just past the last page
        {3, 10, 8, {3, 5, 7}, 11},                // short batch: past the end, shadow skipped
        {8, ~0ul, 8, {XA_INDEX_MAX}, ~0ul},       // an end of all ones never wraps to 0
        {4, 4, 8, {}, 5},
        {0, 10, 0, {}, 0},                        // nothing asked, nothing moves
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.start);
        page* pages[8];
        unsigned long start = c.start;
        unsigned n = find_get_pages_range(mapping, &start, c.end, c.nr, pages);
        EXPECT_EQ(indices_of(pages, n), c.found);
        EXPECT_EQ(start, c.next);
    }
}

TEST_F(LookupTest, TaggedAndContiguousLookups)
{
    xa_set_mark(&mapping->i_pages, 2, PAGECACHE_TAG_DIRTY);
    xa_set_mark(&mapping->i_pages, 7, PAGECACHE_TAG_DIRTY);
    xa_set_mark(&mapping->i_pages, 5, PAGECACHE_TAG_WRITEBACK);
    page* pages[8];
    unsigned long index = 0;
    unsigned n = find_get_pages_range_tag(mapping, &index, 100, PAGECACHE_TAG_DIRTY, 8, pages);
    EXPECT_EQ(indices_of(pages, n), (std::vector<u32>{2, 7}));
    EXPECT_EQ(index, 101ul);

    struct {
        u32 index;
        unsigned nr;
        std::vector<u32> found;
    } contig[] = {
        {1, 8, {1, 2, 3}},         // stops at the gap
        {5, 8, {5}},               // stops at the shadow
        {0, 2, {0, 1}},            // stops at nr
        {4, 8, {}},
        {XA_INDEX_MAX, 8, {XA_INDEX_MAX}},  // never wraps to index 0
    };
    for (auto& c : contig) {
        SCOPED_TRACE(c.index);
        n = find_get_pages_contig(mapping, c.index, c.nr, pages);
        EXPECT_EQ(indices_of(pages, n), c.found);
    }
}

TEST_F(LookupTest, MissScansStopAtTheirLimitsAndAtTheWrap)
{
    struct {
        u32 index;
        unsigned long max_scan;
        u32 next, prev;
    } cases[] = {
        {0, 10, 4, XA_INDEX_MAX},  // down from 0 wraps, examines all ones (a page) and stops
        {1, 2, 2, 0},              // no miss within the scan: index +/- max_scan - 1
        {4, 5, 4, 4},              // the index itself is a miss
        {6, 5, 6, 6},              // a shadow is a miss
        {XA_INDEX_MAX, 3, 0, XA_INDEX_MAX - 1},  // up from all ones examines 0 and stops
        {2, 1, 2, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(page_cache_next_miss(mapping, c.index, c.max_scan), c.next);
        EXPECT_EQ(page_cache_prev_miss(mapping, c.index, c.max_scan), c.prev);
    }
}

TEST_F(LookupTest, RangeHasPageSkipsValueEntries)
{
    struct {
        s64 start, end;
        bool has;
    } cases[] = {
        {0, 0, true},
        {4 * 4096, 4 * 4096 + 4095, false},   // a gap
        {6 * 4096, 6 * 4096 + 100, false},    // only the shadow
        {6 * 4096, 7 * 4096, true},
        {7 * 4096, 6 * 4096, false},          // end below start
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.start);
        EXPECT_EQ(filemap_range_has_page(mapping, c.start, c.end), c.has);
    }
}

TEST_F(FilemapTest, RemovalClearsTagsAndMappingAndCallsFreepage)
{
    page* p = cached(9);
    get_page(p);
    xa_set_mark(&mapping->i_pages, 9, PAGECACHE_TAG_DIRTY);
    xa_set_mark(&mapping->i_pages, 9, PAGECACHE_TAG_TOWRITE);
    long files = file_pages();
    ASSERT_TRUE(trylock_page(p));
    delete_from_page_cache(p);
    EXPECT_EQ(p->mapping, nullptr);
    EXPECT_EQ(p->index, 9u);  // kept, so a woken sleeper sees what was truncated
    EXPECT_EQ(mapping->nr_pages, 0u);
    EXPECT_EQ(file_pages(), files - 1);
    EXPECT_EQ(ops.freed, std::vector<page*>{p});
    lru_add_drain();
    EXPECT_EQ(page_count(p), 1);  // only this test's reference is left

    // The slot carries no stale tag into the next page stored there.
    ClearPageUptodate(p);
    ASSERT_EQ(add_to_page_cache_locked(p, mapping, 9, GFP_KERNEL), 0);
    EXPECT_FALSE(xa_get_mark(&mapping->i_pages, 9, PAGECACHE_TAG_DIRTY));
    EXPECT_FALSE(xa_get_mark(&mapping->i_pages, 9, PAGECACHE_TAG_TOWRITE));
    unlock_page(p);
    put_page(p);
}

TEST_F(FilemapTest, BatchRemovalTakesOnlyTheVectorsPages)
{
    page* keep[2] = {cached(1), cached(4)};
    pagevec pvec;
    pagevec_init(&pvec);
    for (u32 i : {0u, 2u, 3u, 100u}) {
        page* p = cached(i);
        ASSERT_TRUE(trylock_page(p));
        get_page(p);
        pagevec_add(&pvec, p);
    }
    shadow(50);
    delete_from_page_cache_batch(mapping, &pvec);
    EXPECT_EQ(mapping->nr_pages, 2u);
    EXPECT_EQ(mapping->nr_value_entries, 1u);
    EXPECT_EQ(at(1), keep[0]);
    EXPECT_EQ(at(4), keep[1]);
    EXPECT_TRUE(xa_is_value(xa_load(&mapping->i_pages, 50)));
    EXPECT_EQ(ops.freed.size(), 4u);
    for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
        EXPECT_EQ(pvec.pages[i]->mapping, nullptr);
        EXPECT_EQ(at(u32(pvec.pages[i]->index)), nullptr);
        unlock_page(pvec.pages[i]);
    }
    pagevec_release(&pvec);
}

TEST_F(FilemapTest, ReplacementMovesTheSlotToTheNewPage)
{
    page* old_page = cached(12);
    get_page(old_page);
    page* new_page = PageCacheTest::new_page();
    ASSERT_TRUE(trylock_page(old_page));
    ASSERT_TRUE(trylock_page(new_page));
    long files = file_pages();
    EXPECT_EQ(replace_page_cache_page(old_page, new_page, GFP_KERNEL), 0);
    EXPECT_EQ(at(12), new_page);
    EXPECT_EQ(new_page->mapping, mapping);
    EXPECT_EQ(new_page->index, 12u);
    EXPECT_EQ(old_page->mapping, nullptr);
    EXPECT_EQ(file_pages(), files);
    EXPECT_EQ(mapping->nr_pages, 1u);
    EXPECT_EQ(ops.freed, std::vector<page*>{old_page});
    unlock_page(old_page);
    unlock_page(new_page);
    lru_add_drain();
    EXPECT_EQ(page_count(old_page), 1);
    put_page(old_page);
    put_page(new_page);
}

TEST_F(FilemapTest, ReleaseAsksTheFileSystemUnlessUnderWriteback)
{
    page* p = cached(0);
    ASSERT_TRUE(trylock_page(p));
    p->flags |= PG_private;
    ops.release_ok = false;
    EXPECT_FALSE(try_to_release_page(p, GFP_KERNEL));
    ops.release_ok = true;
    p->flags |= PG_writeback;
    EXPECT_FALSE(try_to_release_page(p, GFP_KERNEL));
    p->flags &= ~PG_writeback;
    EXPECT_TRUE(try_to_release_page(p, GFP_KERNEL));
    EXPECT_FALSE(page_has_private(p));
    unlock_page(p);
}

// A page still mapped when its exiting mapping drops it is reported, and the references
// its stale mappings hold are given back so that it can be freed.
TEST_F(FilemapTest, StillMappedPageOfAnExitingMappingIsReportedAndNotLeaked)
{
    page* p = cached(0);
    get_page(p);
    lru_add_drain();
    // Two stale mappings, each with its reference.
    atomic_set(&p->_mapcount, 1);
    page_ref_add(p, 2);
    set_bit(AS_EXITING, &mapping->flags);
    ASSERT_TRUE(trylock_page(p));
    delete_from_page_cache(p);
    EXPECT_NE(log.find("BUG: Bad page cache in process"), std::string::npos) << log;
    EXPECT_NE(log.find("still mapped when deleted"), std::string::npos);
    EXPECT_TRUE(test_taint(TAINT_BAD_PAGE));
    EXPECT_EQ(page_mapcount(p), 0);
    EXPECT_EQ(page_count(p), 1);
    unlock_page(p);
    put_page(p);
}

}  // namespace
}  // namespace pctest
