// The LRU lists and the page vectors over the real page allocator: queued pages reach the
// list their flags choose when a vector fills, a compound page joins or a drain runs, with
// the node and zone counters following every move; aging, activation, deactivation,
// rotation and lazy-freeing move only the pages they are meant to; the last reference of a
// listed page takes it off its list and frees it.
#include <vector>

#include <varnu/iov_iter.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_region.h>
#include <varnu/pagevec.h>
#include <varnu/swap.h>

#include "mm_fixture.h"

namespace varnu::mmtest {
namespace {

// All tests run on the single node's lists. The same structure holds inactive_age and reclaim's
// statistics, where index 0 of recent_scanned and recent_rotated counts anonymous pages and index
// 1 file pages.
lruvec* node_lruvec() { return &contig_page_data.node_lruvec; }

// Counters of all five lists, node and zone, at one moment.
struct lru_counts {
    long node[NR_LRU_LISTS];
    long zone[NR_LRU_LISTS];

    static lru_counts now()
    {
        lru_counts c;
        for (int l = 0; l < NR_LRU_LISTS; l++) {
            // Adding l works because the node and zone counters follow the order of lru_list.
            // Reordering one enumeration without the others would pair a list with the wrong
            // counter.
            c.node[l] = atomic_read(&contig_page_data.vm_stat[NR_INACTIVE_ANON + l]);
            c.zone[l] = atomic_read(&contig_page_data.node_zones[ZONE_NORMAL].vm_stat[NR_ZONE_INACTIVE_ANON + l]);
        }
        return c;
    }
};

// Measures each test against a baseline of list counters and event counts taken in SetUp. Tests
// that loop over cases take one or both baselines again per case, so moved() and event_delta()
// then report that case alone.
class LruTest : public PageAllocTest {
protected:
    lru_counts base;
    unsigned long events[NR_VM_EVENT_ITEMS];

    void SetUp() override
    {
        // The base fixture goes first, so that the baselines describe the state it leaves behind.
        PageAllocTest::SetUp();
        base = lru_counts::now();
        all_vm_events(events);
    }

    void TearDown() override
    {
        // Pages still waiting in a vector give back the vector's references before the base
        // fixture tears down. Draining ahead of the log check also catches a "Bad page" report
        // printed by the drain itself.
        lru_add_drain();
        EXPECT_FALSE(contains("Bad page")) << out;
        PageAllocTest::TearDown();
    }

    // Change of one list's node counter since SetUp; the zone counter must agree.
    long moved(lru_list l)
    {
        lru_counts c = lru_counts::now();
        // Every call also compares the two sets of counters, so a move that updates only the node
        // or only the zone fails here, whichever list the test asked about.
        EXPECT_EQ(c.node[l] - base.node[l], c.zone[l] - base.zone[l]) << "list " << l;
        return c.node[l] - base.node[l];
    }
    // Counts how often an event fired since `events` was last filled, by taking a second full
    // snapshot and subtracting.
    unsigned long event_delta(vm_event_item item)
    {
        unsigned long now[NR_VM_EVENT_ITEMS];
        all_vm_events(now);
        return now[item] - events[item];
    }

    static page* new_page(unsigned long flags = 0)
    {
        page* p = alloc_page(GFP_KERNEL);
        EXPECT_NE(p, nullptr);
        // The flags are written straight into the word, with no accounting: PG_mlocked set here
        // leaves NR_MLOCK alone. That is why tests also clear such bits by hand before dropping
        // the last reference.
        p->flags |= flags;
        return p;
    }
    // A page on the list its flags choose, holding only the caller's reference.
    static page* listed_page(unsigned long flags = 0)
    {
        // The flags must be in place before the page is queued, because the drain reads them to
        // pick the list. The drain also empties whatever else was waiting in the vector.
        page* p = new_page(flags);
        lru_cache_add(p);
        lru_add_drain();
        EXPECT_TRUE(PageLRU(p));
        return p;
    }
};

// Which list holds the page, -1 for none.
int list_of(page* p)
{
    // Searches the links themselves rather than trusting the page's flags, so a page whose flags
    // and list disagree is noticed.
    for (int l = 0; l < NR_LRU_LISTS; l++)
        for (page* q : list_entries(&node_lruvec()->lists[l], &page::lru))
            if (q == p)
                return l;
    return -1;
}
// An empty list yields null, which equals no real page, so the answer is false.
bool at_head(page* p, lru_list l) { return list_first_entry_or_null(&node_lruvec()->lists[l], &page::lru) == p; }
bool at_tail(page* p, lru_list l)
{
    // The emptiness check has to come first: the last entry of an empty list would be computed
    // from the list head itself and would not be a page.
    return !list_empty(&node_lruvec()->lists[l]) && list_last_entry(&node_lruvec()->lists[l], &page::lru) == p;
}

TEST_F(LruTest, TheFifteenthQueuedPageDrainsTheVector)
{
    page* pages[PAGEVEC_SIZE];
    // Stops one page short of a full vector, so nothing has reached a list yet. The count of 2 is
    // the caller's reference plus the vector's.
    for (unsigned i = 0; i < PAGEVEC_SIZE - 1; i++) {
        pages[i] = new_page();
        lru_cache_add(pages[i]);
        EXPECT_EQ(page_count(pages[i]), 2) << "the vector holds a reference";
        EXPECT_FALSE(PageLRU(pages[i]));
    }
    EXPECT_EQ(moved(LRU_INACTIVE_FILE), 0);
    pages[PAGEVEC_SIZE - 1] = new_page();
    // Filling the last slot drains the vector inside this call; no explicit drain follows before
    // the checks.
    lru_cache_add(pages[PAGEVEC_SIZE - 1]);
    EXPECT_EQ(moved(LRU_INACTIVE_FILE), long(PAGEVEC_SIZE));
    // These are absolute values, not differences from a baseline, so the test depends on the
    // statistics starting at zero.
    EXPECT_EQ(node_lruvec()->recent_scanned[1], PAGEVEC_SIZE);
    EXPECT_EQ(node_lruvec()->recent_rotated[1], 0u);
    for (page* p : pages) {
        EXPECT_TRUE(PageLRU(p));
        EXPECT_EQ(list_of(p), LRU_INACTIVE_FILE);
        EXPECT_EQ(page_count(p), 1) << "the drain gave the vector's reference back";
    }
    // Newest at the head.
    EXPECT_TRUE(at_head(pages[PAGEVEC_SIZE - 1], LRU_INACTIVE_FILE));
    // The drain adds pages at the head in the order they were queued, which pushes the first one
    // down to the tail.
    EXPECT_TRUE(at_tail(pages[0], LRU_INACTIVE_FILE));
    // The vector really is empty: a new page waits again.
    page* extra = new_page();
    lru_cache_add(extra);
    EXPECT_FALSE(PageLRU(extra));
    lru_add_drain();
    EXPECT_TRUE(PageLRU(extra));
    // The caller's references are the last ones now, so both ways of dropping them must also
    // unlink the pages and lower the counter.
    release_pages(pages, PAGEVEC_SIZE);
    put_page(extra);
    EXPECT_EQ(moved(LRU_INACTIVE_FILE), 0);
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(LruTest, TheDrainPutsEachPageOnTheListItsFlagsChoose)
{
    struct Case {
        const char* what;
        unsigned long flags;
        lru_list list;
        unsigned long flags_after;  // of the flags given
        vm_event_item event;
        unsigned long events;
    };
    // A row with an event count of 0 names an event that must not fire. Culling counts only the
    // change to unevictable, so the mlocked page that already carries PG_unevictable adds nothing,
    // while the page that loses that state counts as rescued.
    const Case cases[] = {
        {"file", 0, LRU_INACTIVE_FILE, 0, UNEVICTABLE_PGCULLED, 0},
        {"active file", PG_active, LRU_ACTIVE_FILE, PG_active, UNEVICTABLE_PGCULLED, 0},
        {"anonymous", PG_swapbacked, LRU_INACTIVE_ANON, PG_swapbacked, UNEVICTABLE_PGCULLED, 0},
        {"active anonymous", PG_swapbacked | PG_active, LRU_ACTIVE_ANON, PG_swapbacked | PG_active,
         UNEVICTABLE_PGCULLED, 0},
        {"mlocked", PG_mlocked | PG_active, LRU_UNEVICTABLE, PG_mlocked, UNEVICTABLE_PGCULLED, 1},
        {"mlocked, already unevictable", PG_mlocked | PG_unevictable, LRU_UNEVICTABLE, PG_mlocked,
         UNEVICTABLE_PGCULLED, 0},
        {"unevictable no longer", PG_unevictable, LRU_INACTIVE_FILE, 0, UNEVICTABLE_PGRESCUED, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both baselines are retaken, so each row expects its own change only, whatever earlier
        // rows did.
        all_vm_events(events);
        base = lru_counts::now();
        page* p = listed_page(c.flags);
        EXPECT_EQ(list_of(p), c.list);
        EXPECT_EQ(moved(c.list), 1);
        // PG_unevictable is always in the mask, even when the row did not set it. For "mlocked"
        // the mask is mlocked, active and unevictable, and the expected value is mlocked and
        // unevictable, so the drain must have cleared PG_active.
        EXPECT_EQ(p->flags & (c.flags | PG_unevictable), c.flags_after | (c.list == LRU_UNEVICTABLE ? PG_unevictable : 0));
        EXPECT_EQ(event_delta(c.event), c.events);
        p->flags &= ~PG_mlocked;
        put_page(p);
        EXPECT_EQ(moved(c.list), 0);
        EXPECT_EQ(list_of(p), -1);
    }
    EXPECT_EQ(host::pages_live(), 0);
}

// One vector whose pages go to different lists, in runs and interleaved: the drain counts
// each list, and reclaim's statistics, by its own pages, and an anonymous page goes by mlock
// alone, as page_evictable decides it.
TEST_F(LruTest, OneDrainCountsEachListByItsOwnPages)
{
    // The tag bit alone, with no pointer behind it, is enough to make a page count as anonymous.
    void* const anon = reinterpret_cast<void*>(PAGE_MAPPING_ANON);
    struct Case {
        unsigned long flags;
        bool anonymous;
        lru_list list;
    };
    const Case cases[] = {
        {0, false, LRU_INACTIVE_FILE},
        {0, false, LRU_INACTIVE_FILE},
        {PG_swapbacked, true, LRU_INACTIVE_ANON},
        {PG_swapbacked | PG_active, true, LRU_ACTIVE_ANON},
        {PG_swapbacked | PG_active, true, LRU_ACTIVE_ANON},
        {PG_swapbacked | PG_mlocked, true, LRU_UNEVICTABLE},
        {0, false, LRU_INACTIVE_FILE},
        {PG_swapbacked, true, LRU_INACTIVE_ANON},
        {PG_active, false, LRU_ACTIVE_FILE},
        {PG_swapbacked | PG_mlocked | PG_active, true, LRU_UNEVICTABLE},
        {PG_swapbacked | PG_unevictable, true, LRU_INACTIVE_ANON},
    };
    long want[NR_LRU_LISTS] = {};
    std::vector<page*> pages;
    // Saved here because the final checks compare differences, so statistics from before the test
    // do not matter.
    const unsigned long scanned[2] = {node_lruvec()->recent_scanned[0], node_lruvec()->recent_scanned[1]};
    const unsigned long rotated[2] = {node_lruvec()->recent_rotated[0], node_lruvec()->recent_rotated[1]};
    for (const Case& c : cases) {
        page* p = new_page(c.flags);
        if (c.anonymous)
            p->mapping = anon;
        // The eleven rows must stay fewer than PAGEVEC_SIZE. Otherwise one of these adds would
        // drain the vector midway and the test would no longer look at a single mixed drain.
        lru_cache_add(p);
        pages.push_back(p);
        want[c.list]++;
    }
    lru_add_drain();
    for (int l = 0; l < NR_LRU_LISTS; l++)
        EXPECT_EQ(moved(lru_list(l)), want[l]) << "list " << l;
    for (size_t i = 0; i < pages.size(); i++)
        EXPECT_EQ(list_of(pages[i]), cases[i].list) << i;
    // Culled are the two rows with PG_mlocked; rescued is the last row, which has PG_unevictable
    // but no PG_mlocked.
    EXPECT_EQ(event_delta(UNEVICTABLE_PGCULLED), 2u);
    EXPECT_EQ(event_delta(UNEVICTABLE_PGRESCUED), 1u);
    // Reclaim's statistics count each evictable page as scanned, an active one as rotated
    // too, by its kind; the unevictable pages count as neither.
    EXPECT_EQ(node_lruvec()->recent_scanned[0] - scanned[0], 5u) << "anonymous";
    // Three inactive file pages and one active make 4 scanned and 1 rotated. On the anonymous side
    // three inactive and two active make 5 and 2.
    EXPECT_EQ(node_lruvec()->recent_scanned[1] - scanned[1], 4u) << "file";
    EXPECT_EQ(node_lruvec()->recent_rotated[0] - rotated[0], 2u) << "anonymous";
    EXPECT_EQ(node_lruvec()->recent_rotated[1] - rotated[1], 1u) << "file";
    for (page* p : pages) {
        // The mlock bit and the mapping were forged by the test, so it takes them back itself
        // before the last reference goes.
        p->flags &= ~PG_mlocked;
        p->mapping = nullptr;
        put_page(p);
    }
    for (int l = 0; l < NR_LRU_LISTS; l++)
        EXPECT_EQ(moved(lru_list(l)), 0) << "list " << l;
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(LruTest, ACompoundPageDrainsTheVectorAtOnce)
{
    // Order 2 gives a block of four pages, which enters the vector as one entry, its head.
    page* head = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
    ASSERT_NE(head, nullptr);
    lru_cache_add(head);
    EXPECT_TRUE(PageLRU(head)) << "no drain needed";
    EXPECT_EQ(moved(LRU_INACTIVE_FILE), 4) << "a compound page counts all its pages";
    EXPECT_EQ(page_count(head), 1);
    // The last reference, dropped through a tail page, frees the whole block off the list.
    put_page(head + 3);
    EXPECT_EQ(moved(LRU_INACTIVE_FILE), 0);
    EXPECT_EQ(list_of(head), -1);
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(LruTest, QueueingAListedPageAgainLeavesTheListsIntact)
{
    page* p = listed_page();
    // The page is already linked, so linking it a second time would corrupt the list. The checks
    // below want a warning, from the add or the drain, a counter still at 1 and the vector's
    // reference returned.
    lru_cache_add(p);
    lru_add_drain();
    EXPECT_TRUE(contains("WARNING"));
    EXPECT_EQ(moved(LRU_INACTIVE_FILE), 1);
    EXPECT_EQ(page_count(p), 1);
    put_page(p);
    // An empty list after the last put shows that the page had been linked just once.
    EXPECT_TRUE(list_empty(&node_lruvec()->lists[LRU_INACTIVE_FILE]));
    EXPECT_EQ(moved(LRU_INACTIVE_FILE), 0);
}

TEST_F(LruTest, MarkPageAccessedAgesInTwoSteps)
{
    page* file = listed_page();
    long age = atomic_read(&node_lruvec()->inactive_age);
    mark_page_accessed(file);
    EXPECT_TRUE(PageReferenced(file));
    EXPECT_EQ(list_of(file), LRU_INACTIVE_FILE) << "first use only marks it";
    // The second use trades the referenced flag for a place on the active list. No drain comes
    // before the checks, so the move of a listed page must happen within the call.
    mark_page_accessed(file);
    EXPECT_FALSE(PageReferenced(file));
    EXPECT_TRUE(PageActive(file));
    EXPECT_TRUE(at_head(file, LRU_ACTIVE_FILE));
    EXPECT_EQ(moved(LRU_INACTIVE_FILE), 0);
    EXPECT_EQ(moved(LRU_ACTIVE_FILE), 1);
    EXPECT_EQ(event_delta(PGACTIVATE), 1u);
    EXPECT_EQ(node_lruvec()->recent_rotated[1], 1u);
    EXPECT_EQ(atomic_read(&node_lruvec()->inactive_age), age + 1) << "file activations advance the clock";
    // An active page only gets referenced again; a third use does nothing more.
    mark_page_accessed(file);
    mark_page_accessed(file);
    EXPECT_TRUE(PageReferenced(file));
    EXPECT_EQ(event_delta(PGACTIVATE), 1u);

    // PG_swapbacked alone sends the page to the anonymous lists; its mapping stays null.
    page* anon = listed_page(PG_swapbacked);
    mark_page_accessed(anon);
    mark_page_accessed(anon);
    EXPECT_EQ(list_of(anon), LRU_ACTIVE_ANON);
    EXPECT_EQ(node_lruvec()->recent_rotated[0], 1u);
    EXPECT_EQ(atomic_read(&node_lruvec()->inactive_age), age + 1) << "anonymous pages do not";

    put_page(file);
    put_page(anon);
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(LruTest, MarkPageAccessedOnAQueuedPageActivatesItAtTheDrain)
{
    page* others[3];
    page* p = new_page();
    others[0] = new_page();
    lru_cache_add(others[0]);
    // Queued between two other pages, so that activation has to find this one in the vector and
    // leave its neighbours unmarked.
    lru_cache_add(p);
    others[1] = new_page();
    lru_cache_add(others[1]);
    mark_page_accessed(p);
    mark_page_accessed(p);
    // The page is on no list yet, so only its flag changes here; the drain then reads the flag and
    // picks the active list.
    EXPECT_TRUE(PageActive(p));
    EXPECT_FALSE(PageReferenced(p));
    EXPECT_FALSE(PageActive(others[0]));
    EXPECT_FALSE(PageActive(others[1]));
    lru_add_drain();
    EXPECT_EQ(list_of(p), LRU_ACTIVE_FILE);
    EXPECT_EQ(list_of(others[0]), LRU_INACTIVE_FILE);
    EXPECT_EQ(list_of(others[1]), LRU_INACTIVE_FILE);
    others[2] = p;
    release_pages(others, 3);
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(LruTest, MarkPageAccessedOnAnUnevictablePageOnlyReferencesIt)
{
    page* p = listed_page(PG_mlocked);
    ASSERT_EQ(list_of(p), LRU_UNEVICTABLE);
    // Two uses would activate an evictable page. Here the second one must neither clear the
    // referenced flag nor move the page.
    mark_page_accessed(p);
    mark_page_accessed(p);
    EXPECT_TRUE(PageReferenced(p));
    EXPECT_FALSE(PageActive(p));
    EXPECT_EQ(list_of(p), LRU_UNEVICTABLE);
    EXPECT_EQ(event_delta(PGACTIVATE), 0u);
    p->flags &= ~PG_mlocked;
    put_page(p);
}

TEST_F(LruTest, RotationMovesOnlyCleanUnlockedListedPagesToTheInactiveTail)
{
    struct Case {
        const char* what;
        unsigned long flags;  // set once the page is listed
        bool listed;
        bool rotated;
    };
    const Case cases[] = {
        {"clean active", PG_active, true, true},
        {"clean inactive", 0, true, true},
        {"locked", PG_locked, true, false},
        {"dirty", PG_dirty, true, false},
        {"unevictable", PG_mlocked, true, false},
        {"not on a list", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the event baseline is renewed. The counter baseline stays that of SetUp, so the
        // moved() checks after the loop cover all rows together.
        all_vm_events(events);
        // Listed first, this page lies nearer the tail than p. In the "clean inactive" row p can
        // therefore reach the tail only by being rotated past it.
        page* older = listed_page(c.flags & PG_active);
        // PG_active and PG_mlocked choose the list and so must be set before listing. PG_locked
        // and PG_dirty are added afterwards, as the state the rotation has to refuse.
        page* p = c.listed ? listed_page(c.flags & (PG_active | PG_mlocked)) : new_page();
        p->flags |= c.flags & (PG_locked | PG_dirty);
        int before = list_of(p);
        rotate_reclaimable_page(p);
        EXPECT_EQ(page_count(p), c.rotated ? 2 : 1) << "queued pages are held";
        lru_add_drain();
        EXPECT_EQ(page_count(p), 1);
        if (c.rotated) {
            EXPECT_FALSE(PageActive(p));
            EXPECT_TRUE(at_tail(p, LRU_INACTIVE_FILE));
            EXPECT_EQ(event_delta(PGROTATED), 1u);
        } else {
            // For the page that was never listed, `before` is -1, so this also checks that
            // rotation did not put it on a list.
            EXPECT_EQ(list_of(p), before);
            EXPECT_EQ(event_delta(PGROTATED), 0u);
        }
        p->flags &= ~(PG_locked | PG_dirty | PG_mlocked);
        page* both[] = {older, p};
        release_pages(both, 2);
    }
    EXPECT_EQ(moved(LRU_INACTIVE_FILE), 0);
    EXPECT_EQ(moved(LRU_ACTIVE_FILE), 0);
    EXPECT_EQ(moved(LRU_UNEVICTABLE), 0);
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(LruTest, DeactivateFilePageHurriesUnmappedPagesTowardsReclaim)
{
    struct Case {
        const char* what;
        unsigned long flags;
        bool mapped;
        bool moved;
        bool at_tail;  // else at the head with `reclaim`
        unsigned long rotated, deactivated;
    };
    // Clean pages go to the tail and count as rotated. Dirty pages and pages under writeback go to
    // the head with the reclaim flag instead. Deactivation counts only pages that were active, and
    // a mapped page is left alone.
    const Case cases[] = {
        {"clean inactive", 0, false, true, true, 1, 0},
        {"clean active", PG_active, false, true, true, 1, 1},
        {"dirty active", PG_active | PG_dirty, false, true, false, 0, 1},
        {"under writeback", PG_writeback, false, true, false, 0, 0},
        {"mapped", PG_active, true, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        all_vm_events(events);
        // Takes the tail before p is listed, so p starts in front of it and at_tail(p) needs a
        // real move.
        page* neighbour = listed_page();
        page* p = listed_page(c.flags & PG_active);
        p->flags |= c.flags & (PG_dirty | PG_writeback | PG_referenced);
        SetPageReferenced(p);
        // The map count starts at -1, so 0 stands for one mapping. It is set back to -1 before the
        // page is released.
        if (c.mapped)
            atomic_set(&p->_mapcount, 0);
        lru_list was = lru_list(list_of(p));
        deactivate_file_page(p);
        lru_add_drain();
        if (c.moved) {
            EXPECT_FALSE(PageActive(p));
            EXPECT_FALSE(PageReferenced(p));
            EXPECT_EQ(c.at_tail ? at_tail(p, LRU_INACTIVE_FILE) : at_head(p, LRU_INACTIVE_FILE), true);
            EXPECT_EQ(PageReclaim(p), !c.at_tail);
        } else {
            EXPECT_EQ(list_of(p), was);
            EXPECT_TRUE(PageReferenced(p));
        }
        EXPECT_EQ(event_delta(PGROTATED), c.rotated);
        EXPECT_EQ(event_delta(PGDEACTIVATE), c.deactivated);
        EXPECT_EQ(page_count(p), 1);
        atomic_set(&p->_mapcount, -1);
        p->flags &= ~(PG_dirty | PG_writeback);
        page* both[] = {neighbour, p};
        release_pages(both, 2);
    }
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(LruTest, DeactivateFilePageTakesNoReferenceOnAPageBeingFreed)
{
    page* p = listed_page();
    // Imitates a page whose last reference is already gone. Taking a reference would raise the
    // count to 1, and the drain dropping it again would free the page a second time.
    set_page_count(p, 0);
    deactivate_file_page(p);
    EXPECT_EQ(page_ref_count(p), 0);
    lru_add_drain();
    EXPECT_EQ(page_ref_count(p), 0);
    // Restores the caller's reference so that put_page can free the page normally.
    set_page_count(p, 1);
    put_page(p);
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(LruTest, DeactivatePageMovesOnlyActivePages)
{
    page* active = listed_page(PG_swapbacked | PG_active | PG_referenced);
    page* inactive = listed_page(PG_swapbacked | PG_referenced);
    deactivate_page(active);
    deactivate_page(inactive);
    EXPECT_EQ(page_count(inactive), 1) << "not queued";
    lru_add_drain();
    EXPECT_TRUE(at_head(active, LRU_INACTIVE_ANON));
    EXPECT_FALSE(PageActive(active));
    EXPECT_FALSE(PageReferenced(active));
    EXPECT_TRUE(PageReferenced(inactive));
    // The baseline predates both pages, so the 2 is the page that stayed plus the one that
    // arrived. The active list gained one page and lost it again, hence 0.
    EXPECT_EQ(moved(LRU_INACTIVE_ANON), 2);
    EXPECT_EQ(moved(LRU_ACTIVE_ANON), 0);
    EXPECT_EQ(event_delta(PGDEACTIVATE), 1u);
    page* both[] = {active, inactive};
    release_pages(both, 2);
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(LruTest, LazyFreeTurnsAnonymousPagesIntoFilePages)
{
    // Anonymous: bit 0 of the mapping word.
    alignas(8) static char anon_root[8];
    // The 8-byte alignment keeps the low bits of the address clear, so setting the tag bit does
    // not alter the pointer part.
    void* anon = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(anon_root) | PAGE_MAPPING_ANON);
    struct Case {
        const char* what;
        unsigned long flags;
        bool anonymous;
        bool freed_lazily;
    };
    // Only anonymous, swap-backed pages that are outside the swap cache and evictable may be
    // converted. The last three rows each break one of these conditions.
    const Case cases[] = {
        {"active anonymous", PG_swapbacked | PG_active, true, true},
        {"inactive anonymous", PG_swapbacked, true, true},
        {"in the swap cache", PG_swapbacked | PG_owner_priv_1, true, false},
        {"shmem (not anonymous)", PG_swapbacked, false, false},
        {"mlocked", PG_swapbacked | PG_mlocked, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        all_vm_events(events);
        base = lru_counts::now();
        // Listing the page counts towards the anonymous statistics, so the one extra file scan
        // expected below comes from the conversion alone.
        unsigned long scanned = node_lruvec()->recent_scanned[1];
        page* p = listed_page(c.flags | PG_referenced);
        if (c.anonymous)
            p->mapping = anon;
        int was = list_of(p);
        mark_page_lazyfree(p);
        lru_add_drain();
        if (c.freed_lazily) {
            EXPECT_EQ(list_of(p), LRU_INACTIVE_FILE);
            EXPECT_FALSE(PageSwapBacked(p));
            EXPECT_FALSE(PageActive(p));
            EXPECT_FALSE(PageReferenced(p));
            EXPECT_EQ(moved(LRU_INACTIVE_FILE), 1);
            // The page joined its first list after the baseline and then left it, which cancels
            // out.
            EXPECT_EQ(moved(lru_list(was)), 0);
            EXPECT_EQ(event_delta(PGLAZYFREE), 1u);
            EXPECT_EQ(node_lruvec()->recent_scanned[1], scanned + 1);
        } else {
            EXPECT_EQ(list_of(p), was);
            EXPECT_TRUE(PageSwapBacked(p));
            EXPECT_EQ(event_delta(PGLAZYFREE), 0u);
        }
        EXPECT_EQ(page_count(p), 1);
        p->mapping = nullptr;
        p->flags &= ~(PG_mlocked | PG_owner_priv_1);
        put_page(p);
    }
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(LruTest, NewAnonymousPagesOfLockedRegionsAreMlocked)
{
    struct Case {
        const char* what;
        unsigned long vm_flags;
        bool mlocked;
    };
    // The last two rows add one more bit to the locked value. That bit must override the lock, so
    // the page goes to the active anonymous list like an ordinary one.
    const Case cases[] = {
        {"ordinary", 0x3, false},
        {"locked", 0x2003, true},
        {"locked device memory", 0x2003 | 0x4000, false},
        {"locked mixed map", 0x2003 | 0x10000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        all_vm_events(events);
        long mlock = atomic_read(&normal()->vm_stat[NR_MLOCK]);
        vm_area_struct vma = {};
        vma.vm_flags = c.vm_flags;
        page* p = new_page(PG_swapbacked);
        lru_cache_add_active_or_unevictable(p, &vma);
        lru_add_drain();
        EXPECT_EQ(PageMlocked(p), c.mlocked);
        EXPECT_EQ(list_of(p), c.mlocked ? LRU_UNEVICTABLE : LRU_ACTIVE_ANON);
        EXPECT_EQ(atomic_read(&normal()->vm_stat[NR_MLOCK]) - mlock, c.mlocked ? 1 : 0);
        EXPECT_EQ(event_delta(UNEVICTABLE_PGMLOCKED), c.mlocked ? 1u : 0u);
        // Clearing the flag by hand below does not touch the zone's mlock count, so the test takes
        // back the page it added.
        if (c.mlocked)
            mod_zone_page_state(normal(), NR_MLOCK, -1);
        p->flags &= ~PG_mlocked;
        put_page(p);
    }
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(LruTest, ReleasePagesFreesEachPageOnceAndEmptiesTheLists)
{
    // The same page twice with two references: freed once, by the second entry.
    page* twice = listed_page();
    get_page(twice);
    page* pair[] = {twice, twice};
    release_pages(pair, 2);
    EXPECT_EQ(list_of(twice), -1);
    EXPECT_TRUE(on_free_list(twice));
    EXPECT_EQ(moved(LRU_INACTIVE_FILE), 0);

    // More than one lock batch of listed pages, mixed with pages still referenced elsewhere
    // and a compound page between them.
    std::vector<page*> batch;
    std::vector<page*> kept;
    // Odd pages are active anonymous, even ones inactive file. Every seventh keeps an extra
    // reference: 0, 7, 14, 21, 28 and 35, so six pages outlive the release, three on each list.
    for (int i = 0; i < 40; i++) {
        page* p = listed_page(i % 2 ? PG_swapbacked | PG_active : 0);
        if (i % 7 == 0) {
            get_page(p);
            kept.push_back(p);
        }
        batch.push_back(p);
        if (i == 20) {
            page* head = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
            ASSERT_NE(head, nullptr);
            lru_cache_add(head);
            // The tail page is passed on purpose: the release has to find the head and drop the
            // block's reference there. With it the batch has 41 entries.
            batch.push_back(head + 1);
        }
    }
    release_pages(batch.data(), int(batch.size()));
    EXPECT_EQ(host::pages_live(), long(kept.size()));
    EXPECT_EQ(moved(LRU_INACTIVE_FILE) + moved(LRU_ACTIVE_ANON), long(kept.size()));
    for (page* p : kept) {
        EXPECT_TRUE(PageLRU(p));
        EXPECT_EQ(page_count(p), 1);
    }
    // Drops the extra references, after which nothing may remain on the lists.
    release_pages(kept.data(), int(kept.size()));
    for (int l = 0; l < NR_LRU_LISTS; l++) {
        EXPECT_TRUE(list_empty(&node_lruvec()->lists[l]));
        EXPECT_EQ(moved(lru_list(l)), 0);
    }
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(LruTest, PagevecReleaseDrainsOnlyOncePerVector)
{
    pagevec pvec;
    pagevec_init(&pvec);
    page* queued = new_page();
    lru_cache_add(queued);
    // pagevec_add returns the number of slots still free, so the first page leaves PAGEVEC_SIZE -
    // 1.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(pagevec_add(&pvec, new_page()), PAGEVEC_SIZE - 1 - i);
    // Empties the vector but leaves `drained` set, so filling it again without pagevec_init skips
    // the drain the next time.
    __pagevec_release(&pvec);
    EXPECT_TRUE(pvec.drained);
    EXPECT_EQ(pagevec_count(&pvec), 0u);
    EXPECT_TRUE(PageLRU(queued)) << "the first release drained the per-CPU vectors";

    page* later = new_page();
    lru_cache_add(later);
    pagevec_add(&pvec, new_page());
    __pagevec_release(&pvec);
    EXPECT_FALSE(PageLRU(later)) << "a drained vector does not drain again";
    put_page(queued);
    // `later` still has the queue's reference. Draining returns it and leaves put_page with the
    // last one.
    lru_add_drain();
    put_page(later);
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(LruTest, PutPagesListDropsOneReferenceOfEachPage)
{
    list_head pages;
    list_init(&pages);
    page* shared = new_page();
    get_page(shared);
    page* only = new_page();
    // Neither page was ever queued for the LRU, so the lru link is free to string them on a
    // private list.
    list_push_back(&shared->lru, &pages);
    list_push_back(&only->lru, &pages);
    put_pages_list(&pages);
    EXPECT_TRUE(list_empty(&pages));
    EXPECT_TRUE(on_free_list(only));
    EXPECT_EQ(page_count(shared), 1);
    EXPECT_EQ(host::pages_live(), 1);
    put_page(shared);
}

TEST_F(LruTest, FreeingPagesAndSwapCacheDrainsTheirQueueReferencesFirst)
{
    // Once queued, each page has two references, the caller's and the vector's. If the call did
    // not drain first, dropping the caller's would leave both pages alive.
    page* pages[2] = {new_page(), new_page(PG_swapbacked)};
    lru_cache_add(pages[0]);
    lru_cache_add(pages[1]);
    // The caller's references are the last ones once the vector has given its back.
    free_pages_and_swap_cache(pages, 2);
    EXPECT_EQ(host::pages_live(), 0);
    EXPECT_EQ(moved(LRU_INACTIVE_FILE), 0);
    EXPECT_EQ(moved(LRU_INACTIVE_ANON), 0);
}

TEST_F(LruTest, GetKernelPagesStopsAtTheFirstSegmentNotOnePage)
{
    page* a = new_page();
    page* b = new_page();
    // The second segment is 100 bytes rather than a whole page, so only the first may be taken:
    // the result is 1 and got[1] stays null.
    const kernel_vec segs[] = {{page_address(a), PAGE_SIZE}, {page_address(b), 100}};
    page* got[2] = {};
    EXPECT_EQ(get_kernel_pages(segs, 2, 0, got), 1);
    EXPECT_TRUE(contains("WARNING"));
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], nullptr);
    EXPECT_EQ(page_count(a), 2);
    EXPECT_EQ(page_count(b), 1);
    // Without this, the warning from the first call would fail the check for none below.
    out.clear();
    EXPECT_EQ(get_kernel_page(reinterpret_cast<unsigned long>(page_address(b)), 1, got), 1);
    EXPECT_EQ(got[0], b);
    EXPECT_EQ(page_count(b), 2);
    EXPECT_FALSE(contains("WARNING"));
    // Each page is listed twice, once for its allocation and once for the reference
    // get_kernel_pages or get_kernel_page took.
    page* all[] = {a, a, b, b};
    release_pages(all, 4);
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(LruTest, PageClusterFollowsTheAmountOfRam)
{
    long saved = atomic_read(&_totalram_pages);
    // The step lies at 4096 pages, 16 MB with 4K pages: 4095 still gives 2 and 4096 gives 3. The
    // last pair must yield 3, because the rejected write below is checked against the value it
    // leaves.
    for (auto [ram, cluster] : {std::pair{4095L, 2}, {4096L, 3}, {1L, 2}, {65536L, 3}}) {
        atomic_set(&_totalram_pages, ram);
        swap_setup();
        EXPECT_EQ(page_cluster, cluster) << ram << " pages";
    }
    atomic_set(&_totalram_pages, saved);
    // A negative value is refused and changes nothing, while 0 is accepted as the lower end of the
    // range.
    EXPECT_EQ(page_cluster_write(-1), -EINVAL);
    EXPECT_EQ(page_cluster, 3);
    EXPECT_EQ(page_cluster_write(0), 0);
    EXPECT_EQ(page_cluster, 0);
}

}  // namespace
}  // namespace varnu::mmtest
