// Fixture of the user-page lookup tests: the current task's address space with real regions
// (mm/mmap.cpp), real page tables in the host page arena and the real fault handler behind
// them. Pages are mapped into it as a fault would (reverse mapped and counted), a forked
// child can share them, and file-like regions get their pages from a small test "page cache"
// whose fault operation can also be told to fail or to drop the lock and ask for a retry.
// Tear-down checks that every mapped page holds no reference beyond its mappings and the
// cache (a pin that was never dropped shows up there), then tears the address spaces down
// with exit_mmap and checks that no page is left over.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <host_file_record.h>
#include <host_alloc.h>
#include <host_console.h>
#include <host_mm_fixture.h>
#include <host_pages.h>
#include <host_uaccess.h>
#include <varnu/console.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gup.h>
#include <varnu/list.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_unmap.h>
#include <varnu/pagemap.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/rmap.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/swap.h>
#include <varnu/uaccess.h>
#include <varnu/vmstat.h>

#include "../../../kernel/printk/internal.h"
#include "../../../mm/gup_provided.h"
#include "../../../mm/region_services.h"

namespace varnu::guptest {

constexpr unsigned long PG = 4096;
constexpr unsigned long BASE = 0x10000000;

constexpr unsigned long RW_PRIVATE = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long RO_PRIVATE = VM_READ | VM_MAYREAD | VM_MAYWRITE;  // e.g. program text
constexpr unsigned long RO_SHARED = VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE;

// Writable user entries, as a written private page has them.
constexpr pte_t RW_ENTRY = PAGE_SHARED | PTE_DIRTY;
constexpr pte_t RO_ENTRY = PAGE_READONLY;

inline std::string out;

// The file behind the file-like regions: page i of the file is pages[i], created on first
// use and filled with 'a' + i, each holding the cache's reference.
constexpr unsigned FILE_PAGES = 16;
struct test_file {
    // The pages' mapping: no owner, no operations (dirtying a page only marks it).
    address_space mapping_word{.a_ops = &empty_aops};
    page* pages[FILE_PAGES] = {};
    unsigned calls = 0;       // fault operation calls
    unsigned last_flags = 0;  // FAULT_FLAG_* the last call saw
    // Returned instead of a page when it holds an error, a retry or "no page"; other bits
    // (VM_FAULT_MAJOR) come back together with the page.
    vm_fault_t result = 0;
    // The first call that may drop mmap_sem does so and asks for a retry.
    bool retry_once = false;
};
inline test_file* the_file;

inline page* file_page(unsigned long index)
{
    test_file* f = the_file;
    if (index >= FILE_PAGES)
        return nullptr;
    if (!f->pages[index]) {
        page* p = alloc_page(GFP_KERNEL);
        if (!p)
            return nullptr;
        memset(page_address(p), 'a' + int(index), PG);
        p->mapping = reinterpret_cast<address_space*>(&f->mapping_word);
        p->index = index;
        page_flag_set(p, PG_uptodate);
        f->pages[index] = p;
    }
    return f->pages[index];
}

inline vm_fault_t test_file_fault(vm_fault* vmf)
{
    test_file* f = the_file;
    f->calls++;
    f->last_flags = vmf->flags;
    if (f->retry_once && (vmf->flags & FAULT_FLAG_ALLOW_RETRY) && !(vmf->flags & FAULT_FLAG_RETRY_NOWAIT)) {
        f->retry_once = false;
        up_read(&vmf->vma->vm_mm->mmap_sem);
        return VM_FAULT_RETRY;
    }
    if (f->result & (VM_FAULT_ERROR | VM_FAULT_RETRY | VM_FAULT_NOPAGE))
        return f->result;
    page* p = file_page(vmf->pgoff);
    if (!p)
        return VM_FAULT_SIGBUS;
    get_page(p);
    vmf->page = p;
    return f->result;
}

inline const vm_operations test_file_ops = {.fault = test_file_fault};

class GupTest : public ::testing::Test {
protected:
    std::optional<host::console_capture> capture;
    mm_struct mm = {};
    mm_struct child = {};
    mm_struct* saved_mm = nullptr;
    struct rlimit saved_rlim[RLIM_NLIMITS] = {};
    test_file file;
    host::held_file file_word;  // the regions' file
    long baseline_pages = 0;
    unsigned long baseline_faults = 0;

    void SetUp() override
    {
        capture.emplace(&out, 8, host::capture_log::fresh);
        out.clear();
        host::mm_boot();
        ASSERT_EQ(zero_page_init(), 0);
        // The tests set the limits they need; the boot task's own come back at the end.
        memcpy(saved_rlim, current->signal->rlim, sizeof(saved_rlim));
        for (auto& r : current->signal->rlim)
            r = {RLIM_INFINITY, RLIM_INFINITY};
        ASSERT_TRUE(host::mm_record_init(mm));
        ASSERT_TRUE(host::mm_record_init(child));
        the_file = &file;
        saved_mm = current->mm;
        current->mm = &mm;
        current->minor_faults = current->major_faults = 0;
        rcu_barrier();
        baseline_pages = host::pages_live();
        baseline_faults = vm_event_states.event[PGFAULT];
    }

    void TearDown() override
    {
        current->mm = saved_mm;
        memcpy(current->signal->rlim, saved_rlim, sizeof(saved_rlim));
        set_addr_limit(host::HOST_USER_ADDR_LIMIT);
        EXPECT_EQ(atomic_read(&mm.mmap_sem.count), 0) << "mmap_sem left held";
        lru_add_drain();
        check_no_pins(mm);
        check_no_pins(child);
        host::mm_record_exit(mm);
        host::mm_record_exit(child);
        lru_add_drain();
        for (page*& p : file.pages) {
            if (!p)
                continue;
            EXPECT_EQ(page_count(p), 1) << "file page " << p->index << " still referenced";
            p->mapping = nullptr;
            p->flags &= ~(PG_dirty | PG_uptodate | PG_referenced | PG_active | PG_lru);
            put_page(p);
            p = nullptr;
        }
        rcu_barrier();
        EXPECT_EQ(host::pages_live(), baseline_pages) << "pages leaked";
        // On the host the zero page is a frame of the arena: give it back, or the next case
        // of this binary starts with one page live that it never took.
        page* zero = pfn_to_page(zero_pfn);
        ClearPageReserved(zero);
        __free_page(zero);
        zero_pfn = 0;
        the_file = nullptr;
        capture.reset();
    }

    // Every page mapped in m holds one reference per mapping, plus the cache's.
    void check_no_pins(mm_struct& m)
    {
        for (unsigned i = 0; i < USER_PTRS_PER_PGD; i++) {
            if (!pgd_present(m.pgd[i]) || pgd_bad(m.pgd[i]))
                continue;
            pte_t* table = pmd_page_vaddr(m.pgd[i]);
            for (unsigned j = 0; j < PTRS_PER_PTE; j++) {
                pte_t pte = table[j];
                if (!pte_present(pte) || pte_special(pte) || !pfn_valid(pte_pfn(pte)))
                    continue;
                page* p = pte_page(pte);
                int cache = !PageAnon(p) && p->mapping == reinterpret_cast<address_space*>(&file.mapping_word);
                EXPECT_EQ(page_count(p), page_mapcount(p) + cache) << "page at entry " << j << " still pinned";
            }
        }
    }

    // Fault-handler calls since the test started.
    unsigned long faults() const { return vm_event_states.event[PGFAULT] - baseline_faults; }

    // A region [start, start + pages * PG): anonymous, or backed by the test file (page i of
    // the region is page i of the file).
    vm_area_struct* region(mm_struct& m, unsigned long start, unsigned long pages, unsigned long flags,
                           const vm_operations* ops = nullptr)
    {
        vm_area_struct* v = vma_alloc_for_mm(&m);
        v->vm_start = start;
        v->vm_end = start + pages * PG;
        v->vm_flags = flags;
        v->vm_ops = ops;
        v->vm_pgoff = ops ? 0 : start >> 12;
        v->vm_file = ops ? static_cast<filp*>(&file_word) : nullptr;
        v->vm_page_prot = vm_get_page_prot(flags);
        EXPECT_EQ(insert_vm_struct(&m, v), 0);
        return v;
    }
    vm_area_struct* region(unsigned long start, unsigned long pages, unsigned long flags,
                           const vm_operations* ops = nullptr)
    {
        return region(mm, start, pages, flags, ops);
    }
    vm_area_struct* file_region(unsigned long start, unsigned long pages, unsigned long flags)
    {
        return region(start, pages, flags, &test_file_ops);
    }

    static pte_t* entry_of(mm_struct& m, unsigned long addr)
    {
        pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(&m, addr), addr), addr);
        if (pmd_none(*pmd) && __pte_alloc(&m, pmd))
            return nullptr;
        return pte_offset_kernel(pmd, addr);
    }
    pte_t* entry(unsigned long addr) { return entry_of(mm, addr); }

    // Maps a fresh anonymous page at addr with these entry bits, as a fault would (reverse
    // mapped and counted); returns the page.
    page* map(unsigned long addr, pte_t prot)
    {
        vm_area_struct* v = find_vma(&mm, addr);
        page* p = alloc_page(GFP_KERNEL | __GFP_ZERO);
        pte_t* pte = entry(addr);
        if (!v || v->vm_start > addr || !p || !pte || anon_vma_prepare(v)) {
            ADD_FAILURE() << "cannot map " << std::hex << addr;
            return p;
        }
        page_add_new_anon_rmap(p, v, addr, false);
        inc_mm_counter(&mm, MM_ANONPAGES);
        set_pte_at(&mm, addr, pte, mk_pte(p, prot));
        return p;
    }

    // Unmaps the page at addr through the zap code, as munmap would.
    void unmap(unsigned long addr)
    {
        zap_page_range(find_vma(&mm, addr), addr & PAGE_MASK, PG);
        lru_add_drain();
    }

    // A raw frame mapped at addr, as a driver's remapping makes it: a special entry, no
    // page reference or reverse mapping of its own. unmap_frame() clears it and frees it.
    page* map_frame(unsigned long addr, pte_t prot)
    {
        page* p = alloc_page(GFP_KERNEL | __GFP_ZERO);
        pte_t* pte = entry(addr);
        if (!p || !pte)
            return nullptr;
        set_pte_at(&mm, addr, pte, pte_mkspecial(mk_pte(p, prot)));
        return p;
    }
    void unmap_frame(unsigned long addr, page* p)
    {
        *entry(addr) = 0;
        put_page(p);
    }

    // Forks the region v into the child as fork does: the child's region shares the
    // parent's pages, both mapping them read-only for copy-on-write.
    vm_area_struct* fork_region(vm_area_struct* v)
    {
        vm_area_struct* c = region(child, v->vm_start, vma_pages(v), v->vm_flags, v->vm_ops);
        EXPECT_EQ(anon_vma_fork(c, v), 0);
        EXPECT_EQ(copy_page_range(&child, &mm, v), 0);
        return c;
    }

    page* mapped(unsigned long addr) { return pte_page(*entry(addr)); }

    static bool contains(const std::string& text) { return out.find(text) != std::string::npos; }
};

}  // namespace varnu::guptest
