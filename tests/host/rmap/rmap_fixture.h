// Fixture of the reverse-map tests: a freshly booted page allocator over the host arena, up
// to three address spaces with real page directories and real regions, pages mapped into
// their page tables, and a console capturing warnings.
#pragma once

// Before the host headers: their PATH_MAX macro would hide the kernel's constant.
#include <varnu/fs.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <host_file_record.h>
#include <host_console.h>
#include <host_alloc.h>
#include <host_mm_fixture.h>
#include <host_pages.h>
#include <host_tlb.h>
#include <varnu/console.h>
#include <varnu/gfp.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/printk.h>
#include <varnu/rmap.h>
#include <varnu/vmstat.h>

#include "../../../kernel/printk/internal.h"

namespace varnu::rmaptest {

constexpr unsigned long PG = 4096;
constexpr unsigned long A = 0x10000000;  // an anonymous region's start
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

inline std::string out;

class RmapTest : public ::testing::Test {
protected:
    std::optional<host::console_capture> capture;
    mm_struct spaces[3] = {};
    // The file of the file-backed regions: the regions' references are dropped at TearDown,
    // after a case's own file_fixture is gone, so the record is the fixture's.
    host::held_file file_word;

    void SetUp() override
    {
        capture.emplace(&out, 8, host::capture_log::fresh);
        out.clear();
        host::mm_boot();
        for (mm_struct& mm : spaces)
            ASSERT_TRUE(host::mm_record_init(mm));
        anon_base = global_node_page_state(NR_ANON_MAPPED);
        file_base = global_node_page_state(NR_FILE_MAPPED);
        live_base = host::alloc_live;
    }

    void TearDown() override
    {
        host::alloc_fail_after = -1;
        for (mm_struct& mm : spaces) {
            vm_area_struct* v = mm.mmap;
            while (v) {
                unlink_anon_vmas(v);
                unlink_file_vma(v);
                v = remove_vma(v);
            }
            for (unsigned i = 0; i < PTRS_PER_PGD; i++) {
                if (pgd_present(mm.pgd[i]) && !pgd_bad(mm.pgd[i]))
                    pte_free(&mm, pmd_page_vaddr(mm.pgd[i]));
                mm.pgd[i] = 0;
            }
            pgd_free(&mm, mm.pgd);
        }
        capture.reset();
    }

    vm_area_struct* region(mm_struct* mm, unsigned long start, unsigned long end, unsigned long flags,
                           filp* f = nullptr, unsigned long pgoff = 0)
    {
        vm_area_struct* v = vma_alloc_for_mm(mm);
        v->vm_start = start;
        v->vm_end = end;
        v->vm_flags = flags;
        v->vm_file = f;
        v->vm_pgoff = pgoff;
        if (!f)
            v->vm_ops = nullptr;
        EXPECT_EQ(insert_vm_struct(mm, v), 0);
        return v;
    }

    // The child's copy of a region at fork, with its reverse-map records.
    vm_area_struct* fork_region(mm_struct* child, vm_area_struct* pv, int* err = nullptr)
    {
        vm_area_struct* v = vma_duplicate(pv);
        v->vm_mm = child;
        v->anon_vma = nullptr;
        EXPECT_EQ(insert_vm_struct(child, v), 0);
        int e = anon_vma_fork(v, pv);
        if (err)
            *err = e;
        else
            EXPECT_EQ(e, 0);
        return v;
    }

    // A fork's copy in an address space the test owns (it unlinks and frees the region; the
    // address space needs a directory, made here on first use).
    vm_area_struct* detached_fork(mm_struct* mm, vm_area_struct* pv)
    {
        if (!mm->pgd) {
            spin_lock_init(&mm->page_table_lock);
            mm->pgd = pgd_alloc(mm);
        }
        vm_area_struct* v = vma_duplicate(pv);
        v->vm_mm = mm;
        v->anon_vma = nullptr;
        EXPECT_EQ(anon_vma_fork(v, pv), 0);
        return v;
    }

    pte_t* entry(mm_struct* mm, unsigned long addr)
    {
        pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(mm, addr), addr), addr);
        if (pmd_none(*pmd) && __pte_alloc(mm, pmd))
            return nullptr;
        return pte_offset_kernel(pmd, addr);
    }

    // Stores an entry for the page; the entry holds a page reference, as a fault's does.
    void set_entry(vm_area_struct* v, unsigned long addr, page* p, pte_t bits)
    {
        pte_t* pte = entry(v->vm_mm, addr);
        ASSERT_NE(pte, nullptr);
        set_pte_at(v->vm_mm, addr, pte, mk_pte(p, bits));
        get_page(p);
    }

    // A new anonymous page mapped at addr of v, as the first fault of v gives it.
    page* new_anon(vm_area_struct* v, unsigned long addr, pte_t bits = PAGE_SHARED | PTE_DIRTY)
    {
        EXPECT_EQ(anon_vma_prepare(v), 0);
        page* p = alloc_page(GFP_KERNEL);
        EXPECT_NE(p, nullptr);
        page_add_new_anon_rmap(p, v, addr, false);
        set_entry(v, addr, p, bits);
        add_mm_rss(v->vm_mm, MM_ANONPAGES, 1);
        return p;
    }

    // One more mapping of an anonymous page (as a fork's page-table copy gives it).
    void share_anon(vm_area_struct* v, unsigned long addr, page* p, pte_t bits = PAGE_READONLY)
    {
        page_add_anon_rmap(p, v, addr, false);
        set_entry(v, addr, p, bits);
        add_mm_rss(v->vm_mm, MM_ANONPAGES, 1);
    }

    void map_file(vm_area_struct* v, unsigned long addr, page* p, pte_t bits)
    {
        page_add_file_rmap(p, false);
        set_entry(v, addr, p, bits);
        add_mm_rss(v->vm_mm, MM_FILEPAGES, 1);
    }

    static void add_mm_rss(mm_struct* mm, int member, long n) { mm->rss_stat[member].counter += n; }
    static long rss(mm_struct* mm, int member) { return mm->rss_stat[member].counter; }

    pte_t pte_at(vm_area_struct* v, unsigned long addr) { return *entry(v->vm_mm, addr); }

    long anon_mapped() { return long(global_node_page_state(NR_ANON_MAPPED) - anon_base); }
    long file_mapped() { return long(global_node_page_state(NR_FILE_MAPPED) - file_base); }

    // The (address space, address) pairs a walk of the page visits.
    using visit = std::pair<mm_struct*, unsigned long>;
    static bool record_one(page* p, vm_area_struct* v, unsigned long address, void* arg)
    {
        static_cast<std::vector<visit>*>(arg)->push_back({v->vm_mm, address});
        return true;
    }
    std::vector<visit> walk(page* p)
    {
        std::vector<visit> seen;
        rmap_walk_control rwc = {};
        rwc.arg = &seen;
        rwc.rmap_one = record_one;
        rmap_walk(p, &rwc);
        return seen;
    }

    static bool contains(const std::string& text) { return out.find(text) != std::string::npos; }

    unsigned long anon_base = 0, file_base = 0;
    long live_base = 0;
};

// A file's page-cache mapping; the regions mapping the file join its interval tree as
// they are linked.
struct file_fixture {
    host::held_file& file;
    address_space& mapping;
    explicit file_fixture(host::held_file& held) : file(held), mapping(held.ino.i_data) {}
    filp* f() { return &file; }
    // A page of the file at index `index`.
    page* page_at(unsigned long index)
    {
        page* p = alloc_page(GFP_KERNEL);
        p->mapping = &mapping;
        p->index = index;
        return p;
    }
};

}  // namespace varnu::rmaptest
