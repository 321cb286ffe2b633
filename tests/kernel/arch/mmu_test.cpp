// The MMU on the e500 itself: a user page mapped in a fresh user directory is reached
// through the TLB refill under the address space's own PID, a single-page flush really drops
// the entry, a per-context flush leaves the space on a fresh PID that holds nothing, and the
// next touch refills it; the execute filter keeps
// PTE_EXEC out of the TLB until the page's caches are clean.
#include <varnu/mm_types.h>
#include <varnu/mmu_gather.h>
#include <varnu/printk.h>
#include <varnu/vmalloc.h>

#include <asm/feature-fixups.h>
#include <asm/mmu.h>
#include <asm/mmu_context.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/tlbflush.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/sched.h>

// The suite has its own `current` (the case being run): reach the task by its function.
#undef current
#include "../ktest.h"

// A function of two instructions in kernel text for the patching case: "li r3, 1; blr".
__asm__(".section .text\n"
        ".balign 4\n"
        ".globl ktest_poke_target\n"
        "ktest_poke_target:\n"
        "\tli 3, 1\n"
        "\tblr\n"
        ".previous\n");
extern "C" int ktest_poke_target();

namespace varnu::ktest {

namespace {

constexpr unsigned long USER_ADDR = 0x30000000;

// Whether the TLB holds a translation of addr tagged with pid (address space 0).
bool tlb_holds(unsigned long addr, unsigned pid)
{
    irq_save_guard irq;
    mtspr(SPRN_MAS6, pid << 16);
    __asm__ __volatile__("tlbsx 0, %0" ::"r"(addr) : "memory");
    return mfspr(SPRN_MAS1) & MAS1_VALID;
}

u32 touch(unsigned long addr)
{
    return *reinterpret_cast<volatile u32*>(addr);
}

// A user address space with one page mapped at USER_ADDR, switched in for its lifetime.
struct user_space {
    mm_struct mm = {};
    page* pg = nullptr;
    u32* saved_dir = nullptr;
    bool ok = false;

    user_space()
    {
        mmu_context_init_new(get_current(), &mm);
        mm.pgd = pgd_alloc(&mm);
        pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
        if (!mm.pgd || !pg)
            return;
        pmd_t* pmd = pgd_offset(&mm, USER_ADDR);
        if (__pte_alloc(&mm, pmd))
            return;
        set_pte_at(&mm, USER_ADDR, pte_offset_kernel(pmd, USER_ADDR),
                   mk_pte(pg, PAGE_SHARED | PTE_DIRTY));
        saved_dir = get_current()->thread.page_dir;
        irq_save_guard irq;
        mmu_switch_context(&init_mm, &mm, get_current());
        ok = true;
    }
    ~user_space()
    {
        if (ok) {
            irq_save_guard irq;
            mmu_switch_context(&mm, &init_mm, get_current());
            get_current()->thread.page_dir = saved_dir;
        }
        local_flush_tlb_mm(&mm);
        mmu_context_destroy(&mm);
        if (mm.pgd) {
            pmd_t* pmd = pgd_offset(&mm, USER_ADDR);
            if (pmd_present(*pmd))
                pte_free(&mm, pmd_page_vaddr(*pmd));
            *pmd = 0;
            pgd_free(&mm, mm.pgd);
        }
        if (pg)
            __free_page(pg);
    }
};

void user_page_refills_after_flushes()
{
    user_space s;
    if (!KTEST_EXPECT(s.ok))
        return;
    unsigned pid = unsigned(s.mm.context_id);
    KTEST_EXPECT(pid >= FIRST_CONTEXT && pid <= LAST_CONTEXT);
    KTEST_EXPECT(mfspr(SPRN_PID) == pid);
    KTEST_EXPECT(get_current()->thread.page_dir == s.mm.pgd);
    KTEST_EXPECT(s.mm.cpu_mask & 1);

    auto* kernel_view = static_cast<volatile u32*>(page_address(s.pg));
    kernel_view[0] = 0x5eed1234;
    // A flush of the whole space takes its id away: it runs on under a fresh one, loaded at
    // once, under which the TLB holds nothing, and the next touch refills there.
    auto flushed_whole_space = [&](const char* how) {
        unsigned now = unsigned(s.mm.context_id);
        bool fresh = now != pid && now >= FIRST_CONTEXT && now <= LAST_CONTEXT && mfspr(SPRN_PID) == now &&
                     !tlb_holds(USER_ADDR, now);
        if (!fresh)
            printk("mmu: %s: id %u -> %u, PID %lu\n", how, pid, now, (unsigned long)mfspr(SPRN_PID));
        pid = now;
        return fresh;
    };
    local_flush_tlb_mm(&s.mm);
    KTEST_EXPECT(flushed_whole_space("the space's flush"));
    KTEST_EXPECT(touch(USER_ADDR) == 0x5eed1234);
    KTEST_EXPECT(tlb_holds(USER_ADDR, pid));
    KTEST_EXPECT(!tlb_holds(USER_ADDR, pid == 1 ? 2 : 1));  // tagged with this space's PID only

    vm_area_struct vma = {};
    vma.vm_mm = &s.mm;
    local_flush_tlb_page(&vma, USER_ADDR);
    KTEST_EXPECT(unsigned(s.mm.context_id) == pid);  // a page's flush is precise
    KTEST_EXPECT(!tlb_holds(USER_ADDR, pid));
    kernel_view[1] = 0xabad1dea;
    KTEST_EXPECT(touch(USER_ADDR + 4) == 0xabad1dea);
    KTEST_EXPECT(tlb_holds(USER_ADDR, pid));

    flush_tlb_range(&vma, USER_ADDR, USER_ADDR + 2 * 4096);  // more than a page: the whole space
    KTEST_EXPECT(flushed_whole_space("a range's flush"));
    touch(USER_ADDR);
    KTEST_EXPECT(tlb_holds(USER_ADDR, pid));
    mmu_gather tlb = {};
    tlb.mm = &s.mm;
    tlb_gather_flush(&tlb);
    KTEST_EXPECT(flushed_whole_space("a gather's flush"));
    KTEST_EXPECT(touch(USER_ADDR) == 0x5eed1234);
    KTEST_EXPECT(tlb_holds(USER_ADDR, pid));

    // A space that is not loaded loses its id at its flush and takes a fresh one when it is
    // switched in again.
    {
        irq_save_guard irq;
        mmu_switch_context(&s.mm, &init_mm, get_current());
        local_flush_tlb_mm(&s.mm);
        KTEST_EXPECT(s.mm.context_id == NO_CONTEXT);
        mmu_switch_context(&init_mm, &s.mm, get_current());
    }
    KTEST_EXPECT(flushed_whole_space("an idle space's flush"));
    KTEST_EXPECT(touch(USER_ADDR) == 0x5eed1234);

    // A robbed space loses its id; it gets a fresh one when it is switched in again.
    int id = s.mm.context_id;
    {
        irq_save_guard irq;
        mmu_switch_context(&s.mm, &init_mm, get_current());
        mmu_context_destroy(&s.mm);
        KTEST_EXPECT(s.mm.context_id == NO_CONTEXT);
        mmu_switch_context(&init_mm, &s.mm, get_current());
    }
    KTEST_EXPECT(s.mm.context_id != NO_CONTEXT && s.mm.context_id != id);
    KTEST_EXPECT(touch(USER_ADDR) == 0x5eed1234);
}

void exec_filter_waits_for_a_clean_page()
{
    page* pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (!KTEST_EXPECT(pg != nullptr))
        return;
    pte_t slot = 0;
    pte_t want = mk_pte(pg, PAGE_READONLY_X);
    exception_regs* saved = get_current()->thread.user_regs;
    exception_regs fetch = {};
    fetch.trap = 0x400;

    // Not clean and no instruction fault in progress: stored without execute.
    get_current()->thread.user_regs = nullptr;
    set_pte_at(nullptr, USER_ADDR, &slot, want);
    KTEST_EXPECT(slot == (want & ~pte_t(PTE_EXEC)));
    KTEST_EXPECT(!(pg->flags & PG_arch_1));
    // The fetch fault then cleans the page and widens the entry.
    get_current()->thread.user_regs = &fetch;
    KTEST_EXPECT(pte_update_access_flags(nullptr, USER_ADDR, &slot, slot, 0) == 1);
    KTEST_EXPECT(slot == want);
    KTEST_EXPECT(pg->flags & PG_arch_1);
    KTEST_EXPECT(pte_update_access_flags(nullptr, USER_ADDR, &slot, slot, 0) == 0);
    // A clean page keeps execute from the start; special and uncached entries are left alone.
    get_current()->thread.user_regs = nullptr;
    set_pte_at(nullptr, USER_ADDR, &slot, want);
    KTEST_EXPECT(slot == want);
    pg->flags &= ~PG_arch_1;
    set_pte_at(nullptr, USER_ADDR, &slot, pte_mkspecial(want));
    KTEST_EXPECT(slot == pte_mkspecial(want));
    set_pte_at(nullptr, USER_ADDR, &slot, want | PTE_NO_CACHE);
    KTEST_EXPECT(slot == (want | PTE_NO_CACHE));
    get_current()->thread.user_regs = saved;
    __free_page(pg);
}

// Kernel pages outside the linear map change protection in their ptes; a page without a
// mapping stops the change with -EINVAL instead of gaining one.
void kernel_page_protection_changes()
{
    auto* area = static_cast<u32*>(vmalloc(2 * 4096));
    if (!KTEST_EXPECT(area != nullptr))
        return;
    unsigned long va = reinterpret_cast<unsigned long>(area);
    pte_t* ptes[2] = {__find_varnu_pte(kernel_page_dir, va, nullptr, nullptr),
                      __find_varnu_pte(kernel_page_dir, va + 4096, nullptr, nullptr)};
    KTEST_EXPECT(ptes[0] && ptes[1]);
    KTEST_EXPECT(vmalloc_to_phys(area + 3) == ((*ptes[0] & 0xfffff000) | 12));
    pte_t before[2] = {*ptes[0], *ptes[1]};
    area[0] = 1;  // the writable entry is in the TLB now
    KTEST_EXPECT(kernel_pages_set_prot(va, 2, KPROT_RO) == 0);
    for (int i = 0; i < 2; i++)
        KTEST_EXPECT(*ptes[i] == ((before[i] & 0xfffff000) | KPROT_RO));
    KTEST_EXPECT(area[0] == 1);  // still readable through the refilled entry
    KTEST_EXPECT(!tlb_holds(va + 4096, 0));
    KTEST_EXPECT(kernel_pages_set_prot(va, 2, KPROT_RW) == 0);
    area[1024] = 2;
    KTEST_EXPECT(area[1024] == 2);
    vfree(area);
    // The area's page-table entries are now empty.
    KTEST_EXPECT(kernel_pages_set_prot(va, 1, KPROT_RW) == -EINVAL);
    KTEST_EXPECT(*ptes[0] == 0);
}

// After boot, text is patched through the CPU's poke page: the page exists, the new
// instruction is what runs next, and the poke page is unmapped again after the store.
void text_patch_goes_through_the_poke_page()
{
    vm_range* area = text_poke_alias[0];
    KTEST_EXPECT(area != nullptr);
    if (!area)
        return;
    auto* site = reinterpret_cast<u32*>(reinterpret_cast<unsigned long>(&ktest_poke_target));
    KTEST_EXPECT(ktest_poke_target() == 1);
    KTEST_EXPECT(insn_patch(site, 0x38600002) == 0);  // li r3, 2
    KTEST_EXPECT(ktest_poke_target() == 2);
    KTEST_EXPECT(*site == 0x38600002);

    auto poke = reinterpret_cast<unsigned long>(area->addr);
    kpgd_t* pgd = kernel_pgd_entry(poke);
    KTEST_EXPECT(!kpgd_none(*pgd) && !(*kpte_offset(*pgd, poke) & KPTE_PRESENT));

    KTEST_EXPECT(insn_patch(site, 0x38600001) == 0);
    KTEST_EXPECT(ktest_poke_target() == 1);
}

}  // namespace

extern const test_case mmu_cases[] = {
    {"mmu_kernel_page_protection_changes", kernel_page_protection_changes},
    {"mmu_user_page_refills_after_flushes", user_page_refills_after_flushes},
    {"mmu_exec_filter_waits_for_a_clean_page", exec_filter_waits_for_a_clean_page},
    {"mmu_text_patch_goes_through_the_poke_page", text_patch_goes_through_the_poke_page},
};
extern const unsigned mmu_case_count = sizeof(mmu_cases) / sizeof(mmu_cases[0]);

}  // namespace varnu::ktest
