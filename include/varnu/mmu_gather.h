// The TLB gather: while page-table entries are cleared, the pages they mapped and the tables
// that became empty are collected and released only after the TLB has been flushed for the
// affected range (pages) and after an RCU grace period (tables), so that no translation and
// no lock-free walker can still reach them.
#pragma once

#include <stddef.h>

#include <varnu/compiler.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>

namespace varnu {

struct mm_struct;
struct page;
struct vm_area_struct;

constexpr unsigned long GATHER_PAGE_BYTES = 4096;
constexpr unsigned long GATHER_USER_TOP = 0xc0000000ul;  // "empty" range start
constexpr unsigned long GATHER_ALL = 0xfffffffful;        // whole-address-space range

// A page batch; its page pointers follow the header. Extra batches are one page each.
struct mmu_gather_batch {
    mmu_gather_batch* next;
    unsigned long nr;
    unsigned long max;
    page** pages() { return reinterpret_cast<page**>(this + 1); }
};
// The embedded batch holds the pages of a small process's whole teardown (a forked child
// that exits at once unmaps about fifty), so that its exit takes no batch page from the
// allocator; its 256 bytes lie in the frame of the gather's holder.
constexpr unsigned MMU_GATHER_BUNDLE = 64;
constexpr unsigned long MAX_GATHER_BATCH = (GATHER_PAGE_BYTES - sizeof(mmu_gather_batch)) / sizeof(void*);
constexpr unsigned long MAX_GATHER_BATCH_COUNT = 10000 / MAX_GATHER_BATCH;

// A batch of tables waiting for a grace period. Each pointer carries in its low 4 bits the
// index of the table cache it came from (0: an ordinary page table).
struct mmu_table_batch {
    rcu_head rcu;
    unsigned long nr;
    void** tables() { return reinterpret_cast<void**>(this + 1); }
};
constexpr unsigned long MAX_TABLE_BATCH = (GATHER_PAGE_BYTES - sizeof(mmu_table_batch)) / sizeof(void*);
constexpr unsigned long TABLE_CACHE_INDEX_MASK = 0xf;

struct mmu_gather {
    mm_struct* mm;
    mmu_table_batch* batch;
    unsigned long start;  // range whose TLB entries must go (start > end: none)
    unsigned long end;
    unsigned fullmm : 1;  // the whole address space is being torn down
    unsigned need_flush_all : 1;
    unsigned freed_tables : 1;
    unsigned cleared_ptes : 1;
    unsigned cleared_pmds : 1;
    unsigned cleared_puds : 1;
    unsigned cleared_p4ds : 1;
    unsigned vma_exec : 1;
    unsigned vma_huge : 1;
    unsigned batch_count;      // page batches beyond the embedded one
    mmu_gather_batch* active;  // the batch being filled
    mmu_gather_batch local;
    page* __pages[MMU_GATHER_BUNDLE];  // the embedded batch's pages
    unsigned page_size;        // size of the pages gathered (0 until the first)
};
static_assert(offsetof(mmu_gather, __pages) == offsetof(mmu_gather, local) + sizeof(mmu_gather_batch));
IMAGE_LAYOUT_ASSERT(MAX_GATHER_BATCH == 1021);
IMAGE_LAYOUT_ASSERT(MAX_TABLE_BATCH == 1021);
IMAGE_LAYOUT_ASSERT(MAX_GATHER_BATCH_COUNT == 9);

// start 0 and end 0xffffffff mark a whole-address-space teardown.
void tlb_gather_mmu(mmu_gather* tlb, mm_struct* mm, unsigned long start, unsigned long end);
// Flushes, frees everything gathered and the extra batches, and ends the gather.
void tlb_finish_mmu(mmu_gather* tlb, unsigned long start, unsigned long end);
// Flushes the TLB for the gathered range (if any), then frees tables (after a grace period)
// and pages.
void tlb_flush_mmu(mmu_gather* tlb);
// Only the TLB flush: pages and tables stay gathered.
void tlb_flush_mmu_tlbonly(mmu_gather* tlb);

// Adds a page; true when the gather is full and must be flushed before more are added.
[[nodiscard]] bool __tlb_remove_page_size(mmu_gather* tlb, page* p, unsigned size);
// The zap calls this per page: a batch with room beyond this page takes it here, and only
// the page that fills a batch (or one given to a full batch) goes the whole way.
[[nodiscard]] inline bool __tlb_remove_page(mmu_gather* tlb, page* p)
{
    mmu_gather_batch* b = tlb->active;
    if (likely(b->nr + 1 < b->max)) {
        b->pages()[b->nr++] = p;
        return false;
    }
    return __tlb_remove_page_size(tlb, p, 4096);
}
// Adds a page and flushes when the gather is full.
void tlb_remove_page(mmu_gather* tlb, page* p);
// Flushes first when pages of another size were gathered (not during a teardown).
inline void tlb_change_page_size(mmu_gather* tlb, unsigned size)
{
    if (unlikely(tlb->page_size && tlb->page_size != size && !tlb->fullmm))
        tlb_flush_mmu(tlb);
    tlb->page_size = size;
}

// Queues a table for freeing after a grace period (at once when no batch page can be had).
void tlb_remove_table(mmu_gather* tlb, void* table);

// Callers that clear an entry widen the range by its page.
inline void tlb_flush_pte_range(mmu_gather* tlb, unsigned long address, unsigned long size)
{
    if (address < tlb->start)
        tlb->start = address;
    if (address + size > tlb->end)
        tlb->end = address + size;
    tlb->cleared_ptes = 1;
}
inline void tlb_remove_tlb_entry(mmu_gather* tlb, void* ptep, unsigned long address)
{
    tlb_flush_pte_range(tlb, address, GATHER_PAGE_BYTES);
}

// Frees a user page table through the gather: after the flush and a grace period.
void pte_free_tlb(mmu_gather* tlb, void* table, unsigned long address);

// Region boundaries of a zap: the end of each region flushes what was gathered so far
// (range only) unless the whole address space goes.
inline void tlb_start_vma(mmu_gather* tlb, vm_area_struct* vma) {}
void tlb_end_vma(mmu_gather* tlb, vm_area_struct* vma);

}  // namespace varnu
