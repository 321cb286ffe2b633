// Page migration over real page tables, reverse maps and a real page cache: what a moved
// page keeps (contents, index, dirty state, every mapping), what keeps a page from moving
// (a lock in a non-blocking run, a reference that cannot be frozen, a dirty page without a
// way to move it) and how those pages come back, the run's counters, and the fault that
// meets a migration entry.
#include "migrate_fixture.h"

#include <varnu/buffer_head.h>

namespace migtest {
namespace {

// An anonymous page keeps its contents and every mapping: shared after fork (both
// processes' entries move to the new page, still read-only for copy-on-write) or private
// and writable (the entry stays writable).
TEST_F(MigrateTest, AnonymousPageMovesWithEveryMapping)
{
    struct {
        const char* what;
        bool forked;
        migrate_mode mode;
        bool locked = false;  // an mlocked region: the new page is mlocked in its place
    } cases[] = {
        {"shared after fork, synchronous", true, MIGRATE_SYNC},
        {"shared after fork, asynchronous", true, MIGRATE_ASYNC},
        {"private writable, synchronous", false, MIGRATE_SYNC},
        {"private writable, light", false, MIGRATE_SYNC_LIGHT},
        {"private writable, mlocked region", false, MIGRATE_SYNC, true},
    };
    unsigned n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        r = {};
        unsigned long addr = BASE + n * PG;
        vm_area_struct* v = region(mm, addr, 1, RW_PRIVATE | (c.locked ? VM_LOCKED : 0));
        unsigned char fill = 0x30 + n++;
        touch(mm, addr, true, fill);
        page* old = mapped(mm, addr);
        ASSERT_NE(old, nullptr);
        if (c.forked)
            fork_region(v);
        unsigned long index = old->index;
        long live = host::pages_live();
        isolate(old);

        ASSERT_EQ(migrate(c.mode), 0);
        EXPECT_TRUE(list_empty(&pages));
        ASSERT_EQ(r.moved_to.size(), 1u);
        page* moved = r.moved_to[0];
        EXPECT_EQ(r.given_back, 0u);

        EXPECT_EQ(mapped(mm, addr), moved);
        EXPECT_TRUE(filled_with(moved, fill));
        EXPECT_TRUE(PageAnon(moved));
        EXPECT_EQ(moved->index, index);
        EXPECT_EQ(page_mapcount(moved), c.forked ? 2 : 1);
        EXPECT_EQ(PageMlocked(moved), c.locked);
        EXPECT_EQ(pte_write(pte_at(mm, addr)), !c.forked);
        if (c.forked) {
            EXPECT_EQ(mapped(child, addr), moved);
            EXPECT_FALSE(pte_write(pte_at(child, addr)));
        }
        // The old page went back to the allocator; the new one is on the LRU lists.
        EXPECT_EQ(host::pages_live(), live);
        lru_add_drain();
        EXPECT_TRUE(PageLRU(moved));
        EXPECT_EQ(page_count(moved), page_mapcount(moved));
        EXPECT_EQ(successes(), n);

        // The moved page is a full member of the reverse map: unmapping finds every use.
        zap_page_range(v, addr, PG);
        if (c.forked)
            zap_page_range(find_vma(&child, addr), addr, PG);
    }
    EXPECT_EQ(failures(), 0u);
}

// A page-cache page hands its slot to the new page: same index, same dirty state, the
// mapping of the process that maps it follows, and a lookup finds the new page.
TEST_F(MigrateTest, PageCachePageHandsOverItsSlot)
{
    struct {
        const char* what;
        const address_space_operations* aops;
        bool dirty;
        migrate_mode mode;
        unsigned writepages;  // the fallback wrote the page out first
        bool copied;          // else the caller copies: only the state moved
    } cases[] = {
        {"generic helper as the operation, dirty", &aops_migrate_page, true, MIGRATE_ASYNC, 0, true},
        {"generic helper as the operation, clean", &aops_migrate_page, false, MIGRATE_SYNC, 0, true},
        {"no operation, clean", &aops_fallback, false, MIGRATE_ASYNC, 0, true},
        {"no operation, dirty, written out and retried", &aops_fallback_writer, true, MIGRATE_SYNC, 1, true},
        {"state only, dirty", &aops_migrate_page, true, MIGRATE_SYNC_NO_COPY, 0, false},
    };
    region(mm, FILE_BASE, 8, RW_SHARED, true);
    u32 index = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        r = {};
        cache->a_ops = c.aops;
        page* old = cached(index, 0x61 + index);
        unsigned long addr = FILE_BASE + index * PG;
        touch(mm, addr, false);
        ASSERT_EQ(mapped(mm, addr), old);
        if (c.dirty)
            page_flag_set(old, PG_dirty);
        isolate(old);

        ASSERT_EQ(migrate(c.mode), 0);
        ASSERT_FALSE(r.moved_to.empty());
        page* moved = r.moved_to.back();
        EXPECT_EQ(r.writepages, c.writepages);
        // Written out: the first target went back and a later pass moved the page.
        EXPECT_EQ(r.given_back, c.writepages);

        EXPECT_EQ(xa_load(&cache->i_pages, index), moved);
        EXPECT_EQ(moved->mapping, cache);
        EXPECT_EQ(moved->index, index);
        EXPECT_EQ(PageDirty(moved), c.dirty && !c.writepages);
        EXPECT_TRUE(PageUptodate(moved));
        EXPECT_EQ(filled_with(moved, 0x61 + index), c.copied);
        EXPECT_EQ(mapped(mm, addr), moved);
        EXPECT_EQ(page_mapcount(moved), 1);
        lru_add_drain();
        EXPECT_TRUE(PageLRU(moved));
        // The cache's reference and the mapping's.
        EXPECT_EQ(page_count(moved), 2);
        page* found = find_get_page(cache, index);
        EXPECT_EQ(found, moved);
        if (found)
            put_page(found);
        index++;
    }
    EXPECT_EQ(successes(), 5u);
    EXPECT_EQ(failures(), 0u);
    EXPECT_EQ(cache->nr_pages, 5u);
}

// A block-device cache page moves with its buffers: they point into the new page at their
// offsets and its reference goes with them. A buffer someone holds, or a locked one in an
// asynchronous run, keeps the page where it is (the norefs variant checks the holders).
TEST_F(MigrateTest, PageWithBuffersTakesThemAlong)
{
    static const bool buffer_heads = (buffer_head_cache_init(), true);
    (void)buffer_heads;
    static const address_space_operations buffer_aops = {.migratepage = buffer_migrate_page};
    static const address_space_operations norefs_aops = {.migratepage = buffer_migrate_page_norefs};
    enum class hold { none, reference, lock };
    struct {
        const char* what;
        const address_space_operations* aops;
        hold held;
        migrate_mode mode;
        bool moves;
    } cases[] = {
        {"no one holds a buffer", &norefs_aops, hold::none, MIGRATE_ASYNC, true},
        {"state only", &buffer_aops, hold::none, MIGRATE_SYNC_NO_COPY, true},
        {"a held buffer, holders not checked", &buffer_aops, hold::reference, MIGRATE_SYNC, true},
        {"a held buffer, holders checked", &norefs_aops, hold::reference, MIGRATE_SYNC, false},
        {"a locked buffer, asynchronous", &norefs_aops, hold::lock, MIGRATE_ASYNC, false},
    };
    u32 index = 40;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        r = {};
        cache->a_ops = c.aops;
        unsigned char fill = u8(0x30 + index);
        page* old = cached(index, fill);
        create_empty_buffers(old, 1024, 0);
        buffer_head* head = page_buffers(old);
        buffer_head* third = head->b_next_in_page->b_next_in_page;
        if (c.held == hold::reference)
            get_bh(third);
        if (c.held == hold::lock)
            ASSERT_TRUE(trylock_buffer(third));
        isolate(old);

        EXPECT_EQ(migrate(c.mode), c.moves ? 0 : 1);
        auto* now = static_cast<page*>(xa_load(&cache->i_pages, index));
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now != old, c.moves);
        if (!c.moves)
            putback_movable_pages(&pages);
        ASSERT_TRUE(page_has_buffers(now));
        EXPECT_EQ(page_buffers(now), head);
        unsigned long offset = 0;
        buffer_head* bh = head;
        do {
            EXPECT_EQ(bh->b_host_page, now);
            EXPECT_EQ(bh->b_addr, static_cast<char*>(page_address(now)) + offset);
            EXPECT_FALSE(c.held != hold::lock && buffer_locked(bh)) << "left locked at " << offset;
            offset += 1024;
            bh = bh->b_next_in_page;
        } while (bh != head);
        EXPECT_EQ(offset, 4096u);
        if (c.moves) {
            EXPECT_EQ(filled_with(now, fill), c.mode != MIGRATE_SYNC_NO_COPY);
            // The cache's reference and the buffers', once the page is back on its list.
            lru_add_drain();
            EXPECT_EQ(page_count(now), 2);
        }
        if (c.held == hold::reference)
            put_bh(third);
        if (c.held == hold::lock)
            unlock_buffer(third);
        ASSERT_TRUE(trylock_page(now));
        EXPECT_TRUE(try_to_free_buffers(now));
        unlock_page(now);
        index++;
    }
}

// Pages that cannot move stay where they are, with their mappings back on the old page.
// Temporary reasons are retried in every pass and count once at the end, leaving the page
// on the caller's list; permanent ones put the page back on the LRU lists at once.
TEST_F(MigrateTest, PageThatCannotMoveKeepsItsPlace)
{
    enum class why { extra_reference, locked, dirty_without_operation };
    struct {
        const char* what;
        bool file;
        why reason;
        migrate_mode mode;
        bool stays_on_list;  // -EAGAIN to the end (else a permanent failure)
        unsigned targets;    // get_new_page calls
    } cases[] = {
        {"anonymous, pinned", false, why::extra_reference, MIGRATE_SYNC, true, 10},
        {"cache page, pinned", true, why::extra_reference, MIGRATE_SYNC, true, 10},
        {"anonymous, locked, asynchronous", false, why::locked, MIGRATE_ASYNC, true, 10},
        {"cache page, locked, asynchronous", true, why::locked, MIGRATE_ASYNC, true, 10},
        {"dirty, no operation, asynchronous", true, why::dirty_without_operation, MIGRATE_ASYNC, false, 1},
        {"dirty, no operation or writer, synchronous", true, why::dirty_without_operation, MIGRATE_SYNC, false, 1},
    };
    region(mm, BASE, 8, RW_PRIVATE);
    region(mm, FILE_BASE, 8, RW_SHARED, true);
    unsigned n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        r = {};
        cache->a_ops = c.reason == why::dirty_without_operation ? &aops_fallback : &aops_migrate_page;
        unsigned long addr = (c.file ? FILE_BASE : BASE) + n * PG;
        unsigned char fill = 0x41 + n;
        page* old;
        if (c.file) {
            old = cached(n, fill);
            touch(mm, addr, false);
        } else {
            touch(mm, addr, true, fill);
            old = mapped(mm, addr);
        }
        ASSERT_NE(old, nullptr);
        pte_t before = pte_at(mm, addr);
        if (c.reason == why::extra_reference)
            get_page(old);
        if (c.reason == why::locked)
            ASSERT_TRUE(trylock_page(old));
        if (c.reason == why::dirty_without_operation)
            page_flag_set(old, PG_dirty);
        long live = host::pages_live();
        isolate(old);

        EXPECT_EQ(migrate(c.mode), 1);
        EXPECT_EQ(r.targets, c.targets);
        EXPECT_EQ(r.given_back, c.targets);
        EXPECT_EQ(host::pages_live(), live);
        EXPECT_EQ(failures(), n + 1);
        // The mapping is the old page's again, with its permission (use and dirtiness are
        // found again by the next access; the page itself kept its dirty state).
        pte_t after = pte_at(mm, addr);
        EXPECT_TRUE(pte_present(after));
        EXPECT_EQ(pte_pfn(after), pte_pfn(before));
        EXPECT_EQ(pte_write(after), pte_write(before));
        EXPECT_TRUE(filled_with(old, fill));
        if (c.file)
            EXPECT_EQ(xa_load(&cache->i_pages, n), old);

        EXPECT_EQ(!list_empty(&pages), c.stays_on_list);
        if (c.stays_on_list)
            putback_movable_pages(&pages);
        lru_add_drain();
        EXPECT_TRUE(PageLRU(old));
        if (c.reason == why::extra_reference)
            put_page(old);
        if (c.reason == why::locked)
            unlock_page(old);
        if (c.reason == why::dirty_without_operation)
            page_flag_clear(old, PG_dirty);
        n++;
    }
    EXPECT_EQ(successes(), 0u);
}

// A synchronous run gives a locked page three tries, then waits for the lock and moves it.
TEST_F(MigrateTest, LockedPageIsWaitedForInLaterSynchronousPasses)
{
    region(mm, BASE, 1, RW_PRIVATE);
    touch(mm, BASE, true, 0x5a);
    page* old = mapped(mm, BASE);
    isolate(old);
    ASSERT_TRUE(trylock_page(old));
    int result = -1;
    test_task* t = spawn("migrate", [&] { result = migrate(MIGRATE_SYNC); });
    run();
    ASSERT_TRUE(sleeping(t));
    // Passes 0-2 gave up on the lock; pass 3 forces and sleeps for it.
    EXPECT_EQ(r.targets, 4u);
    EXPECT_EQ(r.given_back, 3u);
    unlock_page(old);
    run();
    ASSERT_TRUE(t->finished);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(r.moved_to.size(), 4u);
    EXPECT_EQ(mapped(mm, BASE), r.moved_to.back());
    EXPECT_TRUE(filled_with(r.moved_to.back(), 0x5a));
    EXPECT_EQ(successes(), 1u);
    EXPECT_EQ(failures(), 0u);
}

// A page whose last user let go while it was isolated is done without a copy.
TEST_F(MigrateTest, PageFreedWhileIsolatedCountsAsMovedWithoutCopy)
{
    vm_area_struct* v = region(mm, BASE, 1, RW_PRIVATE);
    touch(mm, BASE, true, 1);
    page* old = mapped(mm, BASE);
    isolate(old);
    zap_page_range(v, BASE, PG);
    ASSERT_EQ(page_count(old), 1);
    long live = host::pages_live();

    EXPECT_EQ(migrate(MIGRATE_SYNC), 0);
    EXPECT_EQ(r.targets, 1u);
    EXPECT_EQ(r.given_back, 1u);
    EXPECT_EQ(host::pages_live(), live - 1);  // the old page is gone, the target back
    EXPECT_EQ(successes(), 1u);
}

// Without a give-back function an unused target is simply released.
TEST_F(MigrateTest, UnusedTargetIsReleasedWithoutGiveBack)
{
    region(mm, BASE, 1, RW_PRIVATE);
    touch(mm, BASE, true, 2);
    page* old = mapped(mm, BASE);
    get_page(old);
    isolate(old);
    long live = host::pages_live();
    EXPECT_EQ(migrate(MIGRATE_ASYNC, false), 1);
    EXPECT_EQ(r.targets, 10u);
    EXPECT_EQ(host::pages_live(), live);
    putback_movable_pages(&pages);
    put_page(old);
}

// No target page: the run stops at once and reports it.
TEST_F(MigrateTest, NoTargetStopsTheRun)
{
    region(mm, BASE, 2, RW_PRIVATE);
    touch(mm, BASE, true, 3);
    touch(mm, BASE + PG, true, 4);
    page* a = mapped(mm, BASE);
    page* b = mapped(mm, BASE + PG);
    isolate(a);
    isolate(b);
    auto none = [](page*, unsigned long) -> page* {
        rec->targets++;
        return nullptr;
    };
    EXPECT_EQ(migrate_pages(&pages, none, nullptr, 0, MIGRATE_SYNC, MR_COMPACTION), -ENOMEM);
    EXPECT_EQ(r.targets, 1u);
    EXPECT_EQ(failures(), 1u);
    EXPECT_EQ(mapped(mm, BASE), a);
    putback_movable_pages(&pages);
}

// A fault on a migration entry sleeps until the page has moved, and then finds the new one.
TEST_F(MigrateTest, FaultOnMigrationEntryWaitsForTheNewPage)
{
    cache->a_ops = &aops_recording;
    vm_area_struct* v = region(mm, FILE_BASE, 1, RW_SHARED, true);
    page* old = cached(0, 0x77);
    touch(mm, FILE_BASE, false);
    isolate(old);
    r.hold_in_migratepage = true;

    int result = -1;
    test_task* mover = spawn("migrate", [&] { result = migrate(MIGRATE_SYNC); });
    run();
    ASSERT_TRUE(r.in_migratepage);
    ASSERT_TRUE(is_migration_pte(pte_at(mm, FILE_BASE)));
    EXPECT_EQ(pte_swp_offset(pte_at(mm, FILE_BASE)), page_to_pfn(old));

    page* seen = nullptr;
    test_task* faulter = spawn("fault", [&] {
        vm_fault_t ret = handle_mm_fault(v, FILE_BASE, 0);
        EXPECT_EQ(ret & VM_FAULT_ERROR, 0u);
        seen = mapped(mm, FILE_BASE);
    });
    run();
    ASSERT_TRUE(sleeping(faulter));
    EXPECT_EQ(seen, nullptr);

    wake_up_process(&mover->task);
    run();
    ASSERT_TRUE(mover->finished && faulter->finished);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(r.moved_to.size(), 1u);
    EXPECT_EQ(seen, r.moved_to[0]);
    EXPECT_TRUE(filled_with(seen, 0x77));
    EXPECT_EQ(r.migratepages, 1u);
}

// A migration entry whose page is already on its way out (count 0) is not waited for.
TEST_F(MigrateTest, EntryOfAFreedPageIsNotWaitedFor)
{
    region(mm, BASE, 1, RW_PRIVATE);
    touch(mm, BASE, true, 5);
    pte_t* e = entry_of(mm, BASE);
    pte_t saved = *e;
    page* p = alloc_page(GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(trylock_page(p));
    *e = swp_entry_pte(SWP_MIGRATION_READ, page_to_pfn(p));
    int count = page_ref_count(p);
    set_page_count(p, 0);
    migration_entry_wait(&mm, pmd_offset(pud_offset(pgd_offset(&mm, BASE), BASE), BASE), BASE);
    EXPECT_EQ(page_ref_count(p), 0);
    set_page_count(p, count);
    // An entry that is no longer a migration entry returns at once too.
    *e = saved;
    migration_entry_wait(&mm, pmd_offset(pud_offset(pgd_offset(&mm, BASE), BASE), BASE), BASE);
    EXPECT_EQ(page_ref_count(p), count);
    unlock_page(p);
    put_page(p);
}

}  // namespace
}  // namespace migtest
