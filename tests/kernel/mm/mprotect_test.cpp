// mprotect and mremap on the e500 itself: a store through a writable mapping works, fails once
// the range is made read-only (the TLB must not keep the old right), and works again after the
// change back, which merges the split regions into one; a region moved by mremap shows its
// data at the new address and nothing at the old one.
#include <varnu/mm_types.h>

#include <asm/mmu_context.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <uapi/varnu/mman.h>
#include <varnu/irqflags.h>
#include <varnu/mm.h>
#include <varnu/mm_change.h>
#include <varnu/rmap.h>
#include <varnu/sched.h>
#include <varnu/swap.h>
#include <varnu/uaccess.h>

#undef current
#include "../ktest.h"

namespace varnu::ktest {

namespace {

constexpr unsigned long AREA = 0x30000000;   // read-write anonymous, 4 pages
constexpr unsigned long MOVED = 0x30800000;  // where mremap moves it: another table page
constexpr unsigned long PG = 4096;

struct protect_space {
    mm_struct mm = {};
    mm_struct* saved_mm = nullptr;
    u32* saved_dir = nullptr;
    bool ok = false;

    protect_space()
    {
        mm.mm_rb = RB_ROOT;
        init_rwsem(&mm.mmap_sem);
        spin_lock_init(&mm.page_table_lock);
        mmu_context_init_new(get_current(), &mm);
        mm.pgd = pgd_alloc(&mm);
        vm_area_struct* v = mm.pgd ? vma_alloc_for_mm(&mm) : nullptr;
        if (!v)
            return;
        v->vm_start = AREA;
        v->vm_end = AREA + 4 * PG;
        // As mmap leaves a private writable mapping: charged and counted as data.
        v->vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_ACCOUNT;
        v->vm_ops = nullptr;
        v->vm_pgoff = AREA >> 12;
        vma_set_page_prot(v);
        if (insert_vm_struct(&mm, v))
            return;
        vm_stat_account(&mm, v->vm_flags, 4);
        saved_dir = get_current()->thread.page_dir;
        saved_mm = get_current()->mm;
        get_current()->mm = &mm;
        irq_save_guard irq;
        mmu_switch_context(&init_mm, &mm, get_current());
        ok = true;
    }
    // Frees the table page that maps addr with the pages it holds.
    void release_table(unsigned long addr)
    {
        pmd_t* pmd = pgd_offset(&mm, addr);
        if (!pmd_present(*pmd))
            return;
        pte_t* table = pmd_page_vaddr(*pmd);
        for (unsigned i = 0; i < PTRS_PER_PTE; i++) {
            if (!pte_present(table[i]) || pte_special(table[i]))
                continue;
            page* p = pte_page(table[i]);
            atomic_set(&p->_mapcount, -1);
            p->mapping = nullptr;
            put_page(p);
        }
        pte_free(&mm, table);
        *pmd = 0;
    }

    ~protect_space()
    {
        if (ok) {
            irq_save_guard irq;
            mmu_switch_context(&mm, &init_mm, get_current());
            get_current()->thread.page_dir = saved_dir;
            get_current()->mm = saved_mm;
        }
        local_flush_tlb_mm(&mm);
        mmu_context_destroy(&mm);
        lru_add_drain();
        if (mm.pgd) {
            release_table(AREA);
            release_table(MOVED);
            pgd_free(&mm, mm.pgd);
            mm.pgd = nullptr;
        }
        vm_area_struct* v = mm.mmap;
        while (v) {
            unlink_anon_vmas(v);
            v = remove_vma(v);
        }
    }
};

void stores_follow_the_protection_mprotect_sets()
{
    protect_space s;
    if (!KTEST_EXPECT(s.ok))
        return;
    u32 word = 0x5a5a5a5a;
    auto* target = reinterpret_cast<void __user*>(AREA + PG);
    // The first store maps the page writable and puts its translation in the TLB.
    KTEST_EXPECT(user_copy_out(target, &word, sizeof(word)) == 0);

    KTEST_EXPECT(sys_mprotect(AREA + PG, PG, PROT_READ) == 0);
    KTEST_EXPECT(s.mm.map_count == 3);
    KTEST_EXPECT(user_copy_out(target, &word, sizeof(word)) == sizeof(word));
    u32 back = 0;
    KTEST_EXPECT(user_copy_in(&back, target, sizeof(back)) == 0);
    KTEST_EXPECT(back == 0x5a5a5a5a);

    KTEST_EXPECT(sys_mprotect(AREA + PG, PG, PROT_READ | PROT_WRITE) == 0);
    KTEST_EXPECT(s.mm.map_count == 1);
    word = 0x12345678;
    KTEST_EXPECT(user_copy_out(target, &word, sizeof(word)) == 0);
    KTEST_EXPECT(user_copy_in(&back, target, sizeof(back)) == 0 && back == 0x12345678);
}

void a_moved_region_shows_its_data_at_the_new_address_only()
{
    protect_space s;
    if (!KTEST_EXPECT(s.ok))
        return;
    u32 word = 0xc0ffee11;
    auto* old_at = reinterpret_cast<void __user*>(AREA + 2 * PG + 8);
    KTEST_EXPECT(user_copy_out(old_at, &word, sizeof(word)) == 0);

    unsigned long to = sys_mremap(AREA, 4 * PG, 4 * PG, MREMAP_MAYMOVE | MREMAP_FIXED, MOVED);
    KTEST_EXPECT(to == MOVED);
    u32 back = 0;
    KTEST_EXPECT(user_copy_in(&back, reinterpret_cast<const void __user*>(MOVED + 2 * PG + 8), sizeof(back)) == 0);
    KTEST_EXPECT(back == 0xc0ffee11);
    // Nothing is mapped at the old place any more, not even through a stale translation.
    KTEST_EXPECT(user_copy_in(&back, old_at, sizeof(back)) == sizeof(back));
    KTEST_EXPECT(s.mm.map_count == 1 && s.mm.mmap->vm_start == MOVED);
}

}  // namespace

extern const test_case mprotect_cases[] = {
    {"mprotect_stores_follow_the_protection_mprotect_sets", stores_follow_the_protection_mprotect_sets},
    {"mprotect_a_moved_region_shows_its_data_at_the_new_address_only",
     a_moved_region_shows_its_data_at_the_new_address_only},
};
extern const unsigned mprotect_case_count = sizeof(mprotect_cases) / sizeof(mprotect_cases[0]);

}  // namespace varnu::ktest
