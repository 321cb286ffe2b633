// Shared fixture of the page-table tests: a freshly booted page allocator over the host arena,
// the directory cache, one user address space with a real directory, a console capturing
// what the kernel prints, and a log of the TLB flushes asked for (host_tlb.h).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <host_console.h>
#include <host_alloc.h>
#include <host_pages.h>
#include <host_tlb.h>
#include <varnu/console.h>
#include <varnu/mm_region.h>
#include <varnu/panic.h>
#include <varnu/printk.h>

#include "../../../kernel/printk/internal.h"

namespace varnu::mmutest {

inline std::string out;

class MmuTest : public ::testing::Test {
protected:
    std::optional<host::console_capture> capture;
    mm_struct mm = {};

    void SetUp() override
    {
        capture.emplace(&out, 8, host::capture_log::fresh);
        host::alloc_fail_after = -1;
        host::pages_boot(host::ARENA_PAGES, true);
        page_table_caches_init();
        out.clear();
        host::tlb_log_reset();
        mm.pgd = pgd_alloc(&mm);
        ASSERT_NE(mm.pgd, nullptr);
        mm.context_id = 5;
        baseline_pages = host::pages_live();
    }

    void TearDown() override
    {
        host::alloc_fail_after = -1;
        for (unsigned i = 0; i < PTRS_PER_PGD; i++) {
            if (pgd_present(mm.pgd[i]) && !pgd_bad(mm.pgd[i]))
                pte_free(&mm, pmd_page_vaddr(mm.pgd[i]));
            mm.pgd[i] = 0;
        }
        pgd_free(&mm, mm.pgd);
        capture.reset();
    }

    // The entry for addr, with its table created on first use.
    pte_t* entry(unsigned long addr)
    {
        pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(&mm, addr), addr), addr);
        if (pmd_none(*pmd) && __pte_alloc(&mm, pmd))
            return nullptr;
        return pte_offset_kernel(pmd, addr);
    }

    // Maps addr to a fresh page (young, dirty, writable); returns the page.
    page* map_page(unsigned long addr)
    {
        page* p = alloc_page(GFP_KERNEL);
        pte_t* pte = entry(addr);
        if (!p || !pte)
            return nullptr;
        set_pte_at(&mm, addr, pte, mk_pte(p, PAGE_SHARED | PTE_DIRTY));
        return p;
    }

    static bool contains(const std::string& text) { return out.find(text) != std::string::npos; }

    long baseline_pages = 0;
};

}  // namespace varnu::mmutest
