// get_user_pages over real regions and page tables: the fast walk and its fallback, the
// region permission rules with and without FOLL_FORCE, copy-on-write before a pin, the entry
// rules of follow_page, retries that drop mmap_sem, fixup_user_fault, population and dump
// pages. Faults go to the real fault handler; file-like regions get their pages, errors and
// retries from the fixture's test file. Every test leaves no page pinned (the fixture checks).
#include "gup_fixture.h"

namespace varnu::guptest {
namespace {

// ---- the fast walk and the fallback ----

TEST_F(GupTest, FastWalkTakesPresentWritablePagesAndStopsAtTheFirstItCannotTake)
{
    // Pages 0, 1 and 3 are mapped and page 2 is left as a hole, so the walk has something behind
    // the hole that it must not take.
    region(BASE, 8, RW_PRIVATE);
    page* mapped_pages[4];
    for (int i = 0; i < 4; i++)
        mapped_pages[i] = i == 2 ? nullptr : map(BASE + i * PG, RW_ENTRY);

    page* pages[4] = {};
    ASSERT_EQ(__get_user_pages_fast(BASE, 4, 1, pages), 2);
    EXPECT_EQ(pages[0], mapped_pages[0]);
    EXPECT_EQ(pages[1], mapped_pages[1]);
    EXPECT_EQ(pages[2], nullptr);
    // One reference for the mapping and one for the pin. Page 3 keeps its single mapping
    // reference.
    EXPECT_EQ(page_count(mapped_pages[0]), 2);
    EXPECT_EQ(page_count(mapped_pages[3]), 1) << "the walk went past the hole";
    EXPECT_TRUE(PageReferenced(mapped_pages[0]));
    // The first two pins are dropped so that the counts after the full request start from one
    // again.
    put_user_pages(pages, 2);

    // The full request completes the rest on the slow path, faulting in only the hole.
    ASSERT_EQ(get_user_pages_fast(BASE, 4, FOLL_WRITE, pages), 4);
    // Page 3 was present behind the hole, so the slow path takes it as it is and one fault covers
    // the whole request.
    EXPECT_EQ(faults(), 1u);
    EXPECT_EQ(pages[0], mapped_pages[0]);
    EXPECT_EQ(pages[2], mapped(BASE + 2 * PG));
    EXPECT_EQ(pages[3], mapped_pages[3]);
    EXPECT_TRUE(pte_write(*entry(BASE + 2 * PG)));
    // A newly faulted page waits in a batch on its way to the page lists, and the batch holds a
    // reference. Without the drain page 2 would count 3 instead of mapping plus pin.
    lru_add_drain();  // the new page's batch reference
    for (page* p : pages)
        EXPECT_EQ(page_count(p), 2);
    put_user_pages(pages, 4);
    EXPECT_EQ(atomic_read(&mm.mmap_sem.count), 0);
}

TEST_F(GupTest, FastWalkCrossesADirectorySlot)
{
    // A table of 1024 entries covers 4 MB. The walk starts at 0x103fe000, takes the last two
    // entries of one table and has to go on with the first two of the next.
    unsigned long start = 0x10400000 - 2 * PG;  // two pages below a 4 MB boundary
    region(start, 4, RW_PRIVATE);
    for (int i = 0; i < 4; i++)
        map(start + i * PG, RW_ENTRY);
    page* pages[4];
    ASSERT_EQ(__get_user_pages_fast(start, 4, 0, pages), 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(pages[i], mapped(start + i * PG));
    put_user_pages(pages, 4);
}

// The entry under test always comes second, behind a page that can be taken. A result of 1
// therefore shows that the walk worked and stopped exactly at the refused entry.
TEST_F(GupTest, FastWalkRefusesEntriesItMayNotTake)
{
    struct {
        const char* what;
        pte_t bits;
        bool raw_frame;
    } cases[] = {
        {"read-only (no copy-on-write decision here)", RO_ENTRY, false},
        {"not user-accessible", PTE_PRESENT | PTE_RW | PTE_ACCESSED | PTE_DIRTY, false},
        {"special", RW_ENTRY, true},
    };
    region(BASE, 4, RW_PRIVATE);
    page* first = map(BASE, RW_ENTRY);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        page* second = c.raw_frame ? map_frame(BASE + PG, c.bits) : map(BASE + PG, c.bits);
        // Compared with its own earlier value because the cases differ in how the page came to be
        // mapped. What matters is that the refused page gains no reference.
        int count = page_count(second);
        page* pages[2] = {};
        EXPECT_EQ(__get_user_pages_fast(BASE, 2, 1, pages), 1);
        EXPECT_EQ(pages[0], first);
        EXPECT_EQ(page_count(second), count);
        put_user_pages(pages, 1);
        // A raw frame has no reverse mapping to undo, so its entry is cleared by hand. Either way
        // the slot is empty again for the next case.
        if (c.raw_frame)
            unmap_frame(BASE + PG, second);
        else
            unmap(BASE + PG);
    }
}

TEST_F(GupTest, ReadOnlyMappingIsTakenByTheSlowPath)
{
    // Without VM_MAYWRITE the region can never become a copy-on-write mapping, so a read pin may
    // take the pages as they are. Compare the forked region further down, where a read pin has to
    // copy first.
    region(BASE, 2, VM_READ | VM_MAYREAD);
    page* a = map(BASE, RO_ENTRY);
    page* b = map(BASE + PG, RO_ENTRY);
    page* pages[2] = {};
    ASSERT_EQ(get_user_pages_fast(BASE, 2, 0, pages), 2);
    EXPECT_EQ(pages[0], a);
    EXPECT_EQ(pages[1], b);
    EXPECT_EQ(faults(), 0u) << "present pages need no fault";
    put_user_pages(pages, 2);
    // Writing needs write permission that this region does not give.
    EXPECT_EQ(get_user_pages_fast(BASE, 2, FOLL_WRITE, pages), -EFAULT);
}

// ---- argument checks ----

TEST_F(GupTest, FlagMisuseIsRejectedWithAWarning)
{
    region(BASE, 1, RW_PRIVATE);
    map(BASE, RW_ENTRY);
    page* pages[1];
    int locked = 1;
    // The calls run while the table is being initialised, one after the other, and the loop just
    // compares their results. None of them is made with mmap_sem held, so the refusal has to come
    // before the lock is used.
    struct {
        const char* what;
        long got;
    } cases[] = {
        {"fast with FOLL_GET", get_user_pages_fast(BASE, 1, FOLL_GET, pages)},
        {"fast with FOLL_TOUCH", get_user_pages_fast(BASE, 1, FOLL_WRITE | FOLL_TOUCH, pages)},
        {"unlocked long-term", get_user_pages_unlocked(BASE, 1, pages, FOLL_LONGTERM)},
        {"locked long-term", get_user_pages_locked(BASE, 1, FOLL_LONGTERM, pages, &locked)},
        {"remote long-term", get_user_pages_remote(current, &mm, BASE, 1, FOLL_LONGTERM, pages, nullptr, nullptr)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got, -EINVAL);
    }
    EXPECT_TRUE(contains("WARNING")) << out;
    // The refused locked variant must not report a dropped lock, and no call may leave a pin on
    // the page.
    EXPECT_EQ(locked, 1);
    EXPECT_EQ(page_count(mapped(BASE)), 1);
}

TEST_F(GupTest, RangeChecksOfTheFastPath)
{
    region(BASE, 2, RW_PRIVATE);
    page* p0 = map(BASE, RW_ENTRY);
    map(BASE + PG, RW_ENTRY);
    // Sets the user address limit, so that the range reaching past TASK_SIZE_USER below is refused
    // by the range check.
    set_addr_limit(TASK_SIZE_USER);
    page* pages[4] = {};
    EXPECT_EQ(get_user_pages_fast(BASE, 0, 0, pages), 0);
    // A count of zero or less is an empty request and not an error.
    EXPECT_EQ(get_user_pages_fast(BASE, -1, 0, pages), 0);
    // The last page of the address space plus two pages ends below its own start. Such a range
    // yields 0, while the next one, which crosses the user limit without wrapping, yields an
    // error.
    EXPECT_EQ(get_user_pages_fast(~0ul & PAGE_MASK, 2, 0, pages), 0) << "wraps";
    EXPECT_EQ(get_user_pages_fast(TASK_SIZE_USER - PG, 2, 0, pages), -EFAULT);
    EXPECT_EQ(get_user_pages_fast(0x20000000, 1, 0, pages), -EFAULT) << "no region";
    // A start inside a page pins that page; a range running off the region is a short count.
    ASSERT_EQ(get_user_pages_fast(BASE + 0x123, 3, 0, pages), 2);
    // The start 0x10000123 is rounded down to 0x10000000. The third page at 0x10002000 lies in no
    // region, so two pages are returned instead of an error.
    EXPECT_EQ(pages[0], p0);
    put_user_pages(pages, 2);
    // With no address space (a kernel thread) nothing can be pinned.
    current->mm = nullptr;
    EXPECT_EQ(get_user_pages_fast(BASE, 1, 0, pages), -EFAULT);
    EXPECT_EQ(get_user_pages(BASE, 1, 0, pages, nullptr), -EFAULT);
    current->mm = &mm;
}

// ---- region permissions ----

TEST_F(GupTest, ForcedAccessFollowsTheMayReadAndMayWriteRules)
{
    static const vm_operations file_ops = {};
    // A forced write is granted to a private region with VM_MAYWRITE, because it then lands in a
    // private copy. VM_SHARED refuses it even with VM_MAYWRITE, as the write would reach the
    // shared page. A forced read needs VM_MAYREAD, and forcing does not open a raw-frame region.
    struct {
        const char* what;
        unsigned long vm_flags;
        unsigned gup_flags;
        long want;
    } cases[] = {
        {"write to a writable region", RW_PRIVATE, FOLL_WRITE, 1},
        {"write to read-only private text", RO_PRIVATE, FOLL_WRITE, -EFAULT},
        {"forced write to read-only private text", RO_PRIVATE, FOLL_WRITE | FOLL_FORCE, 1},
        {"forced write to a read-only shared mapping", RO_SHARED | VM_MAYWRITE, FOLL_WRITE | FOLL_FORCE, -EFAULT},
        {"forced write without may-write", VM_READ | VM_MAYREAD, FOLL_WRITE | FOLL_FORCE, -EFAULT},
        {"read of an inaccessible region", VM_MAYREAD, 0, -EFAULT},
        {"forced read with may-read", VM_MAYREAD, FOLL_FORCE, 1},
        {"forced read without may-read", 0, FOLL_FORCE, -EFAULT},
        {"I/O region", RW_PRIVATE | VM_IO, 0, -EFAULT},
        {"raw-frame region", RW_PRIVATE | VM_PFNMAP, FOLL_FORCE, -EFAULT},
    };
    unsigned long addr = BASE;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        region(addr, 1, c.vm_flags);
        down_read(&mm.mmap_sem);
        // With no page array the permission check and the faults still happen but no reference is
        // taken, so there is nothing to release.
        EXPECT_EQ(get_user_pages_remote(current, &mm, addr, 1, c.gup_flags, nullptr, nullptr, nullptr), c.want);
        up_read(&mm.mmap_sem);
        // Every row gets a region of its own, with an unmapped page between neighbours.
        addr += 2 * PG;
    }
    // Only anonymous regions under FOLL_ANON.
    region(addr, 1, RW_PRIVATE, &file_ops);
    down_read(&mm.mmap_sem);
    EXPECT_EQ(__get_user_pages(current, &mm, addr, 1, FOLL_ANON, nullptr, nullptr, nullptr), -EFAULT);
    up_read(&mm.mmap_sem);
}

TEST_F(GupTest, ForcedWriteToTextWritesAPrivateCopy)
{
    // Page 0 of the text was read before (mapped read-only from the file); page 1 not yet.
    file_region(BASE, 2, RO_PRIVATE);
    // Creates the cache's pages up front, so that their addresses are known for comparison with
    // the pages the lookup returns.
    page* text0 = file_page(0);
    page* text1 = file_page(1);
    page* pages[2];
    down_read(&mm.mmap_sem);
    ASSERT_EQ(get_user_pages_remote(current, &mm, BASE, 1, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(mapped(BASE), text0);
    EXPECT_FALSE(pte_write(*entry(BASE)));
    // Taken after the read fault on page 0, so that the difference below covers the forced write
    // alone.
    unsigned long faults_before = current->minor_faults;

    ASSERT_EQ(get_user_pages_remote(current, &mm, BASE, 2, FOLL_WRITE | FOLL_FORCE, pages, nullptr, nullptr), 2);
    up_read(&mm.mmap_sem);
    // These flags come from the fault on page 1. The write to page 0 meets a present entry and is
    // settled by a copy without calling the file. The remote flag is there because the lookup went
    // through get_user_pages_remote.
    EXPECT_EQ(file.last_flags & (FAULT_FLAG_WRITE | FAULT_FLAG_REMOTE), FAULT_FLAG_WRITE | FAULT_FLAG_REMOTE);
    // Page 0: one copy-on-write fault. Page 1: the copy into the empty entry, then the
    // write-protect fault that lets the lookup take that dirty read-only copy.
    EXPECT_EQ(current->minor_faults, faults_before + 3);
    page* texts[] = {text0, text1};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_NE(pages[i], texts[i]);
        EXPECT_TRUE(PageAnon(pages[i]));
        char* copy = static_cast<char*>(page_address(pages[i]));
        EXPECT_EQ(copy[5], 'a' + i);
        // Written through the kernel's own address of the page, so the read-only user entry does
        // not stand in the way.
        copy[5] = 'T';  // the debugger's write
        EXPECT_EQ(static_cast<char*>(page_address(texts[i]))[5], 'a' + i) << "the file's page was written";
        // The copy is mapped dirty but still not writable: the region stays read-only.
        pte_t pte = *entry(BASE + i * PG);
        EXPECT_EQ(pte_page(pte), pages[i]);
        EXPECT_TRUE(pte_dirty(pte));
        EXPECT_FALSE(pte_write(pte));
        // For page 0 this also shows that the reference of the earlier read-only mapping was given
        // back when the copy took its place.
        EXPECT_EQ(page_count(texts[i]), 1) << "only the cache holds the text";
    }
    put_user_pages(pages, 2);
}

TEST_F(GupTest, PinningASharedCopyOnWritePageBreaksTheSharingFirst)
{
    vm_area_struct* v = region(BASE, 1, RW_PRIVATE);
    page* shared = map(BASE, RW_ENTRY);
    // The fork turns the parent's entry read-only as well, so both sides now map one page until
    // somebody writes.
    fork_region(v);  // a forked child maps it too
    ASSERT_FALSE(pte_write(*entry(BASE)));
    ASSERT_EQ(page_mapcount(shared), 2);

    // A lookup without a page array takes no reference and breaks nothing.
    down_read(&mm.mmap_sem);
    // Nothing is handed out here, so later writes by either side can still be sorted out by the
    // ordinary fault, and the sharing may stay.
    EXPECT_EQ(get_user_pages(BASE, 1, 0, nullptr, nullptr), 1);
    EXPECT_EQ(faults(), 0u);
    EXPECT_EQ(mapped(BASE), shared);

    page* pages[1];
    ASSERT_EQ(get_user_pages(BASE, 1, 0, pages, nullptr), 1);
    up_read(&mm.mmap_sem);
    // A pin on the shared page would go stale: the parent's next write would give the parent a
    // copy, while the holder of the pin went on looking at the child's page.
    EXPECT_NE(pages[0], shared) << "a read pin must not take the page the child still sees";
    EXPECT_EQ(pte_page(*entry(BASE)), pages[0]);
    // The entry is writable already, so a later write by the parent goes to the pinned page
    // without another copy.
    EXPECT_TRUE(pte_write(*entry(BASE)));
    EXPECT_EQ(pte_page(*entry_of(child, BASE)), shared);
    EXPECT_EQ(page_mapcount(shared), 1);
    EXPECT_EQ(page_count(shared), 1);
    put_user_pages(pages, 1);
}

// ---- follow_page ----

TEST_F(GupTest, FollowPageEntryRules)
{
    vm_area_struct* v = region(BASE, 1, RW_PRIVATE);
    // This page is put into entries by hand, with no reverse mapping or mapping reference. The
    // entry must therefore be emptied before the page is freed and before the fixture walks the
    // tables.
    page* own = alloc_page(GFP_KERNEL);
    // FOLL_COW lets a write lookup take a read-only entry when that entry is dirty. The dirty bit
    // shows that the private copy is still mapped; a clean entry could hold the original page
    // again. A special entry has no page to give, so the answer is -EEXIST for a plain lookup and
    // -EFAULT for one that needs the page.
    struct {
        const char* what;
        pte_t pte;
        unsigned flags;
        long want;  // 1: the page, 0: none, else the error
    } cases[] = {
        {"empty entry", 0, 0, 0},
        {"swap entry", swp_entry_pte(1, 77), 0, 0},
        {"read of a read-only entry", mk_pte(own, RO_ENTRY), 0, 1},
        {"write to a read-only entry", mk_pte(own, RO_ENTRY), FOLL_WRITE, 0},
        {"write to a read-only clean entry after copy-on-write", mk_pte(own, RO_ENTRY), FOLL_WRITE | FOLL_COW, 0},
        {"write to the dirty private copy", mk_pte(own, RO_ENTRY | PTE_DIRTY), FOLL_WRITE | FOLL_COW, 1},
        {"special entry", mk_pte(own, RW_ENTRY | PTE_SPECIAL), 0, -EEXIST},
        {"special entry with a reference", mk_pte(own, RW_ENTRY | PTE_SPECIAL), FOLL_GET, -EFAULT},
        {"special entry for a dump", mk_pte(own, RW_ENTRY | PTE_SPECIAL), 0 | FOLL_DUMP, -EFAULT},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        *entry(BASE) = c.pte;
        // No row that returns the page asks for FOLL_GET, so no reference has to be dropped in the
        // loop.
        page* got = follow_page(v, BASE, c.flags);
        if (c.want == 1)
            EXPECT_EQ(got, own);
        else if (c.want == 0)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_EQ(got, ERR_PTR(c.want));
    }
    // A write lookup with FOLL_TOUCH dirties the page and marks it accessed.
    *entry(BASE) = mk_pte(own, RW_ENTRY & ~PTE_DIRTY);
    // The entry was built without its dirty bit, so a dirty page afterwards is the work of the
    // lookup.
    EXPECT_EQ(follow_page(v, BASE, FOLL_WRITE | FOLL_TOUCH), own);
    EXPECT_TRUE(PageDirty(own));
    EXPECT_TRUE(PageReferenced(own));
    // Touching a special entry marks the entry itself.
    *entry(BASE) = mk_pte(own, (RW_ENTRY | PTE_SPECIAL) & ~(PTE_ACCESSED | PTE_DIRTY));
    // With no page to mark, the accessed and dirty bits have to go into the entry, and the lookup
    // still reports -EEXIST.
    EXPECT_EQ(follow_page(v, BASE, FOLL_WRITE | FOLL_TOUCH), ERR_PTR(-EEXIST));
    EXPECT_TRUE(pte_young(*entry(BASE)) && pte_dirty(*entry(BASE)));
    // The zero page stands for itself, referenced like any other.
    page* zero = pfn_to_page(zero_pfn);
    // Counted relative to the start, as the zero page holds references of its own. Its entry is
    // special too, yet it is returned where a raw frame is refused.
    int zero_refs = page_count(zero);
    *entry(BASE) = pte_mkspecial(mk_pte(zero, RO_ENTRY));
    EXPECT_EQ(follow_page(v, BASE, FOLL_GET), zero);
    EXPECT_EQ(page_count(zero), zero_refs + 1);
    put_page(zero);
    *entry(BASE) = 0;
    // The marks left by the lookups are removed before the last reference is dropped, so that the
    // page goes back to the allocator without them.
    own->flags &= ~(PG_dirty | PG_referenced | PG_active);
    put_page(own);
}

// ---- the slow path's results ----

TEST_F(GupTest, FaultErrorsMapToErrorNumbersAndAShortCountDropsThem)
{
    struct {
        const char* what;
        unsigned fault;
        unsigned gup_flags;
        long want;
    } cases[] = {
        {"out of memory", VM_FAULT_OOM, 0, -ENOMEM},
        {"bus error", VM_FAULT_SIGBUS, 0, -EFAULT},
        {"segmentation", VM_FAULT_SIGSEGV, 0, -EFAULT},
        {"poison", VM_FAULT_HWPOISON, 0, -EFAULT},
        {"poison reported", VM_FAULT_HWPOISON, FOLL_HWPOISON, -EHWPOISON},
    };
    file_region(BASE, 3, RW_PRIVATE);
    // Page 0 is present, so a lookup on it never asks the file and succeeds whatever error the
    // file is set to return.
    map(BASE, RW_ENTRY);  // an earlier private copy
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        file.result = c.fault;
        // Taken anew for every row, because the lookup that starts at page 0 reaches the file once
        // as well.
        unsigned calls = file.calls;
        page* pages[2] = {};
        down_read(&mm.mmap_sem);
        // The very first page fails, so there is no count to report and the error itself comes
        // back. It also ends the lookup: the second page is not tried.
        EXPECT_EQ(get_user_pages(BASE + PG, 2, c.gup_flags, pages, nullptr), c.want);
        EXPECT_EQ(file.calls, calls + 1) << "the fault reached the file";
        // After a page that worked, the caller sees the short count instead.
        EXPECT_EQ(get_user_pages(BASE, 2, c.gup_flags, pages, nullptr), 1);
        up_read(&mm.mmap_sem);
        // The page counted before the error is pinned and belongs to the caller, who has to
        // release it.
        put_user_pages(pages, 1);
    }
}

TEST_F(GupTest, MlockWithoutPopulateSkipsMissingPagesAndLocksPresentOnes)
{
    vm_area_struct* v = region(BASE, 4, RW_PRIVATE | VM_LOCKED | VM_LOCKONFAULT);
    page* a = map(BASE, RW_ENTRY);
    page* c = map(BASE + 2 * PG, RW_ENTRY);
    down_read(&mm.mmap_sem);
    int locked = 1;
    // The result counts the whole range, the two missing pages included, so that the caller moves
    // past the holes.
    EXPECT_EQ(populate_vma_page_range(v, BASE, BASE + 4 * PG, &locked), 4);
    up_read(&mm.mmap_sem);
    EXPECT_EQ(faults(), 0u) << "lock-on-fault maps nothing new";
    EXPECT_TRUE(pte_none(*entry(BASE + PG)));
    EXPECT_TRUE(PageMlocked(a));
    EXPECT_TRUE(PageMlocked(c));
    // Marking a page as mlocked takes the page lock for a moment, and it has to be released again.
    EXPECT_FALSE(PageLocked(a)) << "page lock left held";
}

// ---- dropping the lock inside a fault ----

TEST_F(GupTest, ARetryInTheMiddleCountsEveryPageAndTellsTheCaller)
{
    // Page 2 is the one without a private copy, so the lookup has two pages behind it and two
    // ahead when the lock is dropped.
    file_region(BASE, 5, RW_PRIVATE);
    map(BASE, RW_ENTRY);
    map(BASE + PG, RW_ENTRY);
    map(BASE + 3 * PG, RW_ENTRY);
    map(BASE + 4 * PG, RW_ENTRY);
    // The fault at the hole drops mmap_sem and asks for a retry; the retry reads the page.
    file.retry_once = true;

    page* pages[5] = {};
    int locked = 1;
    down_read(&mm.mmap_sem);
    // Pages 0 and 1 are taken in the first round, page 2 by the repeated fault, and pages 3 and 4
    // after that. The total has to join all three parts into 5.
    ASSERT_EQ(get_user_pages_locked(BASE, 5, FOLL_WRITE, pages, &locked), 5);
    // There is no up_read after this call for the same reason: locked is 0, so the lock has
    // already been released on the caller's behalf.
    EXPECT_EQ(locked, 0) << "the caller must learn that the lock was dropped";
    EXPECT_EQ(atomic_read(&mm.mmap_sem.count), 0);
    EXPECT_EQ(faults(), 2u);
    EXPECT_EQ(file.calls, 2u);
    // The second attempt is marked as tried, so it is distinguishable from a first fault.
    EXPECT_TRUE(file.last_flags & FAULT_FLAG_TRIED);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(pages[i], mapped(BASE + i * PG)) << i;
    EXPECT_EQ(static_cast<char*>(page_address(pages[2]))[0], 'c') << "the private copy of file page 2";
    put_user_pages(pages, 5);

    // The same through the variant that takes the lock itself.
    unmap(BASE + 2 * PG);
    // The unmap above dropped the private copy, so the hole is back and the file is asked again.
    file.retry_once = true;
    ASSERT_EQ(get_user_pages_unlocked(BASE, 5, pages, FOLL_WRITE), 5);
    // The file clears this flag just when a fault permits a retry, so a flag still set would mean
    // that the lock was never dropped.
    EXPECT_FALSE(file.retry_once) << "no retry was offered";
    EXPECT_EQ(atomic_read(&mm.mmap_sem.count), 0);
    EXPECT_EQ(pages[2], mapped(BASE + 2 * PG));
    put_user_pages(pages, 5);
}

// ---- releasing pins ----

TEST_F(GupTest, PutUserPagesDropsReferencesAndDirtiesOnRequest)
{
    region(BASE, 2, RW_PRIVATE);
    page* clean = map(BASE, RW_ENTRY);
    page* dirty = map(BASE + PG, RW_ENTRY);
    // One page is dirty beforehand, so the dirtying release below meets both a clean page and one
    // that needs no more marking.
    dirty->flags |= PG_dirty;
    page* pages[3];
    ASSERT_EQ(get_user_pages_fast(BASE, 2, FOLL_WRITE, pages), 2);
    ASSERT_EQ(page_count(clean), 2);
    // With false the pins are dropped and the page's dirty state is left alone.
    put_user_pages_dirty_lock(pages, 2, false);
    EXPECT_EQ(page_count(clean), 1);
    EXPECT_FALSE(PageDirty(clean));

    ASSERT_EQ(get_user_pages_fast(BASE, 2, FOLL_WRITE, pages), 2);
    // A null slot has to be passed over, with the pages around it still released.
    pages[2] = nullptr;  // a skipped slot
    put_user_pages_dirty_lock(pages, 3, true);
    EXPECT_TRUE(PageDirty(clean));
    EXPECT_TRUE(PageDirty(dirty));
    EXPECT_FALSE(PageLocked(clean));
    EXPECT_EQ(page_count(clean), 1);
    EXPECT_EQ(page_count(dirty), 1);
}

// ---- fixup_user_fault ----

TEST_F(GupTest, FixupUserFaultResults)
{
    // Three neighbouring regions: one that may be written and is backed by the file, one without
    // write permission and one without read permission.
    file_region(BASE, 1, RW_PRIVATE);
    region(BASE + PG, 1, VM_READ | VM_MAYREAD);
    region(BASE + 2 * PG, 1, VM_WRITE | VM_MAYWRITE);
    // The order of the rows matters. The first three are refused before any fault, the failing
    // faults leave the entry empty, and the major fault installs the page that the last row then
    // finds present.
    struct {
        const char* what;
        unsigned long addr;
        unsigned fault_flags;
        unsigned result;  // of the file's fault operation
        int want;
    } cases[] = {
        {"no region", BASE + 8 * PG, 0, 0, -EFAULT},
        {"write to a read-only region", BASE + PG, FAULT_FLAG_WRITE, 0, -EFAULT},
        {"read of a region without read", BASE + 2 * PG, 0, 0, -EFAULT},
        {"out of memory", BASE, FAULT_FLAG_WRITE, VM_FAULT_OOM, -ENOMEM},
        {"bus error", BASE, FAULT_FLAG_WRITE, VM_FAULT_SIGBUS, -EFAULT},
        {"poison", BASE, FAULT_FLAG_WRITE, VM_FAULT_HWPOISON_LARGE, -EFAULT},
        {"major fault", BASE, FAULT_FLAG_WRITE, VM_FAULT_MAJOR, 0},
        {"write fault on the present page", BASE, FAULT_FLAG_WRITE, 0, 0},
    };
    down_read(&mm.mmap_sem);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        file.result = c.result;
        EXPECT_EQ(fixup_user_fault(current, &mm, c.addr, c.fault_flags, nullptr), c.want);
    }
    // Out of memory, bus error, poison and the major fault. The last row finds its page mapped and
    // does not ask the file.
    EXPECT_EQ(file.calls, 4u) << "only the faults on the file region reach it";
    // The file's VM_FAULT_MAJOR makes one fault count as major, and the fault on the present page
    // is the minor one. Refused and failed rows count as neither.
    EXPECT_EQ(current->major_faults, 1u);
    EXPECT_EQ(current->minor_faults, 1u);
    EXPECT_TRUE(pte_write(*entry(BASE)));
    EXPECT_EQ(file.last_flags & FAULT_FLAG_ALLOW_RETRY, 0u) << "no retry without an unlocked flag";

    // With an unlocked flag the fault may drop the lock; it is held again on return.
    unmap(BASE);
    file.result = 0;
    file.retry_once = true;
    bool unlocked = false;
    // Called without a task, which the function has to accept.
    EXPECT_EQ(fixup_user_fault(nullptr, &mm, BASE, FAULT_FLAG_WRITE, &unlocked), 0);
    EXPECT_TRUE(unlocked);
    EXPECT_FALSE(file.retry_once);
    // The lock is taken back exactly once after the retry, so the single up_read at the end
    // balances the down_read above.
    EXPECT_EQ(atomic_read(&mm.mmap_sem.count), RWSEM_READER_BIAS) << "one reader";
    // The repeated fault no longer allows a retry, so it cannot drop the lock a second time.
    EXPECT_EQ(file.last_flags & (FAULT_FLAG_TRIED | FAULT_FLAG_ALLOW_RETRY), FAULT_FLAG_TRIED);
    EXPECT_TRUE(pte_present(*entry(BASE)));
    up_read(&mm.mmap_sem);
}

// ---- population ----

TEST_F(GupTest, PopulateFaultsInEveryPageAndBreaksCopyOnWrite)
{
    vm_area_struct* v = region(BASE, 3, RW_PRIVATE);
    page* shared = map(BASE + PG, RW_ENTRY);
    // The fork leaves the middle page present but read-only, so population has to treat a present
    // page as unfinished work too.
    fork_region(v);  // still shared with a forked child
    // Called without mmap_sem, which the function takes and releases itself. The second argument
    // is a length, not an end address.
    EXPECT_EQ(__mm_populate(BASE, 3 * PG, 0), 0);
    for (int i = 0; i < 3; i++) {
        pte_t pte = *entry(BASE + i * PG);
        EXPECT_TRUE(pte_present(pte) && pte_write(pte)) << i;
    }
    EXPECT_NE(mapped(BASE + PG), shared);
    // The child keeps the old page and the parent moves to the copy, which leaves the old page
    // with one mapping.
    EXPECT_EQ(pte_page(*entry_of(child, BASE + PG)), shared);
    EXPECT_EQ(page_mapcount(shared), 1);
    EXPECT_EQ(atomic_read(&mm.mmap_sem.count), 0);
}

TEST_F(GupTest, PopulateSkipsSpecialRegionsAndStopsAtErrorsUnlessIgnored)
{
    region(BASE, 1, RW_PRIVATE | VM_IO);
    region(BASE + PG, 1, 0);  // no access at all: not populated, an error
    region(BASE + 2 * PG, 1, RW_PRIVATE);
    // The I/O region is passed over without an error, the region without access fails, and the
    // third is therefore not reached.
    EXPECT_EQ(__mm_populate(BASE, 3 * PG, 0), -EFAULT);
    EXPECT_TRUE(pte_none(*entry(BASE + 2 * PG)));
    // With errors ignored the walk goes on past the failing region and fills the third, while the
    // first two stay empty.
    EXPECT_EQ(__mm_populate(BASE, 3 * PG, 1), 0);
    EXPECT_TRUE(pte_none(*entry(BASE)));
    EXPECT_TRUE(pte_none(*entry(BASE + PG)));
    EXPECT_TRUE(pte_present(*entry(BASE + 2 * PG)));
    EXPECT_EQ(atomic_read(&mm.mmap_sem.count), 0);
}

// ---- core dumps ----

TEST_F(GupTest, DumpPagesSkipHolesAndRawFrames)
{
    // Two pages, of which just the first gets mapped, so the same region offers a present page and
    // an untouched one.
    region(BASE, 2, RW_PRIVATE);
    region(BASE + 2 * PG, 1, RW_PRIVATE | VM_PFNMAP);
    page* present = map(BASE, RW_ENTRY);
    page* frame = map_frame(BASE + 2 * PG, RW_ENTRY);
    EXPECT_EQ(get_dump_page(BASE + PG), nullptr) << "an untouched page";
    EXPECT_EQ(faults(), 0u) << "a dump faults nothing in";
    EXPECT_TRUE(pte_none(*entry(BASE + PG)));
    // The frame is present in the table, but a raw-frame region has no page that could be handed
    // to a dump.
    EXPECT_EQ(get_dump_page(BASE + 2 * PG), nullptr);
    page* got = get_dump_page(BASE);
    EXPECT_EQ(got, present);
    // The page comes back with a reference for the caller, on top of the mapping's own, and the
    // put_page below returns it.
    EXPECT_EQ(page_count(present), 2);
    put_page(got);
    // The frame has no mapping reference, so the test clears the entry and frees the frame itself
    // before the address space is torn down.
    unmap_frame(BASE + 2 * PG, frame);
}

}  // namespace
}  // namespace varnu::guptest
