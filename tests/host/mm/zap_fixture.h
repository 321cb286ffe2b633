// Fixture of the page-table copy/zap/free and unmapping tests: a freshly booted page
// allocator over the host arena, an address space with a real directory and real regions,
// pages mapped into it the way a fault would, and a console capturing what is printed.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <host_console.h>
#include <host_alloc.h>
#include <host_mm_fixture.h>
#include <host_pages.h>
#include <host_tlb.h>
#include <varnu/console.h>
#include <varnu/jiffies.h>
#include <varnu/list.h>
#include <varnu/mm.h>
#include <varnu/mm_unmap.h>
#include <varnu/rmap.h>
#include <varnu/mmu_gather.h>
#include <varnu/printk.h>
#include <varnu/rbtree.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/capability.h>
#include <varnu/sched.h>

#include "../../../kernel/printk/internal.h"
#include "../../../mm/region_services.h"

namespace varnu::zaptest {

constexpr unsigned long PG = 4096;
constexpr unsigned long MB4 = 4ul << 20;

inline std::string out;


class ZapTest : public ::testing::Test {
protected:
    std::optional<host::console_capture> capture;
    mm_struct mm = {};
    mm_struct child = {};
    mm_struct* saved_mm = nullptr;
    struct rlimit saved_rlim[RLIM_NLIMITS] = {};
    unsigned long saved_guard_gap = 0;
    long baseline_pages = 0;

    void SetUp() override
    {
        saved_guard_gap = stack_guard_gap;
        capture.emplace(&out, 8, host::capture_log::fresh);
        out.clear();
        host::mm_boot();
        // The floor of user mappings, as its start-up sets it at boot.
        mmap_min_addr_floor = mmap_min_addr_setting;
        host::tlb_log_reset();
        // The tests set the limits they need; the boot task's own come back at the end.
        memcpy(saved_rlim, current->signal->rlim, sizeof(saved_rlim));
        for (auto& r : current->signal->rlim)
            r = {RLIM_INFINITY, RLIM_INFINITY};
        ASSERT_TRUE(host::mm_record_init(mm));
        ASSERT_TRUE(host::mm_record_init(child));
        saved_mm = current->mm;
        current->mm = &mm;
        stack_guard_gap = 256 * PG;
        rcu_barrier();
        baseline_pages = host::pages_live();
    }

    void TearDown() override
    {
        host::mm_record_exit(mm);
        host::mm_record_exit(child);
        current->mm = saved_mm;
        memcpy(current->signal->rlim, saved_rlim, sizeof(saved_rlim));
        stack_guard_gap = saved_guard_gap;  // a case may narrow the gap for its own regions
        capture.reset();
    }

    vm_area_struct* add(mm_struct& m, unsigned long start, unsigned long end, unsigned long flags,
                        bool anon_pages = true)
    {
        vm_area_struct* v = vma_alloc_for_mm(&m);
        v->vm_start = start;
        v->vm_end = end;
        v->vm_flags = flags;
        v->vm_ops = nullptr;
        v->vm_page_prot = vm_get_page_prot(flags);
        EXPECT_EQ(insert_vm_struct(&m, v), 0);
        vm_stat_account(&m, flags, long((end - start) / PG));
        if (anon_pages)
            EXPECT_EQ(anon_vma_prepare(v), 0);
        return v;
    }
    vm_area_struct* add(unsigned long start, unsigned long end, unsigned long flags = VM_READ | VM_WRITE |
                                                                                      VM_MAYREAD | VM_MAYWRITE)
    {
        return add(mm, start, end, flags);
    }

    static pte_t* entry_of(mm_struct& m, unsigned long addr, bool create)
    {
        pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(&m, addr), addr), addr);
        if (pmd_none(*pmd) && (!create || __pte_alloc(&m, pmd)))
            return nullptr;
        return pte_offset_kernel(pmd, addr);
    }
    pte_t* entry(unsigned long addr) { return entry_of(mm, addr, false); }
    bool has_table(mm_struct& m, unsigned long addr) { return !pgd_none(*pgd_offset(&m, addr)); }

    // Maps a fresh page at addr as a fault would: anonymous (or a file page), writable,
    // dirty and young, mapped once, counted.
    page* map(unsigned long addr, bool anon = true, pte_t extra = PTE_DIRTY | PTE_ACCESSED)
    {
        page* p = alloc_page(GFP_KERNEL);
        pte_t* pte = entry_of(mm, addr, true);
        if (!p || !pte)
            return nullptr;
        if (anon) {
            // As the anonymous fault does: the region gets its anon_vma first.
            vm_area_struct* v = find_vma(&mm, addr);
            if (!v || anon_vma_prepare(v))
                return nullptr;
            page_add_new_anon_rmap(p, v, addr, false);
        }
        else
            atomic_set(&p->_mapcount, 0);
        set_pte_at(&mm, addr, pte, mk_pte(p, PAGE_SHARED | extra));
        inc_mm_counter(&mm, anon ? MM_ANONPAGES : MM_FILEPAGES);
        return p;
    }

    long rss(mm_struct& m, int member) { return atomic_read(&m.rss_stat[member]); }
    long pages_now()
    {
        rcu_barrier();
        return host::pages_live() - baseline_pages;
    }
    static bool contains(const std::string& text) { return out.find(text) != std::string::npos; }
};

}  // namespace varnu::zaptest
