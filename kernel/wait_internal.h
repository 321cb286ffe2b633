// The wait request and its search, for the wait calls and their tests.
#pragma once

#include <uapi/varnu/resource.h>
#include <varnu/pid.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct pid;

// What one report says: the child's pid and real uid as the caller sees them, the cause
// (CLD_*) and the status field (exit code, signal, stop code or SIGCONT).
struct wait_result {
    int pid;
    u32 uid;
    int status;
    int cause;
};

// One wait, on the caller's stack.
struct wait_request {
    pid_type wo_type;       // PIDTYPE_PID, PIDTYPE_PGID, or PIDTYPE_MAX for any child
    int wo_flags;           // W* options
    pid* wo_pid;            // the selected pid record (counted), for a pid or a group
    wait_result* wo_info;   // waitid's report, or none
    int wo_stat;            // the status word of wait4 and waitpid
    rusage_record* wo_rusage;
    wait_queue_entry child_wait;
    int notask_error;       // the result when nothing matched
};

// The search loop: the pid reported, 0 (WNOHANG and nothing ready), -ECHILD or
// -ERESTARTSYS.
[[nodiscard]] long wait_child_events(wait_request* wo);

// The body of waitid: which, id and options checked; a positive pid when reported.
[[nodiscard]] long kernel_waitid(int which, int upid, wait_result* info, int options, rusage_record* ru);

}  // namespace varnu
