// User-address faults on the e500 itself: a copy to user memory from kernel mode faults on
// an empty entry of a fresh anonymous region of a hand-made, switched-in address space, and
// the fault path maps a zeroed page so that the copy completes; a copy to an address with no
// region, or a store to a read-only one, comes back short through the copy's fix-up.
#include <varnu/mm_types.h>

#include <asm/mmu_context.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <varnu/irqflags.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/sched.h>
#include <varnu/swap.h>
#include <varnu/uaccess.h>

// The suite has its own `current` (the case being run): reach the task by its function.
#undef current
#include "../ktest.h"

namespace varnu::ktest {

namespace {

constexpr unsigned long ANON = 0x30000000;      // read-write anonymous, 4 pages
constexpr unsigned long READONLY = 0x30010000;  // read-only anonymous, 1 page
constexpr unsigned long PG = 4096;

struct fault_space {
    mm_struct mm = {};
    mm_struct* saved_mm = nullptr;
    u32* saved_dir = nullptr;
    bool ok = false;

    bool add(unsigned long start, unsigned long end, unsigned long flags)
    {
        vm_area_struct* v = vma_alloc_for_mm(&mm);
        if (!v)
            return false;
        v->vm_start = start;
        v->vm_end = end;
        v->vm_flags = flags;
        v->vm_ops = nullptr;
        v->vm_pgoff = start >> 12;
        vma_set_page_prot(v);
        return insert_vm_struct(&mm, v) == 0;
    }

    fault_space()
    {
        mm.mm_rb = RB_ROOT;
        init_rwsem(&mm.mmap_sem);
        mmu_context_init_new(get_current(), &mm);
        mm.pgd = pgd_alloc(&mm);
        if (!mm.pgd || !add(ANON, ANON + 4 * PG, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE) ||
            !add(READONLY, READONLY + PG, VM_READ | VM_MAYREAD))
            return;
        saved_dir = get_current()->thread.page_dir;
        saved_mm = get_current()->mm;
        get_current()->mm = &mm;
        irq_save_guard irq;
        mmu_switch_context(&init_mm, &mm, get_current());
        ok = true;
    }
    ~fault_space()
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
            pmd_t* pmd = pgd_offset(&mm, ANON);
            if (pmd_present(*pmd)) {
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
            }
            *pmd = 0;
            pgd_free(&mm, mm.pgd);
        }
        vm_area_struct* v = mm.mmap;
        while (v)
            v = remove_vma(v);
    }

    pte_t entry(unsigned long addr)
    {
        pmd_t* pmd = pgd_offset(&mm, addr);
        return pmd_present(*pmd) ? *pte_offset_kernel(pmd, addr) : 0;
    }
};

void copy_to_fresh_anonymous_region_is_served_by_the_fault()
{
    fault_space s;
    if (!KTEST_EXPECT(s.ok))
        return;
    unsigned long minor = get_current()->minor_faults;
    const char text[] = "served by handle_mm_fault";
    void __user* dst = reinterpret_cast<void __user*>(ANON + PG + 100);
    KTEST_EXPECT(user_copy_out(dst, text, sizeof(text)) == 0);
    pte_t e = s.entry(ANON + PG);
    if (!KTEST_EXPECT(pte_present(e) && pte_write(e) && !pte_special(e)))
        return;
    const char* kernel_view = static_cast<const char*>(page_address(pte_page(e)));
    KTEST_EXPECT(__builtin_memcmp(kernel_view + 100, text, sizeof(text)) == 0);
    KTEST_EXPECT(kernel_view[0] == 0 && kernel_view[PG - 1] == 0);
    KTEST_EXPECT(s.mm.rss_stat[MM_ANONPAGES].counter == 1);
    KTEST_EXPECT(get_current()->minor_faults > minor);
    KTEST_EXPECT(s.entry(ANON) == 0 && s.entry(ANON + 2 * PG) == 0);

    // Reading it back goes through the mapping just made.
    char back[sizeof(text)] = {};
    KTEST_EXPECT(user_copy_in(back, dst, sizeof(back)) == 0);
    KTEST_EXPECT(__builtin_memcmp(back, text, sizeof(text)) == 0);
}

void copies_outside_what_regions_allow_come_back_short()
{
    fault_space s;
    if (!KTEST_EXPECT(s.ok))
        return;
    char buf[16] = {1, 2, 3};
    // No region at all.
    KTEST_EXPECT(user_copy_out(reinterpret_cast<void __user*>(0x20000000), buf, sizeof(buf)) == sizeof(buf));
    // A read-only region: reads see the zero page, stores are refused.
    KTEST_EXPECT(user_copy_in(buf, reinterpret_cast<const void __user*>(READONLY), sizeof(buf)) == 0);
    KTEST_EXPECT(buf[0] == 0 && buf[15] == 0);
    KTEST_EXPECT(pte_pfn(s.entry(READONLY)) == zero_pfn);
    KTEST_EXPECT(user_copy_out(reinterpret_cast<void __user*>(READONLY), buf, sizeof(buf)) == sizeof(buf));
    // A copy that runs off the end of a region stops at its end.
    KTEST_EXPECT(user_copy_out(reinterpret_cast<void __user*>(ANON + 4 * PG - 8), buf, sizeof(buf)) == 8);
}

}  // namespace

extern const test_case fault_cases[] = {
    {"fault_copy_to_fresh_anonymous_region_is_served_by_the_fault", copy_to_fresh_anonymous_region_is_served_by_the_fault},
    {"fault_copies_outside_what_regions_allow_come_back_short", copies_outside_what_regions_allow_come_back_short},
};
extern const unsigned fault_case_count = sizeof(fault_cases) / sizeof(fault_cases[0]);

}  // namespace varnu::ktest
