// Write-protect faults and swap entries over the real region tree, page tables, reverse map
// and page arena: copy-on-write after fork and the reuse by the last mapper, the zero page,
// private and shared file pages, raw frames, running out of memory, and swap and migration
// entries without any swap area.
#include "../mm/zap_fixture.h"

#include <vector>

#include <host_file_record.h>
#include <host_uaccess.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/swap.h>
#include <varnu/vmstat.h>

namespace varnu::zaptest {
namespace {

constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long SHARED_RW = RW | VM_SHARED | VM_MAYSHARE;
constexpr unsigned long A = 0x10000000;
constexpr unsigned long F = 0x30000000;

// The file behind the file regions: page i is pages[i], holding the cache's reference.
struct test_file {
    // The pages' mapping: no owner, no operations (dirtying a page only marks it).
    address_space mapping_word{.a_ops = &empty_aops};
    std::vector<page*> pages;
    int mkwrites = 0, pfn_mkwrites = 0;
    unsigned mkwrite_flags = 0;
    vm_fault_t mkwrite_result = 0;
    bool mkwrite_truncates = false;
};
test_file* tf;

vm_fault_t test_fault(vm_fault* vmf)
{
    if (vmf->pgoff >= tf->pages.size())
        return VM_FAULT_SIGBUS;
    vmf->page = tf->pages[vmf->pgoff];
    get_page(vmf->page);
    return 0;
}
vm_fault_t test_mkwrite(vm_fault* vmf)
{
    tf->mkwrites++;
    tf->mkwrite_flags = vmf->flags;
    if (tf->mkwrite_truncates)
        vmf->page->mapping = nullptr;
    return tf->mkwrite_result;
}
vm_fault_t test_pfn_mkwrite(vm_fault* vmf)
{
    tf->pfn_mkwrites++;
    tf->mkwrite_flags = vmf->flags;
    return tf->mkwrite_result;
}
const vm_operations file_ops = {.fault = test_fault};
const vm_operations file_ops_mkwrite = {.fault = test_fault, .page_mkwrite = test_mkwrite};
const vm_operations pfn_ops = {.pfn_mkwrite = test_pfn_mkwrite};

class WpTest : public ZapTest {
protected:
    test_file file;
    // The regions' open file. Its inode keeps no change times, so a write fault has none to
    // stamp.
    host::held_file file_words;

    void SetUp() override
    {
        ZapTest::SetUp();
        zero_page_init();
        tf = &file;
        baseline_pages = host::pages_live();
    }
    // After the base teardown has unmapped everything.
    ~WpTest() override
    {
        for (page* p : file.pages) {
            p->mapping = nullptr;
            p->flags &= ~(PG_dirty | PG_uptodate);
            put_page(p);
        }
        host::user_unreadable = nullptr;
        host::user_unreadable_len = 0;
    }

    vm_fault_t fault(mm_struct& m, unsigned long addr, unsigned flags)
    {
        vm_area_struct* v = find_vma(&m, addr);
        EXPECT_TRUE(v && v->vm_start <= addr);
        vm_fault_t ret = handle_mm_fault(v, addr, flags);
        EXPECT_TRUE(spin_trylock(&m.page_table_lock)) << "page-table lock released";
        spin_unlock(&m.page_table_lock);
        return ret;
    }
    vm_fault_t write(mm_struct& m, unsigned long addr) { return fault(m, addr, FAULT_FLAG_WRITE | FAULT_FLAG_USER); }
    pte_t pte_of(mm_struct& m, unsigned long addr)
    {
        pte_t* p = entry_of(m, addr, false);
        return p ? *p : 0;
    }

    // A file region with its protection chosen as mmap would (shared writable regions with
    // page_mkwrite start read-only).
    vm_area_struct* file_region(unsigned long start, unsigned long end, unsigned long flags, const vm_operations* ops)
    {
        vm_area_struct* v = vma_alloc_for_mm(&mm);
        v->vm_start = start;
        v->vm_end = end;
        v->vm_flags = flags;
        v->vm_ops = ops;
        v->vm_pgoff = 0;
        file_words.ino.i_flags = S_NOCMTIME;
        v->vm_file = static_cast<filp*>(&file_words);
        vma_set_page_prot(v);
        EXPECT_EQ(insert_vm_struct(&mm, v), 0);
        vm_stat_account(&mm, flags, long((end - start) / PG));
        return v;
    }
    void fill_file(unsigned n)
    {
        for (unsigned i = 0; i < n; i++) {
            page* p = alloc_page(GFP_KERNEL);
            ASSERT_NE(p, nullptr);
            memset(page_address(p), 'a' + i, PG);
            p->mapping = reinterpret_cast<address_space*>(&file.mapping_word);
            p->index = i;
            page_flag_set(p, PG_uptodate);
            file.pages.push_back(p);
        }
    }
    // A child of mm sharing v's pages read-only, as fork leaves them.
    vm_area_struct* fork_region(vm_area_struct* v)
    {
        vm_area_struct* cv = add(child, v->vm_start, v->vm_end, v->vm_flags, false);
        EXPECT_EQ(anon_vma_fork(cv, v), 0);
        EXPECT_EQ(copy_page_range(&child, &mm, v), 0);
        return cv;
    }
};

TEST_F(WpTest, AfterForkTheWriterCopiesAndTheLastMapperReusesInPlace)
{
    vm_area_struct* v = add(A, A + 4 * PG, RW);
    ASSERT_EQ(write(mm, A + PG), 0u);
    page* orig = pte_page(pte_of(mm, A + PG));
    memset(page_address(orig), 'x', PG);
    vm_area_struct* cv = fork_region(v);
    ASSERT_FALSE(pte_write(pte_of(mm, A + PG)));
    ASSERT_EQ(page_mapcount(orig), 2);
    long anon_mapped = long(global_node_page_state(NR_ANON_MAPPED));
    long pages = pages_now();
    host::tlb_log_reset();

    // The parent writes: a copy for it, the child keeps the original.
    EXPECT_EQ(write(mm, A + PG + 8), VM_FAULT_WRITE);
    pte_t pe = pte_of(mm, A + PG);
    page* copy = pte_page(pe);
    ASSERT_NE(copy, orig);
    EXPECT_TRUE(pte_write(pe) && pte_dirty(pe) && pte_young(pe));
    EXPECT_EQ(memcmp(page_address(copy), page_address(orig), PG), 0);
    EXPECT_EQ(pte_page(pte_of(child, A + PG)), orig);
    EXPECT_FALSE(pte_write(pte_of(child, A + PG)));
    EXPECT_EQ(page_mapcount(orig), 1);
    EXPECT_EQ(page_mapcount(copy), 1);
    EXPECT_TRUE(PageAnon(copy));
    EXPECT_EQ(page_anon_vma(copy), v->anon_vma);
    EXPECT_EQ(rss(mm, MM_ANONPAGES), 1);
    EXPECT_EQ(rss(child, MM_ANONPAGES), 1);
    EXPECT_EQ(long(global_node_page_state(NR_ANON_MAPPED)), anon_mapped + 1);
    EXPECT_EQ(pages_now(), pages + 1);
    bool flushed = false;
    for (unsigned i = 0; i < host::tlb_log.count; i++)
        flushed |= host::tlb_log.events[i].op == host::tlb_op::page && host::tlb_log.events[i].start == A + PG;
    EXPECT_TRUE(flushed) << "the old read-only entry is flushed before the copy is mapped";
    lru_add_drain();
    EXPECT_EQ(page_count(orig), 1) << "the parent's reference to the original is gone";
    EXPECT_EQ(page_count(copy), 1);

    // The child is now the only mapper: the page is reused in place and moves to the
    // child's own anon_vma.
    ASSERT_NE(cv->anon_vma, v->anon_vma);
    EXPECT_EQ(page_anon_vma(orig), v->anon_vma);
    EXPECT_EQ(write(child, A + PG), VM_FAULT_WRITE);
    pte_t ce = pte_of(child, A + PG);
    EXPECT_EQ(pte_page(ce), orig);
    EXPECT_TRUE(pte_write(ce) && pte_dirty(ce));
    EXPECT_EQ(page_anon_vma(orig), cv->anon_vma);
    EXPECT_EQ(pages_now(), pages + 1) << "no page for a reuse";
    EXPECT_EQ(rss(child, MM_ANONPAGES), 1);
    EXPECT_EQ(long(global_node_page_state(NR_ANON_MAPPED)), anon_mapped + 1);
}

TEST_F(WpTest, AWriteToTheZeroPageMapsAFreshZeroedPage)
{
    struct {
        unsigned long flags;
        bool writable;
    } cases[] = {
        {RW, true},
        {VM_READ | VM_MAYREAD | VM_MAYWRITE, false},  // a forced write of get_user_pages
    };
    unsigned long addr = A;
    for (const auto& c : cases) {
        add(addr, addr + 4 * PG, c.flags);
        ASSERT_EQ(fault(mm, addr, 0), 0u);
        ASSERT_EQ(pte_pfn(pte_of(mm, addr)), zero_pfn);
        // Garbage in a free page shows a missing clear.
        page* junk = alloc_page(GFP_HIGHUSER_MOVABLE);
        memset(page_address(junk), 0x5a, PG);
        __free_page(junk);
        long anon = rss(mm, MM_ANONPAGES);

        EXPECT_EQ(write(mm, addr), VM_FAULT_WRITE);
        pte_t e = pte_of(mm, addr);
        ASSERT_NE(pte_pfn(e), zero_pfn);
        EXPECT_FALSE(pte_special(e));
        EXPECT_EQ(pte_write(e), c.writable);
        EXPECT_TRUE(pte_dirty(e));
        const unsigned char* bytes = static_cast<const unsigned char*>(page_address(pte_page(e)));
        for (unsigned long i = 0; i < PG; i++)
            ASSERT_EQ(bytes[i], 0) << "byte " << i;
        EXPECT_EQ(rss(mm, MM_ANONPAGES), anon + 1);
        EXPECT_EQ(page_mapcount(pte_page(e)), 1);
        const unsigned char* zero = static_cast<const unsigned char*>(page_address(pfn_to_page(zero_pfn)));
        EXPECT_EQ(zero[0], 0);
        addr += 16 * PG;
    }
}

TEST_F(WpTest, AnExclusiveReadOnlyAnonymousPageIsReusedWithoutAnAllocation)
{
    add(A, A + 4 * PG, RW);
    ASSERT_EQ(write(mm, A), 0u);
    pte_t* s = entry(A);
    *s = pte_mkclean(pte_wrprotect(*s));
    page* p = pte_page(*s);
    long pages = pages_now();
    EXPECT_EQ(write(mm, A), VM_FAULT_WRITE);
    EXPECT_EQ(pte_page(*s), p);
    EXPECT_TRUE(pte_write(*s) && pte_dirty(*s));
    EXPECT_EQ(pages_now(), pages);
    EXPECT_FALSE(PageLocked(p));
    EXPECT_EQ(rss(mm, MM_ANONPAGES), 1);
}

TEST_F(WpTest, APrivateFilePageIsCopiedAndTheCountersMove)
{
    fill_file(2);
    file_region(F, F + 2 * PG, RW, &file_ops);
    ASSERT_EQ(fault(mm, F + PG, 0), 0u);
    page* fp = file.pages[1];
    ASSERT_EQ(pte_page(pte_of(mm, F + PG)), fp);
    ASSERT_EQ(rss(mm, MM_FILEPAGES), 1);
    ASSERT_EQ(page_count(fp), 2);

    EXPECT_EQ(write(mm, F + PG), VM_FAULT_WRITE);
    pte_t e = pte_of(mm, F + PG);
    page* copy = pte_page(e);
    ASSERT_NE(copy, fp);
    EXPECT_TRUE(pte_write(e) && PageAnon(copy));
    EXPECT_EQ(memcmp(page_address(copy), page_address(fp), PG), 0);
    EXPECT_EQ(rss(mm, MM_FILEPAGES), 0);
    EXPECT_EQ(rss(mm, MM_ANONPAGES), 1);
    EXPECT_EQ(page_mapcount(fp), 0);
    EXPECT_EQ(page_count(fp), 1) << "only the cache's reference is left";
    EXPECT_FALSE(PageDirty(fp));
}

TEST_F(WpTest, ASharedFileWriteGoesThroughPageMkwrite)
{
    fill_file(3);
    vm_area_struct* v = file_region(F, F + 3 * PG, SHARED_RW, &file_ops_mkwrite);
    ASSERT_FALSE(v->vm_page_prot & PTE_RW) << "writes are noticed";
    for (unsigned long a = F; a < F + 3 * PG; a += PG)
        ASSERT_EQ(fault(mm, a, 0), 0u);
    ASSERT_FALSE(pte_write(pte_of(mm, F)));

    EXPECT_EQ(write(mm, F), VM_FAULT_WRITE);
    EXPECT_EQ(file.mkwrites, 1);
    EXPECT_EQ(file.mkwrite_flags, FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE);
    pte_t e = pte_of(mm, F);
    EXPECT_EQ(pte_page(e), file.pages[0]) << "the file page itself, no copy";
    EXPECT_TRUE(pte_write(e) && pte_dirty(e));
    EXPECT_TRUE(PageDirty(file.pages[0]));
    EXPECT_FALSE(PageLocked(file.pages[0]));
    EXPECT_EQ(page_count(file.pages[0]), 2);
    EXPECT_EQ(rss(mm, MM_ANONPAGES), 0);

    // The owner answers with an error or "already done": nothing changes.
    file.mkwrite_result = VM_FAULT_NOPAGE;
    EXPECT_EQ(write(mm, F + PG), VM_FAULT_NOPAGE);
    EXPECT_FALSE(pte_write(pte_of(mm, F + PG)));
    EXPECT_EQ(page_count(file.pages[1]), 2);
    file.mkwrite_result = VM_FAULT_SIGBUS;
    EXPECT_EQ(write(mm, F + PG), VM_FAULT_SIGBUS);
    EXPECT_EQ(page_count(file.pages[1]), 2);

    // Truncated while the owner ran: everything released, the access repeats.
    file.mkwrite_result = 0;
    file.mkwrite_truncates = true;
    EXPECT_EQ(write(mm, F + 2 * PG), 0u);
    EXPECT_FALSE(pte_write(pte_of(mm, F + 2 * PG)));
    EXPECT_EQ(page_count(file.pages[2]), 2);
    EXPECT_FALSE(PageLocked(file.pages[2]));
    EXPECT_FALSE(PageDirty(file.pages[2]));
}

TEST_F(WpTest, ASharedPageWithoutPageMkwriteIsReusedAndDirtied)
{
    fill_file(1);
    file_region(F, F + PG, SHARED_RW, &file_ops);
    ASSERT_EQ(fault(mm, F, 0), 0u);
    pte_t* s = entry(F);
    *s = pte_wrprotect(*s);  // as after writeback cleaned it
    EXPECT_EQ(write(mm, F), VM_FAULT_WRITE);
    EXPECT_TRUE(pte_write(*s) && pte_dirty(*s));
    EXPECT_EQ(pte_page(*s), file.pages[0]);
    EXPECT_TRUE(PageDirty(file.pages[0]));
    EXPECT_FALSE(PageLocked(file.pages[0]));
    EXPECT_EQ(page_count(file.pages[0]), 2);
}

TEST_F(WpTest, RawFrames)
{
    page* frame = alloc_page(GFP_KERNEL);
    ASSERT_NE(frame, nullptr);
    memset(page_address(frame), 0x5a, PG);

    // Shared: the owner's pfn_mkwrite, then the entry becomes writable in place.
    vm_area_struct* sv = add(mm, F, F + PG, SHARED_RW | VM_PFNMAP, false);
    sv->vm_ops = &pfn_ops;
    *entry_of(mm, F, true) = pte_mkspecial(pfn_pte(page_to_pfn(frame), PAGE_READONLY));
    EXPECT_EQ(write(mm, F), 0u);
    EXPECT_EQ(file.pfn_mkwrites, 1);
    EXPECT_TRUE(file.mkwrite_flags & FAULT_FLAG_MKWRITE);
    EXPECT_TRUE(pte_write(pte_of(mm, F)));
    EXPECT_EQ(pte_pfn(pte_of(mm, F)), page_to_pfn(frame));

    // Private, the frame unreadable through the user address: a zeroed private copy and a
    // warning, not an error.
    add(mm, A, A + PG, RW | VM_PFNMAP, false);
    *entry_of(mm, A, true) = pte_mkspecial(pfn_pte(page_to_pfn(frame), PAGE_READONLY));
    host::user_unreadable = reinterpret_cast<const char*>(A);
    host::user_unreadable_len = PG;
    out.clear();
    EXPECT_EQ(write(mm, A), VM_FAULT_WRITE);
    pte_t e = pte_of(mm, A);
    ASSERT_NE(pte_pfn(e), page_to_pfn(frame));
    EXPECT_TRUE(pte_write(e) && !pte_special(e));
    const unsigned char* bytes = static_cast<const unsigned char*>(page_address(pte_page(e)));
    for (unsigned long i = 0; i < PG; i++)
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_NE(out.find("WARNING"), std::string::npos) << out;
    EXPECT_EQ(static_cast<unsigned char*>(page_address(frame))[0], 0x5a);
    EXPECT_EQ(rss(mm, MM_ANONPAGES), 1);

    // Zap leaves raw frames alone; take the frame out before teardown.
    *entry(F) = 0;
    __free_page(frame);
}

TEST_F(WpTest, OutOfMemoryOnTheCopyLeavesEverythingAsItWas)
{
    vm_area_struct* v = add(A, A + 4 * PG, RW);
    ASSERT_EQ(write(mm, A), 0u);
    ASSERT_EQ(fault(mm, A + PG, 0), 0u);  // the zero page
    page* orig = pte_page(pte_of(mm, A));
    fork_region(v);
    lru_add_drain();
    pte_t before = pte_of(mm, A);
    long pages = pages_now();

    host::alloc_fail_after = 0;
    EXPECT_EQ(write(mm, A), VM_FAULT_OOM);
    EXPECT_EQ(write(mm, A + PG), VM_FAULT_OOM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(pte_of(mm, A), before);
    EXPECT_EQ(pte_pfn(pte_of(mm, A + PG)), zero_pfn);
    EXPECT_EQ(page_count(orig), 2);
    EXPECT_EQ(page_mapcount(orig), 2);
    EXPECT_EQ(pages_now(), pages);
    EXPECT_EQ(rss(mm, MM_ANONPAGES), 1);
}

TEST_F(WpTest, SwapAndMigrationEntriesWithoutSwap)
{
    add(A, A + 4 * PG, RW);
    ASSERT_EQ(write(mm, A), 0u);
    page* p = pte_page(pte_of(mm, A));
    lru_add_drain();
    long pages = pages_now();

    // A swap entry names an area that does not exist: reported, nothing read, the entry kept.
    pte_t swp = swp_entry_pte(1, 77);
    *entry(A + PG) = swp;
    out.clear();
    for (unsigned flags : {0u, FAULT_FLAG_WRITE})
        EXPECT_EQ(fault(mm, A + PG, flags), VM_FAULT_OOM);
    EXPECT_NE(out.find("get_swap_device: Bad swap file entry 0400004d"), std::string::npos) << out;
    EXPECT_EQ(pte_of(mm, A + PG), swp);
    EXPECT_EQ(pages_now(), pages);
    *entry(A + PG) = 0;

    // A migration entry of a page nobody holds locked: the wait ends at once, the entry stays
    // for the migration to replace, and the access repeats.
    pte_t saved = *entry(A);
    pte_t mig = swp_entry_pte(SWP_MIGRATION_READ, page_to_pfn(p));
    *entry(A) = mig;
    EXPECT_EQ(fault(mm, A, FAULT_FLAG_WRITE), 0u);
    EXPECT_EQ(pte_of(mm, A), mig);
    EXPECT_EQ(page_count(p), 1) << "the wait's reference is dropped";
    EXPECT_FALSE(PageLocked(p));
    *entry(A) = saved;
}

}  // namespace
}  // namespace varnu::zaptest
