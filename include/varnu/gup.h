// Reaching user memory by page: get_user_pages and its variants, the lock-free fast walk,
// the single-fault fix-up of futexes, population of regions for mlock and MAP_POPULATE, and
// the page lookup of core dumps (mm/gup.cpp).
//
// Every page handed back with a reference (FOLL_GET, always set when a page array is given)
// stays allocated until the caller drops it with put_user_pages or put_page.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct mm_struct;
struct page;
struct task_struct;
struct vm_area_struct;

// Flags that steer a request.
constexpr unsigned FOLL_WRITE = 0x1;      // the pages will be written: copy-on-write is broken first
constexpr unsigned FOLL_TOUCH = 0x2;      // mark the page accessed (and dirty for writes)
constexpr unsigned FOLL_GET = 0x4;        // take a page reference for the caller
constexpr unsigned FOLL_DUMP = 0x8;       // core dump: no zero page, no special entries
constexpr unsigned FOLL_FORCE = 0x10;     // ignore read/write permission within may-read/may-write
constexpr unsigned FOLL_NOWAIT = 0x20;    // start I/O, do not wait for it
constexpr unsigned FOLL_POPULATE = 0x40;  // fault pages in even when only mlocking
constexpr unsigned FOLL_HWPOISON = 0x100; // poisoned pages give -EHWPOISON
constexpr unsigned FOLL_NUMA = 0x200;     // no effect on this build
constexpr unsigned FOLL_MIGRATION = 0x400;// wait for migration entries
constexpr unsigned FOLL_TRIED = 0x800;    // second attempt after a retry
constexpr unsigned FOLL_MLOCK = 0x1000;   // mlock the pages of locked regions
constexpr unsigned FOLL_REMOTE = 0x2000;  // the address space is not the caller's
constexpr unsigned FOLL_COW = 0x4000;     // internal: a dirty entry counts as writable
constexpr unsigned FOLL_ANON = 0x8000;    // anonymous regions only
constexpr unsigned FOLL_LONGTERM = 0x10000;  // the pin is long-lived

// The page at address in the region, a null pointer when none is mapped (the caller may fault
// it in), or an error pointer: -EFAULT (dump or raw frame), -EEXIST (an entry without a page
// descriptor), -ENOMEM (reference count overflow).
page* follow_page(vm_area_struct* vma, unsigned long address, unsigned foll_flags);

// The slow path: the caller holds mm's mmap_sem for reading. `nonblocking` (may be null)
// allows a fault to drop the lock; it is then cleared. Pages done, or the error of the first
// page.
[[nodiscard]] long __get_user_pages(task_struct* tsk, mm_struct* mm, unsigned long start,
                                    unsigned long nr_pages, unsigned gup_flags, page** pages,
                                    vm_area_struct** vmas, int* nonblocking);

// The current address space, mmap_sem held for reading.
[[nodiscard]] long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned gup_flags,
                                  page** pages, vm_area_struct** vmas);
// As get_user_pages, but the lock may be dropped while waiting: *locked is 0 on return then.
[[nodiscard]] long get_user_pages_locked(unsigned long start, unsigned long nr_pages,
                                         unsigned gup_flags, page** pages, int* locked);
// Takes and releases mmap_sem itself.
[[nodiscard]] long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages,
                                           page** pages, unsigned gup_flags);
// Another address space (tsk may be null: no fault counts).
[[nodiscard]] long get_user_pages_remote(task_struct* tsk, mm_struct* mm, unsigned long start,
                                         unsigned long nr_pages, unsigned gup_flags, page** pages,
                                         vm_area_struct** vmas, int* locked);

// Pins up to nr_pages user pages from start (rounded down to a page) of the current address
// space into pages, without mmap_sem where the page tables already hold present, writable
// user entries; returns the number pinned (possibly fewer) or a negative error when none
// could be pinned. Only FOLL_WRITE, FOLL_FORCE and FOLL_LONGTERM may be given.
[[nodiscard]] int get_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags,
                                      page** pages);
// The lock-free walk alone (callable with interrupts disabled): pages pinned, 0 on any problem.
[[nodiscard]] int __get_user_pages_fast(unsigned long start, int nr_pages, int write, page** pages);

// Drop the references taken for the caller (null slots are skipped).
void put_user_pages(page** pages, unsigned long npages);
// With make_dirty, marks each page dirty first (set_page_dirty_lock) unless it already is.
void put_user_pages_dirty_lock(page** pages, unsigned long npages, bool make_dirty);

// Resolves one fault at address (futexes): 0, -EFAULT, -ENOMEM. mmap_sem held for reading;
// with `unlocked` the fault may drop it (it is held again on return and *unlocked is set).
[[nodiscard]] int fixup_user_fault(task_struct* tsk, mm_struct* mm, unsigned long address,
                                   unsigned fault_flags, bool* unlocked);

// Faults in [start, end) of the region for mlock and population: pages done or an error.
[[nodiscard]] long populate_vma_page_range(vm_area_struct* vma, unsigned long start,
                                           unsigned long end, int* nonblocking);
// Populates every region of [start, start + len) of the current address space.
[[nodiscard]] int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);

// The page at addr for a core dump, with a reference; none for holes, the zero page and
// special mappings.
page* get_dump_page(unsigned long addr);

}  // namespace varnu
