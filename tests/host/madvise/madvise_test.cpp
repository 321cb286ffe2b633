// madvise over real regions and page tables: the advice table and its lock choice, the
// range checks that must refuse bad input before anything changes, flag advices splitting and
// merging regions (with their refusals on special, file and shared regions), holes reported
// after the mapped parts were advised, and the page advices: discarding, lazy freeing,
// deactivating, hole punching and page-out.
#include "madvise_fixture.h"

#include <host_cred.h>
#include <uapi/varnu/fadvise.h>
#include <varnu/file.h>
#include <varnu/percpu-rwsem.h>
#include <varnu/super.h>
#include <varnu/stat.h>
#include <varnu/vmscan.h>

namespace varnu::madvtest {
namespace {

// ---- the advice table ----

TEST(MadviseAdvice, ValidValuesAndTheirLockFollowTheTable)
{
    struct {
        int advice;
        bool valid;
        bool write_lock;
    } cases[] = {
        {MADV_NORMAL, true, true},      {MADV_RANDOM, true, true},      {MADV_SEQUENTIAL, true, true},
        {MADV_WILLNEED, true, false},   {MADV_DONTNEED, true, false},   {5, false, true},
        {6, false, true},               {7, false, true},               {MADV_FREE, true, false},
        {MADV_REMOVE, true, false},     {MADV_DONTFORK, true, true},    {MADV_DOFORK, true, true},
        {12, false, true},              {13, false, true},              {14, false, true},
        {15, false, true},              {MADV_DONTDUMP, true, true},    {MADV_DODUMP, true, true},
        {MADV_WIPEONFORK, true, true},  {MADV_KEEPONFORK, true, true},  {MADV_COLD, true, false},
        {MADV_PAGEOUT, true, false},    {22, false, true},              {31, false, true},
        {32, false, true},              {100, false, true},             {-1, false, true},
        {int(0x80000000), false, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.advice);
        EXPECT_EQ(madvise_behavior_valid(c.advice), c.valid);
        if (c.valid)
            EXPECT_EQ(madvise_need_mmap_write(c.advice), c.write_lock);
    }
}

// The page advices run beside other readers of the region list (a fault, another read-locked
// advice): with mmap_sem held for reading they complete; a flag advice would wait.
TEST_F(MadviseTest, PageAdvicesRunWithTheLockHeldForReadingByAnother)
{
    region(BASE, 4, RW_PRIVATE);
    map(BASE, 'x');
    down_read(&mm.mmap_sem);
    for (int advice : {MADV_WILLNEED, MADV_DONTNEED, MADV_FREE, MADV_COLD, MADV_PAGEOUT})
        EXPECT_EQ(madvise(BASE, 4 * PG, advice), 0) << advice;
    EXPECT_FALSE(down_write_trylock(&mm.mmap_sem)) << "an advice left the lock held";
    up_read(&mm.mmap_sem);
    EXPECT_TRUE(down_write_trylock(&mm.mmap_sem));
    up_write(&mm.mmap_sem);
}

// ---- bad input changes nothing ----

TEST_F(MadviseTest, BadRangesAndAdvicesAreRefusedBeforeAnythingChanges)
{
    const unsigned long top = TASK_SIZE_USER - 4 * PG;  // a region ending at the address-space top
    region(BASE, 4, RW_PRIVATE);
    region(top, 4, RW_PRIVATE);
    page* low = map(BASE, 'l');
    page* high = map(top, 'h');
    struct {
        const char* what;
        unsigned long start;
        size_t len;
        int advice;
        long expect;
    } cases[] = {
        {"merging advice", BASE, PG, 12, -EINVAL},
        {"huge-page advice", BASE, PG, 14, -EINVAL},
        {"advice 15", BASE, PG, 15, -EINVAL},
        {"advice past the table", BASE, PG, 22, -EINVAL},
        {"advice 100", BASE, PG, 100, -EINVAL},
        {"negative advice", BASE, PG, -1, -EINVAL},
        {"misaligned start", BASE + 1, PG, MADV_DONTNEED, -EINVAL},
        {"misaligned start, flag advice", BASE + 0x800, PG, MADV_DONTFORK, -EINVAL},
        {"length rounding to 0", BASE, size_t(-1), MADV_DONTNEED, -EINVAL},
        {"length within a page of the top", BASE, size_t(0) - PG + 1, MADV_DONTFORK, -EINVAL},
        {"range wrapping round the top", top, size_t(0) - top + PG, MADV_DONTNEED, -EINVAL},
        {"range wrapping, flag advice", BASE, size_t(0) - BASE + 2 * PG, MADV_DONTFORK, -EINVAL},
        {"range above the address space", top, 8 * PG, MADV_DONTNEED, -ENOMEM},
        {"range above the address space, flag advice", top, 8 * PG, MADV_DONTFORK, -ENOMEM},
        {"start above the address space", TASK_SIZE_USER, PG, MADV_DONTNEED, -ENOMEM},
        {"length 0", BASE, 0, MADV_DONTNEED, 0},
        {"length 0, misaligned", BASE + 1, 0, MADV_DONTNEED, -EINVAL},
        {"length 0, bad advice", BASE, 0, 12, -EINVAL},
    };
    std::vector<span> before = regions();
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(madvise(c.start, c.len, c.advice), c.expect);
        EXPECT_EQ(regions(), before);
        EXPECT_EQ(pte_page(peek(BASE)), low);
        EXPECT_EQ(pte_page(peek(top)), high);
        EXPECT_EQ(mm.map_count, 2);
    }
}

// ---- flag advices ----

TEST_F(MadviseTest, FlagAdvicesSetAndClearTheirFlags)
{
    struct {
        int advice;
        unsigned long start_flags;
        unsigned long set;
        unsigned long cleared;
    } cases[] = {
        {MADV_NORMAL, VM_SEQREAD, 0, VM_SEQREAD | VM_RANDREAD},
        {MADV_NORMAL, VM_RANDREAD, 0, VM_SEQREAD | VM_RANDREAD},
        {MADV_RANDOM, VM_SEQREAD, VM_RANDREAD, VM_SEQREAD},
        {MADV_SEQUENTIAL, VM_RANDREAD, VM_SEQREAD, VM_RANDREAD},
        {MADV_DONTFORK, 0, VM_DONTCOPY, 0},
        {MADV_DOFORK, VM_DONTCOPY, 0, VM_DONTCOPY},
        {MADV_DONTDUMP, 0, VM_DONTDUMP, 0},
        {MADV_DODUMP, VM_DONTDUMP, 0, VM_DONTDUMP},
        {MADV_WIPEONFORK, 0, VM_WIPEONFORK, 0},
        {MADV_KEEPONFORK, VM_WIPEONFORK, 0, VM_WIPEONFORK},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.advice);
        vm_area_struct* v = region(BASE, 4, RW_PRIVATE | c.start_flags);
        EXPECT_EQ(madvise(BASE, 4 * PG, c.advice), 0);
        EXPECT_EQ(v->vm_flags, ((RW_PRIVATE | c.start_flags) & ~c.cleared) | c.set);
        EXPECT_EQ(mm.map_count, 1);
        ASSERT_EQ(sys_munmap(BASE, 4 * PG), 0);
    }
}

TEST_F(MadviseTest, FlagAdviceOnPartOfARegionSplitsItAndTheReverseMergesItBack)
{
    vm_area_struct* v = region(BASE, 8, RW_PRIVATE);
    map(BASE + 3 * PG, 'm');
    ASSERT_EQ(madvise(BASE + 2 * PG, 3 * PG, MADV_DONTFORK), 0);
    std::vector<span> split = {
        {BASE, BASE + 2 * PG, RW_PRIVATE},
        {BASE + 2 * PG, BASE + 5 * PG, RW_PRIVATE | VM_DONTCOPY},
        {BASE + 5 * PG, BASE + 8 * PG, RW_PRIVATE},
    };
    EXPECT_EQ(regions(), split);
    EXPECT_EQ(mm.map_count, 3);
    // The split regions keep the page and its file offset (anonymous: the address).
    vm_area_struct* mid = find_vma(&mm, BASE + 2 * PG);
    EXPECT_EQ(mid->vm_pgoff, (BASE + 2 * PG) >> 12);
    EXPECT_EQ(*static_cast<char*>(page_address(pte_page(peek(BASE + 3 * PG)))), 'm');

    // Advising the same flags again changes nothing; the reverse advice merges all three.
    ASSERT_EQ(madvise(BASE + 2 * PG, 3 * PG, MADV_DONTFORK), 0);
    EXPECT_EQ(regions(), split);
    ASSERT_EQ(madvise(BASE + 2 * PG, 3 * PG, MADV_DOFORK), 0);
    std::vector<span> merged = {{BASE, BASE + 8 * PG, RW_PRIVATE}};
    EXPECT_EQ(regions(), merged);
    EXPECT_EQ(mm.map_count, 1);
    (void)v;
}

TEST_F(MadviseTest, FlagAdviceAcrossAHoleChangesBothSidesAndReportsTheHole)
{
    region(BASE, 2, RW_PRIVATE);
    region(BASE + 3 * PG, 2, RW_PRIVATE);
    EXPECT_EQ(madvise(BASE, 5 * PG, MADV_DONTDUMP), -ENOMEM);
    std::vector<span> want = {
        {BASE, BASE + 2 * PG, RW_PRIVATE | VM_DONTDUMP},
        {BASE + 3 * PG, BASE + 5 * PG, RW_PRIVATE | VM_DONTDUMP},
    };
    EXPECT_EQ(regions(), want);
    // A range starting in a hole is advised from the next region on.
    EXPECT_EQ(madvise(BASE + 2 * PG, 3 * PG, MADV_DODUMP), -ENOMEM);
    EXPECT_EQ(regions()[1].flags, RW_PRIVATE);
    EXPECT_EQ(regions()[0].flags, RW_PRIVATE | VM_DONTDUMP);
    // Nothing mapped at all.
    EXPECT_EQ(madvise(BASE + 0x100000, PG, MADV_DONTDUMP), -ENOMEM);
}

TEST_F(MadviseTest, FlagAdvicesRefusedOnRegionsTheyDoNotSuit)
{
    struct {
        const char* what;
        unsigned long flags;
        const vm_operations* ops;
        int advice;
    } cases[] = {
        {"dodump on an I/O region", RW_SHARED | VM_IO | VM_DONTDUMP, &special_ops, MADV_DODUMP},
        {"dodump on a raw-frame region", RW_SHARED | VM_PFNMAP | VM_DONTDUMP, &special_ops, MADV_DODUMP},
        {"dodump on a mixed-map region", RW_SHARED | VM_MIXEDMAP | VM_DONTDUMP, &special_ops, MADV_DODUMP},
        {"dofork on an I/O region", RW_SHARED | VM_IO | VM_DONTCOPY, &special_ops, MADV_DOFORK},
        {"wipeonfork on a private file mapping", RW_PRIVATE, &file_ops, MADV_WIPEONFORK},
        {"wipeonfork on a shared file mapping", RW_SHARED, &file_ops, MADV_WIPEONFORK},
        {"wipeonfork on shared anonymous memory", RW_SHARED, nullptr, MADV_WIPEONFORK},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        vm_area_struct* v = region(BASE, 4, c.flags, c.ops);
        EXPECT_EQ(madvise(BASE + PG, PG, c.advice), -EINVAL);
        EXPECT_EQ(v->vm_flags, c.flags);
        EXPECT_EQ(mm.map_count, 1) << "the region was split before the refusal";
        ASSERT_EQ(sys_munmap(BASE, 4 * PG), 0);
    }
    // The refusal stops the loop: the region before the refused one keeps its change.
    region(BASE, 2, RW_PRIVATE);
    region(BASE + 2 * PG, 2, RW_SHARED | VM_IO, &special_ops);
    region(BASE + 4 * PG, 2, RW_PRIVATE | VM_DONTCOPY);
    EXPECT_EQ(madvise(BASE, 6 * PG, MADV_DONTFORK), 0) << "dontfork is allowed everywhere";
    EXPECT_EQ(madvise(BASE, 6 * PG, MADV_DOFORK), -EINVAL);
    EXPECT_EQ(find_vma(&mm, BASE)->vm_flags, RW_PRIVATE);
    EXPECT_EQ(find_vma(&mm, BASE + 4 * PG)->vm_flags, RW_PRIVATE | VM_DONTCOPY);
}

TEST_F(MadviseTest, SplitsAtTheMapCountLimitReportNoMemoryOtherShortagesTryAgain)
{
    region(BASE, 4, RW_PRIVATE);
    std::vector<span> before = regions();
    sysctl_max_map_count = 1;
    EXPECT_EQ(madvise(BASE + PG, PG, MADV_DONTDUMP), -ENOMEM);
    EXPECT_EQ(regions(), before);
    // At the end of the region only one split is needed, still beyond the limit.
    EXPECT_EQ(madvise(BASE + 3 * PG, PG, MADV_DONTDUMP), -ENOMEM);
    EXPECT_EQ(regions(), before);
    sysctl_max_map_count = saved_max_map_count;

    host::alloc_fail_after = 0;
    EXPECT_EQ(madvise(BASE + PG, PG, MADV_DONTDUMP), -EAGAIN);
    host::alloc_fail_after = -1;
    EXPECT_EQ(regions(), before);
    // With memory back the same request works.
    EXPECT_EQ(madvise(BASE + PG, PG, MADV_DONTDUMP), 0);
    EXPECT_EQ(mm.map_count, 3);
}

// ---- discarding ----

TEST_F(MadviseTest, DontneedZeroesAnonymousPagesAndRereadsFilePages)
{
    region(BASE, 4, RW_PRIVATE);
    region(BASE + 4 * PG, 4, RW_PRIVATE, &file_ops);
    map(BASE, 'x');
    map(BASE + PG, 'y');
    // A private file page written becomes the process's own copy.
    page* copy = touch(BASE + 5 * PG, true);
    ASSERT_NE(copy, nullptr);
    ASSERT_TRUE(PageAnon(copy));
    memset(page_address(copy), 'w', PG);
    ASSERT_EQ(byte_at(BASE + 5 * PG), 'w');
    long anon_before = long(get_mm_counter(&mm, MM_ANONPAGES));

    ASSERT_EQ(madvise(BASE + PG, 5 * PG, MADV_DONTNEED), 0);
    EXPECT_EQ(*static_cast<char*>(page_address(pte_page(peek(BASE)))), 'x') << "outside the range";
    EXPECT_TRUE(pte_none(peek(BASE + PG)));
    EXPECT_TRUE(pte_none(peek(BASE + 5 * PG)));
    EXPECT_EQ(long(get_mm_counter(&mm, MM_ANONPAGES)), anon_before - 2);
    EXPECT_EQ(byte_at(BASE + PG), 0) << "an anonymous page reads back as zeros";
    EXPECT_EQ(byte_at(BASE + 5 * PG), 'a' + 1) << "a file page reads back the file's contents";
}

TEST_F(MadviseTest, PageAdvicesRefuseLockedAndRawFrameRegions)
{
    struct {
        const char* what;
        unsigned long flags;
        const vm_operations* ops;
        int advice;
        long expect;
    } cases[] = {
        {"dontneed, locked", RW_PRIVATE | VM_LOCKED, nullptr, MADV_DONTNEED, -EINVAL},
        {"free, locked", RW_PRIVATE | VM_LOCKED, nullptr, MADV_FREE, -EINVAL},
        {"cold, locked", RW_PRIVATE | VM_LOCKED, nullptr, MADV_COLD, -EINVAL},
        {"pageout, locked", RW_PRIVATE | VM_LOCKED, nullptr, MADV_PAGEOUT, -EINVAL},
        {"remove, locked", RW_SHARED | VM_LOCKED, &file_ops, MADV_REMOVE, -EINVAL},
        {"dontneed, raw frames", RW_SHARED | VM_PFNMAP | VM_IO, &special_ops, MADV_DONTNEED, -EINVAL},
        {"cold, raw frames", RW_SHARED | VM_PFNMAP | VM_IO, &special_ops, MADV_COLD, -EINVAL},
        {"free, file mapping", RW_PRIVATE, &file_ops, MADV_FREE, -EINVAL},
        {"free, special mapping", RW_PRIVATE, &special_ops, MADV_FREE, -EINVAL},
        {"remove, private file mapping", RW_PRIVATE, &file_ops, MADV_REMOVE, -EACCES},
        {"remove, read-only shared file mapping", RO_SHARED, &file_ops, MADV_REMOVE, -EACCES},
        {"remove, anonymous", RW_PRIVATE, nullptr, MADV_REMOVE, -EINVAL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        region(BASE, 2, c.flags, c.ops);
        page* p = c.ops ? nullptr : map(BASE, 'k');
        EXPECT_EQ(madvise(BASE, 2 * PG, c.advice), c.expect);
        if (p)
            EXPECT_EQ(pte_page(peek(BASE)), p) << "the page was discarded";
        ASSERT_EQ(sys_munmap(BASE, 2 * PG), 0);
    }
}

// ---- the file operations: read-ahead and hole punch ----

// What the file's operations were asked, and whether mmap_sem was held at the time (it must
// not be: both may sleep on I/O).
struct file_call {
    int calls = 0;
    s64 offset = 0, len = 0;
    int how = 0;
    bool lock_held = false;
    long result = 0;
};
inline file_call seen;
inline mm_struct* seen_mm;

int record_fadvise(filp*, s64 offset, s64 len, int advice)
{
    seen = {seen.calls + 1, offset, len, advice, atomic_read(&seen_mm->mmap_sem.count) != 0, seen.result};
    return 0;
}
long record_fallocate(filp*, int mode, s64 offset, s64 len)
{
    seen = {seen.calls + 1, offset, len, mode, atomic_read(&seen_mm->mmap_sem.count) != 0, seen.result};
    return seen.result;
}
const file_operations recording_fops = {.fallocate = record_fallocate, .fadvise = record_fadvise};

TEST_F(MadviseTest, WillneedAndRemoveHandTheFileRangeToTheFileWithoutTheLock)
{
    // The mapping starts at file page 0x100001: the offset needs more than 32 bits' worth of
    // bytes on the way (0x100001 << 12).
    region(BASE, 4, RW_SHARED, &file_ops, 0x100001);
    region(BASE + 4 * PG, 2, RW_PRIVATE);  // advised afterwards, once the lock is back
    file.f_op = &recording_fops;
    file.f_mode |= FM_WRITE;
    sb.s_maxbytes = 0x7fffffffffffffffll;
    // The punch holds the file system's write level.
    for (percpu_rwsem& level : sb.s_writers.rw_sem)
        ASSERT_EQ(percpu_init_rwsem(&level), 0);
    seen = {};
    seen_mm = &mm;

    EXPECT_EQ(madvise(BASE + PG, 5 * PG, MADV_WILLNEED), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.offset, (s64(0x100001) + 1) * PG);
    EXPECT_EQ(seen.len, s64(3 * PG));
    EXPECT_EQ(seen.how, POSIX_FADV_WILLNEED);
    EXPECT_FALSE(seen.lock_held);

    // The punch's error is the call's; the region after it is not reached.
    seen = {0, 0, 0, 0, false, -EIO};
    EXPECT_EQ(madvise(BASE + 2 * PG, 2 * PG, MADV_REMOVE), -EIO);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.offset, (s64(0x100001) + 2) * PG);
    EXPECT_EQ(seen.len, s64(2 * PG));
    EXPECT_EQ(seen.how, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE);
    EXPECT_FALSE(seen.lock_held);
    // A hole after the punched region is still reported.
    seen.result = 0;
    EXPECT_EQ(madvise(BASE, 4 * PG, MADV_REMOVE), 0);
    EXPECT_EQ(madvise(BASE + 3 * PG, 5 * PG, MADV_REMOVE), -EINVAL) << "the anonymous region after it";
    EXPECT_EQ(seen.offset, (s64(0x100001) + 3) * PG) << "the punch before it";
    file.f_op = nullptr;
    for (percpu_rwsem& level : sb.s_writers.rw_sem)
        percpu_free_rwsem(&level);
}

// ---- lazy freeing ----

TEST_F(MadviseTest, FreeMarksCleanOldAndLazilyFreeable)
{
    region(BASE, 4, RW_PRIVATE);
    page* a = map(BASE, 'a', RW_ENTRY);
    page* b = map(BASE + PG, 'b', RW_ENTRY);
    page_flag_set(b, PG_dirty);  // written through another path: the page's own dirty bit
    // The same page mapped by a forked child too: its contents belong to both.
    page* shared = map(BASE + 2 * PG, 's', RW_ENTRY);
    page_flag_set(shared, PG_dirty);
    atomic_inc(&shared->_mapcount);
    // Contents out on swap are not wanted either: the entry goes and so does its count.
    // A page under migration is in memory and stays.
    region(BASE + 4 * PG, 2, RW_PRIVATE);
    *entry(BASE + 4 * PG) = swp_entry_pte(1, 9);
    add_mm_counter(&mm, MM_SWAPENTS, 1);
    *entry(BASE + 5 * PG) = swp_entry_pte(SWP_MIGRATION_READ, 3);

    ASSERT_EQ(madvise(BASE, 6 * PG, MADV_FREE), 0);
    EXPECT_TRUE(pte_none(peek(BASE + 4 * PG)));
    EXPECT_EQ(get_mm_counter(&mm, MM_SWAPENTS), 0u);
    EXPECT_TRUE(is_migration_pte(peek(BASE + 5 * PG)));
    *entry(BASE + 5 * PG) = 0;
    lru_add_drain();
    for (page* p : {a, b}) {
        pte_t e = peek(BASE + (p == a ? 0 : PG));
        EXPECT_FALSE(pte_dirty(e));
        EXPECT_FALSE(pte_young(e));
        EXPECT_TRUE(pte_present(e)) << "the page stays mapped until reclaim";
        EXPECT_FALSE(PageDirty(p));
        EXPECT_FALSE(PageSwapBacked(p)) << "not moved to the lazy-free list";
    }
    EXPECT_TRUE(PageDirty(shared)) << "a page mapped twice kept its dirty state";
    EXPECT_EQ(*static_cast<char*>(page_address(a)), 'a');
    atomic_dec(&shared->_mapcount);
}

TEST_F(MadviseTest, FreeOfAnEmptyClippedRangeIsInvalid)
{
    region(BASE, 2, RW_PRIVATE);
    // The advice over a hole only: the loop reports the hole.
    EXPECT_EQ(madvise(BASE + 2 * PG, PG, MADV_FREE), -ENOMEM);
    EXPECT_EQ(madvise(BASE, 2 * PG, MADV_FREE), 0) << "nothing mapped yet is fine";
}

// ---- deactivation ----

TEST_F(MadviseTest, ColdDeactivatesPagesMappedOnceAndMakesThemOld)
{
    region(BASE, 4, RW_PRIVATE);
    page* own = map(BASE, 'o');
    page* shared = map(BASE + PG, 's');
    atomic_inc(&shared->_mapcount);  // also mapped elsewhere
    SetPageReferenced(own);
    ASSERT_TRUE(PageActive(own));
    ASSERT_TRUE(pte_young(peek(BASE)));

    ASSERT_EQ(madvise(BASE, 4 * PG, MADV_COLD), 0);
    lru_add_drain();
    EXPECT_FALSE(PageActive(own));
    EXPECT_FALSE(PageReferenced(own));
    EXPECT_TRUE(PageLRU(own));
    EXPECT_FALSE(pte_young(peek(BASE)));
    EXPECT_TRUE(pte_present(peek(BASE)));
    EXPECT_TRUE(PageActive(shared)) << "a page mapped twice was deactivated";
    EXPECT_TRUE(pte_young(peek(BASE + PG)));
    atomic_dec(&shared->_mapcount);
}

// ---- page-out ----

TEST_F(MadviseTest, PageoutOfAFileTheCallerMayNotWriteLeavesItsPagesAlone)
{
    region(BASE, 2, VM_READ | VM_MAYREAD, &file_ops);
    page* p = touch(BASE);
    ASSERT_NE(p, nullptr);
    lru_add_drain();
    SetPageActive(p);
    file.ino.i_mode = S_IFREG | 0444;
    file.ino.i_uid = kuid_t{1000};
    host::cred_scope who;
    who.unprivileged();
    who.playing.uid = who.playing.euid = who.playing.fsuid = kuid_t{2000};
    ASSERT_TRUE(pte_young(peek(BASE)));

    EXPECT_EQ(madvise(BASE, 2 * PG, MADV_PAGEOUT), 0);
    EXPECT_TRUE(pte_young(peek(BASE))) << "the walk ran";
    EXPECT_TRUE(pte_present(peek(BASE)));
    EXPECT_TRUE(PageLRU(p));
    EXPECT_EQ(find_get_entry(the_mapping, 0), p);
    put_page(p);
}

TEST_F(MadviseTest, PageoutTakesPagesOffTheListsAndReclaimsWhatItCan)
{
    region(BASE, 4, RW_PRIVATE);
    page* anon = map(BASE, 'q');
    ASSERT_TRUE(pte_young(peek(BASE)));
    EXPECT_EQ(madvise(BASE, 4 * PG, MADV_PAGEOUT), 0);
    lru_add_drain();
    // No swap space: an anonymous page cannot go anywhere and comes back to the lists,
    // mapped and intact, only made old.
    EXPECT_EQ(pte_page(peek(BASE)), anon);
    EXPECT_FALSE(pte_young(peek(BASE)));
    EXPECT_TRUE(PageLRU(anon));
    EXPECT_EQ(*static_cast<char*>(page_address(anon)), 'q');
}

TEST_F(MadviseTest, PageoutReclaimsCleanFilePagesOfAFileTheCallerOwns)
{
    region(BASE, 2, VM_READ | VM_MAYREAD, &file_ops);
    page* p = touch(BASE);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(the_mapping->nr_pages, 1u);
    EXPECT_EQ(madvise(BASE, 2 * PG, MADV_PAGEOUT), 0);
    EXPECT_TRUE(pte_none(peek(BASE))) << "still mapped";
    EXPECT_EQ(the_mapping->nr_pages, 0u) << "still cached";
    // The next access reads the file again.
    EXPECT_EQ(byte_at(BASE), 'a');
}

// A lazily freed page is dropped by reclaim while it stays clean; one written again after
// the advice keeps its new contents.
TEST_F(MadviseTest, LazilyFreedPagesAreDroppedByReclaimUnlessWrittenAgain)
{
    region(BASE, 2, RW_PRIVATE);
    map(BASE, 'c');
    map(BASE + PG, 'd');
    ASSERT_EQ(madvise(BASE, 2 * PG, MADV_FREE), 0);
    lru_add_drain();
    // A store to the now clean entry faults, and the fault makes the entry dirty again.
    down_read(&mm.mmap_sem);
    ASSERT_EQ(handle_mm_fault(find_vma(&mm, BASE + PG), BASE + PG, FAULT_FLAG_WRITE), 0u);
    up_read(&mm.mmap_sem);
    ASSERT_TRUE(pte_dirty(peek(BASE + PG)));
    page* again = pte_page(peek(BASE + PG));
    memset(page_address(again), 'n', PG);

    EXPECT_EQ(madvise(BASE, 2 * PG, MADV_PAGEOUT), 0);
    lru_add_drain();
    EXPECT_TRUE(pte_none(peek(BASE))) << "the clean lazily freed page was kept";
    EXPECT_EQ(byte_at(BASE), 0);
    EXPECT_EQ(pte_page(peek(BASE + PG)), again);
    EXPECT_EQ(byte_at(BASE + PG), 'n');
}

}  // namespace
}  // namespace varnu::madvtest
