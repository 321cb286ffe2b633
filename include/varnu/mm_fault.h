// Page faults on user addresses: the fault descriptor handed to every step and to a region's
// operations, the fault flags and results, and the entry points of mm/memory.cpp.
//
// The architecture's fault entry (and get_user_pages) holds the address space's mmap lock for
// reading and has found the region; handle_mm_fault then installs what is missing and answers
// with a set of VM_FAULT_* bits.
#pragma once

#include <asm/current.h>
#include <asm/pgtable.h>
#include <varnu/mm.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/types.h>

namespace varnu {

struct mem_cgroup;

// Fault flags (vm_fault.flags and the third argument of handle_mm_fault).
constexpr unsigned FAULT_FLAG_WRITE = 0x1;
constexpr unsigned FAULT_FLAG_MKWRITE = 0x2;
constexpr unsigned FAULT_FLAG_ALLOW_RETRY = 0x4;
constexpr unsigned FAULT_FLAG_RETRY_NOWAIT = 0x8;
constexpr unsigned FAULT_FLAG_KILLABLE = 0x10;
constexpr unsigned FAULT_FLAG_TRIED = 0x20;
constexpr unsigned FAULT_FLAG_USER = 0x40;
constexpr unsigned FAULT_FLAG_REMOTE = 0x80;
constexpr unsigned FAULT_FLAG_INSTRUCTION = 0x100;

// Fault results.
using vm_fault_t = unsigned;
constexpr vm_fault_t VM_FAULT_OOM = 0x1;
constexpr vm_fault_t VM_FAULT_SIGBUS = 0x2;
constexpr vm_fault_t VM_FAULT_MAJOR = 0x4;
constexpr vm_fault_t VM_FAULT_WRITE = 0x8;
constexpr vm_fault_t VM_FAULT_HWPOISON = 0x10;
constexpr vm_fault_t VM_FAULT_HWPOISON_LARGE = 0x20;
constexpr vm_fault_t VM_FAULT_SIGSEGV = 0x40;
constexpr vm_fault_t VM_FAULT_NOPAGE = 0x100;
constexpr vm_fault_t VM_FAULT_LOCKED = 0x200;
constexpr vm_fault_t VM_FAULT_RETRY = 0x400;
constexpr vm_fault_t VM_FAULT_FALLBACK = 0x800;
constexpr vm_fault_t VM_FAULT_DONE_COW = 0x1000;
constexpr vm_fault_t VM_FAULT_ERROR = VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV | VM_FAULT_HWPOISON |
                                      VM_FAULT_HWPOISON_LARGE | VM_FAULT_FALLBACK;
static_assert(VM_FAULT_ERROR == 0x873);
// A step that produced one of these is finished: nothing more is installed.
constexpr vm_fault_t VM_FAULT_STOP = VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY;
static_assert(VM_FAULT_STOP == 0xd73);

// The fault descriptor: built by handle_mm_fault on its stack, alive for one fault.
struct vm_fault {
    vm_area_struct* vma;
    unsigned flags;          // FAULT_FLAG_*
    gfp_t gfp_mask;          // allocation flags for page-cache pages of this fault
    unsigned long pgoff;     // page index in the file of `address`
    unsigned long address;   // the faulting address, page aligned
    pmd_t* pmd;              // the directory entry (the folded levels share it)
    pud_t* pud;
    pte_t orig_pte;          // the entry when the fault started
    struct page* cow_page;   // the private copy of a copy-on-write file fault
    mem_cgroup* memcg;       // charged for cow_page
    struct page* page;       // what the region's fault operation returned (referenced)
    pte_t* pte;              // the mapped entry, or none while no table is mapped
    spinlock* ptl;           // the page-table lock
    pte_t* prealloc_pte;     // a table allocated before any page lock was taken
};

// Resolves a fault at `address` of `vma` (mmap lock held for reading). With VM_FAULT_RETRY in
// the result the lock has been released, unless FAULT_FLAG_RETRY_NOWAIT was given.
[[nodiscard]] vm_fault_t handle_mm_fault(vm_area_struct* vma, unsigned long address, unsigned flags);

// The file-fault steps, shared with the write-protect fault code and the page cache.
[[nodiscard]] vm_fault_t __do_fault(vm_fault* vmf);
[[nodiscard]] vm_fault_t do_page_mkwrite(vm_fault* vmf);  // 0: retry the fault
[[nodiscard]] vm_fault_t fault_dirty_shared_page(vm_fault* vmf);
[[nodiscard]] vm_fault_t finish_fault(vm_fault* vmf);
// Installs one entry for `pg` (0, VM_FAULT_NOPAGE or VM_FAULT_OOM); the caller unmaps and
// unlocks the table it leaves mapped in vmf->pte.
[[nodiscard]] vm_fault_t alloc_set_pte(vm_fault* vmf, mem_cgroup* memcg, struct page* pg);

// The write-protect fault and swap-in (entered with the table mapped and, for do_wp_page, the
// lock held; both release them).
vm_fault_t do_wp_page(vm_fault* vmf);
vm_fault_t do_swap_page(vm_fault* vmf);
// After a shared region's page_mkwrite or pfn_mkwrite: makes the entry writable when it is
// still the one the fault saw (0), else VM_FAULT_NOPAGE.
[[nodiscard]] vm_fault_t finish_mkwrite_fault(vm_fault* vmf);

// Bytes mapped around a read fault of a file page (a power of two, 4096 to 4 MiB); 4096
// turns fault-around off.
extern unsigned long fault_around_bytes;
// The "fault_around_bytes" writer: -EINVAL above 4 MiB + 4095, else the largest power of two
// not above the value, at least 4096.
[[nodiscard]] int fault_around_bytes_set(u64 value);

// The shared zero page and its frame (set by an early initcall).
extern unsigned long zero_pfn;
int zero_page_init();
inline bool is_zero_pfn(unsigned long pfn) { return pfn == zero_pfn; }

// Address-space flag bit (mm_struct.flags): the OOM reaper is tearing the mappings down, so
// nothing may be installed that it would miss.
constexpr unsigned MMF_UNSTABLE = 22;
inline bool mm_is_unstable(const mm_struct* mm) { return (mm->flags >> MMF_UNSTABLE) & 1; }

// Sections in which a page fault of the current task must not be resolved (a user copy in one
// comes back short instead of sleeping in the fault handler).
inline void pagefault_disable()
{
    current->pagefault_disabled++;
    __asm__ __volatile__("" ::: "memory");
}
inline void pagefault_enable()
{
    __asm__ __volatile__("" ::: "memory");
    current->pagefault_disabled--;
}
inline bool pagefault_disabled() { return current->pagefault_disabled != 0; }
// Faults are not resolved with faults disabled or in atomic context.
inline bool faulthandler_disabled() { return pagefault_disabled() || preempt_count() != 0; }

}  // namespace varnu
