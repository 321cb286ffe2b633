// Fixture of the user-page lookup tests: the current task's address space with real regions
// (mm/mmap.cpp) and real page tables in the host page arena, pages mapped into it by hand,
// and the fault stand-in's counters (host_gup.h). Tear-down drops every page still mapped and
// checks that no page was left with a reference: a pin that was never dropped shows up there.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <host_alloc.h>
#include <host_gup.h>
#include <host_pages.h>
#include <host_uaccess.h>
#include <varnu/console.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gup.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/uaccess.h>

#include "../../../kernel/printk/internal.h"
#include "../../../mm/gup_provided.h"

namespace varnu::guptest {

constexpr unsigned long PG = 4096;
constexpr unsigned long BASE = 0x10000000;

constexpr unsigned long RW_PRIVATE = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long RO_PRIVATE = VM_READ | VM_MAYREAD | VM_MAYWRITE;  // e.g. program text
constexpr unsigned long RO_SHARED = VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE;

inline std::string out;
inline void capture_write(console*, const char* text, unsigned len) { out.append(text, len); }

class GupTest : public ::testing::Test {
protected:
    console capture = {};
    mm_struct mm = {};
    mm_struct* saved_mm = nullptr;
    long baseline_pages = 0;

    void SetUp() override
    {
        printk_test_reset();
        printk_time = 0;
        strcpy(capture.name, "test");
        capture.write = capture_write;
        capture.flags = CONSOLE_ENABLED;
        register_console(&capture);
        console_loglevel = 8;
        out.clear();
        host::alloc_fail_after = -1;
        host::pages_boot(host::ARENA_PAGES, true);
        page_table_caches_init();
        vma_records_cache_init();
        mm.mm_rb = RB_ROOT;
        init_rwsem(&mm.mmap_sem);
        mm.task_size = TASK_SIZE_USER;
        mm.pgd = pgd_alloc(&mm);
        ASSERT_NE(mm.pgd, nullptr);
        saved_mm = current->mm;
        current->mm = &mm;
        current->minor_faults = current->major_faults = 0;
        host::fault_calls = 0;
        host::last_fault_flags = 0;
        host::fault_hook = nullptr;
        baseline_pages = host::pages_live();
    }

    void TearDown() override
    {
        host::fault_hook = nullptr;
        current->mm = saved_mm;
        set_addr_limit(host::HOST_USER_ADDR_LIMIT);
        EXPECT_EQ(atomic_read(&mm.mmap_sem.count), 0) << "mmap_sem left held";
        for (unsigned i = 0; i < PTRS_PER_PGD; i++) {
            if (!pgd_present(mm.pgd[i]) || pgd_bad(mm.pgd[i]))
                continue;
            pte_t* table = pmd_page_vaddr(mm.pgd[i]);
            for (unsigned j = 0; j < PTRS_PER_PTE; j++) {
                pte_t pte = table[j];
                if (pte_present(pte) && !pte_special(pte) && pfn_valid(pte_pfn(pte)) &&
                    pte_pfn(pte) != zero_pfn) {
                    page* p = pte_page(pte);
                    EXPECT_EQ(page_count(p), 1) << "page at entry " << j << " still pinned";
                    p->flags &= ~(PG_mlocked | PG_dirty | PG_referenced | PG_active | PG_arch_1);
                    p->mapping = nullptr;
                    put_page(p);
                }
                table[j] = 0;
            }
            pte_free(&mm, table);
            mm.pgd[i] = 0;
        }
        EXPECT_EQ(host::pages_live(), baseline_pages) << "pages leaked";
        vm_area_struct* v = mm.mmap;
        while (v)
            v = remove_vma(v);
        pgd_free(&mm, mm.pgd);
        printk_test_reset();
    }

    // An anonymous region [start, start + pages * PG), or one with `ops`.
    vm_area_struct* region(unsigned long start, unsigned long pages, unsigned long flags,
                           const vm_operations* ops = nullptr)
    {
        vm_area_struct* v = vma_alloc_for_mm(&mm);
        v->vm_start = start;
        v->vm_end = start + pages * PG;
        v->vm_flags = flags;
        v->vm_ops = ops;
        v->vm_pgoff = start >> 12;
        v->vm_page_prot = vm_get_page_prot(flags);
        EXPECT_EQ(insert_vm_struct(&mm, v), 0);
        return v;
    }

    pte_t* entry(unsigned long addr)
    {
        pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(&mm, addr), addr), addr);
        if (pmd_none(*pmd) && __pte_alloc(&mm, pmd))
            return nullptr;
        return pte_offset_kernel(pmd, addr);
    }

    // Maps a fresh page at addr with these entry bits; returns the page.
    page* map(unsigned long addr, pte_t prot)
    {
        page* p = alloc_page(GFP_KERNEL | __GFP_ZERO);
        pte_t* pte = entry(addr);
        if (!p || !pte)
            return nullptr;
        set_pte_at(&mm, addr, pte, mk_pte(p, prot));
        return p;
    }

    page* mapped(unsigned long addr) { return pte_page(*entry(addr)); }

    static bool contains(const std::string& text) { return out.find(text) != std::string::npos; }
};

// Writable user entries, as a written private page has them.
constexpr pte_t RW_ENTRY = PAGE_SHARED | PTE_DIRTY;
constexpr pte_t RO_ENTRY = PAGE_READONLY;

}  // namespace varnu::guptest
