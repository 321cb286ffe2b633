// The address-space lifecycle: allocation, the user and record counts, the executable file,
// and the question whether the current task is the only user of its address space.
//
// An mm_struct has two counts. `mm_users` counts the tasks (and borrowers such as
// get_task_mm callers) that use the address space; the last mmput tears the mappings down.
// `mm_count` counts references to the record itself; all users together hold one, and the
// last mmdrop frees the record.
#pragma once

#include <varnu/atomic.h>
#include <varnu/mm_region.h>
#include <varnu/sched.h>

namespace varnu {

struct filp;

// mm_struct::flags: the dump-filter bits (2..10) and the bits a new address space inherits.
constexpr unsigned long MMF_DUMP_FILTER_DEFAULT = 0x8c;
constexpr unsigned long MMF_INIT_MASK = 0x10007ff;
constexpr unsigned MMF_OOM_SKIP = 21;         // the OOM killer passes it over (reaped or exiting)
constexpr unsigned MMF_OOM_VICTIM = 25;       // belongs to an OOM victim: teardown reaps it first
constexpr unsigned MMF_OOM_REAP_QUEUED = 26;  // queued for the OOM reaper once
constexpr unsigned MMF_MULTIPROCESS = 27;  // shared by several processes
// The region flags of mm_struct::def_flags that a new address space keeps.
constexpr unsigned long VM_INIT_DEF_MASK = 0x40000000;

// A zeroed address space initialised for the current task, with its page directory and
// MMU context; none when memory runs out.
[[nodiscard]] mm_struct* mm_alloc();

// A reference to the record (not a user).
inline void mmgrab(mm_struct* mm) { atomic_inc(&mm->mm_count); }
// Frees a record whose last reference went: reports leaked page counters and page tables.
void __mmdrop(mm_struct* mm);
inline void mmdrop(mm_struct* mm)
{
    if (atomic_dec_and_test(&mm->mm_count))
        __mmdrop(mm);
}

// A user of the address space.
inline void mmget(mm_struct* mm) { atomic_inc(&mm->mm_users); }
inline bool mmget_not_zero(mm_struct* mm) { return atomic_inc_not_zero(&mm->mm_users); }
// Drops a user; the last one releases the mappings, the executable file and the users'
// record reference.
void mmput(mm_struct* mm);

// The task's address space with a user reference, or none for a kernel thread or a task
// without one.
[[nodiscard]] mm_struct* get_task_mm(task_struct* task);

// A counted reference to the address space's executable file, or none (also while the file
// is being released).
[[nodiscard]] filp* get_mm_exe_file(mm_struct* mm);
// The same for a task's address space; none for a kernel thread or a task without one.
[[nodiscard]] filp* get_task_exe_file(task_struct* task);
// Replaces the executable file: a reference is taken on the new one, the old one's dropped.
void mm_set_exe_file(mm_struct* mm, filp* new_exe_file);

// True when no other task shares the current task's address space.
bool task_is_sole_mm_user();

}  // namespace varnu
