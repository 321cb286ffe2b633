// Memory utility helpers (mm/util.cpp) and what the library names of the virtual memory
// manager.
#pragma once

#include <varnu/gup.h>
#include <varnu/mm_region.h>
#include <varnu/types.h>

namespace varnu {

struct address_space;
struct page;
struct task_struct;
struct nodemask_t;

// "Mem-Info:", the free-area report and the page totals (filter: SHOW_MEM_FILTER_NODES).
void memory_summary_show(unsigned filter, nodemask_t* nodemask);

// Another address space, a page at a time (mm/remote_access.cpp): the bytes transferred, 0
// when nothing could be reached. Flags: FOLL_WRITE, FOLL_FORCE, FOLL_ANON. mm is held by the
// caller (a user count); tsk, when given, is charged with the faults.
[[nodiscard]] int __access_remote_vm(task_struct* tsk, mm_struct* mm, unsigned long addr,
                                     void* buf, int len, unsigned gup_flags);
[[nodiscard]] int access_remote_vm(mm_struct* mm, unsigned long addr, void* buf, int len,
                                   unsigned gup_flags);
[[nodiscard]] int access_process_vm(task_struct* tsk, unsigned long addr, void* buf, int len,
                                    unsigned gup_flags);

// Copies up to `buflen` bytes of the task's command line (NUL-separated arguments) into
// `buffer`; returns the bytes copied, 0 for a kernel thread.
[[nodiscard]] int task_cmdline_read(task_struct* task, char* buffer, int buflen);

// ---- gup: pinning of user pages, for I/O that goes straight to or from user memory
// (include/varnu/gup.h, mm/gup.cpp) ----

// ---- page queries (all look at the compound head) ----
// The page's file mapping: null for slab, anonymous and swap-cache pages.
address_space* page_mapping(page* p);
// The mapping word without its two low bits; page_anon_root only for anonymous pages.
void* page_rmap_target(page* p);
void* page_anon_root(page* p);
// Page-table mappings of the page (of a compound page's part, with the whole-page ones).
int __page_mapcount(page* p);
bool page_mapped(page* p);

// ---- locked memory of drivers' pinned buffers ----
// Adds (inc) or takes back pages of mm's locked_vm. With the address-space lock held: -ENOMEM
// when the count would pass task's RLIMIT_MEMLOCK (unless bypass_limit); taking back more
// than is counted warns once. The second form takes the lock itself, with the current task
// and its CAP_IPC_LOCK; it does nothing for 0 pages or no address space.
[[nodiscard]] int __account_locked_vm(mm_struct* mm, unsigned long pages, bool inc, task_struct* task,
                                      bool bypass_limit);
[[nodiscard]] int account_locked_vm(mm_struct* mm, unsigned long pages, bool inc);

// ---- overcommit accounting ----
constexpr int OVERCOMMIT_GUESS = 0;   // refuse only what exceeds all RAM and swap
constexpr int OVERCOMMIT_ALWAYS = 1;
constexpr int OVERCOMMIT_NEVER = 2;   // strict: the commit limit holds
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;
extern int sysctl_max_map_count;
extern u64 vm_committed_pages;

// Pages that may be committed in strict mode.
unsigned long vm_commit_limit_pages();
// Commits `pages` (0 or -ENOMEM with the counter unchanged) for the address space, null for
// none (its mapped pages shrink the user reserve in strict mode).
[[nodiscard]] int vm_commit_check(const mm_struct* mm, long pages, bool cap_sys_admin);
unsigned long vm_memory_committed();
void vm_unacct_memory(long pages);
// The sysctl writers: ratio and kbytes exclude each other; the mode must be 0 to 2.
int overcommit_ratio_write(int value);
int overcommit_kbytes_write(unsigned long value);
[[nodiscard]] int overcommit_memory_write(int value);

// ---- memory regions (mm/mmap.cpp) ----

// Region flags (vm_area_struct.vm_flags).
constexpr unsigned long VM_NONE = 0x0;
constexpr unsigned long VM_READ = 0x1;
constexpr unsigned long VM_WRITE = 0x2;
constexpr unsigned long VM_EXEC = 0x4;
constexpr unsigned long VM_SHARED = 0x8;
constexpr unsigned long VM_MAYREAD = 0x10;
constexpr unsigned long VM_MAYWRITE = 0x20;
constexpr unsigned long VM_MAYEXEC = 0x40;
constexpr unsigned long VM_MAYSHARE = 0x80;
constexpr unsigned long VM_GROWSDOWN = 0x100;
constexpr unsigned long VM_UFFD_MISSING = 0x200;  // never set here
constexpr unsigned long VM_PFNMAP = 0x400;
constexpr unsigned long VM_DENYWRITE = 0x800;
constexpr unsigned long VM_UFFD_WP = 0x1000;  // never set here
constexpr unsigned long VM_LOCKED = 0x2000;
constexpr unsigned long VM_IO = 0x4000;
constexpr unsigned long VM_SEQREAD = 0x8000;
constexpr unsigned long VM_RANDREAD = 0x10000;
constexpr unsigned long VM_DONTCOPY = 0x20000;
constexpr unsigned long VM_DONTEXPAND = 0x40000;
constexpr unsigned long VM_LOCKONFAULT = 0x80000;
constexpr unsigned long VM_ACCOUNT = 0x100000;
constexpr unsigned long VM_NORESERVE = 0x200000;
constexpr unsigned long VM_HUGETLB = 0x400000;  // never set here
constexpr unsigned long VM_SYNC = 0x800000;
constexpr unsigned long VM_SAO = 0x1000000;
constexpr unsigned long VM_WIPEONFORK = 0x2000000;
constexpr unsigned long VM_DONTDUMP = 0x4000000;
constexpr unsigned long VM_MIXEDMAP = 0x10000000;
constexpr unsigned long VM_HUGEPAGE = 0x20000000;
constexpr unsigned long VM_NOHUGEPAGE = 0x40000000;
constexpr unsigned long VM_MERGEABLE = 0x80000000;

// Regions that are never merged, locked or expanded.
constexpr unsigned long VM_SPECIAL = VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP;
static_assert(VM_SPECIAL == 0x10044400);
// Stacks grow down only.
constexpr unsigned long VM_STACK = VM_GROWSDOWN;
constexpr unsigned long VM_LOCKED_CLEAR_MASK = ~(VM_LOCKED | VM_LOCKONFAULT);
constexpr unsigned long VM_ACCESS_FLAGS = VM_READ | VM_WRITE | VM_EXEC;

struct vm_fault;

// The operations of a region's owner. A region without a table is anonymous; a table whose
// slots are all empty marks a region that is neither anonymous nor owned by anyone yet.
struct vm_operations {
    void (*open)(vm_area_struct* area);
    void (*close)(vm_area_struct* area);
    int (*split)(vm_area_struct* area, unsigned long addr);
    int (*mremap)(vm_area_struct* area);
    unsigned (*fault)(vm_fault* vmf);
    unsigned (*huge_fault)(vm_fault* vmf, int size);
    void (*map_pages)(vm_fault* vmf, unsigned long start_pgoff, unsigned long end_pgoff);
    unsigned long (*pagesize)(vm_area_struct* area);
    unsigned (*page_mkwrite)(vm_fault* vmf);
    unsigned (*pfn_mkwrite)(vm_fault* vmf);
    int (*access)(vm_area_struct* area, unsigned long addr, void* buf, int len, int write);
    const char* (*name)(vm_area_struct* area);
    page* (*find_special_page)(vm_area_struct* area, unsigned long addr);
};

inline bool vma_is_anonymous(const vm_area_struct* vma) { return !vma->vm_ops; }
inline unsigned long vma_pages(const vm_area_struct* vma) { return (vma->vm_end - vma->vm_start) >> 12; }

// Free distance kept below a VM_GROWSDOWN region ("stack_guard_gap=").
extern unsigned long stack_guard_gap;
// "ignore_rlimit_data": the data-size limit only warns.
extern bool ignore_rlimit_data;

// The start of a region including the guard gap below a stack (0 if that would wrap).
inline unsigned long vm_start_gap(const vm_area_struct* vma)
{
    unsigned long start = vma->vm_start;
    if (vma->vm_flags & VM_GROWSDOWN) {
        start -= stack_guard_gap;
        if (start > vma->vm_start)
            start = 0;
    }
    return start;
}
inline unsigned long vm_end_gap(const vm_area_struct* vma) { return vma->vm_end; }

// The page protection for new entries of a region with these flags.
u32 vm_get_page_prot(unsigned long vm_flags);
void vma_set_page_prot(vm_area_struct* vma);
bool vma_wants_writenotify(vm_area_struct* vma, u32 vm_page_prot);

// zap: unmapping and stack growth move region bounds outside the edits below.
// Recomputes the gaps above a region whose start or predecessor changed.
void vma_gap_update(vm_area_struct* vma);
// "stack_guard_gap=": the gap in pages.
int stack_guard_gap_option(char* text);

// Lookup (mmap_sem held for reading or writing).
vm_area_struct* find_vma(mm_struct* mm, unsigned long addr);
vm_area_struct* find_vma_prev(mm_struct* mm, unsigned long addr, vm_area_struct** pprev);
// The region that contains addr, or none.
vm_area_struct* find_vma_intersection(mm_struct* mm, unsigned long start, unsigned long end);

// Linking and unlinking (mmap_sem held for writing).
void __vma_link_list(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, rb_node* rb_parent);
void __vma_unlink_list(mm_struct* mm, vm_area_struct* vma);
void __vma_link_rb(mm_struct* mm, vm_area_struct* vma, rb_node** rb_link, rb_node* rb_parent);
void __vma_link_file(vm_area_struct* vma);
void __remove_shared_vm_struct(vm_area_struct* vma, filp* f, address_space* mapping);
void unlink_file_vma(vm_area_struct* vma);
void vma_link(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, rb_node** rb_link,
              rb_node* rb_parent);
void vma_rb_erase(vm_area_struct* vma, rb_root* root);
// Where a region [addr, end) would be linked: -ENOMEM when it overlaps a region.
[[nodiscard]] int find_vma_links(mm_struct* mm, unsigned long addr, unsigned long end,
                                 vm_area_struct** pprev, rb_node*** rb_link, rb_node** rb_parent);
[[nodiscard]] int insert_vm_struct(mm_struct* mm, vm_area_struct* vma);
// Closes, drops the file and frees the record; returns the region that followed it.
vm_area_struct* remove_vma(vm_area_struct* vma);

// Edits (mmap_sem held for writing).
vm_area_struct* vma_merge(mm_struct* mm, vm_area_struct* prev, unsigned long addr, unsigned long end,
                          unsigned long vm_flags, struct anon_vma* anon, filp* f, unsigned long pgoff);
[[nodiscard]] int __split_vma(mm_struct* mm, vm_area_struct* vma, unsigned long addr, int new_below);
[[nodiscard]] int split_vma(mm_struct* mm, vm_area_struct* vma, unsigned long addr, int new_below);
[[nodiscard]] int __vma_adjust(vm_area_struct* vma, unsigned long start, unsigned long end,
                               unsigned long pgoff, vm_area_struct* insert, vm_area_struct* expand);
[[nodiscard]] inline int vma_adjust(vm_area_struct* vma, unsigned long start, unsigned long end,
                                    unsigned long pgoff, vm_area_struct* insert)
{
    return __vma_adjust(vma, start, end, pgoff, insert, nullptr);
}
struct anon_vma* find_mergeable_anon_vma(vm_area_struct* vma);

// Fork: gives the new `mm` a copy of every region of `oldmm` but the VM_DONTCOPY ones, with
// their reverse-map chains and page tables (the parent's writable pages become copy-on-write).
// Takes both mmap_sems; -EINTR when a fatal signal interrupts the wait for the parent's,
// -ENOMEM when memory runs short (what was copied stays in `mm` for its teardown).
[[nodiscard]] int dup_mmap(mm_struct* mm, mm_struct* oldmm);

// Accounting.
bool may_expand_vm(mm_struct* mm, unsigned long flags, unsigned long npages);
void vm_stat_account(mm_struct* mm, unsigned long flags, long npages);
[[nodiscard]] int mm_take_all_locks(mm_struct* mm);
void mm_drop_all_locks(mm_struct* mm);

// Start-up: the commit counter starts at 0.
void mmap_init();

// ---- region records (mm/vma_records.cpp), the "vm_area_struct" object cache ----
void vma_records_cache_init();
// A zeroed region bound to mm, with an empty anon-vma chain and an operations table with no
// slot set; none when memory is short.
vm_area_struct* vma_alloc_for_mm(mm_struct* mm);
// A copy of the region with an empty anon-vma chain; none when memory is short.
vm_area_struct* vma_duplicate(vm_area_struct* orig);
void vma_free_record(vm_area_struct* vma);

// ---- the interval tree of a file's regions (mm/interval_tree.cpp) ----
// Key of a region: [vm_pgoff, vm_pgoff + pages - 1].
void vma_interval_tree_insert(vm_area_struct* node, rb_root_cached* root);
void vma_interval_tree_insert_after(vm_area_struct* node, vm_area_struct* prev, rb_root_cached* root);
void vma_interval_tree_remove(vm_area_struct* node, rb_root_cached* root);
vm_area_struct* vma_interval_tree_iter_first(rb_root_cached* root, unsigned long first, unsigned long last);
vm_area_struct* vma_interval_tree_iter_next(vm_area_struct* node, unsigned long first, unsigned long last);

// Layout randomisation level (0 off, 1 stack and mappings, 2 also the heap); the boot
// option "norandmaps" sets it to 0.
extern int randomize_va_space;
int norandmaps_option(char* text);

}  // namespace varnu
