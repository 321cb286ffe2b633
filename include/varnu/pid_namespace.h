// Pid namespaces beyond the initial one: creation and nesting, the namespace's init and its
// end, reboot requests inside a namespace, and the "pid" / "pid_for_children" namespace-file
// kinds. The record itself is in pid.h, beside the pid records it numbers.
#pragma once

#include <varnu/nsproxy.h>
#include <varnu/pid.h>

namespace varnu {

struct user_namespace;

extern const ns_file_operations pidns_operations;
extern const ns_file_operations pidns_for_children_operations;

// At boot: the "pid_namespace" object cache (a failure stops the boot).
void pid_ns_cache_init();

// Without CLONE_NEWPID the old namespace with a reference; with it -EINVAL unless `old` is
// the caller's active namespace, else a new child of it owned by `user_ns` (or an error).
[[nodiscard]] pid_namespace* pid_ns_copy(unsigned long flags, user_namespace* user_ns,
                                         pid_namespace* old);

// Run by the exiting last thread of a namespace's init: kills and reaps every other process
// of the namespace, and takes the exit code a reboot request left.
void pid_ns_zap_all(pid_namespace* ns);
// The exit path's step before the parent hears of the task: when the last thread of a
// namespace's init goes, pid_ns_zap_all.
void pid_ns_exit_init(task_struct* tsk, bool group_dead);

// reboot() inside a namespace: 0 in the initial namespace (the call goes on); in another, a
// restart, power-off or halt command kills the namespace's init and the caller exits (no
// return), any other command gives -EINVAL.
[[nodiscard]] int pid_ns_reboot_reaper(pid_namespace* ns, unsigned command);

// Whether `ns` is `ancestor` or one of its descendants.
[[nodiscard]] bool pid_ns_is_descendant(const pid_namespace* ns, const pid_namespace* ancestor);

}  // namespace varnu
