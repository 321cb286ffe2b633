// The TLB gather (see varnu/mmu_gather.h): page batches released after the flush, table
// batches released after a grace period.
#include <asm/pgalloc.h>
#include <asm/tlb.h>
#include <varnu/atomic.h>
#include <varnu/gfp.h>
#include <varnu/mm_region.h>
#include <varnu/mmu_gather.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/swap.h>

namespace varnu {

namespace {

// Extra batches are single pages taken without waiting: a gather runs under locks and can
// always fall back to flushing early.
constexpr gfp_t GATHER_GFP = GFP_NOWAIT | __GFP_NOWARN;

void range_reset(mmu_gather* tlb)
{
    if (tlb->fullmm) {
        tlb->start = GATHER_ALL;
        tlb->end = GATHER_ALL;
    } else {
        tlb->start = GATHER_USER_TOP;
        tlb->end = 0;
    }
    tlb->freed_tables = 0;
    tlb->cleared_ptes = 0;
    tlb->cleared_pmds = 0;
    tlb->cleared_puds = 0;
    tlb->cleared_p4ds = 0;
}

// A table pointer with its cache index in the low bits goes back where it came from.
void table_free_now(void* entry)
{
    unsigned long v = reinterpret_cast<unsigned long>(entry);
    unsigned index = unsigned(v & TABLE_CACHE_INDEX_MASK);
    void* table = reinterpret_cast<void*>(v & ~TABLE_CACHE_INDEX_MASK);
    if (index == 0)
        pte_table_free(static_cast<pte_t*>(table), false);
    else
        kmem_cache_free(pgtable_cache[index], table);
}

void table_batch_release(rcu_head* head)
{
    auto* batch = reinterpret_cast<mmu_table_batch*>(head);  // rcu is the first member
    for (unsigned long i = 0; i < batch->nr; i++)
        table_free_now(batch->tables()[i]);
    free_page(reinterpret_cast<unsigned long>(batch));
}

void table_batch_hand_over(mmu_gather* tlb)
{
    if (!tlb->batch)
        return;
    call_rcu(&tlb->batch->rcu, table_batch_release);
    tlb->batch = nullptr;
}

bool next_batch(mmu_gather* tlb)
{
    mmu_gather_batch* b = tlb->active;
    if (b->next) {
        tlb->active = b->next;
        return true;
    }
    if (tlb->batch_count == MAX_GATHER_BATCH_COUNT)
        return false;
    unsigned long p = __get_free_page(GATHER_GFP);
    if (!p)
        return false;
    auto* nb = reinterpret_cast<mmu_gather_batch*>(p);
    nb->next = nullptr;
    nb->nr = 0;
    nb->max = MAX_GATHER_BATCH;
    b->next = nb;
    tlb->active = nb;
    tlb->batch_count++;
    return true;
}

void release_pages_gathered(mmu_gather* tlb)
{
    for (mmu_gather_batch* b = &tlb->local; b && b->nr; b = b->next) {
        free_pages_and_swap_cache(b->pages(), int(b->nr));
        b->nr = 0;
    }
    tlb->active = &tlb->local;
}

}  // namespace

void tlb_gather_mmu(mmu_gather* tlb, mm_struct* mm, unsigned long start, unsigned long end)
{
    tlb->mm = mm;
    tlb->fullmm = start == 0 && end == GATHER_ALL;
    tlb->need_flush_all = 0;
    tlb->vma_exec = 0;
    tlb->vma_huge = 0;
    tlb->local.next = nullptr;
    tlb->local.nr = 0;
    tlb->local.max = MMU_GATHER_BUNDLE;
    tlb->active = &tlb->local;
    tlb->batch_count = 0;
    tlb->batch = nullptr;
    tlb->page_size = 0;
    range_reset(tlb);
    atomic_inc(&mm->tlb_flush_pending);
}

void tlb_flush_mmu_tlbonly(mmu_gather* tlb)
{
    if (!tlb->end)
        return;
    tlb_gather_flush(tlb);
    range_reset(tlb);
}

void tlb_flush_mmu(mmu_gather* tlb)
{
    tlb_flush_mmu_tlbonly(tlb);
    table_batch_hand_over(tlb);
    release_pages_gathered(tlb);
}

void tlb_finish_mmu(mmu_gather* tlb, unsigned long start, unsigned long end)
{
    // Another gather on the same address space may have cleared entries whose flush it has
    // not done yet, and this one cannot tell which: flush everything.
    if (atomic_read(&tlb->mm->tlb_flush_pending) > 1) {
        tlb->fullmm = 1;
        range_reset(tlb);
        tlb->freed_tables = 1;
    }
    tlb_flush_mmu(tlb);
    mmu_gather_batch* b = tlb->local.next;
    while (b) {
        mmu_gather_batch* next = b->next;
        free_page(reinterpret_cast<unsigned long>(b));
        b = next;
    }
    tlb->local.next = nullptr;
    tlb->batch_count = 0;
    atomic_dec(&tlb->mm->tlb_flush_pending);
}

bool __tlb_remove_page_size(mmu_gather* tlb, page* p, unsigned size)
{
    mmu_gather_batch* b = tlb->active;
    // A caller that went on after being told the gather was full: flush now rather than
    // write past the batch.
    if (b->nr == b->max) {
        tlb_flush_mmu(tlb);
        b = tlb->active;
    }
    b->pages()[b->nr++] = p;
    if (b->nr == b->max)
        return !next_batch(tlb);
    return false;
}

void tlb_remove_page(mmu_gather* tlb, page* p)
{
    if (__tlb_remove_page(tlb, p))
        tlb_flush_mmu(tlb);
}

void tlb_remove_table(mmu_gather* tlb, void* table)
{
    if (!tlb->batch) {
        unsigned long p = __get_free_page(GATHER_GFP);
        if (!p) {
            // One processor and no lock-free walker running beside this code: nothing can
            // still be reading the table.
            table_free_now(table);
            return;
        }
        tlb->batch = reinterpret_cast<mmu_table_batch*>(p);
        tlb->batch->nr = 0;
    }
    tlb->batch->tables()[tlb->batch->nr++] = table;
    if (tlb->batch->nr == MAX_TABLE_BATCH)
        table_batch_hand_over(tlb);
}

void pte_free_tlb(mmu_gather* tlb, void* table, unsigned long address)
{
    if (address < tlb->start)
        tlb->start = address;
    if (address + GATHER_PAGE_BYTES > tlb->end)
        tlb->end = address + GATHER_PAGE_BYTES;
    tlb->freed_tables = 1;
    tlb->cleared_pmds = 1;
    tlb_remove_table(tlb, table);
}

void tlb_end_vma(mmu_gather* tlb, vm_area_struct* vma)
{
    if (tlb->fullmm)
        return;
    tlb_flush_mmu_tlbonly(tlb);
}

}  // namespace varnu
