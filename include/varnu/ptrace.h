// Process tracing: the access check that guards tracing and every other look into another
// task (the proc files, its memory, its address space), the tracer links, the traced stop
// and the reports tracees make to their tracers.
#pragma once

#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/types.h>
#include <uapi/varnu/ptrace.h>

namespace varnu {

struct cred;
struct siginfo;
struct mm_struct;
struct task_struct;
struct exception_regs;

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

// ---- the trace word (task_struct::ptrace) ----
constexpr unsigned PT_PTRACED = 0x00000001;
constexpr unsigned PT_SEIZED = 0x00010000;
constexpr unsigned PT_OPT_FLAG_SHIFT = 3;
// The trace-word bit of an event's option (PTRACE_EVENT_FORK .. PTRACE_EVENT_SECCOMP).
constexpr unsigned pt_event_flag(unsigned event) { return 1u << (event + PT_OPT_FLAG_SHIFT); }
constexpr unsigned PT_TRACESYSGOOD = PTRACE_O_TRACESYSGOOD << PT_OPT_FLAG_SHIFT;
constexpr unsigned PT_EXITKILL = PTRACE_O_EXITKILL << PT_OPT_FLAG_SHIFT;
constexpr unsigned PT_SUSPEND_SECCOMP = PTRACE_O_SUSPEND_SECCOMP << PT_OPT_FLAG_SHIFT;

// ptrace_trap_notify messages at system-call stops (the tracee's trace_event_message).
constexpr unsigned PTRACE_EVENTMSG_SYSCALL_ENTRY = 1;
constexpr unsigned PTRACE_EVENTMSG_SYSCALL_EXIT = 2;

// ---- linking (process-list lock held for writing) ----
// Makes `tracer` the tracer of `tracee`, which must not be linked; `tracer_cred` is
// referenced for the tracee's ptracer_cred.
void ptrace_link_tracer(task_struct* tracee, task_struct* tracer, const cred* tracer_cred);
// Undoes the link: the real parent gets the notifications again; a tracee the tracer held
// in a stop goes back to the group stop or is woken.
void ptrace_unlink_tracer(task_struct* tracee);
// Detaches every tracee of an exiting `tracer`; zombies it must release are appended to
// `dead` through their ptrace_entry.
void ptrace_tracer_exit(task_struct* tracer, list_head* dead);
// The fork step: a child traced by inheritance (`trace` true: the creator's tracer asked for
// the event) gets the same tracer and options; every child starts with no tracees.
void ptrace_init_task(task_struct* child, bool trace);

// ---- stops (the tracee's own context) ----
// The traced stop, signal lock held (released and retaken around the sleep).
void ptrace_enter_stop(int exit_code, int why, bool clear_code, siginfo* info);
// A stop with a record of (signal, code, own pid and uid); the exit code is cleared after.
void ptrace_notify_locked(int signr, int code, int why);
// The event stop: `code` is SIGTRAP | event << 8 (or SIGTRAP | 0x80 for system calls).
void ptrace_trap_notify(int code);
// The tracer sees a dequeued signal: the signal to deliver instead, 0 for none.
int ptrace_signal_report(int signr, siginfo* info);
// Sets trap-notify and wakes a seized tracee so it traps again (signal lock held).
void ptrace_seized_trap_notify(task_struct* tracee);

// True when the current task is traced with the option of `event`.
bool ptrace_event_enabled(task_struct* task, unsigned event);
// Reports `event` with `message` when the tracer asked for it (PTRACE_EVENT_EXEC reports to
// any tracer that has not seized and asked nothing: as a plain SIGTRAP).
void ptrace_event(unsigned event, unsigned long message);
// The system-call stops of the architecture's tracing: message 1 at entry, 2 at exit; sends
// the signal the tracer left afterwards. Returns true when a fatal signal is now pending.
bool ptrace_report_syscall(unsigned message);

// ---- memory and requests ----
// Copies between `buf` and the tracee's memory for its tracer: bytes transferred, 0 refused.
int ptrace_access_vm(task_struct* tsk, unsigned long addr, void* buf, int len, unsigned gup_flags);
// Copies `len` bytes of the tracee's memory at `src` to the user buffer `dst`.
int ptrace_read_block(task_struct* tsk, unsigned long src, char __user* dst, int len);
int ptrace_write_block(task_struct* tsk, char __user* src, unsigned long dst, int len);
// The requests that do not depend on the register layout; -EIO for any other.
long ptrace_common_request(task_struct* child, long request, unsigned long addr, unsigned long data);

// ---- the architecture's half (arch/powerpc/kernel/ptrace*.cpp) ----
// Register requests; every other request goes on to ptrace_common_request.
long arch_ptrace(task_struct* child, long request, unsigned long addr, unsigned long data);
void ptrace_enable_single_step(task_struct* task);
void ptrace_enable_branch_step(task_struct* task);
void ptrace_disable_single_step(task_struct* task);
void ptrace_arch_detach(task_struct* task);
// User-area words of the general set: 0 or -EIO.
int ptrace_read_reg(task_struct* task, unsigned n, unsigned long* out);
int ptrace_write_reg(task_struct* task, unsigned n, unsigned long value);

long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data);

}  // namespace varnu
