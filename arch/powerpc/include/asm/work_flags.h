// The entry code's work flags: one word of the task record (task_struct::work_flags), changed
// only with atomic read-modify-write because interrupt handlers set other bits of the same
// word. The scheduler's and the signal code's own bits (thread_flags: pending signal, need to
// reschedule, resume notification) use the same bit numbers, so the return path tests the two
// words together. Included by portable code through <asm/syscall.h>.
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr u32 WF_SYSCALL_TRACE = 0x00000001;     // report entry and exit to the tracer
constexpr u32 WF_SIGPENDING = 0x00000002;        // deliver a signal on the way to user mode
constexpr u32 WF_NEED_RESCHED = 0x00000004;      // reschedule on the way to user mode
constexpr u32 WF_ADDR_LIMIT_CHECK = 0x00000008;  // verify the address limit on the way out
constexpr u32 WF_SYSCALL_EMU = 0x00000010;       // report the entry, never run the call
constexpr u32 WF_SINGLESTEP = 0x00000100;        // single-step report at system-call exit
constexpr u32 WF_SECCOMP = 0x00000400;           // seccomp filter at system-call entry
constexpr u32 WF_RESTORE_ALL = 0x00000800;       // the call rewrote the registers: return them as they are
constexpr u32 WF_NO_ERROR = 0x00001000;          // the result is not an error code whatever its sign
constexpr u32 WF_NOTIFY_RESUME = 0x00002000;     // task work and resume hooks on the way out
constexpr u32 WF_STACK_STORE = 0x00010000;       // an emulated kernel stack store is still owed
// Never set in the words: the system-call exit puts the task's debug-control bit here in its
// copy of them (syscall_dispatch.S), so that one test of WF_EXIT_WORK covers both.
constexpr u32 WF_EXIT_DEBUG = 0x00004000;
// The same for the system-call entry's copy (head_e500.S), inside WF_ENTRY_WORK.
constexpr u32 WF_ENTRY_DEBUG = 0x00008000;

// Masks the entry code tests.
constexpr u32 WF_ENTRY_WORK = 0x8691;        // take the traced entry
constexpr u32 WF_EXIT_WORK = 0xffff;         // take the slow exit
constexpr u32 WF_PER_CALL = 0x1800;          // cleared at the end of every slow exit
constexpr u32 WF_EXIT_TRACE = 0x8791;        // report the exit to the tracer
constexpr u32 WF_USER_RETURN_WORK = 0x606e;  // work before the return to user mode

}  // namespace varnu
