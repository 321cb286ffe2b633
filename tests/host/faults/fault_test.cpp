// Page faults over the real region tree and the real two-level page tables in the host page
// arena: the zero page, fresh anonymous pages, present entries, the error results, running out
// of memory, and the file faults through a test operations table with a small page "cache".
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <asm/pgalloc.h>
#include <host_file_record.h>
#include <host_alloc.h>
#include <host_pages.h>
#include <host_tlb.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/rmap.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/sched.h>
#include <varnu/swap.h>
#include <varnu/vmstat.h>

namespace varnu {
namespace {

constexpr unsigned long PG = 4096;
constexpr unsigned long ANON = 0x10000000;  // start of the anonymous test region

long rss(const mm_struct& mm, int member) { return mm.rss_stat[member].counter; }

// The file behind the file regions: page i of the file is pages[i] (or none), each holding
// the cache's reference and its index as contents.
struct test_file {
    // The pages' mapping: no owner, no operations (dirtying a page only marks it).
    address_space mapping{.a_ops = &empty_aops};
    std::vector<page*> pages;
    int faults = 0, map_pages_calls = 0, mkwrites = 0;
    unsigned mkwrite_flags = 0;
    vm_fault_t fault_result = 0;  // returned by the fault operation instead of a page when set
    bool fault_forgets_page = false;
};
test_file* tf;

vm_fault_t test_fault(vm_fault* vmf)
{
    tf->faults++;
    if (tf->fault_result)
        return tf->fault_result;
    if (tf->fault_forgets_page)
        return 0;
    if (vmf->pgoff >= tf->pages.size() || !tf->pages[vmf->pgoff])
        return VM_FAULT_SIGBUS;
    vmf->page = tf->pages[vmf->pgoff];
    get_page(vmf->page);
    return 0;
}

// As the page cache does: every cached page of the range, through alloc_set_pte.
void test_map_pages(vm_fault* vmf, unsigned long first, unsigned long last)
{
    tf->map_pages_calls++;
    unsigned long start_addr = vmf->address;
    unsigned long start_pgoff = first;
    for (unsigned long i = first; i <= last; i++) {
        if (i >= tf->pages.size() || !tf->pages[i])
            continue;
        vmf->address = start_addr + ((i - start_pgoff) << 12);
        if (vmf->pte)
            vmf->pte = pte_offset_kernel(vmf->pmd, vmf->address);
        get_page(tf->pages[i]);
        if (alloc_set_pte(vmf, nullptr, tf->pages[i]))
            put_page(tf->pages[i]);
    }
}

vm_fault_t test_mkwrite(vm_fault* vmf)
{
    tf->mkwrites++;
    tf->mkwrite_flags = vmf->flags;
    return 0;
}

const vm_operations file_ops = {.fault = test_fault, .map_pages = test_map_pages};
const vm_operations file_ops_no_around = {.fault = test_fault};
const vm_operations file_ops_mkwrite = {.fault = test_fault, .page_mkwrite = test_mkwrite};
const vm_operations no_fault_ops = {};

class FaultTest : public ::testing::Test {
protected:
    mm_struct mm = {};
    test_file file;
    // The regions' open file. Its inode keeps no change times, so a write fault has none to
    // stamp.
    host::held_file file_words;
    task_struct* tsk = current;

    void SetUp() override
    {
        host::alloc_fail_after = -1;
        host::pages_boot(host::ARENA_PAGES, true);
        page_table_caches_init();
        vma_records_cache_init();
        anon_vma_init();
        zero_page_init();
        mm = mm_struct{};
        mm.mm_rb = RB_ROOT;
        mm.pgd = pgd_alloc(&mm);
        ASSERT_NE(mm.pgd, nullptr);
        init_rwsem(&mm.mmap_sem);
        tf = &file;
        fault_around_bytes = 65536;
        host::tlb_log_reset();
        tsk->in_user_fault = 0;
    }

    void TearDown() override
    {
        host::alloc_fail_after = -1;
        lru_add_drain();
        for (unsigned i = 0; i < USER_PTRS_PER_PGD; i++) {
            if (!pgd_present(mm.pgd[i]))
                continue;
            pte_t* table = pmd_page_vaddr(mm.pgd[i]);
            for (unsigned j = 0; j < PTRS_PER_PTE; j++) {
                pte_t e = table[j];
                if (!pte_present(e) || pte_special(e))
                    continue;
                page* p = pte_page(e);
                atomic_set(&p->_mapcount, -1);
                if (PageAnon(p))
                    p->mapping = nullptr;
                put_page(p);
            }
            pte_free(&mm, table);
            mm.pgd[i] = 0;
        }
        for (page* p : file.pages)
            if (p) {
                p->mapping = nullptr;
                p->flags &= ~(PG_dirty | PG_uptodate);
                put_page(p);
            }
        for (vm_area_struct* r = mm.mmap; r; r = r->vm_next) {
            unlink_anon_vmas(r);
            unlink_file_vma(r);
        }
        vm_area_struct* v = mm.mmap;
        while (v)
            v = remove_vma(v);
        pgd_free(&mm, mm.pgd);
    }

    vm_area_struct* region(unsigned long start, unsigned long end, unsigned long flags,
                           const vm_operations* ops = nullptr, unsigned long pgoff = 0)
    {
        vm_area_struct* v = vma_alloc_for_mm(&mm);
        v->vm_start = start;
        v->vm_end = end;
        v->vm_flags = flags;
        v->vm_ops = ops;
        v->vm_pgoff = ops ? pgoff : start >> 12;
        file_words.ino.i_flags = S_NOCMTIME;
        v->vm_file = ops ? static_cast<filp*>(&file_words) : nullptr;
        vma_set_page_prot(v);
        EXPECT_EQ(insert_vm_struct(&mm, v), 0);
        return v;
    }

    // The entry for addr, or 0 when there is no table.
    pte_t entry(unsigned long addr)
    {
        pgd_t e = *pgd_offset(&mm, addr);
        return pgd_present(e) ? pmd_page_vaddr(e)[pte_index(addr)] : 0;
    }
    pte_t* slot(unsigned long addr) { return pmd_page_vaddr(*pgd_offset(&mm, addr)) + pte_index(addr); }

    // A fault at addr as the architecture's entry makes it, found through the region tree.
    vm_fault_t fault(unsigned long addr, unsigned flags)
    {
        vm_area_struct* vma = find_vma(&mm, addr);
        EXPECT_TRUE(vma && vma->vm_start <= addr) << std::hex << addr;
        return handle_mm_fault(vma, addr, flags);
    }

    // File pages 0..n-1, each filled with its index.
    void fill_file(unsigned n)
    {
        for (unsigned i = 0; i < n; i++) {
            page* p = alloc_page(GFP_KERNEL);
            ASSERT_NE(p, nullptr);
            memset(page_address(p), 'A' + i % 26, PG);
            p->mapping = &file.mapping;
            p->index = i;
            page_flag_set(p, PG_uptodate);
            file.pages.push_back(p);
        }
    }
};

TEST_F(FaultTest, ReadOfUntouchedAnonymousMemoryMapsTheZeroPage)
{
    region(ANON, ANON + 16 * PG, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
    unsigned long events = vm_event_states.event[PGFAULT];
    long live = host::pages_live();

    EXPECT_EQ(fault(ANON + 3 * PG + 5, FAULT_FLAG_USER), 0u);
    pte_t e = entry(ANON + 3 * PG);
    EXPECT_EQ(pte_pfn(e), zero_pfn);
    EXPECT_TRUE(pte_present(e) && pte_special(e) && pte_user(e));
    EXPECT_FALSE(pte_write(e)) << "the zero page is shared by everyone";
    EXPECT_EQ(rss(mm, MM_ANONPAGES), 0);
    EXPECT_EQ(mm.pgtables_bytes.counter, 4096);
    EXPECT_EQ(host::pages_live(), live + 1) << "only the page table is allocated";
    EXPECT_EQ(vm_event_states.event[PGFAULT], events + 1);
    EXPECT_EQ(entry(ANON + 2 * PG), 0u);
    EXPECT_EQ(entry(ANON + 4 * PG), 0u);
    EXPECT_FALSE(tsk->in_user_fault);
}

TEST_F(FaultTest, WriteMapsAFreshZeroedPrivatePage)
{
    struct {
        unsigned long flags;
        bool writable;
    } cases[] = {
        {VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE, true},
        {VM_READ | VM_MAYREAD, false},  // get_user_pages may force a write to such a region
    };
    unsigned long addr = ANON;
    for (const auto& c : cases) {
        // Leave garbage in a free page so that a missing clear shows.
        page* dirty = alloc_page(GFP_HIGHUSER_MOVABLE);
        memset(page_address(dirty), 0x5a, PG);
        __free_page(dirty);

        region(addr, addr + 4 * PG, c.flags);
        long anon = rss(mm, MM_ANONPAGES);
        EXPECT_EQ(fault(addr + PG, FAULT_FLAG_WRITE | FAULT_FLAG_USER), 0u);
        pte_t e = entry(addr + PG);
        ASSERT_TRUE(pte_present(e));
        EXPECT_NE(pte_pfn(e), zero_pfn);
        EXPECT_FALSE(pte_special(e));
        EXPECT_EQ(pte_write(e), c.writable);
        EXPECT_EQ(pte_dirty(e), c.writable);
        page* p = pte_page(e);
        const unsigned char* bytes = static_cast<const unsigned char*>(page_address(p));
        for (unsigned long i = 0; i < PG; i++)
            ASSERT_EQ(bytes[i], 0) << "byte " << i;
        EXPECT_EQ(rss(mm, MM_ANONPAGES), anon + 1);
        EXPECT_TRUE(PageAnon(p));
        EXPECT_EQ(page_mapcount(p), 1);
        lru_add_drain();
        EXPECT_TRUE(PageLRU(p) && PageActive(p));
        EXPECT_EQ(page_count(p), 1) << "the mapping's reference, once the LRU vector drained";
        addr += 16 * PG;
    }
}

// A write after the first one in a region (its anon_vma made, its table present) maps the
// same kind of page as the first: zeroed, counted, reverse mapped, on the active list (the
// unevictable one in a locked region) once the add vector drains, with only the mapping's
// reference; the fault's event counted once. Without a page nothing is left behind.
TEST_F(FaultTest, LaterWritesMapTheSamePagesAsTheFirst)
{
    struct {
        unsigned long flags;
        bool unevictable;
    } cases[] = {
        {VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE, false},
        {VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_LOCKED, true},
    };
    unsigned long addr = ANON;
    for (const auto& c : cases) {
        vm_area_struct* v = region(addr, addr + 4 * PG, c.flags);
        ASSERT_EQ(fault(addr, FAULT_FLAG_WRITE | FAULT_FLAG_USER), 0u);
        ASSERT_NE(v->anon_vma, nullptr);
        page* dirty = alloc_page(GFP_HIGHUSER_MOVABLE);
        memset(page_address(dirty), 0x5a, PG);
        __free_page(dirty);

        long anon = rss(mm, MM_ANONPAGES);
        unsigned long events = vm_event_states.event[PGFAULT];
        EXPECT_EQ(fault(addr + 2 * PG + 7, FAULT_FLAG_WRITE | FAULT_FLAG_USER), 0u);
        EXPECT_EQ(vm_event_states.event[PGFAULT], events + 1);
        EXPECT_FALSE(tsk->in_user_fault);
        pte_t e = entry(addr + 2 * PG);
        ASSERT_TRUE(pte_present(e));
        EXPECT_TRUE(pte_write(e) && pte_dirty(e));
        page* p = pte_page(e);
        const unsigned char* bytes = static_cast<const unsigned char*>(page_address(p));
        for (unsigned long i = 0; i < PG; i++)
            ASSERT_EQ(bytes[i], 0) << "byte " << i;
        EXPECT_EQ(rss(mm, MM_ANONPAGES), anon + 1);
        EXPECT_TRUE(PageAnon(p) && PageSwapBacked(p) && PageUptodate(p));
        EXPECT_EQ(page_mapcount(p), 1);
        lru_add_drain();
        EXPECT_TRUE(PageLRU(p));
        EXPECT_EQ(PageUnevictable(p), c.unevictable);
        EXPECT_EQ(PageActive(p), !c.unevictable);
        EXPECT_EQ(page_count(p), 1) << "the mapping's reference, once the LRU vector drained";
        EXPECT_TRUE(spin_trylock(&mm.page_table_lock)) << "lock released";
        spin_unlock(&mm.page_table_lock);

        long live = host::pages_live();
        host::alloc_fail_after = 0;
        EXPECT_EQ(fault(addr + 3 * PG, FAULT_FLAG_WRITE), VM_FAULT_OOM);
        host::alloc_fail_after = -1;
        EXPECT_EQ(entry(addr + 3 * PG), 0u);
        EXPECT_EQ(host::pages_live(), live);
        EXPECT_EQ(rss(mm, MM_ANONPAGES), anon + 1);
        addr += 16 * PG;
    }
}

TEST_F(FaultTest, PresentEntryOnlyGainsAccessBits)
{
    region(ANON, ANON + 4 * PG, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
    ASSERT_EQ(fault(ANON, FAULT_FLAG_WRITE), 0u);
    pte_t* s = slot(ANON);
    unsigned long pfn = pte_pfn(*s);
    long live = host::pages_live();

    *s = pte_mkold(pte_mkclean(*s));
    EXPECT_EQ(fault(ANON, 0), 0u);
    EXPECT_TRUE(pte_young(*s));
    EXPECT_FALSE(pte_dirty(*s)) << "a read does not dirty";
    EXPECT_EQ(fault(ANON, FAULT_FLAG_WRITE), 0u);
    EXPECT_TRUE(pte_dirty(*s));
    EXPECT_EQ(pte_pfn(*s), pfn);
    EXPECT_EQ(host::pages_live(), live);
    EXPECT_EQ(rss(mm, MM_ANONPAGES), 1);

    // Nothing to widen on a write: the TLB's stale view is flushed.
    host::tlb_log_reset();
    EXPECT_EQ(fault(ANON, FAULT_FLAG_WRITE), 0u);
    ASSERT_EQ(host::tlb_log.count, 1u);
    EXPECT_EQ(host::tlb_log.events[0].op, host::tlb_op::page);
    EXPECT_EQ(host::tlb_log.events[0].start, ANON);
    EXPECT_TRUE(spin_trylock(&mm.page_table_lock)) << "lock released";
    spin_unlock(&mm.page_table_lock);
}

TEST_F(FaultTest, ErrorResults)
{
    region(ANON, ANON + 4 * PG, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
    region(0x20000000, 0x20004000, VM_READ | VM_WRITE | VM_SHARED | VM_MAYSHARE | VM_MAYREAD | VM_MAYWRITE);
    region(0x30000000, 0x30004000, VM_READ, &no_fault_ops);

    // Shared anonymous memory without a backing file: nothing is allocated.
    EXPECT_EQ(fault(0x20000000, FAULT_FLAG_WRITE), VM_FAULT_SIGBUS);
    EXPECT_EQ(entry(0x20000000), 0u);
    EXPECT_EQ(mm.pgtables_bytes.counter, 0);

    // A region whose owner provides no fault operation: SIGBUS on an empty entry or table.
    EXPECT_EQ(fault(0x30000000, 0), VM_FAULT_SIGBUS);
    ASSERT_EQ(fault(ANON, FAULT_FLAG_WRITE), 0u);
    pmd_t* pmd = pgd_offset(&mm, 0x30000000);
    ASSERT_EQ(__pte_alloc(&mm, pmd), 0);
    EXPECT_EQ(fault(0x30001000, 0), VM_FAULT_SIGBUS);
    EXPECT_EQ(entry(0x30001000), 0u);

    // The OOM reaper is tearing the address space down: nothing new is installed, and the
    // page allocated for it goes back.
    mm.flags |= 1ul << MMF_UNSTABLE;
    long live = host::pages_live();
    EXPECT_EQ(fault(ANON + 3 * PG, FAULT_FLAG_WRITE), VM_FAULT_SIGBUS);
    EXPECT_EQ(fault(ANON + 3 * PG, 0), VM_FAULT_SIGBUS);
    EXPECT_EQ(entry(ANON + 3 * PG), 0u);
    EXPECT_EQ(host::pages_live(), live);
    EXPECT_EQ(rss(mm, MM_ANONPAGES), 1);
}

TEST_F(FaultTest, OutOfMemoryReleasesEverythingAndLeavesTheEntryEmpty)
{
    region(ANON, ANON + 4 * PG, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
    fill_file(4);
    region(0x30000000, 0x30004000, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE, &file_ops_no_around);
    long live = host::pages_live();

    // No page for the table.
    host::alloc_fail_after = 0;
    EXPECT_EQ(fault(ANON, 0), VM_FAULT_OOM);
    EXPECT_EQ(fault(0x30000000, 0), VM_FAULT_OOM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(mm.pgtables_bytes.counter, 0);
    EXPECT_EQ(host::pages_live(), live);

    // A table but no page.
    ASSERT_EQ(fault(ANON, 0), 0u);
    ASSERT_EQ(fault(0x30000000, 0), 0u);
    live = host::pages_live();
    host::alloc_fail_after = 0;
    EXPECT_EQ(fault(ANON + PG, FAULT_FLAG_WRITE), VM_FAULT_OOM);
    EXPECT_EQ(fault(0x30001000, FAULT_FLAG_WRITE), VM_FAULT_OOM);  // no private copy
    host::alloc_fail_after = -1;
    EXPECT_EQ(entry(ANON + PG), 0u);
    EXPECT_EQ(entry(0x30001000), 0u);
    EXPECT_EQ(host::pages_live(), live);
    EXPECT_EQ(page_count(file.pages[1]), 1);
}

TEST_F(FaultTest, ReadFaultOfAFilePageMapsItReadOnly)
{
    fill_file(8);
    region(0x30000000, 0x30008000, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE, &file_ops_no_around, 0);
    long live = host::pages_live();
    EXPECT_EQ(fault(0x30003000, 0), 0u);
    pte_t e = entry(0x30003000);
    EXPECT_EQ(pte_page(e), file.pages[3]);
    EXPECT_FALSE(pte_write(e)) << "a private mapping is copied on write";
    EXPECT_EQ(rss(mm, MM_FILEPAGES), 1);
    EXPECT_EQ(page_count(file.pages[3]), 2) << "the mapping keeps the fault's reference";
    EXPECT_FALSE(PageLocked(file.pages[3]));
    EXPECT_EQ(host::pages_live(), live + 1) << "the table, nothing else";
    EXPECT_EQ(file.faults, 1);

    // The owner's errors pass through, and the table preallocated for them goes back.
    file.fault_result = VM_FAULT_SIGBUS;
    EXPECT_EQ(fault(0x30002000, 0), VM_FAULT_SIGBUS);
    file.fault_result = 0;
    region(0x30800000, 0x30801000, VM_READ, &file_ops_no_around, 5);
    live = host::pages_live();
    file.fault_result = VM_FAULT_OOM;
    EXPECT_EQ(fault(0x30800000, 0), VM_FAULT_OOM);
    EXPECT_EQ(host::pages_live(), live);
    // An owner that claims success without a page gets a bus error, not a null page.
    file.fault_result = 0;
    file.fault_forgets_page = true;
    EXPECT_EQ(fault(0x30800000, 0), VM_FAULT_SIGBUS);
    EXPECT_EQ(host::pages_live(), live);
}

TEST_F(FaultTest, FaultAroundMapsTheAlignedWindowClippedToTheRegion)
{
    fill_file(40);
    // The region starts 3 pages into a 64 KiB window and ends 20 pages later.
    unsigned long start = 0x30003000;
    region(start, start + 20 * PG, VM_READ | VM_MAYREAD, &file_ops, 0);
    EXPECT_EQ(fault(start + 5 * PG, 0), VM_FAULT_NOPAGE);
    EXPECT_EQ(file.faults, 0) << "the faulting page came from the cache";
    EXPECT_EQ(file.map_pages_calls, 1);
    // N pages from the clipped start of the window.
    for (unsigned long a = 0x30000000; a < 0x30020000; a += PG) {
        bool in_window = a >= start && a < start + 16 * PG;
        EXPECT_EQ(entry(a) != 0, in_window) << std::hex << a;
        if (in_window)
            EXPECT_EQ(pte_page(entry(a)), file.pages[(a - start) / PG]);
    }
    EXPECT_EQ(rss(mm, MM_FILEPAGES), 16);

    // A hole in the cache at the faulting page: neighbours mapped, the page read.
    file.map_pages_calls = 0;
    file.pages[17]->mapping = nullptr;
    put_page(file.pages[17]);
    file.pages[17] = nullptr;
    EXPECT_EQ(fault(start + 17 * PG, 0), VM_FAULT_SIGBUS);  // the test cache has no page 17
    EXPECT_EQ(file.map_pages_calls, 1);
    EXPECT_EQ(file.faults, 1);
    EXPECT_NE(entry(start + 16 * PG), 0u);
    EXPECT_NE(entry(start + 19 * PG), 0u);

    // 4096 bytes: no fault-around.
    file.map_pages_calls = 0;
    ASSERT_EQ(fault_around_bytes_set(4096), 0);
    region(0x30400000, 0x30410000, VM_READ | VM_MAYREAD, &file_ops, 30);
    EXPECT_EQ(fault(0x30401000, 0), 0u);
    EXPECT_EQ(file.map_pages_calls, 0);
    EXPECT_EQ(entry(0x30400000), 0u);
}

TEST_F(FaultTest, PrivateWriteFaultCopiesTheFilePage)
{
    fill_file(4);
    region(0x30000000, 0x30004000, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE, &file_ops, 0);
    EXPECT_EQ(fault(0x30002000, FAULT_FLAG_WRITE), 0u);
    pte_t e = entry(0x30002000);
    page* copy = pte_page(e);
    EXPECT_NE(copy, file.pages[2]);
    EXPECT_TRUE(pte_write(e) && pte_dirty(e));
    EXPECT_EQ(memcmp(page_address(copy), page_address(file.pages[2]), PG), 0);
    static_cast<char*>(page_address(copy))[0] = 'z';
    EXPECT_EQ(static_cast<char*>(page_address(file.pages[2]))[0], 'C') << "the file page is untouched";
    EXPECT_EQ(rss(mm, MM_ANONPAGES), 1);
    EXPECT_EQ(rss(mm, MM_FILEPAGES), 0);
    EXPECT_TRUE(PageAnon(copy));
    EXPECT_EQ(page_count(file.pages[2]), 1) << "the file page's fault reference is dropped";
    EXPECT_FALSE(PageLocked(file.pages[2]));
}

TEST_F(FaultTest, SharedWriteFaultAsksTheOwnerAndDirtiesThePage)
{
    fill_file(4);
    unsigned long flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;
    region(0x30000000, 0x30004000, flags, &file_ops_mkwrite, 0);
    EXPECT_EQ(fault(0x30001000, FAULT_FLAG_WRITE | FAULT_FLAG_USER), 0u);
    EXPECT_EQ(file.mkwrites, 1);
    EXPECT_EQ(file.mkwrite_flags, FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE);
    pte_t e = entry(0x30001000);
    EXPECT_EQ(pte_page(e), file.pages[1]);
    EXPECT_TRUE(pte_write(e) && pte_dirty(e));
    EXPECT_TRUE(PageDirty(file.pages[1]));
    EXPECT_FALSE(PageLocked(file.pages[1]));
    EXPECT_EQ(rss(mm, MM_FILEPAGES), 1);

    // With retry allowed the mmap lock is dropped to throttle, and the caller told so.
    down_read(&mm.mmap_sem);
    EXPECT_EQ(fault(0x30002000, FAULT_FLAG_WRITE | FAULT_FLAG_ALLOW_RETRY) & VM_FAULT_RETRY, VM_FAULT_RETRY);
    EXPECT_EQ(mm.mmap_sem.count.counter, 0) << "the mmap lock was released";
    EXPECT_NE(entry(0x30002000), 0u);
}

TEST(FaultAroundBytes, Writes)
{
    struct {
        u64 value;
        int result;
        unsigned long stored;
    } cases[] = {
        {0, 0, 4096},
        {4096, 0, 4096},
        {8191, 0, 4096},
        {8192, 0, 8192},
        {65536 + 1, 0, 65536},
        {4194304, 0, 4194304},
        {4194304 + 4095, 0, 4194304},
        {4194304 + 4096, -EINVAL, 0},
        {~0ull, -EINVAL, 0},
    };
    for (const auto& c : cases) {
        fault_around_bytes = 12345;
        EXPECT_EQ(fault_around_bytes_set(c.value), c.result) << c.value;
        EXPECT_EQ(fault_around_bytes, c.result ? 12345ul : c.stored) << c.value;
    }
    fault_around_bytes = 65536;
}

}  // namespace
}  // namespace varnu
