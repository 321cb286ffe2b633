// What the user-page lookup needs from neighbours built beside it: the fault handler's
// flags, results and entry point; the region code's stack-growing lookup and the page rule
// of entries; and the page-cache, memory-locking and migration services that are
// placeholders so far (mm/gup_placeholders.cpp).
#pragma once

#include <asm/pgtable.h>
#include <varnu/types.h>

namespace varnu {

struct mm_struct;
struct page;
struct task_struct;
struct vm_area_struct;

// ---- provided by the fault handler (mm/memory.cpp, include/varnu/mm_fault.h) ----
constexpr unsigned FAULT_FLAG_WRITE = 0x1;
constexpr unsigned FAULT_FLAG_MKWRITE = 0x2;
constexpr unsigned FAULT_FLAG_ALLOW_RETRY = 0x4;
constexpr unsigned FAULT_FLAG_RETRY_NOWAIT = 0x8;
constexpr unsigned FAULT_FLAG_KILLABLE = 0x10;
constexpr unsigned FAULT_FLAG_TRIED = 0x20;
constexpr unsigned FAULT_FLAG_USER = 0x40;
constexpr unsigned FAULT_FLAG_REMOTE = 0x80;
constexpr unsigned FAULT_FLAG_INSTRUCTION = 0x100;

constexpr unsigned VM_FAULT_OOM = 0x1;
constexpr unsigned VM_FAULT_SIGBUS = 0x2;
constexpr unsigned VM_FAULT_MAJOR = 0x4;
constexpr unsigned VM_FAULT_WRITE = 0x8;
constexpr unsigned VM_FAULT_HWPOISON = 0x10;
constexpr unsigned VM_FAULT_HWPOISON_LARGE = 0x20;
constexpr unsigned VM_FAULT_SIGSEGV = 0x40;
constexpr unsigned VM_FAULT_NOPAGE = 0x100;
constexpr unsigned VM_FAULT_LOCKED = 0x200;
constexpr unsigned VM_FAULT_RETRY = 0x400;
constexpr unsigned VM_FAULT_FALLBACK = 0x800;
constexpr unsigned VM_FAULT_DONE_COW = 0x1000;
constexpr unsigned VM_FAULT_ERROR = 0x873;

// Resolves a fault on address in the region; the caller holds mmap_sem for reading.
unsigned handle_mm_fault(vm_area_struct* vma, unsigned long address, unsigned flags);
// The frame number of the shared zero page.
extern unsigned long zero_pfn;

// ---- provided by the unmapping code (mm/unmap.cpp) ----
// The region holding addr's page, after growing a stack region down to it; none otherwise.
vm_area_struct* find_extend_vma(mm_struct* mm, unsigned long addr);

// ---- provided by the page-table copy and zap code (mm/pgtable_copy.cpp) ----
// The page an entry stands for; none for raw frames, the zero page and special entries.
page* vm_normal_page(vm_area_struct* vma, unsigned long addr, pte_t pte);

// ---- placeholders (mm/gup_placeholders.cpp) ----
// Page write-back: dirty a page (1 when newly dirtied); the _lock form holds the page lock.
int set_page_dirty(page* p);
int set_page_dirty_lock(page* p);
// Memory locking: mark a locked page mlocked.
void mlock_vma_page(page* p);
// Page migration: wait until the migration entry at address is gone.
void migration_entry_wait(mm_struct* mm, pmd_t* pmd, unsigned long address);
// Signals: whether a SIGKILL is pending for the task.
bool fatal_signal_pending(task_struct* p);

}  // namespace varnu
