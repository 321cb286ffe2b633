// The address-space record and the memory-region record.
//
// Every user address space is an mm_struct owning an address-ordered list of non-overlapping
// regions (vm_area_struct), also kept in a red-black tree keyed by address. The region code
// (mm/mmap.cpp) owns the list, the tree and the counters and copies them for fork; the task
// lifecycle (kernel/task_lifecycle.cpp) creates, duplicates and drops the address space; the
// architecture owns the page directory and the MMU context id.
#pragma once

#include <asm/pgtable_types.h>
#include <varnu/atomic.h>
#include <varnu/atomic64.h>
#include <varnu/list.h>
#include <varnu/rbtree.h>
#include <varnu/rwsem.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct aio_context_table;
struct anon_vma;
struct filp;
struct mm_struct;
struct task_struct;
struct user_namespace;
struct vm_operations;
struct core_state;
struct binfmt;

// A page-directory entry (pgd_t, <asm/pgtable_types.h>): 0, or the kernel address of a page
// table.

// Resident-page counters (rss_stat).
enum {
    MM_FILEPAGES = 0,
    MM_ANONPAGES = 1,
    MM_SWAPENTS = 2,
    MM_SHMEMPAGES = 3,
    NR_MM_COUNTERS = 4,
};

constexpr unsigned AT_VECTOR_WORDS = 70;  // saved auxiliary vector, in words

struct vm_area_struct {
    unsigned long vm_start;  // first address (page aligned)
    unsigned long vm_end;    // first address after the region (page aligned)
    vm_area_struct* vm_next;
    vm_area_struct* vm_prev;
    rb_node vm_rb;
    unsigned long rb_subtree_gap;  // largest free gap below any region of this subtree
    mm_struct* vm_mm;
    u32 vm_page_prot;  // page-table protection for new entries
    unsigned long vm_flags;
    struct {
        rb_node rb;
        unsigned long rb_subtree_last;
    } shared;  // membership in the file's interval tree of mappings
    list_head anon_vma_chain;
    struct anon_vma* anon_vma;
    const vm_operations* vm_ops;  // none: anonymous memory
    unsigned long vm_pgoff;       // page offset in the file of vm_start
    filp* vm_file;
    void* vm_private_data;
    atomic_t swap_readahead_info;
};

struct mm_struct {
    vm_area_struct* mmap;  // lowest region, or none
    rb_root mm_rb;
    u64 vmacache_seqnum;
    unsigned long (*get_unmapped_area)(filp* f, unsigned long addr, unsigned long len,
                                       unsigned long pgoff, unsigned long flags);
    unsigned long mmap_base;
    unsigned long task_size;  // user address limit
    unsigned long highest_vm_end;
    pgd_t* pgd;               // top-level page table
    atomic_t mm_users;        // users of the address space
    atomic_t mm_count;        // references to the record
    atomic_long_t pgtables_bytes;
    atomic_t membarrier_state;  // MEMBARRIER_STATE_* bits of the membarrier call
    int map_count;
    spinlock page_table_lock;
    rw_semaphore mmap_sem;
    list_head mmlist;  // link in the list of address spaces that may use swap

    unsigned long hiwater_rss;
    unsigned long hiwater_vm;
    unsigned long total_vm;
    unsigned long locked_vm;
    atomic64_t pinned_vm;
    unsigned long data_vm;
    unsigned long exec_vm;
    unsigned long stack_vm;
    unsigned long def_flags;

    spinlock arg_lock;
    unsigned long start_code, end_code, start_data, end_data;
    unsigned long start_brk, brk, start_stack;
    unsigned long arg_start, arg_end, env_start, env_end;
    unsigned long auxv_copy[AT_VECTOR_WORDS];

    atomic_long_t rss_stat[NR_MM_COUNTERS];
    struct binfmt* binfmt;
    unsigned long flags;  // address-space flag bits

    // The architecture's MMU context: the context id (-1: none), the active count (0 for
    // every user address space) and the vDSO base.
    int context_id;
    int context_active;
    unsigned long vdso_base_addr;
    unsigned long cpu_mask;        // processors that ran the address space (bit 0: the one core)
    atomic_t tlb_flush_pending;    // page-table gathers in progress on the address space

    struct core_state* core_state;
    task_struct* owner;       // the memory controller's owner task
    user_namespace* user_ns;
    filp* exe_file;           // the executable file (one reference), or none

    // Asynchronous I/O contexts (fs/aio.cpp): the lock guards the table's slots and each
    // context's kill step; the table is null until the first context.
    spinlock ioctx_lock;
    aio_context_table* ioctx_table;
};

// The kernel's own address space (mm/init_mm.cpp).
extern mm_struct init_mm;

}  // namespace varnu
