// The steps of the exit path that the tests drive one by one, and what the exit path uses of
// process creation.
#pragma once

#include <varnu/exit.h>

namespace varnu {

struct list_head;
struct mm_struct;
struct sighand_record;

// Everything do_exit does before the final switch: the checks, the release of the task's
// records and the notification of its parent. The task is a zombie or dead afterwards.
void exit_task_records(long code);

// The task that inherits the children of `father`: a live thread of its process, else the
// nearest child-subreaper ancestor with a live thread, else `child_reaper`.
task_struct* exit_find_new_reaper(task_struct* father, task_struct* child_reaper);

// Hands the children of the exiting `father` to a new parent, marks `father` a zombie (or
// dead) and notifies its parent; tasks to release are appended to `dead` (their ptrace_entry).
// Called with the process list lock held.
void exit_notify_locked(task_struct* father, bool group_dead, list_head* dead);

// Whether `tsk`'s process group becomes orphaned by the exit of `parent`'s link to it and has
// a stopped member, so that it must get SIGHUP and SIGCONT. `parent` none: the group of the
// exiting `tsk` itself, whose real parent is the outside link and which is not counted.
bool exit_orphaned_pgrp_needs_hup(task_struct* tsk, task_struct* parent);

// Whether no member but `ignored` links `pgrp` to another group of the same session.
bool pgrp_orphaned_without(pid* pgrp, task_struct* ignored);

// The exiting `tsk`'s address space passes from it to another task using it, when `tsk` owns
// it for the memory controller; to none when no other task uses it.
void mm_pass_owner(task_struct* tsk, mm_struct* mm);

// ---- process creation's (kernel/fork.cpp) ----
// Clears the child-tid word (waking its futex) and signals a waiting vfork parent.
void mm_release_for_task(task_struct* tsk, mm_struct* mm);
// Drops a reference to a handler record; the last one frees it.
void sighand_put(sighand_record* sighand);

// Signal generation and delivery's (parent_notify_exit, signal_zap_other_threads,
// signal_exit_prepare, kill_pgrp, send_sig) are declared in <varnu/signal.h>.

}  // namespace varnu
