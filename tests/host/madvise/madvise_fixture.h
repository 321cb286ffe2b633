// Fixture of the madvise, mincore and frame-vector tests: the current task's address space
// with real regions, real page tables in the host page arena and the real fault handler.
// Anonymous pages are mapped as a fault maps them (reverse mapped, counted, on the LRU
// lists). File regions map a file whose page cache is a real one: its fault operation hands
// out the cached page of the index, creating it filled with 'a' + index when missing, so a
// page that was discarded from a mapping reads back the file's contents. Tear-down gives
// every page back and checks that none leaked.
#pragma once

// Before gtest, whose C headers define errno values as macros.
#include <varnu/errno.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <host_alloc.h>
#include <host_console.h>
#include <host_file_record.h>
#include <host_mm_fixture.h>
#include <host_pages.h>
#include <host_uaccess.h>
#include <uapi/varnu/mman.h>
#include <uapi/varnu/stat.h>
#include <varnu/gup.h>
#include <varnu/madvise.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_unmap.h>
#include <varnu/pagemap.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/rmap.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/super.h>
#include <varnu/swap.h>
#include <varnu/uaccess.h>
#include <varnu/xarray.h>

#include "../../../kernel/printk/internal.h"

namespace varnu::madvtest {

constexpr unsigned long PG = 4096;
constexpr unsigned long BASE = 0x10000000;

constexpr unsigned long RW_PRIVATE = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long RW_SHARED = RW_PRIVATE | VM_SHARED | VM_MAYSHARE;
constexpr unsigned long RO_SHARED = VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE;

// A written private page's entry.
constexpr pte_t RW_ENTRY = PAGE_SHARED | PTE_DIRTY;

inline std::string out;

// The file of the file regions: a real page cache over the held record's mapping.
inline address_space* the_mapping;

inline page* cache_page(address_space* mapping, unsigned long index, bool uptodate = true)
{
    page* p = find_get_page(mapping, u32(index));
    if (p)
        return p;
    p = alloc_page(GFP_KERNEL);
    if (!p)
        return nullptr;
    memset(page_address(p), 'a' + int(index % 26), PG);
    if (add_to_page_cache_lru(p, mapping, u32(index), GFP_KERNEL)) {
        put_page(p);
        return nullptr;
    }
    if (uptodate)
        SetPageUptodate(p);
    unlock_page(p);
    return p;  // the caller's reference; the cache holds its own
}

inline vm_fault_t file_fault(vm_fault* vmf)
{
    page* p = cache_page(the_mapping, vmf->pgoff);
    if (!p)
        return VM_FAULT_OOM;
    vmf->page = p;
    return 0;
}

inline const vm_operations file_ops = {.fault = file_fault};
// A region that is neither anonymous nor file-backed (a special mapping's).
inline const vm_operations special_ops = {.name = [](vm_area_struct*) { return "[special]"; }};

// A region as (start, end, flags).
struct span {
    unsigned long start, end, flags;
    bool operator==(const span&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const span& s)
{
    return os << std::hex << "[" << s.start << ", " << s.end << ") flags " << s.flags;
}

class MadviseTest : public ::testing::Test {
protected:
    std::optional<host::console_capture> capture;
    mm_struct mm = {};
    mm_struct child = {};
    mm_struct* saved_mm = nullptr;
    int saved_max_map_count = 0;
    superblock sb;  // the file's: permission checks look at its flags
    host::held_file file;
    long baseline_pages = 0;

    void SetUp() override
    {
        capture.emplace(&out, 8, host::capture_log::fresh);
        out.clear();
        host::mm_boot();
        radix_tree_cache_init();
        pagecache_init();
        ASSERT_EQ(zero_page_init(), 0);
        ASSERT_TRUE(host::mm_record_init(mm));
        ASSERT_TRUE(host::mm_record_init(child));
        the_mapping = file.f_mapping;
        file.ino.i_mode = S_IFREG | 0644;
        file.ino.i_sb = &sb;
        saved_mm = current->mm;
        saved_max_map_count = sysctl_max_map_count;
        current->mm = &mm;
        rcu_barrier();
        baseline_pages = host::pages_live();
    }

    void TearDown() override
    {
        current->mm = saved_mm;
        sysctl_max_map_count = saved_max_map_count;
        host::alloc_fail_after = -1;
        EXPECT_EQ(atomic_read(&mm.mmap_sem.count), 0) << "mmap_sem left held";
        lru_add_drain();
        host::mm_record_exit(mm);
        host::mm_record_exit(child);
        lru_add_drain();
        truncate_inode_pages_final(the_mapping);
        EXPECT_EQ(the_mapping->nr_pages, 0u);
        xa_destroy(&the_mapping->i_pages);
        lru_add_drain();
        rcu_barrier();
        EXPECT_EQ(host::pages_live(), baseline_pages) << "pages leaked";
        page* zero = pfn_to_page(zero_pfn);
        ClearPageReserved(zero);
        __free_page(zero);
        zero_pfn = 0;
        the_mapping = nullptr;
        capture.reset();
    }

    // A region [start, start + pages * PG) of m: anonymous, or mapping the file from page
    // pgoff (file_ops), or a special mapping (special_ops, no file).
    vm_area_struct* region(mm_struct& m, unsigned long start, unsigned long pages, unsigned long flags,
                           const vm_operations* ops = nullptr, unsigned long pgoff = 0)
    {
        vm_area_struct* v = vma_alloc_for_mm(&m);
        v->vm_start = start;
        v->vm_end = start + pages * PG;
        v->vm_flags = flags;
        v->vm_ops = ops;
        v->vm_pgoff = ops ? pgoff : start >> 12;
        v->vm_file = ops == &file_ops ? static_cast<filp*>(&file) : nullptr;
        v->vm_page_prot = vm_get_page_prot(flags);
        EXPECT_EQ(insert_vm_struct(&m, v), 0);
        return v;
    }
    vm_area_struct* region(unsigned long start, unsigned long pages, unsigned long flags,
                           const vm_operations* ops = nullptr, unsigned long pgoff = 0)
    {
        return region(mm, start, pages, flags, ops, pgoff);
    }

    pte_t* entry(unsigned long addr)
    {
        pmd_t* pmd = pgd_offset(&mm, addr);
        if (pmd_none(*pmd) && __pte_alloc(&mm, pmd))
            return nullptr;
        return pte_offset_kernel(pmd, addr);
    }
    // The entry at addr without creating a table (0 when there is none).
    pte_t peek(unsigned long addr)
    {
        pmd_t* pmd = pgd_offset(&mm, addr);
        return pmd_present(*pmd) ? *pte_offset_kernel(pmd, addr) : 0;
    }

    // A fresh anonymous page at addr filled with `fill`, mapped as a fault maps it: reverse
    // mapped, counted and (after the drain) on the active anonymous list.
    page* map(unsigned long addr, int fill, pte_t prot = RW_ENTRY)
    {
        vm_area_struct* v = find_vma(&mm, addr);
        page* p = alloc_page(GFP_KERNEL);
        pte_t* pte = entry(addr);
        if (!v || v->vm_start > addr || !p || !pte || anon_vma_prepare(v)) {
            ADD_FAILURE() << "cannot map " << std::hex << addr;
            return p;
        }
        memset(page_address(p), fill, PG);
        page_add_new_anon_rmap(p, v, addr, false);
        lru_cache_add_active_or_unevictable(p, v);
        inc_mm_counter(&mm, MM_ANONPAGES);
        set_pte_at(&mm, addr, pte, mk_pte(p, prot));
        lru_add_drain();
        return p;
    }

    // Faults addr in through the real fault handler (writing when asked) and returns its
    // page with the caller's reference dropped again.
    page* touch(unsigned long addr, bool write = false)
    {
        page* p = nullptr;
        down_read(&mm.mmap_sem);
        long n = get_user_pages(addr, 1, write ? FOLL_WRITE : 0, &p, nullptr);
        up_read(&mm.mmap_sem);
        if (n != 1) {
            ADD_FAILURE() << "cannot fault in " << std::hex << addr << ": " << std::dec << n;
            return nullptr;
        }
        put_page(p);
        lru_add_drain();
        return p;
    }
    // The first byte of the page mapped at addr after faulting it in for reading.
    char byte_at(unsigned long addr)
    {
        page* p = touch(addr);
        return p ? *static_cast<char*>(page_address(p)) : '?';
    }

    long madvise(unsigned long start, size_t len, int advice) { return sys_madvise(start, len, advice); }
    long mincore(unsigned long start, size_t len, unsigned char* vec)
    {
        return sys_mincore(start, len, reinterpret_cast<unsigned char __user*>(vec));
    }

    // The regions of mm as (start, end, flags) triples, for before/after comparisons.
    std::vector<span> regions()
    {
        std::vector<span> r;
        for (vm_area_struct* v = mm.mmap; v; v = v->vm_next)
            r.push_back({v->vm_start, v->vm_end, v->vm_flags});
        return r;
    }

    static bool contains(const std::string& text) { return out.find(text) != std::string::npos; }
};

}  // namespace varnu::madvtest
