// PLACEHOLDERS for the services that opening, closing, releasing and fcntl call whose owners
// are not built yet. Each does the least that keeps the callers honest and goes when its
// owner provides the real one; each group names the owner.
#pragma once

#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/fs.h>
#include <varnu/signal_types.h>
#include <uapi/varnu/capability.h>

namespace varnu {

struct task_struct;

// ---- PLACEHOLDER: the system-call exit ----
// Marks the result as a value even when it looks like an error number; the exit path that
// would read the mark is not built.
inline void syscall_mark_success() {}

// ---- PLACEHOLDER: signal delivery ----
// Sends sig to the task: with info (a queued signal with its payload), or without (the
// privileged-sender marker, no payload). 0 when queued. Nothing delivers signals yet: the
// request is dropped (and noted for the host tests).
int sigio_deliver(task_struct* task, int sig, const kernel_siginfo* info, s32 type);

}  // namespace varnu
