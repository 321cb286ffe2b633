// What fork (kernel/fork.cpp) and the task and address-space lifecycle
// (kernel/task_lifecycle.cpp) use of other subsystems and of each other.
#pragma once

#include <asm/mmu_context.h>
#include <asm/pgalloc.h>
#include <asm/switch_to.h>
#include <varnu/file.h>
#include <varnu/mm_region.h>
#include <varnu/sched.h>

namespace varnu {

struct filp;

// A copy of `orig` in a new record with its own zeroed kernel stack (end marker written,
// stack count 1), a fresh stack canary, usage 1 and rcu_users 2, on none of `orig`'s lists
// and its own group leader. The other pointers are `orig`'s, not yet counted: the caller
// takes or replaces each one. -ENOMEM when the record or the stack cannot be had.
[[nodiscard]] task_struct* task_record_dup(task_struct* orig);
// Frees the stack and record of a task that fork made but never linked: no list, pid or other
// task ever pointed at it, so no reader can still hold it and no grace period is due. The
// pointers it copied from its parent (credentials, signal record, seccomp chain) hold no
// reference of its own and are left alone.
void task_record_free_unlinked(task_struct* t);
// Drops a task's reference to its process's signal record; the last one frees it.
void signal_record_put(signal_record* sig);
// Processes in existence on each processor (this build has one); changed with the process
// list, under process_list_lock.
extern int process_count_cpu;

// The virtual memory manager (mm/mmap) unmaps every region and frees the page tables.
void exit_mmap(mm_struct* mm);

// Fork's address-space step: a copy of the current task's mm for `p`, regions and page tables
// included; none when memory is short or the copy was interrupted by a fatal signal.
[[nodiscard]] mm_struct* mm_duplicate(task_struct* p);

}  // namespace varnu
