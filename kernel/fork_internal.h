// What the task and address-space code of kernel/fork.cpp uses of other subsystems, and its
// own step shared with the tests.
#pragma once

#include <asm/mmu_context.h>
#include <asm/pgalloc.h>
#include <varnu/file.h>
#include <varnu/mm_region.h>
#include <varnu/sched.h>

namespace varnu {

struct file;

// A copy of `orig` in a new record with its own zeroed kernel stack (end marker written,
// stack count 1), a fresh stack canary, usage 1 and rcu_users 2, on none of `orig`'s lists
// and its own group leader. The other pointers are `orig`'s, not yet counted: the caller
// takes or replaces each one. -ENOMEM when the record or the stack cannot be had.
[[nodiscard]] task_struct* task_record_dup(task_struct* orig);

// Asynchronous I/O releases the contexts of an address space's last user (a stand-in for now,
// fs/aio_placeholder.cpp).
void exit_aio(mm_struct* mm);
// The virtual memory manager (mm/mmap) unmaps every region and frees the page tables.
void exit_mmap(mm_struct* mm);

// Provided by the architecture (arch/powerpc/kernel/process.cpp): the child's register frame
// and switch frame. A kernel thread gets `usp` as its function and `arg` as its argument.
[[nodiscard]] int copy_thread_tls(unsigned long clone_flags, unsigned long usp, unsigned long arg,
                                  task_struct* child, unsigned long tls);

// Fork's address-space step: a copy of the current task's mm for `p`, regions and page tables
// included; none when memory is short or the copy was interrupted by a fatal signal.
[[nodiscard]] mm_struct* mm_duplicate(task_struct* p);

}  // namespace varnu
