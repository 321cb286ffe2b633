// Fixture of the page-migration tests: a freshly booted page allocator, an address space
// (and a fork child) with real regions and page tables, and a file with a real page cache
// whose regions fault its pages in through the real fault path. Tasks really sleep
// (../locking/lock_fixture.h), so a fault can wait on a migration entry while another task
// is in the middle of moving the page.
//
// Pages are isolated as compaction isolates them (off the LRU with a reference, counted in
// the node's isolated pages) and moved with migrate_pages to targets from the allocator.
// Tear-down checks that no page is left over and the isolated counters are back at 0.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <host_alloc.h>
#include <host_file_record.h>
#include <host_mm_fixture.h>
#include <host_pages.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/list.h>
#include <varnu/migrate.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_unmap.h>
#include <varnu/pagemap.h>
#include <varnu/panic.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/rmap.h>
#include <varnu/sched.h>
#include <varnu/swap.h>
#include <varnu/vmacache.h>
#include <varnu/vmscan.h>
#include <varnu/vmstat.h>

#include "../locking/lock_fixture.h"

namespace migtest {

using namespace varnu;
using locktest::test_task;

constexpr unsigned long PG = 4096;
constexpr unsigned long BASE = 0x10000000;
constexpr unsigned long FILE_BASE = 0x20000000;

constexpr unsigned long RW_PRIVATE = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long RW_SHARED = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_SHARED | VM_MAYSHARE;

// What the file's operations and the target allocator saw; set per case.
struct record {
    unsigned targets = 0;        // get_new_page calls
    unsigned given_back = 0;     // put_new_page calls
    std::vector<page*> moved_to; // targets handed out
    unsigned writepages = 0;
    unsigned migratepages = 0;
    // migratepage sleeps (uninterruptibly) before moving when set; the test wakes it.
    bool hold_in_migratepage = false;
    bool in_migratepage = false;
};
inline record* rec;

// The file's pages come from its cache; the fault path locks and maps them.
inline vm_fault_t cache_fault(vm_fault* vmf)
{
    page* p = find_get_page(vmf->vma->vm_file->f_mapping, u32(vmf->pgoff));
    if (!p)
        return VM_FAULT_SIGBUS;
    vmf->page = p;
    return 0;
}
inline const vm_operations cache_vm_ops = {.fault = cache_fault};

// A writer that completes at once: the page is clean and unlocked afterwards.
inline int instant_writepage(page* p, writeback_control* wbc)
{
    rec->writepages++;
    unlock_page(p);
    return 0;
}

inline int recording_migratepage(address_space* mapping, page* newpage, page* p, int mode)
{
    rec->migratepages++;
    if (rec->hold_in_migratepage) {
        rec->in_migratepage = true;
        current->state = TASK_UNINTERRUPTIBLE;
        schedule();
        rec->in_migratepage = false;
    }
    return migrate_page(mapping, newpage, p, mode);
}

// The file systems' choices: the generic helper as the operation (as tmpfs has it), no
// operation with or without a writer (the fallback), and an operation that can be held.
inline const address_space_operations aops_migrate_page = {.migratepage = migrate_page};
inline const address_space_operations aops_fallback = {};
inline const address_space_operations aops_fallback_writer = {.writepage = instant_writepage};
inline const address_space_operations aops_recording = {.migratepage = recording_migratepage};

inline page* alloc_target(page* p, unsigned long priv)
{
    rec->targets++;
    page* n = alloc_page(GFP_HIGHUSER_MOVABLE);
    if (n)
        rec->moved_to.push_back(n);
    return n;
}

inline void give_back_target(page* newpage, unsigned long priv)
{
    rec->given_back++;
    put_page(newpage);
}

class MigrateTest : public locktest::LockTest {
protected:
    mm_struct mm = {};
    mm_struct child = {};
    mm_struct* saved_mm = nullptr;
    host::held_file file;  // the regions' file; its inode's mapping is the page cache
    address_space* cache = &file.ino.i_data;
    record r;
    long baseline_pages = 0;
    unsigned long baseline_success = 0;
    unsigned long baseline_fail = 0;
    list_head pages;  // the isolated pages of a run

    void SetUp() override
    {
        LockTest::SetUp();
        host::mm_boot();
        radix_tree_cache_init();
        pagecache_init();
        ASSERT_EQ(zero_page_init(), 0);
        bug_entries_clear_once();
        list_init(&pages);
        ASSERT_TRUE(host::mm_record_init(mm));
        ASSERT_TRUE(host::mm_record_init(child));
        cache->a_ops = &aops_migrate_page;
        cache->gfp_mask = GFP_HIGHUSER_MOVABLE;
        rec = &r;
        // The task's region cache may still name regions of an earlier case's records.
        vmacache_flush(current);
        saved_mm = current->mm;
        current->mm = &mm;
        rcu_barrier();
        baseline_pages = host::pages_live();
        baseline_success = vm_event_states.event[PGMIGRATE_SUCCESS];
        baseline_fail = vm_event_states.event[PGMIGRATE_FAIL];
    }

    void TearDown() override
    {
        current->mm = saved_mm;
        EXPECT_TRUE(list_empty(&pages)) << "a case left pages isolated";
        host::mm_record_exit(mm);
        host::mm_record_exit(child);
        truncate_inode_pages_final(cache);
        lru_add_drain();
        xa_destroy(&cache->i_pages);
        rcu_barrier();
        EXPECT_EQ(global_node_page_state(NR_ISOLATED_ANON), 0u);
        EXPECT_EQ(global_node_page_state(NR_ISOLATED_FILE), 0u);
        EXPECT_EQ(host::pages_live(), baseline_pages) << "pages leaked";
        // The zero page is a frame of the arena on the host.
        page* zero = pfn_to_page(zero_pfn);
        ClearPageReserved(zero);
        __free_page(zero);
        zero_pfn = 0;
        rec = nullptr;
        LockTest::TearDown();
    }

    unsigned long successes() const { return vm_event_states.event[PGMIGRATE_SUCCESS] - baseline_success; }
    unsigned long failures() const { return vm_event_states.event[PGMIGRATE_FAIL] - baseline_fail; }

    // An anonymous region, or a region of the file (page i of the region is page i of the file).
    vm_area_struct* region(mm_struct& m, unsigned long start, unsigned long npages, unsigned long flags,
                           bool of_file = false)
    {
        vm_area_struct* v = vma_alloc_for_mm(&m);
        v->vm_start = start;
        v->vm_end = start + npages * PG;
        v->vm_flags = flags;
        v->vm_ops = of_file ? &cache_vm_ops : nullptr;
        v->vm_pgoff = of_file ? 0 : start >> 12;
        v->vm_file = of_file ? static_cast<filp*>(&file) : nullptr;
        v->vm_page_prot = vm_get_page_prot(flags);
        EXPECT_EQ(insert_vm_struct(&m, v), 0);
        return v;
    }

    static pte_t* entry_of(mm_struct& m, unsigned long addr)
    {
        pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(&m, addr), addr), addr);
        if (pmd_none(*pmd))
            return nullptr;
        return pte_offset_kernel(pmd, addr);
    }
    static pte_t pte_at(mm_struct& m, unsigned long addr)
    {
        pte_t* e = entry_of(m, addr);
        return e ? *e : 0;
    }
    // The page a present entry maps, or null.
    static page* mapped(mm_struct& m, unsigned long addr)
    {
        pte_t e = pte_at(m, addr);
        return pte_present(e) ? pte_page(e) : nullptr;
    }

    // Touches addr in m through the fault path (a write fills an anonymous page with `fill`).
    static void touch(mm_struct& m, unsigned long addr, bool write, int fill = 0)
    {
        vm_area_struct* v = find_vma(&m, addr);
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(handle_mm_fault(v, addr, write ? FAULT_FLAG_WRITE : 0) & VM_FAULT_ERROR, 0u);
        if (write)
            memset(page_address(mapped(m, addr)), fill, PG);
    }

    // Forks the region into the child as fork does: both map the pages read-only.
    vm_area_struct* fork_region(vm_area_struct* v)
    {
        vm_area_struct* c = region(child, v->vm_start, vma_pages(v), v->vm_flags, v->vm_file != nullptr);
        EXPECT_EQ(anon_vma_fork(c, v), 0);
        EXPECT_EQ(copy_page_range(&child, &mm, v), 0);
        return c;
    }

    // A page of the file at `index`, filled with `fill`, up to date, on the LRU lists.
    page* cached(u32 index, unsigned char fill)
    {
        page* p = alloc_page(GFP_HIGHUSER_MOVABLE);
        EXPECT_NE(p, nullptr);
        memset(page_address(p), fill, PG);
        EXPECT_EQ(add_to_page_cache_lru(p, cache, index, GFP_KERNEL), 0);
        SetPageUptodate(p);
        unlock_page(p);
        put_page(p);
        lru_add_drain();
        return p;
    }

    // Takes a page off the LRU lists onto `pages`, as compaction's scanner does.
    void isolate(page* p)
    {
        lru_add_drain();
        ASSERT_EQ(isolate_lru_page(p), 0);
        mod_node_page_state(page_pgdat(p), page_is_file_cache(p) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, 1);
        list_push_back(&p->lru, &pages);
    }

    int migrate(migrate_mode mode, bool with_give_back = true)
    {
        return migrate_pages(&pages, alloc_target, with_give_back ? give_back_target : nullptr, 0, mode,
                             MR_COMPACTION);
    }

    static bool filled_with(page* p, unsigned char fill)
    {
        auto* b = static_cast<unsigned char*>(page_address(p));
        for (unsigned long i = 0; i < PG; i++)
            if (b[i] != fill)
                return false;
        return true;
    }
};

}  // namespace migtest
