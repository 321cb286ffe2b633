// Map counts and statistics of adding and removing mappings, the walk over a page's mappings
// (anonymous across a fork, file through the interval tree), and the walkers: reference
// aging, cleaning for writeback and unmapping.
#include "rmap_fixture.h"

namespace varnu::rmaptest {

TEST_F(RmapTest, adding_and_removing_mappings_keeps_counts_and_statistics)
{
    vm_area_struct* v = region(&spaces[0], A, A + 4 * PG, RW);
    page* p = new_anon(v, A + 2 * PG);
    EXPECT_EQ(page_mapcount(p), 1);
    EXPECT_EQ(anon_mapped(), 1);
    EXPECT_TRUE(PageSwapBacked(p));
    EXPECT_EQ(page_anon_vma(p), v->anon_vma);
    EXPECT_EQ(p->index, (A >> 12) + 2);

    page_add_anon_rmap(p, v, A + 2 * PG, false);
    EXPECT_EQ(page_mapcount(p), 2);
    EXPECT_EQ(anon_mapped(), 1);
    page_remove_rmap(p, false);
    page_remove_rmap(p, false);
    EXPECT_FALSE(page_mapped(p));
    EXPECT_EQ(anon_mapped(), 0);
    EXPECT_EQ(page_anon_vma(p), v->anon_vma);  // the word stays for a racing add

    // An unbalanced removal is reported and changes neither the count nor the statistic.
    page_remove_rmap(p, false);
    EXPECT_TRUE(contains("WARNING"));
    EXPECT_EQ(atomic_read(&p->_mapcount), -1);
    EXPECT_EQ(anon_mapped(), 0);

    file_fixture f{file_word};
    page* fp = f.page_at(3);
    page_add_file_rmap(fp, false);
    page_add_file_rmap(fp, false);
    EXPECT_EQ(file_mapped(), 1);
    fp->flags |= PG_mlocked;
    page_remove_rmap(fp, false);
    EXPECT_TRUE(PageMlocked(fp));
    page_remove_rmap(fp, false);
    EXPECT_EQ(file_mapped(), 0);
    EXPECT_FALSE(PageMlocked(fp));  // the last mapping of a locked page is gone
}

// The in-line changes of a file page's count (fault-around, the zap) leave the first and the
// last mapping, and an unbalanced removal, to the functions above: the statistic moves only there.
TEST_F(RmapTest, in_line_file_mappings_move_the_statistic_only_at_the_first_and_the_last)
{
    file_fixture f{file_word};
    page* fp = f.page_at(2);
    file_rmap_add(fp);
    EXPECT_EQ(page_mapcount(fp), 1);
    EXPECT_EQ(file_mapped(), 1);
    file_rmap_add(fp);
    page_add_file_rmap(fp, false);
    EXPECT_EQ(page_mapcount(fp), 3);
    EXPECT_EQ(file_mapped(), 1);
    page_rmap_remove(fp);
    page_remove_rmap(fp, false);
    EXPECT_EQ(page_mapcount(fp), 1);
    EXPECT_EQ(file_mapped(), 1);
    fp->flags |= PG_mlocked;
    page_rmap_remove(fp);
    EXPECT_FALSE(page_mapped(fp));
    EXPECT_EQ(file_mapped(), 0);
    EXPECT_FALSE(PageMlocked(fp));
    EXPECT_FALSE(contains("WARNING"));
    page_rmap_remove(fp);
    EXPECT_TRUE(contains("WARNING"));
    EXPECT_EQ(atomic_read(&fp->_mapcount), -1);
    EXPECT_EQ(file_mapped(), 0);
}

// The zap's in-line removal of an anonymous page's mapping (a page that a fork shares): the
// statistic and the mlock move only at the last one, and an unbalanced removal is reported.
TEST_F(RmapTest, in_line_anonymous_removal_moves_the_statistic_only_at_the_last)
{
    vm_area_struct* v = region(&spaces[0], A, A + 4 * PG, RW);
    page* p = new_anon(v, A + PG);
    page_dup_rmap(p, false);
    page_dup_rmap(p, false);
    EXPECT_EQ(page_mapcount(p), 3);
    EXPECT_EQ(anon_mapped(), 1);
    p->flags |= PG_mlocked;
    page_rmap_remove(p);
    page_rmap_remove(p);
    EXPECT_EQ(page_mapcount(p), 1);
    EXPECT_EQ(anon_mapped(), 1);
    EXPECT_TRUE(PageMlocked(p));
    page_rmap_remove(p);
    EXPECT_FALSE(page_mapped(p));
    EXPECT_EQ(anon_mapped(), 0);
    EXPECT_FALSE(PageMlocked(p));
    EXPECT_EQ(page_anon_vma(p), v->anon_vma);
    EXPECT_FALSE(contains("WARNING"));
    page_rmap_remove(p);
    EXPECT_TRUE(contains("WARNING"));
    EXPECT_EQ(atomic_read(&p->_mapcount), -1);
    EXPECT_EQ(anon_mapped(), 0);
}

TEST_F(RmapTest, a_shared_first_mapping_points_at_the_root_an_exclusive_one_at_the_region)
{
    vm_area_struct* p = region(&spaces[0], A, A + 4 * PG, RW);
    ASSERT_EQ(anon_vma_prepare(p), 0);
    vm_area_struct* c = fork_region(&spaces[1], p);
    for (int flags : {0, RMAP_EXCLUSIVE}) {
        page* pg = alloc_page(GFP_KERNEL);
        do_page_add_anon_rmap(pg, c, A + PG, flags);
        EXPECT_EQ(page_anon_vma(pg), flags ? c->anon_vma : p->anon_vma);
        EXPECT_EQ(anon_mapped(), 1);
        page_remove_rmap(pg, false);
    }
}

TEST_F(RmapTest, the_walk_finds_every_mapping_of_an_anonymous_page_across_a_fork)
{
    vm_area_struct* p = region(&spaces[0], A, A + 4 * PG, RW);
    page* shared = new_anon(p, A + PG);
    vm_area_struct* c = fork_region(&spaces[1], p);
    vm_area_struct* g = fork_region(&spaces[2], c);
    share_anon(c, A + PG, shared);
    share_anon(g, A + PG, shared);
    // Through the parent's record: all three processes, in the order they linked.
    EXPECT_EQ(walk(shared), (std::vector<visit>{{&spaces[0], A + PG}, {&spaces[1], A + PG}, {&spaces[2], A + PG}}));

    // The child's own page is not looked for in the parent.
    page* own = new_anon(c, A + 3 * PG);
    EXPECT_EQ(walk(own), (std::vector<visit>{{&spaces[1], A + 3 * PG}, {&spaces[2], A + 3 * PG}}));

    // invalid_vma skips, a false rmap_one stops.
    std::vector<visit> seen;
    rmap_walk_control rwc = {};
    rwc.arg = &seen;
    rwc.rmap_one = [](page*, vm_area_struct* v, unsigned long a, void* arg) {
        static_cast<std::vector<visit>*>(arg)->push_back({v->vm_mm, a});
        return v->vm_mm->map_count != 99;
    };
    rwc.invalid_vma = [](vm_area_struct* v, void*) { return v->vm_mm->context_id == 7; };
    spaces[0].context_id = 7;
    spaces[1].map_count = 99;
    rmap_walk(shared, &rwc);
    EXPECT_EQ(seen, (std::vector<visit>{{&spaces[1], A + PG}}));
    spaces[1].map_count = 1;
}

TEST_F(RmapTest, the_walk_finds_a_file_page_through_the_mappings_interval_tree)
{
    file_fixture f{file_word};
    // Offsets 10..13 at B1, 12..15 at B2 (other process), 20..21 at B3.
    const unsigned long B1 = 0x20000000, B2 = 0x30000000, B3 = 0x40000000;
    ASSERT_NE(region(&spaces[0], B1, B1 + 4 * PG, RW | VM_SHARED, f.f(), 10), nullptr);
    ASSERT_NE(region(&spaces[1], B2, B2 + 4 * PG, RW, f.f(), 12), nullptr);
    ASSERT_NE(region(&spaces[0], B3, B3 + 2 * PG, RW, f.f(), 20), nullptr);
    struct {
        unsigned long index;
        std::vector<visit> seen;
    } cases[] = {
        {9, {}},
        {10, {{&spaces[0], B1}}},
        {13, {{&spaces[0], B1 + 3 * PG}, {&spaces[1], B2 + PG}}},
        {15, {{&spaces[1], B2 + 3 * PG}}},
        {16, {}},
        {21, {{&spaces[0], B3 + PG}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.index);
        page* p = f.page_at(c.index);
        EXPECT_EQ(walk(p), c.seen);
    }
    EXPECT_EQ(atomic_read(&f.mapping.i_mmap_rwsem.count), 0);
}

TEST_F(RmapTest, page_referenced_counts_young_mappings_and_stops_at_a_locked_region)
{
    struct {
        const char* name;
        unsigned long parent_flags;
        pte_t child_bits;
        int referenced;
        unsigned long flags_seen;
        bool child_still_young;
    } cases[] = {
        {"both young", RW, PAGE_READONLY, 2, RW, false},
        {"child old", RW, PAGE_READONLY & ~PTE_ACCESSED, 1, RW, false},
        {"parent reads sequentially", RW | VM_SEQREAD, PAGE_READONLY, 1, RW, false},
        {"parent locked", RW | VM_LOCKED, PAGE_READONLY, 0, VM_LOCKED, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        vm_area_struct* p = region(&spaces[0], A, A + 4 * PG, c.parent_flags);
        page* pg = new_anon(p, A);
        vm_area_struct* ch = fork_region(&spaces[1], p);
        ch->vm_flags = RW;
        share_anon(ch, A, pg, c.child_bits);
        unsigned long flags = 0;
        EXPECT_EQ(page_referenced(pg, 0, nullptr, &flags), c.referenced);
        EXPECT_EQ(flags, c.flags_seen);
        EXPECT_EQ(pte_young(pte_at(ch, A)), c.child_still_young);
        if (!(c.parent_flags & VM_LOCKED))
            EXPECT_FALSE(pte_young(pte_at(p, A)));  // aged, counted or not
    }
}

TEST_F(RmapTest, page_referenced_of_a_file_page_needs_its_lock_or_gives_up)
{
    file_fixture f{file_word};
    vm_area_struct* v = region(&spaces[0], A, A + 2 * PG, RW, f.f(), 0);
    page* p = f.page_at(1);
    map_file(v, A + PG, p, PAGE_READONLY);
    unsigned long flags = 7;
    EXPECT_EQ(page_referenced(f.page_at(0), 0, nullptr, &flags), 0);  // not mapped
    EXPECT_EQ(flags, 0u);
    ASSERT_TRUE(trylock_page(p));
    EXPECT_EQ(page_referenced(p, 0, nullptr, &flags), 1);  // busy: treated as referenced
    EXPECT_TRUE(pte_young(pte_at(v, A + PG)));
    EXPECT_EQ(page_referenced(p, 1, nullptr, &flags), 1);  // the caller holds it
    EXPECT_FALSE(pte_young(pte_at(v, A + PG)));
    unlock_page(p);
    EXPECT_EQ(page_referenced(p, 0, nullptr, &flags), 0);
    EXPECT_FALSE(PageLocked(p));
}

TEST_F(RmapTest, page_mkclean_cleans_shared_mappings_only)
{
    file_fixture f{file_word};
    const pte_t dirty_rw = PAGE_SHARED | PTE_DIRTY;
    vm_area_struct* shared = region(&spaces[0], A, A + 2 * PG, RW | VM_SHARED | VM_MAYSHARE, f.f(), 0);
    vm_area_struct* priv = region(&spaces[1], A, A + 2 * PG, RW, f.f(), 0);
    vm_area_struct* clean = region(&spaces[2], A, A + 2 * PG, RW | VM_SHARED, f.f(), 0);
    page* p = f.page_at(1);
    map_file(shared, A + PG, p, dirty_rw);
    map_file(priv, A + PG, p, dirty_rw);
    map_file(clean, A + PG, p, PAGE_READONLY);
    ASSERT_TRUE(trylock_page(p));
    host::tlb_log_reset();
    EXPECT_EQ(page_mkclean(p), 1);
    pte_t s = pte_at(shared, A + PG);
    EXPECT_TRUE(pte_present(s));
    EXPECT_FALSE(pte_write(s));
    EXPECT_FALSE(pte_dirty(s));
    EXPECT_EQ(pte_pfn(s), page_to_pfn(p));
    EXPECT_EQ(pte_at(priv, A + PG), mk_pte(p, dirty_rw));
    EXPECT_EQ(page_mkclean(p), 0);  // nothing left to clean
    unlock_page(p);

    page* unmapped = f.page_at(0);
    ASSERT_TRUE(trylock_page(unmapped));
    EXPECT_EQ(page_mkclean(unmapped), 0);
    unlock_page(unmapped);
}

TEST_F(RmapTest, try_to_unmap_clears_file_entries_and_counts)
{
    file_fixture f{file_word};
    vm_area_struct* v1 = region(&spaces[0], A, A + 2 * PG, RW | VM_SHARED, f.f(), 0);
    vm_area_struct* v2 = region(&spaces[1], A, A + 2 * PG, RW, f.f(), 0);
    page* p = f.page_at(1);
    map_file(v1, A + PG, p, PAGE_SHARED | PTE_DIRTY);
    map_file(v2, A + PG, p, PAGE_READONLY);
    int refs = page_count(p);

    EXPECT_TRUE(try_to_unmap(p, TTU_IGNORE_ACCESS));
    EXPECT_EQ(pte_at(v1, A + PG), 0u);
    EXPECT_EQ(pte_at(v2, A + PG), 0u);
    EXPECT_FALSE(page_mapped(p));
    EXPECT_EQ(page_count(p), refs - 2);
    EXPECT_EQ(file_mapped(), 0);
    EXPECT_EQ(rss(&spaces[0], MM_FILEPAGES), 0);
    EXPECT_EQ(rss(&spaces[1], MM_FILEPAGES), 0);
    EXPECT_EQ(spaces[0].hiwater_rss, 1u);
    EXPECT_TRUE(PageDirty(p));  // from the dirty entry
}

TEST_F(RmapTest, try_to_unmap_keeps_pages_in_use_or_locked_and_restores_their_entries)
{
    struct {
        const char* name;
        unsigned long region_flags;
        pte_t bits;
        unsigned ttu;
        bool unmapped;
        bool mlocked;
    } cases[] = {
        {"recently used", RW, PAGE_READONLY, 0, false, false},
        {"recently used, access ignored", RW, PAGE_READONLY, TTU_IGNORE_ACCESS, true, false},
        {"locked region", RW | VM_LOCKED, PAGE_READONLY, TTU_IGNORE_ACCESS, false, true},
        {"locked region, mlock ignored", RW | VM_LOCKED, PAGE_READONLY, TTU_IGNORE_ACCESS | TTU_IGNORE_MLOCK, true, false},
        {"not used since the last aging", RW, PAGE_READONLY & ~PTE_ACCESSED, 0, true, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        file_fixture f{file_word};
        vm_area_struct* v = region(&spaces[0], A, A + 2 * PG, c.region_flags, f.f(), 0);
        page* p = f.page_at(0);
        map_file(v, A, p, c.bits);
        lock_page(p);  // as reclaim and migration hold it: a locked region mlocks the page
        EXPECT_EQ(try_to_unmap(p, c.ttu), c.unmapped);
        unlock_page(p);
        EXPECT_EQ(page_mapped(p), !c.unmapped);
        EXPECT_EQ(PageMlocked(p), c.mlocked);
        EXPECT_EQ(rss(&spaces[0], MM_FILEPAGES), c.unmapped ? 0 : 1);
        if (!c.unmapped)
            EXPECT_EQ(pte_pfn(pte_at(v, A)), page_to_pfn(p));
    }
}

TEST_F(RmapTest, try_to_unmap_of_anonymous_pages_by_swap_state)
{
    enum { LAZY_CLEAN, LAZY_REDIRTIED, NOT_IN_SWAP_CACHE, NO_SWAP_AREA };
    struct {
        const char* name;
        int state;
        bool unmapped;
        bool warns;
    } cases[] = {
        {"clean lazily freed page is discarded", LAZY_CLEAN, true, false},
        {"redirtied lazily freed page stays and is swap-backed again", LAZY_REDIRTIED, false, false},
        {"swap-backed page outside the swap cache", NOT_IN_SWAP_CACHE, false, true},
        {"swap-cache page without a swap area", NO_SWAP_AREA, false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        vm_area_struct* v = region(&spaces[0], A, A + 2 * PG, RW);
        pte_t bits = c.state == LAZY_REDIRTIED ? (PAGE_SHARED | PTE_DIRTY) : pte_t(PAGE_SHARED);
        page* p = new_anon(v, A, bits);
        vm_area_struct* ch = fork_region(&spaces[1], v);
        share_anon(ch, A, p);
        if (c.state == LAZY_CLEAN || c.state == LAZY_REDIRTIED)
            ClearPageSwapBacked(p);
        if (c.state == NO_SWAP_AREA)
            p->flags |= PG_owner_priv_1;
        pte_t before = pte_at(v, A);
        out.clear();

        EXPECT_EQ(try_to_unmap(p, TTU_IGNORE_ACCESS), c.unmapped);
        EXPECT_EQ(contains("WARNING"), c.warns);
        if (c.unmapped) {
            EXPECT_EQ(pte_at(v, A), 0u);
            EXPECT_EQ(pte_at(ch, A), 0u);
            EXPECT_EQ(rss(&spaces[0], MM_ANONPAGES), 0);
            EXPECT_EQ(rss(&spaces[1], MM_ANONPAGES), 0);
            EXPECT_EQ(anon_mapped(), 0);
        } else {
            EXPECT_EQ(pte_at(v, A), before);  // restored where it was cleared
            EXPECT_TRUE(page_mapped(p));
            EXPECT_EQ(rss(&spaces[0], MM_ANONPAGES), 1);
            EXPECT_EQ(rss(&spaces[0], MM_SWAPENTS), 0);
        }
        if (c.state == LAZY_REDIRTIED)
            EXPECT_TRUE(PageSwapBacked(p));
    }
}

TEST_F(RmapTest, migration_unmap_stores_migration_entries_and_keeps_the_counts)
{
    vm_area_struct* v = region(&spaces[0], A, A + 2 * PG, RW);
    page* p = new_anon(v, A, PAGE_SHARED);
    vm_area_struct* ch = fork_region(&spaces[1], v);
    share_anon(ch, A, p, PAGE_READONLY);
    // A stack exec is still setting up is left out of migration.
    vm_area_struct* stack = fork_region(&spaces[2], v);
    stack->vm_flags |= VM_GROWSDOWN | VM_SEQREAD | VM_RANDREAD;
    share_anon(stack, A, p, PAGE_READONLY);
    ASSERT_TRUE(trylock_page(p));

    EXPECT_FALSE(try_to_unmap(p, TTU_MIGRATION | TTU_IGNORE_ACCESS));
    pte_t w = pte_at(v, A), r = pte_at(ch, A);
    EXPECT_TRUE(is_migration_pte(w));
    EXPECT_EQ(pte_swp_type(w), SWP_MIGRATION_WRITE);
    EXPECT_EQ(pte_swp_offset(w), page_to_pfn(p));
    EXPECT_EQ(pte_swp_type(r), SWP_MIGRATION_READ);
    EXPECT_EQ(pte_swp_offset(r), page_to_pfn(p));
    EXPECT_TRUE(pte_present(pte_at(stack, A)));
    EXPECT_EQ(page_mapcount(p), 1);  // the stack's
    EXPECT_EQ(rss(&spaces[0], MM_ANONPAGES), 1);
    EXPECT_EQ(rss(&spaces[1], MM_ANONPAGES), 1);
    unlock_page(p);
}

TEST_F(RmapTest, try_to_munlock_mlocks_again_only_from_a_locked_region)
{
    vm_area_struct* v = region(&spaces[0], A, A + 2 * PG, RW);
    page* p = new_anon(v, A);
    vm_area_struct* ch = fork_region(&spaces[1], v);
    share_anon(ch, A, p);
    ASSERT_TRUE(trylock_page(p));
    try_to_munlock(p);
    EXPECT_FALSE(PageMlocked(p));
    ch->vm_flags |= VM_LOCKED;
    try_to_munlock(p);
    EXPECT_TRUE(PageMlocked(p));
    EXPECT_EQ(page_mapcount(p), 2);  // nothing was unmapped
    EXPECT_TRUE(pte_present(pte_at(v, A)));
    unlock_page(p);
}

}  // namespace varnu::rmaptest
