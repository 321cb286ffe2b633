// The access check that guards tracing and every other look into another task: the proc
// files, its memory, its address space.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct mm_struct;
struct task_struct;

// Access modes: what is wanted, and by which of the caller's ids it is judged. Exactly one
// of the two id choices must be given.
constexpr unsigned PTRACE_MODE_READ = 0x01;
constexpr unsigned PTRACE_MODE_ATTACH = 0x02;
constexpr unsigned PTRACE_MODE_NOAUDIT = 0x04;
constexpr unsigned PTRACE_MODE_FSCREDS = 0x08;
constexpr unsigned PTRACE_MODE_REALCREDS = 0x10;
constexpr unsigned PTRACE_MODE_READ_FSCREDS = PTRACE_MODE_READ | PTRACE_MODE_FSCREDS;
constexpr unsigned PTRACE_MODE_READ_REALCREDS = PTRACE_MODE_READ | PTRACE_MODE_REALCREDS;
constexpr unsigned PTRACE_MODE_ATTACH_FSCREDS = PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS;
constexpr unsigned PTRACE_MODE_ATTACH_REALCREDS = PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS;

// 0 when the current task may access `task` in `mode`, else -EPERM. The caller holds the
// target's task lock or otherwise keeps its credentials and address space from changing.
[[nodiscard]] int ptrace_access_mode_check(task_struct* task, unsigned mode);
// The same check under the target's task lock, as a yes or no.
[[nodiscard]] bool ptrace_access_permitted(task_struct* task, unsigned mode);

// The task's address space with a user count raised: the caller's own always, another's only
// when ptrace_access_permitted(task, mode) (else -EACCES); none for a task without one. The
// target's exec-update lock is held (read, killable: -EINTR) meanwhile, so that an exec
// cannot swap the address space between the check and the reference.
[[nodiscard]] mm_struct* task_mm_get_checked(task_struct* task, unsigned mode);

}  // namespace varnu
